// The network item's side of the firmware update port: flashing, scan
// answers, the address packet and the default configuration.
#include <algorithm>
#include <cstdio>

#include "OV5configContext.h"
#include "OV5configId.h"
#include "OV5firmwareImage.h"
#include "OV5network.h"
#include "OV5networkItem.h"
#include "OV5otherConfigs.h"
#include "jsValues.h"

unsigned OV5networkItem::FirmwarePlatform() const { return static_cast<unsigned>(m_FirmwarePlatform->Get()); }

void OV5networkItem::UpdateFirmware(const std::vector<std::vector<unsigned char>>& images) {
    const OV5networkItemStatus status = Status();
    if (status != OV5networkItemStatus::Connected && status != OV5networkItemStatus::Foreign &&
        status != OV5networkItemStatus::Boot)
        return;
    const unsigned platform = FirmwarePlatform();
    if (platform == 0) {
        if (OV5configContext* root = Root())
            root->ThrowError(OV5errorCode::kFirmwareUnavailable, this, "Platform is 0");
        return;
    }
    for (const std::vector<unsigned char>& image : images) {
        OV5_FIRMWARE_HEADER header;
        if (!OV5firmwareDecodeHeader(image, header) || header.platform != platform) continue;
        if (platform == kFamilyCheckedPlatform && m_FirmwareName->Text().compare(0, 6, header.family) != 0) continue;
        UpdateFirmware(image);
        return;
    }
}

bool OV5networkItem::UpdateFirmware(std::vector<unsigned char> image) { return m_Firmware.Start(std::move(image)); }

void OV5networkItem::HandleFirmwareUpdatePacket(std::span<const unsigned char> datagram) {
    uint16_t code = 0;
    if (!OV5updateDecodeCode(datagram, code)) return;
    // A device that flashes sends no status packets, yet answers here: once
    // the flash is over it is verified again, not taken for silent.
    if (Status() == OV5networkItemStatus::Updating) m_AliveCountdown = kAliveMs;
    m_Firmware.OnPacket(code);
}

bool OV5networkItem::SendUpdate(std::span<const unsigned char> datagram) {
    OV5network* registry = Registry();
    return registry != nullptr && m_Address != 0 && registry->SendUpdatePacket(datagram, m_Address);
}

void OV5networkItem::ShowProgress(const std::string& text) { m_FirmwareName->SetString(text.c_str()); }

void OV5networkItem::HandleDetectedOnScan(const OV5_UPDATE_SCAN_ANSWER& answer) {
    m_FirmwarePlatform->SetInt(answer.platform);
    m_FirmwareName->SetString(answer.firmwareName.c_str());
    m_ConfigName->SetString("N/A");
    m_SerialNumber->SetInt(answer.serialNumber);
    m_Name->SetString(answer.name.c_str());
    m_DeviceType->SetInt(static_cast<int>(OV5deviceTypeForPlatform(answer.platform)));
}

void OV5networkItem::SendUpdateIP() {
    OV5network* registry = Registry();
    if (registry == nullptr) return;
    OV5_UPDATE_NETWORK_ADDRESS record;
    record.serialNumber = static_cast<uint16_t>(m_SerialNumber->Get());
    record.platform = static_cast<uint16_t>(FirmwarePlatform());
    record.dynamic = m_Dynamic->Get() == 1;
    record.address = static_cast<uint32_t>(m_IpAddress->Get());
    record.netmask = static_cast<uint32_t>(m_Netmask->Get());
    record.gateway = static_cast<uint32_t>(m_Gateway->Get());
    registry->BroadcastUpdatePacket(OV5updateEncodeNetworkAddress(record));
}

void OV5networkItem::UpdateDefaultConfig() {
    OV5network* registry = Registry();
    if (registry == nullptr || m_Address == 0) return;
    OV5_UPDATE_DEFAULT_CONFIG record;
    // The key is the hardware address, six hexadecimal pairs.
    const std::string& key = m_MyId->Text();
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
    OV5otherConfig* other = registry != nullptr ? registry->FindOtherConfig(m_ConfigId) : nullptr;
    if (other == nullptr) return;
    m_HasConfigPassword->SetInt(other->HasConfigPassword()->Get());
    m_HasAdminPassword->SetInt(other->HasAdminPassword()->Get());
}
