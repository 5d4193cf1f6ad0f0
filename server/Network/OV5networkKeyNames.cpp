/*
 * Exposes the learned mapping from reported key identifiers to the server's key names as the
 * "keyNames" node of the configuration tree. Identifiers are read and written as hexadecimal text.
 * Learn records a pair and marks the configuration changed. UpdateFromJson accepts pairs only
 * while loading or following a master. GetJsonChildren writes the pairs as object members, and
 * GetMask keeps the node out of the output while it is empty.
 */
#include "OV5networkKeyNames.h"

#include <rapidjson/document.h>

#include <array>
#include <string_view>

#include "OV5configContext.h"
#include "jsJson.h"

const char* const _jsTYPE_OV5networkKeyNames = "OV5networkKeyNames";

namespace {

// Two hexadecimal digits per byte of an identifier.
constexpr size_t kIdDigits = 2 * std::tuple_size_v<OV5keyNames::Id>;

int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // -1 marks a non-hexadecimal character, which makes ParseId reject the whole text.
    return -1;
}

// Exactly 32 hexadecimal digits; anything else is no identifier.
bool ParseId(std::string_view text, OV5keyNames::Id& id) {
    if (text.size() != kIdDigits) return false;
    for (size_t i = 0; i < id.size(); ++i) {
        const int high = DigitValue(text[2 * i]);
        const int low = DigitValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        // For example, "5F" gives 5 << 4 | 15 = 0x5F; upper and lower case are both accepted.
        id[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

void AppendId(jsStringBuffer& buffer, const OV5keyNames::Id& id) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    char text[kIdDigits];
    for (size_t i = 0; i < id.size(); ++i) {
        // Writes the high nibble first in upper case, so 0x5F becomes "5F", which ParseId reads
        // back unchanged.
        text[2 * i] = kDigits[id[i] >> 4];
        text[2 * i + 1] = kDigits[id[i] & 0x0F];
    }
    buffer += '"';
    // The text has no terminator; its length is passed explicitly.
    buffer.AddString(text, static_cast<unsigned>(kIdDigits));
    buffer += '"';
}

}  // namespace

OV5networkKeyNames::OV5networkKeyNames() : jsObject("keyNames", nullptr, _jsTYPE_OV5networkKeyNames) {}

OV5networkKeyNames::~OV5networkKeyNames() = default;

void OV5networkKeyNames::Learn(const Id& reported, const Id& name) {
    // No change notification when Learn reports the pair was not news.
    if (!m_Names.Learn(reported, name)) return;
    Changed(this, 0);
    // Saved with the configuration: the recovery file takes it too.
    if (OV5configContext* root = ConfigRootOf(this)) root->SetFileChanged(true);
}

// With no pairs the mask is 0, so the node is left out of what is written.
unsigned OV5networkKeyNames::GetMask() { return m_Names.Size() == 0 ? 0 : jsObject::GetMask(); }

void OV5networkKeyNames::UpdateFromJson(const rapidjson::Value& json) {
    OV5configContext* root = ConfigRootOf(this);
    // What a front end sends could make devices with different keys look alike.
    if (!json.IsObject() || root == nullptr || !(root->IsLoading() || root->FollowsMaster())) return;
    bool changed = false;
    for (auto member = json.MemberBegin(); member != json.MemberEnd(); ++member) {
        Id reported, name;
        if (!member->value.IsString() ||
            !ParseId(std::string_view(member->name.GetString(), member->name.GetStringLength()), reported) ||
            !ParseId(std::string_view(member->value.GetString(), member->value.GetStringLength()), name))
            continue;
        // Learn is called before the ||, so it still runs after an earlier change has set the
        // flag.
        changed = m_Names.Learn(reported, name) || changed;
    }
    if (changed) Changed(this, 0);
}

void OV5networkKeyNames::Delete() {
    // An empty node sends no change notification.
    if (m_Names.Size() == 0) return;
    Changed(this, 0);
    m_Names = OV5keyNames();
}

bool OV5networkKeyNames::GetJsonChildren(jsStringBuffer& buffer, int indent, bool, bool, unsigned, int depth) {
    // At depth 0 nothing is written and false is returned.
    if (depth == 0) return false;
    // Written whole, as the tree writes an object's members.
    const int memberIndent = indent ? indent + 1 : 0;
    bool written = false;
    m_Names.ForEach([&](const Id& reported, const Id& name) {
        if (written) {
            buffer += ',';
            if (indent) buffer.AddString("\r\n", 2);
        }
        written = true;
        if (memberIndent >= 2) buffer.append(static_cast<unsigned>(memberIndent - 1), ' ');
        AppendId(buffer, reported);
        buffer += ':';
        AppendId(buffer, name);
    });
    if (indent) {
        if (written) buffer.AddString("\r\n", 2);
        // Before returning, a line break is written only if some pair was, then indent − 1 spaces.
        buffer.append(static_cast<unsigned>(indent - 1), ' ');
    }
    return written;
}
