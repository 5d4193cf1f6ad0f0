// The configuration root's network encryption commands. The key material
// lives only while one command runs; OV5keyMaterial wipes it when it ends.
#include <rapidjson/document.h>

#include <mutex>
#include <string>

#include "OV5config.h"
#include "OV5encryptionHelper.h"
#include "OV5network.h"
#include "OV5networkItem.h"
#include "OV5usbDevices.h"

namespace {

// The values of the `type` argument of ProgramEncryptionKey; any other value ends the command
// without programming anything or sending a reply.
enum class KeyCommand { kCreate = 1, kLoad = 2, kRemove = 3 };

// Yields the member's text only when the member exists and is a string; a missing member and a
// non-string one both give null.
const char* StringMember(const rapidjson::Value& object, const char* name) {
    const auto member = object.FindMember(name);
    return member != object.MemberEnd() && member->value.IsString() ? member->value.GetString() : nullptr;
}

// Builds a one-element JSON array holding an object with "type" and "payload" as strings.
std::string Message(const std::string& type, const std::string& payload) {
    return "[\n{ \"type\":\"" + type + "\",\"payload\":\"" + payload + "\"}\n]";
}

// USB devices take the key as network items do: the material, then zero bytes.
bool ProgramUsbKey(OV5config& config, const std::string& address, const OV5keyMaterial* material) {
    OV5usbDevices* devices = config.UsbDevices();
    if (devices == nullptr) return false;
    // Without material the device is told to drop its key: null data and zero length.
    if (material == nullptr) return devices->ProgramKey(address, nullptr, 0);
    std::array<unsigned char, OV5keyMaterial::kProgrammedSize> key = {};
    std::copy(material->bytes.begin(), material->bytes.end(), key.begin());
    const bool taken = devices->ProgramKey(address, key.data(), static_cast<unsigned>(key.size()));
    // The padded copy is wiped after the call whatever its result, so no key bytes outlive it
    // here.
    OV5wipe(key.data(), key.size());
    return taken;
}

constexpr char kEncryptionMismatchText[] = "Encryption does not match on all devices in the network";

// Programs keys into the registry's network items and the USB devices.
class DeviceKeyHooks : public OV5keyHooks {
public:
    bool ProgramKey(OV5config& config, int kind, const std::string& address, const OV5keyMaterial* material) override {
        // USB addresses go to the USB devices. Network addresses are looked up by MAC address in
        // the registry. Any other kind, a missing network or an unknown address counts as a
        // refusal.
        if (kind == kUsbDevices) return ProgramUsbKey(config, address, material);
        if (kind != kNetworkDevices || config.Network() == nullptr) return false;
        OV5networkItem* item = config.Network()->FindItemByMacAddress(address);
        if (item == nullptr) return false;
        if (material == nullptr) return item->ProgramEncryptionKey(nullptr, 0);
        // The material, then zero bytes up to the length of the key command.
        std::array<unsigned char, OV5networkItem::kKeyCommandLength> key = {};
        std::copy(material->bytes.begin(), material->bytes.end(), key.begin());
        const bool taken = item->ProgramEncryptionKey(key.data(), static_cast<unsigned>(key.size()));
        OV5wipe(key.data(), key.size());
        return taken;
    }
};

}  // namespace

OV5keyHooks& OV5config::DefaultKeyHooks() {
    // A function-local static: one instance for the process, built on the first call.
    static DeviceKeyHooks hooks;
    return hooks;
}

void OV5config::CheckAllEncryption() {
    // Without a network, or while the root is torn down, nothing is checked and no status changes.
    if (m_Network == nullptr || m_TearingDown) return;
    const std::vector<OV5usbKeyId> usbKeys =
        m_UsbDevices != nullptr ? m_UsbDevices->KeyIdsForCheck() : std::vector<OV5usbKeyId>();
    int outcome = 0;
    const bool agree = m_Network->CheckEncryption(usbKeys, &outcome);
    // The USB devices get the check's outcome whether the keys agree or not.
    if (m_UsbDevices != nullptr) m_UsbDevices->SetAllEncryptionStatus(outcome);
    if (agree) {
        // Agreement re-arms the report, so the next mismatch raises the error again.
        m_EncryptionMismatchReported = false;
        return;
    }
    // Only the first mismatch after agreement raises the error; later checks stay silent until the
    // keys agree again.
    if (m_EncryptionMismatchReported) return;
    m_EncryptionMismatchReported = true;
    ThrowError(OV5errorCode::kEncryptionMismatch, std::string(), kEncryptionMismatchText);
}

void OV5config::ProgramEncryptionKey(const rapidjson::Value& payload, int type, int kind) {
    // A payload that is not an object, or has no "Addresses" array, ends the command silently.
    if (!payload.IsObject()) return;
    const auto addresses = payload.FindMember("Addresses");
    if (addresses == payload.MemberEnd() || !addresses->value.IsArray()) return;

    OV5keyMaterial material;
    switch (static_cast<KeyCommand>(type)) {
        case KeyCommand::kCreate: {
            const char* password = StringMember(payload, "Password");
            const char* name = StringMember(payload, "keyName");
            if (password == nullptr || name == nullptr) return;
            OV5keyFile file{};
            if (!OV5encryptionHelper::CreateKey(file, material, password, name)) {
                ThrowError(OV5errorCode::kEncryptionFailed, "encryption", std::string());
                return;
            }
            // The new key file goes back only to a current connection; without one it is not sent
            // anywhere.
            if (CurrentConnection() != nullptr)
                SendToCurrentConnection(Message("[FILE] encryption key", OV5encryptionHelper::KeyFileText(file)));
            break;
        }
        case KeyCommand::kLoad: {
            const char* key = StringMember(payload, "Key");
            const char* password = StringMember(payload, "Password");
            // A missing key, a missing password and a failed load all end in the same
            // access-denied error.
            if (key == nullptr || password == nullptr || !OV5encryptionHelper::LoadKey(material, key, password)) {
                ThrowError(OV5errorCode::kAccessDenied, "encryption", std::string());
                return;
            }
            break;
        }
        // Removing needs no material: the devices get null and drop their keys.
        case KeyCommand::kRemove: break;
        default: return;
    }

    bool refused = false;
    {
        // The hooks are called with the configuration mutex held, as OV5keyHooks expects.
        std::lock_guard<std::mutex> lock(m_ConfigMutex);
        OV5keyHooks& devices = m_Hooks.Get<OV5keyHooks>();
        const OV5keyMaterial* key = static_cast<KeyCommand>(type) == KeyCommand::kRemove ? nullptr : &material;
        for (const rapidjson::Value& address : addresses->value.GetArray()) {
            // Non-string addresses are skipped. A refusal does not stop the loop, so every other
            // device is still programmed.
            if (address.IsString() && !devices.ProgramKey(*this, kind, address.GetString(), key)) refused = true;
        }
    }
    // One error stands for any number of refusals. It is raised after the mutex is let go. The
    // success message goes only to a current connection.
    if (refused)
        ThrowError(OV5errorCode::kEncryptionFailed, "encryption", std::string());
    else if (CurrentConnection() != nullptr)
        SendToCurrentConnection(Message("[NETWORK] encryption complete", "ok"));
}
