// What the verification answers of a network item tell: its identity, and the
// devices behind it that the item creates and links.
#include "OV5networkItem.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "OV5configContext.h"
#include "OV5configId.h"
#include "OV5device.h"
#include "OV5devices.h"
#include "OV5network.h"
#include "OV5networkTags.h"
#include "OVtlv.h"
#include "jsValues.h"

namespace {

using namespace ov5tags::identity;
using namespace ov5tags::idAnswer;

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

uint64_t LittleEndian64(const unsigned char* data, unsigned length) {
    uint64_t value = 0;
    for (unsigned i = std::min<unsigned>(length, 8); i-- > 0;) value = (value << 8) | data[i];
    return value;
}

}  // namespace

// ---- verification ----

uint32_t OV5networkItem::SendDeviceVerify(OV5network& registry, uint32_t address) {
    uint32_t token = 0;
    const auto payload = OV5networkItemVerifier::Question(address, token);
    registry.Send(static_cast<uint8_t>(OV5packetType::Verify), static_cast<uint8_t>(OV5packetSub::Request), payload,
                  address);
    return token;
}

void OV5networkItem::SendDeviceVerify() {
    if (OV5network* registry = Registry(); registry != nullptr && m_Address != 0)
        m_Verifier.SetToken(SendDeviceVerify(*registry, m_Address));
}

void OV5networkItem::SendDeviceIdVerify(uint32_t deviceId) { m_Verifier.AskId(deviceId); }

void OV5networkItem::OnDeviceVerifyResponse(const OV5_RECEIVED_PACKET& packet) {
    OV5_VERIFY_ANSWER answer;
    if (!OV5decodeVerifyAnswer(packet.payload, answer) || !m_Verifier.Accepts(answer)) return;
    OVtlv tlv(answer.tlv.data(), static_cast<unsigned>(answer.tlv.size()));
    // What the device tells of itself is no change to send back to it.
    const bool record = RecordChanges(false);
    ReadIdentityAnswer(tlv);
    RecordChanges(record);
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
    std::string name = tlv.Find(kTagName, true) ? OV5networkItem::AsciiText(RecordText(tlv)) : std::string();
    if (name.empty()) name = deviceName;
    // The name the configuration gives the item wins over the unit's own:
    // only an item without a name takes it.
    m_ReportedName = jsString::Escape(name.c_str());
    if (m_Name->Text().empty()) m_Name->SetString(name.c_str());
    if (tlv.Find(kTagMacAddress, true))
        m_MacAddress->SetString(
            OV5network::ItemKeyOf(std::span<const unsigned char>(tlv.Data(), tlv.Length())).c_str());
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
        m_IdentityDeviceId = deviceId;
        OV5devices* devices = registry != nullptr ? registry->Devices() : nullptr;
        if (devices != nullptr && m_ConfigId == registry->OwnConfigId()) {
            // A device the configuration already has (loaded, or linked
            // before) is linked again with its settings; one of another model
            // is replaced, keeping its name and user.
            // One that another unit is heard carrying stays there untouched.
            OV5device* known = devices->FindDeviceByDeviceId(deviceId);
            if (known == nullptr || MayCarry(known) != nullptr) {
                OV5device* device = devices->TakeReportedDevice(type, deviceId, &tlv);
                if (device == nullptr)
                    ListUnsupported(deviceId, type);
                else if (device != MainDevice())
                    LinkDevice(device, true);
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
    if (!m_Verifier.TakeIdAnswer(deviceId)) return;
    if (FindDeviceByDeviceId(deviceId) != nullptr) return;

    OV5network* registry = Registry();
    OV5devices* devices = registry != nullptr ? registry->Devices() : nullptr;
    if (devices == nullptr) return;
    if (OV5device* known = devices->FindDeviceByDeviceId(deviceId); known != nullptr && MayCarry(known) == nullptr)
        return;
    OV5device* device = devices->TakeReportedDevice(type, deviceId, &tlv);
    if (device == nullptr) {
        ListUnsupported(deviceId, type);
        return;
    }
    OV5device* main = MainDevice();
    if (main != nullptr && main != device) device->SetBridgeDevice(main);
    // The device the unit reports as itself is its main device; a further
    // device of the same type is not. Only a unit that named no device of its
    // own gets the first of its type as its main device.
    const bool asMain = deviceId == m_IdentityDeviceId ||
                        (m_IdentityDeviceId == 0 && main == nullptr && static_cast<int>(type) == m_DeviceType->Get());
    LinkDevice(device, asMain);
}
