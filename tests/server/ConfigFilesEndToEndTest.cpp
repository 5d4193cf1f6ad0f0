// The real ov5server with configuration files, in a network namespace of its
// own: a file holding every kind of configuration element loads and saves
// back unchanged, and the unnamed configuration of a first start takes what
// the user data directory's default file offers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "TestFiles.h"
#include "ServerProcess.h"

namespace fs = std::filesystem;

namespace {

// Made by bench/config_generate from full_config_updates.json next to it.
const fs::path kFullConfig = fs::path(OV5_TEST_DATA_DIR).parent_path() / "Config" / "data" / "full_config.json";

using testfiles::ReadFile;

void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Where two texts part, for a readable failure instead of two 100 kB texts.
std::string FirstDifference(const std::string& a, const std::string& b) {
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    const size_t from = at > 80 ? at - 80 : 0;
    return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + ", first difference at " +
           std::to_string(at) + ":\n" + a.substr(from, 160) + "\n----\n" + b.substr(from, 160);
}

std::vector<std::string> MemberNames(const rapidjson::Value& object) {
    std::vector<std::string> names;
    for (const auto& member : object.GetObject()) names.emplace_back(member.name.GetString());
    return names;
}

class ConfigFilesEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!CanUseNetworkNamespaces()) GTEST_SKIP() << "needs root to run the server in a network namespace";
        m_Dir = testfiles::FreshTestDirectory("ov5-config-files");
        fs::create_directories(m_Dir / "data");
    }
    void TearDown() override {
        if (!m_Dir.empty()) fs::remove_all(m_Dir);
    }

    // Starts the server with the user data directory m_Dir/data, given as one argument.
    void StartWithUserData(ServerProcess& server) {
        ASSERT_TRUE(server.Start(OV5SERVER_PATH, {"user_data " + (m_Dir / "data").string()}, m_Dir.string()));
        ASSERT_TRUE(server.WaitForOutput("webRoot = ")) << server.Output();
    }
    void SaveAs(ServerProcess& server, const std::string& name) {
        server.Write("s\n" + name + "\n");
        ASSERT_TRUE(server.WaitForOutput("Saved to: " + name + "\n")) << server.Output();
    }
    static void Quit(ServerProcess& server) {
        server.Write("q\n");
        EXPECT_EQ(server.WaitForExit(), 0);
    }
    static bool Parse(rapidjson::Document& document, const std::string& text) {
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
    server.Write("l\nfull_config.json\n");
    ASSERT_TRUE(server.WaitForOutput("Loaded from: full_config.json\n")) << server.Output() << server.Error();
    SaveAs(server, "again.json");
    const std::string again = ReadFile(m_Dir / "again.json");
    EXPECT_TRUE(again == original) << FirstDifference(original, again);
    Quit(server);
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
    defaults["Devices"]["keys"] = keys;
    defaults["Devices"].AddMember("17", device, allocator);
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    defaults.Accept(writer);
    WriteFile(m_Dir / "data" / "default.ov5", text.GetString());

    ServerProcess server;
    StartWithUserData(server);
    SaveAs(server, "unnamed.json");
    Quit(server);

    rapidjson::Document saved;
    ASSERT_TRUE(Parse(saved, ReadFile(m_Dir / "unnamed.json")));
    EXPECT_STREQ(saved["Settings"]["Name"].GetString(), "Unnamed Config");
    EXPECT_STRNE(saved["Settings"]["configId"].GetString(), defaults["Settings"]["configId"].GetString());
    EXPECT_EQ(MemberNames(saved["Users"]), MemberNames(defaults["Users"]));
    EXPECT_TRUE(saved["Users"] == defaults["Users"]) << "the users differ from the default file's";
    EXPECT_TRUE(saved["Groups"] == defaults["Groups"]) << "the groups differ from the default file's";
    EXPECT_TRUE(saved["Templates"] == defaults["Templates"]);
    EXPECT_TRUE(saved["Dashboards"] == defaults["Dashboards"]);
    EXPECT_FALSE(saved["Devices"].HasMember("17"));
    EXPECT_EQ(saved["Devices"]["keys"].Size(), 0u);
}

TEST_F(ConfigFilesEndToEndTest, WithoutADefaultFileTheUnnamedConfigurationHasTheHomeDashboardAndNoUnsavedChanges) {
    ServerProcess server;
    StartWithUserData(server);
    // Three ticks of the file thread: a set file-changed flag would have
    // written the marker by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    EXPECT_FALSE(fs::exists(m_Dir / "data" / ".changed"));
    SaveAs(server, "unnamed.json");
    Quit(server);

    rapidjson::Document saved;
    ASSERT_TRUE(Parse(saved, ReadFile(m_Dir / "unnamed.json")));
    EXPECT_STREQ(saved["Settings"]["Name"].GetString(), "Unnamed Config");
    const rapidjson::Value& dashboards = saved["Dashboards"];
    EXPECT_EQ(MemberNames(dashboards), (std::vector<std::string>{"keys", "1"}));
    ASSERT_TRUE(dashboards.HasMember("1"));
    EXPECT_STREQ(dashboards["1"]["Name"].GetString(), "Home");
    EXPECT_EQ(MemberNames(dashboards["1"]["Layout"]), (std::vector<std::string>{"1", "2", "3"}));
    EXPECT_STREQ(dashboards["1"]["Layout"]["1"]["3"]["Name"].GetString(), "Device Graphics");
}

}  // namespace
