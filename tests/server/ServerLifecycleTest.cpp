// Runs the real ov5server in a network namespace of its own and drives its console.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <rapidjson/document.h>

#include "TestFiles.h"
#include "ServerProcess.h"
#include "WebTestClient.h"

namespace fs = std::filesystem;

namespace {

using testfiles::ReadFile;

// User plus system CPU time of a process, in clock ticks.
long CpuTicks(pid_t pid) {
    // Fields of /proc/<pid>/stat are separated by spaces, so skipping 13 of them leaves the stream
    // at the 14th and 15th, user and system time. If the process is gone the file does not open,
    // every read fails, and the result is 0.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    for (int i = 0; i < 13 && stat >> field; ++i) {
    }
    long userTicks = 0, systemTicks = 0;
    stat >> userTicks >> systemTicks;
    return userTicks + systemTicks;
}

// Each test gets a fresh directory that the server is started in and saves to and loads from.
// Every file a test checks is read from there, and TearDown removes it.
class ServerLifecycleTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp before m_Dir is set, so TearDown sees an empty path and
        // deletes nothing.
        if (!CanUseNetworkNamespaces()) GTEST_SKIP() << "needs root to run the server in a network namespace";
        m_Dir = testfiles::FreshTestDirectory("ov5-lifecycle");
    }
    void TearDown() override {
        if (!m_Dir.empty()) fs::remove_all(m_Dir);
    }

    bool Start(ServerProcess& server, const std::vector<std::string>& arguments) {
        // OV5SERVER_PATH names the built server binary. The third argument is the directory the
        // server works in, which is why saves such as backup.json appear under m_Dir.
        return server.Start(OV5SERVER_PATH, arguments, m_Dir.string());
    }

    // Sends "s" with a name and waits for the confirmation.
    void SaveAs(ServerProcess& server, const std::string& name, const std::string& savedName) {
        // The console takes the command and the file name as two separate lines. A name without
        // ".json" gets it added, so "backup" is confirmed as backup.json.
        server.Write("s\n" + name + "\n");
        // ASSERT_TRUE here only returns from SaveAs. The calling test goes on, and its later read
        // of the file fails on its own.
        ASSERT_TRUE(server.WaitForOutput("Saved to: " + savedName + "\n")) << server.Output();
    }

    fs::path m_Dir;
};

TEST_F(ServerLifecycleTest, StartsWithoutArgumentsAndQuitsWithStatusZero) {
    ServerProcess server;
    ASSERT_TRUE(Start(server, {}));
    // Waiting for a start-up line makes sure the console is reading before "q" is sent.
    ASSERT_TRUE(server.WaitForOutput("webRoot = ")) << server.Output();
    server.Write("q\n");
    EXPECT_EQ(server.WaitForExit(), 0);

    const std::string& out = server.Output();
    // rfind at position 0 matches only at the very start, so this checks that the output begins
    // with the banner. The Git value after it is left open.
    EXPECT_EQ(out.rfind("Orvane 5 server\nVersion: 5.0.0\nGit: ", 0), 0u) << out;
    EXPECT_NE(out.find("\nPipeline: "), std::string::npos);
    EXPECT_NE(out.find("starting with empty configuration\n"), std::string::npos);
    // With no arguments the web root is the frontend directory beside the executable, not the
    // working directory m_Dir.
    const std::string exeDir = fs::path(OV5SERVER_PATH).parent_path().string();
    EXPECT_NE(out.find("webRoot = " + exeDir + "/frontend\n"), std::string::npos) << out;
    // Its namespace has the loopback interface alone: the console is there.
    EXPECT_NE(out.find("\nConsole: http://127.0.0.1:2001/console/\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Console: https://"), std::string::npos) << out;
}

TEST_F(ServerLifecycleTest, SavedFileHasTheFileFormatAndReloadsToTheSameBytes) {
    ServerProcess server;
    ASSERT_TRUE(Start(server, {}));
    ASSERT_TRUE(server.WaitForOutput("webRoot = "));
    SaveAs(server, "backup", "backup.json");
    const std::string saved = ReadFile(m_Dir / "backup.json");

    // One member per line, CRLF, one space per level, no line end after the closing brace.
    ASSERT_GT(saved.size(), 4u);
    // Together with the back() check, this pins the file to open with "{" plus CRLF and to end on
    // "}" with no line end. Two bare LFs in a row would mean an empty line written with LF only.
    EXPECT_EQ(saved.substr(0, 3), "{\r\n");
    EXPECT_EQ(saved.back(), '}');
    EXPECT_NE(saved.find("\r\n \"Settings\":{\r\n  \"Name\":\"Unnamed Config\""), std::string::npos);
    EXPECT_EQ(saved.find("\n\n"), std::string::npos);
    rapidjson::Document document;
    document.Parse(saved.c_str());
    ASSERT_TRUE(document.IsObject());
    // Member order is part of the format. Comparing whole vectors fails on any reordering, extra
    // member or missing member, and rapidjson iterates members in document order.
    const std::vector<std::string> expected = {"Settings",
                                               "Monitor",
                                               "Users",
                                               "Groups",
                                               "Rooms",
                                               "Templates",
                                               "Devices",
                                               "OtherConfigs",
                                               "Clients",
                                               "Network",
                                               "Binary",
                                               "RemoteConnection",
                                               "State",
                                               "VersionInfo",
                                               "Dashboards",
                                               "Scripts",
                                               "UsbDevices",
                                               "WirelessPools",
                                               "WirelessAccessPoints",
                                               "WirelessClients",
                                               "Footer"};
    std::vector<std::string> members;
    for (auto& member : document.GetObject()) members.emplace_back(member.name.GetString());
    EXPECT_EQ(members, expected);

    // Console load, then save: the same bytes.
    server.Write("l\nbackup.json\n");
    ASSERT_TRUE(server.WaitForOutput("Loaded from: backup.json\n"));
    // Giving "again.json" shows that a name already ending in .json does not get a second suffix.
    SaveAs(server, "again.json", "again.json");
    // Byte equality shows that load then save loses nothing from the empty configuration, down to
    // the CRLFs and the indentation.
    EXPECT_EQ(ReadFile(m_Dir / "again.json"), saved);
    server.Write("q\n");
    EXPECT_EQ(server.WaitForExit(), 0);

    // Start-up load by argument, then save: the same bytes again.
    ServerProcess second;
    // The arguments "l" and a file name load at start-up, like the console command. The missing
    // "starting with empty configuration" line shows the load replaced the empty start.
    ASSERT_TRUE(Start(second, {"l", "backup.json"}));
    ASSERT_TRUE(second.WaitForOutput("webRoot = "));
    EXPECT_EQ(second.Output().find("starting with empty configuration"), std::string::npos);
    SaveAs(second, "third", "third.json");
    EXPECT_EQ(ReadFile(m_Dir / "third.json"), saved);
    second.Write("q\n");
    EXPECT_EQ(second.WaitForExit(), 0);
}

// The developer's words: test users, groups and templates, the image out to
// a file and back in, which gives the users and groups the image carries.
TEST_F(ServerLifecycleTest, ConsoleMakesTestContentAndWritesAndLoadsTheImage) {
    ServerProcess server;
    ASSERT_TRUE(Start(server, {}));
    ASSERT_TRUE(server.WaitForOutput("webRoot = "));
    // All commands are sent at once. dummyusers and dummygroups each read a count from the
    // following line. The next line after dummytemplates is "binary", so it takes no count, and it
    // makes the ten templates checked below.
    server.Write("dummyusers\n5\ndummygroups\n3\ndummytemplates\n");
    ASSERT_TRUE(server.WaitForOutput("Created: 3 groups\n")) << server.Output();
    server.Write("binary\nimage.bin\n");
    ASSERT_TRUE(server.WaitForOutput("Image written: image.bin, ")) << server.Output();
    const std::string image = ReadFile(m_Dir / "image.bin");
    ASSERT_GT(image.size(), 32u);
    SaveAs(server, "made", "made.json");
    rapidjson::Document made;
    made.Parse(ReadFile(m_Dir / "made.json").c_str());
    ASSERT_TRUE(made.IsObject());
    // Collections may hold members that are not named records. Only object members with a Name are
    // counted, and their keys, the ids, are returned in file order.
    const auto keysOf = [](const rapidjson::Value& collection) {
        std::vector<std::string> keys;
        for (auto& member : collection.GetObject())
            if (member.value.IsObject() && member.value.HasMember("Name")) keys.emplace_back(member.name.GetString());
        return keys;
    };
    EXPECT_EQ(keysOf(made["Users"]), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    EXPECT_EQ(keysOf(made["Groups"]), (std::vector<std::string>{"1", "2", "3"}));
    std::vector<std::string> templateNames;
    // Templates are compared by their Name values, not by their keys.
    for (auto& member : made["Templates"].GetObject())
        if (member.value.IsObject()) templateNames.emplace_back(member.value["Name"].GetString());
    EXPECT_EQ(templateNames, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));

    // Loading the image clears the configuration first: its users and groups come back.
    server.Write("loadbinary\nimage.bin\n");
    // The confirmation carries the byte count, which must equal the size of the file written
    // earlier.
    ASSERT_TRUE(server.WaitForOutput("Image loaded: image.bin, " + std::to_string(image.size()) + " bytes\n"))
        << server.Output();
    // The failed load is reported on standard error. It comes after the good load, so the
    // configuration saved below must still be the image's.
    server.Write("loadbinary\nmissing.bin\n");
    ASSERT_TRUE(server.WaitForError("No image loaded, file cannot be opened: missing.bin\n")) << server.Error();
    SaveAs(server, "loaded", "loaded.json");
    rapidjson::Document loaded;
    loaded.Parse(ReadFile(m_Dir / "loaded.json").c_str());
    ASSERT_TRUE(loaded.IsObject());
    // Only users and groups are compared, because they are what the image brings back.
    EXPECT_EQ(keysOf(loaded["Users"]), keysOf(made["Users"]));
    EXPECT_EQ(keysOf(loaded["Groups"]), keysOf(made["Groups"]));
    server.Write("q\n");
    EXPECT_EQ(server.WaitForExit(), 0);
}

TEST_F(ServerLifecycleTest, ConsoleSaveReplacesTheNamedFileWhole) {
    // An older save with a second name: written in place, both names would
    // show the new text, and a crash in the middle would leave half of it.
    { std::ofstream(m_Dir / "backup.json", std::ios::binary) << "older save"; }
    // A hard link shares the file's data. previous.json still reading "older save" afterwards
    // shows that backup.json now names a new file rather than rewritten bytes.
    fs::create_hard_link(m_Dir / "backup.json", m_Dir / "previous.json");
    ServerProcess server;
    ASSERT_TRUE(Start(server, {}));
    ASSERT_TRUE(server.WaitForOutput("webRoot = "));
    SaveAs(server, "backup", "backup.json");
    EXPECT_EQ(ReadFile(m_Dir / "backup.json").rfind("{\r\n \"Settings\":{", 0), 0u);
    EXPECT_EQ(ReadFile(m_Dir / "previous.json"), "older save");
    // The .part name is the save's temporary file. None may be left behind after a successful
    // save.
    EXPECT_FALSE(fs::exists(m_Dir / "backup.json.part"));
    // One that cannot be written says so, with the system's reason.
    server.Write("s\nmissing/backup\n");
    // The directory "missing" does not exist under m_Dir. The failure is reported on both streams,
    // and on standard output with the full path and the system's text.
    EXPECT_TRUE(server.WaitForError("Not saved, file cannot be created")) << server.Error();
    EXPECT_TRUE(server.WaitForOutput("Not saved: missing/backup.json: No such file or directory\n")) << server.Output();
    server.Write("q\n");
    EXPECT_EQ(server.WaitForExit(), 0);
}

// Started by name, as a shell does with a program it found on PATH: the front
// end and the watermark are found next to the program all the same.
TEST_F(ServerLifecycleTest, StartedByNameFromPathFindsItsFrontEndAndWatermark) {
    const fs::path bin = m_Dir / "bin";
    fs::create_directories(bin / "frontend");
    fs::create_directories(m_Dir / "data");
    // A fresh bin directory holds only what this test puts beside the program: the frontend and
    // the .ov5wm file.
    fs::copy_file(OV5SERVER_PATH, bin / "ov5server");
    // copy_file keeps no guaranteed mode, so the owner is given execute rights explicitly.
    fs::permissions(bin / "ov5server", fs::perms::owner_all);
    { std::ofstream(bin / "frontend" / "index.html", std::ios::binary) << "<html>front end</html>"; }
    { std::ofstream(bin / ".ov5wm", std::ios::binary) << "Studio B"; }

    ServerProcess server;
    // argv[0] is a bare name, as a shell passes it, so the server cannot take its own directory
    // from that string.
    server.SetArgumentZero("ov5server");
    // The working directory is data, not bin, so the front end cannot be found relative to the
    // working directory either.
    ASSERT_TRUE(server.Start((bin / "ov5server").string(), {}, (m_Dir / "data").string()));
    // WEB DONE is awaited before the HTTP request, so the web server is listening when it arrives.
    ASSERT_TRUE(server.WaitForOutput("WEB DONE\n")) << server.Output() << server.Error();
    EXPECT_NE(server.Output().find("webRoot = " + (bin / "frontend").string() + "\n"), std::string::npos)
        << server.Output();
    // The server's port exists only inside its own network namespace, so the request runs inside
    // that namespace. joined reports whether entering it succeeded.
    const bool joined = webtest::RunInNetworkNamespace(server.NetworkNamespacePath(), [] {
        const auto [head, body] = webtest::SplitResponse(webtest::HttpGet(2001, "/", "X-Client: orv-client\r\n"));
        EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
        EXPECT_EQ(body, "<html>front end</html>");
    });
    EXPECT_TRUE(joined);
    SaveAs(server, "named", "named.json");
    // The watermark text from .ov5wm appears after the configuration name in the saved file.
    EXPECT_NE(ReadFile(m_Dir / "data" / "named.json").find("\"text\":\"Config: Unnamed Config - Studio B\""),
              std::string::npos);
    server.Write("q\n");
    EXPECT_EQ(server.WaitForExit(), 0);
}

TEST_F(ServerLifecycleTest, MissingStartupFileIsReportedAndTheServerStillRuns) {
    ServerProcess server;
    ASSERT_TRUE(Start(server, {"l", "missing.json"}));
    // At start-up the message names the path. The console message below does not.
    ASSERT_TRUE(server.WaitForError("Not loaded, file does not exist, path: missing.json\n")) << server.Error();
    ASSERT_TRUE(server.WaitForOutput("webRoot = "));
    server.Write("l\nnothing\n");
    ASSERT_TRUE(server.WaitForError("Not loaded, file does not exist\n"));
    server.Write("q\n");
    EXPECT_EQ(server.WaitForExit(), 0);
}

TEST_F(ServerLifecycleTest, TerminationSignalStopsWithStatusZeroAlsoAfterInputEnded) {
    ServerProcess server;
    ASSERT_TRUE(Start(server, {}));
    ASSERT_TRUE(server.WaitForOutput("webRoot = "));
    // Closing the server's input gives it end of file.
    server.CloseInput();
    // With its input ended the server keeps running, without spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The 200 ms pause lets the server react to end of file before the measurement starts.
    const long before = CpuTicks(server.Pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // A 10 ms wait returns -1 while the process is still running.
    EXPECT_EQ(server.WaitForExit(std::chrono::milliseconds(10)), -1) << "server ended when its input ended";
    // At the common 100 ticks per second, 20 ticks would be 200 ms of CPU over the 600 ms window.
    EXPECT_LT(CpuTicks(server.Pid()) - before, 20) << "the idle console uses CPU";

    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitForExit(), 0);
    // 15 is SIGTERM. The server prints it and still exits with status 0.
    EXPECT_NE(server.Output().find("signal: 15\n"), std::string::npos) << server.Output();
}

}  // namespace
