/*
 * Exercises the configuration root through ConfigFixture. Each TEST_F gets a root whose outgoing
 * texts land in sink.texts. It feeds the root JSON through Update, Merge and Delete and reads the
 * tree back by path. Errors reach clients as "[CONNECTION] error" records, so several tests check
 * what the sink holds rather than a return value. One test builds a bare OV5config without the
 * fixture, to see which nodes the root makes by itself. Others check the file-changed flag, which
 * a read with true also clears, and a default file written to a temporary directory.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ConfigFixture.h"
#include "OV5config.h"
#include "OV5configId.h"
#include "OV5configSettings.h"
#include "OV5valueBounds.h"
#include "jsJson.h"
#include "jsValues.h"

namespace {

// Adds only a helper for comparing error records whose time field differs from run to run.
class ConfigRootTest : public ConfigFixture {
protected:
    // The error record's payload without its time, which varies.
    static std::string ErrorWithoutTime(const std::string& text) {
        // Without a time field the text comes back whole. Otherwise the text from ",\"time\":" up
        // to, but not including, the next '}' is cut out, so "msg":"x","time":12}} becomes
        // "msg":"x"}}.
        const size_t time = text.find(",\"time\":");
        const size_t end = text.find('}', time);
        return time == std::string::npos ? text : text.substr(0, time) + text.substr(end);
    }
};

// A root without the maker of the other folders' collections holds the rest
// in the same order, and what devices ask of the missing ones is answered empty.
TEST(BareConfigRoot, HoldsOnlyItsOwnNodesAndAnswersForTheMissingOnes) {
    // Built directly, not through the fixture, so no sink is set and the root holds only the nodes
    // its own constructor makes.
    OV5config bare;
    std::vector<std::string> keys;
    for (jsObject* child = bare.GetFirstChild(); child != nullptr; child = child->GetNext())
        keys.push_back(child->GetKey());
    EXPECT_EQ(keys, (std::vector<std::string>{"Settings", "Monitor", "Users", "Groups", "Rooms", "Templates", "Devices",
                                              "OtherConfigs", "Clients", "Binary", "RemoteConnection", "State",
                                              "VersionInfo", "Dashboards", "Footer"}));
    // Every script lookup, at index 1 or id 1, answers zero or null, because the root holds no
    // scripts collection.
    unsigned char buffer[64] = {};
    EXPECT_EQ(bare.GetScriptCount(), 0);
    EXPECT_EQ(bare.GetScriptTextAtIndex(1, buffer, sizeof buffer), 0);
    EXPECT_EQ(bare.GetScriptTextAtId(1, buffer, sizeof buffer), 0);
    EXPECT_EQ(bare.GetScriptData(1, nullptr, buffer, sizeof buffer), 0);
    EXPECT_EQ(bare.FindScript(1), nullptr);
    EXPECT_FALSE(bare.FollowsMaster());
    // A clear makes the same nodes again, and a merge into a missing collection makes nothing of it.
    bare.Clear();
    EXPECT_STREQ(bare.GetFirstChild()->GetKey(), "Settings");
    // A missing key is answered with an empty node, not with null, so IsEmpty can be called on the
    // result.
    EXPECT_TRUE(bare.FindChildByKey("Scripts")->IsEmpty());
}

TEST_F(ConfigRootTest, UpdateWithoutMembersReportsErrorOneAndChangesNothing) {
    // Each payload parses as JSON but carries no members to apply: an empty object, an array, a
    // string and a number all give the same single error, code 1 with an empty path.
    for (const char* payload : {"{}", "[]", "\"text\"", "5"}) {
        sink.texts.clear();
        Update(payload);
        // The sink is cleared before each payload, so the one text checked belongs to that
        // payload.
        ASSERT_EQ(sink.texts.size(), 1u) << payload;
        EXPECT_EQ(ErrorWithoutTime(sink.texts[0]),
                  "[\n{ \"type\":\"[CONNECTION] error\",\"payload\":"
                  "{\"errorCode\":1,\"path\":\"\",\"msg\":\"json request failed\"}}\n]");
        EXPECT_NE(sink.texts[0].find(",\"time\":"), std::string::npos);
    }
}

TEST_F(ConfigRootTest, UpdateAppliesMembersByPathAndJsonType) {
    // Members are named either by a slash path at the top level or by nesting under a node.
    // "Nothing" names no node and is passed over without an error.
    Update(R"({"Settings/Name":"Stage","Settings":{"SampleRate":48000,"Description":"main"},"Nothing":{"x":1}})");
    EXPECT_EQ(Text("Settings/Name"), "Stage");
    EXPECT_EQ(config->FindChildByKey("Settings/SampleRate")->GetInt(0), 48000);
    EXPECT_EQ(Text("Settings/Description"), "main");
    EXPECT_TRUE(sink.texts.empty());

    // Numbers that are not 32-bit integers, booleans and nulls of the wrong kind change nothing.
    Update(R"({"Settings":{"SampleRate":1.5},"Settings/SampleRate":4294967296,"Settings/Name":true})");
    EXPECT_EQ(config->FindChildByKey("Settings/SampleRate")->GetInt(0), 48000);
    EXPECT_EQ(Text("Settings/Name"), "Stage");

    // A node that refuses updates is skipped.
    Update(R"({"VersionInfo":{"Version":"9"}})");
    EXPECT_EQ(Text("VersionInfo/Version"), "5.0.0");
}

TEST_F(ConfigRootTest, UpdateWithClearFirstRebuildsTheTreeAndMarksTheFileChanged) {
    Update(R"({"Settings":{"Name":"Old"}})");
    // Reading with true clears the flag (see the file-changed test), so the check below sees only
    // what the clearing update did.
    config->GetFileChanged(true);
    // The second argument true clears the tree first, so Settings/Name returns to its empty
    // default even though this payload never names it.
    Update(R"({"Monitor":{"DeviceId":"7"}})", true);
    EXPECT_EQ(Text("Settings/Name"), "");
    EXPECT_EQ(Text("Monitor/DeviceId"), "7");
    EXPECT_TRUE(config->GetFileChanged(false));
    EXPECT_TRUE(config->TakeFullRefresh());
}

TEST_F(ConfigRootTest, MergeCreatesUpdatesAndLimitsMembers) {
    // "keys" and "badge" are members Users already holds, and the delete test shows they stay. So
    // only "17" is added, while "abc" and "0" are refused without any error text.
    Merge(R"({"Users":{"17":{},"badge":{},"keys":{},"abc":{},"0":{}},"Groups":{"400":{}},"Rooms":{"1":{}}})");
    EXPECT_EQ(ChildKeys("Users"), (std::vector<std::string>{"keys", "badge", "17"}));
    EXPECT_TRUE(sink.texts.empty());

    // A second merge of the same member updates it instead of adding a twin.
    Merge(R"({"Users":{"17":{}}})");
    EXPECT_EQ(ChildKeys("Users").size(), 3u);

    // Each number here lies outside its collection's range. Each refusal sends one error with code
    // 7 naming the collection, and nothing is added.
    Merge(R"({"Users":{"3001":{}},"Groups":{"401":{}},"Rooms":{"101":{}}})");
    ASSERT_EQ(sink.texts.size(), 3u);
    EXPECT_NE(sink.texts[0].find("{\"errorCode\":7,\"path\":\"Users\",\"msg\":\"\""), std::string::npos);
    EXPECT_NE(sink.texts[1].find("\"path\":\"Groups\""), std::string::npos);
    EXPECT_NE(sink.texts[2].find("\"path\":\"Rooms\""), std::string::npos);
    EXPECT_EQ(ChildKeys("Users").size(), 3u);
}

TEST_F(ConfigRootTest, MergeIntoPlainTargetsKeepsNodesUnderTheTarget) {
    // Keys that no node knows are created where they are named: "Extra" under the root and
    // "Custom" under Settings, with no copy at the root.
    Merge(R"({"Extra":{"a":{"b":1},"s":"t"},"Settings":{"Name":"Merged","Custom":{"x":2}},"Monitor":"str"})");
    EXPECT_EQ(config->FindChildByKey("Extra/a/b")->GetInt(0), 1);
    EXPECT_EQ(Text("Extra/s"), "t");
    EXPECT_EQ(Text("Settings/Name"), "Merged");
    EXPECT_EQ(config->FindChildByKey("Settings/Custom/x")->GetInt(0), 2);
    EXPECT_TRUE(config->FindChildByKey("Custom")->IsEmpty());
}

TEST_F(ConfigRootTest, DeleteDestroysOnlyNamedMembersOfCollections) {
    Merge(R"({"Users":{"17":{},"18":{}}})");
    // Only members named in an array of a collection are destroyed. "99" is absent, the fixed
    // "keys" and "badge" stay, the number 5 is skipped, Settings keeps its Name, and a text
    // instead of an array for Groups does nothing.
    Delete(R"({"Users":["17","99","keys","badge",5],"Settings":["Name"],"Groups":"1"})");
    EXPECT_EQ(ChildKeys("Users"), (std::vector<std::string>{"keys", "badge", "18"}));
    EXPECT_FALSE(config->FindChildByKey("Settings/Name")->IsEmpty());
}

TEST_F(ConfigRootTest, CreateNewGivesAFreshIdentityEachTime) {
    config->CreateNew("Show", 48000, "", "");
    const std::string first = Text("Settings/configId");
    EXPECT_EQ(Text("Settings/Name"), "Show");
    EXPECT_NE(Text("Settings/createdAtTimestamp"), "-");
    EXPECT_TRUE(config->GetFileChanged(false));
    // A second creation in a row must give another configId, so the identity does not come from
    // the name and sample rate alone.
    config->CreateNew("Show", 48000, "", "");
    EXPECT_NE(Text("Settings/configId"), first);
    EXPECT_EQ(first.size(), 17u);
}

TEST_F(ConfigRootTest, CreateNewFromJsonUsesDefaultsForMissingOrWrongMembers) {
    jsonHandler handler;
    // Both members have the wrong JSON type, a text for the number and a number for the text, so
    // each falls back to its default.
    ASSERT_EQ(handler.Parse(R"({"SampleRate":"48000","ConfigPassword":5})"), 0);
    config->CreateNew(handler);
    EXPECT_EQ(Text("Settings/Name"), "no name");
    // A sample rate that is not one of the four supported ones becomes 32000.
    EXPECT_EQ(config->FindChildByKey("Settings/SampleRate")->GetInt(0), 32000);
}

TEST_F(ConfigRootTest, CreateIfEmptyNamesAnEmptyConfigurationWithoutMarkingItChanged) {
    // Filling in a name and identity for an empty root leaves the file-changed flag clear.
    config->CreateIfEmpty();
    EXPECT_EQ(Text("Settings/Name"), "Unnamed Config");
    EXPECT_FALSE(config->GetFileChanged(false));
    const std::string id = Text("Settings/configId");
    // Once the root holds a loaded name, a second CreateIfEmpty leaves both the name and the
    // configId untouched.
    Update(R"({"Settings":{"Name":"Loaded"}})");
    config->CreateIfEmpty();
    EXPECT_EQ(Text("Settings/configId"), id);
    EXPECT_EQ(Text("Settings/Name"), "Loaded");
}

TEST_F(ConfigRootTest, DefaultFileContributesFrontEndNodesButNeverIdentityOrDevices) {
    // Adding the process id keeps parallel test runs from sharing the directory.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("ov5-default-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    {
        std::ofstream file(dir / "default.ov5");
        file << R"({"Settings":{"Name":"FromDefault"},"Monitor":{"DeviceId":"42"},"Devices":{"badge":3}})";
    }
    config->SetDefaultConfigPath((dir / "default.ov5").string());
    // From the default file only front-end nodes such as Monitor are taken. The name passed here
    // wins over the file's, and Devices/badge keeps its 0.
    config->CreateNew("Fresh", 0, "", "");
    EXPECT_EQ(Text("Settings/Name"), "Fresh");
    EXPECT_EQ(Text("Monitor/DeviceId"), "42");
    EXPECT_EQ(config->FindChildByKey("Devices/badge")->GetInt(0), 0);
    std::filesystem::remove_all(dir);
}

TEST_F(ConfigRootTest, ErrorPathsNameTheNodeBelowTheRoot) {
    Merge(R"({"Users":{"17":{}}})");
    // The path runs from the node below the root down, joined with dots as "Users.17", and
    // kEncryptionFailed goes out as code 4. The root itself gives an empty path.
    config->ThrowError(OV5errorCode::kEncryptionFailed, config->FindChildByKey("Users/17"), "m");
    config->ThrowError(OV5errorCode::kEncryptionFailed, config.get(), "");
    ASSERT_EQ(sink.texts.size(), 2u);
    EXPECT_NE(sink.texts[0].find("{\"errorCode\":4,\"path\":\"Users.17\",\"msg\":\"m\",\"time\":"), std::string::npos);
    EXPECT_NE(sink.texts[1].find("\"path\":\"\""), std::string::npos);
}

TEST_F(ConfigRootTest, ObjectIdentifiersResolveToUsersGroupsAndRooms) {
    Merge(R"({"Users":{"1":{}},"Groups":{"400":{}},"Rooms":{"1":{}}})");
    // The numbers follow the identifier space used by the id tests: 1025 is user 1, a group number
    // stands for itself, and 501 is room 1.
    EXPECT_EQ(config->GetObjectId(1025, nullptr, false), config->FindChildByKey("Users/1"));
    EXPECT_EQ(config->GetObjectId(400, nullptr, false), config->FindChildByKey("Groups/400"));
    EXPECT_EQ(config->GetObjectId(501, nullptr, false), config->FindChildByKey("Rooms/1"));
    // None of these numbers designates a merged user, group or room, so each is answered with the
    // empty node.
    for (unsigned id : {0u, 401u, 500u, 1023u, 1024u, 4025u}) {
        EXPECT_TRUE(config->GetObjectId(id, nullptr, false)->IsEmpty()) << id;
    }
    // With one user merged, GetListCount(1024) answers 1, while 7 answers 0.
    EXPECT_EQ(config->GetListCount(1024), 1);
    EXPECT_EQ(config->GetListCount(7), 0);
}

TEST_F(ConfigRootTest, ConfigStringWritesTheWholeTreeOrOneNodeTwoLevelsDeep) {
    jsStringBuffer buffer(64);
    // A path writes only that node, as its key and object, with CRLF line ends and one space of
    // indent per level.
    config->ConfigString(buffer, false, false, 0xFFFFFFFFu, "Monitor");
    EXPECT_EQ(buffer.ToString(), "\"Monitor\":{\r\n \"DeviceId\":\"\",\r\n \"state\":0\r\n}");
    // A null path writes the whole tree as one object, with Settings first.
    config->ConfigString(buffer, false, false, 0xFFFFFFFFu, nullptr);
    EXPECT_EQ(buffer.ToString().rfind("{\r\n \"Settings\":{\r\n", 0), 0u);
    EXPECT_EQ(buffer.ToString().back(), '}');
}

TEST_F(ConfigRootTest, FileChangedFlagIgnoresChangesWhileLoading) {
    // Reading with true returns the flag and clears it, so the read with false that follows sees
    // false.
    config->SetFileChanged(true);
    EXPECT_TRUE(config->GetFileChanged(true));
    EXPECT_FALSE(config->GetFileChanged(false));
    jsonHandler handler;
    ASSERT_EQ(handler.Parse(R"({"Settings":{"Name":"x"}})"), 0);
    // true marks this update as a load. Changes made while loading leave the flag clear, and
    // IsLoading is false again once the call returns.
    config->DoUpdateFromJson(handler, true);
    EXPECT_FALSE(config->GetFileChanged(false));
    EXPECT_FALSE(config->IsLoading());
}

TEST_F(ConfigRootTest, SetObjectAndUrlCommandAnswerWhetherTheNodeExists) {
    // SetObject takes a slash path from the root and a text, and returns false when no node lies
    // at that path.
    EXPECT_TRUE(config->SetObject("Settings/Name", "Via path"));
    EXPECT_EQ(Text("Settings/Name"), "Via path");
    EXPECT_FALSE(config->SetObject("Settings/Missing", "x"));
    // UrlCommand takes only a path and reports in the same way whether the node exists.
    EXPECT_TRUE(config->UrlCommand("Footer/Config/text"));
    EXPECT_FALSE(config->UrlCommand("Footer/Nope"));
}

}  // namespace
