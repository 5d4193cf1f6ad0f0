// The history of the configuration: the journal of changes and the versions,
// against the command protocol on a root of its own, with the file thread's
// ticks driven by the test.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "OV5history.h"
#include "OV5hostedConfig.h"
#include "OV5journal.h"
#include "OV5versionStore.h"
#include "TestFiles.h"
#include "Webserver/ConfigWebsocketFixture.h"

namespace fs = std::filesystem;

namespace {

using testfiles::ReadFile;

// Runs an OV5history on a fresh directory against the hosted configuration and its command
// protocol. SetUp opens the history, installs it as the receiver of the configuration's change
// hooks and the protocol's history hooks, then names and seeds the first client; TearDown
// uninstalls both hooks and deletes the directory with everything the history wrote.
class HistoryTest : public ConfigWebsocketFixture<OV5hostedConfig> {
protected:
    // Members are built in declaration order: m_Dir and removedMarkers exist before history, whose
    // callback increments removedMarkers; the test for restores expects exactly one call per
    // restore.
    HistoryTest()
        : m_Dir(testfiles::FreshTestDirectory("ov5-history")),
          history(*config, OV5historySettings{}, [this] { ++removedMarkers; }),
          changeHook(config->Hooks(), nullptr),
          historyHook(protocol.Hooks(), nullptr) {}

    void SetUp() override {
        // The history must open on its directory before any hook can reach it; an ASSERT failing
        // here skips the test body.
        ASSERT_TRUE(history.Open(m_Dir.string()));
        config->Hooks().Install<OV5changeHooks>(&history);
        protocol.Hooks().Install<OV5historyHooks>(&history);
        Command(first, Msg("[CONNECTION] name", "\"Ann\""));
        // This seeding edit is itself journaled; later counts of entries include it as "the
        // setup's edit".
        Command(first, Msg("[CONFIG] request", R"({"Groups":{"1":{"Name":"G1"},"2":{"Name":"G2"}},
            "Users":{"1":{"Name":"One"},"2":{"Name":"Two"}}})"));
        Settle();
    }
    void TearDown() override {
        config->Hooks().Install<OV5changeHooks>(nullptr);
        protocol.Hooks().Install<OV5historyHooks>(nullptr);
        fs::remove_all(m_Dir);
    }

    // The journal's entries, newest first, as the command sends them.
    std::vector<rapidjson::Document> Entries(const std::string& query = "{}") {
        // Clearing first makes Take return only the reply to this journal command.
        first->texts.clear();
        Command(first, Msg("[HISTORY] journal", query));
        std::vector<rapidjson::Document> entries;
        rapidjson::Document reply;
        const std::string text = first->Take();
        reply.Parse(text.c_str());
        EXPECT_TRUE(reply.IsArray()) << text;
        // A reply that is not an array is already reported by the EXPECT above; an empty list lets
        // the caller's own checks fail instead of crashing.
        if (!reply.IsArray()) return entries;
        const rapidjson::Value& payload = reply[0]["payload"];
        for (const rapidjson::Value& entry : payload["entries"].GetArray()) {
            entries.emplace_back();
            // Each entry is copied into its own document's allocator so it outlives the parsed
            // reply.
            entries.back().CopyFrom(entry, entries.back().GetAllocator());
        }
        return entries;
    }
    // Entries come newest first, so the front is the latest; with no entries the returned document
    // stays null.
    rapidjson::Document Newest() {
        std::vector<rapidjson::Document> entries = Entries();
        rapidjson::Document newest;
        if (!entries.empty()) newest.CopyFrom(entries.front(), newest.GetAllocator());
        return newest;
    }
    uint64_t NewestId() {
        const rapidjson::Document newest = Newest();
        // Zero stands for an empty journal, so a caller's "before + 1" still works on the first
        // entry.
        return newest.IsObject() ? newest["id"].GetUint64() : 0;
    }
    // The file thread's ticks until every version waiting is written.
    void WriteVersions() {
        // Ticks stop as soon as nothing waits and are capped at 20; the callback passed always
        // returns false, and the ASSERT fails if versions are still waiting after the cap.
        for (int i = 0; i < 20 && history.WaitingVersions() > 0; ++i) history.OnFileTick(500, [] { return false; });
        ASSERT_EQ(history.WaitingVersions(), 0u);
    }
    // Concatenates every text of the connection that carries "[CONNECTION] error"; an empty result
    // means no error, which tests compare with "".
    std::string Errors(FakeConnection* connection) {
        std::string errors;
        for (const std::string& text : connection->texts) {
            if (text.find("[CONNECTION] error") != std::string::npos) errors += text;
        }
        return errors;
    }

    fs::path m_Dir;
    int removedMarkers = 0;
    OV5history history;
    ScopedConfigHook<OV5changeHooks> changeHook;
    ScopedHook<OV5historyHooks, OV5commandHookSlots> historyHook;
};

std::string Who(const rapidjson::Value& entry) {
    const rapidjson::Value& who = entry["who"];
    std::string text = who["kind"].GetString();
    if (who.HasMember("address")) text += std::string(" ") + who["address"].GetString();
    if (who.HasMember("access")) text += std::string(" ") + who["access"].GetString();
    if (who.HasMember("name")) text += std::string(" ") + who["name"].GetString();
    return text;
}

// One change of each kind, each journaled with what changed and who changed it.
TEST_F(HistoryTest, EveryKindOfChangeIsJournaledWithWhoMadeIt) {
    // A null before or after leaves that side unchecked; an empty path marks a whole-document
    // change checked through its version numbers instead.
    struct Case {
        const char* what;
        std::function<void()> change;
        const char* kind;
        const char* who;
        const char* path;  // of the first change; empty for a whole load
        const char* before;
        const char* after;
    };
    // Parsed before the table so the lambdas can capture the documents by reference.
    auto* master = Parsed(R"({"Users":{"1":{"Name":"From master"}}})");
    auto* console = Parsed(R"({"Users":{"2":{"Name":"From console"}}})");
    const Case cases[] = {
        {"edit", [&] { Command(first, Msg("[CONFIG] request", R"({"Users":{"1":{"Name":"Renamed"}}})")); }, "edit",
         "connection 127.0.0.1 admin Ann", "Users/1/Name", "\"One\"", "\"Renamed\""},
        {"merge", [&] { Command(second, Msg("[FILE] merge", R"({"Users":{"7":{"Name":"Merged"}}})")); }, "merge",
         "connection 127.0.0.1 admin", "Users/7", "null", nullptr},
        {"delete", [&] { Command(second, Msg("[CONFIG] delete", R"({"Users":["7"]})")); }, "delete",
         "connection 127.0.0.1 admin", "Users/7", nullptr, "null"},
        {"master", [&] { config->UpdateFromMaster(*master, false); }, "master", "master", "Users/1/Name", "\"Renamed\"",
         "\"From master\""},
        {"console",
         [&] {
             // Changes made while this scope lives are journaled as the console's; without it a
             // direct Update outside a command is not journaled, as the next test shows.
             OV5history::ActorScope scope(&history, OV5actor::Kind::kConsole);
             config->Update(*console, false);
         },
         "edit", "console", "Users/2/Name", "\"Two\"", "\"From console\""},
        {"new", [&] { Command(first, Msg("[FILE] new", R"({"ConfigName":"Fresh"})")); }, "new",
         "connection 127.0.0.1 admin Ann", "", nullptr, nullptr},
        {"load", [&] { Command(first, Msg("[FILE] load", R"({"Users":{"1":{"Name":"Loaded"}}})")); }, "load",
         "connection 127.0.0.1 admin Ann", "", nullptr, nullptr},
    };
    // Cases run in order on shared state: master expects "Renamed" left by the edit case, and
    // delete removes the user 7 that merge added.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t before = NewestId();
        c.change();
        const rapidjson::Document entry = Newest();
        ASSERT_TRUE(entry.IsObject());
        // Each change must add exactly one entry, numbered one above the previous newest.
        EXPECT_EQ(entry["id"].GetUint64(), before + 1);
        EXPECT_STREQ(entry["kind"].GetString(), c.kind);
        EXPECT_EQ(Who(entry), c.who);
        // The new and load cases end here, with no "changes" array checked.
        if (*c.path == '\0') {
            // A whole load names the version it replaced and the one it made.
            EXPECT_GT(entry["replaced"].GetUint64(), 0u);
            EXPECT_GT(entry["version"].GetUint64(), entry["replaced"].GetUint64());
            continue;
        }
        ASSERT_TRUE(entry.HasMember("changes"));
        // Only the first recorded change is compared with the case.
        const rapidjson::Value& change = entry["changes"][0];
        EXPECT_STREQ(change["path"].GetString(), c.path);
        if (c.before != nullptr) {
            EXPECT_EQ(Compact(change["old"]), c.before);
        }
        if (c.after != nullptr) {
            EXPECT_EQ(Compact(change["new"]), c.after);
        }
    }
}

// A device report from another thread and a request that changes nothing must both leave the
// newest entry as it was.
TEST_F(HistoryTest, WhatNoFrontEndMasterConsoleOrFileChangesIsNotJournaled) {
    const uint64_t before = NewestId();
    // As a device's report reaches the tree: on another thread, outside any command.
    std::thread device([&] { Update(R"({"Users":{"1":{"Name":"Reported"}}})"); });
    // Joined before reading the journal so the update has finished.
    device.join();
    // A request that changes nothing.
    Command(first, Msg("[CONFIG] request", R"({"Users":{"2":{"Name":"Two"}}})"));
    EXPECT_EQ(NewestId(), before);
}

TEST_F(HistoryTest, UndoPutsBackWhatAnEntrySetWhileItsPathsStillHoldIt) {
    struct Case {
        const char* what;
        std::string change;    // a message of the first client
        std::string later;     // sent after it, before the undo (may be empty)
        const char* path;      // read after the undo (null: the assignment, compared whole)
        const char* expected;  // its JSON then
        bool refused;
    };
    // In the refused case the undo targets the "First" edit, but "Second" has since overwritten
    // the path, so the undo must fail with code 1007 naming the path and the current value.
    const Case cases[] = {
        {"rename", Msg("[CONFIG] request", R"({"Users":{"1":{"Name":"Renamed"}}})"), "", "Users/1/Name", "\"One\"",
         false},
        {"assignment", Msg("[CONFIG] request", R"({"Users":{"1":{"Channels":{"1":{"Assign":{"Type":1,"Id":2}}}}}})"),
         "", nullptr, nullptr, false},
        {"delete", Msg("[CONFIG] delete", R"({"Users":["2"]})"), "", "Users/2/Name", "\"Two\"", false},
        {"load", Msg("[FILE] load", R"({"Users":{"1":{"Name":"Loaded"}}})"), "", "Users/2/Name", "\"Two\"", false},
        {"changed since", Msg("[CONFIG] request", R"({"Users":{"1":{"Name":"First"}}})"),
         Msg("[CONFIG] request", R"({"Users":{"1":{"Name":"Second"}}})"), "Users/1/Name", "\"Second\"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Captured before the change so the assignment case can compare the whole node after the
        // undo.
        const std::string assignBefore = Json(Node("Users/1/Channels/1/Assign"), kMaskConfig);
        Command(first, c.change);
        // Taken before the later message so the undo names the change's entry, not the later one.
        const uint64_t entry = NewestId();
        if (!c.later.empty()) Command(first, c.later);
        Settle();
        Command(first, Msg("[HISTORY] undo", "{\"id\":" + std::to_string(entry) + "}"));
        const std::string errors = Errors(first);
        if (c.refused) {
            EXPECT_NE(errors.find("\"errorCode\":1007"), std::string::npos) << errors;
            EXPECT_NE(errors.find("\"path\":\"Users/1/Name\""), std::string::npos) << errors;
            EXPECT_NE(errors.find("Second"), std::string::npos) << "names what it is now: " << errors;
        } else {
            EXPECT_EQ(errors, "");
            const rapidjson::Document undo = Newest();
            EXPECT_STREQ(undo["kind"].GetString(), "undo");
            // A successful undo is journaled as its own entry whose "undoes" holds the id it
            // reversed.
            EXPECT_TRUE(undo.HasMember("undoes") && undo["undoes"].GetUint64() == entry);
        }
        if (c.path != nullptr) {
            jsObject* node = Node(c.path);
            ASSERT_FALSE(node->IsEmpty()) << c.path;
            // String nodes are wrapped in quotes to match the JSON literals of the table; other
            // values compare raw.
            EXPECT_EQ(node->IsString() ? "\"" + std::string(node->Value()) + "\"" : std::string(node->Value()),
                      c.expected);
        }
        if (std::string(c.what) == "assignment") {
            EXPECT_EQ(Json(Node("Users/1/Channels/1/Assign"), kMaskConfig), assignBefore);
        }
        // Back to the start for the next case.
        Command(first, Msg("[CONFIG] request", R"({"Users":{"1":{"Name":"One"},"2":{"Name":"Two"}}})"));
        Settle();
    }
}

// A load undone after an edit must be refused with 1007 on Users/1/Name, leaving the edited name
// in place.
TEST_F(HistoryTest, AnUndoOfALoadIsRefusedOnceTheConfigurationChangedAfterIt) {
    Command(first, Msg("[FILE] load", R"({"Users":{"1":{"Name":"Loaded"}}})"));
    const uint64_t load = NewestId();
    Command(first, Msg("[CONFIG] request", R"({"Users":{"1":{"Name":"Edited"}}})"));
    Settle();
    Command(first, Msg("[HISTORY] undo", "{\"id\":" + std::to_string(load) + "}"));
    const std::string errors = Errors(first);
    EXPECT_NE(errors.find("\"errorCode\":1007"), std::string::npos) << errors;
    EXPECT_NE(errors.find("\"path\":\"Users/1/Name\""), std::string::npos) << errors;
    EXPECT_EQ(Text("Users/1/Name"), "Edited");
}

TEST_F(HistoryTest, SavesLoadsAndRestoresKeepVersionsAndARestoreIsALoad) {
    Command(first, Msg("[FILE] save", R"({"comment":"before the party"})"));
    // The save's version is written to disk before listing and reading it.
    WriteVersions();
    Command(first, Msg("[CONFIG] request", R"({"Users":{"1":{"Name":"Party"}}})"));
    Settle();
    Command(first, Msg("[HISTORY] versions", "{}"));
    rapidjson::Document list;
    const std::string listText = first->Take();
    list.Parse(listText.c_str());
    ASSERT_TRUE(list.IsArray()) << listText;
    const rapidjson::Value& versions = list[0]["payload"]["versions"];
    // Only the save made a listed version, so exactly one is expected.
    ASSERT_EQ(versions.Size(), 1u);
    EXPECT_STREQ(versions[0]["kind"].GetString(), "save");
    EXPECT_STREQ(versions[0]["comment"].GetString(), "before the party");
    EXPECT_EQ(Who(versions[0]), "connection 127.0.0.1 admin Ann");
    const uint64_t saved = versions[0]["id"].GetUint64();

    // Its text is what a file of the configuration held then.
    std::string text;
    ASSERT_TRUE(history.ReadVersion(saved, text));
    rapidjson::Document held;
    held.Parse(text.c_str());
    ASSERT_TRUE(held.IsObject());
    // The stored text predates the "Party" edit and still holds "One".
    EXPECT_STREQ(held["Users"]["1"]["Name"].GetString(), "One");

    // Snapshot so the restore's single call of the constructor's callback can be counted.
    const int markers = removedMarkers;
    Command(first, Msg("[HISTORY] restore", "{\"id\":" + std::to_string(saved) + "}"));
    EXPECT_EQ(Errors(first), "");
    EXPECT_NE(first->Take().find("[HISTORY] restored"), std::string::npos);
    EXPECT_EQ(Text("Users/1/Name"), "One");
    // Restoring calls the callback exactly once.
    EXPECT_EQ(removedMarkers, markers + 1);
    const rapidjson::Document entry = Newest();
    EXPECT_STREQ(entry["kind"].GetString(), "restore");
    EXPECT_EQ(entry["restored"].GetUint64(), saved);
    // The configuration it replaced was kept first: it had changes no version held.
    WriteVersions();
    ASSERT_TRUE(history.ReadVersion(entry["replaced"].GetUint64(), text));
    // The replaced version keeps the unsaved "Party" edit, while the version the restore made does
    // not.
    EXPECT_NE(text.find("\"Party\""), std::string::npos);
    ASSERT_TRUE(history.ReadVersion(entry["version"].GetUint64(), text));
    EXPECT_EQ(text.find("\"Party\""), std::string::npos);

    // An unknown version is refused, nothing changes.
    Command(first, Msg("[HISTORY] restore", R"({"id":999})"));
    EXPECT_NE(Errors(first).find("\"errorCode\":1006"), std::string::npos);
}

// Two versions, or a version and the configuration as it is now, compared
// in the model's words with the changed paths; an unknown version refused.
TEST_F(HistoryTest, VersionsAreComparedWithEachOtherAndWithTheCurrentConfiguration) {
    // Each version holds what its save wrote, also when the file thread
    // writes it only after later changes.
    files.text = [this] {
        // The file text is built from the configuration at the moment of the save, so a version
        // keeps that text even though the file thread writes it later.
        OV5savedText saved;
        saved.changeCount = config->FileChangeCount();
        // The buffer starts at 1 << 16 = 65536 bytes.
        jsStringBuffer buffer(1 << 16);
        config->ConfigString(buffer, false, false, 0xFFFFFFFFu, nullptr);
        saved.text.assign(buffer.GetText(), buffer.Length());
        return saved;
    };
    Command(first, Msg("[FILE] save", "{}"));
    Command(first, Msg("[CONFIG] request", R"({"Users":{"1":{"Name":"Anna"}}})"));
    // Two saves with an edit between, both written together only afterwards by WriteVersions.
    Command(first, Msg("[FILE] save", "{}"));
    WriteVersions();
    // An edit after the last save, seen only when comparing with "current".
    Command(first, Msg("[CONFIG] request", R"({"Groups":{"2":{"Name":"Stage"}}})"));
    Settle();
    Command(first, Msg("[HISTORY] versions", "{}"));
    rapidjson::Document list;
    const std::string listText = first->Take();
    list.Parse(listText.c_str());
    ASSERT_TRUE(list.IsArray()) << listText;
    const rapidjson::Value& versions = list[0]["payload"]["versions"];
    ASSERT_EQ(versions.Size(), 2u);
    // The version list is expected oldest first, unlike the journal.
    const std::string older = std::to_string(versions[0]["id"].GetUint64());
    const std::string newer = std::to_string(versions[1]["id"].GetUint64());

    struct Case {
        std::string request;
        std::vector<std::string> summary;
        std::string path;
    };
    // Older to newer shows only the user rename; newer to current shows only the group rename,
    // each with one changed path.
    const Case cases[] = {
        {"{\"from\":" + older + ",\"to\":" + newer + "}", {"user \"One\" renamed to \"Anna\""}, "Users/1/Name"},
        {"{\"from\":" + newer + ",\"to\":\"current\"}", {"group \"G2\" renamed to \"Stage\""}, "Groups/2/Name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // Cleared so Take returns only this compare's reply.
        first->texts.clear();
        Command(first, Msg("[HISTORY] compare", c.request));
        EXPECT_EQ(Errors(first), "");
        rapidjson::Document reply;
        const std::string text = first->Take();
        reply.Parse(text.c_str());
        ASSERT_TRUE(reply.IsArray()) << text;
        EXPECT_STREQ(reply[0]["type"].GetString(), "[HISTORY] compare");
        const rapidjson::Value& payload = reply[0]["payload"];
        std::vector<std::string> summary;
        for (const rapidjson::Value& line : payload["summary"].GetArray()) summary.emplace_back(line.GetString());
        EXPECT_EQ(summary, c.summary);
        ASSERT_EQ(payload["paths"].Size(), 1u);
        EXPECT_EQ(std::string(payload["paths"][0]["path"].GetString()), c.path);
    }

    first->texts.clear();
    // An unknown "from" version is refused with 1006.
    Command(first, Msg("[HISTORY] compare", R"({"from":999,"to":"current"})"));
    EXPECT_NE(Errors(first).find("\"errorCode\":1006"), std::string::npos);
}

TEST_F(HistoryTest, TheJournalIsReadAPageAtATimeFilteredByPathTimeAndWho) {
    // Five renames of user 1 alternate clients: i = 0, 2 and 4 from the first, 1 and 3 from the
    // second.
    for (int i = 0; i < 5; ++i)
        Command(i % 2 == 0 ? first : second,
                Msg("[CONFIG] request", R"({"Users":{"1":{"Name":"N)" + std::to_string(i) + R"("}}})"));
    // A group rename by the unnamed second client, so only "Groups/" queries find it.
    Command(second, Msg("[CONFIG] request", R"({"Groups":{"1":{"Name":"Renamed group"}}})"));
    // The path acts as a prefix; limit 2 cuts the six matching entries to two.
    EXPECT_EQ(Entries(R"({"path":"Users/1/","limit":2})").size(), 2u);
    // Five here and the setup's.
    EXPECT_EQ(Entries(R"({"path":"Users/1/","offset":5})").size(), 1u);
    // The setup's edit and the group rename both touched Groups.
    EXPECT_EQ(Entries(R"({"path":"Groups/"})").size(), 2u);
    // Ann named herself; the first client's entries match her name (and the setup's edit).
    EXPECT_EQ(Entries(R"({"who":"Ann","path":"Users/1/Name"})").size(), 4u);
    // The test expects "from":1 to select every entry and "to":1 none.
    EXPECT_EQ(Entries(R"({"from":1})").size(), Entries().size());
    EXPECT_EQ(Entries(R"({"to":1})").size(), 0u);
}

// A client without admin access gets no reply at all to either history command.
TEST_F(HistoryTest, OnlyAdminsReadTheHistory) {
    first->m_Level.SetAdminAccess(false);
    Command(first, Msg("[HISTORY] journal", "{}"));
    Command(first, Msg("[HISTORY] versions", "{}"));
    EXPECT_EQ(first->Take(), "");
}

// ---- the journal's file ----

class JournalFileTest : public ::testing::Test {
protected:
    void SetUp() override { m_Dir = testfiles::FreshTestDirectory("ov5-journal"); }
    void TearDown() override { fs::remove_all(m_Dir); }
    fs::path Path() const { return m_Dir / "journal.jsonl"; }
    // Each record has time 1000 + n, actor "console", the single path Users/n and a raw JSON
    // fragment with its number.
    static void Add(OV5journal& journal, int n) {
        journal.Append(1000 + n, "console", {"Users/" + std::to_string(n)},
                       "\"kind\":\"edit\",\"n\":" + std::to_string(n));
    }
    fs::path m_Dir;
};

TEST_F(JournalFileTest, ATornLastRecordIsDroppedAndNothingBeforeItIsLost) {
    {
        // Scoped so the journal is destroyed before the file is appended to by hand.
        OV5journal journal;
        ASSERT_TRUE(journal.Open(Path().string()));
        for (int n = 1; n <= 3; ++n) Add(journal, n);
        ASSERT_TRUE(journal.Flush());
    }
    // Only the owner may read and write the journal's file.
    EXPECT_EQ((fs::status(Path()).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    // A process killed in the middle of its next append.
    std::ofstream(Path(), std::ios::app) << "{\"id\":4,\"time\":1004,\"kind\":\"ed";
    OV5journal journal;
    size_t dropped = 0;
    // The out parameter reports how many records were dropped on opening: one here.
    ASSERT_TRUE(journal.Open(Path().string(), &dropped));
    EXPECT_EQ(dropped, 1u);
    size_t total = 0;
    // A default query returns newest first, so ids run 3 down to 1 with total 3.
    const std::vector<OV5journalEntry> entries = journal.Query({}, total);
    ASSERT_EQ(total, 3u);
    EXPECT_EQ(entries.front().id, 3u);
    EXPECT_EQ(entries.back().id, 1u);
    // Appending goes on after the last whole record, on a clean line.
    Add(journal, 4);
    ASSERT_TRUE(journal.Flush());
    OV5journal reopened;
    ASSERT_TRUE(reopened.Open(Path().string(), &dropped));
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(reopened.Count(), 4u);
    const std::string text = ReadFile(Path());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
}

TEST_F(JournalFileTest, TheSizeBoundDropsTheOldestRecordsInMemoryAndInTheFile) {
    // Bounded to 4096 bytes, flushed every 50 records; memory, file and a reopened journal must
    // all stay within the bound and agree on the count.
    OV5journal journal(4096);
    ASSERT_TRUE(journal.Open(Path().string()));
    for (int n = 1; n <= 200; ++n) {
        Add(journal, n);
        if (n % 50 == 0) {
            ASSERT_TRUE(journal.Flush());
        }
    }
    EXPECT_LE(journal.Bytes(), 4096u);
    size_t total = 0;
    OV5journalQuery all;
    // A limit of 1000 exceeds the 200 appended, so the query returns every kept record and the
    // size equals total.
    all.limit = 1000;
    const std::vector<OV5journalEntry> entries = journal.Query(all, total);
    ASSERT_EQ(entries.size(), total);
    EXPECT_EQ(entries.front().id, 200u) << "the newest stays";
    // The kept ids are contiguous, from 200 down to 200 - total + 1.
    EXPECT_EQ(entries.back().id, 200u - total + 1) << "the oldest went, none between";
    EXPECT_LE(fs::file_size(Path()), 4096u);
    OV5journal reopened;
    ASSERT_TRUE(reopened.Open(Path().string()));
    EXPECT_EQ(reopened.Count(), total);
}

TEST_F(JournalFileTest, VersionsAreBoundedByCountAndBySizeOldestFirst) {
    struct Case {
        const char* what;
        size_t maxVersions;
        uint64_t maxBytes;
        size_t kept;
    };
    // Texts that do not compress: each version's file is about 20 kB.
    std::string text(20000, ' ');
    uint32_t seed = 1;
    // A linear congruential generator fills the bytes so the text does not compress and each
    // version stays near 20000 bytes.
    for (char& c : text) c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
    // By size, 70000 bytes hold three versions of about 20000 (60000) but not four (80000); with
    // bounds of 1 and 1 byte one version still remains.
    const Case cases[] = {{"by count", 3, uint64_t{1} << 30, 3}, {"by size", 100, 70000, 3}, {"one at least", 1, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own store directory.
        const fs::path dir = m_Dir / c.what;
        OV5versionStore store(c.maxVersions, c.maxBytes);
        ASSERT_TRUE(store.Open(dir.string()));
        for (int i = 0; i < 6; ++i) {
            // Reserved ids run 1 to 6, so the newest is 6 and holds text plus "5".
            const uint64_t id = store.Reserve({});
            ASSERT_TRUE(store.Write(id, text + std::to_string(i), i));
        }
        const std::vector<OV5storedVersion> kept = store.List();
        ASSERT_EQ(kept.size(), c.kept);
        EXPECT_EQ(kept.back().id, 6u);
        EXPECT_EQ(kept.front().id, 6u - c.kept + 1);
        size_t files = 0;
        // Only the kept versions remain as .ov5v files.
        for (const auto& file : fs::directory_iterator(dir)) files += file.path().extension() == ".ov5v" ? 1 : 0;
        EXPECT_EQ(files, c.kept);
        std::string read;
        ASSERT_TRUE(store.ReadText(6, read));
        EXPECT_EQ(read, text + "5");
        // Id 1 was dropped, so reading it fails.
        EXPECT_FALSE(store.ReadText(1, read));
        // A store opened anew finds them.
        OV5versionStore reopened;
        ASSERT_TRUE(reopened.Open(dir.string()));
        EXPECT_EQ(reopened.List().size(), c.kept);
    }
}

}  // namespace
