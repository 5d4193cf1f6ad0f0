/*
 * Keeps a bounded list of the configurations that other servers announce, each keyed by its 64-bit
 * identifier written as two groups of eight hexadecimal digits. An announcement refreshes a member
 * and restarts its time to live. The network tick counts that time down and soft-deletes members
 * whose time ran out, except while this server follows a master. On a slave, the master's list
 * arrives through UpdateFromJson: null deletes a member, and new members are created only from
 * keys that parse back to an identifier. Lookups by identifier compare numbers rather than key
 * texts.
 */
#include "OV5otherConfigs.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "OV5configContext.h"
#include "jsChildren.h"
#include "jsJson.h"
#include "jsValues.h"

const char* const _jsTYPE_OV5otherConfigs = "OV5otherConfigs";
const char* const _jsTYPE_OV5otherConfig = "OV5otherConfig";

namespace {

// The identifier a member key names; false when the text is not one.
bool ParseKey(const char* key, uint64_t& configId) {
    unsigned high = 0;
    unsigned low = 0;
    int used = 0;
    // Each %8x reads at most eight digits and %n records where parsing stopped, so any trailing
    // text rejects the key. For example, "0000ABCD-00000012" gives high 0xABCD and low 0x12, which
    // combine to 0x0000ABCD00000012.
    if (std::sscanf(key, "%8x-%8x%n", &high, &low, &used) != 2 || key[used] != '\0') return false;
    configId = uint64_t{high} << 32 | low;
    return true;
}

}  // namespace

// ---- OV5otherConfig ----

std::string OV5otherConfig::KeyOf(uint64_t configId) {
    // Two groups of eight digits, the hyphen and the terminator need exactly 18 bytes.
    char key[18];
    std::snprintf(key, sizeof key, "%08X-%08X", static_cast<unsigned>(configId >> 32), static_cast<unsigned>(configId));
    return key;
}

OV5otherConfig::OV5otherConfig(uint64_t configId)
    : jsObject(KeyOf(configId).c_str(), nullptr, _jsTYPE_OV5otherConfig), m_ConfigId(configId) {
    m_Name = AddChild(new jsString("Name", this));
    m_ConfigIdText = AddChild(new jsString("configId", this));
    m_ConfigIdText->SetString(KeyOf(configId).c_str());
    m_GroupAddress = AddChild(new jsIpAddress("groupAddress", this));
    m_HasConfigPassword = AddChild(new jsValue("hasConfigPassword", this));
    // The password flags are set only from announcements, so a JSON update leaves them as they
    // are.
    m_HasConfigPassword->SetNoUpdateFromJson(true);
    m_HasAdminPassword = AddChild(new jsValue("hasAdminPassword", this));
    m_HasAdminPassword->SetNoUpdateFromJson(true);
}

void OV5otherConfig::HandleConfigInformation(const OV5announcedConfig& information) {
    if (information.groupAddress) *m_GroupAddress = static_cast<int>(*information.groupAddress);
    if (information.name) {
        const std::string& text = *information.name;
        // find returns npos when the name has no zero byte, so min falls back to kMaxNameLength. A
        // 100-byte name keeps its first 63 bytes, and "ab\0cd" keeps "ab".
        m_Name->SetString(text.substr(0, std::min<size_t>(text.find('\0'), kMaxNameLength)).c_str());
    }
    // Both flags are written on every announcement, so a password the announcement no longer names
    // reads 0 again.
    m_HasAdminPassword->SetInt(information.adminPassword ? 1 : 0);
    m_HasConfigPassword->SetInt(information.configPassword ? 1 : 0);
    m_TimeToLive = kTimeToLiveMs;
}

bool OV5otherConfig::RunTimeToLive(int elapsedMs) {
    // Running out exactly counts as expired: with 3000 left and 3000 elapsed, the value becomes 0
    // and the call returns false. The value never goes negative.
    if (m_TimeToLive <= elapsedMs) {
        m_TimeToLive = 0;
        return false;
    }
    m_TimeToLive -= elapsedMs;
    return true;
}

// ---- OV5otherConfigs ----

OV5otherConfigs::OV5otherConfigs()
    : OV5collection("OtherConfigs", _jsTYPE_OV5otherConfigs, _jsTYPE_OV5otherConfig, false) {}

int OV5otherConfigs::ConfigCount() { return jsCountLiveChildren<OV5otherConfig>(this); }

OV5otherConfig* OV5otherConfigs::FindOtherConfigByConfigId(uint64_t configId, bool create) {
    // Every network item asks on every tick: compared by number, not by a key
    // text made for each question. A member's key is the text of its number,
    // so this finds what a lookup by key finds (the first, unless deleted).
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext()) {
        auto* member = jsCast<OV5otherConfig>(child);
        if (member == nullptr || member->ConfigId() != configId) continue;
        if (!member->IsDeleted()) return member;
        // A deleted first match ends the search, and with create the code goes on to add a new
        // member.
        break;
    }
    // ConfigCount counts live members only, so soft-deleted members waiting to be swept take no
    // slot.
    if (!create || ConfigCount() >= kMaxConfigs) return nullptr;
    return AddChild(new OV5otherConfig(configId));
}

void OV5otherConfigs::OnTimer(int elapsedMs, bool followingMaster) {
    if (followingMaster) return;
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext()) {
        auto* member = jsCast<OV5otherConfig>(child);
        if (member == nullptr || member->IsDeleted()) continue;
        // Soft deletion: the clients see the member go (null) before it is swept.
        if (!member->RunTimeToLive(elapsedMs)) member->Delete();
    }
}

void OV5otherConfigs::UpdateFromJson(const rapidjson::Value& json) {
    if (!json.IsObject()) return;
    OV5configContext* root = ConfigRootOf(this);
    // This is read once per update, because creating members depends on it.
    const bool following = root != nullptr && root->FollowsMaster();
    for (auto entry = json.MemberBegin(); entry != json.MemberEnd(); ++entry) {
        const char* key = entry->name.GetString();
        jsObject* existing = FindMember(key);
        if (entry->value.IsNull()) {
            if (existing != nullptr) existing->Delete();
            continue;
        }
        if (!entry->value.IsObject()) continue;
        if (existing == nullptr) {
            uint64_t configId = 0;
            // A key that does not parse, such as "abc", is skipped. So is any new member while 64
            // are live.
            if (!following || !ParseKey(key, configId) || ConfigCount() >= kMaxConfigs) continue;
            existing = InsertChild(new OV5otherConfig(configId));
        }
        existing->UpdateFromJson(entry->value);
    }
}
