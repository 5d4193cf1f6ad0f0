// The network item's side of the firmware update port: flashing, scan
// answers, the address packet and the default configuration.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "OV5configContext.h"
#include "OV5clock.h"
#include "OV5configId.h"
#include "OV5firmwareImage.h"
#include "OV5network.h"
#include "OV5networkItem.h"
#include "OV5otherConfigs.h"
#include "jsValues.h"

unsigned OV5networkItem::FirmwarePlatform() const { return static_cast<unsigned>(m_FirmwarePlatform->Get()); }

void OV5networkItem::UpdateFirmware(const std::vector<std::vector<unsigned char>>& images) {
    OV5configContext* root = Root();
    // Errors are reported only when a root exists; without one, a refusal stays silent.
    auto refuse = [&](const std::string& why) {
        if (root != nullptr) root->ThrowError(OV5errorCode::kFirmwareUnavailable, this, why);
    };
    if (const std::string refusal = m_Firmware.Refusal(); !refusal.empty()) {
        refuse(refusal);
        return;
    }
    const unsigned platform = FirmwarePlatform();
    // Platform 0 refuses before any image is examined.
    if (platform == 0) {
        refuse("Platform is 0");
        return;
    }
    // Only on this platform must the first six characters of the firmware name equal the header's
    // family.
    const bool familyChecked = platform == kFamilyCheckedPlatform;
    for (const std::vector<unsigned char>& image : images) {
        OV5_FIRMWARE_HEADER header;
        // Images that fail to decode or belong to another platform are skipped. Only the first
        // matching image is tried, and its failure is reported without trying further images.
        if (!OV5firmwareDecodeHeader(image, header) || header.platform != platform) continue;
        if (familyChecked && m_FirmwareName->Text().compare(0, 6, header.family) != 0) continue;
        std::string failure;
        // The by-value overload receives a copy of the image, because `image` is a const reference
        // here.
        if (!UpdateFirmware(image, failure)) refuse(failure);
        return;
    }
    // This is reached only when no image matched; for example, platform 7 without a family check
    // gives "No image of platform 7 among the files".
    std::string why = "No image of platform " + std::to_string(platform);
    if (familyChecked) why += " and firmware family " + m_FirmwareName->Text().substr(0, 6);
    refuse(why + " among the files");
}

bool OV5networkItem::UpdateFirmware(std::vector<unsigned char> image, std::string& failure) {
    // Refusal is checked here too, so this overload refuses on its own as well.
    failure = m_Firmware.Refusal();
    if (!failure.empty()) return false;
    if (m_Firmware.Start(std::move(image))) return true;
    failure = "Not a firmware image";
    return false;
}

void OV5networkItem::HandleFirmwareUpdatePacket(std::span<const unsigned char> datagram) {
    uint16_t code = 0;
    // Datagrams whose code does not decode are ignored.
    if (!OV5updateDecodeCode(datagram, code)) return;
    // A device that flashes sends no status packets, yet answers here: once
    // the flash is over it is verified again, not taken for silent.
    if (Status() == OV5networkItemStatus::Updating) m_AliveCountdown = kAliveMs;
    m_Firmware.OnPacket(code);
}

bool OV5networkItem::SendUpdate(std::span<const unsigned char> datagram) {
    OV5network* registry = Registry();
    // Returns false without a registry or when the address is 0.
    return registry != nullptr && m_Address != 0 && registry->SendUpdatePacket(datagram, m_Address);
}

void OV5networkItem::ShowProgress(const std::string& text) { m_FirmwareName->SetString(text.c_str()); }

void OV5networkItem::ShowOutcome(OV5networkItemFirmware::Outcome outcome, const std::string& reason) {
    using Outcome = OV5networkItemFirmware::Outcome;
    // Indexed by the outcome's numeric value; there are three entries.
    static constexpr const char* kResults[] = {"", "done", "failed"};
    m_LastUpdateResult->SetString(kResults[static_cast<int>(outcome)]);
    m_LastUpdateReason->SetString(reason.c_str());
    long long seconds = 0;
    // For None the time stays 0, which the records read as no time. Otherwise the registry's
    // runtime clock is used, falling back to the real clock.
    if (outcome != Outcome::None) {
        OV5network* registry = Registry();
        const OV5clock& clock = registry != nullptr ? registry->Runtime().Clock() : OV5clock::Real();
        seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch()).count();
    }
    // Seconds since 1970 as the error records carry them; 0: none.
    const int time = static_cast<int>(std::clamp<long long>(seconds, 0, INT32_MAX));
    m_LastUpdateTime->SetInt(time);
    // The outcome is also kept by the runtime under the item's key, with the same three values.
    if (OV5network* registry = Registry())
        registry->Runtime().KeepUpdateOutcome(GetKey(), {kResults[static_cast<int>(outcome)], reason, time});
}

void OV5networkItem::HandleDetectedOnScan(const OV5_UPDATE_SCAN_ANSWER& answer) {
    m_FirmwarePlatform->SetInt(answer.platform);
    m_FirmwareName->SetString(answer.firmwareName.c_str());
    m_ConfigName->SetString("N/A");
    m_SerialNumber->SetInt(answer.serialNumber);
    m_Name->SetString(answer.name.c_str());
    // The device type is derived from the reported platform.
    m_DeviceType->SetInt(static_cast<int>(OV5deviceTypeForPlatform(answer.platform)));
}

void OV5networkItem::SendUpdateIP() {
    OV5network* registry = Registry();
    if (registry == nullptr) return;
    OV5_UPDATE_NETWORK_ADDRESS record;
    // The casts keep only the low 16 bits of the serial number and the platform.
    record.serialNumber = static_cast<uint16_t>(m_SerialNumber->Get());
    record.platform = static_cast<uint16_t>(FirmwarePlatform());
    record.dynamic = m_Dynamic->Get() == 1;
    record.address = static_cast<uint32_t>(m_IpAddress->Get());
    record.netmask = static_cast<uint32_t>(m_Netmask->Get());
    record.gateway = static_cast<uint32_t>(m_Gateway->Get());
    // This is broadcast on the update port rather than sent to m_Address. Settings' OnTimer calls
    // it once the address countdown reaches 0.
    registry->BroadcastUpdatePacket(OV5updateEncodeNetworkAddress(record));
}

void OV5networkItem::UpdateDefaultConfig() {
    OV5network* registry = Registry();
    if (registry == nullptr || m_Address == 0) return;
    OV5_UPDATE_DEFAULT_CONFIG record;
    // The key is the hardware address, six hexadecimal pairs.
    const std::string& key = m_MyId->Text();
    // Pair i is read at offset i*3, so pair 2 is taken from characters 6 and 7. The loop stops
    // when the key is too short, and a pair that does not parse leaves that byte as the record was
    // built.
    for (size_t i = 0; i < record.mac.size() && i * 3 + 2 <= key.size(); ++i) {
        unsigned value = 0;
        if (std::sscanf(key.c_str() + i * 3, "%2x", &value) == 1) record.mac[i] = static_cast<unsigned char>(value);
    }
    record.serialNumber = static_cast<uint16_t>(m_SerialNumber->Get());
    OV5configId own("own");
    own = registry->OwnConfigId();
    own.ToBinary(record.configId.data());
    registry->SendUpdatePacket(OV5updateEncodeDefaultConfig(record), m_Address);
}

void OV5networkItem::UpdateConfigProtection() {
    OV5network* registry = Registry();
    // Without a registry or a known configuration for m_ConfigId, both flags stay as they were.
    OV5otherConfig* other = registry != nullptr ? registry->FindOtherConfig(m_ConfigId) : nullptr;
    if (other == nullptr) return;
    m_HasConfigPassword->SetInt(other->HasConfigPassword()->Get());
    m_HasAdminPassword->SetInt(other->HasAdminPassword()->Get());
}
