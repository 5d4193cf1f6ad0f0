#pragma once
// The access level of one client connection: whether it may run admin
// commands and whether it receives configuration data.
#include "jsObject.h"

class jsValue;
class OV5config;

extern const char* const _jsTYPE_OV5configAccessLevel;

class OV5configAccessLevel : public jsObject {
public:
    // A new connection has configuration access, and admin access exactly
    // while no admin password is set in `config` (on a slave: neither its
    // own nor, by "AdminPasswordSet", its master's).
    explicit OV5configAccessLevel(OV5config& config);
    ~OV5configAccessLevel() override;

    // Payload {"AdminPassword":..., "ConfigPassword":...} (each optional). A
    // right password grants its access; a wrong, non-empty one reports error
    // 2 with the member's name as path. Access is never taken away here.
    // True when the admin password was given and right.
    bool Login(const rapidjson::Value& payload);
    // Admin access ends; configuration access stays.
    void Logout();

    void SetAdminAccess(bool on);
    void SetConfigAccess(bool on);
    bool HasAdminAccess() const { return m_AdminAccess; }
    bool HasConfigAccess() const { return m_ConfigAccess; }

private:
    OV5config& m_Config;
    bool m_AdminAccess = false;
    bool m_ConfigAccess = true;
    jsValue* m_AdminValue;
    jsValue* m_ConfigValue;
};
