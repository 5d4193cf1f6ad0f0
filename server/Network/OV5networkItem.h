#pragma once
// One physical device seen on the device network: its identity as its
// verification answer gives it, its status machine (verify, wait, connect,
// link) and the configuration-server link that carries the parts of the
// devices behind its address. The registry creates items and hands them the
// packets from their address; everything here runs with the configuration
// mutex held.
#include <array>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "OV5deviceCarrier.h"
#include "OV5encryptionHelper.h"
#include "OV5packets.h"
#include "OV5propertyStream.h"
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

// What an item is doing; the numbers are shared with the USB devices and shown
// to the front end.
enum class OV5networkItemStatus : int {
    Saved = -5,    // known from a saved configuration, not heard yet
    OwnHost = -4,  // the address is one of this server's
    Lost = -3,     // adoption failed, or a foreign device fell silent
    Foreign = -2,  // runs another configuration
    Offline = -1,  // silent
    Verifying = 0,
    Verified = 3,  // waiting for the next status packet
    Adopting = 4,
    Ready = 10,  // the link handshake goes next
    Handshake = 11,
    Connected = 12,
    Updating = 20,
    Boot = 21,
};

class OV5networkItem : public jsObject, public OV5propertyStreamHandler, public OV5deviceCarrier {
public:
    // Timing (milliseconds) and bounds of the status machine and the link.
    static constexpr int kAliveMs = 3000;          // without status packets the device is offline
    static constexpr int kActionMs = 100;          // period of the status action
    static constexpr int kVerifyRepeatMs = 2000;   // between verifications while verifying
    static constexpr int kForeignHoldMs = 10000;   // before a foreign item's next action
    static constexpr int kFirstActionMs = 10;      // after creation
    static constexpr int kAnswerMs = 50;           // a part that needs an answer gets it this soon
    static constexpr int kKeepAliveMs = 5000;      // an idle link sends a keep-alive this often
    static constexpr unsigned kLinkRetries = 19;   // sends of one transmission before the link gives up
    static constexpr unsigned kPacketRoom = 1200;  // parts of one link packet, the end mark included
    static constexpr unsigned kPartsLimit = 1191;  // parts stop once they use this much
    static constexpr unsigned kStreamCapacity = 140;
    // Identifier answers are taken only for identifiers asked about this
    // recently, and only this many questions are remembered: an answer
    // nobody asked for creates no device.
    static constexpr int kIdVerifyWindowMs = 2000;
    static constexpr size_t kIdVerifyLimit = 16;
    // Device type 4353 is shown as this type.
    static constexpr int kShownAsType = 644;
    // Adoption: the adopt is repeated this often, the first repeat after
    // kAdoptFirstRepeatMs; an unanswered adoption leaves the item lost for kLostHoldMs.
    static constexpr unsigned kAdoptRepeats = 5;
    static constexpr int kAdoptFirstRepeatMs = 500;
    static constexpr int kAdoptAnsweredMs = 1000;
    static constexpr int kLostHoldMs = 10000;
    // Network information: asked (or the pending settings sent) this often,
    // and this soon after the front end changed a setting.
    static constexpr int kNetworkInfoMs = 5000;
    static constexpr int kSettingsSoonMs = 100;
    // Identify: this many steps a period apart; every step but the last
    // sends an identify lasting kIdentifyLengthMs.
    static constexpr int kIdentifySteps = 10;
    static constexpr int kIdentifyPeriodMs = 1000;
    static constexpr int kIdentifyLengthMs = 2500;
    // The item's own property: its name.
    static constexpr unsigned kNameAddress = 128;
    // Command records the item exchanges with its device.
    static constexpr unsigned kKeyCommand = 0x300B;
    // A key command carries the 112 bytes of key material followed by 16 zero bytes.
    static constexpr unsigned kKeyCommandLength = OV5keyMaterial::kProgrammedSize;
    // Texts of the property stream are cut to this many characters.
    static constexpr unsigned kTextPropertyLimit = 64;
    // Text updates waiting for room in the link; beyond this many the oldest go.
    static constexpr size_t kPendingTextLimit = 256;
    // Devices behind the item that the server cannot take (a type it does not
    // know) are listed in "unsupportedDevices"; beyond this many the oldest go.
    static constexpr size_t kUnsupportedLimit = 16;
    // Configuration data: pieces of this size; an image this long or longer is not served.
    static constexpr unsigned kPieceSize = 1024;

    // `key` is the hardware address text; `address` the device's (host order).
    OV5networkItem(const char* key, uint32_t address, uint64_t configId, OV5network* registry,
                   OV5networkItemStatus status);
    ~OV5networkItem() override;

    // ---- status machine ----
    void SetStatus(OV5networkItemStatus status, int countdownMs);
    OV5networkItemStatus Status() const;
    void HandleStatusPacket(const OV5_STATUS_PACKET& status);
    // An unscrambled packet of types 'i' to 'o' from the item's address.
    void HandleDevicePacket(const OV5_RECEIVED_PACKET& packet);
    void OnTimer(int elapsedMs);

    // ---- tree ----
    void OnChanged(jsObject* origin) override;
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
    bool CheckChangedFlags();
    bool OnPropertyReceived(unsigned address, int value, unsigned char* data) override;
    bool OnCommandReceived(unsigned command, unsigned char* data, unsigned length) override;

    // ---- encryption ----
    // Programs the key (kKeyCommandLength bytes) into the device, or without
    // data tells it to drop its key. False when the item is not connected.
    // The item keeps the key only until it is in the link, and wipes it there.
    bool ProgramEncryptionKey(const unsigned char* data, unsigned length);
    // The device holds this key (null: none).
    void EncryptionUpdate(const std::array<unsigned char, 16>* keyId);
    void SetEncryptionStatus(int status);
    const std::array<unsigned char, 16>& KeyId() const { return m_KeyId; }
    bool HasKey() const;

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
    void SetVerifyToken(uint32_t token) { m_VerifyToken = token; }

    // ---- link ----
    void SendDeviceServerConnect();
    void SendDeviceServerData();
    void OnDeviceServer(std::span<const unsigned char> parts);

    // ---- carrier of devices ----
    jsObject* CarrierNode() override { return this; }
    void KickDeviceServerSend() override;
    // The devices whose link this item carries.
    std::vector<OV5device*> LinkedDevices();
    OV5device* FindDeviceByDeviceId(uint32_t id);
    OV5device* MainDevice() const;
    // True when device `id` was refused for its type (listed in "unsupportedDevices").
    bool IsUnsupported(uint32_t id);

    uint32_t Address() const { return m_Address; }
    void UpdateIpAddress(uint32_t address);
    uint64_t ConfigId() const { return m_ConfigId; }
    uint8_t SendSequence() const { return m_SendSequence; }
    uint8_t ReceiveSequence() const { return m_ReceiveSequence; }
    unsigned RetryCounter() const { return m_Retries; }
    int ActionCountdown() const { return m_ActionCountdown; }

private:
    OV5network* Registry() const;
    OV5configContext* Root();
    // The child of this item that `node` lies in, null when none.
    jsObject* ItemChildOf(jsObject* node);
    // Moves waiting commands into the stream while they fit.
    void FlushPendingCommands();
    void WipePendingKey();
    // The transmission in the stream will not be acknowledged on this link:
    // its records wait to go again (properties flagged, commands queued in
    // front unless a newer one waits) and the stream is emptied.
    void RequeueUnacknowledged();
    // The transmission was acknowledged (or is dropped): the stream is empty again.
    void ClearStream();
    // The device no longer runs this configuration: nothing waits for it.
    void DropWaiting();
    void ListUnsupported(uint32_t id, unsigned type);
    void ApplyMember(jsObject* child, const rapidjson::Value& value);
    void IdentifyTimer(int elapsedMs);
    void NetworkInfoTimer(int elapsedMs);
    bool Send(OV5packetType type, OV5packetSub subCode, std::span<const unsigned char> payload);
    void RunAction();
    void OnDeviceVerifyResponse(const OV5_RECEIVED_PACKET& packet);
    void ReadIdentityAnswer(OVtlv& tlv);
    void OnDeviceIdVerifyResponse(const OV5_RECEIVED_PACKET& packet);
    void ReadIdentity(OVtlv& tlv, unsigned& type, uint32_t& deviceId);
    void LinkDevice(OV5device* device, bool asMain);
    void TellDevices(bool connected);
    // Forgets questions older than the answer window.
    void AgeIdVerifies(int elapsedMs);
    // Cut before the first byte above 127.
    static std::string AsciiText(const std::string& text);

    struct AskedId {
        uint32_t deviceId;
        int countdownMs;
    };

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
    jsValue* m_Status;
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

    uint32_t m_Address;
    uint64_t m_ConfigId;
    int m_ActionCountdown = 0;
    int m_AliveCountdown = kAliveMs;
    int m_KeepAliveCountdown = 0;
    uint32_t m_VerifyToken = 0;
    unsigned m_Retries = 0;
    uint8_t m_SendSequence = 0;
    uint8_t m_ReceiveSequence = 0;
    std::array<unsigned char, 16> m_KeyId = {};
    int m_NetworkInfoCountdown = kNetworkInfoMs;
    int m_UpdateAddressCountdown = 0;
    bool m_NetworkSettingsPending = false;
    int m_IdentifyCounter = 0;
    int m_IdentifyCountdown = 0;
    bool m_EndingIdentify = false;
    bool m_RecordChanges = false;
    // The device sent data on the item's own part: an acknowledge is owed.
    bool m_AnswerOwed = false;
    // The link was up and will be started again: what the device is sent meanwhile waits.
    bool m_KeepsLink = false;
    jsPropertyFlags m_Flags;
    // Commands waiting for room, oldest first, and the data of each (one per command).
    std::deque<unsigned> m_PendingOrder;
    std::unordered_map<unsigned, std::vector<unsigned char>> m_PendingData;
    // A key (or its removal) waiting for room in the link.
    bool m_KeyPending = false;
    std::array<unsigned char, kKeyCommandLength> m_PendingKey = {};
    unsigned m_PendingKeyLength = 0;
    // The stream holds a key until its transmission is acknowledged.
    bool m_StreamHoldsKey = false;
    // What the stream's transmission carries besides keys and keep-alives:
    // the flagged addresses and the queued commands, so that they can go
    // again when the transmission is never acknowledged.
    std::vector<unsigned> m_StreamAddresses;
    std::vector<std::pair<unsigned, std::vector<unsigned char>>> m_StreamCommands;
    std::vector<AskedId> m_AskedIds;
    OV5propertyStreamBuffer m_Stream{kStreamCapacity};
    jsObjectRef m_MainDevice;
};

jsDECLARE_TYPE(OV5networkItem);
