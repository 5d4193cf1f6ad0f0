#pragma once
// The parts of the device network's side of a configuration root, one per
// concern; OV5networkAttachment composes them and installs each where it is
// asked. Each works on the root it was attached to and on the registry that
// root holds at that moment ("Network": a new configuration makes a new one).
#include <rapidjson/fwd.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "OV5commandHooks.h"
#include "OV5configHooks.h"
#include "OV5keyNames.h"
#include "OV5networkRuntime.h"
#include "OV5networkSockets.h"

class OV5config;
class OV5network;

// The registry of `config`; null when it holds none or its tree is being taken down.
OV5network* NetworkRegistryOf(OV5config& config);

// Hands the network socket's packets to the registry the root holds now.
class OV5networkPacketForwarder : public OV5networkPacketHandler, public OV5firmwarePacketHandler {
public:
    void SetConfig(OV5config* config) {
        m_Config = config;
        m_Registry = nullptr;
    }
    void HandleConfigInformation(const OV5_RECEIVED_PACKET& packet, uint32_t sender) override;
    void HandleStatusPacket(const OV5_STATUS_PACKET& status, uint32_t sender) override;
    void HandleDevicePacket(const OV5_RECEIVED_PACKET& packet, uint32_t sender) override;
    // The firmware update port's datagrams.
    void HandleFirmwarePacket(std::span<const unsigned char> datagram, uint32_t sender) override;

private:
    OV5network* Registry();

    OV5config* m_Config = nullptr;
    // The registry found last, kept while the root's children stay as they
    // were: every datagram asks, and a lookup by key costs more than the rest.
    OV5network* m_Registry = nullptr;
    unsigned m_RegistryVersion = 0;
};

// What the registry needs of the rest of the configuration (the clients
// list, the state, the settings, the link to a master), and the client
// programs the discovery socket hears, which go into the clients list too.
class OV5networkClientsHost : public OV5networkHost, public OV5discoveryHandler {
public:
    explicit OV5networkClientsHost(OV5networkRuntime& runtime) : m_Runtime(runtime) {}
    void SetConfig(OV5config* config) { m_Config = config; }

    bool IsBusy() override;
    void RunConfigurationTimers(int elapsedMs) override;
    void RunListTimers(int elapsedMs) override;
    void ClientAlive(uint32_t address) override;
    void ClientAnnounced(uint32_t address, OVtlv& information, bool otherConfiguration) override;
    uint32_t MasterAddress() override;
    void StartMasterLink(uint32_t address, OVtlv& information) override;
    void StopMasterLink() override;
    void StoppedFollowing(uint32_t address) override;

    // Takes the configuration mutex itself, once per datagram.
    bool HoldDiscovery() override;
    void OnDiscoveryClient(uint32_t sender, const std::string& name) override;

private:
    OV5networkRuntime& m_Runtime;
    OV5config* m_Config = nullptr;
    uint32_t m_MasterAddress = 0;
};

// Network encryption keys: the front ends' key commands, programming a key
// into the registry's network items, and the check that every item holds the
// same key. The key material lives only while one command runs;
// OV5keyMaterial wipes it when it ends.
class OV5networkKeys : public OV5keyHooks, public OV5encryptionHooks {
public:
    void SetConfig(OV5config* config) { m_Config = config; }

    // `action` 1 creates a key ("Password", "keyName"; the issuing connection
    // gets the key file), 2 loads one ("Key", the Base64 text of exactly one
    // key file, and its "Password"), 3 removes the devices' keys; then the
    // key goes to every device of `target` (OV5keyHooks::Kind) named in the
    // array "Addresses". Nothing happens without that array. Takes the
    // configuration mutex for the devices.
    void ProgramEncryptionKey(const rapidjson::Value& payload, int action, int target) override;
    // Network items and the USB devices of the root's "UsbDevices".
    bool ProgramKey(OV5config& config, int kind, const std::string& address, const OV5keyMaterial* material) override;
    // Compares the keys the network items and the USB devices report (the
    // USB devices hear the outcome), each identifier by the name of the key
    // it was traced to when the server programmed it; the first disagreement
    // after they agreed raises error 1003 against the root.
    void CheckEncryption(OV5config& config);

private:
    OV5config* m_Config = nullptr;
    // Error 1003 was raised since the keys last agreed.
    bool m_MismatchReported = false;
    // What the devices' key identifiers stand for (under the configuration mutex).
    OV5keyNames m_KeyNames;
};

// The front ends' commands on the device network, joining another
// configuration, and what the link to a master tells the registry.
class OV5networkCommands : public OV5networkCommandHooks, public OV5masterLinkEvents {
public:
    explicit OV5networkCommands(OV5networkRuntime& runtime) : m_Runtime(runtime) {}
    void SetConfig(OV5config* config) { m_Config = config; }

    // Adopts the network item with that key ("all": every item), with an
    // image for the devices to fetch. Takes the configuration mutex.
    void Adopt(const std::string& itemId) override;
    void RemoveOffline() override;
    void ScanNetwork() override;
    // The files are decoded and checked before the configuration mutex is
    // taken; the images are handed to the items under it.
    void UpdateFirmware(const rapidjson::Value& request) override;
    void UpdateDefaultConfig(const rapidjson::Value& payload) override;
    // "[NETWORK] join": payload "id" (a configuration identifier text) and
    // optionally "password". Finds a device of that configuration and starts
    // downloading its image from it; error 6 "No device found" when none.
    // Takes the configuration mutex.
    void Join(const rapidjson::Value& payload) override;
    // A downloaded image replaces the configuration; the mutex is held. An
    // image that does not check out (magic, lengths, digest) changes nothing
    // and fails the join (error 6, path "Network"). False then.
    bool LoadJoinedImage(const std::vector<unsigned char>& image);

    // Called on the web thread without the configuration mutex.
    void JoinClientSuccess(OV5config& config) override;
    void JoinClientFailed(OV5config& config, unsigned masterIp) override;
    void MasterClosed(OV5config& config) override;

private:
    OV5networkRuntime& m_Runtime;
    OV5config* m_Config = nullptr;
};
