#pragma once
// What a front end, a master or a file may put into the configuration. Every
// text is bounded, so that one client cannot make the configuration so large
// that no front end can be sent it any more: names and other texts to a
// couple of KiB, identifiers and PIN codes to a line, script sources to what
// a script the devices can run may sensibly be. With these bounds the users,
// groups, rooms and scripts of the largest configuration take at most about
// 126 MB as compact text, half of a logged-in client's send queue.
#include <rapidjson/fwd.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct OV5valueBounds {
    // Names and every other text, as the tree holds it (escaped), and member names.
    static constexpr std::size_t kTextBytes = 2 * 1024;
    // Identifiers ("myId", the key identifiers of "Network/keyNames") and PIN
    // codes, which every user has many of.
    static constexpr std::size_t kShortTextBytes = 64;
    // A script's source ("Text", Base64 of 18 KiB): more than twice what
    // fills the largest image the compiler makes (8 KiB).
    static constexpr std::size_t kScriptSourceBytes = 24 * 1024;
    // Its block layout ("Blockly", Base64).
    static constexpr std::size_t kScriptBlocksBytes = 16 * 1024;
    // Its image ("Binary", Base64 of at most 8 KiB).
    static constexpr std::size_t kScriptImageBytes = 12 * 1024;
    // The configuration's compiled image (the root's "Binary", Base64 of at
    // most the 1 MiB an image may load): every saved file carries it.
    static constexpr std::size_t kConfigImageBytes = (1024 * 1024 + 2) / 3 * 4;
    // The least of the bounds: a text within it fits wherever it stands.
    static constexpr std::size_t kFitsAnywhereBytes = kShortTextBytes;
    static_assert(kFitsAnywhereBytes <= kTextBytes && kFitsAnywhereBytes <= kScriptImageBytes &&
                  kFitsAnywhereBytes <= kScriptBlocksBytes && kFitsAnywhereBytes <= kScriptSourceBytes &&
                  kFitsAnywhereBytes <= kConfigImageBytes);

    // The keys from the root to a text, slash paths split; they point into
    // the text being checked, so a path costs nothing to build.
    using Path = std::vector<std::string_view>;

    // The bound of a text at `path`.
    static std::size_t BoundFor(const Path& path);
    // True when the text (a string value, or the last key of `path` itself)
    // fits; otherwise `where` is the path joined by "." and `why` says why.
    static bool Fits(const Path& path, const char* text, std::size_t length, std::string& where, std::string& why);
    // Every member name and text of `value`, which stands at `path`
    // (members' names may be slash paths); false at the first that does not fit.
    static bool Check(const rapidjson::Value& value, Path& path, std::string& where, std::string& why);
};
