#pragma once
// The device network registry: the devices and servers found on the network.
// It holds one network item per device, keyed by the device's hardware
// address, routes the packets of the network socket to them, announces this
// server's configuration, follows the longest-running server of the same
// configuration, downloads another server's image on request (join) and runs
// the timers of the device network on the network thread's tick. Its state
// outside the tree lives in the root's OV5networkRuntime, so that a new
// configuration (a new "Network" node) carries on with it. Everything runs
// with the configuration mutex held.
#include <array>
#include <functional>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "OV5collection.h"
#include "OV5networkRuntime.h"
#include "OV5networkSockets.h"

class OV5configId;
class OV5devices;
class OV5networkItem;
class OV5networkKeyNames;
class OV5otherConfig;
class OV5otherConfigs;
class OVtlv;

extern const char* const _jsTYPE_OV5network;
extern const char* const _jsTYPE_OV5networkItem;

class OV5network : public OV5collection, public OV5networkPacketHandler, public OV5firmwarePacketHandler {
public:
    static constexpr size_t kFoundListSize = OV5networkRuntime::kFoundListSize;
    static constexpr int kFoundMs = OV5networkRuntime::kFoundMs;
    // Unauthenticated datagrams create items; the network holds at most this
    // many, so that a flood of made-up senders cannot grow the tree without
    // bound. An installation has far fewer devices.
    static constexpr int kMaxItems = 1024;

    // `socket` sends the registry's packets; none: nothing is sent. `runtime`
    // is the state that outlives this node (the root's); without one the
    // registry keeps its own.
    explicit OV5network(OV5networkSocket* socket = nullptr, OV5networkRuntime* runtime = nullptr);
    ~OV5network() override;

    void SetSocket(OV5networkSocket* socket) { m_Socket = socket; }
    // Sends a packet of the type and sub-code around the payload to `address`.
    bool Send(uint8_t type, uint8_t subCode, std::span<const unsigned char> payload, uint32_t address);
    bool IsOwnAddress(uint32_t address);
    OV5networkRuntime& Runtime() { return *m_Runtime; }

    // ---- OV5networkPacketHandler ----
    void HandleConfigInformation(const OV5_RECEIVED_PACKET& packet, uint32_t sender) override;
    void HandleStatusPacket(const OV5_STATUS_PACKET& status, uint32_t sender) override;
    void HandleDevicePacket(const OV5_RECEIVED_PACKET& packet, uint32_t sender) override;

    // The network thread's tick: announcements, items, lists, join, found
    // list, interfaces, other configurations.
    void OnNetworkTimer(int elapsedMs);
    // The configuration information ('h' 1) to the chosen interface's
    // broadcast address; nothing while no interface is chosen.
    void SendConfigInfo();
    // While following a master: tells it that this server is alive ('h' 3).
    void SendClientAlive();
    // The configuration information TLV (without the zero byte after it).
    std::vector<unsigned char> ConfigInformation();

    // ---- interfaces ----
    // A device was heard at `sender`: with no interface chosen, the first one
    // whose subnet holds it is chosen; hearing it in the chosen subnet keeps
    // the choice for another kInterfaceHoldMs.
    void UpdateNICAddress(uint32_t sender);
    const OV5networkRuntime::ChosenInterface& ChosenInterface() const { return m_Runtime->chosen; }

    // ---- following a master ----
    bool IsMasterLink() const { return m_Runtime->masterLink; }
    bool IsMasterPending() const { return m_Runtime->masterPending; }
    int HoldOff() const { return m_Runtime->holdOffMs; }
    // The link to the master closed: no longer following, and a hold-off
    // before the items run again.
    void MasterClosed();

    // ---- join ----
    // The item of configuration `configId` to join: a foreign one with an
    // address, preferably of a type with the extended configuration; null when none.
    OV5networkItem* FindBestItemByConfigId(uint64_t configId);
    // Starts downloading the image of the configuration the item runs from
    // its address, with the configuration password digest (zeros without a
    // password). False (nothing changes) unless the join is idle.
    bool Join(OV5networkItem& item, const std::array<unsigned char, 16>& digest);
    bool Join(uint32_t address, uint64_t configId, const std::array<unsigned char, 16>& digest);
    OV5joinState JoinState() const { return m_Runtime->join.state; }
    // The downloaded image, once complete: copied out, and the join is idle
    // again. False while none is complete.
    bool TakeJoinImage(std::vector<unsigned char>& image);
    // The master link's login ended: either way the join is idle again; a
    // failure also ends following `address`.
    void JoinClientSuccess();
    void JoinClientFailed(uint32_t address);

    // ---- items ----
    // The first item (in child order) that is not deleted and has `address`;
    // null when none. Every datagram looks its sender up, so this goes
    // through an index, rebuilt once the items or their addresses changed.
    OV5networkItem* FindItemByIpAddress(uint32_t address);
    // An item's address changed, or an item was deleted: the index is rebuilt
    // before the next lookup.
    void ItemAddressChanged() { ++m_AddressVersion; }
    void ItemDeleted() { ++m_AddressVersion; }
    OV5networkItem* FindItemByMacAddress(const std::string& key);
    int ItemCount();
    // Connected items count towards total; offline, lost and saved ones not
    // heard yet towards offline and total; foreign ones towards foreign.
    // The status bar asks after every change below the registry; the counts
    // are kept until an item comes, goes, is deleted or changes its status.
    void GetCount(int& total, int& offline, int& foreign);
    void OnChanged(jsObject* origin) override;
    // Deletes the items of devices that are not there (saved and not heard,
    // on an own address, lost, offline) or not yet adopted or connected
    // (verifying, verified, boot mode); connected, foreign, adopting, linking
    // and updating items stay. Nothing while following a master (the items
    // are the master's).
    void RemoveOffline();
    // The configuration identifier this server runs (its settings' "configId").
    uint64_t OwnConfigId();
    // The configuration's device list; null outside a configuration.
    OV5devices* Devices();
    // An item's status changed: observers of "status" recount.
    void ItemStatusChanged();
    // The image has a new time stamp: announced within kNewTimeStampMs.
    void UpdatedTimeStamp(uint32_t stamp) { m_Runtime->UpdatedTimeStamp(stamp); }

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
    // heard yet; null deletes an item while following a master. "keyNames"
    // goes to its node.
    void UpdateFromJson(const rapidjson::Value& json) override;
    // Compares the keys of the items that run, and `others` (those of the
    // other running devices that take keys): true when they all agree. Every
    // item then shows 1 (or 0 without a key), or -1 when they do not; that
    // value also goes to `outcome` when given. `resolve` turns each item's
    // reported identifier into what it is compared by (none: itself).
    using KeyId = std::array<unsigned char, 16>;
    bool CheckEncryption(const std::vector<KeyId>& others = {}, int* outcome = nullptr,
                         const std::function<KeyId(const KeyId&)>& resolve = nullptr);
    // The identifiers items reported for the keys they were given, with the
    // keys' names (each once).
    std::vector<std::pair<KeyId, KeyId>> TakeLearnedKeyNames();
    // What the devices' identifiers were traced to, saved with the
    // configuration ("keyNames").
    OV5networkKeyNames& KeyNames() { return *m_KeyNames; }
    void SetAllEncryptionStatus(int status);
    // The hardware address text of an item key: six upper-case two-digit
    // hexadecimal numbers joined by '-'.
    static bool IsItemKey(const char* key);
    // The item key of a hardware address: its first six bytes (zeros for
    // missing ones) as IsItemKey wants them.
    static std::string ItemKeyOf(std::span<const unsigned char> mac);

    // ---- firmware update port (OV5networkFirmware.cpp) ----
    // A datagram on the update port: the item at the sender's address takes
    // it; otherwise a scan answer makes an item in boot mode (or on an own
    // address when the sender is outside every local subnet).
    void HandleFirmwarePacket(std::span<const unsigned char> datagram, uint32_t sender) override;
    bool SendUpdatePacket(std::span<const unsigned char> datagram, uint32_t address);
    // To the limited broadcast address, from every local interface.
    bool BroadcastUpdatePacket(std::span<const unsigned char> datagram);
    // Removes what is offline and asks every device on the network, also
    // those in their boot loader, to answer (the scan goes out twice).
    void ScanNetwork();
    // Images checked and made plain by PrepareFirmwareImages go to the items
    // of those keys; an item takes the image of its platform. A key that
    // names no item raises error 8 "No such item".
    void UpdateFirmware(const std::vector<std::vector<unsigned char>>& images, const std::vector<std::string>& keys);
    // A checked, plain image goes to the first item of its platform; false,
    // with the reason in `failure`, when there is none or it cannot take it.
    bool UpdateFirmware(std::vector<unsigned char> image, std::string& failure);
    // Every item tells its device the configuration this server runs as its default.
    void UpdateDefaultConfig();
    // The other configuration heard with that identifier; null when none.
    OV5otherConfig* FindOtherConfig(uint64_t configId);
    // "[NETWORK] update": the payload's "files" (Base64, optionally behind
    // "data:;base64,") decoded, checked and made plain, and its "addresses".
    // False, with nothing to do, unless both are arrays and every file is an
    // image; for a file that is none, `failure` names it (by its entry in
    // the optional "names", else by its place) and says why.
    static bool PrepareFirmwareImages(const rapidjson::Value& payload, std::vector<std::vector<unsigned char>>& images,
                                      std::vector<std::string>& keys, std::string& failure);

private:
    using FoundEntry = OV5networkRuntime::FoundEntry;

    // The settings' "configId", null outside a configuration.
    OV5configId* OwnConfigIdNode();

    // The entry of `address`, null when it is not in the list.
    FoundEntry* FindFound(uint32_t address);
    void AddFound(uint32_t address);
    void HandleFoundDevicesTimer(int elapsedMs);
    void HandleUpdateInterfacesTimer(int elapsedMs);
    void HandleChosenInterfaceTimer(int elapsedMs);
    void OnVerifyAnswer(const OV5_RECEIVED_PACKET& packet, uint32_t sender);
    // While following a master: level reports reach the configuration's devices.
    void HandleStatusPacketAsSlave(const OV5_STATUS_PACKET& status);
    void OnJoinTimer(int elapsedMs);
    void OnJoinPacket(const OV5_RECEIVED_PACKET& packet);
    void FailJoin();
    OV5otherConfigs* OtherConfigs();
    void RunItemTimers(int elapsedMs);
    void CountItems(int& total, int& offline, int& foreign);
    void RunMasterTimers(int elapsedMs);

    // A node found below the root by its path, kept while the child lists on
    // its way stay as they were: the lookups by text that every datagram and
    // every item's tick would make otherwise.
    struct RootLookup {
        jsObject* node = nullptr;
        const jsObject* root = nullptr;
        unsigned rootVersion = 0;
        jsObject* parent = nullptr;
        unsigned parentVersion = 0;
    };
    // The node of `path` (one or two keys) below the root; null when none.
    jsObject* FindBelowRoot(RootLookup& lookup, const char* path);

    // The live items in child order and the first live item of each address,
    // as the items were when it was built. Items that come, go, are deleted or
    // move make it anew, so while it is current none of them is deleted. The
    // addresses sit in one open-addressed table: a datagram's lookup reads
    // one or two slots, not a bucket list and the item's node.
    struct AddressIndex {
        std::vector<OV5networkItem*> live;
        std::vector<std::pair<uint32_t, OV5networkItem*>> slots;  // item null: free
        unsigned shift = 32;
        bool built = false;
        unsigned childListVersion = 0;
        unsigned addressVersion = 0;
    };
    // Builds the index unless it is current.
    void RefreshIndex();
    bool IndexCurrent() const {
        return m_AddressIndex.built && m_AddressIndex.childListVersion == GetChildListVersion() &&
               m_AddressIndex.addressVersion == m_AddressVersion;
    }
    struct Counts {
        bool valid = false;
        unsigned childListVersion = 0;
        int total = 0, offline = 0, foreign = 0;
    };

    OV5networkSocket* m_Socket;
    std::unique_ptr<OV5networkRuntime> m_OwnRuntime;
    OV5networkRuntime* m_Runtime;
    jsValue* m_StatusNode;
    OV5networkKeyNames* m_KeyNames;
    AddressIndex m_AddressIndex;
    // The items of the current tick.
    std::vector<OV5networkItem*> m_TickItems;
    RootLookup m_OwnConfigIdLookup;
    RootLookup m_DevicesLookup;
    RootLookup m_OtherConfigsLookup;
    unsigned m_AddressVersion = 0;
    Counts m_Counts;
};

jsDECLARE_TYPE(OV5network);

// Addresses no device sends from: none, multicast groups and the limited
// broadcast. Datagrams claiming them are ignored.
bool OV5isDeviceAddress(uint32_t address);
