#include "OV5configAccessLevel.h"

#include <rapidjson/document.h>

#include <string>

#include "OV5config.h"
#include "OV5configSettings.h"
#include "jsJson.h"
#include "jsValues.h"

const char* const _jsTYPE_OV5configAccessLevel = "OV5configAccessLevel";

OV5configAccessLevel::OV5configAccessLevel(OV5config& config)
    : jsObject("AccessLevel", nullptr, _jsTYPE_OV5configAccessLevel), m_Config(config) {
    m_AdminValue = AddChild(new jsValue("AdminAccess", this, nullptr, 0, 1));
    m_ConfigValue = AddChild(new jsValue("ConfigAccess", this, nullptr, 0, 1));
    OV5configSettings* settings = m_Config.Settings();
    SetAdminAccess(settings != nullptr && settings->CheckDefaultAdminPassword());
    SetConfigAccess(true);
}

OV5configAccessLevel::~OV5configAccessLevel() = default;

void OV5configAccessLevel::Login(const rapidjson::Value& payload) {
    OV5configSettings* settings = m_Config.Settings();
    if (!payload.IsObject() || settings == nullptr) return;
    if (const rapidjson::Value* admin = jsonString(payload, "AdminPassword")) {
        const std::string password(admin->GetString(), admin->GetStringLength());
        if (settings->CheckAdminPassword(password)) {
            SetAdminAccess(true);
        } else if (!password.empty()) {
            m_Config.ThrowError(OV5errorCode::kAccessDenied, std::string("AdminPassword"), std::string());
        }
    }
    if (const rapidjson::Value* config = jsonString(payload, "ConfigPassword")) {
        const std::string password(config->GetString(), config->GetStringLength());
        if (settings->CheckConfigPassword(password)) {
            SetConfigAccess(true);
        } else if (!password.empty()) {
            m_Config.ThrowError(OV5errorCode::kAccessDenied, std::string("ConfigPassword"), std::string());
        }
    }
}

void OV5configAccessLevel::Logout() { SetAdminAccess(false); }

void OV5configAccessLevel::SetAdminAccess(bool on) {
    m_AdminAccess = on;
    m_AdminValue->SetInt(on ? 1 : 0);
}

void OV5configAccessLevel::SetConfigAccess(bool on) {
    m_ConfigAccess = on;
    m_ConfigValue->SetInt(on ? 1 : 0);
}
