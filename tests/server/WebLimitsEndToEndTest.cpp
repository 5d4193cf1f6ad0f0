// How the real ov5server bounds its clients: HTTP time-outs, the connection
// bound, the bounds before and after the websocket login, the connection
// slots and the queue of a client that reads slowly. Each server runs in a
// network namespace of its own with its time-outs shortened through the same
// settings a deployment uses, so that every case takes seconds.
#include <gtest/gtest.h>

#include "EndToEnd.h"
#include "TestFiles.h"
#include "WebTestClient.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

#include "ServerProcess.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

const char kLimitsKey[] = "e2e-Key-915";
const char kAdminPassword[] = "operator's secret";
// The bound of a message before login is a few KiB; this is well above it.
constexpr size_t kLargeBeforeLogin = 16 * 1024;
// The message bound before it was raised for logged-in clients.
constexpr size_t kOldMessageBound = 64 * 1024 * 1024;

// The start of a masked text frame that announces `length` bytes (at least
// 126, in the shortest form the protocol allows), with the first `sent` bytes
// of its payload.
std::string FrameStart(uint64_t length, size_t sent) {
    std::string frame = {'\x81'};  // final text frame
    if (length < 65536) {
        frame += '\xfe';  // masked, 16-bit length
        for (int shift = 8; shift >= 0; shift -= 8) frame += static_cast<char>((length >> shift) & 0xff);
    } else {
        frame += '\xff';  // masked, 64-bit length
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((length >> shift) & 0xff);
    }
    return frame + std::string("\x01\x02\x03\x04", 4) + std::string(sent, 'a');
}

// A "Users" object whose descriptions (each within the bound of a text)
// together take about `bytes`.
std::string UsersDescribed(size_t bytes, char fill) {
    constexpr size_t kPart = 2000;
    std::string users = "{";
    for (size_t user = 1; (user - 1) * kPart < bytes; ++user) {
        if (user > 1) users += ',';
        users += "\"" + std::to_string(user) + "\":{\"Description\":\"" + std::string(kPart, fill) + "\"}";
    }
    return users + "}";
}

std::string LoginRequest(const std::string& password) {
    return e2e::Msg("[CONNECTION] login request", "{\"AdminPassword\":\"" + password + "\"}");
}

size_t Count(const std::vector<std::string>& texts, const std::string& part) {
    size_t count = 0;
    for (const std::string& text : texts) {
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    }
    return count;
}

// A sample of the server's /metrics, -1 when it is not there.
long long Metric(const std::string& name) {
    const std::string body = webtest::SplitResponse(webtest::HttpGet(e2e::kWebPort, "/metrics")).second;
    std::smatch match;
    if (!std::regex_search(body, match, std::regex("\n" + name + " (\\d+)\n"))) return -1;
    return std::stoll(match.str(1));
}

// The resident memory of a process in bytes, 0 when unknown.
long long ResidentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    }
    return 0;
}

std::chrono::milliseconds Since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

class WebLimitsEndToEndTest : public e2e::ServerTest {
protected:
    WebLimitsEndToEndTest() : ServerTest("ov5-limits-e2e", kLimitsKey) {}

    // Reads until nothing more arrives for a while; the texts read.
    static std::vector<std::string> Drain(webtest::WebsocketClient& client, std::chrono::milliseconds quiet = 500ms) {
        std::vector<std::string> texts;
        std::string text;
        while (client.Read(text, quiet)) texts.push_back(text);
        return texts;
    }

    // A front end from `source` (one of 127.0.0.0/8) that logged in and read
    // the whole configuration.
    void LogInFrom(webtest::WebsocketClient& client, const std::string& source) {
        ASSERT_TRUE(client.Connect(e2e::kWebPort, source));
        ASSERT_TRUE(client.Login(kLimitsKey));
        std::string text;
        ASSERT_TRUE(client.ReadUntil("[CONFIG] complete", text));
    }

    // Sets the admin password through a client that has admin access (none is set yet).
    static void SetAdminPassword(webtest::WebsocketClient& client) {
        ASSERT_TRUE(
            client.Send(e2e::Msg("[CONFIG] change admin password",
                                 std::string("{\"oldPassword\":\"\",\"newPassword\":\"") + kAdminPassword + "\"}")));
        std::string text;
        ASSERT_TRUE(client.ReadUntil("\"AdminPasswordSet\":1", text));
    }

    // The server still acts on the client's commands and answers them, within
    // `wait` (longer where the server first has a large message to take in).
    static bool Answers(webtest::WebsocketClient& client, std::chrono::milliseconds wait = 3s) {
        std::string text;
        return client.Send(e2e::Msg("[CONNECTION] timestamp request", "{}")) &&
               client.ReadUntil("[CONNECTION] timestamp", text, wait);
    }
};

TEST_F(WebLimitsEndToEndTest, SilentHalfSentAndIdleHttpConnectionsAreClosedAfterTheirBoundsButAQuietClientIsNot) {
    StartServer({{"OV5_HTTP_HEADER_TIMEOUT", "1"}, {"OV5_HTTP_IDLE_TIMEOUT", "2"}, {"OV5_HTTP_BODY_TIMEOUT", "1"}});
    AsClients([&] {
        webtest::WebsocketClient quiet;
        LogIn(quiet);
        Drain(quiet);

        const Clock::time_point start = Clock::now();
        webtest::RawConnection silent;
        webtest::RawConnection halfHeader;
        webtest::RawConnection stalledBody;
        webtest::RawConnection keptAlive;
        ASSERT_TRUE(silent.Connect(e2e::kWebPort));
        ASSERT_TRUE(halfHeader.Connect(e2e::kWebPort));
        ASSERT_TRUE(halfHeader.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Client: orv-"));
        ASSERT_TRUE(stalledBody.Connect(e2e::kWebPort));
        ASSERT_TRUE(stalledBody.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789"));
        ASSERT_TRUE(keptAlive.Connect(e2e::kWebPort));
        ASSERT_TRUE(keptAlive.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));

        const struct {
            const char* name;
            webtest::RawConnection* connection;
            std::chrono::milliseconds bound;
        } cases[] = {
            {"silent", &silent, 1s},
            {"half a header", &halfHeader, 1s},
            {"body stalled", &stalledBody, 1s},
            {"kept alive after its answer", &keptAlive, 2s},
        };
        for (const auto& c : cases) {
            EXPECT_TRUE(c.connection->WaitClosed(c.bound + 3s)) << c.name;
            const auto closedAfter = Since(start);
            EXPECT_GE(closedAfter, c.bound - 100ms) << c.name;
        }
        EXPECT_EQ(keptAlive.Received().rfind("HTTP/1.1 404 NOT FOUND\r\n", 0), 0u) << keptAlive.Received();
        EXPECT_EQ(silent.Received(), "");

        // The logged-in client was quiet longer than every bound and is served.
        EXPECT_GE(Since(start), 2s);
        EXPECT_FALSE(quiet.Closed());
        EXPECT_TRUE(Answers(quiet));
    });
}

TEST_F(WebLimitsEndToEndTest, AtTheConnectionBoundNewConnectionsAreRefusedAtOnceAndLoggedInClientsKeepWorking) {
    StartServer({{"OV5_MAX_CONNECTIONS", "4"}, {"OV5_HTTP_HEADER_TIMEOUT", "3"}});
    AsClients([&] {
        webtest::WebsocketClient client;
        LogIn(client);
        Drain(client);
        std::vector<std::unique_ptr<webtest::RawConnection>> idle;
        for (int i = 0; i < 3; ++i) {
            idle.push_back(std::make_unique<webtest::RawConnection>());
            ASSERT_TRUE(idle.back()->Connect(e2e::kWebPort));
        }

        // The fifth connection is closed at once, long before any time-out.
        const Clock::time_point start = Clock::now();
        webtest::RawConnection refused;
        ASSERT_TRUE(refused.Connect(e2e::kWebPort));
        EXPECT_TRUE(refused.WaitClosed(2s));
        EXPECT_LT(Since(start), 1s);
        webtest::WebsocketClient frontEnd;
        EXPECT_FALSE(frontEnd.Connect(e2e::kWebPort, 2s));
        EXPECT_TRUE(Answers(client));

        // Once the idle ones are gone, front ends come in again.
        for (auto& connection : idle) EXPECT_TRUE(connection->WaitClosed(6s));
        webtest::WebsocketClient next;
        LogIn(next);
        EXPECT_TRUE(Answers(next));
        EXPECT_TRUE(Answers(client));
    });
}

TEST_F(WebLimitsEndToEndTest, OneAddressHoldingItsMaximumLeavesRoomForFrontEndsFromOthers) {
    StartServer({{"OV5_MAX_CONNECTIONS_PER_ADDRESS", "3"}, {"OV5_HTTP_HEADER_TIMEOUT", "30"}});
    AsClients([&] {
        std::vector<std::unique_ptr<webtest::RawConnection>> idle;
        for (int i = 0; i < 3; ++i) {
            idle.push_back(std::make_unique<webtest::RawConnection>());
            ASSERT_TRUE(idle.back()->Connect(e2e::kWebPort, "127.0.0.2"));
        }
        // The address holds its maximum: one more from it goes at once.
        const Clock::time_point start = Clock::now();
        webtest::RawConnection refused;
        ASSERT_TRUE(refused.Connect(e2e::kWebPort, "127.0.0.2"));
        EXPECT_TRUE(refused.WaitClosed(2s));
        EXPECT_LT(Since(start), 1s);

        // Front ends from another address log in meanwhile, more than one.
        webtest::WebsocketClient first;
        LogIn(first);
        webtest::WebsocketClient second;
        LogIn(second);
        EXPECT_TRUE(Answers(first));
        EXPECT_TRUE(Answers(second));
        for (auto& connection : idle) EXPECT_FALSE(connection->WaitClosed(100ms));

        // A place the address gives back can be taken again.
        idle.pop_back();
        bool held = false;
        for (int attempt = 0; attempt < 5 && !held; ++attempt) {
            webtest::RawConnection again;
            ASSERT_TRUE(again.Connect(e2e::kWebPort, "127.0.0.2"));
            held = !again.WaitClosed(500ms);  // the server may not have seen the close yet
        }
        EXPECT_TRUE(held);
    });
}

// A name of 100 MB once grew every whole configuration past what a login is
// sent, and so locked every front end out, even after a restart.
TEST_F(WebLimitsEndToEndTest, AHugeNameIsRefusedWithErrorTwoAndFrontEndsKeepLoggingIn) {
    StartServer({});
    AsClients([&] {
        webtest::WebsocketClient editor;
        LogIn(editor);
        Drain(editor);
        const std::string name(100u << 20, 'n');
        ASSERT_TRUE(editor.Send(e2e::Msg("[CONFIG] request", R"({"Users":{"1":{"Name":")" + name + R"("}}})"), 60s));
        std::string text;
        ASSERT_TRUE(editor.ReadUntil("[CONNECTION] error", text, 30s));
        EXPECT_NE(text.find(R"("errorCode":2,"path":"Users.1.Name","msg":"Text too long)"), std::string::npos) << text;

        webtest::WebsocketClient next;
        ASSERT_TRUE(next.Connect(e2e::kWebPort));
        ASSERT_TRUE(next.Login(kLimitsKey));
        ASSERT_TRUE(next.ReadUntil("[CONFIG] complete", text));
        EXPECT_LT(text.size(), 1u << 20);
        EXPECT_EQ(text.find("nnnnnnnn"), std::string::npos);
        EXPECT_TRUE(Answers(next));
        EXPECT_TRUE(Answers(editor));
    });
}

// A template edit of 100 MB once held the web thread for well over a minute:
// no other front end got even its challenge, the template came back with
// every start, and the server could not be stopped in time. It is refused
// with error 2, parsed beside the web thread, which meanwhile logs others in.
TEST_F(WebLimitsEndToEndTest, AHundredMegabyteTemplateIsRefusedWhileOtherFrontEndsLogInAndTheServerStopsAnyTime) {
    StartServer({});
    AsClients([&] {
        webtest::WebsocketClient editor;
        LogIn(editor);
        Drain(editor);
        std::string content = "{";  // texts within their bound, 100 MB in all
        for (size_t member = 0; content.size() < (100u << 20); ++member)
            content += (member > 0 ? ",\"k" : "\"k") + std::to_string(member) + "\":\"" + std::string(2000, 't') + "\"";
        content += '}';
        const std::string message =
            e2e::Msg("[CONFIG] request", R"({"Templates":{"new":{"Name":"Big","Audio":)" + content + "}}}");
        content = std::string();

        const Clock::time_point start = Clock::now();
        ASSERT_TRUE(editor.Send(message, 60s));
        // The editor waits for its answer while others log in, one after another.
        std::string text;
        std::atomic<bool> answered{false};
        bool refused = false;
        std::thread waiting([&] {
            refused = editor.ReadUntil("[CONNECTION] error", text, 60s);
            answered = true;
        });
        int logins = 0;
        std::chrono::milliseconds slowest{0};
        while (!answered) {
            webtest::WebsocketClient other;
            const Clock::time_point asked = Clock::now();
            EXPECT_TRUE(other.Connect(e2e::kWebPort));
            EXPECT_TRUE(other.Login(kLimitsKey)) << "login " << logins;
            other.Close();
            slowest = std::max(slowest, Since(asked));
            ++logins;
            // A front end now and then, as operators log in, not a flood.
            std::this_thread::sleep_for(100ms);
        }
        waiting.join();
        const auto answeredAfter = Since(start);
        // Each logged in and out at once, also while the large message was
        // parsed (which took well over a second of the web thread's time).
        EXPECT_LT(slowest, 750ms) << logins << " logins, answered after " << answeredAfter.count() << " ms";
        EXPECT_GT(logins, 1) << "answered after " << answeredAfter.count() << " ms";
        ASSERT_TRUE(refused) << m_Server.Output() << m_Server.Error();
        EXPECT_NE(text.find(R"("errorCode":2,"path":"Templates.new","msg":"Template too large)"), std::string::npos)
            << text.substr(0, 300);
        EXPECT_LT(Since(start), 60s);
        EXPECT_TRUE(Answers(editor));
        webtest::WebsocketClient next;
        ASSERT_TRUE(next.Connect(e2e::kWebPort));
        ASSERT_TRUE(next.Login(kLimitsKey));
        ASSERT_TRUE(next.ReadUntil("[CONFIG] complete", text));
        EXPECT_LT(text.size(), 1u << 20);
        EXPECT_EQ(text.find("tttttttt"), std::string::npos);

        // Stopped while one large message is parsed and another is still
        // arriving, the server ends well within the time the service unit
        // gives it.
        webtest::WebsocketClient sender;
        LogIn(sender);
        Drain(sender, 100ms);
        ASSERT_TRUE(sender.SendRaw(FrameStart(100u << 20, 20u << 20)));
        ASSERT_TRUE(editor.Send(message, 60s));
        const Clock::time_point stopping = Clock::now();
        m_Server.Signal(SIGTERM);
        EXPECT_EQ(m_Server.WaitForExit(30s), 0) << m_Server.Output() << m_Server.Error();
        EXPECT_LT(Since(stopping), 20s);
    });
}

TEST_F(WebLimitsEndToEndTest, BeforeLoginALargeFrameClosesTheConnectionAfterLoginAWholeConfigurationFits) {
    StartServer({});
    AsClients([&] {
        // A frame that announces more than a challenge answer ever needs,
        // sent slowly: the server does not wait for it.
        webtest::WebsocketClient early;
        ASSERT_TRUE(early.Connect(e2e::kWebPort));
        int challenge = -1;
        ASSERT_TRUE(early.ReadChallenge(challenge));
        ASSERT_TRUE(early.SendRaw(FrameStart(kLargeBeforeLogin, 100)));
        EXPECT_TRUE(early.WaitClosed(2s));

        // After login a message above the former bound of every connection
        // is read (and, of a type nobody knows, ignored); the client goes on.
        webtest::WebsocketClient client;
        LogIn(client);
        Drain(client);
        ASSERT_TRUE(client.Send(e2e::Msg("[TEST] large", "\"" + std::string(kOldMessageBound, 'd') + "\""), 60s));
        // A sanitizer build on a busy machine takes seconds to parse 64 MiB.
        EXPECT_TRUE(Answers(client, 60s));
        EXPECT_FALSE(client.Closed());
    });
}

TEST_F(WebLimitsEndToEndTest, SlotsAreTakenAtLoginAndAFreedSlotBringsAWaitingClientTheWholeTree) {
    StartServer({});
    AsClients([&] {
        // Ten sockets that never log in hold no slot.
        std::vector<std::unique_ptr<webtest::WebsocketClient>> waiting;
        for (int i = 0; i < 10; ++i) {
            waiting.push_back(std::make_unique<webtest::WebsocketClient>());
            ASSERT_TRUE(waiting.back()->Connect(e2e::kWebPort));
            int challenge = -1;
            ASSERT_TRUE(waiting.back()->ReadChallenge(challenge));
        }
        webtest::WebsocketClient editor;
        LogIn(editor);
        Drain(editor);
        // A change large enough to be announced with "[CONFIG] loading".
        ASSERT_TRUE(editor.Send(e2e::Msg("[CONFIG] request", "{\"Users\":" + UsersDescribed(70000, 'e') + "}")));
        std::string text;
        ASSERT_TRUE(editor.ReadUntil("[CONFIG] update", text, 3s));
        // Only logged-in clients hear of it, even of its size.
        for (auto& socket : waiting) EXPECT_FALSE(socket->Read(text, 100ms)) << text.substr(0, 80);
        for (auto& socket : waiting) socket->Close();
        waiting.clear();

        // Nine more fill the slots; the eleventh logs in without one.
        std::vector<std::unique_ptr<webtest::WebsocketClient>> viewers;
        for (int i = 0; i < 9; ++i) {
            viewers.push_back(std::make_unique<webtest::WebsocketClient>());
            LogIn(*viewers.back());
        }
        webtest::WebsocketClient extra;
        LogIn(extra);
        Drain(extra);
        viewers.front()->Close();
        // The freed slot goes to it, with the whole tree it may have missed.
        ASSERT_TRUE(extra.ReadUntil("[CONFIG] complete", text, 3s));
        EXPECT_NE(text.find("[TREE] complete"), std::string::npos);
        Drain(extra);
        ASSERT_TRUE(editor.Send(e2e::Msg("[CONFIG] request", "{\"Users\":{\"1\":{\"Name\":\"Seen by all\"}}}")));
        ASSERT_TRUE(extra.ReadUntil("[CONFIG] update", text, 3s));
        EXPECT_NE(text.find("Seen by all"), std::string::npos);
    });
}

TEST_F(WebLimitsEndToEndTest, ANewerWholeTreeReplacesOneStillWaitingForASlowClient) {
    StartServer({});
    AsClients([&] {
        webtest::WebsocketClient slow;
        LogIn(slow);
        Drain(slow);
        webtest::WebsocketClient loader;
        LogIn(loader);
        Drain(loader);
        // From here on the slow client reads nothing until the loads are done.
        constexpr int kLoads = 20;
        const std::string bulk = UsersDescribed(2 * 1024 * 1024, 'b');
        std::string text;
        for (int i = 1; i <= kLoads; ++i) {
            const std::string name = "Load " + std::to_string(i);
            ASSERT_TRUE(loader.Send(
                e2e::Msg("[FILE] load", "{\"Settings\":{\"Name\":\"" + name + "\"},\"Users\":" + bulk + "}")));
            // A sanitizer build beside other tests takes seconds per load: the
            // wait bounds a stall, not the load's speed.
            ASSERT_TRUE(loader.ReadUntil("\"Name\":\"" + name + "\"", text, 30s)) << name;
        }
        int trees = 0;
        std::string last;
        for (const std::string& received : Drain(slow, 2s)) {
            if (received.rfind("[\n{ \"type\":\"[CONFIG] complete\"", 0) != 0) continue;
            ++trees;
            last = received;
        }
        EXPECT_FALSE(slow.Closed());
        // What the socket held and what was being sent, then the newest tree
        // only, instead of all twenty.
        EXPECT_LT(trees, kLoads / 2);
        EXPECT_NE(last.find("\"Name\":\"Load 20\""), std::string::npos) << last.substr(0, 120);
        EXPECT_TRUE(Answers(slow));
    });
}

TEST_F(WebLimitsEndToEndTest, ASettingThatCannotBeReadStopsTheServerNamingIt) {
    const struct {
        const char* variable;
        const char* value;
    } cases[] = {
        {"OV5_MAX_CONNECTIONS", "many"},
        {"OV5_HTTP_IDLE_TIMEOUT", "0"},
        {"OV5_CHALLENGE_KEY", "short key"},
    };
    for (const auto& c : cases) {
        ServerProcess server;
        setenv(c.variable, c.value, 1);
        const bool started = server.Start((m_Dir / "ov5server").string(), {}, m_Dir.string());
        unsetenv(c.variable);
        ASSERT_TRUE(started);
        EXPECT_EQ(server.WaitForExit(), 1) << c.variable;
        EXPECT_NE(server.Error().find(c.variable), std::string::npos) << server.Error();
        EXPECT_EQ(server.Output().find("WEB DONE"), std::string::npos) << c.variable;
    }
}

// Guesses once took 7,300 passwords a second, and the right one at the end
// of a message of twenty thousand gave admin access.
TEST_F(WebLimitsEndToEndTest, AGuessingAddressWaitsWhileAnOperatorAtAnotherLogsInAndTheFailuresAreLoggedAndCounted) {
    StartServer({{"OV5_METRICS", "1"}});
    AsClients([&] {
        webtest::WebsocketClient setup;
        LogIn(setup);
        Drain(setup);
        SetAdminPassword(setup);
        setup.Close();

        webtest::WebsocketClient guesser;
        LogInFrom(guesser, "127.0.0.2");
        Drain(guesser);
        std::string guesses = "[";
        for (int i = 0; i < 150; ++i) guesses += LoginRequest("guess " + std::to_string(i)) + ",";
        guesses += LoginRequest(kAdminPassword) + "]";
        ASSERT_TRUE(guesser.Send(guesses));
        const std::vector<std::string> answers = Drain(guesser);
        EXPECT_EQ(Count(answers, "\"errorCode\":2,\"path\":\"AdminPassword\""), 151u);
        EXPECT_EQ(Count(answers, "\"AdminAccess\":1"), 0u);
        // The operator at another address logs in at once.
        const Clock::time_point start = Clock::now();
        webtest::WebsocketClient operatorClient;
        LogIn(operatorClient);
        Drain(operatorClient);
        ASSERT_TRUE(operatorClient.Send(LoginRequest(kAdminPassword)));
        std::string text;
        EXPECT_TRUE(operatorClient.ReadUntil("\"AdminAccess\":1", text));
        EXPECT_LT(Since(start), 2s);

        EXPECT_TRUE(m_Server.WaitForOutput("Logins from 127.0.0.2 refused unchecked for 1 s after 6 wrong passwords"))
            << m_Server.Output();
        EXPECT_EQ(Count({m_Server.Output()}, "Login from 127.0.0.2 failed: wrong admin password"), 6u);
        EXPECT_EQ(Metric("ov5_login_failures_total"), 6);
        EXPECT_EQ(Metric("ov5_logins_refused_total"), 145);
    });
}

// Ten logins with the public key, left idle, once took every push slot.
TEST_F(WebLimitsEndToEndTest, TenIdleUnprovedLoginsLeaveAnOperatorWithTheAdminPasswordItsPushes) {
    StartServer({});
    AsClients([&] {
        webtest::WebsocketClient editor;
        LogIn(editor);
        Drain(editor);
        SetAdminPassword(editor);  // the editor keeps the admin access it had
        Drain(editor);

        std::vector<std::unique_ptr<webtest::WebsocketClient>> idle;
        for (const char* source : {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3",
                                   "127.0.0.3", "127.0.0.4", "127.0.0.4", "127.0.0.4"}) {
            idle.push_back(std::make_unique<webtest::WebsocketClient>());
            LogInFrom(*idle.back(), source);
        }
        webtest::WebsocketClient operatorClient;
        LogIn(operatorClient);
        Drain(operatorClient);
        ASSERT_TRUE(operatorClient.Send(LoginRequest(kAdminPassword)));
        std::string text;
        ASSERT_TRUE(operatorClient.ReadUntil("\"AdminAccess\":1", text));
        Drain(operatorClient);

        ASSERT_TRUE(editor.Send(e2e::Msg("[CONFIG] request", "{\"Users\":{\"1\":{\"Name\":\"Renamed\"}}}")));
        ASSERT_TRUE(operatorClient.ReadUntil("[CONFIG] update", text, 3s));
        EXPECT_NE(text.find("Renamed"), std::string::npos) << text.substr(0, 200);
        for (auto& client : idle) EXPECT_FALSE(client->Closed());
    });
}

// Six connections that sent all but a byte of 200 MB frames once held 1.18 GB.
TEST_F(WebLimitsEndToEndTest, UnfinishedLargeMessagesTogetherStayWithinTheirBoundAndUnprovedOnesAreRefusedAtOnce) {
    // A sanitizer's allocator keeps what was freed in quarantine (256 MiB by
    // default), which would hide what the server holds: this server's gives
    // it back at once. Other builds ignore the variable.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string kept = sanitizer != nullptr ? sanitizer : "";
    StartServer({{"OV5_MAX_RECEIVING_MB", "64"},
                 {"OV5_METRICS", "1"},
                 {"ASAN_OPTIONS", (kept.empty() ? "" : kept + ":") + "quarantine_size_mb=0"}});
    if (sanitizer != nullptr) setenv("ASAN_OPTIONS", kept.c_str(), 1);
    AsClients([&] {
        // No admin password: every front end has admin access and may send a
        // whole configuration; together they hold no more than the bound.
        webtest::WebsocketClient keeper;
        LogIn(keeper);
        Drain(keeper);
        const long long before = ResidentBytes(m_Server.Pid());
        constexpr size_t kSent = 30u << 20;
        std::vector<std::unique_ptr<webtest::WebsocketClient>> senders;
        for (int i = 0; i < 8; ++i) {
            senders.push_back(std::make_unique<webtest::WebsocketClient>());
            LogIn(*senders.back());
            Drain(*senders.back(), 100ms);
            senders.back()->SendRaw(FrameStart(200u << 20, kSent));  // a dropped one may fail to send it all
        }
        int dropped = 0;
        for (auto& sender : senders) dropped += sender->WaitClosed(1s) ? 1 : 0;
        EXPECT_GE(dropped, 6);
        EXPECT_TRUE(
            m_Server.WaitForOutput("Dropped the connection of a client at 127.0.0.1: its message would take "
                                   "the memory of arriving messages past its bound"));
        const long long held = Metric("ov5_websocket_receiving_bytes");
        EXPECT_GT(held, static_cast<long long>(kSent));
        EXPECT_LE(held, 64ll << 20);
        const long long grown = ResidentBytes(m_Server.Pid()) - before;
        EXPECT_LT(grown, 110ll << 20) << "grew by " << (grown >> 20) << " MiB";
        EXPECT_TRUE(Answers(keeper));

        // With an admin password set, clients that proved none may send only
        // small messages: a large frame closes them at its header.
        SetAdminPassword(keeper);
        std::vector<std::unique_ptr<webtest::WebsocketClient>> unproved;
        for (int i = 0; i < 6; ++i) {
            unproved.push_back(std::make_unique<webtest::WebsocketClient>());
            LogIn(*unproved.back());
            unproved.back()->SendRaw(FrameStart(200u << 20, 64 * 1024));
        }
        for (auto& client : unproved) EXPECT_TRUE(client->WaitClosed(2s));
        EXPECT_LE(Metric("ov5_websocket_receiving_bytes"), 64ll << 20);
        EXPECT_TRUE(Answers(keeper));
    });
}

}  // namespace
