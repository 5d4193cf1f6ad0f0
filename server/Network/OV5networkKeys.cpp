// Network encryption keys: the front ends' key commands, programming the
// registry's network items, and the check that they all hold one key.
#include <rapidjson/document.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "OV5config.h"
#include "OV5encryptionHelper.h"
#include "OV5network.h"
#include "OV5networkHostParts.h"
#include "OV5networkItem.h"
#include "OV5networkKeyNames.h"
#include "OV5usbDevices.h"

namespace {

const char* StringMember(const rapidjson::Value& object, const char* name) {
    const auto member = object.FindMember(name);
    return member != object.MemberEnd() && member->value.IsString() ? member->value.GetString() : nullptr;
}

std::string Message(const std::string& type, const std::string& payload) {
    return "[\n{ \"type\":\"" + type + "\",\"payload\":\"" + payload + "\"}\n]";
}

OV5usbDevices* UsbDevicesOf(OV5config& config) { return jsCast<OV5usbDevices>(config.FindChildByKey("UsbDevices")); }

// USB devices take the key as network items do: the material, then zero bytes.
bool ProgramUsbKey(OV5config& config, const std::string& address, const OV5keyMaterial* material) {
    OV5usbDevices* devices = UsbDevicesOf(config);
    if (devices == nullptr) return false;
    if (material == nullptr) return devices->ProgramKey(address, nullptr, 0);
    std::array<unsigned char, OV5keyMaterial::kProgrammedSize> key = {};
    std::copy(material->bytes.begin(), material->bytes.end(), key.begin());
    const OV5keyNames::Id name = OV5keyNames::NameOf(*material);
    const bool taken = devices->ProgramKey(address, key.data(), static_cast<unsigned>(key.size()), &name);
    OV5wipe(key.data(), key.size());
    return taken;
}

constexpr char kEncryptionMismatchText[] = "Encryption does not match on all devices in the network";

}  // namespace

bool OV5networkKeys::ProgramKey(OV5config& config, int kind, const std::string& address,
                                const OV5keyMaterial* material) {
    if (kind == OV5keyHooks::kUsbDevices) return ProgramUsbKey(config, address, material);
    OV5network* network = NetworkRegistryOf(config);
    if (kind != OV5keyHooks::kNetworkDevices || network == nullptr) return false;
    OV5networkItem* item = network->FindItemByMacAddress(address);
    if (item == nullptr) return false;
    if (material == nullptr) return item->ProgramEncryptionKey(nullptr, 0);
    // The material, then zero bytes up to the length of the key command.
    std::array<unsigned char, OV5networkItem::kKeyCommandLength> key = {};
    std::copy(material->bytes.begin(), material->bytes.end(), key.begin());
    const OV5keyNames::Id name = OV5keyNames::NameOf(*material);
    const bool taken = item->ProgramEncryptionKey(key.data(), static_cast<unsigned>(key.size()), &name);
    OV5wipe(key.data(), key.size());
    return taken;
}

void OV5networkKeys::CheckEncryption(OV5config& config) {
    OV5network* network = NetworkRegistryOf(config);
    if (network == nullptr) return;
    OV5usbDevices* usb = UsbDevicesOf(config);
    // Devices of different kinds name one key differently: what each reported
    // for a key this server gave it says which key it holds. That is kept
    // with the configuration (which a restart and a load bring back) and, for
    // as long as the server runs, here too: a configuration loaded from an
    // older file, or made anew, takes over what the devices in use were traced
    // to when they report it. A slave keeps what its master learned.
    OV5networkKeyNames& saved = network->KeyNames();
    auto learn = [&](const std::pair<OV5keyNames::Id, OV5keyNames::Id>& learned) {
        m_KeyNames.Learn(learned);
        saved.Learn(learned.first, learned.second);
    };
    for (const auto& learned : network->TakeLearnedKeyNames()) learn(learned);
    if (usb != nullptr)
        for (const auto& learned : usb->TakeLearnedKeyNames()) learn(learned);
    const bool ownLearning = !config.FollowsMaster();
    auto resolve = [&](const OV5keyNames::Id& id) {
        if (std::optional<OV5keyNames::Id> name = saved.Find(id)) return *name;
        std::optional<OV5keyNames::Id> name = m_KeyNames.Find(id);
        if (!name) return id;
        if (ownLearning) saved.Learn(id, *name);
        return *name;
    };
    std::vector<OV5usbKeyId> usbKeys = usb != nullptr ? usb->KeyIdsForCheck() : std::vector<OV5usbKeyId>();
    for (OV5usbKeyId& id : usbKeys) id = resolve(id);
    int outcome = 0;
    const bool agree = network->CheckEncryption(usbKeys, &outcome, resolve);
    if (usb != nullptr) usb->SetAllEncryptionStatus(outcome);
    if (agree) {
        m_MismatchReported = false;
        return;
    }
    if (m_MismatchReported) return;
    m_MismatchReported = true;
    config.ThrowError(OV5errorCode::kEncryptionMismatch, std::string(), kEncryptionMismatchText);
}

void OV5networkKeys::ProgramEncryptionKey(const rapidjson::Value& payload, int action, int target) {
    if (m_Config == nullptr || !payload.IsObject()) return;
    OV5config& config = *m_Config;
    const auto addresses = payload.FindMember("Addresses");
    if (addresses == payload.MemberEnd() || !addresses->value.IsArray()) return;

    OV5keyMaterial material;
    switch (action) {
        case kCreate: {
            const char* password = StringMember(payload, "Password");
            const char* name = StringMember(payload, "keyName");
            if (password == nullptr || name == nullptr) return;
            OV5keyFile file{};
            if (!OV5encryptionHelper::CreateKey(file, material, password, name)) {
                config.ThrowError(OV5errorCode::kEncryptionFailed, "encryption", std::string());
                return;
            }
            if (config.CurrentConnection() != nullptr)
                config.SendToCurrentConnection(
                    Message("[FILE] encryption key", OV5encryptionHelper::KeyFileText(file)));
            break;
        }
        case kLoad: {
            const char* key = StringMember(payload, "Key");
            const char* password = StringMember(payload, "Password");
            if (key == nullptr || password == nullptr || !OV5encryptionHelper::LoadKey(material, key, password)) {
                config.ThrowError(OV5errorCode::kAccessDenied, "encryption", std::string());
                return;
            }
            break;
        }
        case kRemove: break;
        default: return;
    }

    bool refused = false;
    {
        std::lock_guard<std::mutex> lock(config.ConfigMutex());
        OV5keyHooks& devices = config.Hooks().Get<OV5keyHooks>();
        const OV5keyMaterial* key = action == kRemove ? nullptr : &material;
        for (const rapidjson::Value& address : addresses->value.GetArray()) {
            if (address.IsString() && !devices.ProgramKey(config, target, address.GetString(), key)) refused = true;
        }
    }
    if (refused)
        config.ThrowError(OV5errorCode::kEncryptionFailed, "encryption", std::string());
    else if (config.CurrentConnection() != nullptr)
        config.SendToCurrentConnection(Message("[NETWORK] encryption complete", "ok"));
}
