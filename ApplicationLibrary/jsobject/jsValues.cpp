/*
 * Implements the value nodes at the leaves of the tree: integers with bounds, escaped strings,
 * booleans, UUIDs, IPv4 addresses, Base64 text and arrays, plus two small string holders. Most
 * setters follow one pattern: compare with the stored value, pass the node to AddToUndo, store the
 * value, clear the unassigned state and call Changed so the views see the change. Integer bounds
 * are not stored per node; they are interned once in a shared table, guarded by a mutex with a
 * per-thread cache in front, and referred to by index. The AppendValue overrides write straight
 * into the buffer only for their exact class.
 */
#include "jsValues.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "Base64.h"
#include "jsJson.h"

// These pointers, not their text, name the node classes: jsCast compares GetTypeName against them
// by address.
const char* const _jsTYPE_jsValue = "jsValue";
const char* const _jsTYPE_jsString = "jsString";
const char* const _jsTYPE_jsBool = "jsBool";
const char* const _jsTYPE_jsUuid = "jsUuid";
const char* const _jsTYPE_jsIpAddress = "jsIpAddress";
const char* const _jsTYPE_jsBase64 = "jsBase64";
const char* const _jsTYPE_jsArray = "jsArray";

namespace {
// A null text never matches.
bool IsExactly(const char* text, const char* expected) { return text && std::strcmp(text, expected) == 0; }

// Compares the key pointers that GetKey returns, not their characters; a null b is no match.
bool SameKey(jsObject* a, jsObject* b) { return b && a->GetKey() == b->GetKey(); }

// Four decimal numbers from 0 to 255 separated by "." (as "%d.%d.%d.%d" reads them).
bool ParseIpv4(const char* text, unsigned& address) {
    if (!text) return false;
    unsigned result = 0;
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        char* end = nullptr;
        const long part = std::strtol(p, &end, 10);
        if (end == p || part < 0 || part > 255) return false;
        result = (result << 8) | static_cast<unsigned>(part);
        p = end;
        if (i < 3) {
            if (*p != '.') return false;
            ++p;
        }
    }
    address = result;
    return true;
}
}  // namespace

// ---------------------------------------------------------------------------
// jsValue

constinit std::atomic<jsValueBounds*> jsValue::s_BoundsChunks[kBoundsChunks] = {};

namespace {
// The table of distinct bounds. Code makes a few hundred; bounds that front
// ends and files send in JSON may add entries only up to kMaxFromJson, so
// that they cannot grow the table without end (entries are never freed).
constexpr std::uint32_t kMaxBoundsFromJson = 1u << 16;
// The capacity of all chunks together. No index reaches it, so it also serves as the answer for
// bounds that may not be added and as the mark of an empty cache slot.
constexpr std::uint32_t kMaxBounds = jsValue::kBoundsChunks << jsValue::kBoundsChunkBits;

struct BoundsHash {
    // Folds the three ints into one hash; the final xor-shift brings high bits down, as
    // InternBounds reduces the hash modulo 64.
    std::size_t operator()(const std::array<int, 3>& b) const {
        std::uint64_t h = static_cast<std::uint32_t>(b[0]);
        h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint32_t>(b[1]);
        h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint32_t>(b[2]);
        return static_cast<std::size_t>(h ^ (h >> 29));
    }
};

struct BoundsTable {
    std::mutex mutex;
    std::unordered_map<std::array<int, 3>, std::uint32_t, BoundsHash> index;
    std::uint32_t count = 0;
};

BoundsTable& SharedBounds() {
    static auto* table = new BoundsTable;  // never destroyed: values may outlive static objects
    return *table;
}

// The index of the entry, added when missing; kMaxBounds when it may not be added.
std::uint32_t InternBounds(const std::array<int, 3>& bounds, bool fromJson) {
    // Values of one class are made by the thousand with the same bounds:
    // each thread remembers the latest few it looked up.
    struct Cached {
        std::array<int, 3> bounds;
        std::uint32_t index;  // kMaxBounds: empty
    };
    constexpr std::size_t kCached = 64;
    thread_local Cached cache[kCached] = {};
    thread_local bool cacheReady = false;
    // Index 0 is a real entry, so the slots are marked empty with kMaxBounds before the first
    // lookup instead of being left at zero.
    if (!cacheReady) {
        for (Cached& c : cache) c.index = kMaxBounds;
        cacheReady = true;
    }
    // One slot per hash, overwritten on a miss; a hit needs no lock.
    Cached& slot = cache[BoundsHash{}(bounds) % kCached];
    if (slot.index != kMaxBounds && slot.bounds == bounds) return slot.index;
    BoundsTable& table = SharedBounds();
    std::lock_guard<std::mutex> lock(table.mutex);
    if (const auto found = table.index.find(bounds); found != table.index.end()) {
        slot = Cached{bounds, found->second};
        return found->second;
    }
    // Bounds that already exist are always found; only new entries are limited. Once 65536 entries
    // exist, new bounds from JSON are refused, while code may still add entries up to kMaxBounds.
    if (table.count >= (fromJson ? kMaxBoundsFromJson : kMaxBounds)) return kMaxBounds;
    const std::uint32_t index = table.count;
    auto& chunk = jsValue::s_BoundsChunks[index >> jsValue::kBoundsChunkBits];
    jsValueBounds* entries = chunk.load(std::memory_order_acquire);
    // Chunks are allocated zeroed on first use under the mutex and never freed, so a chunk
    // pointer, once stored, stays valid.
    if (!entries) {
        entries = new jsValueBounds[std::size_t{1} << jsValue::kBoundsChunkBits]();
        chunk.store(entries, std::memory_order_release);
    }
    // The high bits of the index choose the chunk and the low bits the slot within it.
    entries[index & jsValue::kBoundsChunkMask] = jsValueBounds{bounds[0], bounds[1], bounds[2]};
    table.index.emplace(bounds, index);
    ++table.count;
    slot = Cached{bounds, index};
    return index;
}
}  // namespace

// The default is 0 in the interned bounds. When no entry can be had, the program stops, since the
// value would have no valid bounds index.
jsValue::jsValue(jsKeyArg name, jsObject* parent, const char* typeName, int minimum, int maximum)
    : jsObject(name, parent, typeName ? typeName : _jsTYPE_jsValue),
      m_Bounds(InternBounds({minimum, maximum, 0}, false)) {
    if (m_Bounds == kMaxBounds) {
        std::fprintf(stderr, "jsValue: the table of bounds is full\n");
        std::abort();
    }
}

// Callers pass the two bounds they keep along with the one they change. A refused JSON request
// returns false and leaves m_Bounds as it was.
bool jsValue::SetBounds(int minimum, int maximum, int defaultValue, bool fromJson) {
    const std::uint32_t index = InternBounds({minimum, maximum, defaultValue}, fromJson);
    if (index == kMaxBounds) {
        if (fromJson) return false;
        std::fprintf(stderr, "jsValue: the table of bounds is full\n");
        std::abort();
    }
    m_Bounds = index;
    return true;
}

jsValue::~jsValue() = default;

// SetInt runs after the new bounds, so the value is limited by them: with bounds 0 to 10,
// SetDefault(20) stores 10.
jsValue* jsValue::SetDefault(int value) {
    SetBounds(GetMin(), GetMax(), value);
    SetInt(value);
    return this;
}

jsValue* jsValue::SetMin(int value) {
    SetBounds(value, GetMax(), GetDefault());
    return this;
}

jsValue* jsValue::setMax(int value) {
    SetBounds(GetMin(), value, GetDefault());
    return this;
}

jsValue* jsValue::SetMax(int value) {
    SetBounds(GetMin(), value, GetDefault());
    return this;
}

void jsValue::SetToDefault() { SetInt(GetDefault()); }

bool jsValue::IsObject() { return false; }
bool jsValue::IsValue() { return true; }

bool jsValue::SetString(const char* text) {
    // The text "--" withdraws the value. Any other text goes through jsLeadingInt and then the
    // limits of SetInt.
    if (IsExactly(text, "--")) {
        Unassign();
        return true;
    }
    return SetInt(jsLeadingInt(text));
}

bool jsValue::SetInt(int value) {
    // At most the maximum first, then at least the minimum: the minimum wins when they cross.
    const jsValueBounds& bounds = Bounds();
    // Example: bounds 0 to 100 and value 150 give 100; crossed bounds of minimum 10 and maximum 0
    // turn 5 into max(min(5, 0), 10) = 10.
    const int limited = std::max(std::min(value, bounds.maximum), bounds.minimum);
    // Read before Reassign clears it, so an unassigned node that gets its old number back still
    // reports a change.
    const bool reassigned = m_Unassigned;
    Reassign();
    // Returns true when the stored number changes, when the request was limited (the sender is
    // told the kept value) or when the node was unassigned; otherwise false.
    if (limited == m_Value) {
        if (limited != value) {  // tell the sender the valid value
            Changed(this, 0);
            return true;
        }
        return reassigned;
    }
    // AddToUndo gets the node while it still holds its old number.
    AddToUndo(this);
    m_Value = limited;
    Changed(this, 0);
    return true;
}

int jsValue::GetInt(int) { return m_Value; }

// An integer or a string JSON value sets the number. An object goes through UpdateFromJsonObject
// together with its bounds. Other JSON types reach that function too and are ignored there.
void jsValue::UpdateFromJson(const rapidjson::Value& json) {
    if (GetNoUpdateFromJson()) return;
    if (json.IsInt()) {
        SetInt(json.GetInt());
        return;
    }
    if (json.IsString()) {
        SetString(json.GetString());
        return;
    }
    UpdateFromJsonObject(json, true);
}

void jsValue::UpdateFromJsonObject(const rapidjson::Value& json, bool withBounds) {
    if (!json.IsObject()) return;
    // Example: {"min":1,"max":9} sets the bounds and then, having no "Value" member, calls
    // SetInt(0), which the new minimum turns into 1. Members apply in their order, so a later
    // "Value" overrides an earlier one, and bounds that the table refuses stay as they were.
    int value = 0;
    // The object form of a withdrawn value ({"Value":"--", ...}, as files hold
    // it) must load back withdrawn, not as an assigned 0.
    bool valueWithdrawn = false;
    for (auto m = json.MemberBegin(); m != json.MemberEnd(); ++m) {
        const char* name = m->name.GetString();
        const bool isValue = std::strcmp(name, "Value") == 0;
        const bool isMax = std::strcmp(name, "max") == 0;
        const bool isMin = std::strcmp(name, "min") == 0;
        if (!isValue && !(withBounds && (isMax || isMin))) continue;
        int number = 0;
        if (m->value.IsString()) {
            if (IsExactly(m->value.GetString(), "--")) {
                Unassign();
                valueWithdrawn = valueWithdrawn || isValue;
                continue;
            }
            number = jsLeadingInt(m->value.GetString());
        } else if (m->value.IsInt()) {
            number = m->value.GetInt();
        } else {
            continue;
        }
        if (isValue) {
            value = number;
            // A number after an earlier "--" cancels the withdrawal.
            valueWithdrawn = false;
        } else if (isMax) {
            SetBounds(GetMin(), number, GetDefault(), true);
        } else {
            SetBounds(number, GetMax(), GetDefault(), true);
        }
    }
    // A withdrawn value stays unassigned; otherwise the number goes through SetInt and the current
    // bounds.
    if (!valueWithdrawn) SetInt(value);
}

void jsValue::SyncFromObject(jsObject* other) {
    if (m_CheckFrom && other && !m_Deleted && SameKey(this, other) && other->IsValue()) SetInt(other->GetInt(0));
}

bool jsValue::CheckFromObject(jsObject* other) {
    if (!m_CheckFrom) return true;
    // Without m_CheckFrom every node passes. With it, the key pointers, the kind and the numbers
    // must all match.
    return SameKey(this, other) && other->IsValue() && other->GetInt(0) == GetInt(0);
}

jsValue& jsValue::operator=(jsObject* node) {
    if (node) SetInt(node->GetInt(0));
    return *this;
}

jsValue& jsValue::operator=(int value) {
    SetInt(value);
    return *this;
}

jsValue& jsValue::operator+=(int delta) {
    // The sum is taken in 64 bits and clamped, so INT_MAX += 1 gives INT_MAX instead of wrapping;
    // the node's own bounds then apply in SetInt.
    SetInt(static_cast<int>(std::clamp<long long>(static_cast<long long>(m_Value) + delta, INT_MIN, INT_MAX)));
    return *this;
}

jsValue& jsValue::operator-=(int delta) {
    SetInt(static_cast<int>(std::clamp<long long>(static_cast<long long>(m_Value) - delta, INT_MIN, INT_MAX)));
    return *this;
}

jsValue* jsValue::AddRangeOutput(bool on) {
    // m_ClassBit switches Value, AppendValueText, GetNullValue and GetUndefinedValue to the object
    // form that carries min and max.
    m_ClassBit = on;
    return this;
}

void jsValue::MakeBool() {
    // The number is clamped in place, with neither undo nor Changed, and the current default is
    // kept beside the new bounds 0 and 1.
    m_Value = std::clamp(m_Value, 0, 1);
    SetBounds(0, 1, GetDefault());
}

std::string jsValue::Value() {
    // 64 bytes hold the longest range form: 26 characters of fixed text, three numbers of at most
    // 11 characters each and the zero, 60 in all.
    char text[64];
    if (m_ClassBit)
        std::snprintf(text, sizeof text, "{\"Value\":%d, \"min\":%d, \"max\":%d}", m_Value, GetMin(), GetMax());
    else
        std::snprintf(text, sizeof text, "%d", m_Value);
    return text;
}

void jsValue::AppendValue(jsStringBuffer& buffer) {
    // typeid sends subclasses, whose Value() may differ, through the base path, which appends
    // Value().
    if (typeid(*this) == typeid(jsValue))
        AppendValueText(buffer);
    else
        jsObject::AppendValue(buffer);
}

void jsValue::AppendValueText(jsStringBuffer& buffer) const {
    if (!m_ClassBit) {
        buffer += m_Value;
        return;
    }
    static constexpr char kValue[] = "{\"Value\":";
    static constexpr char kMin[] = ", \"min\":";
    static constexpr char kMax[] = ", \"max\":";
    // Subtracting one from sizeof leaves out each literal's terminating zero.
    buffer.AddString(kValue, sizeof kValue - 1);
    buffer += m_Value;
    buffer.AddString(kMin, sizeof kMin - 1);
    buffer += GetMin();
    buffer.AddString(kMax, sizeof kMax - 1);
    buffer += GetMax();
    buffer += '}';
}

std::string jsValue::GetNullValue() {
    // Only the range form differs from the base: null, or "--" in GetUndefinedValue, takes the
    // number's place while min and max are still written.
    if (!m_ClassBit) return jsObject::GetNullValue();
    char text[64];
    std::snprintf(text, sizeof text, "{\"Value\":null, \"min\":%d, \"max\":%d}", GetMin(), GetMax());
    return text;
}

std::string jsValue::GetUndefinedValue() {
    if (!m_ClassBit) return jsObject::GetUndefinedValue();
    char text[64];
    std::snprintf(text, sizeof text, "{\"Value\":\"--\", \"min\":%d, \"max\":%d}", GetMin(), GetMax());
    return text;
}

jsObject* jsValue::GetCopy(const char* name, jsObject* parent) {
    // The copy is built with the same minimum and maximum. The number is written into it directly,
    // so neither undo nor Changed sees it.
    auto* copy = new jsValue(name, parent, nullptr, GetMin(), GetMax());
    copy->m_Value = m_Value;
    return copy;
}

// ---------------------------------------------------------------------------
// jsString

jsString::jsString(jsKeyArg name, jsObject* parent, const char* typeName)
    : jsObject(name, parent, typeName ? typeName : _jsTYPE_jsString) {
    // For strings m_ClassBit means nullable; setNullable changes it.
    m_ClassBit = true;  // nullable
}

jsString::~jsString() = default;

// Unassigning also drops the text.
void jsString::OnUnassign() { m_Text.clear(); }

bool jsString::IsObject() { return false; }
bool jsString::IsString() { return true; }

std::string jsString::Escape(const char* text) {
    std::string escaped;
    if (!text) return escaped;
    escaped.reserve(std::strlen(text));
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        switch (*p) {
            case '\b': escaped += "\\b"; break;
            case '\t': escaped += "\\t"; break;
            case '\n': escaped += "\\n"; break;
            case '\f': escaped += "\\f"; break;
            case '\r': escaped += "\\r"; break;
            case '"': escaped += "\\\""; break;
            case '\\': escaped += "\\\\"; break;
            default:
                if (*p < 32) {
                    char code[8];
                    std::snprintf(code, sizeof code, "\\u%04x", *p);
                    escaped += code;
                } else if (*p <= 125) {
                    escaped += static_cast<char>(*p);
                } else {  // "~", DEL and every byte of a multi-byte character
                    escaped += '*';
                }
        }
    }
    return escaped;
}

// Counts the length of the escaped form: 2 for a quote, a backslash or a short escape, 6 for any
// other control byte and 1 otherwise, so a"b counts 4. Bytes above 125 count 1, like the '*' that
// Escape writes for them.
std::size_t jsString::StoredLength(const char* text, std::size_t length) {
    std::size_t stored = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
            stored += 2;
        } else if (c < 32) {
            stored += 6;  // \u00XX
        } else {
            stored += 1;
        }
    }
    return stored;
}

bool jsString::SetString(const char* text) {
    if (!text) text = "";
    // Compared with the stored escaped form, so a text that needs escaping is new every time.
    if (m_Text == text) return false;
    AddToUndo(this);
    Reassign();
    // An empty text on a node that is not nullable keeps the stored text and only signals the
    // change.
    if (*text == 0 && !m_ClassBit) {
        Changed(this, 0);
        return true;
    }
    m_Text = Escape(text);
    Changed(this, 0);
    return true;
}

// An empty text reads as 0 without parsing.
int jsString::GetInt(int) { return m_Text.empty() ? 0 : jsLeadingInt(m_Text.c_str()); }

void jsString::SyncFromObject(jsObject* other) {
    if (m_CheckFrom && SameKey(this, other) && other->IsString()) SetString(other->Value().c_str());
}

bool jsString::CheckFromObject(jsObject* other) {
    if (!m_CheckFrom) return true;
    return SameKey(this, other) && other->IsString() && other->Value() == Value();
}

std::string jsString::Value() { return m_Text; }

// m_Text is held already escaped, so the exact class copies it as it is.
void jsString::AppendValue(jsStringBuffer& buffer) {
    if (typeid(*this) == typeid(jsString))
        buffer.AddString(m_Text.data(), static_cast<unsigned>(m_Text.size()));
    else
        jsObject::AppendValue(buffer);
}

jsObject* jsString::GetCopy(const char* name, jsObject* parent) {
    auto* copy = new jsString(name, parent);
    copy->m_Text = m_Text;
    return copy;
}

void jsString::setNullable(bool nullable) { m_ClassBit = nullable; }

jsString& jsString::operator=(const char* text) {
    SetString(text);
    return *this;
}

jsString& jsString::operator=(const std::string& text) {
    SetString(text.c_str());
    return *this;
}

// ---------------------------------------------------------------------------
// jsBool

jsBool::jsBool(const char* name, jsObject* parent, const char* typeName)
    : jsObject(name, parent, typeName ? typeName : _jsTYPE_jsBool) {}

jsBool::~jsBool() = default;

bool jsBool::IsObject() { return false; }
bool jsBool::IsBool() { return true; }

bool jsBool::SetBool(bool value) {
    // An equal value returns false and signals nothing.
    if (value == m_Value) return false;
    AddToUndo(this);
    m_Value = value;
    Changed(this, 0);
    return true;
}

void jsBool::SyncFromObject(jsObject* other) {
    if (m_CheckFrom && SameKey(this, other) && other->IsBool()) std::printf("Bool: to be implemented...");
}

bool jsBool::CheckFromObject(jsObject* other) {
    if (!SameKey(this, other) || !other->IsBool()) return false;
    std::printf("Bool: to be implemented...");
    return true;
}

std::string jsBool::Value() { return m_Value ? "true" : "false"; }

void jsBool::AppendValue(jsStringBuffer& buffer) {
    if (typeid(*this) != typeid(jsBool))
        jsObject::AppendValue(buffer);
    else if (m_Value)
        buffer.AddString("true", 4);
    else
        buffer.AddString("false", 5);
}

jsObject* jsBool::GetCopy(const char* name, jsObject* parent) {
    auto* copy = new jsBool(name, parent);
    copy->m_Value = m_Value;
    return copy;
}

jsBool& jsBool::operator=(bool value) {
    SetBool(value);
    return *this;
}

// ---------------------------------------------------------------------------
// jsUuid

jsUuid::jsUuid(const char* name, jsObject* parent, const char* typeName)
    : jsObject(name, parent, typeName ? typeName : _jsTYPE_jsUuid) {}

jsUuid::~jsUuid() = default;

bool jsUuid::IsObject() { return false; }
bool jsUuid::IsString() { return true; }

// Writes 36 lowercase hex digits and dashes plus the zero, hence the limit of 37; the callers here
// pass 40-byte buffers.
void jsUuid::Format(const Uuid& v, char* text) {
    std::snprintf(text, 37, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned>(v.Data1),
                  unsigned{v.Data2}, unsigned{v.Data3}, unsigned{v.Data4[0]}, unsigned{v.Data4[1]},
                  unsigned{v.Data4[2]}, unsigned{v.Data4[3]}, unsigned{v.Data4[4]}, unsigned{v.Data4[5]},
                  unsigned{v.Data4[6]}, unsigned{v.Data4[7]});
}

bool jsUuid::SetString(const char* text) {
    Uuid value;
    if (text) {
        unsigned data1 = 0;
        unsigned short data2 = 0, data3 = 0;
        unsigned char d[8] = {};
        // Fields that sscanf does not reach keep their zero, so a partial text yields a value with
        // its tail zeroed; the result of sscanf is not checked.
        std::sscanf(text, "%8x-%4hx-%4hx-%2hhx%2hhx-%2hhx%2hhx%2hhx%2hhx%2hhx%2hhx", &data1, &data2, &data3, &d[0],
                    &d[1], &d[2], &d[3], &d[4], &d[5], &d[6], &d[7]);
        value.Data1 = data1;
        value.Data2 = data2;
        value.Data3 = data3;
        std::memcpy(value.Data4, d, sizeof d);
    }
    // An equal value changes nothing, not even the unassigned state.
    if (value == m_Value) return false;
    m_Value = value;
    Reassign();
    Changed(this, 0);
    return true;
}

std::string jsUuid::Value() {
    char text[40];
    Format(m_Value, text);
    return text;
}

void jsUuid::AppendValue(jsStringBuffer& buffer) {
    if (typeid(*this) != typeid(jsUuid)) {
        jsObject::AppendValue(buffer);
        return;
    }
    char text[40];
    Format(m_Value, text);
    buffer.AddString(text, 36);
}

jsUuid& jsUuid::operator=(const char* text) {
    SetString(text);
    return *this;
}

jsUuid& jsUuid::operator=(const std::string& text) {
    SetString(text.c_str());
    return *this;
}

jsUuid& jsUuid::operator=(const Uuid& value) {
    // Unlike SetString, this clears the unassigned state even when the value is equal; Changed
    // follows only for a new value.
    Reassign();
    if (!(value == m_Value)) {
        m_Value = value;
        Changed(this, 0);
    }
    return *this;
}

bool jsUuid::operator==(const std::string& text) const {
    char formatted[40];
    Format(m_Value, formatted);
    // Compares against the lowercase text that Format writes, so an upper-case text does not
    // match.
    return text == formatted;
}

// ---------------------------------------------------------------------------
// jsIpAddress

jsIpAddress::jsIpAddress(const char* name, jsObject* parent, const char* typeName)
    : jsObject(name, parent, typeName ? typeName : _jsTYPE_jsIpAddress) {}

jsIpAddress::~jsIpAddress() = default;

bool jsIpAddress::IsObject() { return false; }
bool jsIpAddress::IsValue() { return true; }
bool jsIpAddress::IsString() { return true; }

bool jsIpAddress::SetInt(int address) {
    // The address is held as an unsigned with the first dotted part in the top byte; the int only
    // carries its bits.
    const unsigned value = static_cast<unsigned>(address);
    if (value == m_Address) return false;
    AddToUndo(this);
    m_Address = value;
    Changed(this, 0);
    return true;
}

bool jsIpAddress::SetString(const char* text) {
    unsigned address = 0;
    // A text that does not parse returns false and keeps the address.
    if (!ParseIpv4(text, address)) return false;
    return SetInt(static_cast<int>(address));
}

int jsIpAddress::GetInt(int) { return static_cast<int>(m_Address); }

std::string jsIpAddress::Value() {
    // 20 bytes hold the longest form, 15 characters and the zero.
    char text[20];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", m_Address >> 24, (m_Address >> 16) & 0xFF, (m_Address >> 8) & 0xFF,
                  m_Address & 0xFF);
    return text;
}

void jsIpAddress::AppendValue(jsStringBuffer& buffer) {
    if (typeid(*this) != typeid(jsIpAddress)) {
        jsObject::AppendValue(buffer);
        return;
    }
    // Writes the four bytes from the top down as decimal numbers with dots between them.
    for (int shift = 24; shift >= 0; shift -= 8) {
        buffer += static_cast<int>((m_Address >> shift) & 0xFF);
        if (shift) buffer += '.';
    }
}

jsIpAddress& jsIpAddress::operator=(int address) {
    SetInt(address);
    return *this;
}

jsIpAddress& jsIpAddress::operator=(const char* text) {
    SetString(text);
    return *this;
}

jsIpAddress& jsIpAddress::operator=(const std::string& text) {
    SetString(text.c_str());
    return *this;
}

// ---------------------------------------------------------------------------
// jsBase64

jsBase64::jsBase64(const char* name, jsObject* parent, const char* typeName)
    : jsObject(name, parent, typeName ? typeName : _jsTYPE_jsBase64) {}

jsBase64::~jsBase64() = default;

bool jsBase64::IsObject() { return false; }
bool jsBase64::IsString() { return true; }

bool jsBase64::SetString(const char* text) {
    if (!text) text = "";
    // Stored exactly as given, without a check that it is Base64.
    if (m_Text == text) return false;
    Reassign();
    m_Text = text;
    Changed(this, 0);
    return true;
}

void jsBase64::setValue(const char* text) { SetString(text); }

void jsBase64::SyncFromObject(jsObject* other) {
    if (m_CheckFrom && SameKey(this, other) && other->IsString()) SetString(other->Value().c_str());
}

bool jsBase64::CheckFromObject(jsObject* other) {
    if (!m_CheckFrom) return true;
    return SameKey(this, other) && other->IsString() && other->Value() == Value();
}

std::string jsBase64::Value() { return m_Text; }

void jsBase64::AppendValue(jsStringBuffer& buffer) {
    // The text is stored unchecked, so it may hold what a JSON string must
    // escape; Base64 itself never does and is copied as it is.
    if (typeid(*this) == typeid(jsBase64))
        buffer.AddEscaped(m_Text.data(), static_cast<unsigned>(m_Text.size()));
    else
        jsObject::AppendValue(buffer);
}

int jsBase64::FromBinary(const unsigned char* bytes, unsigned count) {
    // The encoded length is 4 times count / 3 rounded up, at most 4 * (count / 3) + 4, and one
    // more byte holds the zero. For 4 bytes that is 9 bytes of room for 8 characters.
    std::vector<char> text(4 * (size_t{count} / 3) + 5);
    const int length = Base64::Encode(bytes, count, text.data(), static_cast<unsigned>(text.size()));
    // When encoding fails, the text stays unchanged and 0 is returned.
    if (length < 0) return 0;
    setValue(text.data());
    return length;
}

int jsBase64::FromString(const std::string& bytes) {
    return FromBinary(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size()));
}

jsBase64& jsBase64::operator=(const std::string& bytes) {
    FromString(bytes);
    return *this;
}

unsigned jsBase64::ToBinary(unsigned char* bytes, unsigned capacity) {
    const int count = Base64::Decode(m_Text.c_str(), static_cast<unsigned>(m_Text.size()), bytes, capacity);
    // A failed decode prints a message and reports 0 bytes.
    if (count < 0) {
        std::printf("Error decoding from B64\n");
        return 0;
    }
    return static_cast<unsigned>(count);
}

const char* jsBase64::ToString(const char* suffix) {
    const size_t suffixLength = suffix ? std::strlen(suffix) : 0;
    // Room for the decoded bytes (never more than the text's length), the suffix and the zero.
    const size_t needed = m_Text.size() + 1 + suffixLength;
    // The buffer only grows, rounded up to a multiple of 256 beyond the need: needed 300 gives
    // (300 + 256) & ~255 = 512.
    if (static_cast<size_t>(m_DecodedSize) < needed) {
        m_DecodedSize = static_cast<int>((needed + 256) & ~size_t{0xFF});
        m_Decoded.reset(new char[static_cast<size_t>(m_DecodedSize)]);
    }
    // Decoding may fill the buffer except the room kept for the suffix and the zero.
    const unsigned capacity = static_cast<unsigned>(static_cast<size_t>(m_DecodedSize) - suffixLength - 1);
    int count = Base64::Decode(m_Text.c_str(), static_cast<unsigned>(m_Text.size()),
                               reinterpret_cast<unsigned char*>(m_Decoded.get()), capacity);
    // After a failed decode, only the suffix is left.
    if (count < 0) {
        std::printf("Error decoding string from B64\n");
        count = 0;
    }
    if (suffixLength) std::memcpy(m_Decoded.get() + count, suffix, suffixLength);
    m_DecodedLength = count + static_cast<int>(suffixLength);
    m_Decoded[static_cast<size_t>(m_DecodedLength)] = 0;
    // The text lives in the node's own buffer, with m_DecodedLength holding its length; a later
    // call that needs a larger buffer frees this one.
    return m_Decoded.get();
}

// A null text never matches; otherwise the stored text is compared as it is.
bool jsBase64::compare(const char* text) const { return text && m_Text == text; }

// ---------------------------------------------------------------------------
// jsArray

jsArray::jsArray(const char* name, jsObject* parent, const char* typeName)
    : jsObject(name, parent, typeName ? typeName : _jsTYPE_jsArray) {}

jsArray::~jsArray() = default;

bool jsArray::IsArray() { return true; }

bool jsArray::GetJsonChildren(jsStringBuffer& buffer, int indent, bool changedOnly, bool clearChanged, unsigned mask,
                              int depth) {
    // At depth 0 nothing is written and false is returned.
    if (depth == 0) return false;
    jsonArrayWriter list(buffer, indent, true);
    // Elements carry no keys. Each child that passes the mask and changed filter is written as its
    // undefined form when unassigned, its null form when deleted, and its value otherwise.
    for (jsObject* c = GetFirstChild(); c; c = c->GetNext()) {
        if (!c->SelectForJson(mask, changedOnly, clearChanged)) continue;
        jsStringBuffer& element = list.Next();
        if (c->IsUnassigned())
            element += c->GetUndefinedValue();
        else if (c->IsDeleted())
            element += c->GetNullValue();
        else
            c->AppendValue(element);
    }
    // The writer's Close gives the result.
    return list.Close();
}

// ---------------------------------------------------------------------------
// jsStaticString, jsIntegerString

void jsStaticString::Set(const char* text) {
    if (!text) text = "";
    const unsigned length = static_cast<unsigned>(std::strlen(text)) + 1;
    // m_Length holds the latest text's length with its zero, not the buffer's size, so a longer
    // text after a shorter one allocates anew.
    if (m_Length < length) m_Text.reset(new char[length]);
    std::memcpy(m_Text.get(), text, length);
    m_Length = length;
}

bool jsStaticString::Compare(const char* text) const {
    // A holder that was never set (length 0) matches every text; a null text compares as empty.
    return m_Length == 0 || std::strcmp(m_Text.get(), text ? text : "") == 0;
}

// The decimal form is written once, bounded by the array's size.
jsIntegerString::jsIntegerString(int value) { std::snprintf(m_Text, sizeof m_Text, "%d", value); }
