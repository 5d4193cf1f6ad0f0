// The registry's side of the firmware update port: datagrams from devices,
// scans, firmware images for the items and the default configuration.
#include <rapidjson/document.h>

#include <cstdio>
#include <cstring>

#include "Base64.h"
#include "OV5firmwareImage.h"
#include "OV5network.h"
#include "OV5networkItem.h"
#include "OV5otherConfigs.h"
#include "OV5updatePackets.h"

namespace {

// A file of "[NETWORK] update", plain and checked; false when it is no image.
bool DecodeFirmwareFile(const rapidjson::Value& file, std::vector<unsigned char>& image) {
    static constexpr char kDataPrefix[] = "data:;base64,";
    constexpr size_t kPrefixLength = sizeof kDataPrefix - 1;
    if (!file.IsString()) return false;
    const char* text = file.GetString();
    size_t length = file.GetStringLength();
    if (length >= kPrefixLength && std::memcmp(text, kDataPrefix, kPrefixLength) == 0) {
        text += kPrefixLength;
        length -= kPrefixLength;
    }
    if (length > 0xFFFFFFFFu) return false;
    image.resize(length / 4 * 3 + 3);
    const int count =
        Base64::Decode(text, static_cast<unsigned>(length), image.data(), static_cast<unsigned>(image.size()));
    if (count < 0) return false;
    image.resize(static_cast<size_t>(count));
    return OV5firmwarePrepare(image);
}

}  // namespace

void OV5network::HandleFirmwarePacket(std::span<const unsigned char> datagram, uint32_t sender) {
    if (!OV5isDeviceAddress(sender)) return;
    if (OV5networkItem* item = FindItemByIpAddress(sender)) {
        item->HandleFirmwareUpdatePacket(datagram);
        return;
    }
    OV5_UPDATE_SCAN_ANSWER answer;
    if (!OV5updateDecodeScanAnswer(datagram, answer)) return;
    const std::string key = ItemKeyOf(answer.mac);
    // A device known under another address shows up again with its status
    // packets; a second item of one key would hide the first.
    if (FindItemByMacAddress(key) != nullptr || ItemCount() >= kMaxItems) return;
    bool local = false;
    if (OV5updateSocket* socket = m_Runtime->updateSocket) {
        for (const ipInterface& nic : socket->Socket().LocalInterfaces(false))
            local = local || ((sender ^ nic.address) & nic.netmask) == 0;
    }
    auto* item = AddChild(new OV5networkItem(key.c_str(), sender, 0, this,
                                             local ? OV5networkItemStatus::Boot : OV5networkItemStatus::OwnHost));
    item->HandleDetectedOnScan(answer);
    ItemStatusChanged();
}

bool OV5network::SendUpdatePacket(std::span<const unsigned char> datagram, uint32_t address) {
    OV5updateSocket* socket = m_Runtime->updateSocket;
    return socket != nullptr && socket->SendPacket(datagram, address);
}

bool OV5network::BroadcastUpdatePacket(std::span<const unsigned char> datagram) {
    OV5updateSocket* socket = m_Runtime->updateSocket;
    return socket != nullptr && socket->SendToAllNICs(datagram);
}

void OV5network::ScanNetwork() {
    RemoveOffline();
    // A device in its boot loader may miss one; it answers either.
    const std::vector<unsigned char> scan = OV5updateEncodeScan();
    BroadcastUpdatePacket(scan);
    BroadcastUpdatePacket(scan);
}

bool OV5network::PrepareFirmwareImages(const rapidjson::Value& payload, std::vector<std::vector<unsigned char>>& images,
                                       std::vector<std::string>& keys) {
    if (!payload.IsObject()) return false;
    const auto files = payload.FindMember("files");
    const auto addresses = payload.FindMember("addresses");
    if (files == payload.MemberEnd() || addresses == payload.MemberEnd() || !files->value.IsArray() ||
        !addresses->value.IsArray())
        return false;
    images.clear();
    keys.clear();
    for (const rapidjson::Value& file : files->value.GetArray()) {
        std::vector<unsigned char> image;
        if (!DecodeFirmwareFile(file, image)) return false;
        images.push_back(std::move(image));
    }
    for (const rapidjson::Value& address : addresses->value.GetArray())
        if (address.IsString()) keys.emplace_back(address.GetString(), address.GetStringLength());
    return true;
}

void OV5network::UpdateFirmware(const std::vector<std::vector<unsigned char>>& images,
                                const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
        OV5networkItem* item = FindItemByMacAddress(key);
        if (item == nullptr || key != item->GetKey() || item->Status() == OV5networkItemStatus::Verifying) continue;
        item->UpdateFirmware(images);
    }
}

bool OV5network::UpdateFirmware(std::vector<unsigned char> image) {
    OV5_FIRMWARE_HEADER header;
    if (!OV5firmwareDecodeHeader(image, header)) return false;
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext()) {
        auto* item = jsCast<OV5networkItem>(child);
        if (item == nullptr || item->IsDeleted() || item->FirmwarePlatform() != header.platform) continue;
        return item->UpdateFirmware(std::move(image));
    }
    return false;
}

void OV5network::UpdateDefaultConfig() {
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext()) {
        auto* item = jsCast<OV5networkItem>(child);
        if (item != nullptr && !item->IsDeleted()) item->UpdateDefaultConfig();
    }
}

OV5otherConfig* OV5network::FindOtherConfig(uint64_t configId) {
    OV5otherConfigs* others = OtherConfigs();
    return others != nullptr ? others->FindOtherConfigByConfigId(configId, false) : nullptr;
}
