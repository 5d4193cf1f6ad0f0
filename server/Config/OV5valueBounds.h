#pragma once
// What a front end, a master or a file may put into the configuration. Every
// text is bounded, so that one client cannot make the configuration so large
// that no front end can be sent it any more: names and other texts to a
// couple of KiB, identifiers and PIN codes to a line, script sources to what
// a script the devices can run may sensibly be. With these bounds the users,
// groups, rooms and scripts of the largest configuration take at most about
// 126 MB as compact text, half of a logged-in client's send queue.
//
// Templates, dashboards and devices are documents whose content a front end
// or a master may make as large as it likes: each is bounded in size, and
// their number too. A document's size counts every member name with a few
// bytes for its punctuation and every text, about what it takes as compact
// text: counting it costs an addition per member while the texts are checked.
#include <rapidjson/fwd.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "OV5devices.h"

class jsObject;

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

    // Each member name counts this much besides its own bytes.
    static constexpr std::size_t kMemberBytes = 4;

    enum class Document { kTemplate, kDashboard, kDevice };
    static constexpr int kDocumentKinds = 3;
    struct DocumentBound {
        Document kind;
        const char* collection;  // the root's child that holds them
        const char* singular;    // for the texts: "Template too large ..."
        const char* plural;      // "Too many templates ..."
        std::size_t count;
        std::size_t bytes;
    };
    // The front end's templates hold settings objects and lists of users and
    // groups: one that lists every user and group takes about 50 KB. Its
    // dashboards hold a grid of widgets (the built-in one takes 1 KB). The
    // largest device takes about 100 KB with its texts as devices report them.
    // At their bounds templates and dashboards together take 48 MiB.
    static constexpr DocumentBound kDocuments[kDocumentKinds] = {
        {Document::kTemplate, "Templates", "Template", "templates", 128, 256 * 1024},
        {Document::kDashboard, "Dashboards", "Dashboard", "dashboards", 64, 256 * 1024},
        // As many as the network may carry, every beltpack of the largest
        // configuration beside a full network of items.
        {Document::kDevice, "Devices", "Device", "devices", OV5devices::kMaxDevices, 512 * 1024},
    };
    static const DocumentBound& BoundOf(Document kind) { return kDocuments[static_cast<int>(kind)]; }

    // The keys from the root to a text, slash paths split; they point into
    // the text being checked, so a path costs nothing to build.
    using Path = std::vector<std::string_view>;

    // Sizes and numbers of the documents a text names, told of every member
    // name and text of it with its path (slash paths split or not); refuses
    // the first document over its size and a collection named with many
    // more documents than it may hold.
    class Meter {
    public:
        bool Add(const Path& path, std::size_t length, bool isName, std::string& where, std::string& why);
        // Every document named is made (a whole configuration): their numbers within bounds.
        bool CountsFit(std::string& where, std::string& why) const;
        // The documents named, each with the bytes counted under it.
        const std::map<std::string, std::size_t, std::less<>>& Named(Document kind) const {
            return m_Named[static_cast<int>(kind)];
        }

    private:
        std::map<std::string, std::size_t, std::less<>> m_Named[kDocumentKinds];
        // The document the last text belonged to (most come in a row).
        int m_LastKind = -1;
        std::size_t* m_LastBytes = nullptr;
        std::string m_LastKey;
    };
    // A document's size as the tree holds it (its content), counted as a
    // Meter counts its text; and a node's as a member of its parent.
    static std::size_t TreeBytes(jsObject* node);
    static std::size_t MemberBytes(jsObject* node, bool named = true);

    // The bound of a text at `path`.
    static std::size_t BoundFor(const Path& path);
    // True when the text (a string value, or the last key of `path` itself)
    // fits; otherwise `where` is the path joined by "." and `why` says why.
    static bool Fits(const Path& path, const char* text, std::size_t length, std::string& where, std::string& why);
    // Every member name and text of `value`, which stands at `path`
    // (members' names may be slash paths); false at the first that does not fit.
    // With a meter, the documents they name are measured as well.
    static bool Check(const rapidjson::Value& value, Path& path, std::string& where, std::string& why,
                      Meter* meter = nullptr);
    // The bytes a Meter counts for `value`, a member's value (its name not included).
    static std::size_t JsonBytes(const rapidjson::Value& value);
};
