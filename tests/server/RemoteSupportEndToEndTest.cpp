// Remote support end to end: the real ov5server, the test relay playing the
// cloud service over TLS and the real tethera, all in one network namespace
// of their own, with a websocket client on each side (the server's local
// front end and the support engineer's front end on tethera).
#include <gtest/gtest.h>

#include "EndToEnd.h"
#include "TestCertificates.h"
#include "TestFiles.h"
#include "WebTestClient.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "ProgramPorts.h"
#include "ServerProcess.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using testports::kRelayPort;
using testports::kTetheraPort;

// Runs the real server, a Python relay serving TLS with test certificates, and tethera processes,
// all in the server's network namespace, and drives them through websocket clients. SetUp makes
// the certificates, links tethera into the test directory, exports the challenge key, relay
// address and CA file, then starts the server. Each test starts the relay and tethera itself,
// later, so they inherit the same environment and namespace. LogIn must come before any other
// message: it answers the login challenge with the shared key and waits for the full
// configuration.
const char kRemoteKey[] = "e2e-Key-915";

// The first capture (or the whole match).
bool ReadMatch(webtest::WebsocketClient& client, const std::string& pattern, std::string& capture) {
    std::smatch match;
    std::string text;
    if (!client.ReadMatch(pattern, match, text, 5s)) return false;
    // A pattern with a capturing group yields a match size above one, so the first group is taken;
    // without a group the whole matched text is.
    capture = match.size() > 1 ? match[1].str() : match[0].str();
    return true;
}

// For waits where only the arrival of the text matters.
bool ReadMatch(webtest::WebsocketClient& client, const std::string& pattern) {
    std::string ignored;
    return ReadMatch(client, pattern, ignored);
}

// A test authority with a relay certificate for "localhost", and one for
// "localhost" from an authority nobody trusts.
bool MakeCertificates(const fs::path& dir) {
    // Only ca.pem is exported to the server, so "untrusted", signed by "stranger", fails
    // verification although its name is right.
    return testfiles::MakeTestCertificates(dir, {"ca", "stranger"},
                                           {{"good", "ca", "localhost"}, {"untrusted", "stranger", "localhost"}});
}

// The settings stay in the environment for the whole test: tethera, started
// later, takes the same key and relay.
class RemoteSupportEndToEndTest : public e2e::ServerTest {
protected:
    RemoteSupportEndToEndTest() : ServerTest("ov5-remote-e2e", kRemoteKey) {}

    void SetUp() override {
        // A build without a python path leaves OV5_PYTHON empty, and the relay cannot run.
        if (std::string(OV5_PYTHON).empty()) GTEST_SKIP() << "needs python3 with python3-websockets for the relay";
        ServerTest::SetUp();
        // The base SetUp may skip; nothing else should be created then.
        if (IsSkipped()) return;
        ASSERT_TRUE(MakeCertificates(m_Dir)) << "needs openssl";
        // The link lets tethera run from the test directory with it as its working directory, like
        // the server.
        fs::create_symlink(TETHERA_PATH, m_Dir / "tethera");
        // Set before the server starts so it inherits them; tethera, started later, inherits the
        // same values. TearDown removes them.
        setenv("OV5_CHALLENGE_KEY", kRemoteKey, 1);
        setenv("OV5_CLOUD_HOST", ("localhost:" + std::to_string(kRelayPort)).c_str(), 1);
        setenv("OV5_CLOUD_CA_FILE", (m_Dir / "ca.pem").c_str(), 1);
        const bool started = m_Server.Start((m_Dir / "ov5server").string(), {}, m_Dir.string());
        ASSERT_TRUE(started);
        // "WEB DONE" means the web port accepts clients; on failure both output streams are
        // printed.
        ASSERT_TRUE(m_Server.WaitForOutput("WEB DONE\n")) << m_Server.Output() << m_Server.Error();
    }
    void TearDown() override {
        unsetenv("OV5_CHALLENGE_KEY");
        unsetenv("OV5_CLOUD_HOST");
        unsetenv("OV5_CLOUD_CA_FILE");
        ServerTest::TearDown();
    }

    // The relay in the server's namespace with one of the certificates.
    void StartRelay(const std::string& certificate) {
        // The server reaches the relay at "localhost:kRelayPort", which only resolves to the relay
        // inside the same namespace.
        m_Relay.JoinNetworkNamespace(m_Server.NetworkNamespacePath());
        ASSERT_TRUE(m_Relay.Start(
            OV5_PYTHON,
            {OV5_TEST_RELAY, "--port", std::to_string(kRelayPort), "--cert", (m_Dir / (certificate + ".pem")).string(),
             "--key", (m_Dir / (certificate + ".key")).string()},
            m_Dir.string()));
        ASSERT_TRUE(m_Relay.WaitForOutput("READY")) << m_Relay.Error();
    }
    void StartTethera(ServerProcess& tethera) {
        tethera.JoinNetworkNamespace(m_Server.NetworkNamespacePath());
        ASSERT_TRUE(tethera.Start((m_Dir / "tethera").string(), {}, m_Dir.string()));
        ASSERT_TRUE(tethera.WaitForOutput("WEB DONE\n")) << tethera.Output() << tethera.Error();
    }

    static void LogIn(webtest::WebsocketClient& client, int port) {
        ASSERT_TRUE(client.Connect(port));
        int challenge = -1;
        ASSERT_TRUE(client.ReadChallenge(challenge));
        // The answer is the MD5 hex of the decimal challenge followed by the key, so a client with
        // any other key is refused.
        ASSERT_TRUE(client.Send(webtest::ChallengeAnswer(webtest::Md5Hex(std::to_string(challenge) + kRemoteKey), 1)));
        std::string text;
        // Messages sent before the configuration is complete would race the initial state.
        ASSERT_TRUE(client.ReadUntil("[CONFIG] complete", text));
    }

    ServerProcess m_Relay;
};

TEST_F(RemoteSupportEndToEndTest, AnEngineerOnTetheraEditsTheServerThroughTheRelay) {
    StartRelay("good");
    ServerProcess tethera;
    StartTethera(tethera);
    AsClients([&] {
        webtest::WebsocketClient local;
        LogIn(local, e2e::kWebPort);
        ASSERT_TRUE(local.Send(e2e::Msg("[CONFIG] request", "{\"Users\":{\"1\":{\"Name\":\"Alice\"}}}")));
        ASSERT_TRUE(local.Send(e2e::Msg("[CONFIG] request", "{\"RemoteConnection\":{\"Enable\":1}}")));
        std::smatch shown;
        std::string text;
        // Status 2 carries the connection id and password; the two groups capture them for the
        // engineer's join.
        ASSERT_TRUE(local.ReadMatch("\"status\":2,\"connectionId\":\"([^\"]+)\",\"connectionPassword\":\"([^\"]+)\"",
                                    shown, text, 5s))
            << m_Server.Output();
        const std::string id = shown[1].str();
        const std::string password = shown[2].str();
        EXPECT_TRUE(std::regex_match(password, std::regex("[1-9][0-9]{3}-[1-9][0-9]{3}"))) << password;

        webtest::WebsocketClient engineer;
        LogIn(engineer, kTetheraPort);
        const std::string join = "{\"CloudConnection\":{\"connectionId\":\"" + id + "\",\"connectionPassword\":\"";
        ASSERT_TRUE(engineer.Send(e2e::Msg("[SUPPORT] join", join + password + "\"}}")));
        // The server's configuration, then the relay's own state.
        ASSERT_TRUE(ReadMatch(engineer, "\"Alice\"")) << (tethera.WaitForOutput("\x01", 500ms), tethera.Output());
        ASSERT_TRUE(ReadMatch(engineer, "\"status\":3"));
        std::string client;
        // The key under RemoteClients names the engineer's client; it is needed to change that
        // client's rights from the local side.
        ASSERT_TRUE(ReadMatch(local, "\"RemoteClients\":\\{\"([^\"]+)\"", client));

        ASSERT_TRUE(engineer.Send(e2e::Msg("[CONFIG] request", "{\"Users\":{\"1\":{\"Name\":\"Edited remotely\"}}}")));
        EXPECT_TRUE(ReadMatch(local, "\"Edited remotely\""));

        // Without "Edit" the engineer only looks.
        ASSERT_TRUE(local.Send(e2e::Msg(
            "[CONFIG] request", "{\"RemoteConnection\":{\"RemoteClients\":{\"" + client + "\":{\"Edit\":0}}}}")));
        // Clearing Edit reaches the engineer as a connection update with AdminAccess 0.
        EXPECT_TRUE(
            ReadMatch(engineer, "\\[CONNECTION\\] update\",\"payload\":\\{\\s*\"AccessLevel\":\\{\"AdminAccess\":0"));

        // The engineer leaves and comes back with a wrong password: that remote client ends.
        ASSERT_TRUE(engineer.Send(e2e::Msg("[SUPPORT] close remote", "\"\"")));
        ASSERT_TRUE(ReadMatch(engineer, "\"status\":0"));
        // A well-formed password that is not the one shown, so the join is refused and the
        // connection id is cleared.
        ASSERT_TRUE(engineer.Send(e2e::Msg("[SUPPORT] join", join + "1000-1000\"}}")));
        EXPECT_TRUE(tethera.WaitForOutput("SENT PASSWORD\nREMOTE SERVER CLOSE\nExternally closed\n"))
            << tethera.Output();
        EXPECT_TRUE(ReadMatch(engineer, "\"connectionId\":\"\""));

        // The service goes away: the server's link is off.
        m_Relay.Signal(SIGUSR1);
        EXPECT_TRUE(ReadMatch(local, "\"Enable\":0"));
    });
    // Checked after the clients are done, since the server logs the close asynchronously.
    EXPECT_TRUE(m_Server.WaitForOutput("Remote support link closed")) << m_Server.Output();
    // "q" on tethera's standard input ends it with exit code 0.
    tethera.Write("q\n");
    EXPECT_EQ(tethera.WaitForExit(), 0);
}

TEST_F(RemoteSupportEndToEndTest, ARelayWithAnUntrustedCertificateIsRefusedAndTheStatusSaysSo) {
    StartRelay("untrusted");
    AsClients([&] {
        webtest::WebsocketClient local;
        LogIn(local, e2e::kWebPort);
        ASSERT_TRUE(local.Send(e2e::Msg("[CONFIG] request", "{\"RemoteConnection\":{\"Enable\":1}}")));
        // With an untrusted certificate the link never comes up: Enable falls back to 0 and the
        // status is -2.
        EXPECT_TRUE(ReadMatch(local, "\"Enable\":0,\"status\":-2"));
    });
    EXPECT_TRUE(m_Server.WaitForOutput("TLS handshake")) << m_Server.Output();
}

TEST_F(RemoteSupportEndToEndTest, TetheraShowsItsBannerAndEndsWithItsExitCodes) {
    ServerProcess first;
    StartTethera(first);
    // Only the prefixes of the last two lines are checked, not their values.
    for (const char* line : {"Orvane 5 Tethera\n", "Version: 5.0.0\n", "Git: ", "Pipeline: "})
        EXPECT_NE(first.Output().find(line), std::string::npos) << line;

    ServerProcess second;
    second.JoinNetworkNamespace(m_Server.NetworkNamespacePath());
    ASSERT_TRUE(second.Start((m_Dir / "tethera").string(), {}, m_Dir.string()));
    // The first instance holds the port, so the second fails to start and exits with 255, naming
    // the port on its output and explaining on its error stream.
    EXPECT_EQ(second.WaitForExit(), 255);
    EXPECT_NE(second.Output().find("Could not start the server on port: 2002\nProbably there is already a running "
                                   "instance\n"),
              std::string::npos)
        << second.Output();
    EXPECT_NE(second.Error().find("Server could not be started, probably an instance is running already.\n"),
              std::string::npos);

    first.Signal(SIGTERM);
    EXPECT_EQ(first.WaitForExit(), 0);
    // Ending on SIGTERM still gives exit code 0, and the signal number is printed.
    EXPECT_NE(first.Output().find("signal: 15\n"), std::string::npos);

    ServerProcess third;
    StartTethera(third);
    // A line with other words before "q" still ends tethera with exit code 0.
    third.Write("x y q\n");
    EXPECT_EQ(third.WaitForExit(), 0);
}

}  // namespace
