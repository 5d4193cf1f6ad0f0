#pragma once
// The access level of one client connection: whether it may run admin
// commands and whether it receives configuration data.
#include "jsObject.h"

class jsValue;
class OV5config;

// What the passwords of one login request came to.
struct OV5loginOutcome {
    // Per password kind: non-empty and wrong (reported with error 2), or
    // refused without a check (reported the same way).
    bool adminWrong = false;
    bool configWrong = false;
    bool adminRefused = false;
    bool configRefused = false;
    // A non-empty password matched the one set: the client knows a secret
    // of this configuration, not just the public challenge key.
    bool proved = false;
    // The admin password was given and is right (also an empty one while
    // none is set): what a master tells a slave of a login it forwarded.
    bool adminRight = false;

    int Wrong() const { return (adminWrong ? 1 : 0) + (configWrong ? 1 : 0); }
    int Refused() const { return (adminRefused ? 1 : 0) + (configRefused ? 1 : 0); }
};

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
    // Without `check` (the address waits after wrong passwords) non-empty
    // passwords are refused unchecked, answered as wrong ones are; an empty
    // one, no guess at all, is taken as ever.
    OV5loginOutcome Login(const rapidjson::Value& payload, bool check = true);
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
