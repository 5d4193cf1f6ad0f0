/*
 * Translates identifiers of the flat user, group and room number space to and from JSON
 * {"Type","Id"} pairs, and binds each OV5id node to the configuration object its value designates.
 * SetInt checks the kind bits, then Designate looks the object up through the configuration root,
 * creating it when the id sits under a device. When the object does not exist yet, the id is
 * queued with ResolveLater, and ResolveReference retries the lookup. Values read by SetFromBinary
 * skip both steps and are always deferred. When the designated object is deleted, RefChanged
 * stores 0 with m_Resetting set, so no new lookup happens; OV5sourceId only formats its value as
 * hexadecimal.
 */
#include "OV5id.h"

#include <rapidjson/document.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "OV5configContext.h"
#include "jsJson.h"

const char* const _jsTYPE_OV5id = "OV5id";
const char* const _jsTYPE_OV5sourceId = "OV5sourceId";
// Devices are built above the configuration core, which knows them by this name.
const char* const _jsTYPE_OV5device = "OV5device";

// The ranges are disjoint, so at most one test matches; e.g. 517 is a room id and kIdNoneRoom (9)
// accepts it because 9 & 8 is non-zero. Values in no range, such as 450, 1024 or -1, are refused
// by every kind.
bool OV5idKindAccepts(unsigned kind, int value) {
    if (value == 0) return kind & kIdKindNone;
    if (IsGroupId(value)) return kind & kIdKindGroup;
    if (IsUserId(value)) return kind & kIdKindUser;
    if (IsRoomId(value)) return kind & kIdKindRoom;
    if (value == kIdReserved) return kind & kIdKindReserved;
    return false;
}

// Worked values: 517 gives type 3, number 17; 1030 gives type 1, number 6; a group's number is the
// value itself; the reserved id always reports number 1.
void OV5idDecompose(int value, int& type, int& number) {
    type = kIdTypeNone;
    number = 0;
    if (IsGroupId(value)) {
        type = kIdTypeGroup;
        number = value;
    } else if (IsRoomId(value)) {
        type = kIdTypeRoom;
        number = value - kIdRoomBase;
    } else if (IsUserId(value)) {
        type = kIdTypeUser;
        number = value - kIdUserBase;
    } else if (value == kIdReserved) {
        type = kIdTypeReserved;
        number = 1;
    }
}

// Inverse of OV5idDecompose: (1, 6) gives 1030 and (3, 17) gives 517. Numbers are not
// range-checked here, so (2, 450) yields 450, which SetInt's kind check then refuses. The sum is
// formed in long long so that a large number plus a base cannot overflow int.
int OV5idCompose(int type, int number) {
    if (number == 0) return 0;
    long long value;
    switch (type) {
        case kIdTypeUser: value = static_cast<long long>(number) + kIdUserBase; break;
        case kIdTypeGroup: value = number; break;
        case kIdTypeRoom: value = static_cast<long long>(number) + kIdRoomBase; break;
        case kIdTypeReserved: return kIdReserved;
        default: return 0;
    }
    // Outside the int range no kind accepts it anyway; -1 is refused by every kind.
    return (value < INT_MIN || value > INT_MAX) ? -1 : static_cast<int>(value);
}

// ---------------------------------------------------------------------------
// OV5id

OV5id::OV5id(jsKeyArg name, jsObject* parent, unsigned kind)
    : jsValue(name, parent, _jsTYPE_OV5id, 0, INT_MAX), m_Ref(this), m_Kind(kind) {}

OV5id::~OV5id() = default;

// A refused value leaves both the stored value and the reference untouched. Designate runs before
// the value is stored, and is skipped while RefChanged resets the id, so no lookup runs for the
// object that is going away.
bool OV5id::SetInt(int value) {
    if (!OV5idKindAccepts(m_Kind, value)) return false;
    if (!m_Resetting) Designate(value);
    return jsValue::SetInt(value);
}

// Without a configuration root the reference is cleared. A non-zero value whose object cannot be
// found or made is queued, so ResolveReference can bind it once the whole configuration is loaded.
void OV5id::Designate(int value) {
    // Ids below a device bring what they designate into being.
    const bool create = m_Parent && m_Parent->GetTypeName() == _jsTYPE_OV5device;
    OV5configContext* root = ConfigRootOf(this);
    if (root == nullptr) {
        m_Ref.Assign(jsEmpty);
        return;
    }
    m_Ref.Assign(root->GetObjectId(static_cast<unsigned>(value), nullptr, create));
    if (value != 0 && !m_Ref.IsValid()) root->ResolveLater(this);
}

// Bypasses the kind check and Designate; only non-zero values are queued for resolution.
void OV5id::SetFromBinary(int value) {
    jsValue::SetInt(value);
    if (value == 0) return;
    if (OV5configContext* root = ConfigRootOf(this)) root->ResolveLater(this);
}

// A deleted or unassigned node is left alone. A zero value with no reference has nothing to bind,
// but a zero value still holding a reference goes through Designate so the reference follows the
// value.
void OV5id::ResolveReference() {
    if (IsDeleted() || IsUnassigned()) return;
    if (m_Value == 0 && m_Ref.Get() == nullptr) return;
    Designate(m_Value);
}

jsObject* OV5id::GetObject() const { return m_Ref.IsValid() ? m_Ref.Get() : jsEmpty; }

// An unassigned node counts as 0. When the reference does not already point at the named object,
// SetInt re-designates it; the named object is returned even if the node's own kind refuses the
// value.
jsObject* OV5id::NamedObject(bool (*isKind)(long long id)) {
    const int id = IsUnassigned() ? 0 : Get();
    if (!isKind(id)) return nullptr;
    jsObject* named = ConfigObject(this, static_cast<unsigned>(id));
    if (GetObject() != named) SetInt(id);
    return named;
}

void OV5id::UpdateFromJson(const rapidjson::Value& json) {
    if (GetNoUpdateFromJson()) return;
    if (json.IsNumber()) {
        jsValue::UpdateFromJson(json);
        return;
    }
    if (json.IsNull()) {
        Delete();
        return;
    }
    if (!json.IsObject()) return;

    // Starts from the current type and number, so a partial object keeps the other field: with
    // value 1030 (type 1, number 6), {"Id":9} gives 1033. A string is read by jsLeadingInt, "--"
    // unassigns the node, and other member types are ignored.
    int type, number;
    OV5idDecompose(m_Value, type, number);
    bool withdrawn = false;
    for (auto m = json.MemberBegin(); m != json.MemberEnd(); ++m) {
        int* field = nullptr;
        if (std::strcmp(m->name.GetString(), "Type") == 0)
            field = &type;
        else if (std::strcmp(m->name.GetString(), "Id") == 0)
            field = &number;
        if (!field) continue;
        if (m->value.IsInt()) {
            *field = m->value.GetInt();
        } else if (m->value.IsString()) {
            if (std::strcmp(m->value.GetString(), "--") == 0) {
                Unassign();
                withdrawn = true;
            } else {
                *field = jsLeadingInt(m->value.GetString());
            }
        }
    }
    // Storing a value would reassign the node at once: a withdrawn id stays withdrawn.
    if (withdrawn) return;
    // The composed value still passes the kind check; an out-of-range result (-1 or a number
    // outside its range) is refused.
    SetInt(OV5idCompose(type, number));
}

OV5id& OV5id::operator=(jsObject* node) {
    // A null node changes nothing.
    if (node) SetInt(node->GetInt(0));
    return *this;
}

void OV5id::FollowObjectChildren(jsObject* node) {
    // The follow reference is replaced even by null, but the value changes only for a real node.
    GetFollowRef().Assign(node);
    if (node) SetInt(node->GetInt(0));
}

// E.g. 517 becomes {"Type":3,"Id":17}; 64 bytes hold two ints with the surrounding text.
std::string OV5id::Value() {
    int type, number;
    OV5idDecompose(m_Value, type, number);
    char text[64];
    std::snprintf(text, sizeof text, "{\"Type\":%d,\"Id\":%d}", type, number);
    return text;
}

void OV5id::AppendValue(jsStringBuffer& buffer) {
    // Subclasses use the base formatting, since their Value may differ from this one.
    if (typeid(*this) != typeid(OV5id)) {
        jsValue::AppendValue(buffer);
        return;
    }
    int type, number;
    OV5idDecompose(m_Value, type, number);
    static constexpr char kType[] = "{\"Type\":";
    static constexpr char kId[] = ",\"Id\":";
    // sizeof minus one leaves out the terminating NUL of each literal.
    buffer.AddString(kType, sizeof kType - 1);
    buffer += type;
    buffer.AddString(kId, sizeof kId - 1);
    buffer += number;
    buffer += '}';
}

// Only deletion matters. The flag keeps SetInt from running Designate while the value drops to 0.
void OV5id::RefChanged(jsObject*, bool deleted) {
    if (!deleted) return;
    m_Resetting = true;
    SetInt(0);
    m_Resetting = false;
}

std::string OV5id::GetNullValue() { return "null"; }

// Uses the same "--" marker that UpdateFromJson treats as unassigning, so this text read back
// unassigns the node.
std::string OV5id::GetUndefinedValue() { return "{\"Type\":\"--\", \"Id\":\"--\"}"; }

// ---------------------------------------------------------------------------
// OV5sourceId

OV5sourceId::OV5sourceId(const char* name, jsObject* parent) : jsValue(name, parent, _jsTYPE_OV5sourceId, 0, INT_MAX) {}

// 0 gives an empty JSON string; other values print as eight hex digits, with negatives shown
// through the unsigned cast (-1 gives "FFFFFFFF"). Sixteen bytes fit eight digits, two quotes and
// the NUL.
std::string OV5sourceId::Value() {
    if (m_Value == 0) return "\"\"";
    char text[16];
    std::snprintf(text, sizeof text, "\"%08X\"", static_cast<unsigned>(m_Value));
    return text;
}
