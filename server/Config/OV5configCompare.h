#pragma once
// Compares two configurations: what an operator would call the change (a
// summary in the model's words: users renamed, channels assigned, devices
// given a user, groups deleted, users added) and the exact changed paths with
// their old and new values.
//
// What is compared is what a configuration is: the settings, users (with their
// channels, special channels, settings and device profiles), groups, rooms,
// templates, dashboards, scripts, devices and wireless pools. What the server
// only sees or derives is left out: the device network's registry, the USB and
// wireless hardware lists, the compiled image, the status bar, the version,
// the remote-support link, and in every member its live state (badges,
// statuses, membership records, audio levels, talk states) and the lists the
// server derives ("keys", a user's "devices", a template's "items", a script's
// "usage"). The saved-at and image time stamps change with every save and are
// left out too. Password hashes are compared but never shown.
//
// Texts are parsed with the server's own parser (bounded depth); the engine
// holds no state and touches nothing but what it is given.
#include <rapidjson/fwd.h>

#include <cstddef>
#include <string>
#include <vector>

class OV5config;

// One changed value. A member that is new or gone is one change at its path
// with the whole member as its value.
struct OV5configChange {
    std::string path;      // keys from the root joined by "/", e.g. "Users/17/Name"
    std::string oldValue;  // compact JSON text; empty when the path is new
    std::string newValue;  // compact JSON text; empty when the path is gone
};

struct OV5compareOptions {
    // Collect the changed paths; the summary and the count are always made.
    bool paths = true;
    // At most this many summary lines for the changed members of one kind; a
    // last line counts the rest.
    std::size_t linesPerKind = 20;
    // Added or deleted members of one kind up to this many are named one by
    // one, more are counted ("12 users added").
    std::size_t namedPerKind = 5;
};

struct OV5configComparison {
    // False when a side is no configuration (not JSON, or no object); `error`
    // says which side and why.
    bool valid = false;
    std::string error;
    // Changed paths, counted whether collected or not.
    std::size_t changes = 0;
    std::vector<std::string> summary;
    std::vector<OV5configChange> paths;

    bool Same() const { return valid && changes == 0; }
};

// The change from `oldConfig` to `newConfig`, two whole configurations as
// files and "[FILE] load" hold them.
OV5configComparison OV5compareConfigurations(const rapidjson::Value& oldConfig, const rapidjson::Value& newConfig,
                                             const OV5compareOptions& options = {});
// The same over two texts (parsed in place: taken by value, so that a caller
// that has no more use for its text can move it in).
OV5configComparison OV5compareConfigurationTexts(std::string oldText, std::string newText,
                                                 const OV5compareOptions& options = {});
// The change from `oldText` (or `oldConfig`) to what `root` holds now. The
// root's text is taken under its configuration mutex, which is let go before
// the comparison runs; the caller must not hold it.
OV5configComparison OV5compareWithConfiguration(std::string oldText, OV5config& root,
                                                const OV5compareOptions& options = {});
OV5configComparison OV5compareWithConfiguration(const rapidjson::Value& oldConfig, OV5config& root,
                                                const OV5compareOptions& options = {});

// The summary of changes already known as paths (an edit's, a journal's),
// without comparing whole configurations: its cost grows with the changes,
// not with the configuration. Names the changes do not carry (of the users,
// groups and rooms they touch or assign) are taken from `root` as it is now,
// under its configuration mutex, which the caller must not hold. The paths
// of the result are the changes given, in the engine's order.
OV5configComparison OV5summarizeChanges(const std::vector<OV5configChange>& changes, OV5config& root,
                                        const OV5compareOptions& options = {});

// A comparison as the payload of a reply to a front end:
// {"changes":n,"summary":[lines],"paths":[{"path":..,"old":..,"new":..}],"pathsLeftOut":m}
// "old" and "new" are the values themselves, left out where a side has none.
// Paths beyond `maxPaths`, or beyond `maxBytes` of text, are only counted in
// "pathsLeftOut" (a whole other configuration changes millions of values).
std::string OV5comparisonJson(const OV5configComparison& comparison, std::size_t maxPaths, std::size_t maxBytes);
