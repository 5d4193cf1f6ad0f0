#pragma once
// One physical device seen on the device network: its identity as its
// verification answer gives it and its status machine (verify, wait, connect,
// link), composed of the parts that do the rest (the link and what waits for
// it, verification questions, adoption, settings and identify, the key, the
// unsupported devices), each seeing only what it needs of the item. The
// registry creates items and hands them the packets from their address;
// everything here runs with the configuration mutex held.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "OV5deviceCarrier.h"
#include "OV5encryptionHelper.h"
#include "OV5networkItemAdoption.h"
#include "OV5networkItemFirmware.h"
#include "OV5networkItemKey.h"
#include "OV5networkItemLink.h"
#include "OV5networkItemOutbox.h"
#include "OV5networkItemSettings.h"
#include "OV5networkItemStatus.h"
#include "OV5networkItemUnsupported.h"
#include "OV5networkItemVerifier.h"
#include "OV5packets.h"
#include "OV5propertyStream.h"
#include "OV5updatePackets.h"
#include "jsObject.h"
#include "jsPropertyFlags.h"

class OV5device;
class OV5configContext;
class OV5network;
class OV5configId;
class OV5cloudPorts;
class OV5cloudSettings;
class OV5networkInterfaces;
class OVtlv;
class jsIpAddress;
class jsString;
class jsValue;

extern const char* const _jsTYPE_OV5networkItem;
extern const char* const _jsTYPE_OV5networkItemDiagnostics;

class OV5networkItem : public jsObject,
                       public OV5propertyStreamHandler,
                       public OV5deviceCarrier,
                       private OV5networkItemLink::Host,
                       private OV5networkItemSettings::Host,
                       private OV5networkItemAdoption::Host,
                       private OV5networkItemFirmware::Host {
public:
    // Timing (milliseconds) and bounds of the status machine and the link.
    static constexpr int kAliveMs = 3000;  // without status packets the device is offline
    static constexpr int kActionMs = OV5networkItemStatusView::kActionMs;
    static constexpr int kVerifyRepeatMs = 2000;  // between verifications while verifying
    static constexpr int kForeignHoldMs = 10000;  // before a foreign item's next action
    static constexpr int kFirstActionMs = 10;     // after creation
    static constexpr unsigned kLinkRetries = OV5networkItemLink::kRetries;
    // Identifier answers are taken only for identifiers asked about this
    // recently, and only this many questions are remembered: an answer
    // nobody asked for creates no device.
    static constexpr int kIdVerifyWindowMs = OV5networkItemVerifier::kWindowMs;
    static constexpr size_t kIdVerifyLimit = OV5networkItemVerifier::kLimit;
    // Device type 4353 is shown as this type.
    static constexpr int kShownAsType = 644;
    // An answered adopt: the item acts again this soon.
    static constexpr int kAdoptAnsweredMs = OV5networkItemAdoption::kAnsweredMs;
    // Network information is asked (or the pending settings sent) this often.
    static constexpr int kNetworkInfoMs = OV5networkItemSettings::kNetworkInfoMs;
    // How long one identify step lights the device.
    static constexpr int kIdentifyLengthMs = OV5networkItemSettings::kIdentifyLengthMs;
    // The item's own property: its name.
    static constexpr unsigned kNameAddress = 128;
    // Command records the item exchanges with its device.
    static constexpr unsigned kKeyCommand = OV5networkItemOutbox::kKeyCommand;
    static constexpr unsigned kKeyCommandLength = OV5networkItemOutbox::kKeyLength;
    // Texts of the property stream are cut to this many characters.
    static constexpr unsigned kTextPropertyLimit = 64;
    static constexpr size_t kPendingTextLimit = OV5networkItemOutbox::kPendingLimit;

    // `key` is the hardware address text; `address` the device's (host order).
    OV5networkItem(const char* key, uint32_t address, uint64_t configId, OV5network* registry,
                   OV5networkItemStatus status);
    ~OV5networkItem() override;

    // ---- status machine ----
    void SetStatus(OV5networkItemStatus status, int countdownMs) override;
    OV5networkItemStatus Status() const override;
    void HandleStatusPacket(const OV5_STATUS_PACKET& status);
    // An unscrambled packet of types 'i' to 'o' from the item's address.
    void HandleDevicePacket(const OV5_RECEIVED_PACKET& packet);
    void OnTimer(int elapsedMs);

    // ---- tree ----
    void OnChanged(jsObject* origin) override;
    // The registry's index of its items holds no deleted one.
    void OnDelete() override;
    // A device's carrier reference came or went: the carried list is made anew.
    void RefSubcribtion(jsObject* owner, bool removed) override;
    // Saved configurations, master servers and front ends: member by member,
    // by the child of that key. Fields the device reports apply from files and
    // masters only; the status and live state from a master only; the address
    // settings not while a file is loaded for an item that is not verifying.
    void UpdateFromJson(const rapidjson::Value& json) override;

    // ---- adoption and configuration data ----
    // Only a foreign item is adopted: it is sent the adopt, repeated until answered.
    void Adopt();
    void SendAdopt();
    void OnConfigurationDataRequest(const OV5_RECEIVED_PACKET& packet);

    // ---- network settings and identify ----
    void SendNetworkConfigInfoRequest();
    // Sends the settings the front end changed: cloud settings, ports,
    // interfaces and the radio region.
    void UpdateNetworkConfigInfo();
    void SendNetworkIdentify(int ms);
    void OnNetworkConfigurationResponse(const OV5_RECEIVED_PACKET& packet);
    // The network settings TLV as UpdateNetworkConfigInfo sends it; bytes written.
    unsigned NetworkSettingsTlv(unsigned char* buffer, unsigned capacity);

    // ---- the item's own property stream ----
    // Queues a command record for the device. While the link has no room, or
    // is down and will be started again, it waits (texts replace a waiting
    // text of the same command); false when the item has no link to keep.
    bool SendCommand(unsigned command, const unsigned char* data, unsigned length);
    bool CheckChangedFlags() override;
    bool OnPropertyReceived(unsigned address, int value, unsigned char* data) override;
    bool OnCommandReceived(unsigned command, unsigned char* data, unsigned length) override;

    // ---- encryption ----
    // Programs the key (kKeyCommandLength bytes) into the device, or without
    // data tells it to drop its key. False when the item is not connected.
    // The item keeps the key only until it is in the link, and wipes it there.
    // `keyName`: the server's name of the key, to which the identifier the
    // device reports next is traced.
    bool ProgramEncryptionKey(const unsigned char* data, unsigned length,
                              const std::array<unsigned char, 16>* keyName = nullptr);
    // The device holds this key (null: none); keyReport: it said so in a key
    // report, the answer to a key command.
    void EncryptionUpdate(const std::array<unsigned char, 16>* keyId, bool keyReport = false);
    // The identifier the device reported for the key it was last given, and
    // that key's name; once.
    std::optional<std::pair<std::array<unsigned char, 16>, std::array<unsigned char, 16>>> TakeLearnedKeyName() {
        return m_Key.TakeLearned();
    }
    void SetEncryptionStatus(int status);
    const std::array<unsigned char, 16>& KeyId() const { return m_Key.Id(); }
    bool HasKey() const;

    // ---- firmware update port (OV5networkItemUpdate.cpp) ----
    // "[NETWORK] update": the first of the checked, plain images whose
    // platform is the item's (for platform kFamilyCheckedPlatform the image's
    // family must also begin its firmware name) is flashed. An item whose
    // platform is unknown raises error 8 "Platform is 0"; one that is not
    // updated otherwise (its status, no image of its platform) raises error 8
    // saying why.
    void UpdateFirmware(const std::vector<std::vector<unsigned char>>& images);
    // Flashes a checked, plain image; false, with the reason in `failure`,
    // unless the item is connected, foreign or in boot mode.
    bool UpdateFirmware(std::vector<unsigned char> image, std::string& failure);
    // A datagram from the device's update port.
    void HandleFirmwareUpdatePacket(std::span<const unsigned char> datagram);
    // The device answered a scan: what it tells of itself.
    void HandleDetectedOnScan(const OV5_UPDATE_SCAN_ANSWER& answer);
    // Broadcasts the address settings a user gave the item.
    void SendUpdateIP() override;
    // Tells the device the configuration this server runs as its default.
    void UpdateDefaultConfig();
    // "hasConfigPassword" and "hasAdminPassword" follow those of the other
    // configuration heard with the item's configuration identifier.
    void UpdateConfigProtection();
    const OV5networkItemFirmware& Firmware() const { return m_Firmware; }
    unsigned FirmwarePlatform() const;
    // Images of this platform must also match the item's firmware family.
    static constexpr unsigned kFamilyCheckedPlatform = 0x2014;

    // "%08x-%08x" of the configuration identifier, high word first.
    std::string GetConfigIdString() const;
    // False for device types without the extended configuration.
    bool HasExtendedConfig() const;

    // ---- verification ----
    // Sends a device verification to `address`; the token its answer must carry.
    static uint32_t SendDeviceVerify(OV5network& registry, uint32_t address);
    void SendDeviceVerify();
    void SendDeviceIdVerify(uint32_t deviceId);
    // The token of the last verification; a new item may be given the one the registry sent.
    void SetVerifyToken(uint32_t token) { m_Verifier.SetToken(token); }

    // ---- link ----
    void SendDeviceServerConnect();
    void SendDeviceServerData();
    void OnDeviceServer(std::span<const unsigned char> parts);

    // ---- carrier of devices ----
    jsObject* CarrierNode() override { return this; }
    void KickDeviceServerSend() override;
    // The main device's name is the item's: each follows the other.
    void OnDeviceRenamed(OV5device* device, bool byDevice) override;
    // The devices whose link this item carries, by device id.
    std::vector<OV5device*> LinkedDevices();
    std::span<OV5device* const> CarriedDevices() override;
    OV5device* FindDeviceByDeviceId(uint32_t id) override;
    // The device the unit reports as itself (its identity's device id), while this item carries it.
    OV5device* MainDevice() const;
    // A device that another item carries moves here only when that item no
    // longer hears its unit; null rather than taken from a unit that is heard.
    OV5device* MayCarry(OV5device* device);
    // True when device `id` was refused for its type (listed in "unsupportedDevices").
    bool IsUnsupported(uint32_t id);

    uint32_t Address() const override { return m_Address; }
    void UpdateIpAddress(uint32_t address);
    uint64_t ConfigId() const { return m_ConfigId; }
    uint8_t SendSequence() const { return m_Link.SendSequence(); }
    uint8_t ReceiveSequence() const { return m_Link.ReceiveSequence(); }
    // The adopt repeats left while adopting, else the link's.
    unsigned RetryCounter() const;
    int ActionCountdown() const { return m_ActionCountdown; }

private:
    OV5network* Registry() const;
    OV5configContext* Root();
    // The child of this item that `node` lies in, null when none.
    jsObject* ItemChildOf(jsObject* node);
    // Moves waiting commands into the stream while they fit.
    void FlushPendingCommands();
    bool TakeOwnData(std::span<const unsigned char> data) override;
    // The device no longer runs this configuration: nothing waits for it.
    void DropWaiting();
    void ListUnsupported(uint32_t id, unsigned type);
    void ApplyMember(jsObject* child, const rapidjson::Value& value);
    bool RecordChanges(bool record) override;
    bool ConfigPasswordHash(unsigned char* digest) override;
    uint64_t OwnConfigIdNetwork() override;
    bool ConfigImagePiece(unsigned offset, unsigned char* buffer, unsigned size) override;
    void DropMainDevice() override;
    bool Send(OV5packetType type, OV5packetSub subCode, std::span<const unsigned char> payload) override;
    bool SendUpdate(std::span<const unsigned char> datagram) override;
    void SetActionCountdown(int ms) override { m_ActionCountdown = ms; }
    void ShowProgress(const std::string& text) override;
    void ShowOutcome(OV5networkItemFirmware::Outcome outcome, const std::string& reason) override;
    void RunAction();
    void OnDeviceVerifyResponse(const OV5_RECEIVED_PACKET& packet);
    void ReadIdentityAnswer(OVtlv& tlv);
    void OnDeviceIdVerifyResponse(const OV5_RECEIVED_PACKET& packet);
    void ReadIdentity(OVtlv& tlv, unsigned& type, uint32_t& deviceId);
    void LinkDevice(OV5device* device, bool asMain);
    void TellDevices(bool connected);
    // Cut before the first byte above 127.
    static std::string AsciiText(const std::string& text);

    jsString* m_MyId;
    jsString* m_Name;
    jsValue* m_Badge;
    jsValue* m_DeviceType;
    jsString* m_DeviceName;
    jsString* m_MacAddress;
    jsValue* m_SerialNumber;
    jsString* m_FirmwareName;
    jsValue* m_FirmwarePlatform;
    jsIpAddress* m_IpAddress;
    jsIpAddress* m_Netmask;
    jsIpAddress* m_Gateway;
    jsValue* m_Dynamic;
    jsIpAddress* m_ConnectedServer;
    jsString* m_ConfigName;
    OV5configId* m_ConfigIdNode;
    jsValue* m_Identify;
    jsValue* m_Command;
    jsObject* m_Diagnostics;
    jsValue* m_EncryptionStatus;
    jsString* m_EncryptionTimestamp;
    jsValue* m_HasConfigPassword;
    jsValue* m_HasAdminPassword;
    OV5networkInterfaces* m_Interfaces;
    OV5cloudSettings* m_CloudSettings;
    OV5cloudPorts* m_Ports;
    jsObject* m_DectSettings;
    jsValue* m_DectRegion;
    jsObject* m_Unsupported;
    // "lastUpdate": how the last firmware update ended.
    jsObject* m_LastUpdate;
    jsString* m_LastUpdateResult;
    jsString* m_LastUpdateReason;
    jsValue* m_LastUpdateTime;

    uint32_t m_Address;
    uint64_t m_ConfigId;
    // What the network thread reads of every item on every tick, together:
    // with a thousand items the tick costs what it fetches from memory.
    jsValue* m_Status;
    // "status" as the node holds it, read without fetching the node: every
    // tick and every datagram asks. Follows every change of the node.
    OV5networkItemStatus m_StatusNow = OV5networkItemStatus::Saved;
    int m_ActionCountdown = 0;
    int m_AliveCountdown = kAliveMs;
    bool m_RecordChanges = false;
    // Every device holds a reference on its carrier: the list is kept until
    // one comes or goes, rather than found through the references (and
    // sorted) several times per item and tick. Deletion is seen on use.
    bool m_CarriedValid = false;
    // In the item while few, so that a tick reads no memory of the list's own.
    unsigned m_CarriedCount = 0;
    std::array<OV5device*, 2> m_CarriedInline = {};
    std::vector<OV5device*> m_Carried;
    jsPropertyFlags m_Flags;
    OV5networkItemOutbox m_Outbox{m_Flags};
    OV5networkItemLink m_Link{*this, m_Outbox};
    OV5networkItemSettings m_Settings{*this};
    OV5networkItemVerifier m_Verifier{static_cast<OV5networkItemLink::Host&>(*this)};
    OV5networkItemKey m_Key;
    OV5networkItemUnsupported m_UnsupportedList;
    OV5networkItemAdoption m_Adoption{*this};
    OV5networkItemFirmware m_Firmware{*this};
    jsObjectRef m_MainDevice;
    // The device id of the unit's last identity (tag 20): its main device.
    uint32_t m_IdentityDeviceId = 0;
    // The name the unit last told (its identity's, or its own rename), or was
    // sent, as "Name" stores it: a different "Name" goes to the unit when the link comes up.
    std::string m_ReportedName;
};

jsDECLARE_TYPE(OV5networkItem);
