// Whole configurations as text: built by JSON updates, saved, loaded back.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include <rapidjson/document.h>

#include "ConfigFixture.h"
#include "OV5valueBounds.h"
#include "OV5config.h"
#include "jsJson.h"

namespace {

class ConfigFileTest : public ConfigFixture {
protected:
    ~ConfigFileTest() override {
        if (!directory.empty()) std::filesystem::remove_all(directory);
    }

    // The text a saved file holds.
    std::string Saved() {
        jsStringBuffer buffer;
        config->ConfigString(buffer, false, false, kMaskAll, nullptr);
        return buffer.ToString();
    }
    void Load(const std::string& text) {
        jsonHandler document;
        ASSERT_EQ(document.Parse(text.c_str()), 0);
        config->DoUpdateFromJson(document, true);
    }
    std::vector<std::string> Keys(const char* path) {
        std::vector<std::string> keys;
        for (jsObject* child = config->FindChildByKey(path)->GetFirstChild(); child; child = child->GetNext())
            if (!child->IsDeleted()) keys.push_back(child->GetKey());
        return keys;
    }
    void WriteDefaultFile(const char* text) {
        directory = std::filesystem::temp_directory_path() / ("ov5-config-file-" + std::to_string(getpid()));
        std::filesystem::create_directories(directory);
        const std::string path = (directory / "default.ov5").string();
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fputs(text, file);
        std::fclose(file);
        config->SetDefaultConfigPath(path);
    }

    // Members named with the empty text anywhere in a document.
    static int EmptyMemberNames(const rapidjson::Value& value) {
        int count = 0;
        if (value.IsObject()) {
            for (const auto& member : value.GetObject())
                count += (member.name.GetStringLength() == 0 ? 1 : 0) + EmptyMemberNames(member.value);
        } else if (value.IsArray()) {
            for (const auto& element : value.GetArray()) count += EmptyMemberNames(element);
        }
        return count;
    }

    std::filesystem::path directory;
};

// The same updates made full_config.json (tests/server/Config/data): users of
// every Mode with channels, special channels, settings, security and every
// device profile, groups, rooms, templates and dashboards.
TEST_F(ConfigFileTest, AConfigurationBuiltByJsonUpdatesSavesLoadsAndSavesAgainIdentically) {
    jsonHandler updates;
    ASSERT_EQ(updates.ParseFile(OV5_TEST_DATA_DIR "/full_config_updates.json"), 0);
    ASSERT_TRUE(updates.IsArray());
    config->CreateNew("Full Config", 48000, "config", "admin");
    for (const rapidjson::Value& update : updates.GetArray()) config->Update(update, false);
    {
        std::lock_guard<std::mutex> lock(config->ConfigMutex());
        config->UpdateBinary(nullptr, false);
    }
    ASSERT_TRUE(sink.texts.empty()) << sink.texts.front();
    // The updates took: the elements the text must carry are there.
    EXPECT_EQ(Keys("Users"), (std::vector<std::string>{"keys", "badge", "1", "2", "3", "3000"}));
    EXPECT_EQ(config->FindChildByKey("Users/2/Channels/104/Assign")->GetInt(0), 3);
    EXPECT_FALSE(config->FindChildByKey("Users/3/DeviceProfiles/LineInOut")->IsEmpty());
    EXPECT_EQ(Keys("Users/1/DeviceProfiles").size(), 11u);
    const std::string first = Saved();

    Load(first);
    EXPECT_EQ(Saved(), first);
    EXPECT_TRUE(sink.texts.empty());
}

TEST_F(ConfigFileTest, ALoadedConfigurationIsTheFileAloneWhateverTheDefaultFileHolds) {
    WriteDefaultFile(R"({"Users":{"1":{"Name":"Template user"},"2":{}},)"
                     R"("Dashboards":{"1":{"Name":"Home","Layout":{"1":{"Type":2},"2":{"Type":1}}}}})");
    config->CreateNew("Fresh", 0, "", "");
    EXPECT_EQ(Keys("Users"), (std::vector<std::string>{"keys", "badge", "1", "2"}));

    Load(R"({"Users":{"5":{"Name":"Loaded"}},"Dashboards":{"1":{"Name":"Mine","Layout":{"3":{"Type":7}}}}})");
    EXPECT_EQ(Keys("Users"), (std::vector<std::string>{"keys", "badge", "5"}));
    EXPECT_EQ(Keys("Dashboards/1/Layout"), std::vector<std::string>{"3"});
    EXPECT_EQ(config->FindChildByKey("Dashboards/1/Name")->Value(), "Mine");

    // A new configuration still starts from the default file.
    config->CreateNew("Again", 0, "", "");
    EXPECT_EQ(Keys("Users"), (std::vector<std::string>{"keys", "badge", "1", "2"}));
}

// A line in/out user's mode node copies its assignments into the channels
// whenever it changes, so loading it deletes and re-creates a channel's
// membership record on the way.
TEST_F(ConfigFileTest, RecordsDeletedWhileLoadingAreGoneFromTheSavedText) {
    config->CreateNew("Line", 0, "", "");
    Update(R"({"Users":{"3":{"Mode":-1,"LineInOut":{"Input":{"Assign":4},"Output":{"Assign":1}}}}})");
    const std::string first = Saved();
    ASSERT_NE(first.find("\"0_3_2\":{"), std::string::npos);

    Load(first);
    const std::string again = Saved();
    EXPECT_EQ(again.find("null"), std::string::npos);
    EXPECT_EQ(again, first);
}

// Templates and dashboards take member names from the clients: names that
// JSON must escape still give a file that loads back the same, and names
// without text are not taken at all.
TEST_F(ConfigFileTest, MemberNamesOfEveryKindKeepTheSavedTextJson) {
    config->CreateNew("Names", 0, "", "");
    Update(R"({"Templates":{"1":{"Name":"T","say \"hi\"":{"back\\slash":1,"tab\there":"x"},"":{"refused":1},
                                 "/lead":{"refused":2}}},
               "Dashboards":{"1":{"Name":"D","Layout":{"line\nfeed":{"\u0001":2,"":3}},"":{"refused":4}}}})");
    Merge(R"({"Templates":{"q\"1":{"Name":"Merged"},"":{"Name":"refused"}},"Odd\"Top":{"k\\":1},"":{"refused":5}})");
    const std::string first = Saved();
    rapidjson::Document parsed;
    parsed.Parse(first.c_str());
    ASSERT_FALSE(parsed.HasParseError()) << first;
    EXPECT_EQ(first.find("refused"), std::string::npos);
    EXPECT_EQ(EmptyMemberNames(parsed), 0);
    EXPECT_TRUE(parsed["Templates"]["1"].HasMember("say \"hi\""));
    EXPECT_EQ(parsed["Dashboards"]["1"]["Layout"]["line\nfeed"]["\x01"].GetInt(), 2);
    EXPECT_TRUE(parsed["Odd\"Top"].HasMember("k\\"));
    EXPECT_EQ(Json(Node("Templates/keys"), kMaskAll), R"("keys":["1","q\"1"])");
    EXPECT_EQ(Json(Node("Templates/1/items"), kMaskAll), R"("items":["template-say \"hi\""])");

    // Merged members outside the numbered documents are not part of a loaded
    // configuration; what remains loads back byte for byte.
    Delete(R"({"Templates":["q\"1"]})");
    delete config->RemoveChild(Node("Odd\"Top"));
    const std::string kept = Saved();
    Load(kept);
    EXPECT_EQ(Saved(), kept);
}

// A file lists users before groups and in number order: user 1's channels and
// lists name group 3 and user 2 before either exists (so may the default file). Their identifiers still
// follow their targets and fall back to none when a target goes.
TEST_F(ConfigFileTest, IdentifiersOfALoadedConfigurationFollowTargetsListedAfterThem) {
    const char* file = R"({"Users":{"1":{"Channels":{"1":{"Assign":{"Type":2,"Id":3}},
                                                   "2":{"Assign":{"Type":1,"Id":2},"Override":{"Type":2,"Id":3}}},
                                     "FlexList":[{"Type":2,"Id":3},{"Type":1,"Id":2}]},
                                "2":{"Name":"Two"}},
                           "Groups":{"3":{"Name":"Three"}},
                           "Templates":{"1":{"Name":"T","Members":[{"Type":1,"Id":2},{"Type":2,"Id":3}]}}})";
    const char* identifiers[] = {"Users/1/Channels/1/Assign", "Users/1/Channels/2/Assign",
                                 "Users/1/Channels/2/Override", "Templates/1/Members/0", "Templates/1/Members/1"};
    enum class Way { kFile, kFileLoadCommand, kDefaultFile };
    for (Way way : {Way::kFile, Way::kFileLoadCommand, Way::kDefaultFile}) {
        SCOPED_TRACE(static_cast<int>(way));
        jsonHandler document;
        ASSERT_EQ(document.Parse(file), 0);
        if (way == Way::kFile) {
            config->DoUpdateFromJson(document, true);  // a file read at start or from the console
        } else if (way == Way::kFileLoadCommand) {
            config->LoadConfig(document);  // "[FILE] load"
        } else {
            WriteDefaultFile(file);
            config->CreateNew("From the default file", 0, "", "");
        }
        ASSERT_EQ(config->FindChildByKey("Users/1/Channels/2/Assign")->GetInt(0), 1026);
        ASSERT_EQ(config->FindChildByKey("Users/1/FlexList")->ChildCount(), 2);

        Delete(R"({"Groups":["3"],"Users":["2"]})");
        for (const char* path : identifiers) EXPECT_EQ(config->FindChildByKey(path)->GetInt(-1), 0) << path;
        config->RemoveDeletedChildren();
        EXPECT_EQ(config->FindChildByKey("Users/1/FlexList")->ChildCount(), 0);
    }
}

}  // namespace

namespace {

class ConfigWholeFileTest : public ConfigFileTest {
protected:
    std::string WriteFile(const std::string& text) {
        if (directory.empty()) {
            directory = std::filesystem::temp_directory_path() / ("ov5-whole-file-" + std::to_string(getpid()));
            std::filesystem::create_directories(directory);
        }
        const std::string path = (directory / "config.ov5").string();
        std::FILE* file = std::fopen(path.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
        return path;
    }
};

// A file read piece by piece builds the tree its whole document builds.
TEST_F(ConfigWholeFileTest, AFileLoadedPieceByPieceSavesAsItsWholeDocumentDoes) {
    jsonHandler document;
    ASSERT_EQ(document.ParseFile(OV5_TEST_DATA_DIR "/full_config.json"), 0);
    config->DoUpdateFromJson(document, true);
    const std::string whole = Saved();

    config->CreateNew("Other", 48000, "", "");
    ASSERT_TRUE(config->LoadWholeFile(OV5_TEST_DATA_DIR "/full_config.json"));
    EXPECT_EQ(Saved(), whole);
    // Saved text loads back to itself, also with a record deleted on the way.
    ASSERT_TRUE(config->LoadWholeFile(WriteFile(whole).c_str()));
    EXPECT_EQ(Saved(), whole);
    EXPECT_TRUE(sink.texts.empty());
}

// Every saved file carries the compiled image, which is far longer than a
// name: a configuration of some size must load back from its own save.
TEST_F(ConfigWholeFileTest, ASavedConfigurationWithItsImageLoadsBack) {
    jsonHandler updates;
    ASSERT_EQ(updates.ParseFile(OV5_TEST_DATA_DIR "/full_config_updates.json"), 0);
    config->CreateNew("Full Config", 48000, "config", "admin");
    for (const rapidjson::Value& update : updates.GetArray()) config->Update(update, false);
    // Some more users, as a small installation has.
    for (int user = 10; user < 70; ++user) {
        const std::string json =
            R"({"Users":{")" + std::to_string(user) + R"(":{"Name":"User )" + std::to_string(user) + R"("}}})";
        jsonHandler update;
        ASSERT_EQ(update.Parse(json.c_str()), 0);
        config->Update(update, false);
    }
    {
        std::lock_guard<std::mutex> lock(config->ConfigMutex());
        config->UpdateBinary(nullptr, false);
    }
    const std::string saved = Saved();
    rapidjson::Document document;
    document.Parse(saved.c_str());
    ASSERT_TRUE(document.HasMember("Binary"));
    ASSERT_GT(document["Binary"].GetStringLength(), OV5valueBounds::kTextBytes);

    config->CreateNew("Other", 48000, "", "");
    ASSERT_TRUE(config->LoadWholeFile(WriteFile(saved).c_str()));
    EXPECT_EQ(Saved(), saved);
    // Beyond what an image may be, it is refused all the same.
    std::string huge = saved;
    huge.insert(huge.find("\"Binary\":\"") + 10, std::string(OV5valueBounds::kConfigImageBytes, 'A'));
    EXPECT_FALSE(config->LoadWholeFile(WriteFile(huge).c_str()));
}

// A file that is no JSON, too deep, no object or missing replaces nothing.
TEST_F(ConfigWholeFileTest, AFileThatIsRefusedLeavesTheConfigurationAsItWas) {
    ASSERT_TRUE(config->LoadWholeFile(OV5_TEST_DATA_DIR "/full_config.json"));
    const std::string before = Saved();
    const std::string deep = "{\"Users\":" + std::string(300, '[') + std::string(300, ']') + "}";
    struct Case {
        std::string text;
        bool loads;
    } cases[] = {
        {"{\"Users\":{\"1\":{\"Name\":\"x\"}}, \"Groups\":", false},  // cut short after a member
        {"{\"Users\":{\"1\":{\"Name\":\"x\"}}} trailing", false},
        {deep, false},
        {"", false},
        {"[1]", false},
        {"[{}]", true},  // read, then refused as an update without members
        {"{}", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(config->LoadWholeFile(WriteFile(c.text).c_str()), c.loads) << c.text.substr(0, 40);
        EXPECT_EQ(Saved(), before) << c.text.substr(0, 40);
    }
    EXPECT_FALSE(config->LoadWholeFile((directory / "missing.ov5").string().c_str()));
    EXPECT_FALSE(config->LoadWholeFile(directory.string().c_str()));
    EXPECT_EQ(Saved(), before);
}

// Over a configuration as Clear leaves it the file is not checked first: one
// that turns out bad after some records were applied is undone by clearing.
// Any edit since the clear makes the load check the file first again.
TEST_F(ConfigWholeFileTest, AFileBadHalfWayLeavesAClearedConfigurationCleared) {
    WriteDefaultFile(R"({"Rooms":{"4":{"Name":"From the default file"}}})");
    config->Clear();
    const std::string cleared = Saved();
    ASSERT_NE(cleared.find("From the default file"), std::string::npos);
    const std::string badLater = "{\"Users\":{\"1\":{\"Name\":\"x\"},\"2\":{\"Name\":\"y\"}}, \"Groups\":{\"1\":]}";
    EXPECT_FALSE(config->LoadWholeFile(WriteFile(badLater).c_str()));
    EXPECT_EQ(Saved(), cleared);

    Load(R"({"Users":{"3":{"Name":"Kept"}}})");
    const std::string edited = Saved();
    ASSERT_NE(edited, cleared);
    EXPECT_FALSE(config->LoadWholeFile(WriteFile(badLater).c_str()));
    EXPECT_EQ(Saved(), edited);

    // A text over its bound refuses the file as well, saying which and why
    // (after a longer name at its depth, which the path must not keep).
    const std::string longName = R"({"Users":{"1":{"Name":"x","DescriptionOfTheFirstUser":"y"},"2":{"Name":")" +
                                 std::string(OV5valueBounds::kTextBytes + 1, 'n') + R"("}}})";
    for (const bool fromCleared : {true, false}) {
        if (fromCleared) config->Clear();
        const std::string before = Saved();
        sink.texts.clear();
        EXPECT_FALSE(config->LoadWholeFile(WriteFile(longName).c_str())) << fromCleared;
        EXPECT_EQ(Saved(), before) << fromCleared;
        const std::vector<std::string> errors = ErrorPayloads(sink.texts);
        ASSERT_EQ(errors.size(), 1u) << fromCleared;
        EXPECT_EQ(errors[0].rfind(R"({"errorCode":2,"path":"Users.2.Name","msg":"Text too long ()", 0), 0u)
            << errors[0].substr(0, 200);
        if (fromCleared) Load(R"({"Users":{"3":{"Name":"Kept"}}})");
    }

    // The same file made good loads over both.
    const std::string good = "{\"Users\":{\"1\":{\"Name\":\"x\"},\"2\":{\"Name\":\"y\"}}}";
    ASSERT_TRUE(config->LoadWholeFile(WriteFile(good).c_str()));
    const std::string loaded = Saved();
    config->Clear();
    ASSERT_TRUE(config->LoadWholeFile(WriteFile(good).c_str()));
    EXPECT_EQ(Saved(), loaded);
    EXPECT_EQ(Keys("Users"), (std::vector<std::string>{"keys", "badge", "1", "2"}));
}

// Inside a user's record every kind of text meets its bound, whether the
// rest of the record is short or not: long and escaped texts, member names.
TEST_F(ConfigWholeFileTest, EveryTextInsideARecordMeetsItsBound) {
    auto repeat = [](const char* text, std::size_t times) {
        std::string repeated;
        for (std::size_t i = 0; i < times; ++i) repeated += text;
        return repeated;
    };
    struct Case {
        std::string user2;      // the members of user 2, as the file holds them
        const char* refusedAt;  // null: it loads
    };
    const Case cases[] = {
        {R"("Name":"y","myId":")" + std::string(65, 'i') + "\"", "Users.2.myId"},
        {R"("Name":"y","myId":")" + repeat("\\u0001", 11) + "\"", "Users.2.myId"},  // 11 bytes, stored as 66
        {R"("Name":"y","myId":")" + repeat("\\u0001", 10) + "\"", nullptr},         // stored as 60
        {R"("Name":")" + repeat("\\t", 300) + "\"", nullptr},                       // stored as 600
        {R"("Name":")" + repeat("\\\"", OV5valueBounds::kTextBytes / 2 + 1) + "\"", "Users.2.Name"},
        {R"("Name":"y",")" + std::string(OV5valueBounds::kTextBytes + 1, 'k') + "\":1", "Users.2.kkkk"},
    };
    for (const Case& c : cases) {
        config->Clear();
        const std::string before = Saved();
        sink.texts.clear();
        const std::string text = R"({"Users":{"1":{"Name":"x"},"2":{)" + c.user2 + "}}}";
        EXPECT_EQ(config->LoadWholeFile(WriteFile(text).c_str()), c.refusedAt == nullptr) << c.user2.substr(0, 40);
        if (c.refusedAt == nullptr) continue;
        EXPECT_EQ(Saved(), before);
        const std::vector<std::string> errors = ErrorPayloads(sink.texts);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind(std::string(R"({"errorCode":2,"path":")") + c.refusedAt, 0), 0u)
            << errors[0].substr(0, 120);
    }
}

// The key identifiers a file keeps for the device network ("Network/keyNames")
// are 32 digits each: one of a line's length is already too long.
TEST_F(ConfigWholeFileTest, TheNetworksKeyIdentifiersAreBoundToALine) {
    const std::string id(32, 'A'), line(65, 'B');
    const struct {
        std::string entry;
        std::string refusedAt;  // empty: it loads
    } cases[] = {
        {'"' + id + R"(":")" + id + '"', ""},
        {'"' + line + R"(":")" + id + '"', "Network.keyNames." + line},
        {'"' + id + R"(":")" + line + '"', "Network.keyNames." + id},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        config->Clear();
        sink.texts.clear();
        const std::string text = R"({"Users":{"1":{"Name":"x"}},"Network":{"keyNames":{)" + c.entry + "}}}";
        EXPECT_EQ(config->LoadWholeFile(WriteFile(text).c_str()), c.refusedAt.empty());
        const std::vector<std::string> errors = ErrorPayloads(sink.texts);
        if (c.refusedAt.empty()) {
            EXPECT_TRUE(errors.empty());
            continue;
        }
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind(R"({"errorCode":2,"path":")" + c.refusedAt + '"', 0), 0u) << errors[0];
    }
}

}  // namespace
