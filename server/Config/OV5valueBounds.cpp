/*
 * Checks JSON edits against size bounds. Check walks a value depth-first and keeps the member
 * names on the way in Path, pushing one element per segment when a name contains slashes. It runs
 * Fits on each member name and each string: first a quick length test, then a bound that BoundFor
 * picks from the path, then the stored length. An optional Meter adds up the bytes of each
 * document in the collections listed in kDocuments and counts the documents named; it fails when
 * one document grows too large or too many are named, and CountsFit checks the final counts.
 * TreeBytes, MemberBytes and JsonBytes estimate text sizes of existing subtrees and JSON values
 * the same way.
 */
#include "OV5valueBounds.h"

#include <rapidjson/document.h>

#include <cstring>

#include "OV5id.h"
#include "jsValues.h"

namespace {

// Pushes the segments of a member name ("Scripts/3/Text" is three); returns how many.
std::size_t PushSegments(OV5valueBounds::Path& path, const char* name, std::size_t length) {
    // A name without slashes is pushed whole; an empty name pushes nothing.
    if (std::memchr(name, '/', length) == nullptr) {
        if (length == 0) return 0;
        path.emplace_back(name, length);
        return 1;
    }
    std::size_t pushed = 0;
    std::size_t start = 0;
    // i runs one past the end so the last segment gets closed, and empty segments from doubled or
    // edge slashes are skipped. Example: "/a//b" pushes "a" and "b" and returns 2.
    for (std::size_t i = 0; i <= length; ++i) {
        if (i < length && name[i] != '/') continue;
        if (i > start) {
            path.emplace_back(name + start, i - start);
            ++pushed;
        }
        start = i + 1;
    }
    return pushed;
}

// The first two segments of a path whose elements may be slash paths, and
// whether more follow.
struct Leading {
    std::string_view first;
    std::string_view second;
    std::size_t count = 0;  // 0, 1, 2, or 3 for more
};

// Splits each path element at its slashes and stops at a third segment, so a deep path costs only
// its first few segments. Example: {"Templates/3", "Name"} gives first "Templates", second "3" and
// count 3.
Leading LeadingSegments(const OV5valueBounds::Path& path) {
    Leading leading;
    for (const std::string_view element : path) {
        std::size_t start = 0;
        // Each pass takes one segment. When a segment ends at the element's end, start moves past
        // the size and the loop stops.
        while (start <= element.size()) {
            std::size_t end = element.find('/', start);
            if (end == std::string_view::npos) end = element.size();
            if (end > start) {
                const std::string_view segment = element.substr(start, end - start);
                if (leading.count == 0) {
                    leading.first = segment;
                } else if (leading.count == 1) {
                    leading.second = segment;
                } else {
                    leading.count = 3;
                    return leading;
                }
                ++leading.count;
            }
            start = end + 1;
        }
    }
    return leading;
}

}  // namespace

bool OV5valueBounds::Meter::Add(const Path& path, std::size_t length, bool isName, std::string& where,
                                std::string& why) {
    // Most texts lie elsewhere: one look at the first letter passes them.
    if (path.empty() || path[0].empty() || (path[0][0] != 'T' && path[0][0] != 'D')) return true;
    const Leading leading = LeadingSegments(path);
    // A bare collection name is not the content of any document.
    if (leading.count < 2) return true;
    int kind = 0;
    while (kind < kDocumentKinds && leading.first != kDocuments[kind].collection) ++kind;
    if (kind == kDocumentKinds) return true;
    // The collection's own children.
    if (leading.second == "keys" || leading.second == "badge") return true;
    const DocumentBound& bound = kDocuments[kind];
    // Texts that follow one another usually belong to the same document, so the lookup is skipped
    // while the collection and key stay the same; m_LastBytes points at that document's entry.
    if (kind != m_LastKind || leading.second != m_LastKey) {
        auto& named = m_Named[kind];
        auto found = named.find(leading.second);
        if (found == named.end()) {
            // Deletions may stand beside new members, so a text may name more
            // than the bound, though not many more; what it leaves is
            // counted where the tree is known (CountsFit without one).
            if (named.size() >= 2 * bound.count) {
                where = bound.collection;
                why = std::string("Too many ") + bound.plural + " (more than " + std::to_string(2 * bound.count) +
                      " in one edit, at most " + std::to_string(bound.count) + ")";
                return false;
            }
            found = named.emplace(std::string(leading.second), 0).first;
        }
        m_LastKind = kind;
        m_LastKey = found->first;
        m_LastBytes = &found->second;
    }
    // The document's own key is not its content.
    if (leading.count == 2 && isName) return true;
    *m_LastBytes += length + (isName ? kMemberBytes : 0);
    if (*m_LastBytes <= bound.bytes) return true;
    where = std::string(bound.collection) + "." + m_LastKey.substr(0, 64);
    why = std::string(bound.singular) + " too large (more than " + std::to_string(bound.bytes) + " bytes)";
    return false;
}

bool OV5valueBounds::Meter::CountsFit(std::string& where, std::string& why) const {
    for (const DocumentBound& bound : kDocuments) {
        // Compares how many distinct documents the edit named against each bound's count.
        const std::size_t count = m_Named[static_cast<int>(bound.kind)].size();
        if (count <= bound.count) continue;
        where = bound.collection;
        why = std::string("Too many ") + bound.plural + " (" + std::to_string(count) + ", at most " +
              std::to_string(bound.count) + ")";
        return false;
    }
    return true;
}

std::size_t OV5valueBounds::TreeBytes(jsObject* node) {
    std::size_t bytes = 0;
    // Array entries have no names in the text.
    const bool named = !node->IsArray();
    for (jsObject* child = node->GetFirstChild(); child != nullptr; child = child->GetNext()) {
        // Deleted children are not counted.
        if (!child->IsDeleted()) bytes += MemberBytes(child, named);
    }
    return bytes;
}

std::size_t OV5valueBounds::MemberBytes(jsObject* node, bool named) {
    // Example: a named string "Name" holding "Mix" costs 4 + kMemberBytes + 3.
    std::size_t bytes = named ? std::strlen(node->GetKey()) + kMemberBytes : 0;
    if (const auto* text = dynamic_cast<const jsString*>(node)) {
        bytes += text->Text().size();
    } else if (dynamic_cast<const OV5id*>(node) != nullptr) {
        // Written as {"Type":t,"Id":n}.
        bytes += 2 * kMemberBytes + 6;
    }
    // The node's children are added by recursion, so the whole subtree counts.
    return bytes + TreeBytes(node);
}

std::size_t OV5valueBounds::JsonBytes(const rapidjson::Value& value) {
    if (value.IsString()) return value.GetStringLength();
    // Numbers, booleans and null count as 0 bytes; only strings and member names add length.
    std::size_t bytes = 0;
    if (value.IsArray()) {
        for (const rapidjson::Value& item : value.GetArray()) bytes += JsonBytes(item);
    } else if (value.IsObject()) {
        for (auto member = value.MemberBegin(); member != value.MemberEnd(); ++member)
            bytes += member->name.GetStringLength() + kMemberBytes + JsonBytes(member->value);
    }
    return bytes;
}

// Picks a bound by position: "Binary" at the top, a script's "Text", "Blockly" and "Binary",
// identifier and PIN fields at any depth, and device key names each have their own. Every other
// text gets kTextBytes.
std::size_t OV5valueBounds::BoundFor(const Path& path) {
    if (path.size() == 1 && path[0] == "Binary") return kConfigImageBytes;
    if (path.size() == 3 && path[0] == "Scripts") {
        if (path[2] == "Text") return kScriptSourceBytes;
        if (path[2] == "Blockly") return kScriptBlocksBytes;
        if (path[2] == "Binary") return kScriptImageBytes;
    }
    // Matched on the last element only, at any depth.
    if (!path.empty() && (path.back() == "myId" || path.back() == "Pincode" || path.back() == "TechPincode")) {
        return kShortTextBytes;
    }
    // The key identifiers the devices reported and the names of their keys.
    if (path.size() == 3 && path[0] == "Network" && path[1] == "keyNames") return kShortTextBytes;
    return kTextBytes;
}

bool OV5valueBounds::Fits(const Path& path, const char* text, std::size_t length, std::string& where,
                          std::string& why) {
    // Cheap first: no text grows more than sixfold, and no bound is below a
    // short text's, so most names and texts need not look at their path.
    if (length <= kShortTextBytes / 6) return true;
    const std::size_t bound = BoundFor(path);
    // The same reasoning applied to the path's own bound: a text no longer than a sixth of it
    // cannot exceed it once stored. With a bound of 600, texts up to 100 characters pass without
    // StoredLength.
    if (length <= bound / 6) return true;
    // Only the longer texts pay for StoredLength, which gives the length of the stored form.
    const std::size_t stored = jsString::StoredLength(text, length);
    if (stored <= bound) return true;
    where.clear();
    for (const std::string_view key : path) {
        if (!where.empty()) where += '.';
        // A path that is itself too long is named by its start.
        if (key.size() <= kTextBytes) {
            where += key;
        } else {
            where += key.substr(0, 64);
            where += "...";
        }
    }
    why = "Text too long (" + std::to_string(stored) + " bytes, at most " + std::to_string(bound) + ")";
    return false;
}

bool OV5valueBounds::Check(const rapidjson::Value& value, Path& path, std::string& where, std::string& why,
                           Meter* meter) {
    if (value.IsString()) {
        // A string value is bounded by its path, and with a meter it also counts toward its
        // document.
        const std::size_t length = value.GetStringLength();
        return Fits(path, value.GetString(), length, where, why) &&
               (meter == nullptr || meter->Add(path, length, false, where, why));
    }
    if (value.IsArray()) {
        // Array items share the array's path, since no index is pushed, so every element gets the
        // same bound as its list.
        for (const rapidjson::Value& item : value.GetArray()) {
            if (!Check(item, path, where, why, meter)) return false;
        }
        return true;
    }
    // Numbers, booleans and null always fit.
    if (!value.IsObject()) return true;
    for (auto member = value.MemberBegin(); member != value.MemberEnd(); ++member) {
        const char* name = member->name.GetString();
        const std::size_t length = member->name.GetStringLength();
        // The name is checked as one whole last element, so BoundFor sees keys such as "myId". It
        // is popped before its segments are pushed: a top-level member "Scripts/3" is checked as
        // one element, then its value runs with the path Scripts, 3.
        path.emplace_back(name, length);
        const bool nameFits =
            Fits(path, name, length, where, why) && (meter == nullptr || meter->Add(path, length, true, where, why));
        path.pop_back();
        if (!nameFits) return false;
        const std::size_t pushed = PushSegments(path, name, length);
        const bool fits = Check(member->value, path, where, why, meter);
        // Exactly the pushed segments are removed, fit or not, so the caller's path is unchanged
        // after each member.
        path.resize(path.size() - pushed);
        if (!fits) return false;
    }
    return true;
}
