// The real ov5server with configuration files, in a network namespace of its
// own: a file holding every kind of configuration element loads and saves
// back unchanged, and the unnamed configuration of a first start takes what
// the user data directory's default file offers. A server started without a
// named file resumes what it held, also after it was killed.
#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "EndToEnd.h"
#include "OV5wholeFile.h"
#include "ServerProcess.h"
#include "TestFiles.h"
#include "WebTestClient.h"

namespace fs = std::filesystem;

namespace {

// Made by bench/config_generate from full_config_updates.json next to it.
const fs::path kFullConfig = fs::path(OV5_TEST_DATA_DIR).parent_path() / "Config" / "data" / "full_config.json";

using testfiles::ReadFile;
using namespace std::chrono_literals;

// The server gets this key through OV5_CHALLENGE_KEY in StartForFrontEnds, and e2e::LogIn uses it.
// The same constant in both places lets the front ends log in.
const char kFilesKey[] = "e2e-Key-914";

using testfiles::WriteFile;

// Where two texts part, for a readable failure instead of two 100 kB texts.
std::string FirstDifference(const std::string& a, const std::string& b) {
    // `at` stops at the first index where the texts differ, or at the end of the shorter one.
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    // The excerpts start up to 80 characters before the difference and take 160. For a difference
    // at 1000, that is characters 920 to 1079 of each text.
    const size_t from = at > 80 ? at - 80 : 0;
    return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + ", first difference at " +
           std::to_string(at) + ":\n" + a.substr(from, 160) + "\n----\n" + b.substr(from, 160);
}

// The names come in document order. rapidjson's == on objects finds members by name, so comparing
// these lists is what checks their order.
std::vector<std::string> MemberNames(const rapidjson::Value& object) {
    std::vector<std::string> names;
    for (const auto& member : object.GetObject()) names.emplace_back(member.name.GetString());
    return names;
}

class ConfigFilesEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The test is skipped when network namespaces cannot be used; m_Dir then stays empty.
        if (!CanUseNetworkNamespaces()) GTEST_SKIP() << "needs root to run the server in a network namespace";
        m_Dir = testfiles::FreshTestDirectory("ov5-config-files");
        // The "data" folder becomes the server's user data directory.
        fs::create_directories(m_Dir / "data");
    }
    void TearDown() override {
        // m_Dir is empty when SetUp skipped, so nothing is removed then.
        if (!m_Dir.empty()) fs::remove_all(m_Dir);
    }

    // Starts the server with the user data directory m_Dir/data, given as one argument.
    void StartWithUserData(ServerProcess& server) {
        // The third argument is m_Dir, and the console's relative file names, such as holds.json,
        // are then found there.
        ASSERT_TRUE(server.Start(OV5SERVER_PATH, {"user_data " + (m_Dir / "data").string()}, m_Dir.string()));
        // The server is taken as started once it prints its web root.
        ASSERT_TRUE(server.WaitForOutput("webRoot = ")) << server.Output();
    }
    // The same with a challenge key of the test's, ready for front ends, and
    // with metrics when asked.
    void StartForFrontEnds(ServerProcess& server, bool metrics = false) {
        // The child takes the variables when it starts. Unsetting them afterwards keeps them from
        // the next start, which may not ask for metrics.
        setenv("OV5_CHALLENGE_KEY", kFilesKey, 1);
        if (metrics) setenv("OV5_METRICS", "1", 1);
        StartWithUserData(server);
        unsetenv("OV5_CHALLENGE_KEY");
        unsetenv("OV5_METRICS");
        // Front ends may connect only after "WEB DONE" is printed.
        ASSERT_TRUE(server.WaitForOutput("WEB DONE\n")) << server.Output() << server.Error();
    }
    // A front end renames user 1 and waits until the server has taken it.
    static void RenameUser(ServerProcess& server, const std::string& name) {
        // The client must run inside the server's network namespace to reach its web port.
        EXPECT_TRUE(webtest::RunInNetworkNamespace(server.NetworkNamespacePath(), [&] {
            webtest::WebsocketClient client;
            e2e::LogIn(client, kFilesKey);
            ASSERT_TRUE(client.Send(e2e::Msg("[CONFIG] request", "{\"Users\":{\"1\":{\"Name\":\"" + name + "\"}}}")));
            std::string text;
            // The new name coming back is taken as the sign that the server has applied the edit.
            ASSERT_TRUE(client.ReadUntil("\"Name\":\"" + name + "\"", text));
            client.Close();
        }));
    }
    // The configuration a running server holds, through the console's save.
    void Holds(ServerProcess& server, rapidjson::Document& document) {
        // Every call overwrites the same holds.json.
        SaveAs(server, "holds.json");
        ASSERT_TRUE(Parse(document, ReadFile(m_Dir / "holds.json")));
    }
    void SaveAs(ServerProcess& server, const std::string& name) {
        // The console command "s" asks for a file name on the next line. The save is done when
        // "Saved to:" names that file.
        server.Write("s\n" + name + "\n");
        ASSERT_TRUE(server.WaitForOutput("Saved to: " + name + "\n")) << server.Output();
    }
    static bool Parse(rapidjson::Document& document, const std::string& text) {
        // IsObject is false both for text that does not parse and for JSON that is not an object.
        document.Parse(text.c_str());
        return document.IsObject();
    }

    fs::path m_Dir;
};

TEST_F(ConfigFilesEndToEndTest, AFileWithEveryKindOfElementLoadsAndSavesBackByteForByte) {
    const std::string original = ReadFile(kFullConfig);
    ASSERT_FALSE(original.empty()) << kFullConfig;
    WriteFile(m_Dir / "full_config.json", original);

    ServerProcess server;
    StartWithUserData(server);
    // The console command "l" loads the file named on the next line.
    server.Write("l\nfull_config.json\n");
    ASSERT_TRUE(server.WaitForOutput("Loaded from: full_config.json\n")) << server.Output() << server.Error();
    SaveAs(server, "again.json");
    const std::string again = ReadFile(m_Dir / "again.json");
    // The texts are compared with == so that a failure prints FirstDifference rather than both
    // whole texts.
    EXPECT_TRUE(again == original) << FirstDifference(original, again);
    e2e::Quit(server);
}

TEST_F(ConfigFilesEndToEndTest, TheUnnamedConfigurationTakesTheDefaultFilesUsersButNotItsDevicesOrIdentity) {
    // A default file as a saved configuration with a device added.
    rapidjson::Document defaults;
    ASSERT_TRUE(Parse(defaults, ReadFile(kFullConfig))) << kFullConfig;
    auto& allocator = defaults.GetAllocator();
    rapidjson::Value device(rapidjson::kObjectType);
    device.AddMember("Name", "Beltpack 17", allocator);
    device.AddMember("deviceType", 258, allocator);
    rapidjson::Value keys(rapidjson::kArrayType);
    keys.PushBack("17", allocator);
    // The keys array is replaced by ["17"], so the default file lists exactly one device.
    defaults["Devices"]["keys"] = keys;
    defaults["Devices"].AddMember("17", device, allocator);
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    defaults.Accept(writer);
    // default.ov5 in the user data directory is the default file a first start takes its users
    // from.
    WriteFile(m_Dir / "data" / "default.ov5", text.GetString());

    ServerProcess server;
    StartWithUserData(server);
    SaveAs(server, "unnamed.json");
    e2e::Quit(server);

    rapidjson::Document saved;
    ASSERT_TRUE(Parse(saved, ReadFile(m_Dir / "unnamed.json")));
    EXPECT_STREQ(saved["Settings"]["Name"].GetString(), "Unnamed Config");
    // The unnamed configuration gets an identifier of its own, not the default file's.
    EXPECT_STRNE(saved["Settings"]["configId"].GetString(), defaults["Settings"]["configId"].GetString());
    // This checks that the users come in the same order; the == below checks their contents.
    EXPECT_EQ(MemberNames(saved["Users"]), MemberNames(defaults["Users"]));
    EXPECT_TRUE(saved["Users"] == defaults["Users"]) << "the users differ from the default file's";
    EXPECT_TRUE(saved["Groups"] == defaults["Groups"]) << "the groups differ from the default file's";
    EXPECT_TRUE(saved["Templates"] == defaults["Templates"]);
    EXPECT_TRUE(saved["Dashboards"] == defaults["Dashboards"]);
    // The device of the default file is not taken, and the device list stays empty.
    EXPECT_FALSE(saved["Devices"].HasMember("17"));
    EXPECT_EQ(saved["Devices"]["keys"].Size(), 0u);
}

TEST_F(ConfigFilesEndToEndTest, WithoutADefaultFileTheUnnamedConfigurationHasTheHomeDashboardAndNoUnsavedChanges) {
    ServerProcess server;
    StartWithUserData(server);
    // Three ticks of the file thread: a set file-changed flag would have
    // written the marker by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    // The .changed marker in the user data directory is absent, so no unsaved change was flagged.
    EXPECT_FALSE(fs::exists(m_Dir / "data" / ".changed"));
    SaveAs(server, "unnamed.json");
    e2e::Quit(server);

    rapidjson::Document saved;
    ASSERT_TRUE(Parse(saved, ReadFile(m_Dir / "unnamed.json")));
    EXPECT_STREQ(saved["Settings"]["Name"].GetString(), "Unnamed Config");
    const rapidjson::Value& dashboards = saved["Dashboards"];
    // Only the "keys" list and dashboard "1" exist, in that order.
    EXPECT_EQ(MemberNames(dashboards), (std::vector<std::string>{"keys", "1"}));
    ASSERT_TRUE(dashboards.HasMember("1"));
    EXPECT_STREQ(dashboards["1"]["Name"].GetString(), "Home");
    EXPECT_EQ(MemberNames(dashboards["1"]["Layout"]), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_STREQ(dashboards["1"]["Layout"]["1"]["3"]["Name"].GetString(), "Device Graphics");
}

TEST_F(ConfigFilesEndToEndTest, AKilledServerResumesWhatItHeldWithItsIdentifierAndAQuitKeepsTheLastEdit) {
    const fs::path recovery = m_Dir / "data" / ".recovery.ov5";
    std::string configId;
    {
        ServerProcess server;
        StartForFrontEnds(server);
        // On the first start there is nothing to resume.
        EXPECT_EQ(server.Output().find("Resumed from"), std::string::npos) << server.Output();
        RenameUser(server, "Before the kill");
        rapidjson::Document held;
        Holds(server, held);
        configId = held["Settings"]["configId"].GetString();
        // The wait leaves the server time to write the recovery file that the next start resumes
        // from. The kill then ends it without a save.
        std::this_thread::sleep_for(15s);
        server.Signal(SIGKILL);
        // WaitForExit gives -1 here for a process ended by a signal.
        EXPECT_EQ(server.WaitForExit(), -1);
    }
    // The save file .temp.ov5 was never written, so only the recovery file can carry the edit.
    EXPECT_FALSE(fs::exists(m_Dir / "data" / ".temp.ov5")) << "nobody saved";
    {
        ServerProcess server;
        StartForFrontEnds(server);
        EXPECT_NE(server.Output().find("Resumed from: " + recovery.string() + "\n"), std::string::npos)
            << server.Output();
        // The resumed configuration holds an edit that was never saved, so the marker is set.
        EXPECT_TRUE(fs::exists(m_Dir / "data" / ".changed"));
        // A network tick shows the flag in the state.
        std::this_thread::sleep_for(300ms);
        rapidjson::Document held;
        Holds(server, held);
        EXPECT_EQ(held["Settings"]["configId"].GetString(), configId);
        EXPECT_STREQ(held["Users"]["1"]["Name"].GetString(), "Before the kill");
        EXPECT_EQ(held["State"]["configChanged"].GetInt(), 1) << "the edit was never saved";

        // An edit right before a clean stop, long before the changes would rest.
        RenameUser(server, "At the quit");
        // The quit follows the edit at once. The third start still shows the edit, so a clean stop
        // keeps it.
        e2e::Quit(server);
    }
    ServerProcess server;
    StartForFrontEnds(server);
    rapidjson::Document held;
    Holds(server, held);
    EXPECT_EQ(held["Settings"]["configId"].GetString(), configId);
    EXPECT_STREQ(held["Users"]["1"]["Name"].GetString(), "At the quit");
    e2e::Quit(server);
}

TEST_F(ConfigFilesEndToEndTest, ResumesTheNewerOfTheRecoveryAndTheSaveFileThatLoads) {
    rapidjson::Document full;
    ASSERT_TRUE(Parse(full, ReadFile(kFullConfig))) << kFullConfig;
    // Each call renames the same document, so the texts of the cases differ only in Settings.Name.
    const auto named = [&](const char* name) {
        full["Settings"]["Name"].SetString(name, full.GetAllocator());
        rapidjson::StringBuffer text;
        rapidjson::Writer<rapidjson::StringBuffer> writer(text);
        full.Accept(writer);
        return std::string(text.GetString());
    };
    const fs::path recovery = m_Dir / "data" / ".recovery.ov5";
    const fs::path saved = m_Dir / "data" / ".temp.ov5";
    // One time point serves all cases, and each file's age is set relative to it.
    const auto now = fs::file_time_type::clock::now();
    const struct {
        const char* what;
        std::string recoveryText;  // empty: no file
        std::string savedText;
        bool saveIsNewer;
        const char* resumedName;
        fs::path resumedFrom;
        bool recoveryRefused;
    } cases[] = {
        {"the recovery file", named("From recovery"), named("From save"), false, "From recovery", recovery, false},
        {"a save after the last recovery write", named("From recovery"), named("From save"), true, "From save", saved,
         false},
        {"no recovery file", "", named("From save"), false, "From save", saved, false},
        {"a recovery file that does not load", "{\"Settings\":", named("From save"), false, "From save", saved, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The recovery file is removed for every case, so the "no recovery file" case really has
        // none. The save file is rewritten each time.
        fs::remove(recovery);
        if (!c.recoveryText.empty()) {
            WriteFile(recovery, c.recoveryText);
            // The newer file gets `now` and the other one `now - 10s`. So the modification times
            // alone decide which file is newer.
            fs::last_write_time(recovery, now - (c.saveIsNewer ? 10s : 0s));
        }
        WriteFile(saved, c.savedText);
        fs::last_write_time(saved, now - (c.saveIsNewer ? 0s : 10s));

        ServerProcess server;
        StartWithUserData(server);
        EXPECT_NE(server.Output().find("Resumed from: " + c.resumedFrom.string() + "\n"), std::string::npos)
            << server.Output();
        // In every case a file is resumed, never an empty configuration.
        EXPECT_EQ(server.Output().find("starting with empty configuration"), std::string::npos);
        rapidjson::Document held;
        Holds(server, held);
        EXPECT_STREQ(held["Settings"]["Name"].GetString(), c.resumedName);
        // Unlike after a kill, a resumed file here carries no marker of unsaved changes.
        EXPECT_EQ(held["State"]["configChanged"].GetInt(), 0) << "no marker of unsaved changes";
        e2e::Quit(server);
        if (c.recoveryRefused) {
            // The error output is checked after the quit, once everything the server wrote is in.
            EXPECT_NE(server.Error().find("Not resumed, file cannot be loaded: " + recovery.string()),
                      std::string::npos)
                << server.Error();
        }
    }
}

// Fills the file system of `directory` with a file there until not one more
// byte fits.
void FillUp(const fs::path& directory) {
    // The filler file lies in `directory`, so it fills that directory's file system only.
    const int fd = open((directory / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(65536, 'f');
    // First 64 KiB writes until one fails, then 1-byte writes, so the space left after the last
    // partial chunk is used up too. Each loop must end with ENOSPC.
    for (size_t size : {chunk.size(), size_t{1}}) {
        while (write(fd, chunk.data(), size) > 0) {
        }
        ASSERT_EQ(errno, ENOSPC);
    }
    close(fd);
}

// The figure of one sample of a Prometheus text; -1 when it is missing.
double Sample(const std::string& text, const std::string& name) {
    // The sample must start a line and be followed by a space. For "name 1\n", the offset skips
    // the newline, the name and the space, and stod reads 1.
    const size_t at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::stod(text.substr(at + name.size() + 2));
}

TEST_F(ConfigFilesEndToEndTest, ASaveToAFullDiskIsReportedWithTheFileAndWhyAndLeavesTheLastSavedFile) {
    const fs::path data = m_Dir / "data";
    ServerProcess server;
    // A tmpfs of 2 << 20 = 2 MiB over the user data directory can be filled quickly.
    server.MountTmpfs(data.string(), 2 << 20);
    StartForFrontEnds(server, true);
    const fs::path saveFile = data / ".temp.ov5";
    // `inside` is how this process reaches the files in the server's mount.
    const fs::path inside = server.PathInside(data.string());
    std::string lastSaved;
    std::string metrics;
    EXPECT_TRUE(webtest::RunInNetworkNamespace(server.NetworkNamespacePath(), [&] {
        webtest::WebsocketClient client;
        e2e::LogIn(client, kFilesKey);
        std::string text;
        ASSERT_TRUE(client.Send(e2e::Msg("[CONFIG] request", "{\"Users\":{\"1\":{\"Name\":\"Saved once\"}}}")));
        ASSERT_TRUE(client.ReadUntil("\"Name\":\"Saved once\"", text));
        ASSERT_TRUE(client.Send(e2e::Msg("[FILE] save", "{}")));
        ASSERT_TRUE(client.ReadUntil("[CONNECTION] save ack", text));
        // The first save's file is kept to compare against after the failed save.
        lastSaved = ReadFile(inside / ".temp.ov5");
        ASSERT_NE(lastSaved.find("\"Saved once\""), std::string::npos);

        FillUp(inside);
        ASSERT_TRUE(client.Send(e2e::Msg("[CONFIG] request", "{\"Users\":{\"1\":{\"Name\":\"Never saved\"}}}")));
        ASSERT_TRUE(client.ReadUntil("\"Name\":\"Never saved\"", text));
        ASSERT_TRUE(client.Send(e2e::Msg("[FILE] save", "{}")));
        // The failed save is given up to 10 s to be reported.
        ASSERT_TRUE(client.ReadUntil("[CONNECTION] error", text, 10s)) << text;
        EXPECT_NE(text.find("{\"errorCode\":1005,\"path\":\"" + saveFile.string() +
                            "\",\"msg\":\"File could not be written: No space left on device\",\"time\":"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("save ack"), std::string::npos) << text;
        // Metrics are served only because StartForFrontEnds was asked for them. The read runs
        // inside the namespace.
        metrics = webtest::HttpGet(e2e::kWebPort, "/metrics");
        client.Close();
    }));
    EXPECT_TRUE(ReadFile(inside / ".temp.ov5") == lastSaved) << "the last saved file changed";
    EXPECT_TRUE(server.WaitForOutput("Not saved: " + saveFile.string() + ": No space left on device\n"))
        << server.Output();
    // There is one failed write and one error 1005. The saves counter of 1 counts only the save
    // that succeeded.
    EXPECT_EQ(Sample(metrics, "ov5_file_write_failures_total{file=\"save\"}"), 1) << metrics;
    EXPECT_EQ(Sample(metrics, "ov5_errors_total{code=\"1005\"}"), 1) << metrics;
    EXPECT_EQ(Sample(metrics, "ov5_saves_total"), 1) << metrics;
    // The failed write leaves no unfinished file behind in the directory.
    for (const auto& entry : fs::directory_iterator(inside))
        EXPECT_FALSE(IsUnfinishedWriteName(entry.path().filename().string())) << entry.path();
    e2e::Quit(server);
}

TEST_F(ConfigFilesEndToEndTest, ARestartAfterAKillDuringAWriteRemovesTheWritersUnfinishedFilesAndNoOthers) {
    const fs::path data = m_Dir / "data";
    {
        ServerProcess server;
        // The start and kill leave the user data directory as a killed server leaves it.
        StartWithUserData(server);
        server.Signal(SIGKILL);
        EXPECT_EQ(server.WaitForExit(), -1);
    }
    // A process killed by SIGKILL while the writer writes the save file and
    // the recovery file, as the server is when it is killed then.
    const std::string text(300000, 'x');
    for (const char* name : {".temp.ov5", ".recovery.ov5"}) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The callback kills the child during the write. _exit(0) runs only if it never fires,
            // and the check below then fails.
            WriteWholeFile((data / name).string(), text.data(), text.size(), [](int) { return raise(SIGKILL); });
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    std::set<std::string> unfinished;
    // The history keeps a folder of its own there.
    for (const auto& entry : fs::directory_iterator(data)) {
        // The history folder is left out, so only files the writes left are counted.
        if (entry.path().filename() != "history") unfinished.insert(entry.path().filename().string());
    }
    // Exactly two files remain, one unfinished write per killed child.
    ASSERT_EQ(unfinished.size(), 2u);
    for (const std::string& name : unfinished) ASSERT_TRUE(IsUnfinishedWriteName(name)) << name;
    // One an earlier version left, and files of the user's that only look like it.
    const std::string earlier = ".temp.ov5.4242-89abcdef.part";
    // The file name carries a process id and a suffix in the way a writer's unfinished files are
    // named.
    WriteFile(data / earlier, std::string(1000, 'x'));
    // These names only resemble unfinished writes; the server must leave each of them alone.
    const std::vector<std::string> users = {"notes.part", "backup.json.4242-89abcdef.part", ".temp.ov5.part",
                                            "show.ov5-unfinished.part"};
    for (const std::string& name : users) WriteFile(data / name, "the user's own " + name);

    ServerProcess server;
    StartWithUserData(server);
    // Said while the server starts, which the start need not have waited for.
    for (const std::string& name : unfinished) {
        EXPECT_TRUE(
            server.WaitForOutput("Removed an unfinished write: " + (data / name).string() + " (300000 bytes)\n"))
            << server.Output();
    }
    EXPECT_TRUE(server.WaitForOutput("Removed an unfinished write: " + (data / earlier).string() + " (1000 bytes)\n"))
        << server.Output();
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(data)) left.insert(entry.path().filename().string());
    // Every file of the user's still holds what it was written with.
    for (const std::string& name : users) EXPECT_EQ(ReadFile(data / name), "the user's own " + name);
    for (const std::string& name : left) EXPECT_FALSE(IsUnfinishedWriteName(name)) << name;
    // The file the earlier version left is gone.
    EXPECT_EQ(left.count(earlier), 0u);
    e2e::Quit(server);
}

}  // namespace
