// The web server against real HTTP and websocket clients, inside a network
// namespace that this test process creates for itself.
#include <gtest/gtest.h>

#include "../../../support/WebTestClient.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "OV5config.h"
#include "OV5configSettings.h"
#include "OV5constants.h"
#include "OV5webserver.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kPort = 28001;

// Every test of this program runs in one private namespace, entered once by
// the main thread before the server starts its thread.
bool InPrivateNamespace() {
    static const bool entered = webtest::EnterPrivateNetworkNamespace();
    return entered;
}

template <class Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds timeout = 3s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::string Compact(const rapidjson::Value& value) {
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    value.Accept(writer);
    return text.GetString();
}

// Records what the web server hands to the command protocol.
class RecordingProtocol : public OV5commandProtocol {
public:
    void OnWebsocketCommand(rapidjson::Value& document, OV5connection* connection) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Commands.push_back(Compact(document));
        m_CommandIndexes.push_back(connection->ConnectionIndex());
    }
    void OnNewWebsocketConnection(OV5connection* connection) override {
        ++logins;
        OV5commandProtocol::OnNewWebsocketConnection(connection);
    }
    void OnWebsocketConnectionClose(OV5connection* /*connection*/) override { ++closes; }
    void OnWebsocketInterval() override { ++intervals; }
    void OnWebsocketConnectionLevelCheck(OV5connection* connection) override {
        const int index = connection->ConnectionIndex();
        if (index >= 0 && index < 10) ++levelChecks[index];
    }

    std::vector<std::string> Commands() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Commands;
    }

    std::atomic<int> logins{0};
    std::atomic<int> closes{0};
    std::atomic<int> intervals{0};
    std::atomic<int> levelChecks[10] = {};

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Commands;
    std::vector<int> m_CommandIndexes;
};

// Records the slave servers the web server admits and lets go.
class RecordingSlaves : public OV5slaveRegistry {
public:
    void RegisterSlave(OV5connection* /*connection*/, const std::string& userName,
                       const std::string& version) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Registered.push_back(userName + "/" + version);
    }
    void ForgetSlave(OV5connection* /*connection*/) override { ++forgotten; }
    std::vector<std::string> Registered() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Registered;
    }
    std::atomic<int> forgotten{0};

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Registered;
};

void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string Message(const std::string& type, const std::string& payload) {
    return "[\n{ \"type\":\"" + type + "\",\"payload\":" + payload + "}\n]";
}

// A text of exactly `size` bytes that is a valid message array.
std::string TextOfSize(size_t size) {
    const std::string head = "[\n{ \"type\":\"[TEST] fill\",\"payload\":\"";
    const std::string tail = "\"}\n]";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

class WebServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!InPrivateNamespace()) GTEST_SKIP() << "needs root to create a network namespace";
        m_Base = fs::temp_directory_path() / ("ov5-webserver-" + std::to_string(getpid()));
        fs::remove_all(m_Base);
        m_Root = m_Base / "frontend";
        WriteFile(m_Root / "index.html", "<html>front end</html>");
        WriteFile(m_Root / "app.js", "console.log(1);");
        WriteFile(m_Root / "manual" / "page.html", "manual page");
        WriteFile(m_Root / "assets" / "monaco-editor" / "editor.js", "editor");
        WriteFile(m_Base / "secret.txt", "secret");
        fs::create_directory_symlink(m_Base, m_Root / "out");
        fs::create_directories(m_Root / "empty");
        g_Config.CreateNew("Web test", 32000, "", "");
        g_WebServer.SetCommandProtocol(&m_Protocol);
        g_WebServer.SetSlaveRegistry(&m_Slaves);
        ASSERT_EQ(g_WebServer.Initialize(m_Root.string(), kPort), 0);
    }
    void TearDown() override {
        g_WebServer.Stop();
        g_WebServer.SetCommandProtocol(nullptr);
        g_WebServer.SetSlaveRegistry(nullptr);
        g_WebServer.SetLoginTimeout(std::chrono::milliseconds(OV5webserver::kLoginTimeoutMs));
        if (!m_Base.empty()) fs::remove_all(m_Base);
    }

    std::unique_ptr<webtest::WebsocketClient> Connect() {
        auto client = std::make_unique<webtest::WebsocketClient>();
        EXPECT_TRUE(client->Connect(kPort));
        return client;
    }
    std::unique_ptr<webtest::WebsocketClient> LoggedIn(int type = 1) {
        auto client = Connect();
        EXPECT_TRUE(client->Login(ov5constants::ChallengeKey(), type));
        return client;
    }

    fs::path m_Base;
    fs::path m_Root;
    RecordingProtocol m_Protocol;
    RecordingSlaves m_Slaves;
};

TEST(WebServerStartTest, InitializeFailsWhileThePortIsTaken) {
    if (!InPrivateNamespace()) GTEST_SKIP() << "needs root to create a network namespace";
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::tcp::v4(), static_cast<unsigned short>(kPort + 1)});
    EXPECT_EQ(g_WebServer.Initialize("/nonexistent", kPort + 1), -1);
    EXPECT_FALSE(g_WebServer.IsRunning());
    g_WebServer.Stop();  // harmless when not running

    taken.close();
    ASSERT_EQ(g_WebServer.Initialize("/nonexistent", kPort + 1), 0);
    EXPECT_EQ(g_WebServer.Initialize("/nonexistent", kPort + 2), -1) << "already running";
    g_WebServer.Stop();
}

TEST_F(WebServerTest, RequestsWithoutTheClientMarkerGetTheNotFoundPage) {
    const std::string response = webtest::HttpGet(kPort, "/");
    const auto [head, body] = webtest::SplitResponse(response);
    EXPECT_EQ(head, "HTTP/1.1 404 NOT FOUND\r\nContent-Type: text/html\r\nContent-Length: 2099\r\n");
    EXPECT_EQ(body.size(), 2099u);
    EXPECT_EQ(body.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(body.find("hsl(120, 100%, 25%)"), std::string::npos);
    EXPECT_NE(body.find("<svg"), std::string::npos);
    EXPECT_EQ(body.substr(body.size() - 8), "</html>\n");
}

TEST_F(WebServerTest, MarkerOrOpenPathDecidesWhetherAFileIsServed) {
    const struct {
        const char* target;
        const char* headers;
        const char* body;  // null: the 404 page
    } cases[] = {
        {"/", "X-Client: orv-client\r\n", "<html>front end</html>"},
        {"/app.js", "User-Agent: Browser orv-client/5\r\n", "console.log(1);"},
        {"/app.js", "Orv-Client: 1\r\n", nullptr},  // the marker is case-sensitive
        {"/app.js", "", nullptr},
        {"/manual/page.html", "", "manual page"},
        {"/assets/monaco-editor/editor.js", "", "editor"},
        {"/app.js?doc=/manual/", "", "console.log(1);"},  // anywhere in the request text
        {"/missing.js", "X-Client: orv-client\r\n", nullptr},
        {"/empty/", "X-Client: orv-client\r\n", nullptr},
        {"/../secret.txt", "X-Client: orv-client\r\n", nullptr},
        {"/%2e%2e/secret.txt", "X-Client: orv-client\r\n", nullptr},
        {"/manual/..%2F..%2Fsecret.txt", "", nullptr},
        {"/out/secret.txt", "X-Client: orv-client\r\n", nullptr},
    };
    for (const auto& c : cases) {
        const auto [head, body] = webtest::SplitResponse(webtest::HttpGet(kPort, c.target, c.headers));
        if (c.body == nullptr) {
            EXPECT_EQ(head.rfind("HTTP/1.1 404 NOT FOUND\r\n", 0), 0u) << c.target << " " << head;
            EXPECT_EQ(body.size(), 2099u) << c.target;
        } else {
            EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.target << " " << head;
            EXPECT_NE(head.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos) << head;
            EXPECT_EQ(body, c.body) << c.target;
        }
    }
}

TEST_F(WebServerTest, ServedFilesCarryTheirContentTypeAndKeepTheConnection) {
    // Two requests on one connection: the first one is kept alive.
    const std::string first = "GET /app.js HTTP/1.1\r\nHost: x\r\nX-Client: orv-client\r\n\r\n";
    const std::string second = "GET / HTTP/1.1\r\nHost: x\r\nX-Client: orv-client\r\nConnection: close\r\n\r\n";
    const std::string response = webtest::HttpExchange(kPort, first + second);
    EXPECT_NE(response.find("Content-Type: text/javascript; charset=utf-8\r\n"), std::string::npos) << response;
    EXPECT_NE(response.find("console.log(1);"), std::string::npos);
    EXPECT_NE(response.find("<html>front end</html>"), std::string::npos);
}

TEST_F(WebServerTest, OversizedHeadersAreRefused) {
    const std::string big = "X-Client: orv-client\r\nX-Fill: " + std::string(ov5net::kMaxHttpHeaderBytes, 'a') + "\r\n";
    const std::string response = webtest::HttpGet(kPort, "/", big);
    EXPECT_EQ(response.rfind("HTTP/1.1 431 ", 0), 0u) << response.substr(0, 100);
    // Just below the bound the request is answered as usual.
    const std::string fits =
        "X-Client: orv-client\r\nX-Fill: " + std::string(ov5net::kMaxHttpHeaderBytes - 200, 'a') + "\r\n";
    EXPECT_EQ(webtest::HttpGet(kPort, "/", fits).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(WebServerTest, ChallengeLoginCompletesAndHandsTheConnectionToTheProtocol) {
    webtest::WebsocketClient client;
    ASSERT_TRUE(client.Connect(kPort));
    int challenge = -1;
    ASSERT_TRUE(client.ReadChallenge(challenge));
    EXPECT_GE(challenge, 0);
    EXPECT_LE(challenge, 32767);

    // Invalid JSON is ignored: the answer after it still counts.
    ASSERT_TRUE(client.Send("{not json"));
    const std::string md5 = webtest::Md5Hex(std::to_string(challenge) + ov5constants::ChallengeKey());
    ASSERT_TRUE(client.Send(webtest::ChallengeAnswer(md5, 1)));
    std::string text;
    ASSERT_TRUE(client.Read(text));
    EXPECT_EQ(text, Message("[CHALLENGE] complete", "true"));
    ASSERT_TRUE(client.Read(text));
    EXPECT_EQ(text, Message("[CONNECTION] complete", "{\n\"AccessLevel\":{\"AdminAccess\":1,\"ConfigAccess\":1}}\n"));
    EXPECT_EQ(m_Protocol.logins.load(), 1);

    // From now on every document goes to the protocol.
    ASSERT_TRUE(client.Send("[{\"type\":\"[TEST] a\",\"payload\":{}},{\"type\":\"[TEST] b\",\"payload\":1}]"));
    ASSERT_TRUE(WaitFor([&] { return m_Protocol.Commands().size() == 1; }));
    EXPECT_EQ(m_Protocol.Commands()[0],
              "[{\"type\":\"[TEST] a\",\"payload\":{}},{\"type\":\"[TEST] b\",\"payload\":1}]");

    client.Close();
    EXPECT_TRUE(WaitFor([&] { return m_Protocol.closes.load() == 1; }));
    EXPECT_EQ(g_WebServer.GetFreeConnectionIndex(), 0);
}

TEST_F(WebServerTest, ChallengeKeyDefaultsToElevenCharacters) {
    if (std::getenv("OV5_CHALLENGE_KEY") != nullptr) GTEST_SKIP() << "key overridden";
    EXPECT_EQ(ov5constants::ChallengeKey().size(), 11u);
}

TEST_F(WebServerTest, WrongChallengeAnswersCloseTheConnection) {
    const std::string key = ov5constants::ChallengeKey();
    const struct {
        const char* name;
        std::function<std::string(int)> answer;
    } cases[] = {
        {"wrong digest",
         [&](int c) { return webtest::ChallengeAnswer(webtest::Md5Hex(std::to_string(c + 1) + key), 1); }},
        {"upper-case digest",
         [&](int c) {
             std::string md5 = webtest::Md5Hex(std::to_string(c) + key);
             for (char& ch : md5) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             return webtest::ChallengeAnswer(md5, 1);
         }},
        {"type 6", [&](int c) { return webtest::ChallengeAnswer(webtest::Md5Hex(std::to_string(c) + key), 6); }},
        {"type 0", [&](int c) { return webtest::ChallengeAnswer(webtest::Md5Hex(std::to_string(c) + key), 0); }},
        {"type as text",
         [&](int c) {
             return "{\"type\":\"[CHALLENGE] return\",\"payload\":{\"md5\":\"" +
                    webtest::Md5Hex(std::to_string(c) + key) + "\",\"type\":\"1\"}}";
         }},
        {"no md5", [&](int) { return std::string("{\"type\":\"[CHALLENGE] return\",\"payload\":{\"type\":1}}"); }},
        {"other message type",
         [&](int c) {
             return "{\"type\":\"[CONFIG] request\",\"payload\":{\"md5\":\"" +
                    webtest::Md5Hex(std::to_string(c) + key) + "\",\"type\":1}}";
         }},
        {"no payload", [&](int) { return std::string("{\"type\":\"[CHALLENGE] return\"}"); }},
        {"array",
         [&](int c) { return "[" + webtest::ChallengeAnswer(webtest::Md5Hex(std::to_string(c) + key), 1) + "]"; }},
    };
    for (const auto& c : cases) {
        webtest::WebsocketClient client;
        ASSERT_TRUE(client.Connect(kPort)) << c.name;
        int challenge = -1;
        ASSERT_TRUE(client.ReadChallenge(challenge)) << c.name;
        ASSERT_TRUE(client.Send(c.answer(challenge))) << c.name;
        EXPECT_TRUE(client.WaitClosed()) << c.name;
    }
    EXPECT_EQ(m_Protocol.logins.load(), 0);
    EXPECT_TRUE(WaitFor([&] { return g_WebServer.GetFreeConnectionIndex() == 0; }));
}

TEST_F(WebServerTest, SlaveWithAWrongHashIsRefusedButStaysConnected) {
    g_Config.CreateNew("Web test", 32000, "config secret", "");
    const std::string rightHash = g_Config.Settings()->GetConfigPasswordHashString();
    ASSERT_FALSE(rightHash.empty());
    auto watcher = LoggedIn();
    webtest::WebsocketClient slave;
    ASSERT_TRUE(slave.Connect(kPort));
    int challenge = -1;
    ASSERT_TRUE(slave.ReadChallenge(challenge));
    const std::string md5 = webtest::Md5Hex(std::to_string(challenge) + ov5constants::ChallengeKey());
    std::string text;
    for (const char* wrong : {",\"username\":\"backup\",\"passwordHash\":\"00ff\"", ",\"username\":\"backup\""}) {
        ASSERT_TRUE(slave.Send(webtest::ChallengeAnswer(md5, 2, wrong)));
        ASSERT_TRUE(slave.Read(text));
        EXPECT_EQ(text, Message("[CHALLENGE] failed", "false"));
        // The refusal reaches the logged-in clients as error 6 with the user name.
        ASSERT_TRUE(watcher->ReadUntil("[CONNECTION] error", text));
        EXPECT_NE(text.find("\"errorCode\":6"), std::string::npos) << text;
        EXPECT_NE(text.find("\"path\":\"backup\""), std::string::npos) << text;
    }
    EXPECT_TRUE(m_Slaves.Registered().empty());

    // Still connected: it may answer the same challenge again, now with the right hash.
    ASSERT_TRUE(slave.Send(webtest::ChallengeAnswer(
        md5, 2, ",\"username\":\"backup\",\"version\":\"5.0.0\",\"passwordHash\":\"" + rightHash + "\"")));
    ASSERT_TRUE(slave.Read(text));
    EXPECT_EQ(text, Message("[CHALLENGE] complete", "true"));
    EXPECT_EQ(m_Slaves.Registered(), std::vector<std::string>{"backup/5.0.0"});
    slave.Close();
    EXPECT_TRUE(WaitFor([&] { return m_Slaves.forgotten.load() > 0; }));
}

TEST_F(WebServerTest, NewConnectionsHaveAdminAccessOnlyWhileNoAdminPasswordIsSet) {
    for (const char* password : {"", "admin secret"}) {
        g_Config.CreateNew("Web test", 32000, "", password);
        auto client = Connect();
        int challenge = -1;
        ASSERT_TRUE(client->ReadChallenge(challenge));
        ASSERT_TRUE(client->Send(
            webtest::ChallengeAnswer(webtest::Md5Hex(std::to_string(challenge) + ov5constants::ChallengeKey()), 1)));
        std::string text;
        ASSERT_TRUE(client->ReadUntil("[CONNECTION] complete", text));
        const std::string admin = *password == '\0' ? "1" : "0";
        EXPECT_EQ(text, Message("[CONNECTION] complete",
                                "{\n\"AccessLevel\":{\"AdminAccess\":" + admin + ",\"ConfigAccess\":1}}\n"))
            << password;
    }
}

TEST_F(WebServerTest, LongTextsAreAnnouncedWithLoadingToEveryClient) {
    auto first = LoggedIn();
    auto second = LoggedIn();
    std::string text;
    for (size_t size : {size_t{60000}, size_t{60001}}) {
        g_WebServer.SendToWebsocket(TextOfSize(size), nullptr);  // from this thread: posted to the web thread
        for (auto* client : {first.get(), second.get()}) {
            if (size > 60000) {
                ASSERT_TRUE(client->Read(text));
                EXPECT_EQ(text, Message("[CONFIG] loading", std::to_string(size)));
            }
            ASSERT_TRUE(client->Read(text));
            EXPECT_EQ(text.size(), size);
        }
    }
}

TEST_F(WebServerTest, BroadcastReachesEveryOccupiedSlotAndSkipsConnectionsWithoutOne) {
    std::vector<std::unique_ptr<webtest::WebsocketClient>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(LoggedIn());
    clients[1]->Close();
    ASSERT_TRUE(WaitFor([&] { return g_WebServer.GetFreeConnectionIndex() == 1; }));
    const std::string broadcast = Message("[TEST] broadcast", "1");
    g_WebServer.SendToWebsocket(broadcast, nullptr);
    std::string text;
    for (int i : {0, 2}) {
        ASSERT_TRUE(clients[i]->Read(text)) << i;
        EXPECT_EQ(text, broadcast);
    }

    // Fill every slot; one more connection logs in and talks but gets no broadcast.
    clients[1] = LoggedIn();
    for (int i = 3; i < 10; ++i) clients.push_back(LoggedIn());
    EXPECT_EQ(g_WebServer.GetFreeConnectionIndex(), -1);
    auto extra = LoggedIn();
    ASSERT_TRUE(extra->Send("{\"type\":\"[TEST] extra\",\"payload\":{}}"));
    ASSERT_TRUE(WaitFor([&] { return m_Protocol.Commands().size() == 1; }));
    const std::string second = Message("[TEST] broadcast", "2");
    g_WebServer.SendToWebsocket(second, nullptr);
    for (auto& client : clients) {
        ASSERT_TRUE(client->Read(text));
        EXPECT_EQ(text, second);
    }
    EXPECT_FALSE(extra->Read(text, 300ms));
    EXPECT_TRUE(WaitFor([&] { return m_Protocol.levelChecks[9].load() > 0; }));
}

TEST_F(WebServerTest, ErrorsFromOtherThreadsReachTheClients) {
    auto client = LoggedIn();
    std::thread other(
        [] { g_Config.ThrowError(OV5errorCode::kEncryptionFailed, std::string("Users"), "from elsewhere"); });
    other.join();
    std::string text;
    ASSERT_TRUE(client->ReadUntil("[CONNECTION] error", text));
    EXPECT_NE(text.find("\"msg\":\"from elsewhere\""), std::string::npos) << text;
}

TEST_F(WebServerTest, AccessChangesAreSentToEveryAuthenticatedClient) {
    auto client = LoggedIn();
    webtest::WebsocketClient waiting;  // not logged in: not told
    ASSERT_TRUE(waiting.Connect(kPort));
    int challenge = -1;
    ASSERT_TRUE(waiting.ReadChallenge(challenge));

    g_WebServer.SetAllAdminAccess(false);
    std::string text;
    ASSERT_TRUE(client->Read(text));
    EXPECT_EQ(text, Message("[CONNECTION] update", "{\n\"AccessLevel\":{\"AdminAccess\":0,\"ConfigAccess\":1}}\n"));

    // Without configuration access nothing of the configuration is sent.
    g_WebServer.SetAllAccess(false, true);
    ASSERT_TRUE(client->Read(text));
    EXPECT_EQ(text, Message("[CONNECTION] update", "{\n\"AccessLevel\":{\"AdminAccess\":1,\"ConfigAccess\":0}}\n"));
    g_WebServer.SendToWebsocket(Message("[TEST] hidden", "1"), nullptr);
    g_WebServer.SetAllConfigAccess(true);
    ASSERT_TRUE(client->Read(text));
    EXPECT_EQ(text, Message("[CONNECTION] update", "{\n\"AccessLevel\":{\"AdminAccess\":1,\"ConfigAccess\":1}}\n"));
    EXPECT_FALSE(waiting.Read(text, 200ms));
}

TEST_F(WebServerTest, PeriodicWorkRunsEveryPollRound) {
    auto client = LoggedIn();
    const int before = m_Protocol.intervals.load();
    std::this_thread::sleep_for(1s);
    const int rounds = m_Protocol.intervals.load() - before;
    // At most 100 ms per poll: about ten rounds per second even when idle.
    EXPECT_GE(rounds, 7);
    EXPECT_LE(rounds, 13);
    EXPECT_GT(m_Protocol.levelChecks[0].load(), 0);
    EXPECT_EQ(m_Protocol.levelChecks[1].load(), 0);
}

TEST_F(WebServerTest, LoginsNotCompletedInTimeAreClosed) {
    g_WebServer.SetLoginTimeout(400ms);
    auto loggedIn = LoggedIn();
    webtest::WebsocketClient idle;
    ASSERT_TRUE(idle.Connect(kPort));
    int challenge = -1;
    ASSERT_TRUE(idle.ReadChallenge(challenge));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(idle.WaitClosed(3s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(loggedIn->Closed());
    EXPECT_TRUE(WaitFor([&] { return g_WebServer.GetFreeConnectionIndex() == 1; }));
}

TEST_F(WebServerTest, OversizedMessagesCloseTheConnection) {
    auto client = LoggedIn();
    // A large message within the bound is delivered.
    const std::string large = "[\"" + std::string(2 * 1024 * 1024, 'a') + "\"]";
    ASSERT_TRUE(client->Send(large));
    ASSERT_TRUE(WaitFor([&] { return m_Protocol.Commands().size() == 1; }, 5s));
    EXPECT_EQ(m_Protocol.Commands()[0].size(), large.size());

    // A frame that announces more than the bound is refused as soon as its
    // header arrives, before any of its payload is kept; one that announces
    // exactly the bound is waited for.
    const auto frameHeader = [](uint64_t length) {
        std::string frame = {'\x81', '\xff'};  // final text frame, masked, 64-bit length
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((length >> shift) & 0xff);
        return frame + std::string("\x01\x02\x03\x04", 4) + std::string(1024, 'a');
    };
    auto atBound = LoggedIn();
    ASSERT_TRUE(atBound->SendRaw(frameHeader(ov5net::kMaxWebsocketMessageBytes)));
    ASSERT_TRUE(client->SendRaw(frameHeader(ov5net::kMaxWebsocketMessageBytes + 1)));
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_FALSE(atBound->WaitClosed(300ms));
    EXPECT_TRUE(WaitFor([&] { return m_Protocol.closes.load() == 1; }));
    EXPECT_EQ(m_Protocol.Commands().size(), 1u);
}

TEST_F(WebServerTest, AClientThatStopsReadingIsDroppedWithoutHoldingUpOthers) {
    auto stalled = LoggedIn();  // never read again from here on
    auto reader = LoggedIn();
    const std::string chunk = TextOfSize(1024 * 1024);
    const size_t chunks = ov5net::kMaxSendQueueBytes / chunk.size() + 16;
    std::string text;
    size_t sent = 0;
    for (size_t i = 0; i < chunks && m_Protocol.closes.load() == 0; ++i, ++sent) {
        g_WebServer.SendToWebsocket(chunk, nullptr);
        // The reader keeps up; the web thread is never blocked by the stalled client.
        ASSERT_TRUE(reader->Read(text, 2s)) << i;  // "[CONFIG] loading"
        ASSERT_TRUE(reader->Read(text, 2s)) << i;
        ASSERT_EQ(text.size(), chunk.size());
    }
    EXPECT_TRUE(WaitFor([&] { return m_Protocol.closes.load() == 1; }));
    // Dropped once its queue passed the bound, not before.
    EXPECT_GT(sent * chunk.size(), ov5net::kMaxSendQueueBytes);
    EXPECT_EQ(g_WebServer.GetFreeConnectionIndex(), 0);
    EXPECT_FALSE(reader->Closed());
}

TEST_F(WebServerTest, StopClosesEveryConnection) {
    auto first = LoggedIn();
    auto second = LoggedIn();
    g_WebServer.Stop();
    EXPECT_EQ(m_Protocol.closes.load(), 2);
    EXPECT_TRUE(first->WaitClosed());
    EXPECT_TRUE(second->WaitClosed());
    EXPECT_EQ(g_WebServer.GetFreeConnectionIndex(), 0);
    EXPECT_EQ(webtest::HttpGet(kPort, "/"), "");
}

}  // namespace
