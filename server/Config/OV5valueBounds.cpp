#include "OV5valueBounds.h"

#include <rapidjson/document.h>

#include <cstring>

#include "jsValues.h"

namespace {

// Pushes the segments of a member name ("Scripts/3/Text" is three); returns how many.
std::size_t PushSegments(OV5valueBounds::Path& path, const char* name, std::size_t length) {
    if (std::memchr(name, '/', length) == nullptr) {
        if (length == 0) return 0;
        path.emplace_back(name, length);
        return 1;
    }
    std::size_t pushed = 0;
    std::size_t start = 0;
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

}  // namespace

std::size_t OV5valueBounds::BoundFor(const Path& path) {
    if (path.size() == 1 && path[0] == "Binary") return kConfigImageBytes;
    if (path.size() == 3 && path[0] == "Scripts") {
        if (path[2] == "Text") return kScriptSourceBytes;
        if (path[2] == "Blockly") return kScriptBlocksBytes;
        if (path[2] == "Binary") return kScriptImageBytes;
    }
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
    if (length <= bound / 6) return true;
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

bool OV5valueBounds::Check(const rapidjson::Value& value, Path& path, std::string& where, std::string& why) {
    if (value.IsString()) return Fits(path, value.GetString(), value.GetStringLength(), where, why);
    if (value.IsArray()) {
        for (const rapidjson::Value& item : value.GetArray()) {
            if (!Check(item, path, where, why)) return false;
        }
        return true;
    }
    if (!value.IsObject()) return true;
    for (auto member = value.MemberBegin(); member != value.MemberEnd(); ++member) {
        const char* name = member->name.GetString();
        const std::size_t length = member->name.GetStringLength();
        path.emplace_back(name, length);
        const bool nameFits = Fits(path, name, length, where, why);
        path.pop_back();
        if (!nameFits) return false;
        const std::size_t pushed = PushSegments(path, name, length);
        const bool fits = Check(member->value, path, where, why);
        path.resize(path.size() - pushed);
        if (!fits) return false;
    }
    return true;
}
