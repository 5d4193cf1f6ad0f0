// The registry's side of the firmware update port: datagrams from devices,
// scans, firmware images for the items and the default configuration.
#include <rapidjson/document.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "OV5configContext.h"
#include "OV5firmwareImage.h"
#include "OV5network.h"
#include "OV5networkItem.h"
#include "OV5otherConfigs.h"
#include "OV5updatePackets.h"

namespace {

// What a file of "[NETWORK] update" is called in a message: the name the
// front end gave it in "names", else its place in "files".
std::string FirmwareFileName(const rapidjson::Value& payload, unsigned index) {
    // An absent, too short or non-string "names" entry leaves the name empty, and
    // OV5firmwareFileName then names the file by its index.
    std::string_view given;
    const auto names = payload.FindMember("names");
    if (names != payload.MemberEnd() && names->value.IsArray() && index < names->value.Size()) {
        const rapidjson::Value& name = names->value[index];
        if (name.IsString()) given = std::string_view(name.GetString(), name.GetStringLength());
    }
    return OV5firmwareFileName(given, index);
}

}  // namespace

// Datagrams from a known item go to that item. From any other device address, a datagram is taken
// as a scan answer that may add a new item.
void OV5network::HandleFirmwarePacket(std::span<const unsigned char> datagram, uint32_t sender) {
    // Senders that OV5isDeviceAddress rejects are dropped before any lookup.
    if (!OV5isDeviceAddress(sender)) return;
    if (OV5networkItem* item = FindItemByIpAddress(sender)) {
        item->HandleFirmwareUpdatePacket(datagram);
        return;
    }
    OV5_UPDATE_SCAN_ANSWER answer;
    // From an unknown sender, anything that does not decode as a scan answer is dropped.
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
    // Listeners are told once, after the item has been filled from the scan answer.
    ItemStatusChanged();
}

bool OV5network::SendUpdatePacket(std::span<const unsigned char> datagram, uint32_t address) {
    OV5updateSocket* socket = m_Runtime->updateSocket;
    // False both when no update socket is set and when the send fails.
    return socket != nullptr && socket->SendPacket(datagram, address);
}

bool OV5network::BroadcastUpdatePacket(std::span<const unsigned char> datagram) {
    OV5updateSocket* socket = m_Runtime->updateSocket;
    return socket != nullptr && socket->SendToAllNICs(datagram);
}

void OV5network::ScanNetwork() {
    // Offline items go first, so devices that answer come back as new items from their scan
    // answers.
    RemoveOffline();
    // A device in its boot loader may miss one; it answers either.
    const std::vector<unsigned char> scan = OV5updateEncodeScan();
    BroadcastUpdatePacket(scan);
    BroadcastUpdatePacket(scan);
}

// Static, so the command handler can run it before taking the config mutex. A malformed request
// returns false with failure empty, while a file that fails to decode returns false with failure
// set.
bool OV5network::PrepareFirmwareImages(const rapidjson::Value& payload, std::vector<std::vector<unsigned char>>& images,
                                       std::vector<std::string>& keys, std::string& failure) {
    failure.clear();
    if (!payload.IsObject()) return false;
    const auto files = payload.FindMember("files");
    const auto addresses = payload.FindMember("addresses");
    if (files == payload.MemberEnd() || addresses == payload.MemberEnd() || !files->value.IsArray() ||
        !addresses->value.IsArray())
        return false;
    // Cleared only after the shape checks, so a malformed request leaves the caller's vectors
    // untouched.
    images.clear();
    keys.clear();
    for (unsigned index = 0; index < files->value.Size(); ++index) {
        const rapidjson::Value& file = files->value[index];
        std::vector<unsigned char> image;
        const OV5firmwareFault fault =
            file.IsString() ? OV5firmwareDecodeFile(std::string_view(file.GetString(), file.GetStringLength()), image)
                            : OV5firmwareFault::NotText;
        if (fault != OV5firmwareFault::None) {
            // One bad file stops the whole request: the user chose the set.
            images.clear();
            failure = OV5firmwareRefusalText(FirmwareFileName(payload, index), fault, image.size());
            return false;
        }
        images.push_back(std::move(image));
    }
    // Non-string addresses are skipped without notice, so keys can be empty on a true return.
    for (const rapidjson::Value& address : addresses->value.GetArray())
        if (address.IsString()) keys.emplace_back(address.GetString(), address.GetStringLength());
    return true;
}

void OV5network::UpdateFirmware(const std::vector<std::vector<unsigned char>>& images,
                                const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
        OV5networkItem* item = FindItemByMacAddress(key);
        // The found item is used only if its key equals the requested one exactly; any other
        // result is reported as a missing item.
        if (item != nullptr && key == item->GetKey()) {
            item->UpdateFirmware(images);
        } else if (OV5configContext* root = ConfigRootOf(this)) {
            // Told, not skipped: the front end counted it among those sent to.
            root->ThrowError(OV5errorCode::kFirmwareUnavailable, std::string(GetKey()) + "." + key, "No such item");
        }
    }
}

// Moves the image into the first undeleted item whose platform matches the header, and only that
// one item is tried. Its failure text gets the item's key and platform in front. With no match,
// platform 7 gives "No item of platform 7".
bool OV5network::UpdateFirmware(std::vector<unsigned char> image, std::string& failure) {
    OV5_FIRMWARE_HEADER header;
    if (!OV5firmwareDecodeHeader(image, header)) {
        failure = "Not a firmware image";
        return false;
    }
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext()) {
        auto* item = jsCast<OV5networkItem>(child);
        // Children that are not items, deleted items and items of other platforms are passed over.
        if (item == nullptr || item->IsDeleted() || item->FirmwarePlatform() != header.platform) continue;
        if (item->UpdateFirmware(std::move(image), failure)) return true;
        failure =
            "Item " + std::string(item->GetKey()) + " of platform " + std::to_string(header.platform) + ": " + failure;
        return false;
    }
    failure = "No item of platform " + std::to_string(header.platform);
    return false;
}

void OV5network::UpdateDefaultConfig() {
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext()) {
        auto* item = jsCast<OV5networkItem>(child);
        // Every undeleted item is told; no result is collected.
        if (item != nullptr && !item->IsDeleted()) item->UpdateDefaultConfig();
    }
}

OV5otherConfig* OV5network::FindOtherConfig(uint64_t configId) {
    OV5otherConfigs* others = OtherConfigs();
    // Null when there is no other-configurations list or no entry for the id.
    return others != nullptr ? others->FindOtherConfigByConfigId(configId, false) : nullptr;
}
