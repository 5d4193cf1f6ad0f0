#include "OV5networkItem.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <rapidjson/document.h>

#include "BaseSocket.h"
#include "OV5cloudSettings.h"
#include "OV5collection.h"
#include "OV5configContext.h"
#include "OV5configId.h"
#include "OV5device.h"
#include "OV5devicePart.h"
#include "OV5devices.h"
#include "OV5encryptionHelper.h"
#include "OV5network.h"
#include "OV5networkInterfaces.h"
#include "OV5numberedCollection.h"
#include "OVtlv.h"
#include "Random.h"
#include "jsValues.h"

const char* const _jsTYPE_OV5networkItemDiagnostics = "OV5networkItemDiagnostics";

namespace {

// Tags of the identity TLV in a verification answer.
enum VerifyTag : unsigned {
    kTagType = 1,
    kTagDeviceName = 2,
    kTagName = 3,
    kTagMacAddress = 5,
    kTagSerialNumber = 6,
    kTagFirmwareName = 7,
    kTagFirmwarePlatform = 8,
    kTagEncryptionTimestamp = 9,
    kTagKeyId = 10,
    kTagConfigId = 11,
    kTagConfigName = 13,
    kTagConnectedServer = 14,
    kTagDynamic = 16,
    kTagNetmask = 18,
    kTagGateway = 19,
    kTagDeviceId = 20,
};
// Tags of an identifier answer.
constexpr unsigned kTagIdAnswerId = 1;
constexpr unsigned kTagIdAnswerType = 2;

constexpr unsigned kTypeShownOtherwise = 4353;
constexpr unsigned kNoSerialNumber = 0xFFFF;
// Texts of the identity are read up to this many bytes.
constexpr unsigned kTextLimit = 255;

// The current record as an unsigned big-endian number of up to four bytes
// (longer records give their last four).
uint32_t RecordUnsigned(const OVtlv& tlv) {
    uint32_t value = 0;
    for (unsigned i = 0; i < tlv.Length(); ++i) value = (value << 8) | tlv.Data()[i];
    return value;
}

bool FindUnsigned(OVtlv& tlv, unsigned tag, uint32_t& value) {
    if (!tlv.Find(tag, true) || tlv.Length() == 0) return false;
    value = RecordUnsigned(tlv);
    return true;
}

// The current record's bytes as text, up to the first zero byte.
std::string RecordText(const OVtlv& tlv) {
    const unsigned length = std::min(tlv.Length(), kTextLimit);
    const char* bytes = reinterpret_cast<const char*>(tlv.Data());
    std::string text(bytes, length);
    const size_t zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
    return text;
}

// Cut before the first byte that is neither an ASCII letter, digit nor space.
std::string DeviceNameText(const std::string& text) {
    size_t end = 0;
    while (end < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[end]);
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!letter && !(c >= '0' && c <= '9') && c != ' ') break;
        ++end;
    }
    return text.substr(0, end);
}

// Cut before the first byte above 127.
std::string AsciiText(const std::string& text) {
    size_t end = 0;
    while (end < text.size() && static_cast<unsigned char>(text[end]) <= 127) ++end;
    return text.substr(0, end);
}

std::string MacText(const unsigned char* data, unsigned length) {
    std::array<unsigned char, 6> mac = {};
    std::copy_n(data, std::min<unsigned>(length, 6), mac.begin());
    char text[18];
    std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

uint64_t LittleEndian64(const unsigned char* data, unsigned length) {
    uint64_t value = 0;
    for (unsigned i = std::min<unsigned>(length, 8); i-- > 0;) value = (value << 8) | data[i];
    return value;
}

}  // namespace

OV5networkItem::OV5networkItem(const char* key, uint32_t address, uint64_t configId, OV5network* registry,
                               OV5networkItemStatus status)
    : jsObject(key, registry, _jsTYPE_OV5networkItem), m_Address(address), m_ConfigId(configId), m_MainDevice(this) {
    m_MyId = AddChild(new jsString("myId"));
    m_MyId->SetString(key);
    m_Name = AddChild(new jsString("Name"));
    m_Name->SetPropertyAddress(kNameAddress, 0);
    m_Name->SetMask(3);
    m_Badge = AddChild(new jsValue("badge"));
    m_Badge->SetMask(4);
    m_DeviceType = AddChild(new jsValue("deviceType"));
    m_DeviceName = AddChild(new jsString("deviceName"));
    m_MacAddress = AddChild(new jsString("macAddress"));
    m_SerialNumber = AddChild(new jsValue("serialNumber"));
    m_FirmwareName = AddChild(new jsString("firmwareName"));
    m_FirmwarePlatform = AddChild(new jsValue("firmwarePlatform"));
    m_FirmwarePlatform->SetMask(0);
    m_IpAddress = AddChild(new jsIpAddress("IpAddress"));
    m_Netmask = AddChild(new jsIpAddress("Netmask"));
    m_Gateway = AddChild(new jsIpAddress("Gateway"));
    m_Dynamic = AddChild(new jsValue("Dynamic"));
    m_ConnectedServer = AddChild(new jsIpAddress("ConnectedServer"));
    m_Status = AddChild(new jsValue("status", nullptr, nullptr, -10));
    m_ConfigName = AddChild(new jsString("configName"));
    m_ConfigIdNode = AddChild(new OV5configId("configId"));
    m_Identify = AddChild(new jsValue("Identify", nullptr, nullptr, -1));
    m_Command = AddChild(new jsValue("Command"));
    m_Command->SetMask(0);
    m_Diagnostics = AddChild(new jsObject("diagnostics", nullptr, _jsTYPE_OV5networkItemDiagnostics));
    m_EncryptionStatus = AddChild(new jsValue("encryptionStatus", nullptr, nullptr, -100, 100));
    m_EncryptionTimestamp = AddChild(new jsString("encryptionTimestamp"));
    m_HasConfigPassword = AddChild(new jsValue("hasConfigPassword"));
    m_HasAdminPassword = AddChild(new jsValue("hasAdminPassword"));
    m_Interfaces = AddChild(new OV5networkInterfaces());
    m_Interfaces->SetMask(0);
    m_CloudSettings = AddChild(new OV5cloudSettings());
    m_CloudSettings->SetMask(0);
    m_Ports = AddChild(new OV5cloudPorts());
    m_DectSettings = AddChild(new jsObject("DectSettings"));
    m_DectSettings->SetMask(0);
    // -1: the device has not told its radio region.
    m_DectRegion = m_DectSettings->AddChild(new jsValue("DectRegion", nullptr, nullptr, -1));
    m_DectRegion->SetDefault(-1);
    m_DectRegion->SetInt(-1);
    m_DectRegion->SetMask(0);
    // Live state: shown to the front end, never saved.
    m_Unsupported = AddChild(new jsObject("unsupportedDevices"));
    m_Unsupported->SetMask(4);

    *m_IpAddress = static_cast<int>(address);
    *m_ConfigIdNode = configId;
    m_Status->SetInt(static_cast<int>(status));
    m_ActionCountdown = kFirstActionMs;
    if (registry != nullptr && registry->IsOwnAddress(address)) {
        SetMask(0);
        m_Status->SetInt(static_cast<int>(OV5networkItemStatus::OwnHost));
    }
    m_Flags.Initialize(this);
    m_RecordChanges = true;
}

OV5networkItem::~OV5networkItem() { WipePendingKey(); }

OV5network* OV5networkItem::Registry() const { return jsCast<OV5network>(GetParent()); }

OV5networkItemStatus OV5networkItem::Status() const { return static_cast<OV5networkItemStatus>(m_Status->Get()); }

bool OV5networkItem::Send(OV5packetType type, OV5packetSub subCode, std::span<const unsigned char> payload) {
    OV5network* registry = Registry();
    return registry != nullptr && m_Address != 0 &&
           registry->Send(static_cast<uint8_t>(type), static_cast<uint8_t>(subCode), payload, m_Address);
}

void OV5networkItem::UpdateIpAddress(uint32_t address) {
    if (address == m_Address) return;
    m_Address = address;
    if (OV5network* registry = Registry()) registry->ItemAddressChanged();
    *m_IpAddress = static_cast<int>(address);
}

// ---- status machine ----

void OV5networkItem::SetStatus(OV5networkItemStatus status, int countdownMs) {
    const OV5networkItemStatus current = Status();
    if (status == current) return;
    // An item on one of our own addresses stays hidden unless the address is
    // on a network the server can reach.
    if (current == OV5networkItemStatus::OwnHost && !BaseSocket::IsReachable(m_Address)) return;
    m_Status->SetInt(static_cast<int>(status));
    m_ActionCountdown = countdownMs;
    switch (status) {
        case OV5networkItemStatus::Connected:
            m_KeepsLink = true;
            TellDevices(true);
            break;
        case OV5networkItemStatus::Offline:
            m_KeyId = {};
            if (OV5configContext* root = Root()) root->CheckAllEncryption();
            TellDevices(false);
            break;
        case OV5networkItemStatus::Foreign:
            DropWaiting();
            TellDevices(false);
            break;
        case OV5networkItemStatus::Lost:
        case OV5networkItemStatus::Adopting: DropWaiting(); break;
        default: break;
    }
    if (OV5network* registry = Registry()) registry->ItemStatusChanged();
}

void OV5networkItem::TellDevices(bool connected) {
    for (OV5device* device : LinkedDevices()) device->OnConnect(connected);
}

void OV5networkItem::HandleStatusPacket(const OV5_STATUS_PACKET& packet) {
    if (packet.IsIgnored()) return;
    OV5networkItemStatus status = Status();
    if (status == OV5networkItemStatus::Updating) return;
    if (status == OV5networkItemStatus::Boot) {
        SetStatus(OV5networkItemStatus::Verifying, kActionMs);
        status = Status();
    }
    m_AliveCountdown = kAliveMs;
    OV5network* registry = Registry();
    const uint64_t own = registry != nullptr ? registry->OwnConfigId() : 0;

    if (packet.configId != m_ConfigId || status == OV5networkItemStatus::Lost ||
        status == OV5networkItemStatus::Offline) {
        SetStatus(OV5networkItemStatus::Verifying, kActionMs);
    } else if (status == OV5networkItemStatus::OwnHost) {
        if (BaseSocket::IsReachable(m_Address)) SetStatus(OV5networkItemStatus::Verifying, kActionMs);
    } else if (packet.configId != own) {
        // A device being adopted runs its old configuration until it has fetched the new one.
        if (status == OV5networkItemStatus::Verifying || status == OV5networkItemStatus::Foreign ||
            status == OV5networkItemStatus::Adopting)
            return;
        SendDeviceVerify();
        SetStatus(OV5networkItemStatus::Foreign, kForeignHoldMs);
    } else if (status == OV5networkItemStatus::Verified) {
        SetStatus(OV5networkItemStatus::Ready, kActionMs);
    } else if (status == OV5networkItemStatus::Connected) {
        OV5device* device = FindDeviceByDeviceId(packet.deviceId);
        if (device == nullptr) {
            OV5devices* devices = registry != nullptr ? registry->Devices() : nullptr;
            device = devices != nullptr ? devices->FindDeviceByDeviceId(packet.deviceId) : nullptr;
            if (device != nullptr) {
                LinkDevice(device, false);
                device->OnConnect(true);
            }
        }
        if (device != nullptr)
            device->HandleAudioLevel(packet.AudioLevel());
        else if (packet.reserved[0] != 0 && !IsUnsupported(packet.deviceId))
            SendDeviceIdVerify(packet.deviceId);
    } else if (static_cast<int>(status) < 0) {
        SetStatus(OV5networkItemStatus::Verifying, kActionMs);
    }
}

void OV5networkItem::HandleDevicePacket(const OV5_RECEIVED_PACKET& packet) {
    if (Status() == OV5networkItemStatus::Updating) return;
    if (Status() == OV5networkItemStatus::Boot) SetStatus(OV5networkItemStatus::Verifying, kActionMs);
    const auto type = static_cast<OV5packetType>(packet.header.type);
    const uint8_t sub = packet.header.SubCode();
    const bool answer =
        sub == static_cast<uint8_t>(OV5packetSub::Answer) || sub == static_cast<uint8_t>(OV5packetSub::Refusal);
    switch (type) {
        case OV5packetType::ConfigData:
            if (sub == static_cast<uint8_t>(OV5packetSub::Request)) OnConfigurationDataRequest(packet);
            break;
        case OV5packetType::Adopt:
            if (answer && Status() == OV5networkItemStatus::Adopting)
                SetStatus(OV5networkItemStatus::Verifying, kAdoptAnsweredMs);
            break;
        case OV5packetType::Verify:
            if (answer) OnDeviceVerifyResponse(packet);
            break;
        case OV5packetType::IdVerify:
            if (sub == static_cast<uint8_t>(OV5packetSub::Answer)) OnDeviceIdVerifyResponse(packet);
            break;
        case OV5packetType::NetworkInfo:
            if (answer) OnNetworkConfigurationResponse(packet);
            break;
        case OV5packetType::DeviceServer: OnDeviceServer(packet.payload); break;
        default: break;
    }
}

void OV5networkItem::OnTimer(int elapsedMs) {
    m_AliveCountdown -= elapsedMs;
    if (m_AliveCountdown <= 0) {
        m_AliveCountdown = 0;
        switch (Status()) {
            case OV5networkItemStatus::Saved:
            case OV5networkItemStatus::OwnHost:
            case OV5networkItemStatus::Offline:
            case OV5networkItemStatus::Updating:
            case OV5networkItemStatus::Boot: break;
            case OV5networkItemStatus::Lost:
            case OV5networkItemStatus::Foreign: SetStatus(OV5networkItemStatus::Lost, kActionMs); break;
            default: SetStatus(OV5networkItemStatus::Offline, kActionMs); break;
        }
    }

    m_ActionCountdown -= elapsedMs;
    if (m_ActionCountdown <= 0) {
        m_ActionCountdown = kActionMs;
        RunAction();
    }

    for (OV5device* device : LinkedDevices()) device->OnDeviceTimer(static_cast<unsigned>(elapsedMs));
    m_KeepAliveCountdown = std::max(0, m_KeepAliveCountdown - elapsedMs);
    // The address packet itself belongs to the firmware update's socket; the
    // new settings also travel with the network settings.
    if (m_UpdateAddressCountdown > 0) m_UpdateAddressCountdown = std::max(0, m_UpdateAddressCountdown - elapsedMs);
    IdentifyTimer(elapsedMs);
    NetworkInfoTimer(elapsedMs);
    AgeIdVerifies(elapsedMs);
}

void OV5networkItem::RunAction() {
    switch (Status()) {
        case OV5networkItemStatus::Verifying:
            m_ActionCountdown = kVerifyRepeatMs;
            SendDeviceVerify();
            break;
        case OV5networkItemStatus::Adopting:
            if (m_Retries == 0) {
                SetStatus(OV5networkItemStatus::Lost, kLostHoldMs);
            } else {
                --m_Retries;
                SendAdopt();
            }
            break;
        case OV5networkItemStatus::Ready: SendDeviceServerConnect(); break;
        case OV5networkItemStatus::Handshake: SetStatus(OV5networkItemStatus::Verifying, kActionMs); break;
        case OV5networkItemStatus::Connected: SendDeviceServerData(); break;
        default: break;
    }
}

// ---- verification ----

uint32_t OV5networkItem::SendDeviceVerify(OV5network& registry, uint32_t address) {
    OV5_VERIFY verify;
    verify.subject = address;
    for (uint32_t& value : verify.random) value = static_cast<uint32_t>(getRandomInt());
    std::array<unsigned char, OV5_VERIFY::kSize> payload;
    OV5encodeVerify(verify, payload);
    registry.Send(static_cast<uint8_t>(OV5packetType::Verify), static_cast<uint8_t>(OV5packetSub::Request), payload,
                  address);
    return verify.Token();
}

void OV5networkItem::SendDeviceVerify() {
    if (OV5network* registry = Registry(); registry != nullptr && m_Address != 0)
        m_VerifyToken = SendDeviceVerify(*registry, m_Address);
}

void OV5networkItem::SendDeviceIdVerify(uint32_t deviceId) {
    OV5_VERIFY verify;
    verify.subject = deviceId;
    for (uint32_t& value : verify.random) value = static_cast<uint32_t>(getRandomInt());
    std::array<unsigned char, OV5_VERIFY::kSize> payload;
    OV5encodeVerify(verify, payload);
    if (!Send(OV5packetType::IdVerify, OV5packetSub::Request, payload)) return;
    auto asked = std::find_if(m_AskedIds.begin(), m_AskedIds.end(),
                              [deviceId](const AskedId& entry) { return entry.deviceId == deviceId; });
    if (asked != m_AskedIds.end()) {
        asked->countdownMs = kIdVerifyWindowMs;
        return;
    }
    if (m_AskedIds.size() == kIdVerifyLimit) m_AskedIds.erase(m_AskedIds.begin());
    m_AskedIds.push_back({deviceId, kIdVerifyWindowMs});
}

void OV5networkItem::AgeIdVerifies(int elapsedMs) {
    for (AskedId& entry : m_AskedIds) entry.countdownMs -= elapsedMs;
    std::erase_if(m_AskedIds, [](const AskedId& entry) { return entry.countdownMs <= 0; });
}

void OV5networkItem::OnDeviceVerifyResponse(const OV5_RECEIVED_PACKET& packet) {
    OV5_VERIFY_ANSWER answer;
    if (!OV5decodeVerifyAnswer(packet.payload, answer) || answer.token != m_VerifyToken) return;
    OVtlv tlv(answer.tlv.data(), static_cast<unsigned>(answer.tlv.size()));
    // What the device tells of itself is no change to send back to it.
    const bool record = m_RecordChanges;
    m_RecordChanges = false;
    ReadIdentityAnswer(tlv);
    m_RecordChanges = record;
}

void OV5networkItem::ReadIdentityAnswer(OVtlv& tlv) {
    uint32_t type = 0;
    uint32_t deviceId = 0;
    uint32_t number = 0;
    FindUnsigned(tlv, kTagType, type);
    FindUnsigned(tlv, kTagDeviceId, deviceId);
    std::string deviceName = "-";
    if (tlv.Find(kTagDeviceName, true) && tlv.Length() != 0) deviceName = DeviceNameText(RecordText(tlv));
    m_DeviceName->SetString(deviceName.c_str());
    std::string name = tlv.Find(kTagName, true) ? AsciiText(RecordText(tlv)) : std::string();
    m_Name->SetString((name.empty() ? deviceName : name).c_str());
    if (tlv.Find(kTagMacAddress, true)) m_MacAddress->SetString(MacText(tlv.Data(), tlv.Length()).c_str());
    if (FindUnsigned(tlv, kTagSerialNumber, number)) m_SerialNumber->SetInt(number == kNoSerialNumber ? 0 : number);
    if (tlv.Find(kTagFirmwareName, true)) m_FirmwareName->SetString(RecordText(tlv).c_str());
    if (FindUnsigned(tlv, kTagFirmwarePlatform, number)) m_FirmwarePlatform->SetInt(static_cast<int>(number));
    if (tlv.Find(kTagEncryptionTimestamp, true)) m_EncryptionTimestamp->SetString(RecordText(tlv).c_str());
    const bool keyReported = tlv.Find(kTagKeyId, true);
    std::array<unsigned char, 16> keyId = {};
    if (keyReported)
        std::copy_n(tlv.Data(), std::min<unsigned>(tlv.Length(), 16), keyId.begin());
    else
        m_EncryptionTimestamp->SetString("");
    // The configuration the device runs now: none when it names none.
    m_ConfigId = tlv.Find(kTagConfigId, true) ? LittleEndian64(tlv.Data(), tlv.Length()) : 0;
    *m_ConfigIdNode = m_ConfigId;
    if (tlv.Find(kTagConfigName, true)) m_ConfigName->SetString(RecordText(tlv).c_str());
    if (FindUnsigned(tlv, kTagConnectedServer, number)) *m_ConnectedServer = static_cast<int>(number);
    if (FindUnsigned(tlv, kTagDynamic, number)) m_Dynamic->SetInt(static_cast<int>(number));
    if (FindUnsigned(tlv, kTagNetmask, number)) *m_Netmask = static_cast<int>(number);
    if (FindUnsigned(tlv, kTagGateway, number)) *m_Gateway = static_cast<int>(number);
    EncryptionUpdate(keyReported ? &keyId : nullptr);

    OV5network* registry = Registry();
    if (type != 0 && deviceId != 0) {
        m_DeviceType->SetInt(type == kTypeShownOtherwise ? kShownAsType : static_cast<int>(type));
        if (MainDevice() == nullptr && registry != nullptr && m_ConfigId == registry->OwnConfigId()) {
            if (OV5devices* devices = registry->Devices()) {
                // A device the configuration already has (loaded, or linked
                // before) is linked again rather than refused as a duplicate,
                // unless another item carries it.
                OV5device* device = devices->FindDeviceByDeviceId(deviceId);
                if (device == nullptr) {
                    device = devices->CreateDeviceByType(type, deviceId, &tlv);
                    if (device == nullptr) ListUnsupported(deviceId, type);
                } else if (device->Carrier() != nullptr && device->Carrier() != this)
                    device = nullptr;
                if (device != nullptr) LinkDevice(device, true);
            }
        }
    }
    if (Status() == OV5networkItemStatus::Verifying) SetStatus(OV5networkItemStatus::Verified, kActionMs);
}

void OV5networkItem::OnDeviceIdVerifyResponse(const OV5_RECEIVED_PACKET& packet) {
    OV5_VERIFY_ANSWER answer;
    if (!OV5decodeVerifyAnswer(packet.payload, answer)) return;
    OVtlv tlv(answer.tlv.data(), static_cast<unsigned>(answer.tlv.size()));
    uint32_t deviceId = 0;
    uint32_t type = 0;
    if (!FindUnsigned(tlv, kTagIdAnswerId, deviceId)) return;
    FindUnsigned(tlv, kTagIdAnswerType, type);
    // Only an answer to a question of ours may bring a device into the configuration.
    auto asked = std::find_if(m_AskedIds.begin(), m_AskedIds.end(),
                              [deviceId](const AskedId& entry) { return entry.deviceId == deviceId; });
    if (asked == m_AskedIds.end()) return;
    m_AskedIds.erase(asked);
    if (FindDeviceByDeviceId(deviceId) != nullptr) return;

    OV5network* registry = Registry();
    OV5devices* devices = registry != nullptr ? registry->Devices() : nullptr;
    if (devices == nullptr) return;
    OV5device* device = devices->FindDeviceByDeviceId(deviceId);
    if (device == nullptr) device = devices->CreateDeviceByType(type, deviceId, &tlv);
    if (device == nullptr) {
        ListUnsupported(deviceId, type);
        return;
    }
    if (OV5device* main = MainDevice(); main != nullptr && main != device) device->SetBridgeDevice(main);
    LinkDevice(device, static_cast<int>(type) == m_DeviceType->Get());
}

// ---- devices ----

void OV5networkItem::LinkDevice(OV5device* device, bool asMain) {
    device->SetCarrier(this);
    if (asMain) m_MainDevice.Assign(device);
}

OV5device* OV5networkItem::MainDevice() const {
    return m_MainDevice.IsValid() && !m_MainDevice.Get()->IsDeleted() ? dynamic_cast<OV5device*>(m_MainDevice.Get())
                                                                      : nullptr;
}

std::vector<OV5device*> OV5networkItem::LinkedDevices() {
    // Each device holds a reference on its carrier's node.
    std::vector<OV5device*> devices;
    for (jsObjectRef* ref = GetFirstRef(); ref != nullptr; ref = ref->GetNext()) {
        auto* device = dynamic_cast<OV5device*>(ref->GetOwner());
        if (device == nullptr || device->IsDeleted() || device->Carrier() != this) continue;
        if (std::find(devices.begin(), devices.end(), device) == devices.end()) devices.push_back(device);
    }
    std::sort(devices.begin(), devices.end(), [](OV5device* a, OV5device* b) { return a->Id() < b->Id(); });
    return devices;
}

bool OV5networkItem::IsUnsupported(uint32_t id) {
    return !m_Unsupported->FindChildByKey(OV5device::CreateKey(id).c_str())->IsEmpty();
}

void OV5networkItem::ListUnsupported(uint32_t id, unsigned type) {
    if (IsUnsupported(id)) return;
    if (static_cast<size_t>(m_Unsupported->ChildCount()) >= kUnsupportedLimit) m_Unsupported->GetFirstChild()->Delete();
    auto* entry = m_Unsupported->AddChild(new jsValue(OV5device::CreateKey(id).c_str()));
    entry->SetMask(4);
    entry->SetInt(static_cast<int>(type));
}

OV5device* OV5networkItem::FindDeviceByDeviceId(uint32_t id) {
    for (OV5device* device : LinkedDevices())
        if (device->Id() == id) return device;
    return nullptr;
}

// ---- the configuration-server link ----

void OV5networkItem::SendDeviceServerConnect() {
    if (Status() != OV5networkItemStatus::Ready) return;
    // What the old link left unacknowledged goes again on the new one.
    RequeueUnacknowledged();
    m_SendSequence = 0;
    m_ReceiveSequence = 0;
    m_AnswerOwed = false;
    SetStatus(OV5networkItemStatus::Handshake, kActionMs);
    std::array<unsigned char, OV5devicePartSize(0) + OV5_CONFIG_SERVER_DEVICE_PART::kHeaderSize> packet = {};
    OV5_CONFIG_SERVER_DEVICE_PART handshake;
    handshake.kind = static_cast<uint8_t>(OV5devicePartKind::Handshake);
    unsigned used = EncodeDevicePart(handshake, packet.data(), static_cast<unsigned>(packet.size()));
    used += EncodeEndOfParts(packet.data() + used, static_cast<unsigned>(packet.size()) - used);
    Send(OV5packetType::DeviceServer, OV5packetSub::Request, std::span<const unsigned char>(packet.data(), used));
}

void OV5networkItem::OnDeviceServer(std::span<const unsigned char> parts) {
    const unsigned char* position = parts.data();
    const unsigned char* end = parts.data() + parts.size();
    const bool connected = Status() == OV5networkItemStatus::Connected;
    bool answer = false;
    while (end - position >= static_cast<ptrdiff_t>(OV5_CONFIG_SERVER_DEVICE_PART::kHeaderSize)) {
        OV5_CONFIG_SERVER_DEVICE_PART part;
        const unsigned size = DecodeDevicePart(position, end, part);
        if (size == 0 || part.deviceId == OV5_CONFIG_SERVER_DEVICE_PART::kEndOfParts) break;
        position += size;

        if (part.deviceId != OV5_CONFIG_SERVER_DEVICE_PART::kNetworkItemId) {
            if (!connected) continue;
            if (OV5device* device = FindDeviceByDeviceId(part.deviceId)) {
                device->OnDeviceData(part);
                if (!part.data.empty()) answer = true;
            }
            continue;
        }
        if (part.kind == static_cast<uint8_t>(OV5devicePartKind::Handshake)) {
            if (part.acknowledge != m_SendSequence) continue;
            m_ReceiveSequence = m_SendSequence;
            SetStatus(OV5networkItemStatus::Connected, kActionMs);
            for (OV5device* device : LinkedDevices()) device->OnNetworkItemChanged();
            continue;
        }
        if (part.kind != static_cast<uint8_t>(OV5devicePartKind::Data)) continue;
        // Every data part acknowledges, also an empty one, and before its own
        // data: an answer the data brings must not be dropped with the
        // transmission it acknowledges.
        if (m_Retries != 0 && part.acknowledge == m_SendSequence) {
            ClearStream();
            m_Retries = 0;
        }
        if (part.data.empty()) continue;
        answer = true;
        m_AnswerOwed = true;
        if (part.sequence == static_cast<uint8_t>(m_ReceiveSequence + 1)) {
            bool consumed = false;
            if (part.data.size() == 1 && part.data[0] == 0) {
                consumed = true;
            } else if (IsIdle()) {
                StartPacket(part.data.data(), static_cast<unsigned>(part.data.size()));
                consumed = HandlePacketNext();
            }
            if (consumed) ++m_ReceiveSequence;
        }
    }
    if (answer) SetStatus(OV5networkItemStatus::Connected, kAnswerMs);
}

void OV5networkItem::SendDeviceServerData() {
    if (Status() != OV5networkItemStatus::Connected) return;
    CheckChangedFlags();
    const std::vector<OV5device*> devices = LinkedDevices();
    if (m_Stream.Length() == 0) {
        if (m_KeepAliveCountdown == 0) {
            m_Stream.AddProperty(0, 0, nullptr);
            m_KeepAliveCountdown = kKeepAliveMs;
        } else {
            const bool deviceData = std::any_of(devices.begin(), devices.end(), [](OV5device* device) {
                return device->GetDeviceData(nullptr, kPacketRoom) != 0;
            });
            // An acknowledge owed for the device's data goes as an empty part.
            if (!deviceData && !m_AnswerOwed) return;
        }
    }
    if (m_Stream.Length() != 0) {
        if (m_Retries == 0) {
            ++m_SendSequence;
            m_Retries = kLinkRetries;
        } else if (--m_Retries == 0) {
            RequeueUnacknowledged();
            m_SendSequence = 0;
            m_ReceiveSequence = 0;
            SetStatus(OV5networkItemStatus::Offline, kActionMs);
            return;
        }
    }

    std::array<unsigned char, kPacketRoom> packet = {};
    OV5_CONFIG_SERVER_DEVICE_PART own;
    own.kind = static_cast<uint8_t>(OV5devicePartKind::Data);
    own.sequence = m_SendSequence;
    own.acknowledge = m_ReceiveSequence;
    own.data.assign(m_Stream.Data(), m_Stream.Data() + m_Stream.Length());
    unsigned used = EncodeDevicePart(own, packet.data(), kPacketRoom);
    m_AnswerOwed = false;
    for (OV5device* device : devices) {
        if (used > kPartsLimit) break;
        OV5_CONFIG_SERVER_DEVICE_PART part;
        if (device->GetDeviceData(&part, kPacketRoom - used) == 0) continue;
        used += EncodeDevicePart(part, packet.data() + used, kPacketRoom - used);
    }
    used += EncodeEndOfParts(packet.data() + used, kPacketRoom - used);
    Send(OV5packetType::DeviceServer, OV5packetSub::Request, std::span<const unsigned char>(packet.data(), used));
    if (m_StreamHoldsKey) {
        OV5wipe(packet.data(), packet.size());
        OV5wipe(own.data.data(), own.data.size());
    }
}

void OV5networkItem::KickDeviceServerSend() {
    if (Status() == OV5networkItemStatus::Connected && m_ActionCountdown > kActionMs) m_ActionCountdown = kActionMs;
}

// ---- tree ----

OV5configContext* OV5networkItem::Root() { return ConfigRootOf(this); }

jsObject* OV5networkItem::ItemChildOf(jsObject* node) {
    while (node != nullptr && node->GetParent() != this) node = node->GetParent();
    return node;
}

void OV5networkItem::OnChanged(jsObject* origin) {
    if (origin == nullptr || origin == this) return;
    const unsigned address = origin->GetPropertyAddress();
    if (address != kNoPropertyAddress && m_RecordChanges) {
        m_Flags.Set(address, 0);
        KickDeviceServerSend();
    }
    OV5configContext* root = Root();
    // Only what a user changes goes back to the device as a setting.
    if (root != nullptr && root->InFrontEndCommand()) {
        jsObject* child = ItemChildOf(origin);
        if (origin == m_Name) {
            if (OV5device* main = MainDevice()) main->SetName(OV5unescapeText(m_Name->Text()).c_str());
        } else if (child == m_IpAddress || child == m_Netmask || child == m_Gateway || child == m_Dynamic) {
            m_UpdateAddressCountdown = kSettingsSoonMs;
            m_NetworkSettingsPending = true;
            m_NetworkInfoCountdown = std::min(m_NetworkInfoCountdown, kSettingsSoonMs);
        } else if (child == m_CloudSettings || child == m_Interfaces || child == m_Ports || child == m_DectSettings) {
            m_NetworkInfoCountdown = kSettingsSoonMs;
            m_NetworkSettingsPending = true;
        }
    }
    if (origin == m_Identify && !m_EndingIdentify) {
        if (m_Identify->Get() == 0) {
            m_IdentifyCounter = 0;
        } else if (m_Address != 0) {
            m_IdentifyCounter = kIdentifySteps;
            m_IdentifyCountdown = 0;
        } else {
            m_EndingIdentify = true;
            m_Identify->SetInt(0);
            m_EndingIdentify = false;
        }
    }
}

void OV5networkItem::ApplyMember(jsObject* child, const rapidjson::Value& value) {
    if (child->GetNoUpdateFromJson()) return;
    if (value.IsNull()) {
        child->Unassign();
    } else if (value.IsObject()) {
        child->UpdateFromJson(value);
    } else if (value.IsArray()) {
        child->UpdateFromJsonArray(value);
    } else if (value.IsString()) {
        child->SetString(value.GetString());
    } else if (value.IsInt()) {
        child->SetInt(value.GetInt());
    }
}

void OV5networkItem::UpdateFromJson(const rapidjson::Value& json) {
    if (GetNoUpdateFromJson() || !json.IsObject()) return;
    OV5configContext* root = Root();
    const bool fromMaster = root != nullptr && root->FollowsMaster();
    const bool fromUser = root != nullptr && root->InFrontEndCommand() && !fromMaster;
    const bool loading = root != nullptr && root->IsLoading();
    // What only the device (or the master that hears it) can tell.
    const jsObject* reported[] = {m_DeviceType,   m_DeviceName,         m_MacAddress,      m_SerialNumber,
                                  m_FirmwareName, m_FirmwarePlatform,   m_ConnectedServer, m_ConfigName,
                                  m_ConfigIdNode, m_EncryptionTimestamp};
    // Live state of this server's own view.
    const jsObject* live[] = {m_Status,           m_Badge,       m_EncryptionStatus, m_HasConfigPassword,
                              m_HasAdminPassword, m_Diagnostics, m_Unsupported};
    for (auto member = json.MemberBegin(); member != json.MemberEnd(); ++member) {
        jsObject* child = FindDirectChild(this, member->name.GetString());
        if (child == nullptr || child == m_MyId) continue;
        if (std::find(std::begin(live), std::end(live), child) != std::end(live) && !fromMaster) continue;
        if (std::find(std::begin(reported), std::end(reported), child) != std::end(reported) && fromUser) continue;
        const bool addressSetting =
            child == m_IpAddress || child == m_Netmask || child == m_Gateway || child == m_Dynamic;
        if (addressSetting && loading && Status() != OV5networkItemStatus::Verifying) continue;
        if (fromMaster && (child == m_DectSettings || child == m_CloudSettings)) {
            child->SetMask(1);
            if (child == m_DectSettings) m_DectRegion->SetMask(1);
        }
        ApplyMember(child, member->value);
        // Nodes shown only once the device reported them signal no change of their own.
        if (child == m_DectSettings) {
            if (fromUser) {
                m_NetworkInfoCountdown = kSettingsSoonMs;
                m_NetworkSettingsPending = true;
            } else if (fromMaster) {
                m_DectSettings->Changed(m_DectSettings, 1);
            }
        }
        if (fromMaster && (child == m_CloudSettings || child == m_Ports)) child->Changed(child, 1);
    }
    if (!fromUser) {
        m_ConfigId = m_ConfigIdNode->GetValue();
        if (fromMaster && m_Address != static_cast<uint32_t>(m_IpAddress->Get())) {
            m_Address = m_IpAddress->Get();
            if (OV5network* registry = Registry()) registry->ItemAddressChanged();
        }
    }
    if (m_Command->Get() == 1) {
        m_Command->SetInt(0);
        if (Status() == OV5networkItemStatus::Foreign) {
            if (root != nullptr) root->PrepareAdoption();
            Adopt();
        }
    }
}

// ---- adoption and configuration data ----

void OV5networkItem::Adopt() {
    if (Status() != OV5networkItemStatus::Foreign) return;
    m_Retries = kAdoptRepeats;
    SendAdopt();
    if (OV5device* main = MainDevice()) main->Delete();
    m_MainDevice.Assign(nullptr);
}

void OV5networkItem::SendAdopt() {
    SetStatus(OV5networkItemStatus::Adopting, kAdoptFirstRepeatMs);
    OV5_ADOPT adopt;
    if (OV5configContext* root = Root()) root->GetConfigPasswordHash(adopt.digest.data());
    if (OV5network* registry = Registry()) adopt.configId = registry->OwnConfigIdNetwork();
    for (uint32_t& value : adopt.random) value = static_cast<uint32_t>(getRandomInt());
    std::array<unsigned char, OV5_ADOPT::kSize> payload;
    OV5encodeAdopt(adopt, payload);
    Send(OV5packetType::Adopt, OV5packetSub::Request, payload);
}

void OV5networkItem::OnConfigurationDataRequest(const OV5_RECEIVED_PACKET& packet) {
    OV5_CONFIG_DATA_REQUEST request;
    if (!OV5decodeConfigDataRequest(packet.payload, request)) return;
    OV5configContext* root = Root();
    std::array<unsigned char, OV5_CONFIG_DATA_REQUEST::kEchoSize + kPieceSize> answer = {};
    std::copy_n(packet.payload.begin(), OV5_CONFIG_DATA_REQUEST::kEchoSize, answer.begin());

    std::array<unsigned char, 16> digest = {};
    const bool protectedConfig = root != nullptr && root->GetConfigPasswordHash(digest.data());
    if (protectedConfig && Status() != OV5networkItemStatus::Connected && request.digest != digest) {
        Send(OV5packetType::ConfigData, OV5packetSub::Refusal,
             std::span<const unsigned char>(answer.data(), OV5_CONFIG_DATA_REQUEST::kEchoSize));
        return;
    }
    // Past the end, without an image or with one too long to serve: the echo alone ends the image.
    const bool piece =
        root != nullptr &&
        root->GetConfigBinaryData(request.offset, answer.data() + OV5_CONFIG_DATA_REQUEST::kEchoSize, kPieceSize) == 1;
    const size_t length = OV5_CONFIG_DATA_REQUEST::kEchoSize + (piece ? kPieceSize : 0);
    Send(OV5packetType::ConfigData, OV5packetSub::Answer, std::span<const unsigned char>(answer.data(), length));
}

// ---- network settings and identify ----

namespace {

enum NetworkTag : unsigned {
    kTagIdentify = 1,
    kTagCloudSettings = 2,
    kTagPorts = 3,
    kTagRadio = 4,
    kTagInterfaces = 5,
};
constexpr unsigned kTagIdentifyLength = 1;
constexpr unsigned kTagRadioRegion = 2;

}  // namespace

void OV5networkItem::SendNetworkConfigInfoRequest() {
    Send(OV5packetType::NetworkInfo, OV5packetSub::Request, std::span<const unsigned char>());
}

unsigned OV5networkItem::NetworkSettingsTlv(unsigned char* buffer, unsigned capacity) {
    OVtlv tlv(buffer, capacity, true);
    m_CloudSettings->ToTlv(tlv, kTagCloudSettings);
    m_Ports->ToTlv(tlv, kTagPorts);
    if (m_DectRegion->Get() >= 0) {
        OVtlv radio(kTagRadio, &tlv);
        radio.WriteInt(kTagRadioRegion, m_DectRegion->Get());
    }
    m_Interfaces->ToTlv(tlv, kTagInterfaces);
    return tlv.Position();
}

void OV5networkItem::UpdateNetworkConfigInfo() {
    std::array<unsigned char, kOV5tlvPayloadArea> tlv = {};
    const unsigned length = NetworkSettingsTlv(tlv.data(), static_cast<unsigned>(tlv.size()));
    std::array<unsigned char, kOV5tlvPayloadArea + 1> payload = {};
    const unsigned used = OV5encodeTlvPayload(std::span<const unsigned char>(tlv.data(), length), payload);
    Send(OV5packetType::NetworkInfo, OV5packetSub::Request, std::span<const unsigned char>(payload.data(), used));
}

void OV5networkItem::SendNetworkIdentify(int ms) {
    std::array<unsigned char, 32> tlvBuffer = {};
    OVtlv tlv(tlvBuffer.data(), static_cast<unsigned>(tlvBuffer.size()), true);
    {
        OVtlv identify(kTagIdentify, &tlv);
        identify.WriteInt(kTagIdentifyLength, ms);
    }
    std::array<unsigned char, 33> payload = {};
    const unsigned used =
        OV5encodeTlvPayload(std::span<const unsigned char>(tlvBuffer.data(), tlv.Position()), payload);
    Send(OV5packetType::NetworkInfo, OV5packetSub::Request, std::span<const unsigned char>(payload.data(), used));
}

void OV5networkItem::OnNetworkConfigurationResponse(const OV5_RECEIVED_PACKET& packet) {
    OVtlv tlv(packet.payload.data(), static_cast<unsigned>(packet.payload.size()));
    const bool record = m_RecordChanges;
    // What the device reports is no change to send back.
    m_RecordChanges = false;
    if (tlv.Find(kTagCloudSettings, true)) {
        OVtlv cloud(tlv.Data(), tlv.Length());
        m_CloudSettings->FromTlv(cloud);
        m_CloudSettings->SetMask(1);
        m_CloudSettings->Changed(m_CloudSettings, 1);
    }
    if (tlv.Find(kTagPorts, true)) {
        OVtlv ports(tlv.Data(), tlv.Length());
        m_Ports->FromTlv(ports);
        m_Ports->Changed(m_Ports, 1);
    }
    if (tlv.Find(kTagRadio, true)) {
        OVtlv radio(tlv.Data(), tlv.Length());
        int region = 0;
        if (radio.FindInt(kTagRadioRegion, region)) m_DectRegion->SetInt(region);
        m_DectSettings->SetMask(1);
        m_DectRegion->SetMask(1);
        m_DectSettings->Changed(m_DectSettings, 1);
    }
    if (tlv.Find(kTagInterfaces, true)) {
        OVtlv interfaces(tlv.Data(), tlv.Length());
        m_Interfaces->FromTlv(interfaces);
        m_Interfaces->SetMask(1);
        m_Interfaces->Changed(m_Interfaces, 1);
    }
    m_RecordChanges = record;
}

void OV5networkItem::IdentifyTimer(int elapsedMs) {
    if (m_IdentifyCounter == 0) return;
    m_IdentifyCountdown -= elapsedMs;
    if (m_IdentifyCountdown > 0) return;
    m_IdentifyCountdown = kIdentifyPeriodMs;
    if (--m_IdentifyCounter == 0) {
        m_EndingIdentify = true;
        m_Identify->SetInt(0);
        m_EndingIdentify = false;
    } else {
        SendNetworkIdentify(kIdentifyLengthMs);
    }
}

void OV5networkItem::NetworkInfoTimer(int elapsedMs) {
    m_NetworkInfoCountdown -= elapsedMs;
    if (m_NetworkInfoCountdown > 0) return;
    m_NetworkInfoCountdown = kNetworkInfoMs;
    const OV5networkItemStatus status = Status();
    if (status != OV5networkItemStatus::Connected && status != OV5networkItemStatus::Foreign) return;
    if (m_NetworkSettingsPending) {
        m_NetworkSettingsPending = false;
        UpdateNetworkConfigInfo();
    } else {
        SendNetworkConfigInfoRequest();
    }
}

// ---- the item's own property stream ----

bool OV5networkItem::SendCommand(unsigned command, const unsigned char* data, unsigned length) {
    if (Status() != OV5networkItemStatus::Connected && !m_KeepsLink) return false;
    std::vector<unsigned char> bytes(data, data + (data != nullptr ? length : 0));
    auto waiting = m_PendingData.find(command);
    if (waiting != m_PendingData.end()) {
        waiting->second = std::move(bytes);
    } else {
        if (m_PendingOrder.size() == kPendingTextLimit) {
            m_PendingData.erase(m_PendingOrder.front());
            m_PendingOrder.pop_front();
        }
        m_PendingOrder.push_back(command);
        m_PendingData.emplace(command, std::move(bytes));
    }
    // While the link is down the commands wait for the next one.
    if (Status() == OV5networkItemStatus::Connected) FlushPendingCommands();
    KickDeviceServerSend();
    return true;
}

void OV5networkItem::FlushPendingCommands() {
    // A transmission waiting for its acknowledge is repeated unchanged.
    if (m_Retries != 0) return;
    if (m_KeyPending) {
        const unsigned char* data = m_PendingKeyLength != 0 ? m_PendingKey.data() : nullptr;
        if (!m_Stream.AddCommand(kKeyCommand, data, m_PendingKeyLength)) return;
        m_StreamHoldsKey = true;
        WipePendingKey();
    }
    while (!m_PendingOrder.empty()) {
        const auto entry = m_PendingData.find(m_PendingOrder.front());
        const std::vector<unsigned char>& bytes = entry->second;
        if (!m_Stream.AddCommand(entry->first, bytes.empty() ? nullptr : bytes.data(),
                                 static_cast<unsigned>(bytes.size())))
            break;
        m_StreamCommands.emplace_back(entry->first, std::move(entry->second));
        m_PendingData.erase(entry);
        m_PendingOrder.pop_front();
    }
}

void OV5networkItem::ClearStream() {
    m_Stream.Clear();
    m_StreamHoldsKey = false;
    m_StreamAddresses.clear();
    m_StreamCommands.clear();
}

void OV5networkItem::RequeueUnacknowledged() {
    m_Retries = 0;
    for (unsigned address : m_StreamAddresses) m_Flags.Set(address, 0);
    // In front of what waits, in their order; a newer text of the same command already waiting wins.
    for (auto command = m_StreamCommands.rbegin(); command != m_StreamCommands.rend(); ++command) {
        if (m_PendingData.count(command->first) != 0) continue;
        m_PendingOrder.push_front(command->first);
        m_PendingData.emplace(command->first, std::move(command->second));
    }
    while (m_PendingOrder.size() > kPendingTextLimit) {
        m_PendingData.erase(m_PendingOrder.back());
        m_PendingOrder.pop_back();
    }
    // A key is not kept past its link: the key check shows a device that did not get it.
    ClearStream();
}

void OV5networkItem::DropWaiting() {
    m_KeepsLink = false;
    m_PendingOrder.clear();
    m_PendingData.clear();
    ClearStream();
    WipePendingKey();
}

void OV5networkItem::WipePendingKey() {
    OV5wipe(m_PendingKey.data(), m_PendingKey.size());
    m_PendingKeyLength = 0;
    m_KeyPending = false;
}

bool OV5networkItem::CheckChangedFlags() {
    if (m_Retries != 0) return false;
    FlushPendingCommands();
    for (unsigned address = m_Flags.Next(); address != jsPropertyFlags::kNone; address = m_Flags.Next()) {
        jsObject* node = GetObjectByPropertyAddress(address);
        bool added = true;
        if (auto* text = dynamic_cast<jsString*>(node)) {
            std::string plain = OV5unescapeText(text->Text());
            plain.resize(std::min<size_t>(strnlen(plain.c_str(), plain.size()), kTextPropertyLimit));
            added = m_Stream.AddProperty(address, static_cast<int>(plain.size()),
                                         reinterpret_cast<const unsigned char*>(plain.data()));
        } else if (node->IsValue()) {
            added = m_Stream.AddProperty(address, node->GetInt(0), nullptr);
        }
        // Other nodes (the settings groups) travel with the network settings: the flag just goes.
        if (!added) return false;
        if (node->IsValue() || dynamic_cast<jsString*>(node) != nullptr) m_StreamAddresses.push_back(address);
        m_Flags.Clr(address);
    }
    return true;
}

bool OV5networkItem::OnPropertyReceived(unsigned address, int value, unsigned char* data) {
    jsObject* node = GetObjectByPropertyAddress(address);
    if (node->IsEmpty() || node == this) return true;
    const bool record = m_RecordChanges;
    m_RecordChanges = false;
    if (data != nullptr && dynamic_cast<jsString*>(node) != nullptr) {
        const unsigned limit = std::min(static_cast<unsigned>(std::max(value, 0)), kTextPropertyLimit - 1);
        const char* bytes = reinterpret_cast<const char*>(data);
        node->SetString(std::string(bytes, strnlen(bytes, limit)).c_str());
    } else if (node->IsValue()) {
        node->SetInt(value);
    }
    m_RecordChanges = record;
    return true;
}

bool OV5networkItem::OnCommandReceived(unsigned command, unsigned char* data, unsigned length) {
    if (command != kKeyCommand) return true;
    constexpr unsigned kKeyIdSize = 16;
    constexpr unsigned kStampLimit = 31;
    constexpr unsigned kTagStamp = 1;
    constexpr unsigned kTagKey = 2;
    if (data == nullptr || length == 0) {
        m_EncryptionTimestamp->SetString("");
        EncryptionUpdate(nullptr);
    } else if (length == kKeyIdSize) {
        std::array<unsigned char, 16> keyId = {};
        std::copy_n(data, kKeyIdSize, keyId.begin());
        m_EncryptionTimestamp->SetString("?");
        EncryptionUpdate(&keyId);
    } else {
        OVtlv tlv(data, length);
        std::string stamp;
        if (tlv.Find(kTagStamp, true)) {
            const char* bytes = reinterpret_cast<const char*>(tlv.Data());
            stamp.assign(bytes, strnlen(bytes, std::min(tlv.Length(), kStampLimit)));
        }
        m_EncryptionTimestamp->SetString(AsciiText(stamp).c_str());
        if (tlv.Find(kTagKey, true)) {
            std::array<unsigned char, 16> keyId = {};
            std::copy_n(tlv.Data(), std::min(tlv.Length(), kKeyIdSize), keyId.begin());
            EncryptionUpdate(&keyId);
        } else {
            EncryptionUpdate(nullptr);
        }
    }
    return true;
}

// ---- encryption ----

bool OV5networkItem::ProgramEncryptionKey(const unsigned char* data, unsigned length) {
    if (Status() != OV5networkItemStatus::Connected) return false;
    if (data != nullptr && length != kKeyCommandLength) return false;
    WipePendingKey();
    if (data != nullptr) std::copy_n(data, kKeyCommandLength, m_PendingKey.begin());
    m_PendingKeyLength = data != nullptr ? kKeyCommandLength : 0;
    m_KeyPending = true;
    FlushPendingCommands();
    KickDeviceServerSend();
    return true;
}

bool OV5networkItem::HasKey() const {
    return std::any_of(m_KeyId.begin(), m_KeyId.end(), [](unsigned char byte) { return byte != 0; });
}

void OV5networkItem::EncryptionUpdate(const std::array<unsigned char, 16>* keyId) {
    const std::array<unsigned char, 16> reported = keyId != nullptr ? *keyId : std::array<unsigned char, 16>{};
    if (reported != m_KeyId) m_KeyId = reported;
    if (OV5configContext* root = Root()) root->CheckAllEncryption();
}

void OV5networkItem::SetEncryptionStatus(int status) { m_EncryptionStatus->SetInt(HasKey() ? status : 0); }

// ---- identity ----

std::string OV5networkItem::GetConfigIdString() const {
    char text[18];
    std::snprintf(text, sizeof text, "%08x-%08x", static_cast<unsigned>(m_ConfigId >> 32),
                  static_cast<unsigned>(m_ConfigId));
    return text;
}

bool OV5networkItem::HasExtendedConfig() const {
    const int type = m_DeviceType->Get();
    return !(type == 257 || (type >= 385 && type <= 387) || (type >= 769 && type <= 771));
}
