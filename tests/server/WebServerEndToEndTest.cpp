// The real ov5server's web service on port 2001, each server in a network
// namespace of its own; the clients join that namespace from a thread.
#include <gtest/gtest.h>

#include "EndToEnd.h"
#include "FrontEndMessage.h"
#include "TestFiles.h"
#include "WebTestClient.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ServerProcess.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A key of our own for these tests: it must work, and never show up in the server's output.
const char kWebKey[] = "e2e-Key-913";

using webtest::Envelope;

using testfiles::WriteFile;

// Runs the program from a directory of its own that holds the web root
// fixture next to it, as an installed server finds its front end.
class WebServerEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips rather than fails when network namespaces can't be used; each server gets a
        // namespace of its own so the tests can all use the same fixed web port.
        if (!CanUseNetworkNamespaces()) GTEST_SKIP() << "needs root to run the server in a network namespace";
        m_Dir = testfiles::FreshTestDirectory("ov5-web-e2e");
        // The real binary is reached through a link inside the fresh directory, so it runs with
        // m_Dir as its own location and finds the frontend fixture there.
        fs::create_symlink(OV5SERVER_PATH, m_Dir / "ov5server");
        WriteFile(m_Dir / "frontend" / "index.html", "<html>front end</html>");
        WriteFile(m_Dir / "frontend" / "manual" / "page.html", "manual page");
        // secret.txt lies outside the web root, and the path tests expect its text never to appear
        // in a response.
        WriteFile(m_Dir / "secret.txt", "secret");
        // A link inside the web root that points back to m_Dir, so /out/secret.txt would reach
        // secret.txt if the server followed links out of the root.
        fs::create_directory_symlink(m_Dir, m_Dir / "frontend" / "out");
    }
    void TearDown() override {
        // m_Dir stays empty when SetUp skipped before creating it, and then nothing is removed.
        if (!m_Dir.empty()) fs::remove_all(m_Dir);
    }

    void Start(ServerProcess& server) { e2e::Start(server, m_Dir, kWebKey); }

    // The key check runs only after the server has quit, so both streams hold everything it
    // printed.
    void Quit(ServerProcess& server) {
        e2e::Quit(server);
        EXPECT_EQ(server.Output().find(kWebKey), std::string::npos);
        EXPECT_EQ(server.Error().find(kWebKey), std::string::npos);
    }

    // Connects, reads the challenge and answers with the digest of the
    // challenge followed by `keyText`.
    static void Answer(webtest::WebsocketClient& client, const std::string& keyText, int type,
                       const std::string& extra = std::string()) {
        // An ASSERT here returns only from Answer; the caller's next Read or WaitClosed then fails
        // on its own.
        ASSERT_TRUE(client.Connect(e2e::kWebPort));
        int challenge = -1;
        // The challenge is an integer whose decimal text comes before the key in the hashed text:
        // challenge 42 with key "abc" hashes "42abc".
        ASSERT_TRUE(client.ReadChallenge(challenge));
        ASSERT_TRUE(
            client.Send(webtest::ChallengeAnswer(webtest::Md5Hex(std::to_string(challenge) + keyText), type, extra)));
    }

    fs::path m_Dir;
};

TEST_F(WebServerEndToEndTest, ChallengeLoginAdmitsRightAnswersAndClosesWrongOnes) {
    ServerProcess server;
    Start(server);
    // The lambda runs on a thread inside the server's namespace; joined reports whether that
    // thread could enter it.
    const bool joined = webtest::RunInNetworkNamespace(server.NetworkNamespacePath(), [] {
        std::string text;
        {
            webtest::WebsocketClient client;
            // Type 1 with the right key gets two messages in order: the challenge result, then the
            // access levels.
            Answer(client, kWebKey, 1);
            ASSERT_TRUE(client.Read(text));
            EXPECT_EQ(text, Envelope("[CHALLENGE] complete", "true"));
            ASSERT_TRUE(client.Read(text));
            // No admin password is set in a new configuration: full access.
            EXPECT_EQ(text, Envelope("[CONNECTION] complete",
                                     "{\n\"AccessLevel\":{\"AdminAccess\":1,\"ConfigAccess\":1}}\n"));
        }
        {
            webtest::WebsocketClient wrongDigest;
            Answer(wrongDigest, "k7Rq2vLx9Tw", 1);  // the built-in key is not the one this server uses
            // A wrong digest gets no failure message; the server only closes the connection.
            EXPECT_TRUE(wrongDigest.WaitClosed());
        }
        {
            webtest::WebsocketClient typeSix;
            // The right digest with type 6 is also closed without a reply.
            Answer(typeSix, kWebKey, 6);
            EXPECT_TRUE(typeSix.WaitClosed());
        }
        {
            webtest::WebsocketClient slave;
            // Type 2 sends extra login fields after the answer; they are refused with a failed
            // message, yet the socket must still be open 500 ms later.
            Answer(slave, kWebKey, 2, ",\"username\":\"backup\",\"passwordHash\":\"0123\"");
            ASSERT_TRUE(slave.Read(text));
            EXPECT_EQ(text, Envelope("[CHALLENGE] failed", "false"));
            EXPECT_FALSE(slave.WaitClosed(500ms));
        }
    });
    // EXPECT rather than ASSERT, so Quit still runs and the key check still happens.
    EXPECT_TRUE(joined);
    Quit(server);
}

TEST_F(WebServerEndToEndTest, FrontEndFilesNeedTheMarkerExceptTheManualAndNeverLeaveTheWebRoot) {
    ServerProcess server;
    Start(server);
    const bool joined = webtest::RunInNetworkNamespace(server.NetworkNamespacePath(), [] {
        auto [head, body] = webtest::SplitResponse(webtest::HttpGet(e2e::kWebPort, "/"));
        // Without the marker header, / gets a 404 page, and the body's real size must match its
        // Content-Length.
        EXPECT_EQ(head, "HTTP/1.1 404 NOT FOUND\r\nContent-Type: text/html\r\nContent-Length: 2099\r\n");
        EXPECT_EQ(body.size(), 2099u);

        // The same request with the X-Client marker gets the index page, without any CORS header.
        std::tie(head, body) = webtest::SplitResponse(webtest::HttpGet(e2e::kWebPort, "/", "X-Client: orv-client\r\n"));
        EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
        EXPECT_EQ(head.find("Access-Control-Allow-Origin"), std::string::npos) << head;
        EXPECT_EQ(body, "<html>front end</html>");

        // The manual is served even without the marker.
        std::tie(head, body) = webtest::SplitResponse(webtest::HttpGet(e2e::kWebPort, "/manual/page.html"));
        EXPECT_EQ(body, "manual page");

        // Four ways out of the root: plain dot-dot, percent-encoded dots, encoded slashes, and the
        // out link back to m_Dir; each must be a 404 that contains no "secret".
        for (const char* escape :
             {"/../secret.txt", "/%2e%2e/secret.txt", "/manual/..%2f..%2fsecret.txt", "/out/secret.txt"}) {
            const std::string response = webtest::HttpGet(e2e::kWebPort, escape, "X-Client: orv-client\r\n");
            EXPECT_EQ(response.rfind("HTTP/1.1 404 NOT FOUND\r\n", 0), 0u) << escape;
            EXPECT_EQ(response.find("secret"), std::string::npos) << escape;
        }
    });
    EXPECT_TRUE(joined);
    Quit(server);
}

TEST_F(WebServerEndToEndTest, OnlyTheServersOwnPagesOpenAWebsocketByDefault) {
    ServerProcess server;
    Start(server);
    // Builds a raw websocket upgrade request whose Host names the server itself and whose Origin
    // is the argument.
    const auto upgrade = [](const std::string& origin) {
        const std::string port = std::to_string(e2e::kWebPort);
        return webtest::HttpExchange(e2e::kWebPort,
                                     "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                                         "Origin: " +
                                         origin + "\r\n\r\n",
                                     1s);
    };
    const bool joined = webtest::RunInNetworkNamespace(server.NetworkNamespacePath(), [&] {
        const std::string port = std::to_string(e2e::kWebPort);
        EXPECT_EQ(upgrade("http://evil.example").rfind("HTTP/1.1 403", 0), 0u);
        EXPECT_EQ(upgrade("http://127.0.0.1:" + port).rfind("HTTP/1.1 101", 0), 0u);
    });
    EXPECT_TRUE(joined);
    // The refusal is also logged, naming the refused origin.
    EXPECT_TRUE(server.WaitForOutput("Websocket refused: the page of http://evil.example"));
    Quit(server);
}

TEST_F(WebServerEndToEndTest, ASecondInstanceOnTheSamePortFailsWithStatus255) {
    ServerProcess first;
    Start(first);
    ServerProcess second;
    // The second server joins the first one's namespace, so both try to bind the same port.
    second.JoinNetworkNamespace(first.NetworkNamespacePath());
    ASSERT_TRUE(second.Start((m_Dir / "ov5server").string(), {}, m_Dir.string()));
    EXPECT_EQ(second.WaitForExit(), 255);
    EXPECT_NE(second.Error().find("Server could not be started, probably an instance is running already.\n"),
              std::string::npos)
        << second.Error();
    // The second instance must fail before it prints WEB DONE.
    EXPECT_EQ(second.Output().find("WEB DONE"), std::string::npos);

    // The first one still serves.
    const bool joined = webtest::RunInNetworkNamespace(first.NetworkNamespacePath(), [] {
        EXPECT_EQ(webtest::HttpGet(e2e::kWebPort, "/").rfind("HTTP/1.1 404 NOT FOUND\r\n", 0), 0u);
    });
    EXPECT_TRUE(joined);
    Quit(first);
}

}  // namespace
