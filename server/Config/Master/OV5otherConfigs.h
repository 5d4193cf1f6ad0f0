#pragma once
// Other configurations heard on the network: servers announcing a
// configuration other than this one's. Each is kept while it keeps
// announcing itself, and a server that follows a master takes the master's
// list over. Used with the configuration mutex held.
#include <cstdint>
#include <optional>
#include <string>

#include "OV5collection.h"

class jsIpAddress;
class jsString;
class jsValue;

extern const char* const _jsTYPE_OV5otherConfigs;
extern const char* const _jsTYPE_OV5otherConfig;

// What a server of another configuration announces of it, as the network
// read it from the announcement. A server names a password flag only while
// that password is set.
struct OV5announcedConfig {
    std::optional<uint32_t> groupAddress;
    std::optional<std::string> name;
    bool adminPassword = false;
    bool configPassword = false;
};

class OV5otherConfig : public jsObject {
public:
    // Without a new announcement a configuration is dropped after this long.
    static constexpr int kTimeToLiveMs = 20000;
    static constexpr unsigned kMaxNameLength = 63;

    // Keyed by the identifier as "%08X-%08X" (upper and lower 32 bits).
    explicit OV5otherConfig(uint64_t configId);

    // An announcement of a server running it: the group address and the
    // name where it gives them (the name up to its first zero byte, at most
    // kMaxNameLength bytes), the password flags as they stand now. The time
    // to live starts again.
    void HandleConfigInformation(const OV5announcedConfig& information);
    // Runs the time to live down; false once it ran out.
    bool RunTimeToLive(int elapsedMs);

    uint64_t ConfigId() const { return m_ConfigId; }
    int TimeToLive() const { return m_TimeToLive; }
    jsValue* HasConfigPassword() const { return m_HasConfigPassword; }
    jsValue* HasAdminPassword() const { return m_HasAdminPassword; }

    static std::string KeyOf(uint64_t configId);

private:
    uint64_t m_ConfigId;
    int m_TimeToLive = kTimeToLiveMs;
    jsString* m_Name;
    jsString* m_ConfigIdText;
    jsIpAddress* m_GroupAddress;
    jsValue* m_HasConfigPassword;
    jsValue* m_HasAdminPassword;
};

class OV5otherConfigs : public OV5collection {
public:
    // Anyone can send configuration information: the list holds at most this
    // many configurations (a network has a handful), so that made-up
    // identifiers cannot grow the tree. A full list takes no new one until
    // one is dropped.
    static constexpr int kMaxConfigs = 64;

    OV5otherConfigs();

    // The member with that identifier; with create a missing one is appended
    // (none when the list is full). Null when there is none.
    OV5otherConfig* FindOtherConfigByConfigId(uint64_t configId, bool create);
    // The network tick: unless this server follows a master (whose list it
    // then mirrors), configurations not heard for their time to live go.
    void OnTimer(int elapsedMs, bool followingMaster);
    // A master's list (on a slave): null deletes a member; an object updates
    // it, creating it only while this server follows the master.
    void UpdateFromJson(const rapidjson::Value& json) override;
    int ConfigCount();
};

jsDECLARE_TYPE(OV5otherConfig);
jsDECLARE_TYPE(OV5otherConfigs);
