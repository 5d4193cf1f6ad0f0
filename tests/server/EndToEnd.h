#pragma once
// What the end-to-end tests share: ov5server run from a fresh folder of its
// own (the program linked in as "ov5server" beside an empty web root), in a
// network namespace of its own, with a challenge key of the test's; and the
// front end's side of its websocket.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "FrontEndMessage.h"
#include "ProgramPorts.h"
#include "ServerProcess.h"
#include "TestFiles.h"
#include "WebTestClient.h"

namespace e2e {

using testports::kWebPort;

// Settings given to the server through its environment, by name and value.
using Settings = std::vector<std::pair<std::string, std::string>>;

using webtest::Msg;

// A fresh folder named after `prefix` and the test, with the program linked
// in and an empty web root.
inline std::filesystem::path ServerFolder(const std::string& prefix) {
    const std::filesystem::path dir = testfiles::FreshTestDirectory(prefix);
    std::filesystem::create_directories(dir / "frontend");
    std::filesystem::create_symlink(OV5SERVER_PATH, dir / "ov5server");
    return dir;
}

// Starts the program of the folder `dir` there with the challenge key `key`
// and `settings` in its environment (for it alone), and waits until its web
// server runs.
inline void Start(ServerProcess& server, const std::filesystem::path& dir, const std::string& key,
                  const Settings& settings = {}) {
    setenv("OV5_CHALLENGE_KEY", key.c_str(), 1);
    for (const auto& [name, value] : settings) setenv(name.c_str(), value.c_str(), 1);
    const bool started = server.Start((dir / "ov5server").string(), {}, dir.string());
    unsetenv("OV5_CHALLENGE_KEY");
    for (const auto& setting : settings) unsetenv(setting.first.c_str());
    ASSERT_TRUE(started);
    ASSERT_TRUE(server.WaitForOutput("WEB DONE\n")) << server.Output() << server.Error();
}

// Stops a started server as its console's "q" does; it must end cleanly (a
// sanitizer build with a large configuration, beside other tests, may take
// longer than the usual wait).
inline void Quit(ServerProcess& server) {
    if (server.Pid() <= 0) return;
    // One stopped otherwise (by a signal) has nothing left to read it.
    if (!server.Ended()) server.Write("q\n");
    EXPECT_EQ(server.WaitForExit(std::chrono::seconds(30)), 0) << server.Output() << server.Error();
}

// Logs in as a front end and reads up to the whole configuration it is sent.
inline void LogIn(webtest::WebsocketClient& client, const std::string& key,
                  std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
    ASSERT_TRUE(client.Connect(kWebPort));
    ASSERT_TRUE(client.Login(key));
    std::string text;
    ASSERT_TRUE(client.ReadUntil("[CONFIG] complete", text, timeout));
}

// The fixture of the tests with one server: its folder is made before each
// test, the server stopped and the folder removed after it.
class ServerTest : public ::testing::Test {
protected:
    ServerTest(std::string prefix, std::string key) : m_Prefix(std::move(prefix)), m_Key(std::move(key)) {}

    void SetUp() override {
        if (!CanUseNetworkNamespaces()) GTEST_SKIP() << "needs root to run the server in a network namespace";
        m_Dir = ServerFolder(m_Prefix);
    }
    void TearDown() override {
        Quit(m_Server);
        RemoveFolder();
    }
    void RemoveFolder() {
        if (!m_Dir.empty()) std::filesystem::remove_all(m_Dir);
    }

    void StartServer(const Settings& settings = {}) { Start(m_Server, m_Dir, m_Key, settings); }

    // Runs the clients' side inside the server's namespace.
    void AsClients(const std::function<void()>& work) {
        EXPECT_TRUE(webtest::RunInNetworkNamespace(m_Server.NetworkNamespacePath(), work));
    }

    void LogIn(webtest::WebsocketClient& client) const { e2e::LogIn(client, m_Key); }

    ServerProcess m_Server;
    std::filesystem::path m_Dir;

private:
    std::string m_Prefix;
    std::string m_Key;
};

}  // namespace e2e
