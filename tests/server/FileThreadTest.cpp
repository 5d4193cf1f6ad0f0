#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "OV5config.h"
#include "OV5fileIOThread.h"
#include "Webserver/OV5connection.h"
#include "jsJson.h"

namespace fs = std::filesystem;

namespace {

class RecordingConnection : public OV5connection {
public:
    void SendData(const char*, unsigned) override {}
    void SendData(jsStringBuffer&) override {}
    void SendConnectionData(bool) override {}
    void close() override {}
    unsigned GetIp() override { return 0; }
    int ConnectionIndex() override { return 0; }
    OV5configAccessLevel* GetAccessLevel() override { return nullptr; }
    OV5clientType ConnectionType() override { return OV5clientType::kFrontEnd; }
    bool IsAuthenticated() override { return true; }
    void SendCommand(const char* type) override { commands.emplace_back(type); }
    std::vector<std::string> commands;
};

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class FileThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Dir = fs::temp_directory_path() / ("ov5-files-" + std::to_string(getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_Dir);
        fs::create_directories(m_Dir);
        m_Thread.SetBaseDirectory(m_Dir.string());
        g_Config.GetFileChanged(true);
    }
    void TearDown() override {
        m_Thread.Stop();
        g_Config.GetFileChanged(true);
        fs::remove_all(m_Dir);
    }

    fs::path m_Dir;
    OV5fileIOThread m_Thread;
};

TEST_F(FileThreadTest, MarkerAppearsWithinATickOfAChangeAndIsNotRewritten) {
    m_Thread.Start(500);
    const fs::path marker = m_Dir / ".changed";
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_FALSE(fs::exists(marker)) << "no change, no marker";

    g_Config.SetFileChanged(true);
    ASSERT_TRUE(WaitFor([&] { return fs::exists(marker); }, std::chrono::milliseconds(1200)));
    EXPECT_EQ(ReadFile(marker), "changed");

    // An existing marker is left as it is, even with other content.
    { std::ofstream(marker, std::ios::binary) << "x"; }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(ReadFile(marker), "x");

    m_Thread.RequestRemoveMarker();
    g_Config.GetFileChanged(true);
    ASSERT_TRUE(WaitFor([&] { return !fs::exists(marker); }, std::chrono::milliseconds(1200)));
}

TEST_F(FileThreadTest, SaveWritesTheSaveFileAndAcknowledges) {
    g_Config.SetFileChanged(true);
    RecordingConnection connection;

    m_Thread.Save(&connection, true);
    EXPECT_EQ(connection.commands, std::vector<std::string>{"[CONNECTION] save before quit ack"});
    EXPECT_TRUE(g_Config.GetFileChanged(false)) << "saving before quit keeps the flag";

    m_Thread.Save(&connection, false);
    EXPECT_EQ(connection.commands.back(), "[CONNECTION] save ack");
    EXPECT_FALSE(g_Config.GetFileChanged(false));

    jsStringBuffer expected(1024);
    g_Config.ConfigString(expected, false, false, 0xFFFFFFFFu, nullptr);
    EXPECT_EQ(ReadFile(m_Dir / ".temp.ov5"), expected.ToString());
}

}  // namespace
