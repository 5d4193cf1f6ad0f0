// The event loop against real HTTP and websocket clients, inside a network
// namespace that this test process creates for itself.
#include <gtest/gtest.h>

#include "WebTestClient.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "LoopPoller.h"
#include "OV5net.h"
#include "TestFiles.h"
#include "WaitFor.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ov5net::ConnectionId;
using testwait::WaitFor;

namespace {

constexpr int kPort = 28001;
const char kNotFound[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone";

// Every test of this program runs in one private namespace.
bool InPrivateNamespace() { return webtest::InPrivateNetworkNamespace(); }

using testfiles::WriteFile;

// Upgrades every websocket request and answers the others with files from
// the root; records what arrives. Runs on the loop's thread.
class RecordingHandler : public ov5net::EventHandler {
public:
    RecordingHandler(ov5net::EventLoop& loop, std::string root) : m_Loop(loop), m_Root(std::move(root)) {}

    void OnHttpRequest(ConnectionId id, const ov5net::HttpRequest& request) override {
        if (request.HasHeader("sec-websocket-key")) {
            if (!m_Loop.UpgradeToWebsocket(id)) return;
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Websockets.push_back(id);
            return;
        }
        m_Loop.ServeFile(id, m_Root, request.target, "X-Extra: 1\r\n", std::make_shared<const std::string>(kNotFound));
    }
    void OnWebsocketMessage(ConnectionId id, const char* data, std::size_t size) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Messages.emplace_back(id, std::string(data, size));
    }
    void OnWebsocketClosed(ConnectionId id) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Closed.push_back(id);
    }

    std::vector<ConnectionId> Websockets() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Websockets;
    }
    std::vector<std::pair<ConnectionId, std::string>> Messages() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Messages;
    }
    std::vector<ConnectionId> Closed() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Closed;
    }

private:
    ov5net::EventLoop& m_Loop;
    const std::string m_Root;
    std::mutex m_Mutex;
    std::vector<ConnectionId> m_Websockets;
    std::vector<std::pair<ConnectionId, std::string>> m_Messages;
    std::vector<ConnectionId> m_Closed;
};

// A loop that listens on the port and is polled by a thread of its own.
class EventLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!InPrivateNamespace()) GTEST_SKIP() << "needs root to create a network namespace";
        fs::remove_all(m_Base);
        WriteFile(m_Base / "root" / "index.html", "<html>front end</html>");
        WriteFile(m_Base / "root" / "app.js", "console.log(1);");
        ASSERT_TRUE(m_Loop.Listen("127.0.0.1", kPort, &m_Handler));
        m_Poller.Start();
    }
    void TearDown() override {
        StopPolling();
        m_Loop.Shutdown();
        fs::remove_all(m_Base);
    }

    void StopPolling() { m_Poller.Stop(); }
    template <class Work>
    auto OnLoop(Work work) {
        return m_Poller.OnLoop(std::move(work));
    }
    // A connected websocket client and the id the loop gave it.
    std::unique_ptr<webtest::WebsocketClient> Connect(ConnectionId& id) {
        const size_t before = m_Handler.Websockets().size();
        auto client = std::make_unique<webtest::WebsocketClient>();
        EXPECT_TRUE(client->Connect(kPort));
        EXPECT_TRUE(WaitFor([&] { return m_Handler.Websockets().size() > before; }));
        id = m_Handler.Websockets().empty() ? 0 : m_Handler.Websockets().back();
        return client;
    }

    const fs::path m_Base = fs::temp_directory_path() / ("ov5-eventloop-" + std::to_string(getpid()));
    ov5net::EventLoop m_Loop;
    RecordingHandler m_Handler{m_Loop, (m_Base / "root").string()};
    LoopPoller m_Poller{m_Loop};
};

TEST(EventLoopPollTest, PollWaitsAtMostItsTimeAndPostedWorkEndsTheWait) {
    ov5net::EventLoop loop;
    auto start = std::chrono::steady_clock::now();
    loop.Poll(100);
    const auto idle = std::chrono::steady_clock::now() - start;
    EXPECT_GE(idle, 90ms);
    EXPECT_LT(idle, 1s);

    std::atomic<bool> ran{false};
    std::thread([&] { loop.Post([&] { ran = true; }); }).join();
    start = std::chrono::steady_clock::now();
    loop.Poll(5000);
    EXPECT_TRUE(ran.load());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(EventLoopTest, ListenFailsOnATakenPortOrABadAddress) {
    RecordingHandler handler(m_Loop, m_Base.string());
    const struct {
        const char* address;
        int port;
    } cases[] = {{"127.0.0.1", kPort}, {"not an address", kPort + 1}, {"127.0.0.1", 65536}, {"127.0.0.1", -1}};
    for (const auto& c : cases) {
        ov5net::EventLoop other;
        EXPECT_FALSE(other.Listen(c.address, c.port, &handler)) << c.address << ":" << c.port;
    }
    ov5net::EventLoop free;
    EXPECT_TRUE(free.Listen("127.0.0.1", kPort + 1, &handler));
}

TEST_F(EventLoopTest, FilesCarryTheirContentTypeAndExtraHeadersAndKeepTheConnection) {
    // Two requests on one connection: the first one is kept alive.
    const std::string first = "GET /app.js HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string second = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    const std::string response = webtest::HttpExchange(kPort, first + second);
    EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
    EXPECT_NE(response.find("Content-Type: text/javascript; charset=utf-8\r\n"), std::string::npos) << response;
    EXPECT_NE(response.find("X-Extra: 1\r\n"), std::string::npos) << response;
    EXPECT_NE(response.find("console.log(1);"), std::string::npos);
    EXPECT_NE(response.find("<html>front end</html>"), std::string::npos);

    EXPECT_EQ(webtest::HttpGet(kPort, "/missing.js"), kNotFound);
}

TEST_F(EventLoopTest, OversizedHeadersAreRefused) {
    const std::string big = "X-Fill: " + std::string(ov5net::kMaxHttpHeaderBytes, 'a') + "\r\n";
    const std::string response = webtest::HttpGet(kPort, "/", big);
    EXPECT_EQ(response.rfind("HTTP/1.1 431 ", 0), 0u) << response.substr(0, 100);
    // Just below the bound the request is answered as usual.
    const std::string fits = "X-Fill: " + std::string(ov5net::kMaxHttpHeaderBytes - 200, 'a') + "\r\n";
    EXPECT_EQ(webtest::HttpGet(kPort, "/", fits).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST_F(EventLoopTest, WebsocketTextsGoOutInOrderAndAServerCloseIsReportedOnce) {
    ConnectionId id = 0;
    auto client = Connect(id);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(OnLoop([&] { return m_Loop.PeerAddress(id); }), 0x7f000001u);
    EXPECT_TRUE(OnLoop([&] {
        return m_Loop.SendText(id, std::make_shared<const std::string>("one"), ov5net::TextKind::kPlain) &&
               m_Loop.SendText(id, std::make_shared<const std::string>("two"), ov5net::TextKind::kPlain);
    }));
    std::string text;
    ASSERT_TRUE(client->Read(text));
    EXPECT_EQ(text, "one");
    ASSERT_TRUE(client->Read(text));
    EXPECT_EQ(text, "two");

    ASSERT_TRUE(client->Send("hello"));
    ASSERT_TRUE(WaitFor([&] { return !m_Handler.Messages().empty(); }));
    EXPECT_EQ(m_Handler.Messages()[0], std::make_pair(id, std::string("hello")));

    // Texts queued before the close still go out; none after it.
    EXPECT_FALSE(OnLoop([&] {
        m_Loop.SendText(id, std::make_shared<const std::string>("last"), ov5net::TextKind::kPlain);
        m_Loop.CloseWebsocket(id);
        m_Loop.CloseWebsocket(id);
        return m_Loop.SendText(id, std::make_shared<const std::string>("too late"), ov5net::TextKind::kPlain);
    }));
    EXPECT_TRUE(client->WaitClosed());
    ASSERT_TRUE(client->Read(text));
    EXPECT_EQ(text, "last");
    EXPECT_FALSE(client->Read(text, 100ms));
    EXPECT_TRUE(WaitFor([&] { return !m_Handler.Closed().empty(); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(m_Handler.Closed(), std::vector<ConnectionId>{id});
}

TEST_F(EventLoopTest, OversizedMessagesCloseTheConnection) {
    ConnectionId id = 0;
    auto client = Connect(id);
    // A large message within the bound is delivered.
    const std::string large = "[\"" + std::string(2 * 1024 * 1024, 'a') + "\"]";
    ASSERT_TRUE(client->Send(large));
    ASSERT_TRUE(WaitFor([&] { return m_Handler.Messages().size() == 1; }, 5s));
    EXPECT_EQ(m_Handler.Messages()[0].second.size(), large.size());

    // A frame that announces more than the bound is refused as soon as its
    // header arrives, before any of its payload is kept; one that announces
    // exactly the bound is waited for.
    const auto frameHeader = [](uint64_t length) {
        std::string frame = {'\x81', '\xff'};  // final text frame, masked, 64-bit length
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((length >> shift) & 0xff);
        return frame + std::string("\x01\x02\x03\x04", 4) + std::string(1024, 'a');
    };
    ConnectionId atBoundId = 0;
    auto atBound = Connect(atBoundId);
    ASSERT_TRUE(atBound->SendRaw(frameHeader(ov5net::kMaxWebsocketMessageBytes)));
    ASSERT_TRUE(client->SendRaw(frameHeader(ov5net::kMaxWebsocketMessageBytes + 1)));
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_FALSE(atBound->WaitClosed(300ms));
    EXPECT_TRUE(WaitFor([&] { return m_Handler.Closed() == std::vector<ConnectionId>{id}; }));
    EXPECT_EQ(m_Handler.Messages().size(), 1u);
}

TEST_F(EventLoopTest, AClientThatStopsReadingIsDroppedWithoutHoldingUpOthers) {
    ConnectionId stalledId = 0;
    auto stalled = Connect(stalledId);  // never read from here on
    ConnectionId readerId = 0;
    auto reader = Connect(readerId);
    const auto chunk = std::make_shared<const std::string>(1024 * 1024, 'x');
    const size_t chunks = ov5net::kMaxSendQueueBytes / chunk->size() + 16;
    std::string text;
    size_t sent = 0;
    bool dropped = false;
    for (size_t i = 0; i < chunks && !dropped; ++i) {
        dropped = !OnLoop([&] {
            m_Loop.SendText(readerId, chunk, ov5net::TextKind::kPlain);
            return m_Loop.SendText(stalledId, chunk, ov5net::TextKind::kPlain);
        });
        if (!dropped) ++sent;
        // The reader keeps up; the polling thread is never blocked by the stalled client.
        ASSERT_TRUE(reader->Read(text, 2s)) << i;
        ASSERT_EQ(text.size(), chunk->size());
    }
    EXPECT_TRUE(dropped);
    // Dropped once its queue passed the bound, not before.
    EXPECT_GT(sent * chunk->size(), ov5net::kMaxSendQueueBytes);
    EXPECT_TRUE(WaitFor([&] { return m_Handler.Closed() == std::vector<ConnectionId>{stalledId}; }));
    EXPECT_FALSE(reader->Closed());
}

TEST_F(EventLoopTest, ShutdownEndsEveryConnectionAndReportsTheWebsockets) {
    ConnectionId firstId = 0;
    ConnectionId secondId = 0;
    auto first = Connect(firstId);
    auto second = Connect(secondId);
    StopPolling();
    m_Loop.Shutdown();
    EXPECT_EQ(m_Handler.Closed(), (std::vector<ConnectionId>{firstId, secondId}));
    EXPECT_TRUE(first->WaitClosed());
    EXPECT_TRUE(second->WaitClosed());
    EXPECT_EQ(webtest::HttpGet(kPort, "/"), "");
}

TEST_F(EventLoopTest, ANewerWholeTreeTakesThePlaceOfAWaitingOneAndItsNotice) {
    ConnectionId id = 0;
    auto client = Connect(id);
    using ov5net::TextKind;
    // The first tree is being written when the others are queued; the second
    // waits, and the third makes it and its notice obsolete. The update
    // queued between them still goes, before the newest tree.
    const struct {
        const char* text;
        TextKind kind;
    } queued[] = {
        {"tree 1", TextKind::kWholeTree}, {"notice 2", TextKind::kNotice}, {"tree 2", TextKind::kWholeTree},
        {"update", TextKind::kPlain},     {"notice 3", TextKind::kNotice}, {"tree 3", TextKind::kWholeTree},
    };
    EXPECT_TRUE(OnLoop([&] {
        bool queuedAll = true;
        for (const auto& q : queued)
            queuedAll = m_Loop.SendText(id, std::make_shared<const std::string>(q.text), q.kind) && queuedAll;
        return queuedAll;
    }));
    std::vector<std::string> received;
    std::string text;
    while (client->Read(text, 300ms)) received.push_back(text);
    EXPECT_EQ(received, (std::vector<std::string>{"tree 1", "update", "notice 3", "tree 3"}));
}

TEST_F(EventLoopTest, EachWebsocketMayHaveBoundsOfItsOwn) {
    ConnectionId smallId = 0;
    auto small = Connect(smallId);
    ConnectionId largeId = 0;
    auto large = Connect(largeId);
    OnLoop([&] {
        m_Loop.SetWebsocketLimits(smallId, {1024, 4096});
        m_Loop.SetWebsocketLimits(largeId, {16, 16});
        m_Loop.SetWebsocketLimits(largeId, {64 * 1024, 64 * 1024});  // raised again
        return true;
    });
    const std::string message(2000, 'm');
    ASSERT_TRUE(large->Send(message));
    ASSERT_TRUE(WaitFor([&] { return m_Handler.Messages().size() == 1; }));
    EXPECT_EQ(m_Handler.Messages()[0], std::make_pair(largeId, message));
    ASSERT_TRUE(small->Send(message));
    EXPECT_TRUE(small->WaitClosed());
    EXPECT_EQ(m_Handler.Messages().size(), 1u);

    // A text beyond a connection's queue bound drops it.
    EXPECT_FALSE(OnLoop([&] {
        return m_Loop.SendText(largeId, std::make_shared<const std::string>(64 * 1024 + 1, 't'),
                               ov5net::TextKind::kPlain);
    }));
    EXPECT_TRUE(large->WaitClosed());
}

// A loop with time-outs and a connection bound of its own, short enough for a test.
TEST(EventLoopLimitsTest, HttpClientsHaveTheirTimeOutsAndTheConnectionBoundRefusesAtOnce) {
    if (!InPrivateNamespace()) GTEST_SKIP() << "needs root to create a network namespace";
    constexpr int kLimitsPort = kPort + 10;
    const fs::path root = fs::temp_directory_path() / ("ov5-eventloop-limits-" + std::to_string(getpid()));
    WriteFile(root / "app.js", "console.log(1);");
    ov5net::LoopLimits limits;
    limits.headerTimeoutMs = 300;
    limits.idleTimeoutMs = 600;
    limits.bodyTimeoutMs = 600;
    limits.maxConnections = 3;
    ov5net::EventLoop loop(limits);
    RecordingHandler handler(loop, root.string());
    ASSERT_TRUE(loop.Listen("127.0.0.1", kLimitsPort, &handler));
    LoopPoller poller(loop);
    poller.Start();
    const auto since = [](std::chrono::steady_clock::time_point start) {
        return std::chrono::steady_clock::now() - start;
    };

    {
        // A body that keeps arriving is read to its end, though it takes
        // longer than the pause allowed between its pieces.
        webtest::RawConnection trickle;
        ASSERT_TRUE(trickle.Connect(kLimitsPort));
        ASSERT_TRUE(trickle.Send("POST /app.js HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n"));
        for (char c : std::string("abcdefgh")) {
            std::this_thread::sleep_for(100ms);  // the client's pace, below the bound
            ASSERT_TRUE(trickle.Send(std::string(1, c)));
        }
        const auto answered = std::chrono::steady_clock::now();
        // Then it is kept alive for the idle bound, not the header bound.
        EXPECT_TRUE(trickle.WaitClosed(2s));
        EXPECT_GE(since(answered), 550ms);
        EXPECT_EQ(trickle.Received().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << trickle.Received();
    }
    {
        const auto start = std::chrono::steady_clock::now();
        webtest::RawConnection silent;
        webtest::RawConnection halfHeader;
        ASSERT_TRUE(silent.Connect(kLimitsPort));
        ASSERT_TRUE(halfHeader.Connect(kLimitsPort));
        ASSERT_TRUE(halfHeader.Send("GET /app.js HTTP/1.1\r\nHost: x\r\n"));
        // Both places are taken with the third: a fourth is refused at once.
        webtest::RawConnection third;
        ASSERT_TRUE(third.Connect(kLimitsPort));
        webtest::RawConnection refused;
        ASSERT_TRUE(refused.Connect(kLimitsPort));
        EXPECT_TRUE(refused.WaitClosed(250ms));
        EXPECT_LT(since(start), 250ms);
        for (webtest::RawConnection* connection : {&silent, &halfHeader, &third}) {
            EXPECT_TRUE(connection->WaitClosed(2s));
            EXPECT_GE(since(start), 280ms);
            EXPECT_EQ(connection->Received(), "");
        }
        // With the idle ones gone there is room again.
        EXPECT_EQ(webtest::HttpGet(kLimitsPort, "/app.js").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    }
    poller.Stop();
    loop.Shutdown();
    fs::remove_all(root);
}

// Messages still arriving hold what arrived of them, never what their frames
// announce, and all connections together no more than the loop's bound: the
// connection whose message would go past it is dropped, the others go on.
TEST(EventLoopLimitsTest, ArrivingMessagesHoldWhatArrivedAndTogetherStayWithinTheBound) {
    if (!InPrivateNamespace()) GTEST_SKIP() << "needs root to create a network namespace";
    constexpr int kReceivingPort = kPort + 11;
    constexpr size_t kBound = 16u << 20;
    ov5net::LoopLimits limits;
    limits.maxReceivingBytes = kBound;
    ov5net::EventLoop loop(limits);
    RecordingHandler handler(loop, "/nonexistent");
    ASSERT_TRUE(loop.Listen("127.0.0.1", kReceivingPort, &handler));
    LoopPoller poller(loop);
    poller.Start();
    const auto frameStart = [](uint64_t length, size_t sent) {
        std::string frame = {'\x81', '\xff'};  // final text frame, masked, 64-bit length
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((length >> shift) & 0xff);
        return frame + std::string(4, '\0') + std::string(sent, 'a');  // a zero mask leaves the payload as it is
    };
    const auto receiving = [&] { return poller.OnLoop([&] { return loop.ReceivingBytes(); }); };
    const auto open = [&] {
        auto client = std::make_unique<webtest::WebsocketClient>();
        EXPECT_TRUE(client->Connect(kReceivingPort));
        return client;
    };

    // Twenty frames that announce 200 MB and send a KiB take a few KiB each.
    std::vector<std::unique_ptr<webtest::WebsocketClient>> announcers;
    for (int i = 0; i < 20; ++i) {
        announcers.push_back(open());
        ASSERT_TRUE(announcers.back()->SendRaw(frameStart(200u << 20, 1024)));
    }
    // A message sent after them is handed on once the loop has read what came before.
    auto probe = open();
    ASSERT_TRUE(probe->Send("probe"));
    ASSERT_TRUE(WaitFor([&] { return handler.Messages().size() == 1; }));
    EXPECT_LE(receiving(), 20u * 8 * 1024);
    for (auto& client : announcers) EXPECT_FALSE(client->Closed());

    // Four messages of 6 MiB, 5 MiB of each sent: together past the bound.
    constexpr size_t kMessage = 6u << 20;
    constexpr size_t kSent = 5u << 20;
    std::vector<std::unique_ptr<webtest::WebsocketClient>> senders;
    for (int i = 0; i < 4; ++i) {
        senders.push_back(open());
        // A dropped one may fail to send the rest.
        senders.back()->SendRaw(frameStart(kMessage, kSent));
        EXPECT_LE(receiving(), kBound);
    }
    int dropped = 0;
    for (auto& client : senders) dropped += client->WaitClosed(500ms) ? 1 : 0;
    EXPECT_GE(dropped, 1);
    EXPECT_LE(dropped, 3);
    EXPECT_LE(receiving(), kBound);
    // One that was not dropped goes on once the others leave: the rest of its
    // message arrives and is handed on, and its memory is given back.
    const auto kept = std::find_if(senders.begin(), senders.end(), [](const auto& c) { return !c->Closed(); });
    ASSERT_NE(kept, senders.end());
    for (auto& client : senders) {
        if (client != *kept) client->Abort();
    }
    ASSERT_TRUE(WaitFor([&] { return receiving() < kBound - kSent; }));
    ASSERT_TRUE((*kept)->SendRaw(std::string(kMessage - kSent, 'a')));
    ASSERT_TRUE(WaitFor([&] { return handler.Messages().size() == 2; }, 5s));
    const std::string message = handler.Messages().back().second;
    EXPECT_EQ(message.size(), kMessage);
    EXPECT_EQ(message.find_first_not_of('a'), std::string::npos);
    EXPECT_TRUE(WaitFor([&] { return receiving() < kSent; }));
    poller.Stop();
    loop.Shutdown();
}

}  // namespace
