#pragma once
// The device network registry: the devices and servers found on the network.
// It holds one network item per device, keyed by the device's hardware
// address, routes the packets of the network socket to them and runs their
// timers on the network thread's tick. Everything runs with the configuration
// mutex held.
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "OV5collection.h"
#include "OV5networkSockets.h"

class OV5devices;
class OV5networkItem;

extern const char* const _jsTYPE_OV5network;
extern const char* const _jsTYPE_OV5networkItem;

class OV5network : public OV5collection, public OV5networkPacketHandler {
public:
    // Devices heard but not verified yet: how many at once and for how long
    // each is sent verifications.
    static constexpr size_t kFoundListSize = 32;
    static constexpr int kFoundMs = 300;
    // Unauthenticated datagrams create items; the network holds at most this
    // many, so that a flood of made-up senders cannot grow the tree without
    // bound. An installation has far fewer devices.
    static constexpr int kMaxItems = 1024;

    // `socket` sends the registry's packets; none: nothing is sent.
    explicit OV5network(OV5networkSocket* socket = nullptr);

    void SetSocket(OV5networkSocket* socket) { m_Socket = socket; }
    // Sends a packet of the type and sub-code around the payload to `address`.
    bool Send(uint8_t type, uint8_t subCode, std::span<const unsigned char> payload, uint32_t address);
    bool IsOwnAddress(uint32_t address);

    // ---- OV5networkPacketHandler ----
    void HandleConfigInformation(const OV5_RECEIVED_PACKET& packet, uint32_t sender) override;
    void HandleStatusPacket(const OV5_STATUS_PACKET& status, uint32_t sender) override;
    void HandleDevicePacket(const OV5_RECEIVED_PACKET& packet, uint32_t sender) override;

    // The network thread's tick: the items' timers and the found list.
    void OnNetworkTimer(int elapsedMs);

    OV5networkItem* FindItemByIpAddress(uint32_t address);
    OV5networkItem* FindItemByMacAddress(const std::string& key);
    int ItemCount();
    // Connected items count towards total; offline, lost and saved ones not
    // heard yet towards offline and total; foreign ones towards foreign.
    void GetCount(int& total, int& offline, int& foreign);
    // Deletes the items of devices that are not there (saved and not heard,
    // on an own address, lost, offline) or not yet adopted or connected
    // (verifying, verified, boot mode); connected, foreign, adopting, linking
    // and updating items stay.
    void RemoveOffline();
    // The configuration identifier this server runs (its settings' "configId").
    uint64_t OwnConfigId();
    // The configuration's device list; null outside a configuration.
    OV5devices* Devices();
    // An item's status changed: observers of "status" recount.
    void ItemStatusChanged();

    // ---- what the registry does to its items (OV5networkRegistryItems.cpp) ----
    // The own configuration identifier in network form, as an adopt carries it.
    uint64_t OwnConfigIdNetwork();
    // Adopts the item with that key, or every item for "all".
    void Adopt(const std::string& key);
    // A changed name or colour text of a user, group or room (object
    // identifier `id`, or the status colours) reaches every linked device as
    // a command record of that number; length 0: the text's own length.
    void SendTextUpdate(unsigned id, const unsigned char* text, unsigned length);
    // Items from a saved configuration or a master: an object of item keys
    // (hardware address texts) to item values. A new key makes an item not
    // heard yet; null deletes an item while following a master.
    void UpdateFromJson(const rapidjson::Value& json) override;
    // Compares the keys of the items that run: true when they agree. Every
    // item then shows 1 (or 0 without a key), or -1 when they do not.
    bool CheckEncryption();
    void SetAllEncryptionStatus(int status);
    // The hardware address text of an item key: six upper-case two-digit
    // hexadecimal numbers joined by '-'.
    static bool IsItemKey(const char* key);

private:
    struct FoundEntry {
        uint32_t address = 0;
        int countdownMs = 0;
        uint32_t token = 0;
    };

    // The entry of `address`, null when it is not in the list.
    FoundEntry* FindFound(uint32_t address);
    void AddFound(uint32_t address);
    void HandleFoundDevicesTimer(int elapsedMs);
    void OnVerifyAnswer(const OV5_RECEIVED_PACKET& packet, uint32_t sender);

    OV5networkSocket* m_Socket;
    jsValue* m_StatusNode;
    std::array<FoundEntry, kFoundListSize> m_Found = {};
};

jsDECLARE_TYPE(OV5network);

// Addresses no device sends from: none, multicast groups and the limited
// broadcast. Datagrams claiming them are ignored.
bool OV5isDeviceAddress(uint32_t address);
