// The web server on a transport that the test drives by hand: the test's
// thread is the web thread, and time moves only when the test moves it.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "FrontEndMessage.h"
#include "ProgramPorts.h"
#include "TestFiles.h"
#include "TestMd5.h"
#include "FakeTransport.h"
#include "OV5config.h"
#include "OV5configSettings.h"
#include "OV5constants.h"
#include "OV5serverProof.h"
#include "OV5webserver.h"
#include "jsJson.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ov5net::ConnectionId;
using ov5test::HttpAnswer;

namespace {

using testports::kWebPort;

std::string Compact(const rapidjson::Value& value) {
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    value.Accept(writer);
    return text.GetString();
}

using testmd5::Md5Hex;

std::string Digest(int challenge) { return Md5Hex(std::to_string(challenge) + ov5constants::ChallengeKey()); }

std::string ChallengeAnswer(const std::string& md5, int type, const std::string& extra = std::string()) {
    return "{\"type\":\"[CHALLENGE] return\",\"payload\":{\"md5\":\"" + md5 + "\",\"type\":" + std::to_string(type) +
           extra + "}}";
}

using webtest::Envelope;

// A text of exactly `size` bytes that is a valid message array.
std::string TextOfSize(size_t size) {
    const std::string head = "[\n{ \"type\":\"[TEST] fill\",\"payload\":\"";
    const std::string tail = "\"}\n]";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

using testfiles::WriteFile;

// A message of `type` of at least `size` bytes, whose payload is a text.
std::string LargeMessage(const std::string& type, size_t size = OV5webserver::kParseAsideBytes) {
    return "{\"type\":\"" + type + "\",\"payload\":\"" + std::string(size, 'x') + "\"}";
}

// Records what the web server hands to the command protocol. The counters
// are read by the test while a web thread of the server's own may run.
class RecordingProtocol : public OV5commandProtocol {
public:
    void OnWebsocketCommand(rapidjson::Value& document, OV5connection* connection) override {
        commands.push_back(Compact(document));
        // A command after which the server ends the connection.
        if (commands.back().find("[TEST] close") != std::string::npos) connection->close();
    }
    // On the thread that parsed the document: it alone is looked at.
    bool CheckLargeMessage(const rapidjson::Value& document, std::string& where, std::string& why) override {
        const auto type = document.IsObject() ? document.FindMember("type") : document.MemberEnd();
        if (!document.IsObject() || type == document.MemberEnd() || type->value != "[TEST] too large") return true;
        where = "Templates.new";
        why = "Template too large";
        return false;
    }
    // The command of each document seen, "" for one of another form.
    std::vector<std::string> Types() const {
        std::vector<std::string> types;
        for (const std::string& command : commands) {
            const size_t start = command.find("\"type\":\"");
            types.push_back(start == std::string::npos
                                ? std::string()
                                : command.substr(start + 8, command.find('"', start + 8) - start - 8));
        }
        return types;
    }
    void OnNewWebsocketConnection(OV5connection* connection) override {
        ++logins;
        ips.push_back(connection->GetIp());
        OV5commandProtocol::OnNewWebsocketConnection(connection);
    }
    void OnWebsocketConnectionClose(OV5connection* /*connection*/) override { ++closes; }
    void OnConnectionRefresh(OV5connection* connection) override {
        refreshed.push_back(connection->ConnectionIndex());
        connection->SendCommand("[TEST] whole tree");
    }
    void OnWebsocketInterval() override { ++intervals; }
    void OnWebsocketConnectionLevelCheck(OV5connection* connection) override {
        const int index = connection->ConnectionIndex();
        if (index >= 0 && index < OV5webserver::kConnectionSlots) ++levelChecks[index];
    }

    std::vector<std::string> commands;
    std::vector<unsigned> ips;
    std::vector<int> refreshed;  // the slot each refreshed connection got
    int logins = 0;
    int closes = 0;
    std::atomic<int> intervals{0};
    int levelChecks[OV5webserver::kConnectionSlots] = {};
};

// Records the slave servers the web server admits and lets go.
class RecordingSlaves : public OV5slaveRegistry {
public:
    void RegisterSlave(OV5connection* connection, const std::string& userName, const std::string& version) override {
        registered.push_back(userName + "/" + version);
        connections.push_back(connection);
    }
    void ForgetSlave(OV5connection* /*connection*/) override { ++forgotten; }

    std::vector<std::string> registered;
    std::vector<OV5connection*> connections;
    int forgotten = 0;
};

class WebServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Config.CreateNew("Web test", 32000, "", "");
        m_Server.SetCommandProtocol(&m_Protocol);
        m_Server.SetSlaveRegistry(&m_Slaves);
        ASSERT_EQ(m_Server.Open(m_Config, m_Net.Handle(), m_Root.string(), kWebPort), 0);
        EXPECT_EQ(m_Net.ListenPort(), kWebPort);
    }
    void TearDown() override {
        m_Server.Stop();
        if (!m_Root.empty()) fs::remove_all(m_Root.parent_path());
    }

    void Round() { m_Server.RunRound(0); }
    // Rounds until `done` holds, each waiting for posted work (a message
    // parsed aside comes back that way); false after 30 s without.
    bool RoundsUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            m_Server.RunRound(50);
        }
        return true;
    }

    // The one text sent on the connection since the last look.
    std::string Single(ConnectionId id) {
        const std::vector<std::string> sent = m_Net.TakeSent(id);
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? std::string() : sent.back();
    }
    // The challenge the server sent to a new websocket, or -1.
    int Challenge(ConnectionId id) {
        const std::string prefix = "[\n{ \"type\":\"[CHALLENGE] value\",\"payload\":";
        const std::string text = Single(id);
        return text.rfind(prefix, 0) == 0 ? std::atoi(text.c_str() + prefix.size()) : -1;
    }
    // A websocket that passed the login; what the login sent is read.
    ConnectionId LoggedIn(int type = 1) {
        const ConnectionId id = m_Net.ConnectWebsocket();
        m_Net.Deliver(id, ChallengeAnswer(Digest(Challenge(id)), type));
        const std::vector<std::string> sent = m_Net.TakeSent(id);
        EXPECT_EQ(sent.size(), 2u);
        EXPECT_TRUE(!sent.empty() && sent[0] == Envelope("[CHALLENGE] complete", "true"));
        return id;
    }
    // Whether any text sent since the last look contains `part`; the texts are read.
    bool Received(ConnectionId id, const std::string& part, std::string* found = nullptr) {
        for (const std::string& text : m_Net.TakeSent(id)) {
            if (text.find(part) == std::string::npos) continue;
            if (found != nullptr) *found = text;
            return true;
        }
        return false;
    }

    fs::path m_Root = fs::temp_directory_path() / ("ov5-webserver-" + std::to_string(getpid())) / "frontend";
    std::chrono::steady_clock::time_point m_Now{};
    OV5config m_Config;
    RecordingProtocol m_Protocol;
    RecordingSlaves m_Slaves;
    ov5test::FakeTransport m_Net;
    OV5webserver m_Server{[this] { return m_Now; }};
};

TEST(WebServerThreadTest, InitializeStartsAWebThreadThatPollsAndWorksEachRoundUntilStop) {
    OV5config config;
    ov5test::FakeTransport net;
    RecordingProtocol protocol;
    OV5webserver server;
    server.SetCommandProtocol(&protocol);

    net.RefuseListen(true);
    EXPECT_EQ(server.Initialize(config, net.Handle(), "/nonexistent", kWebPort), -1);
    EXPECT_FALSE(server.IsRunning());
    server.Stop();  // harmless when not running

    net.RefuseListen(false);
    ASSERT_EQ(server.Initialize(config, net.Handle(), "/nonexistent", kWebPort), 0);
    EXPECT_EQ(server.Initialize(config, net.Handle(), "/nonexistent", kWebPort + 1), -1) << "already running";
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (protocol.intervals.load() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_GE(protocol.intervals.load(), 3);
    EXPECT_EQ(net.LastPollWaitMs(), OV5webserver::kPollMs);

    server.Stop();
    EXPECT_FALSE(server.IsRunning());
    EXPECT_TRUE(net.IsShutDown());
    // One round of periodic work after every poll, none after the thread ended.
    const int polls = net.Polls();
    EXPECT_EQ(protocol.intervals.load(), polls);
    server.SetCommandProtocol(nullptr);
}

TEST_F(WebServerTest, RequestsWithoutTheClientMarkerGetTheNotFoundPage) {
    const HttpAnswer answer = m_Net.Get("/");
    ASSERT_EQ(answer.kind, HttpAnswer::Kind::kRaw);
    const size_t end = answer.raw.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    const std::string head = answer.raw.substr(0, end + 2);
    const std::string body = answer.raw.substr(end + 4);
    EXPECT_EQ(head, "HTTP/1.1 404 NOT FOUND\r\nContent-Type: text/html\r\nContent-Length: 2099\r\n");
    EXPECT_EQ(body.size(), 2099u);
    EXPECT_EQ(body.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(body.find("hsl(120, 100%, 25%)"), std::string::npos);
    EXPECT_NE(body.find("<svg"), std::string::npos);
    EXPECT_EQ(body.substr(body.size() - 8), "</html>\n");
}

TEST_F(WebServerTest, MarkerOrOpenPathDecidesWhetherAFileIsServed) {
    WriteFile(m_Root / "index.html", "<html>front end</html>");
    WriteFile(m_Root / "app.js", "console.log(1);");
    WriteFile(m_Root / "manual" / "page.html", "manual page");
    WriteFile(m_Root / "assets" / "monaco-editor" / "editor.js", "editor");
    WriteFile(m_Root / "console" / "index.html", "console");
    WriteFile(m_Root / "console" / "app.mjs", "app");
    WriteFile(m_Root.parent_path() / "secret.txt", "secret");
    fs::create_directory_symlink(m_Root.parent_path(), m_Root / "out");
    fs::create_directories(m_Root / "empty");
    const struct {
        const char* target;
        const char* headers;
        const char* file;  // null: the 404 page
    } cases[] = {
        {"/", "X-Client: orv-client\r\n", "index.html"},
        {"/app.js", "User-Agent: Browser orv-client/5\r\n", "app.js"},
        {"/app.js", "Orv-Client: 1\r\n", nullptr},  // the marker is case-sensitive
        {"/app.js", "", nullptr},
        {"/manual/page.html", "", "manual/page.html"},
        {"/assets/monaco-editor/editor.js", "", "assets/monaco-editor/editor.js"},
        {"/app.js?doc=/manual/", "", nullptr},  // only at the start of the path
        {"/app.js", "Referer: http://host/manual/\r\n", nullptr},
        {"/app.js#/assets/monaco-editor/", "", nullptr},
        {"/x/manual/page.html", "", nullptr},
        {"/missing.js", "X-Client: orv-client\r\n", nullptr},
        {"/empty/", "X-Client: orv-client\r\n", nullptr},
        {"/../secret.txt", "X-Client: orv-client\r\n", nullptr},
        {"/%2e%2e/secret.txt", "X-Client: orv-client\r\n", nullptr},
        {"/manual/..%2F..%2Fsecret.txt", "", nullptr},
        {"/console/", "", "console/index.html"},
        {"/console/app.mjs?v=2", "", "console/app.mjs"},
        {"/app.js?page=/console/", "", nullptr},  // only at the start of the path
        {"/console/..%2Fsecret.txt", "", nullptr},
        {"/out/secret.txt", "X-Client: orv-client\r\n", nullptr},
    };
    for (const auto& c : cases) {
        const HttpAnswer answer = m_Net.Get(c.target, c.headers);
        if (c.file == nullptr) {
            ASSERT_EQ(answer.kind, HttpAnswer::Kind::kRaw) << c.target;
            EXPECT_EQ(answer.raw.rfind("HTTP/1.1 404 NOT FOUND\r\n", 0), 0u) << c.target;
        } else {
            ASSERT_EQ(answer.kind, HttpAnswer::Kind::kFile) << c.target;
            EXPECT_EQ(answer.file, fs::canonical(m_Root / c.file).string());
            // No header opens the files to other sites' pages.
            EXPECT_EQ(answer.extraHeaders, "");
        }
    }
}

TEST_F(WebServerTest, ChallengeLoginCompletesAndHandsTheConnectionToTheProtocol) {
    const ConnectionId id = m_Net.ConnectWebsocket(0x0a000105);
    ASSERT_NE(id, 0u);
    const int challenge = Challenge(id);
    EXPECT_GE(challenge, 0);
    EXPECT_LE(challenge, 32767);

    // Invalid JSON is ignored: the answer after it still counts.
    m_Net.Deliver(id, "{not json");
    m_Net.Deliver(id, ChallengeAnswer(Digest(challenge), 1));
    EXPECT_EQ(m_Net.TakeSent(id),
              (std::vector<std::string>{
                  Envelope("[CHALLENGE] complete", "true"),
                  Envelope("[CONNECTION] complete", "{\n\"AccessLevel\":{\"AdminAccess\":1,\"ConfigAccess\":1}}\n")}));
    EXPECT_EQ(m_Protocol.logins, 1);
    EXPECT_EQ(m_Protocol.ips, std::vector<unsigned>{0x0a000105});

    // From now on every document goes to the protocol.
    m_Net.Deliver(id, "[{\"type\":\"[TEST] a\",\"payload\":{}},{\"type\":\"[TEST] b\",\"payload\":1}]");
    EXPECT_EQ(
        m_Protocol.commands,
        std::vector<std::string>{"[{\"type\":\"[TEST] a\",\"payload\":{}},{\"type\":\"[TEST] b\",\"payload\":1}]"});

    EXPECT_EQ(m_Server.GetFreeConnectionIndex(), 1);
    m_Net.CloseFromPeer(id);
    EXPECT_EQ(m_Protocol.closes, 1);
    EXPECT_EQ(m_Server.GetFreeConnectionIndex(), 0);
}

TEST_F(WebServerTest, TheConsoleGetsTheChallengeKeyAsAModuleAndItsFolderByRedirect) {
    const struct {
        const char* target;
        const char* head;
        std::string body;
    } cases[] = {
        {"/console/key.mjs",
         "HTTP/1.1 200 OK\r\nContent-Type: text/javascript; charset=utf-8\r\nCache-Control: no-store\r\n",
         "export const challengeKey = \"" + ov5constants::ChallengeKey() + "\";\n"},
        {"/console/key.mjs?fresh", "HTTP/1.1 200 OK\r\n", "export const challengeKey"},
        {"/console", "HTTP/1.1 301 Moved Permanently\r\nLocation: /console/\r\n", ""},
    };
    for (const auto& c : cases) {
        const HttpAnswer answer = m_Net.Get(c.target);
        ASSERT_EQ(answer.kind, HttpAnswer::Kind::kRaw) << c.target;
        EXPECT_EQ(answer.raw.rfind(c.head, 0), 0u) << answer.raw;
        const size_t end = answer.raw.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(answer.raw.substr(end + 4).rfind(c.body, 0), 0u) << answer.raw;
    }
}

// An overriding key reaches the console as it is, quotes and backslashes
// escaped so that the module stays valid.
TEST_F(WebServerTest, TheConsoleKeyModuleCarriesAnOverridingKeyEscaped) {
    const char* previous = std::getenv("OV5_CHALLENGE_KEY");
    const std::string kept = previous != nullptr ? previous : "";
    setenv("OV5_CHALLENGE_KEY", "key\"with\\xy", 1);
    const HttpAnswer answer = m_Net.Get("/console/key.mjs");
    if (previous != nullptr) {
        setenv("OV5_CHALLENGE_KEY", kept.c_str(), 1);
    } else {
        unsetenv("OV5_CHALLENGE_KEY");
    }
    ASSERT_EQ(answer.kind, HttpAnswer::Kind::kRaw);
    const std::string body = "export const challengeKey = \"key\\\"with\\\\xy\";\n";
    EXPECT_EQ(answer.raw.substr(answer.raw.size() - body.size()), body) << answer.raw;
}

TEST(WebServerKeyTest, ChallengeKeyDefaultsToElevenCharacters) {
    if (std::getenv("OV5_CHALLENGE_KEY") != nullptr) GTEST_SKIP() << "key overridden";
    EXPECT_EQ(ov5constants::ChallengeKey().size(), 11u);
}

// Monitoring's view of the web thread and the threads it watches: a thread
// quiet for more than ten seconds is named as stuck.
TEST_F(WebServerTest, HealthFollowsTheTicksOfTheWatchedThreads) {
    std::chrono::steady_clock::time_point networkTick, fileTick;
    m_Server.SetMonitoredThreads({{"network", [&] { return networkTick; }}, {"file", [&] { return fileTick; }}});
    const struct {
        int networkAgeMs;
        int fileAgeMs;
        const char* head;
        const char* firstLine;
    } cases[] = {
        {100, 500, "HTTP/1.1 200 OK\r\n", "ok"},
        {10000, 0, "HTTP/1.1 200 OK\r\n", "ok"},
        {10001, 400, "HTTP/1.1 503 Service Unavailable\r\n", "stuck: network"},
        {0, 60000, "HTTP/1.1 503 Service Unavailable\r\n", "stuck: file"},
        {20000, 20000, "HTTP/1.1 503 Service Unavailable\r\n", "stuck: network file"},
    };
    for (const auto& c : cases) {
        m_Now += 1h;
        Round();
        networkTick = m_Now - std::chrono::milliseconds(c.networkAgeMs);
        fileTick = m_Now - std::chrono::milliseconds(c.fileAgeMs);
        const HttpAnswer answer = m_Net.Get("/healthz");
        ASSERT_EQ(answer.kind, HttpAnswer::Kind::kRaw);
        EXPECT_EQ(answer.raw.rfind(c.head, 0), 0u) << answer.raw;
        const std::string body = answer.raw.substr(answer.raw.find("\r\n\r\n") + 4);
        EXPECT_EQ(body, std::string(c.firstLine) + "\nweb 0 ms\nnetwork " + std::to_string(c.networkAgeMs) +
                            " ms\nfile " + std::to_string(c.fileAgeMs) + " ms\n");
    }
    // The server answers while it loads its configuration, before the
    // threads start: that is no stuck thread, but not ready either.
    networkTick = {};
    fileTick = m_Now;
    const HttpAnswer starting = m_Net.Get("/healthz");
    EXPECT_EQ(starting.raw.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << starting.raw;
    EXPECT_NE(starting.raw.find("\r\n\r\nstarting: network\nweb 0 ms\nnetwork starting\nfile "), std::string::npos)
        << starting.raw;
}

TEST_F(WebServerTest, HealthWarnsOfACertificateOutsideItsValidity) {
    const long long from = 1767225600;  // 2026-01-01 00:00 UTC
    const long long to = 1769817600;    // 2026-01-31 00:00 UTC
    const struct {
        long long now;
        const char* warning;
    } cases[] = {
        {from - 1, "the web port's certificate is not valid before 2026-01-01 00:00 UTC"},
        {from, ""},
        {to, ""},
        {to + 1, "the web port's certificate expired on 2026-01-31 00:00 UTC"},
    };
    for (const auto& c : cases) EXPECT_EQ(ov5monitoring::CertificateWarning(from, to, c.now), c.warning) << c.now;

    // The server still serves: the status stays, the text tells.
    m_Server.SetCertificateValidity(946684800, 978307200);  // the year 2000
    m_Now += 1h;
    Round();
    const HttpAnswer answer = m_Net.Get("/healthz");
    EXPECT_EQ(answer.raw.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.raw;
    EXPECT_NE(answer.raw.find("\r\n\r\nok\nwarning: the web port's certificate expired on 2001-01-01 00:00 UTC\n"),
              std::string::npos)
        << answer.raw;
}

// The figures of a Prometheus text, by sample name with its labels.
std::map<std::string, double> Samples(const std::string& text) {
    std::map<std::string, double> samples;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const size_t blank = line.rfind(' ');
        if (line.empty() || line[0] == '#' || blank == std::string::npos) continue;
        samples[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
    }
    return samples;
}

TEST_F(WebServerTest, MetricsAreOffByDefaultAndFollowLoginsTrafficAndErrors) {
    EXPECT_EQ(m_Net.Get("/metrics").raw.rfind("HTTP/1.1 404 NOT FOUND\r\n", 0), 0u);
    m_Server.SetMetricsEnabled(true);
    const auto metrics = [&] {
        const HttpAnswer answer = m_Net.Get("/metrics?x=1");
        EXPECT_EQ(answer.raw.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4", 0), 0u);
        return Samples(answer.raw.substr(answer.raw.find("\r\n\r\n") + 4));
    };
    const auto before = metrics();
    EXPECT_EQ(before.at("ov5_clients_logged_in"), 0);
    EXPECT_EQ(before.at("ov5_connection_slots"), OV5webserver::kConnectionSlots);
    EXPECT_EQ(before.count("ov5_errors_total{code=\"6\"}"), 0u);
    // Every file is listed from the start, so that a rate can be taken of it.
    for (const char* file : {"save", "named", "recovery", "marker", "image"})
        EXPECT_EQ(before.at(std::string("ov5_file_write_failures_total{file=\"") + file + "\"}"), 0) << file;
    EXPECT_GT(before.at("process_resident_memory_bytes"), 0);

    const ConnectionId id = LoggedIn();
    m_Net.ConnectWebsocket();  // waiting for its login: not counted as a client
    const std::string command = "{\"type\":\"[TEST] a\",\"payload\":{}}";
    m_Net.Deliver(id, command);
    m_Config.ThrowError(OV5errorCode::kJoinFailed, std::string("path"), "failed");
    m_Config.ThrowError(OV5errorCode::kJoinFailed, std::string("path"), "failed again");
    m_Config.Counters().CountFileFailure(OV5fileKind::kRecovery);
    const auto after = metrics();
    EXPECT_EQ(after.at("ov5_file_write_failures_total{file=\"recovery\"}"), 1);
    EXPECT_EQ(after.at("ov5_file_write_failures_total{file=\"save\"}"), 0);
    EXPECT_EQ(after.at("ov5_clients_logged_in"), 1);
    EXPECT_EQ(after.at("ov5_connection_slots_used"), 1);
    EXPECT_EQ(after.at("ov5_errors_total{code=\"6\"}"), 2);
    EXPECT_EQ(after.at("ov5_websocket_messages_received_total"), 2);  // the answer to the challenge and the command
    EXPECT_EQ(after.at("ov5_websocket_received_bytes_total"),
              static_cast<double>(ChallengeAnswer(Digest(0), 1).size() + command.size()));
    // Two challenges, the login's two texts, the two errors.
    EXPECT_EQ(after.at("ov5_websocket_messages_sent_total"), 6);
    EXPECT_GT(after.at("ov5_websocket_sent_bytes_total"), 0);
}

TEST_F(WebServerTest, WrongChallengeAnswersCloseTheConnection) {
    const std::string key = ov5constants::ChallengeKey();
    const struct {
        const char* name;
        std::function<std::string(int)> answer;
    } cases[] = {
        {"wrong digest", [&](int c) { return ChallengeAnswer(Md5Hex(std::to_string(c + 1) + key), 1); }},
        {"upper-case digest",
         [&](int c) {
             std::string md5 = Digest(c);
             for (char& ch : md5) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             return ChallengeAnswer(md5, 1);
         }},
        {"type 6", [&](int c) { return ChallengeAnswer(Digest(c), 6); }},
        {"type 0", [&](int c) { return ChallengeAnswer(Digest(c), 0); }},
        {"type as text",
         [&](int c) {
             return "{\"type\":\"[CHALLENGE] return\",\"payload\":{\"md5\":\"" + Digest(c) + "\",\"type\":\"1\"}}";
         }},
        {"no md5", [&](int) { return std::string("{\"type\":\"[CHALLENGE] return\",\"payload\":{\"type\":1}}"); }},
        {"other message type",
         [&](int c) {
             return "{\"type\":\"[CONFIG] request\",\"payload\":{\"md5\":\"" + Digest(c) + "\",\"type\":1}}";
         }},
        {"no payload", [&](int) { return std::string("{\"type\":\"[CHALLENGE] return\"}"); }},
        {"array", [&](int c) { return "[" + ChallengeAnswer(Digest(c), 1) + "]"; }},
    };
    for (const auto& c : cases) {
        const ConnectionId id = m_Net.ConnectWebsocket();
        m_Net.Deliver(id, c.answer(Challenge(id)));
        EXPECT_TRUE(m_Net.CloseRequested(id)) << c.name;
        EXPECT_TRUE(m_Net.TakeSent(id).empty()) << c.name;
        Round();
        EXPECT_FALSE(m_Net.IsOpen(id)) << c.name;
    }
    EXPECT_EQ(m_Protocol.logins, 0);
    EXPECT_EQ(m_Protocol.closes, static_cast<int>(std::size(cases)));
    EXPECT_EQ(m_Server.GetFreeConnectionIndex(), 0);
}

TEST_F(WebServerTest, WithAConfigurationPasswordASlaveMustProveItOverTlsAndAHashAloneIsRefused) {
    m_Config.CreateNew("Web test", 32000, "config secret", "");
    const std::string rightHash = m_Config.Settings()->GetConfigPasswordHashString();
    unsigned char hash[16];
    ASSERT_TRUE(ov5proof::HashBytes(rightHash, hash));
    const ConnectionId watcher = LoggedIn();
    const std::string slaveNonce = "00112233445566778899aabbccddeeff";
    const std::string withNonce = ",\"username\":\"backup\",\"version\":\"5.0.0\",\"nonce\":\"" + slaveNonce + "\"";

    // In plain even a well-formed login is refused: all that follows would be readable.
    const ConnectionId plain = m_Net.ConnectWebsocket(0x0A4D0002);
    m_Net.Deliver(plain, ChallengeAnswer(Digest(Challenge(plain)), 2, withNonce));
    EXPECT_EQ(Single(plain), Envelope("[CHALLENGE] failed", "false"));
    std::string told;
    ASSERT_TRUE(Received(watcher, "[CONNECTION] error", &told));
    EXPECT_NE(told.find("\"path\":\"backup\",\"msg\":\"10.77.0.2 (backup) tried to link as a slave without TLS"),
              std::string::npos)
        << told;

    // The proofs name the end point of the connection's TLS session.
    const std::string endPoint(64, 'e');
    const ConnectionId slave = m_Net.ConnectWebsocket(0x0A4D0002);
    m_Net.SetTlsEndPoint(slave, endPoint);
    const std::string md5 = Digest(Challenge(slave));
    // Refused: a wrong hash, none, the right hash itself (as an old login
    // captured it), a nonce that is not one.
    for (const std::string& wrong :
         {std::string(",\"username\":\"backup\",\"passwordHash\":\"00ff\""), std::string(",\"username\":\"backup\""),
          ",\"username\":\"backup\",\"passwordHash\":\"" + rightHash + "\"",
          std::string(",\"username\":\"backup\",\"nonce\":\"00112233\"")}) {
        SCOPED_TRACE(wrong);
        m_Net.Deliver(slave, ChallengeAnswer(md5, 2, wrong));
        EXPECT_EQ(Single(slave), Envelope("[CHALLENGE] failed", "false"));
        // The refusal reaches the logged-in clients as error 6 with the user name.
        std::string text;
        ASSERT_TRUE(Received(watcher, "[CONNECTION] error", &text));
        EXPECT_NE(text.find("\"errorCode\":6"), std::string::npos) << text;
        EXPECT_NE(text.find("\"path\":\"backup\""), std::string::npos) << text;
    }
    EXPECT_TRUE(m_Slaves.registered.empty());
    EXPECT_FALSE(m_Net.CloseRequested(slave));

    // Still connected: it may answer the same challenge again, now with a
    // nonce; the master proves itself over it and a nonce of its own.
    std::string masterNonces[2];
    for (std::string& masterNonce : masterNonces) {
        m_Net.Deliver(slave, ChallengeAnswer(md5, 2, withNonce));
        const std::string text = Single(slave);
        jsonHandler sent;
        ASSERT_EQ(sent.Parse(text.c_str()), 0) << text;
        ASSERT_TRUE(sent.IsArray() && sent.Size() == 1u) << text;
        EXPECT_EQ(jsonText(sent[0], "type"), "[CHALLENGE] master proof");
        const rapidjson::Value& payload = sent[0]["payload"];
        masterNonce = jsonText(payload, "nonce");
        EXPECT_TRUE(ov5proof::IsNonce(masterNonce)) << text;
        EXPECT_EQ(jsonText(payload, "proof"), ov5proof::MasterProof(hash, endPoint, slaveNonce, masterNonce));
        EXPECT_EQ(text.find(rightHash), std::string::npos);
        if (&masterNonce != &masterNonces[0]) break;
        // A wrong proof of the slave (here: over another end point, as a
        // host in the middle would make it): refused, and it may start again.
        m_Net.Deliver(slave, "{\"type\":\"[CHALLENGE] slave proof\",\"payload\":{\"proof\":\"" +
                                 ov5proof::SlaveProof(hash, std::string(64, 'f'), slaveNonce, masterNonce) + "\"}}");
        EXPECT_EQ(Single(slave), Envelope("[CHALLENGE] failed", "false"));
    }
    EXPECT_NE(masterNonces[0], masterNonces[1]) << "every attempt gets a new nonce";
    EXPECT_TRUE(m_Slaves.registered.empty());
    m_Net.Deliver(slave, "{\"type\":\"[CHALLENGE] slave proof\",\"payload\":{\"proof\":\"" +
                             ov5proof::SlaveProof(hash, endPoint, slaveNonce, masterNonces[1]) + "\"}}");
    EXPECT_TRUE(Received(slave, Envelope("[CHALLENGE] complete", "true")));
    EXPECT_EQ(m_Slaves.registered, std::vector<std::string>{"backup/5.0.0"});
    ASSERT_EQ(m_Slaves.connections.size(), 1u);
    EXPECT_TRUE(m_Slaves.connections[0]->ProvedConfigPassword());
    EXPECT_TRUE(OV5seesPasswordHashes(m_Slaves.connections[0]));
}

TEST_F(WebServerTest, WithoutAConfigurationPasswordASlaveLogsInUnprovenAndItsEntryGoesOnceWhicheverSideCloses) {
    // The key is the hash of the empty password: anyone who heard the
    // configuration identifier can make it.
    unsigned char hash[16];
    ASSERT_TRUE(ov5proof::HashBytes(m_Config.Settings()->GetConfigPasswordHashString(), hash));
    const std::string endPoint(64, 'e');
    for (const bool serverCloses : {false, true}) {
        SCOPED_TRACE(serverCloses ? "the server closes" : "the peer closes");
        m_Slaves = RecordingSlaves();
        const ConnectionId slave = m_Net.ConnectWebsocket();
        m_Net.SetTlsEndPoint(slave, endPoint);
        const std::string slaveNonce = ov5proof::NewNonce();
        m_Net.Deliver(
            slave, ChallengeAnswer(Digest(Challenge(slave)), 2,
                                   ",\"username\":\"backup\",\"version\":\"5.0.0\",\"nonce\":\"" + slaveNonce + "\""));
        jsonHandler sent;
        ASSERT_EQ(sent.Parse(Single(slave).c_str()), 0);
        const std::string masterNonce = jsonText(sent[0]["payload"], "nonce");
        m_Net.Deliver(slave, "{\"type\":\"[CHALLENGE] slave proof\",\"payload\":{\"proof\":\"" +
                                 ov5proof::SlaveProof(hash, endPoint, slaveNonce, masterNonce) + "\"}}");
        EXPECT_TRUE(Received(slave, Envelope("[CHALLENGE] complete", "true")));
        ASSERT_EQ(m_Slaves.connections.size(), 1u);
        // Logged in, but it proved no password: it is shown no stored hash.
        EXPECT_FALSE(m_Slaves.connections[0]->ProvedConfigPassword());
        EXPECT_FALSE(OV5seesPasswordHashes(m_Slaves.connections[0]));
        if (serverCloses) {
            // As the master's slave list lets a slave go.
            m_Slaves.connections[0]->close();
            Round();
            EXPECT_EQ(m_Slaves.forgotten, 1);
        }
        m_Net.CloseFromPeer(slave);
        Round();
        EXPECT_EQ(m_Slaves.forgotten, 1);
    }
}

TEST_F(WebServerTest, NewConnectionsHaveAdminAccessOnlyWhileNoAdminPasswordIsSet) {
    for (const char* password : {"", "admin secret"}) {
        m_Config.CreateNew("Web test", 32000, "", password);
        const ConnectionId id = m_Net.ConnectWebsocket();
        m_Net.Deliver(id, ChallengeAnswer(Digest(Challenge(id)), 1));
        std::string text;
        ASSERT_TRUE(Received(id, "[CONNECTION] complete", &text));
        const std::string admin = *password == '\0' ? "1" : "0";
        EXPECT_EQ(text, Envelope("[CONNECTION] complete",
                                 "{\n\"AccessLevel\":{\"AdminAccess\":" + admin + ",\"ConfigAccess\":1}}\n"))
            << password;
    }
}

TEST_F(WebServerTest, LongTextsAreAnnouncedWithLoadingToEveryClient) {
    const ConnectionId first = LoggedIn();
    const ConnectionId second = LoggedIn();
    for (size_t size : {size_t{60000}, size_t{60001}}) {
        const std::string text = TextOfSize(size);
        // From another thread: posted to the web thread, sent on its next round.
        std::thread([&] { m_Server.SendToWebsocket(OV5sharedText(text), nullptr); }).join();
        EXPECT_TRUE(m_Net.TakeSent(first).empty());
        Round();
        for (ConnectionId id : {first, second}) {
            std::vector<std::string> expected = {text};
            if (size > 60000) expected.insert(expected.begin(), Envelope("[CONFIG] loading", std::to_string(size)));
            EXPECT_EQ(m_Net.TakeSent(id), expected) << size;
        }
    }
}

TEST_F(WebServerTest, BroadcastReachesEveryOccupiedSlotAndSkipsConnectionsWithoutOne) {
    std::vector<ConnectionId> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(LoggedIn());
    m_Net.CloseFromPeer(clients[1]);
    EXPECT_EQ(m_Server.GetFreeConnectionIndex(), 1);
    const std::string broadcast = Envelope("[TEST] broadcast", "1");
    m_Server.SendToWebsocket(OV5sharedText(broadcast), nullptr);
    for (int i : {0, 2}) EXPECT_EQ(Single(clients[i]), broadcast) << i;

    // Fill every slot; one more connection logs in and talks but gets no broadcast.
    clients[1] = LoggedIn();
    for (int i = 3; i < OV5webserver::kConnectionSlots; ++i) clients.push_back(LoggedIn());
    EXPECT_EQ(m_Server.GetFreeConnectionIndex(), -1);
    const ConnectionId extra = LoggedIn();
    m_Net.Deliver(extra, "{\"type\":\"[TEST] extra\",\"payload\":{}}");
    EXPECT_EQ(m_Protocol.commands.size(), 1u);
    const std::string second = Envelope("[TEST] broadcast", "2");
    m_Server.SendToWebsocket(OV5sharedText(second), nullptr);
    for (ConnectionId id : clients) EXPECT_EQ(Single(id), second);
    EXPECT_TRUE(m_Net.TakeSent(extra).empty());
    Round();
    EXPECT_EQ(m_Protocol.levelChecks[OV5webserver::kConnectionSlots - 1], 1);
}

TEST_F(WebServerTest, ErrorsFromOtherThreadsReachTheClientsOnTheNextRound) {
    const ConnectionId id = LoggedIn();
    std::thread([this] {
        m_Config.ThrowError(OV5errorCode::kEncryptionFailed, std::string("Users"), "from elsewhere");
    }).join();
    EXPECT_TRUE(m_Net.TakeSent(id).empty());
    Round();
    std::string text;
    ASSERT_TRUE(Received(id, "[CONNECTION] error", &text));
    EXPECT_NE(text.find("\"msg\":\"from elsewhere\""), std::string::npos) << text;
}

TEST_F(WebServerTest, AccessChangesAreSentToEveryAuthenticatedClient) {
    const ConnectionId client = LoggedIn();
    const ConnectionId waiting = m_Net.ConnectWebsocket();  // not logged in: not told
    ASSERT_GE(Challenge(waiting), 0);

    m_Server.SetAllAdminAccess(false);
    EXPECT_EQ(Single(client),
              Envelope("[CONNECTION] update", "{\n\"AccessLevel\":{\"AdminAccess\":0,\"ConfigAccess\":1}}\n"));

    // Without configuration access nothing of the configuration is sent.
    m_Server.SetAllAccess(false, true);
    EXPECT_EQ(Single(client),
              Envelope("[CONNECTION] update", "{\n\"AccessLevel\":{\"AdminAccess\":1,\"ConfigAccess\":0}}\n"));
    m_Server.SendToWebsocket(OV5sharedText(Envelope("[TEST] hidden", "1")), nullptr);
    m_Server.SetAllConfigAccess(true);
    EXPECT_EQ(Single(client),
              Envelope("[CONNECTION] update", "{\n\"AccessLevel\":{\"AdminAccess\":1,\"ConfigAccess\":1}}\n"));
    EXPECT_TRUE(m_Net.TakeSent(waiting).empty());
}

TEST_F(WebServerTest, PeriodicWorkRunsEveryRoundAndChecksOccupiedSlotsOnly) {
    LoggedIn();
    for (int round = 0; round < 5; ++round) Round();
    EXPECT_EQ(m_Protocol.intervals.load(), 5);
    EXPECT_EQ(m_Protocol.levelChecks[0], 5);
    EXPECT_EQ(m_Protocol.levelChecks[1], 0);
}

TEST_F(WebServerTest, LoginsNotCompletedInTimeAreClosed) {
    const auto timeout = std::chrono::milliseconds(OV5webserver::kLoginTimeoutMs);
    const ConnectionId loggedIn = LoggedIn();
    const ConnectionId idle = m_Net.ConnectWebsocket();
    m_Now += timeout / 2;
    const ConnectionId later = m_Net.ConnectWebsocket();

    m_Now += timeout / 2;  // the idle one has waited exactly the time-out
    Round();
    EXPECT_FALSE(m_Net.CloseRequested(idle));
    m_Now += 1ms;
    Round();
    EXPECT_TRUE(m_Net.CloseRequested(idle));
    EXPECT_FALSE(m_Net.CloseRequested(later));
    EXPECT_FALSE(m_Net.CloseRequested(loggedIn));
    Round();
    EXPECT_EQ(m_Server.GetFreeConnectionIndex(), 1);

    m_Now += timeout / 2;
    Round();
    EXPECT_TRUE(m_Net.CloseRequested(later));
    EXPECT_FALSE(m_Net.CloseRequested(loggedIn));
}

TEST_F(WebServerTest, MessagesArrivingAfterTheServerDecidedToCloseAreNotActedOn) {
    // A right answer that comes after the login time-out closed the connection.
    const ConnectionId late = m_Net.ConnectWebsocket();
    const int challenge = Challenge(late);
    m_Now += std::chrono::milliseconds(OV5webserver::kLoginTimeoutMs) + 1ms;
    Round();
    ASSERT_TRUE(m_Net.CloseRequested(late));
    m_Net.Deliver(late, ChallengeAnswer(Digest(challenge), 1));
    EXPECT_EQ(m_Protocol.logins, 0);
    EXPECT_TRUE(m_Net.TakeSent(late).empty());

    // Commands that follow the one after which the server closed.
    const ConnectionId client = LoggedIn();
    m_Net.Deliver(client, "{\"type\":\"[TEST] close\",\"payload\":{}}");
    ASSERT_TRUE(m_Net.CloseRequested(client));
    m_Net.Deliver(client, "{\"type\":\"[TEST] after\",\"payload\":{}}");
    EXPECT_EQ(m_Protocol.commands, std::vector<std::string>{"{\"type\":\"[TEST] close\",\"payload\":{}}"});
}

TEST_F(WebServerTest, WebsocketsOpenFromTheServersOwnPagesAndListedOrigins) {
    // The connection reached 10.0.1.5; the machine is called "studio-a".
    m_Net.SetLocalAddress(0x0a000105);
    m_Server.SetOwnHostNames({"studio-a", "studio-a.local"});
    const struct {
        const char* origin;  // null: no Origin header
        const char* host;    // the Host header
        bool byDefault;      // nothing listed
        bool listed;         // "http://10.0.1.9:2001" and "https://console.example" listed
    } cases[] = {
        // Clients that are not browsers send no Origin.
        {nullptr, "10.0.1.5:2001", true, true},
        // The server's own pages, under its address or its names.
        {"http://10.0.1.5:2001", "10.0.1.5:2001", true, true},
        {"https://10.0.1.5:2001", "10.0.1.5:2001", true, true},
        {"http://studio-a:2001", "studio-a:2001", true, true},
        {"http://Studio-A.local:2001", "studio-a.local:2001", true, true},
        {"http://localhost:2001", "localhost:2001", true, true},
        {"http://10.0.1.5", "10.0.1.5", true, true},
        {"https://10.0.1.5", "10.0.1.5:443", true, true},
        // Pages of other sites, also one whose name leads to this server's address.
        {"http://evil.example", "10.0.1.5:2001", false, false},
        {"http://evil.example:2001", "evil.example:2001", false, false},
        {"http://10.0.1.9:2001", "10.0.1.5:2001", false, true},
        {"https://console.example", "10.0.1.5:2001", false, true},
        // Another port, another address of the same name, odd forms.
        {"http://10.0.1.5:2002", "10.0.1.5:2001", false, false},
        {"http://10.0.1.6:2001", "10.0.1.6:2001", false, false},
        {"null", "10.0.1.5:2001", false, false},
        {"HTTP://10.0.1.5:2001", "10.0.1.5:2001", false, false},
        {"http://10.0.1.5:2001/", "10.0.1.5:2001", false, false},
        {"http://user@10.0.1.5:2001", "10.0.1.5:2001", false, false},
        {"http://10.0.1.5:", "10.0.1.5:2001", false, false},
        {"http://10.0.1.5:99999", "10.0.1.5:99999", false, false},
        {"http://", "", false, false},
    };
    for (bool withList : {false, true}) {
        m_Server.SetAllowedOrigins(withList
                                       ? std::vector<std::string>{"http://10.0.1.9:2001", "https://console.example"}
                                       : std::vector<std::string>{});
        for (const auto& c : cases) {
            std::string header = std::string("Host: ") + c.host + "\r\n";
            if (c.origin != nullptr) header += std::string("Origin: ") + c.origin + "\r\n";
            const ConnectionId id = m_Net.ConnectWebsocket(ov5test::FakeTransport::kLoopback, header);
            const bool admitted = withList ? c.listed : c.byDefault;
            EXPECT_EQ(id != 0, admitted) << (c.origin ? c.origin : "none") << " list " << withList;
            if (admitted) {
                EXPECT_GE(Challenge(id), 0);
                m_Net.CloseFromPeer(id);
            } else {
                EXPECT_EQ(m_Net.LastWebsocketAnswer().raw.rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u);
            }
        }
    }
    // "*" opens the port to every page again, for deployments that want it.
    m_Server.SetAllowedOrigins({"*"});
    const ConnectionId any = m_Net.ConnectWebsocket(ov5test::FakeTransport::kLoopback,
                                                    "Host: 10.0.1.5:2001\r\nOrigin: http://evil.example\r\n");
    EXPECT_NE(any, 0u);
}

TEST_F(WebServerTest, SlotsAreTakenAtLoginAndAFreedOneGoesToTheOldestClientWithout) {
    // Sockets that never log in take no slot and hear nothing but their challenge.
    std::vector<ConnectionId> waiting;
    for (int i = 0; i < OV5webserver::kConnectionSlots; ++i) {
        waiting.push_back(m_Net.ConnectWebsocket());
        ASSERT_GE(Challenge(waiting.back()), 0);
    }
    EXPECT_EQ(m_Server.GetFreeConnectionIndex(), 0);
    std::vector<ConnectionId> clients;
    for (int i = 0; i < OV5webserver::kConnectionSlots; ++i) clients.push_back(LoggedIn());
    EXPECT_EQ(m_Server.GetFreeConnectionIndex(), -1);
    const ConnectionId first = LoggedIn();
    const ConnectionId second = LoggedIn();
    m_Server.SendToWebsocket(OV5sharedText(TextOfSize(60001)), nullptr);
    for (ConnectionId id : waiting) EXPECT_TRUE(m_Net.TakeSent(id).empty());
    for (ConnectionId id : {first, second}) EXPECT_TRUE(m_Net.TakeSent(id).empty());
    for (ConnectionId id : clients) m_Net.TakeSent(id);

    // Slot 3 frees: the first one without a slot takes it, with the whole
    // tree it missed, and hears the broadcasts from now on.
    m_Net.CloseFromPeer(clients[3]);
    EXPECT_EQ(m_Protocol.refreshed, std::vector<int>{3});
    EXPECT_EQ(Single(first), Envelope("[TEST] whole tree", "{}\n"));
    EXPECT_TRUE(m_Net.TakeSent(second).empty());
    const std::string broadcast = Envelope("[TEST] broadcast", "1");
    m_Server.SendToWebsocket(OV5sharedText(broadcast), nullptr);
    EXPECT_EQ(Single(first), broadcast);
    EXPECT_TRUE(m_Net.TakeSent(second).empty());
    // A socket that never logged in frees no slot when it goes.
    m_Net.CloseFromPeer(waiting[0]);
    EXPECT_EQ(m_Protocol.refreshed.size(), 1u);
}

TEST_F(WebServerTest, UntilLoginOnlySmallMessagesAreTakenAfterItAWholeConfiguration) {
    // A frame above the login bound closes a connection that has not logged in.
    const ConnectionId early = m_Net.ConnectWebsocket();
    ASSERT_GE(Challenge(early), 0);
    EXPECT_LE(m_Net.Limits(early).messageBytes, 8u * 1024);
    m_Net.Deliver(early, ChallengeAnswer(std::string(OV5webserver::kLoginMessageBytes, 'a'), 1));
    EXPECT_TRUE(m_Net.CloseRequested(early));
    EXPECT_TRUE(m_Net.TakeSent(early).empty());

    // Logged in, a message above the bound the loop once had for everybody
    // (64 MiB, within 3% of the maximum configuration's file) is handed on.
    const ConnectionId client = LoggedIn();
    const std::string large = "{\"type\":\"[TEST] large\",\"payload\":\"" + std::string(64u << 20, 'x') + "\"}";
    m_Net.Deliver(client, large);
    EXPECT_FALSE(m_Net.CloseRequested(client));
    ASSERT_TRUE(RoundsUntil([&] { return !m_Protocol.commands.empty(); }));
    ASSERT_EQ(m_Protocol.commands.size(), 1u);
    EXPECT_EQ(m_Protocol.commands[0].size(), large.size());
    EXPECT_GE(m_Net.Limits(client).sendQueueBytes, 2 * large.size());
}

TEST_F(WebServerTest, TheSharedReceiveBufferAndParserGiveBackALargeMessagesMemory) {
    const ConnectionId client = LoggedIn();
    // Many small values: the parsed document takes several times the text.
    std::string large = "{\"type\":\"[TEST] large\",\"payload\":[";
    for (int i = 0; i < 200000; ++i) large += "[1,2],";
    large += "0]}";
    const std::string small = "{\"type\":\"[TEST] small\",\"payload\":{}}";
    for (const std::string* text : {&small, static_cast<const std::string*>(&large), &small}) {
        const size_t seen = m_Protocol.commands.size();
        m_Net.Deliver(client, *text);
        ASSERT_TRUE(RoundsUntil([&] { return m_Protocol.commands.size() > seen; }));
        EXPECT_LE(m_Server.HeldReceiveBytes(), OV5webserver::kKeptReceiveBytes) << text->size();
    }
    EXPECT_EQ(m_Protocol.Types(), (std::vector<std::string>{"[TEST] small", "[TEST] large", "[TEST] small"}));
}

// A large message once held the web thread while it was parsed: no other
// front end was answered, not even with its challenge. It is parsed aside;
// what its connection sends meanwhile runs after it, in order.
TEST_F(WebServerTest, ALargeMessageIsParsedAsideWhileOthersAreAnsweredAndRunsBeforeWhatFollowedIt) {
    const ConnectionId editor = LoggedIn();
    const std::string large = LargeMessage("[TEST] large");
    m_Net.Deliver(editor, large);
    m_Net.Deliver(editor, R"({"type":"[TEST] after","payload":1})");
    // Nothing of the editor's has run yet: the others are answered at once.
    const ConnectionId other = LoggedIn();
    m_Net.Deliver(other, R"({"type":"[TEST] other","payload":2})");
    EXPECT_EQ(m_Protocol.Types(), std::vector<std::string>{"[TEST] other"});

    ASSERT_TRUE(RoundsUntil([&] { return m_Protocol.commands.size() == 3; }));
    EXPECT_EQ(m_Protocol.Types(), (std::vector<std::string>{"[TEST] other", "[TEST] large", "[TEST] after"}));
    EXPECT_EQ(m_Protocol.commands[1].size(), large.size());
    // Then its messages run as they come again.
    m_Net.Deliver(editor, R"({"type":"[TEST] later","payload":3})");
    EXPECT_EQ(m_Protocol.Types().back(), "[TEST] later");
}

// A message refused where it was parsed gets error 2 on its own connection;
// one whose connection closed meanwhile, or that sent too much behind it,
// runs nothing, and leaves nothing behind.
TEST_F(WebServerTest, LargeMessagesRefusedOrOfConnectionsThatWentRunNothingAndWhatWaitsBehindOneIsBounded) {
    const ConnectionId refused = LoggedIn();
    m_Net.Deliver(refused, LargeMessage("[TEST] too large"));
    m_Net.Deliver(refused, R"({"type":"[TEST] refused then","payload":1})");
    const ConnectionId gone = LoggedIn();
    m_Net.Deliver(gone, LargeMessage("[TEST] gone"));
    m_Net.Deliver(gone, R"({"type":"[TEST] gone then","payload":1})");
    m_Net.CloseFromPeer(gone);
    const ConnectionId flooding = LoggedIn();
    m_Net.Deliver(flooding, LargeMessage("[TEST] flood"));
    const std::string behind = TextOfSize(OV5webserver::kParseAsideBytes - 1);
    size_t sent = 0;
    while (!m_Net.CloseRequested(flooding) && sent <= OV5webserver::kMaxHeldBehindBytes) {
        m_Net.Deliver(flooding, behind);
        sent += behind.size();
    }
    EXPECT_TRUE(m_Net.CloseRequested(flooding));
    EXPECT_GT(sent, OV5webserver::kMaxHeldBehindBytes - behind.size());
    // Parsed in the order they came: once the last has run, all have.
    const ConnectionId last = LoggedIn();
    m_Net.Deliver(last, LargeMessage("[TEST] last"));
    ASSERT_TRUE(
        RoundsUntil([&] { return !m_Protocol.commands.empty() && m_Protocol.Types().back() == "[TEST] last"; }));

    EXPECT_EQ(m_Protocol.Types(), (std::vector<std::string>{"[TEST] refused then", "[TEST] last"}));
    std::string error;
    EXPECT_TRUE(Received(refused, "[CONNECTION] error", &error));
    EXPECT_NE(error.find(R"("errorCode":2,"path":"Templates.new","msg":"Template too large")"), std::string::npos)
        << error;
    EXPECT_FALSE(Received(last, "[CONNECTION] error"));
    EXPECT_TRUE(m_Net.TakeSent(gone).empty());
}

// A large message's parse can take seconds; the server once waited for it
// when stopped. The parse ends at once, the message does not run, and a
// server started again parses aside as before.
TEST_F(WebServerTest, StopEndsALargeParseUnderWayAndAServerStartedAgainParsesAsideAgain) {
    // Many small values: the parse takes long.
    std::string large = "{\"type\":\"[TEST] slow\",\"payload\":[";
    while (large.size() < (24u << 20)) large += "[1,2],";
    large += "0]}";
    const auto parsing = std::chrono::steady_clock::now();
    {
        std::string text = large;
        jsonHandler whole;
        ASSERT_EQ(whole.Parse(text.data(), true), 0);
    }
    const auto parseTime = std::chrono::steady_clock::now() - parsing;

    // The slow one waits behind another; once that has come back, the
    // parsing thread has gone on to the slow one.
    const ConnectionId first = LoggedIn();
    const ConnectionId second = LoggedIn();
    m_Net.Deliver(first, LargeMessage("[TEST] first"));
    m_Net.Deliver(second, large);
    ASSERT_TRUE(RoundsUntil([&] { return !m_Protocol.commands.empty(); }));
    const auto stopping = std::chrono::steady_clock::now();
    m_Server.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, parseTime / 2);
    EXPECT_EQ(m_Protocol.Types(), std::vector<std::string>{"[TEST] first"});

    ASSERT_EQ(m_Server.Open(m_Config, m_Net.Handle(), m_Root.string(), kWebPort), 0);
    const ConnectionId again = LoggedIn();
    m_Net.Deliver(again, LargeMessage("[TEST] again"));
    ASSERT_TRUE(RoundsUntil([&] { return m_Protocol.commands.size() == 2; }));
    EXPECT_EQ(m_Protocol.Types().back(), "[TEST] again");
}

TEST_F(WebServerTest, StopClosesEveryConnection) {
    LoggedIn();
    LoggedIn();
    m_Server.Stop();
    EXPECT_EQ(m_Protocol.closes, 2);
    EXPECT_TRUE(m_Net.IsShutDown());
    EXPECT_FALSE(m_Server.IsRunning());
    EXPECT_EQ(m_Server.GetFreeConnectionIndex(), 0);
}

}  // namespace
