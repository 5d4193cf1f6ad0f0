// Comparing configurations: the summary an operator reads and the changed
// paths, for edits made through the root as a front end makes them, for a
// whole other configuration, and for texts that are no configuration.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ConfigFixture.h"
#include "OV5configCompare.h"
#include "OV5devices.h"
#include "TestFiles.h"

namespace {

class CompareTest : public ConfigFixture {
protected:
    // Both checks use EXPECT rather than ASSERT: a failed load or device creation is recorded, but
    // the fixture is still built. The edit test reloads the file for each of its cases anyway.
    CompareTest() {
        EXPECT_TRUE(config->LoadWholeFile(OV5_TEST_DATA_DIR "/full_config.json"));
        // A beltpack that follows no user yet.
        EXPECT_NE(config->Devices()->CreateDeviceByType(258, 0x00E00001, nullptr), nullptr);
    }

    // Serialises the whole tree with every mask bit set. This is the text a saved file holds, and
    // it serves as the "before" side of a comparison.
    std::string Saved() {
        jsStringBuffer text;
        config->ConfigString(text, false, false, kMaskAll, nullptr);
        return text.ToString();
    }

    // Matches a whole summary line exactly, not a substring of one.
    static bool Has(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // Linear search for the first change with exactly this path; nullptr when none has it. The
    // pointer points into comparison.paths and is valid only while that comparison lives.
    static const OV5configChange* Path(const OV5configComparison& comparison, const std::string& path) {
        for (const OV5configChange& change : comparison.paths)
            if (change.path == path) return &change;
        return nullptr;
    }
    // Joins lines, each ending in a newline. Failure messages show the whole summary, and two
    // summaries compared as one string report every differing line at once.
    static std::string Lines(const std::vector<std::string>& lines) {
        std::string out;
        for (const std::string& line : lines) out += line + "\n";
        return out;
    }
};

// An expected change. A null oldValue or newValue means that side is not checked (see the loop
// below), while "" requires the side to be empty, as for a user that did not exist before.
struct ChangedPath {
    const char* path;
    const char* oldValue;
    const char* newValue;
};

// One edit scenario, run on a freshly loaded configuration. The expected lines need only appear as
// an ordered subsequence of the summary, not as all of it.
struct EditCase {
    const char* name;
    // Receives the fixture and the configuration to change; the configuration is the fixture's
    // own, freshly reloaded.
    std::function<void(CompareTest&, OV5config&)> edit;
    std::vector<std::string> lines;   // in the summary, in this order
    std::vector<ChangedPath> paths;   // among the changed paths
    std::vector<std::string> absent;  // text that no line may hold
};

// A failed parse returns only from this helper; the test goes on with the configuration unchanged.
void Apply(OV5config& config, const char* json) {
    jsonHandler handler;
    ASSERT_EQ(handler.Parse(json), 0) << json;
    config.Update(handler, false);
    config.RemoveDeletedChildren();  // as the push after the edit does
}

// Unlike Apply, deleted children are not removed afterwards, so a deleted record still shows as a
// changed path such as "Groups/1".
void Remove(OV5config& config, const char* json) {
    jsonHandler handler;
    ASSERT_EQ(handler.Parse(json), 0) << json;
    config.Delete(handler);
}

TEST_F(CompareTest, EditsAreSummarisedInTheModelsWords) {
    const std::vector<EditCase> cases = {
        {"rename a user",
         [](CompareTest&, OV5config& c) { Apply(c, R"({"Users":{"1":{"Name":"Ann"}}})"); },
         {R"(user "Director" renamed to "Ann")"},
         {{"Users/1/Name", R"("Director")", R"("Ann")"}},
         {}},
        {"assign a channel to a group and another to nothing",
         [](CompareTest&, OV5config& c) {
             // Both channels are edited in the same update as the rename, so the summary lines
             // name the user by the new name "Ann"; the Type and Id pairs point at a group or at
             // nothing.
             Apply(c, R"({"Users":{"1":{"Name":"Ann","Channels":{"3":{"Assign":{"Type":2,"Id":1}},)"
                      R"("1":{"Assign":{"Type":0,"Id":0}}}}}})");
         },
         {R"(user "Director" renamed to "Ann")", R"(channel 1 of "Ann" unassigned)",
          R"(channel 3 of "Ann" assigned to group "Stage")"},
         {{"Users/1/Channels/3/Assign", R"({"Type":1,"Id":2})", R"({"Type":2,"Id":1})"}},
         // The membership records and statuses that follow are live state.
         {"members", "status"}},
        {"a channel's level and a user's program channel",
         [](CompareTest&, OV5config& c) {
             // A level is stored together with its bounds, so the changed path's values are whole
             // objects, not bare numbers.
             Apply(c, R"({"Users":{"2":{"Channels":{"1":{"Level":-20}},)"
                      R"("SpecialChannels":{"Program":{"Assign":{"Type":2,"Id":2}}}}}})");
         },
         {R"(channel 1 of "Camera 1": Level changed from 0 to -20)",
          R"(program channel of "Camera 1" assigned to group "Light")"},
         {{"Users/2/Channels/1/Level", R"({"Value":0,"min":-40,"max":12})", R"({"Value":-20,"min":-40,"max":12})"}},
         {}},
        {"a device given a user",
         [](CompareTest&, OV5config& c) { Apply(c, R"({"Devices":{"00E00001":{"UserId":{"Type":1,"Id":3000}}}})"); },
         {R"(device 00E00001 given user "Last user")"},
         {{"Devices/00E00001/UserId", R"({"Type":0,"Id":0})", R"({"Type":1,"Id":3000})"}},
         {}},
        {"a group deleted, its channels let go",
         [](CompareTest&, OV5config& c) { Remove(c, R"({"Groups":["1"]})"); },
         {R"(channel 1 of "Director" unassigned)", R"(group "Stage" deleted)"},
         {{"Groups/1", nullptr, nullptr}},
         {}},
        {"twelve users added, one named",
         [](CompareTest&, OV5config& c) {
             // Builds "10":{},"11":{},… for users 10 to 21: u=10 gives "\"10\":{}" and every later
             // u adds a leading comma, making twelve unnamed users.
             std::string users;
             for (int u = 10; u < 22; ++u) users += (u > 10 ? ",\"" : "\"") + std::to_string(u) + "\":{}";
             Apply(c, (R"({"Users":{)" + users + "}}").c_str());
         },
         {"12 users added"},
         {{"Users/10", "", nullptr}},
         {"user \"User\" added"}},
        {"two users added by name, a room deleted",
         [](CompareTest&, OV5config& c) {
             // A null member in an update deletes the room; its summary line uses the name it had
             // before the edit.
             Apply(c, R"({"Users":{"10":{"Name":"Bob"},"11":{"Name":"Eve"}},"Rooms":{"100":null}})");
         },
         {R"(user "Bob" added)", R"(user "Eve" added)", R"(room "Last room" deleted)"},
         {{"Users/11", "", nullptr}},
         {}},
        {"a user moved to a room",
         [](CompareTest&, OV5config& c) { Apply(c, R"({"Users":{"2":{"Settings":{"RoomId":{"Type":3,"Id":1}}}}})"); },
         {R"(user "Camera 1" placed in room "Control room")"},
         {{"Users/2/Settings/RoomId", R"({"Type":3,"Id":2})", R"({"Type":3,"Id":1})"}},
         {}},
        {"a device profile setting",
         [](CompareTest&, OV5config& c) {
             // An edit inside a device profile is reported with its path below the profile, not as
             // a change to the whole profile.
             Apply(c, R"({"Users":{"1":{"DeviceProfiles":{"BPZ":{"DeviceSettings":{"UiMode":2}}}}}})");
         },
         {R"(profile BPZ of "Director": DeviceSettings/UiMode changed from 1 to 2)"},
         {{"Users/1/DeviceProfiles/BPZ/DeviceSettings/UiMode", "1", "2"}},
         {}},
        {"settings: name and sample rate; password hashes are never shown",
         [](CompareTest&, OV5config& c) { Apply(c, R"({"Settings":{"Name":"Tour","SampleRate":44100}})"); },
         {R"(configuration renamed from "Full Config" to "Tour")", "setting SampleRate changed from 48000 to 44100"},
         {{"Settings/Name", R"("Full Config")", R"("Tour")"}},
         {"524234b7", "2a35a6f6"}},
        {"templates and dashboards: renamed, content changed",
         [](CompareTest&, OV5config& c) {
             // The template rename and its content change appear as separate lines, the content
             // line already using the new name.
             Apply(c, R"({"Templates":{"1":{"Name":"Studio A","Audio":{"Level":-3,"Mode":"auto"}}},)"
                      R"("Dashboards":{"1":{"Layout":{"1":{"1":{"Width":3}}}}}})");
         },
         {R"(template "Studio" renamed to "Studio A")", R"(template "Studio A": Audio/Level changed from -6 to -3)",
          R"(dashboard "Show": Layout/1/1/Width changed from 2 to 3)"},
         {{"Dashboards/1/Layout/1/1/Width", "2", "3"}},
         {}},
    };
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new root so earlier edits cannot leak into later cases; the
        // message sink has to be attached again.
        config = std::make_unique<OV5config>();
        config->SetMessageSink(&sink);
        ASSERT_TRUE(config->LoadWholeFile(OV5_TEST_DATA_DIR "/full_config.json"));
        ASSERT_NE(config->Devices()->CreateDeviceByType(258, 0x00E00001, nullptr), nullptr);
        // Captured before the edit, so the comparison runs from saved text to the live tree.
        const std::string before = Saved();
        c.edit(*this, *config);
        const OV5configComparison comparison = OV5compareWithConfiguration(before, *config);
        ASSERT_TRUE(comparison.valid) << comparison.error;
        // With paths enabled (the default), every counted change has exactly one entry in paths.
        EXPECT_EQ(comparison.changes, comparison.paths.size());
        // The lines stand in the summary in the order given.
        auto from = comparison.summary.begin();
        // `from` moves past each found line, so the expected lines must appear in the given order,
        // though other lines may come between them.
        for (const std::string& line : c.lines) {
            const auto found = std::find(from, comparison.summary.end(), line);
            EXPECT_NE(found, comparison.summary.end()) << "missing or out of order: " << line << "\nin:\n"
                                                       << Lines(comparison.summary);
            if (found != comparison.summary.end()) from = found + 1;
        }
        // The changes alone, with the names the root has now, give the same words.
        const OV5configComparison fromPaths = OV5summarizeChanges(comparison.paths, *config);
        EXPECT_EQ(Lines(fromPaths.summary), Lines(comparison.summary));
        EXPECT_EQ(fromPaths.changes, comparison.changes);
        for (const ChangedPath& expected : c.paths) {
            const OV5configChange* change = Path(comparison, expected.path);
            ASSERT_NE(change, nullptr) << expected.path;
            if (expected.oldValue != nullptr) {
                EXPECT_EQ(change->oldValue, expected.oldValue) << expected.path;
            }
            if (expected.newValue != nullptr) {
                EXPECT_EQ(change->newValue, expected.newValue) << expected.path;
            }
        }
        // Each absent text must not occur in any summary line, path segment or value. The check
        // uses "/" + text on paths, so "members" forbids a segment starting with it, not every
        // path containing it.
        for (const std::string& text : c.absent) {
            for (const std::string& line : comparison.summary) EXPECT_EQ(line.find(text), std::string::npos) << line;
            for (const OV5configChange& change : comparison.paths) {
                EXPECT_EQ(change.path.find("/" + text), std::string::npos) << change.path;
                EXPECT_EQ(change.oldValue.find(text), std::string::npos) << change.path;
                EXPECT_EQ(change.newValue.find(text), std::string::npos) << change.path;
            }
        }
    }
}

TEST_F(CompareTest, SavedAgainOrWrittenInAnotherOrderIsTheSame) {
    const std::string first = Saved();
    // A save stamps the settings; that alone is no change.
    Apply(*config, R"({"Settings":{"savedAtTimestamp":"1-1-2030 1:00:00"}})");
    const OV5configComparison again = OV5compareWithConfiguration(first, *config);
    // The comparison must report no differences at all, and the summary must be empty too.
    EXPECT_TRUE(again.Same()) << Lines(again.summary);
    EXPECT_TRUE(again.summary.empty());

    // The same members in a different key order, at every level, must compare as equal.
    const OV5configComparison reordered = OV5compareConfigurationTexts(
        R"({"Users":{"1":{"Name":"A","Color":1},"2":{"Name":"B"}},"Groups":{"3":{"Name":"G"}}})",
        R"({"Groups":{"3":{"Name":"G"}},"Users":{"2":{"Name":"B"},"1":{"Color":1,"Name":"A"}}})");
    EXPECT_TRUE(reordered.Same()) << Lines(reordered.summary);
}

TEST_F(CompareTest, AWholeOtherConfigurationIsCountedNotListed) {
    const std::string full = Saved();
    // Replaces the loaded configuration with a new one of another name and sample rate, so nearly
    // everything differs.
    config->CreateNew("Other", 44100, "", "");
    const OV5configComparison comparison = OV5compareWithConfiguration(full, *config);
    ASSERT_TRUE(comparison.valid) << comparison.error;
    const std::vector<std::string>& lines = comparison.summary;
    EXPECT_TRUE(Has(lines, R"(configuration renamed from "Full Config" to "Other")")) << Lines(lines);
    // Groups are reported as one count, while the users and the device are each named on their own
    // line.
    EXPECT_TRUE(Has(lines, "6 groups deleted")) << Lines(lines);
    EXPECT_TRUE(Has(lines, R"(user "Director" deleted)")) << Lines(lines);
    EXPECT_TRUE(Has(lines, R"(device 00E00001 deleted)")) << Lines(lines);
    EXPECT_TRUE(Has(lines, "configuration password changed")) << Lines(lines);
    ASSERT_NE(Path(comparison, "Users/3000"), nullptr);
    // A record missing on the new side has an empty newValue.
    EXPECT_TRUE(Path(comparison, "Users/3000")->newValue.empty());
    // A new configuration has new password hashes: said, never shown.
    ASSERT_NE(Path(comparison, "Settings/ConfigPassword"), nullptr);
    // Password hashes appear only as the quoted placeholder, never as the stored value.
    EXPECT_EQ(Path(comparison, "Settings/ConfigPassword")->oldValue, "\"(hidden)\"");
    for (const OV5configChange& change : comparison.paths)
        EXPECT_EQ(change.oldValue.find("2a35a6f6"), std::string::npos) << change.path;

    // Two configurations of thousands of changes: a bounded summary.
    std::string many = R"({"Users":{)";
    // Copied while still just the prefix, so both texts share the opening and differ only in the
    // names.
    std::string renamed = many;
    // Two hundred users named U1..U200 on one side and V1..V200 on the other: each rename counts
    // as one change.
    for (int u = 1; u <= 200; ++u) {
        const std::string key = std::to_string(u);
        many += (u > 1 ? "," : "") + ("\"" + key + "\":{\"Name\":\"U" + key + "\"}");
        renamed += (u > 1 ? "," : "") + ("\"" + key + "\":{\"Name\":\"V" + key + "\"}");
    }
    const OV5configComparison bulk = OV5compareConfigurationTexts(many + "}}", renamed + "}}");
    EXPECT_EQ(bulk.changes, 200u);
    // The summary is capped: 20 rename lines plus one closing line, and 200 − 20 leaves the 180 in
    // that line.
    ASSERT_EQ(bulk.summary.size(), 21u) << Lines(bulk.summary);
    EXPECT_EQ(bulk.summary.front(), R"(user "U1" renamed to "V1")");
    EXPECT_EQ(bulk.summary.back(), "... and 180 more users changed");

    // A member that is no object on one side is replaced, not deleted.
    const OV5configComparison replaced =
        OV5compareConfigurationTexts(R"({"Users":{"1":5}})", R"({"Users":{"1":{"Name":"A"}}})");
    // A number replaced by an object gives a single "replaced" line named from the new side, not a
    // deletion plus an addition.
    EXPECT_EQ(replaced.summary, std::vector<std::string>{R"(user "A" replaced)"});

    // With paths turned off, the changes are still counted, but the list stays empty, so changes
    // no longer equals paths.size().
    OV5compareOptions summaryOnly;
    summaryOnly.paths = false;
    const OV5configComparison counted = OV5compareConfigurationTexts(many + "}}", renamed + "}}", summaryOnly);
    EXPECT_EQ(counted.changes, 200u);
    EXPECT_TRUE(counted.paths.empty());
}

TEST_F(CompareTest, TextsThatAreNoConfigurationAreToldApart) {
    struct Bad {
        const char* oldText;
        const char* newText;
        const char* error;
    };
    // 300 nested arrays, past the 256-level limit the error names.
    const std::string deep = std::string(300, '[') + std::string(300, ']');
    // Each error names the side at fault ("old:" or "new:") before the reason; only that prefix is
    // compared.
    const Bad cases[] = {
        {R"({"Users":{)", "{}", "old: not JSON: "},
        {"{}", "[1,2]", "new: not a configuration: no JSON object"},
        {"{}", "", "new: not JSON: "},
        {deep.c_str(), "{}", "old: nested deeper than 256 levels"},
    };
    for (const Bad& c : cases) {
        const OV5configComparison comparison = OV5compareConfigurationTexts(c.oldText, c.newText);
        EXPECT_FALSE(comparison.valid) << c.oldText;
        EXPECT_FALSE(comparison.Same());
        // rfind at position 0 tests that the error starts with the expected prefix.
        EXPECT_EQ(comparison.error.rfind(c.error, 0), 0u) << comparison.error;
    }
    // Where a text breaks is told.
    const std::string broken = OV5compareConfigurationTexts(R"({"Users":x})", "{}").error;
    // In {"Users":x}, counting from zero, the opening brace is byte 0 and the x is byte 9, where
    // parsing fails.
    EXPECT_NE(broken.find("at byte 9"), std::string::npos) << broken;
}

}  // namespace
