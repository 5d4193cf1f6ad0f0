/*
 * Compares two JSON configurations section by section and turns the differences into a short,
 * readable summary, an optional list of changed paths with their compact JSON values, or both. For
 * each entry of kSections, Walker walks the old and new section side by side and appends one Leaf
 * per changed value, with its path stored in a shared pool of names. SummaryWriter then turns that
 * section's range of leaves into lines, keeping to the per-kind limits in the options. A list of
 * path changes can also be rebuilt into two partial documents, given member names from the live
 * tree, and compared the same way. OV5comparisonJson writes a result as JSON within a path count
 * and a byte budget.
 */
#include "OV5configCompare.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "OV5config.h"
#include "jsJson.h"

// Named, so that files compiled together with this one (unity builds) keep
// their own helpers apart from these.
namespace ov5configcompare {
namespace {

using Value = rapidjson::Value;
using std::string_view;

// Builds the view from the stored length rather than up to the first NUL, so a name with an
// embedded NUL is compared whole.
string_view Name(const Value::Member& member) { return {member.name.GetString(), member.name.GetStringLength()}; }
string_view Text(const Value& value) { return {value.GetString(), value.GetStringLength()}; }

enum class Kind { kSettings, kUsers, kGroups, kRooms, kTemplates, kDashboards, kScripts, kDevices, kPools };

// Describes one top-level member of a configuration: key is its name in the root object, and
// singular and plural are the words the summary uses for its members.
struct Section {
    const char* key;
    Kind kind;
    const char* singular;
    const char* plural;
    // Members whose content a front end shapes at will: below a member's own
    // fields every name is content, none is live state.
    bool freeForm;
};

// In the order of the model, which is the order of the summary.
constexpr Section kSections[] = {
    {"Settings", Kind::kSettings, "setting", "settings", false},
    {"Users", Kind::kUsers, "user", "users", false},
    {"Groups", Kind::kGroups, "group", "groups", false},
    {"Rooms", Kind::kRooms, "room", "rooms", false},
    {"Templates", Kind::kTemplates, "template", "templates", true},
    {"Dashboards", Kind::kDashboards, "dashboard", "dashboards", true},
    {"Scripts", Kind::kScripts, "script", "scripts", false},
    {"Devices", Kind::kDevices, "device", "devices", false},
    {"WirelessPools", Kind::kPools, "wireless pool", "wireless pools", false},
};

// Live state the devices and the server keep up to date, and the lists the
// server derives from the rest; none of it is configured.
constexpr string_view kLiveKeys[] = {
    "keys",     "badge",      "status",  "members", "memberState", "talkState", "listenState", "callState",
    "cueState", "audioLevel", "devices", "items",   "usage",       "myId",      "Talk",
};

// Bookkeeping of the settings that every save or compilation moves.
constexpr string_view kSettingsStamps[] = {"savedAtTimestamp", "binaryTimestamp"};

// Values compared but never shown.
struct Hidden {
    // Matched only against a member directly under Settings, never deeper.
    string_view key;
    const char* summary;  // the summary's line; null: no line of its own
};
// A changed value is reported by the entry's summary line, never by its content; an entry with a
// null summary, such as ConfigPasswordSet, changes without any line of its own.
constexpr Hidden kHiddenSettings[] = {
    {"ConfigPassword", "configuration password changed"},
    {"AdminPassword", "admin password changed"},
    {"ConfigPasswordSet", nullptr},
    {"AdminPasswordSet", nullptr},
};
// Carries its own quotes because OV5comparisonJson inserts old and new values as raw JSON, so the
// mask must already be a valid JSON string.
constexpr const char* kHiddenValue = "\"(hidden)\"";

// Linear scan, which is enough for the short fixed lists it is used with.
template <size_t N>
bool OneOf(string_view name, const string_view (&names)[N]) {
    for (string_view candidate : names)
        if (candidate == name) return true;
    return false;
}

// Exact, case-sensitive match; returns null for any key not in kHiddenSettings.
const Hidden* FindHidden(string_view key) {
    for (const Hidden& hidden : kHiddenSettings)
        if (hidden.key == key) return &hidden;
    return nullptr;
}

// A value written as an object: an identifier {"Type":..,"Id":..} or a
// value with its range {"Value":..,"min":..,"max":..}. Compared whole.
bool IsValueObject(const Value& value) {
    // Any object with a "Value" member counts, whatever else it holds, but an identifier only
    // counts with exactly Type and Id; one with an extra member is walked member by member
    // instead.
    if (!value.IsObject()) return false;
    if (value.HasMember("Value")) return true;
    return value.MemberCount() == 2 && value.HasMember("Type") && value.HasMember("Id");
}

// One changed value; its path lies in the walk's pool of names.
struct Leaf {
    // Index of the leaf's first name in the walk's pool; count is how many names follow, so a
    // change at Users/5/Name has count 3.
    std::uint32_t start;
    std::uint32_t count;
    const Value* before;  // null: new
    const Value* after;   // null: gone
};

// Walks two documents side by side and notes every changed value.
class Walker {
public:
    // Views into the documents' member names and the section keys, so both documents must outlive
    // every use of the pool and the leaves.
    std::vector<string_view> pool;
    std::vector<Leaf> leaves;
    // The names from the section key down to the object being walked; DiffObjects pushes and pops
    // around each member.
    std::vector<string_view> path;

    // The leaf takes the pool's size before the current path is copied in, so its start points at
    // that copy.
    void Add(const Value* before, const Value* after) {
        leaves.push_back(
            {static_cast<std::uint32_t>(pool.size()), static_cast<std::uint32_t>(path.size()), before, after});
        pool.insert(pool.end(), path.begin(), path.end());
    }

    // Recurses only when both sides are plain objects; arrays, value objects and a type change,
    // such as an object replaced by a number, become a single leaf compared whole with rapidjson's
    // deep equality.
    void Diff(const Value& before, const Value& after, const Section& section) {
        if (before.IsObject() && after.IsObject() && !IsValueObject(before) && !IsValueObject(after)) {
            DiffObjects(before, after, section);
        } else if (before != after) {
            Add(&before, &after);
        }
    }

    // Two passes: each member of the older object is matched by name to an unmatched member of the
    // newer one, and every newer member left unmatched is reported as added.
    void DiffObjects(const Value& before, const Value& after, const Section& section) {
        // In free-form sections live keys are skipped only in the section object itself (path size
        // 1) and in a member's own fields (size 2); deeper names are content and are compared.
        const bool skipLive = !section.freeForm || path.size() <= 2;
        // Timestamps are ignored only directly under Settings, not inside its nested objects.
        const bool settings = section.kind == Kind::kSettings && path.size() == 1;
        const auto skipped = [&](string_view name) {
            return (skipLive && OneOf(name, kLiveKeys)) || (settings && OneOf(name, kSettingsStamps));
        };
        const size_t count = after.MemberCount();
        const size_t depth = path.size();
        // The list of lists only grows, so it can be reused across walks and levels without
        // reallocating each time.
        if (m_Matched.size() <= depth) m_Matched.resize(depth + 1);
        m_Matched[depth].assign(count, 0);
        // Deeper levels may grow the list of lists, which moves this level's:
        // it is always taken anew.
        const auto matched = [&](size_t k) -> char& { return m_Matched[depth][k]; };
        const auto nameAt = [&](size_t k) { return Name(after.MemberBegin()[k]); };
        // Built only when an object has more than 16 members and the cursor misses; emplace keeps
        // the first position of a repeated name.
        std::unordered_map<string_view, size_t> index;  // built once the orders part
        const auto find = [&](string_view name) -> size_t {
            // Small objects are searched linearly over unmatched members; count stands for "not
            // found".
            if (count <= 16) {
                for (size_t k = 0; k < count; ++k)
                    if (!matched(k) && nameAt(k) == name) return k;
                return count;
            }
            if (index.empty()) {
                for (size_t k = 0; k < count; ++k) index.emplace(nameAt(k), k);
            }
            const auto found = index.find(name);
            // A name already matched is treated as absent, so the member is reported as removed
            // rather than compared twice.
            return found == index.end() || matched(found->second) ? count : found->second;
        };
        // One past the last match. For old a,b,c against new a,x,b,c: a matches at 0, b misses x
        // at 1, is found at 2, and the cursor moves to 3 so c matches without a search.
        size_t cursor = 0;
        for (auto member = before.MemberBegin(); member != before.MemberEnd(); ++member) {
            const string_view name = Name(*member);
            // A skipped name is neither compared nor reported; the second pass skips the same name
            // on the newer side.
            if (skipped(name)) continue;
            // Both sides are written in the tree's order: the next member is
            // nearly always the one at the cursor.
            const size_t k = cursor < count && !matched(cursor) && nameAt(cursor) == name ? cursor : find(name);
            // Pushed before recursing so that every leaf noted below carries this member's name.
            path.push_back(name);
            if (k < count) {
                matched(k) = 1;
                cursor = k + 1;
                Diff(member->value, after.MemberBegin()[k].value, section);
            } else {
                // A removed member is noted once with its whole value and is not walked further.
                Add(&member->value, nullptr);
            }
            path.pop_back();
        }
        // Newer members left unmatched are noted as added, in the newer object's order.
        for (size_t k = 0; k < count; ++k) {
            if (matched(k) || skipped(nameAt(k))) continue;
            path.push_back(nameAt(k));
            Add(nullptr, &after.MemberBegin()[k].value);
            path.pop_back();
        }
    }

private:
    // Which members of the newer object have been met, one list per depth.
    std::vector<std::vector<char>> m_Matched;
};

// ---- the summary's words ----

// A text of the configuration shown in a line: quoted, control characters
// replaced, long texts cut.
std::string Quoted(string_view text) {
    // Texts are cut to 60 bytes: a 70-byte text shows its first 60 bytes followed by "..." inside
    // the quotes.
    constexpr size_t kLongest = 60;
    std::string out = "\"";
    for (size_t i = 0; i < text.size() && i < kLongest; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Control bytes and DEL become '?', so a configured text cannot break the line it is shown
        // in.
        out += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    }
    if (text.size() > kLongest) out += "...";
    out += '"';
    return out;
}

// Linear search by name; returns null when `object` is no object or has no such member.
const Value* Member(const Value& object, string_view name) {
    if (!object.IsObject()) return nullptr;
    for (auto member = object.MemberBegin(); member != object.MemberEnd(); ++member)
        if (Name(*member) == name) return &member->value;
    return nullptr;
}

const Value* StringMember(const Value& object, string_view name) {
    const Value* value = Member(object, name);
    return value != nullptr && value->IsString() ? value : nullptr;
}

// Accepts an integer or a string that jsonMemberNumber reads. A result of 0 is accepted only when
// the text is exactly "0", so other texts that read as 0 are rejected.
bool IntOf(const Value* value, long long& out) {
    if (value == nullptr) return false;
    if (value->IsInt64()) {
        out = value->GetInt64();
        return true;
    }
    if (value->IsString()) {
        const string_view text = Text(*value);
        const long long number = jsonMemberNumber(text.data(), text.size());
        if (number == 0 && text != "0") return false;
        out = number;
        return true;
    }
    return false;
}

// The configurations a line speaks of: names are taken from the side the
// value belongs to.
struct Sides {
    // Kept by reference; both roots must outlive the SummaryWriter that uses them.
    const Value& before;
    const Value& after;
};

// How a user, group or room is called in `root`.
std::string ObjectName(const Value& root, const char* collection, const char* kind, long long number) {
    // Members are keyed by their number as decimal text. Number 7 with Name "Ann" gives `user
    // "Ann"`, and without a Name it gives `user 7`.
    const std::string key = std::to_string(number);
    const Value* members = Member(root, collection);
    const Value* object = members != nullptr ? Member(*members, key) : nullptr;
    const Value* name = object != nullptr ? StringMember(*object, "Name") : nullptr;
    if (name != nullptr) return std::string(kind) + " " + Quoted(Text(*name));
    return std::string(kind) + " " + key;
}

// An identifier {"Type":..,"Id":..}; empty when it names nothing.
std::string IdentifierText(const Value& id, const Value& root) {
    const Value* typeValue = Member(id, "Type");
    const Value* idValue = Member(id, "Id");
    // Any string in Type or Id reads as "unset" before numbers are tried, so the string branch of
    // IntOf is never reached from here.
    if ((typeValue != nullptr && typeValue->IsString()) || (idValue != nullptr && idValue->IsString())) return "unset";
    long long type = 0;
    long long number = 0;
    // An Id of 0 or an unreadable Type or Id names nothing, and the caller words that case itself.
    if (!IntOf(typeValue, type) || !IntOf(idValue, number) || number == 0) return std::string();
    switch (type) {
        case 1: return ObjectName(root, "Users", "user", number);
        case 2: return ObjectName(root, "Groups", "group", number);
        case 3: return ObjectName(root, "Rooms", "room", number);
        // Type 4 has a fixed text, and any type other than 1 to 4 gives an empty string.
        case 4: return "the reserved source";
        default: return std::string();
    }
}

bool IsIdentifier(const Value* value) {
    // Unlike IsValueObject, extra members beside Type and Id are allowed here.
    return value != nullptr && value->IsObject() && value->HasMember("Type") && value->HasMember("Id");
}

// A value as a line shows it; empty for lists and objects, which a line only
// says changed.
std::string ValueText(const Value* value, const Value& root) {
    if (value == nullptr) return std::string();
    // The string "--" reads as unset; any other string is shown quoted and cut.
    if (value->IsString()) return Text(*value) == "--" ? std::string("unset") : Quoted(Text(*value));
    // Checked before the unsigned case, so only integers above the int64 range use GetUint64; any
    // other number is written by jsonCompact.
    if (value->IsInt64()) return std::to_string(value->GetInt64());
    if (value->IsUint64()) return std::to_string(value->GetUint64());
    if (value->IsNumber()) return jsonCompact(*value);
    if (value->IsBool()) return value->GetBool() ? "true" : "false";
    if (value->IsNull()) return "null";
    if (IsIdentifier(value)) {
        const std::string text = IdentifierText(*value, root);
        return text.empty() ? std::string("none") : text;
    }
    // A value with a range shows only its Value: {"Value":5,"min":0,"max":10} shows as 5.
    if (const Value* inner = value->IsObject() ? Member(*value, "Value") : nullptr) return ValueText(inner, root);
    return std::string();
}

// Joins names with '/': Channels, 3, Assign gives "Channels/3/Assign".
std::string Joined(const string_view* names, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) out += '/';
        out.append(names[i]);
    }
    return out;
}

// "<subject>: <what> changed from <old> to <new>", or added, removed, changed.
std::string ChangeLine(const std::string& subject, const std::string& what, const Leaf& leaf, const Sides& sides) {
    // An empty subject leaves only `what`, as settings lines use.
    const std::string prefix = subject.empty() ? what : subject + ": " + what;
    if (leaf.before == nullptr) return prefix + " added";
    if (leaf.after == nullptr) return prefix + " removed";
    const std::string from = ValueText(leaf.before, sides.before);
    const std::string to = ValueText(leaf.after, sides.after);
    // When either side is a list or a plain object, no values are quoted. Otherwise user "Ann"
    // with Volume going from 3 to 5 reads `user "Ann": Volume changed from 3 to 5`.
    if (from.empty() || to.empty()) return prefix + " changed";
    return prefix + " changed from " + from + " to " + to;
}

// The line for an identifier that says what something is assigned to.
std::string AssignLine(const std::string& subject, const Leaf& leaf, const Sides& sides, const char* assigned,
                       const char* unassigned) {
    // Returns empty when the value is gone or is no identifier, so the caller falls back to
    // ChangeLine.
    if (leaf.after == nullptr || !IsIdentifier(leaf.after)) return std::string();
    const std::string target = IdentifierText(*leaf.after, sides.after);
    // A Type or Id given as a string still has a non-empty target, so the line reads "assigned to
    // unset".
    if (target.empty()) return subject + " " + unassigned;
    return subject + " " + assigned + " " + target;
}

// Lowers ASCII letters only; other bytes pass unchanged.
std::string Lower(string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// One member of a collection as the summary names it.
struct MemberLabel {
    std::string label;  // user "Ann", device 00E00001
    std::string owner;  // "Ann", device 00E00001: what "channel 3 of" is followed by
};

// Devices are always called by their key and any Name is ignored. Other members prefer the newer
// Name, then the older one, then the key: user 5 named "Ann" gives label `user "Ann"` and owner
// `"Ann"`.
MemberLabel LabelOf(const Section& section, string_view key, const Value* before, const Value* after) {
    if (section.kind == Kind::kDevices) {
        const std::string device = "device " + std::string(key);
        return {device, device};
    }
    const Value* name = after != nullptr ? StringMember(*after, "Name") : nullptr;
    if (name == nullptr && before != nullptr) name = StringMember(*before, "Name");
    const std::string owner = name != nullptr ? Quoted(Text(*name)) : std::string(key);
    return {std::string(section.singular) + " " + owner, owner};
}

// The lines of one changed member: its changed values, `path` relative to the member.
std::vector<std::string> MemberLines(const Section& section, const MemberLabel& label, const Value* oldMember,
                                     const std::vector<string_view>& pool, const Leaf* leaves, size_t count,
                                     const Sides& sides) {
    std::vector<std::string> lines;
    // Only users and devices carry channels and settings that name assignments.
    const bool hasUser = section.kind == Kind::kUsers || section.kind == Kind::kDevices;
    for (size_t i = 0; i < count; ++i) {
        const Leaf& leaf = leaves[i];
        const string_view* names = pool.data() + leaf.start + 2;  // below the section and the member
        // Every collection leaf has at least the section and member names, so depth cannot
        // underflow.
        const size_t depth = leaf.count - 2;
        std::string line;
        if (depth == 0) {
            // A member that is no object on one side: replaced whole.
            lines.push_back(label.label + " replaced");
            continue;
        }
        // Only a Name that is still a string is worded as a rename.
        if (depth == 1 && names[0] == "Name" && leaf.after != nullptr && leaf.after->IsString()) {
            const Value* oldName = oldMember != nullptr ? StringMember(*oldMember, "Name") : nullptr;
            const std::string newName = Quoted(Text(*leaf.after));
            // Other kinds show the old name because the label already carries the new one, which
            // would read `user "New" renamed to "New"`.
            if (oldName == nullptr)
                line = label.label + " renamed to " + newName;
            else if (section.kind == Kind::kDevices)
                line = label.label + " renamed from " + Quoted(Text(*oldName)) + " to " + newName;
            else
                line = std::string(section.singular) + " " + Quoted(Text(*oldName)) + " renamed to " + newName;
        } else if (hasUser && depth == 3 && names[0] == "Channels") {
            const std::string channel = "channel " + std::string(names[1]) + " of " + label.owner;
            if (names[2] == "Assign")
                line = AssignLine(channel, leaf, sides, "assigned to", "unassigned");
            else if (names[2] == "Override")
                line = AssignLine(channel, leaf, sides, "overridden by", "no longer overridden");
            if (line.empty()) line = ChangeLine(channel, std::string(names[2]), leaf, sides);
        } else if (hasUser && depth >= 2 && names[0] == "Channels") {
            line = ChangeLine(label.label, "channel " + std::string(names[1]), leaf, sides);
        } else if (hasUser && depth == 3 && names[0] == "SpecialChannels") {
            // The special channel's key is lowered and used as the channel's name.
            const std::string channel = Lower(names[1]) + " channel of " + label.owner;
            if (names[2] == "Assign") line = AssignLine(channel, leaf, sides, "assigned to", "unassigned");
            if (line.empty()) line = ChangeLine(channel, std::string(names[2]), leaf, sides);
        } else if (hasUser && depth == 2 && names[0] == "Settings" && names[1] == "RoomId") {
            line = AssignLine(label.label, leaf, sides, "placed in", "taken out of its room");
        } else if (section.kind == Kind::kUsers && depth >= 2 && names[0] == "DeviceProfiles") {
            // The rest of the path below the profile becomes `what`; at depth 2 this line is
            // replaced with one naming the whole profile.
            line = ChangeLine("profile " + std::string(names[1]) + " of " + label.owner, Joined(names + 2, depth - 2),
                              leaf, sides);
            if (depth == 2) line = ChangeLine(label.label, "profile " + std::string(names[1]), leaf, sides);
        } else if (section.kind == Kind::kDevices && depth == 1 && names[0] == "UserId") {
            line = AssignLine(label.label, leaf, sides, "given", "given no user");
        }
        // Any leaf no rule above worded is shown with its full path below the member.
        if (line.empty()) line = ChangeLine(label.label, Joined(names, depth), leaf, sides);
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string SettingLine(const Leaf& leaf, const std::vector<string_view>& pool, const Sides& sides, bool& shown) {
    // Names below the section key "Settings".
    const string_view* names = pool.data() + leaf.start + 1;
    const size_t depth = leaf.count - 1;
    shown = true;
    // A hidden setting sets `shown` false when it has no summary line, so the caller drops it.
    if (const Hidden* hidden = depth == 1 ? FindHidden(names[0]) : nullptr) {
        shown = hidden->summary != nullptr;
        return shown ? hidden->summary : std::string();
    }
    if (depth == 1 && names[0] == "Name" && leaf.before != nullptr && leaf.after != nullptr &&
        leaf.before->IsString() && leaf.after->IsString())
        return "configuration renamed from " + Quoted(Text(*leaf.before)) + " to " + Quoted(Text(*leaf.after));
    // A setting A/B going from 1 to 2 reads `setting A/B changed from 1 to 2`.
    return ChangeLine(std::string(), "setting " + Joined(names, depth), leaf, sides);
}

// Appends lines for one section at a time from a range [first, last) of the walk's leaves, which
// must all belong to that section.
class SummaryWriter {
public:
    SummaryWriter(const Walker& walk, const Sides& sides, const OV5compareOptions& options,
                  std::vector<std::string>& summary)
        : m_Walk(walk), m_Sides(sides), m_Options(options), m_Summary(summary) {}

    // Once the limit is reached, every remaining leaf is counted as "more", including ones that
    // would have given no line.
    void Settings(size_t first, size_t last) {
        size_t lines = 0;
        size_t more = 0;
        for (size_t i = first; i < last; ++i) {
            bool shown = false;
            if (lines >= m_Options.linesPerKind) {
                ++more;
                continue;
            }
            std::string line = SettingLine(m_Walk.leaves[i], m_Walk.pool, m_Sides, shown);
            if (!shown) continue;
            m_Summary.push_back(std::move(line));
            ++lines;
        }
        if (more > 0) m_Summary.push_back("... and " + std::to_string(more) + " more settings changed");
    }

    // A member's leaves lie next to each other because DiffObjects finishes one member before the
    // next. Whole members added or deleted are gathered apart and reported after the changed ones.
    void Collection(const Section& section, size_t first, size_t last) {
        std::vector<const Leaf*> added;
        std::vector<const Leaf*> deleted;
        size_t lines = 0;
        size_t moreMembers = 0;
        size_t i = first;
        while (i < last) {
            const Leaf& leaf = m_Walk.leaves[i];
            const string_view key = m_Walk.pool[leaf.start + 1];
            // A leaf at depth 2 with one side missing is a whole member added or deleted; it does
            // not count against the line limit.
            if (leaf.count == 2 && (leaf.before == nullptr || leaf.after == nullptr)) {
                (leaf.before == nullptr ? added : deleted).push_back(&leaf);
                ++i;
                continue;
            }
            size_t end = i + 1;
            // Groups the following leaves that lie below the same member key into one run.
            while (end < last && m_Walk.leaves[end].count > 2 && m_Walk.pool[m_Walk.leaves[end].start + 1] == key)
                ++end;
            // Past the limit a member's lines are not built; it is only counted.
            if (lines >= m_Options.linesPerKind) {
                ++moreMembers;
                i = end;
                continue;
            }
            const Value* oldMembers = Member(m_Sides.before, section.key);
            const Value* newMembers = Member(m_Sides.after, section.key);
            const Value* oldMember = oldMembers != nullptr ? Member(*oldMembers, key) : nullptr;
            const Value* newMember = newMembers != nullptr ? Member(*newMembers, key) : nullptr;
            const MemberLabel label = LabelOf(section, key, oldMember, newMember);
            std::vector<std::string> memberLines =
                MemberLines(section, label, oldMember, m_Walk.pool, &m_Walk.leaves[i], end - i, m_Sides);
            // One member's flood of changes (a profile rewritten) must not hide the others.
            constexpr size_t kLinesPerMember = 6;
            // With 9 lines, rest = 9 - 5 = 4: five lines are kept and a sixth says "4 more
            // changes".
            if (memberLines.size() > kLinesPerMember) {
                const size_t rest = memberLines.size() - (kLinesPerMember - 1);
                memberLines.resize(kLinesPerMember - 1);
                memberLines.push_back(label.label + ": " + std::to_string(rest) + " more changes");
            }
            // A member whose lines would pass the limit is left out whole and counted, unless it
            // is the first, which always shows. Setting lines to the limit sends every later
            // member to the count: with limit 10, 8 lines used and 4 more, the member is counted.
            if (lines + memberLines.size() > m_Options.linesPerKind && lines > 0) {
                ++moreMembers;
                lines = m_Options.linesPerKind;
            } else {
                lines += memberLines.size();
                for (std::string& line : memberLines) m_Summary.push_back(std::move(line));
            }
            i = end;
        }
        // Uses the singular for exactly one member, so it reads "1 more user changed".
        if (moreMembers > 0)
            m_Summary.push_back("... and " + std::to_string(moreMembers) + " more " +
                                (moreMembers == 1 ? section.singular : section.plural) + " changed");
        Counted(section, deleted, "deleted");
        Counted(section, added, "added");
    }

private:
    // More members than namedPerKind are reported only by number, for example "12 users added".
    void Counted(const Section& section, const std::vector<const Leaf*>& members, const char* what) {
        if (members.empty()) return;
        if (members.size() > m_Options.namedPerKind) {
            m_Summary.push_back(std::to_string(members.size()) + " " + section.plural + " " + what);
            return;
        }
        for (const Leaf* leaf : members) {
            const Value* value = leaf->before != nullptr ? leaf->before : leaf->after;
            // The one side that holds the member is passed as the newer side, so its Name is read
            // whichever side that is.
            const MemberLabel label = LabelOf(section, m_Walk.pool[leaf->start + 1], nullptr, value);
            m_Summary.push_back(label.label + " " + what);
        }
    }

    const Walker& m_Walk;
    const Sides& m_Sides;
    const OV5compareOptions& m_Options;
    std::vector<std::string>& m_Summary;
};

const Value& EmptyObject() {
    // Static, so the returned reference stays valid after the call.
    static const Value empty(rapidjson::kObjectType);
    return empty;
}

// A missing or non-object section compares as empty, so every member on the other side is reported
// as added or deleted.
const Value& SectionOf(const Value& root, const char* key) {
    const Value* section = Member(root, key);
    return section != nullptr && section->IsObject() ? *section : EmptyObject();
}

// Only the settings listed in kHiddenSettings, directly under Settings, are masked in the path
// list.
bool HiddenPath(const Leaf& leaf, const std::vector<string_view>& pool) {
    return leaf.count == 2 && pool[leaf.start] == "Settings" && FindHidden(pool[leaf.start + 1]) != nullptr;
}

// Why `text` is no configuration; empty when it parsed to an object.
std::string ParseText(jsonHandler& document, char* text, const char* side) {
    // A positive result is a rapidjson parse error code, kErrorTooDeep has its own wording, and
    // any other nonzero result is reported only as not JSON.
    const int result = document.Parse(text, true);
    std::string why;
    if (result == jsonHandler::kErrorTooDeep) {
        why = "nested deeper than " + std::to_string(jsonHandler::kMaxDepth) + " levels";
    } else if (result > 0) {
        why = std::string("not JSON: ") + rapidjson::GetParseError_En(static_cast<rapidjson::ParseErrorCode>(result)) +
              " (at byte " + std::to_string(document.ErrorOffset()) + ")";
    } else if (result != 0) {
        why = "not JSON";
    } else if (!document.IsObject()) {
        why = "not a configuration: no JSON object";
    }
    // Empty means the text parsed to an object; otherwise the message is prefixed by the side, as
    // in "old: not JSON".
    return why.empty() ? why : std::string(side) + ": " + why;
}

// ---- changes known as paths ----

std::vector<std::string> SplitPath(const std::string& path) {
    std::vector<std::string> keys;
    size_t start = 0;
    // The `<=` keeps a trailing empty key: "Users/5/Name" gives three keys, "a/" gives "a" and "",
    // and an empty path gives one empty key.
    while (start <= path.size()) {
        const size_t end = std::min(path.find('/', start), path.size());
        keys.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return keys;
}

// Like Member but mutable, so the rebuilt documents can be changed in place.
Value* FindIn(Value& object, string_view key) {
    if (!object.IsObject()) return nullptr;
    for (auto member = object.MemberBegin(); member != object.MemberEnd(); ++member)
        if (Name(*member) == key) return &member->value;
    return nullptr;
}

// The member `key` of `object`, an object made there when it is none.
Value& ObjectAt(Value& object, const std::string& key, rapidjson::Document& document) {
    if (Value* found = FindIn(object, key)) {
        // An existing member that is no object is replaced by an empty object, and its old value
        // is lost.
        if (!found->IsObject()) found->SetObject();
        return *found;
    }
    object.AddMember(Value(key.c_str(), document.GetAllocator()), Value(rapidjson::kObjectType),
                     document.GetAllocator());
    // AddMember appends, so the new member is the last one.
    return object.MemberBegin()[object.MemberCount() - 1].value;
}

// Puts `value` at the path `keys` of the document.
void Place(rapidjson::Document& document, const std::vector<std::string>& keys, Value& value) {
    Value* at = &document;
    // Creates or reuses an object for every key but the last.
    for (size_t i = 0; i + 1 < keys.size(); ++i) at = &ObjectAt(*at, keys[i], document);
    if (Value* found = FindIn(*at, keys.back())) {
        *found = value;
    } else {
        at->AddMember(Value(keys.back().c_str(), document.GetAllocator()), value, document.GetAllocator());
    }
}

// A change's value (compact JSON) as a value of `document`; false when it is none.
bool ValueOf(const std::string& json, rapidjson::Document& document, Value& out) {
    // Parsed apart and copied into `document`'s allocator, so the value outlives `piece`; an empty
    // text means that side has no value.
    jsonHandler piece;
    if (json.empty() || piece.Parse(json.c_str()) != 0) return false;
    out.CopyFrom(piece, document.GetAllocator());
    return true;
}

// The collections whose members the summary calls by name.
constexpr string_view kNamedCollections[] = {"Users",      "Groups",  "Rooms",        "Templates",
                                             "Dashboards", "Scripts", "WirelessPools"};

using MemberKey = std::pair<std::string, std::string>;  // collection, member key

void NoteIdentifier(const Value& value, std::vector<MemberKey>& members) {
    if (!IsIdentifier(&value)) return;
    long long type = 0;
    long long number = 0;
    // Only positive numbers of users, groups and rooms are noted; they are the members an
    // assignment line names.
    if (!IntOf(Member(value, "Type"), type) || !IntOf(Member(value, "Id"), number) || number <= 0) return;
    const char* collection = type == 1 ? "Users" : type == 2 ? "Groups" : type == 3 ? "Rooms" : nullptr;
    if (collection != nullptr) members.emplace_back(collection, std::to_string(number));
}

// Gives the members the lines speak of their names, as `root` has them now.
void AddNames(const std::vector<MemberKey>& members, OV5config& root, rapidjson::Document& before,
              rapidjson::Document& after) {
    // The tree is read under its configuration mutex.
    std::lock_guard<std::mutex> lock(root.ConfigMutex());
    for (const MemberKey& member : members) {
        jsObject* node = root.FindChildByKey((member.first + "/" + member.second + "/Name").c_str());
        // Members the tree has no string Name for are left unnamed, so their lines use the key.
        if (node->IsEmpty() || !node->IsString()) continue;
        // The tree keeps its texts escaped, as JSON writes them.
        jsonHandler name;
        // Wrapping the tree's text in quotes and parsing it turns its escapes back into the plain
        // text.
        if (name.Parse(("\"" + node->Value() + "\"").c_str()) != 0 || !name.IsString()) continue;
        Value* collectionBefore = FindIn(before, member.first);
        Value* collectionAfter = FindIn(after, member.first);
        Value* inBefore = collectionBefore != nullptr ? FindIn(*collectionBefore, member.second) : nullptr;
        Value* inAfter = collectionAfter != nullptr ? FindIn(*collectionAfter, member.second) : nullptr;
        // A member that neither side holds is only referenced by an identifier; it is made on both
        // sides with the same Name, so ObjectName finds it and the walk sees no change.
        const bool neither = inBefore == nullptr && inAfter == nullptr;
        for (auto [document, present] : {std::pair{&before, inBefore}, std::pair{&after, inAfter}}) {
            // A member only one side has was added or deleted: the other side stays without it.
            if (present == nullptr && !neither) continue;
            Value& object = present != nullptr
                                ? *present
                                : ObjectAt(ObjectAt(*document, member.first, *document), member.second, *document);
            // An existing Name, such as one carried by a change itself, is never replaced.
            if (!object.IsObject() || FindIn(object, "Name") != nullptr) continue;
            object.AddMember("Name", Value(name.GetString(), name.GetStringLength(), document->GetAllocator()),
                             document->GetAllocator());
        }
    }
}

OV5configComparison Compare(const Value& oldConfig, const Value& newConfig, const OV5compareOptions& options) {
    OV5configComparison result;
    // Both sides must be objects; the error names the old side first when both fail.
    if (!oldConfig.IsObject() || !newConfig.IsObject()) {
        result.error = std::string(!oldConfig.IsObject() ? "old" : "new") + ": not a configuration: no JSON object";
        return result;
    }
    result.valid = true;
    Walker walk;
    const Sides sides{oldConfig, newConfig};
    SummaryWriter summary(walk, sides, options, result.summary);
    for (const Section& section : kSections) {
        const size_t first = walk.leaves.size();
        // The path is reset to just the section key before each section, so every leaf starts with
        // it.
        walk.path.assign(1, section.key);
        walk.DiffObjects(SectionOf(oldConfig, section.key), SectionOf(newConfig, section.key), section);
        const size_t last = walk.leaves.size();
        // Each section's lines are written right after it is walked, which keeps the summary in
        // the order of kSections.
        if (section.kind == Kind::kSettings)
            summary.Settings(first, last);
        else
            summary.Collection(section, first, last);
    }
    // Counts every leaf, including silent hidden settings and changes the summary only counted.
    result.changes = walk.leaves.size();
    if (options.paths) {
        result.paths.reserve(walk.leaves.size());
        for (const Leaf& leaf : walk.leaves) {
            OV5configChange change;
            change.path = Joined(walk.pool.data() + leaf.start, leaf.count);
            const bool hidden = HiddenPath(leaf, walk.pool);
            // Hidden settings keep their place in the list but show only the masked text.
            if (leaf.before != nullptr) change.oldValue = hidden ? kHiddenValue : jsonCompact(*leaf.before);
            if (leaf.after != nullptr) change.newValue = hidden ? kHiddenValue : jsonCompact(*leaf.after);
            result.paths.push_back(std::move(change));
        }
    }
    return result;
}

OV5configComparison SummarizeChanges(const std::vector<OV5configChange>& changes, OV5config& root,
                                     const OV5compareOptions& options) {
    rapidjson::Document before(rapidjson::kObjectType);
    rapidjson::Document after(rapidjson::kObjectType);
    std::vector<MemberKey> members;
    for (const OV5configChange& change : changes) {
        const std::vector<std::string> keys = SplitPath(change.path);
        // A change with an empty first key is ignored.
        if (keys.empty() || keys.front().empty()) continue;
        Value oldValue;
        Value newValue;
        const bool hasOld = ValueOf(change.oldValue, before, oldValue);
        const bool hasNew = ValueOf(change.newValue, after, newValue);
        // A hidden value reads the same on both sides: it still changed.
        if (hasOld && hasNew && change.oldValue == change.newValue) newValue.SetString("(hidden, changed)");
        // Identifiers are noted before Place, since Place moves the value and leaves it null.
        if (hasOld) NoteIdentifier(oldValue, members);
        if (hasNew) NoteIdentifier(newValue, members);
        if (hasOld) Place(before, keys, oldValue);
        if (hasNew) Place(after, keys, newValue);
        // A member of a named collection is noted so AddNames can give it its name.
        if (keys.size() >= 2 && OneOf(keys[0], kNamedCollections)) members.emplace_back(keys[0], keys[1]);
    }
    AddNames(members, root, before, after);
    return Compare(before, after, options);
}

}  // namespace
}  // namespace ov5configcompare

OV5configComparison OV5compareConfigurations(const rapidjson::Value& oldConfig, const rapidjson::Value& newConfig,
                                             const OV5compareOptions& options) {
    return ov5configcompare::Compare(oldConfig, newConfig, options);
}

// Taken by value because ParseText needs writable text; the new text is parsed only when the old
// one succeeded.
OV5configComparison OV5compareConfigurationTexts(std::string oldText, std::string newText,
                                                 const OV5compareOptions& options) {
    jsonHandler oldDocument;
    jsonHandler newDocument;
    OV5configComparison result;
    result.error = ov5configcompare::ParseText(oldDocument, oldText.data(), "old");
    if (result.error.empty()) result.error = ov5configcompare::ParseText(newDocument, newText.data(), "new");
    if (!result.error.empty()) return result;
    return OV5compareConfigurations(oldDocument, newDocument, options);
}

OV5configComparison OV5compareWithConfiguration(std::string oldText, OV5config& root,
                                                const OV5compareOptions& options) {
    jsonHandler oldDocument;
    OV5configComparison result;
    result.error = ov5configcompare::ParseText(oldDocument, oldText.data(), "old");
    if (!result.error.empty()) return result;
    // The cast selects the overload that takes a parsed value.
    return OV5compareWithConfiguration(static_cast<const rapidjson::Value&>(oldDocument), root, options);
}

OV5configComparison OV5compareWithConfiguration(const rapidjson::Value& oldConfig, OV5config& root,
                                                const OV5compareOptions& options) {
    jsStringBuffer text(1024);
    // The live tree is written out as text and parsed again, so it is compared as a document like
    // the old side.
    root.ConfigString(text, false, false, kMaskAll, nullptr);
    jsonHandler current;
    OV5configComparison result;
    result.error = ov5configcompare::ParseText(current, text.Data(), "current");
    if (!result.error.empty()) return result;
    return OV5compareConfigurations(oldConfig, current, options);
}

OV5configComparison OV5summarizeChanges(const std::vector<OV5configChange>& changes, OV5config& root,
                                        const OV5compareOptions& options) {
    return ov5configcompare::SummarizeChanges(changes, root, options);
}

// The summary is written in full; paths are added while both the path count and the byte budget
// allow.
std::string OV5comparisonJson(const OV5configComparison& comparison, std::size_t maxPaths, std::size_t maxBytes) {
    std::string text = "{\"changes\":" + std::to_string(comparison.changes) + ",\"summary\":[";
    for (size_t i = 0; i < comparison.summary.size(); ++i) {
        if (i > 0) text += ',';
        text += jsonQuoted(comparison.summary[i]);
    }
    text += "],\"paths\":[";
    size_t written = 0;
    for (const OV5configChange& change : comparison.paths) {
        // Estimates the entry's size with 32 bytes for the fixed keys and punctuation; the first
        // entry that does not fit ends the list, and no later ones are tried.
        const size_t size = change.path.size() + change.oldValue.size() + change.newValue.size() + 32;
        if (written >= maxPaths || text.size() + size > maxBytes) break;
        if (written++ > 0) text += ',';
        text += "{\"path\":" + jsonQuoted(change.path);
        // Old and new values are already compact JSON, so they are inserted without quoting; an
        // empty value leaves its key out.
        if (!change.oldValue.empty()) text += ",\"old\":" + change.oldValue;
        if (!change.newValue.empty()) text += ",\"new\":" + change.newValue;
        text += '}';
    }
    // Counts the paths not written: with maxPaths 0 the list is empty and every path is left out.
    text += "],\"pathsLeftOut\":" + std::to_string(comparison.paths.size() - written) + "}";
    return text;
}
