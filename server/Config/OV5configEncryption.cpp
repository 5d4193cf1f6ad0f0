// The configuration root's network encryption commands. The key material
// lives only while one command runs; OV5keyMaterial wipes it when it ends.
#include <rapidjson/document.h>

#include <mutex>
#include <string>

#include "OV5config.h"
#include "OV5encryptionHelper.h"

namespace {

enum class KeyCommand { kCreate = 1, kLoad = 2, kRemove = 3 };

const char* StringMember(const rapidjson::Value& object, const char* name) {
    const auto member = object.FindMember(name);
    return member != object.MemberEnd() && member->value.IsString() ? member->value.GetString() : nullptr;
}

std::string Message(const std::string& type, const std::string& payload) {
    return "[\n{ \"type\":\"" + type + "\",\"payload\":\"" + payload + "\"}\n]";
}

}  // namespace

void OV5config::ProgramEncryptionKey(const rapidjson::Value& payload, int type, int kind) {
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
            if (m_CurrentConnection.load() != nullptr)
                SendToCurrentConnection(Message("[FILE] encryption key", OV5encryptionHelper::KeyFileText(file)));
            break;
        }
        case KeyCommand::kLoad: {
            const char* key = StringMember(payload, "Key");
            const char* password = StringMember(payload, "Password");
            if (key == nullptr || password == nullptr || !OV5encryptionHelper::LoadKey(material, key, password)) {
                ThrowError(OV5errorCode::kAccessDenied, "encryption", std::string());
                return;
            }
            break;
        }
        case KeyCommand::kRemove: break;
        default: return;
    }

    bool refused = false;
    {
        std::lock_guard<std::mutex> lock(m_ConfigMutex);
        OV5keyHooks& devices = m_Hooks.Get<OV5keyHooks>();
        const OV5keyMaterial* key = static_cast<KeyCommand>(type) == KeyCommand::kRemove ? nullptr : &material;
        for (const rapidjson::Value& address : addresses->value.GetArray()) {
            if (address.IsString() && !devices.ProgramKey(*this, kind, address.GetString(), key)) refused = true;
        }
    }
    if (refused)
        ThrowError(OV5errorCode::kEncryptionFailed, "encryption", std::string());
    else if (m_CurrentConnection.load() != nullptr)
        SendToCurrentConnection(Message("[NETWORK] encryption complete", "ok"));
}
