/*
 * Keeps one connection's admin and configuration access as two flags, mirrored into the child
 * values "AdminAccess" and "ConfigAccess". The constructor opens configuration access, and opens
 * admin access only while the default admin password holds and "AdminPasswordSet" is 0. Login
 * checks each given password against the settings and can only grant access. Logout closes admin
 * access alone.
 */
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
    // The child values must exist before the setters run below, since each setter writes its flag
    // into one of them.
    m_AdminValue = AddChild(new jsValue("AdminAccess", this, nullptr, 0, 1));
    m_ConfigValue = AddChild(new jsValue("ConfigAccess", this, nullptr, 0, 1));
    OV5configSettings* settings = m_Config.Settings();
    // A slave takes its master's "AdminPasswordSet" but, without a
    // configuration password, not its master's hash: either one's password
    // closes admin access.
    SetAdminAccess(settings != nullptr && settings->CheckDefaultAdminPassword() &&
                   settings->AdminPasswordSet()->GetInt(0) == 0);
    SetConfigAccess(true);
}

OV5configAccessLevel::~OV5configAccessLevel() = default;

OV5loginOutcome OV5configAccessLevel::Login(const rapidjson::Value& payload, bool check) {
    OV5loginOutcome outcome;
    OV5configSettings* settings = m_Config.Settings();
    // Without an object payload or settings the outcome stays all false and nothing is granted.
    if (!payload.IsObject() || settings == nullptr) return outcome;
    // A password that does not match is refused; an empty one just opens nothing.
    const auto login = [&](const char* key, bool (OV5configSettings::*matches)(const std::string&),
                           void (OV5configAccessLevel::*grant)(bool), bool& wrong, bool& refused) {
        const rapidjson::Value* text = jsonString(payload, key);
        if (text == nullptr) return false;
        const std::string password(text->GetString(), text->GetStringLength());
        // Without a check, a non-empty password is refused before the settings see it, while an
        // empty one still goes to the matcher.
        if (!check && !password.empty()) {
            refused = true;
        } else if ((settings->*matches)(password)) {
            (this->*grant)(true);
            // An empty password that matches grants access but does not count as proof.
            if (!password.empty()) outcome.proved = true;
            return true;
        } else {
            wrong = !password.empty();
        }
        // Wrong and refused passwords both end here, each reported against its own member name.
        if (!password.empty()) m_Config.ThrowError(OV5errorCode::kAccessDenied, std::string(key), std::string());
        return false;
    };
    outcome.adminRight = login("AdminPassword", &OV5configSettings::CheckAdminPassword,
                               &OV5configAccessLevel::SetAdminAccess, outcome.adminWrong, outcome.adminRefused);
    // Config is tried after admin, so one request can report two errors.
    login("ConfigPassword", &OV5configSettings::CheckConfigPassword, &OV5configAccessLevel::SetConfigAccess,
          outcome.configWrong, outcome.configRefused);
    return outcome;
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
