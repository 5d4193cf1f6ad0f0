// Websocket client connections of the event loop: to a server of the same
// loop over plain TCP, and over TLS to a test relay whose certificates this
// test makes, all inside the test program's private network namespace.
#include <gtest/gtest.h>

#include "WebTestClient.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

#include "FakeTransport.h"
#include "LoopPoller.h"
#include "OV5net.h"
#include "TestCertificates.h"
#include "WaitFor.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ov5net::ConnectionId;
using testwait::WaitFor;

namespace {

// kRelayPort is used by the relay process and by the listening loops of the two TLS-port tests,
// each one at a time.
constexpr int kServerPort = 28101;
constexpr int kRelayPort = 28102;

// SendText takes its text as a shared pointer to const, so each text is wrapped in one.
std::shared_ptr<const std::string> Text(const std::string& text) { return std::make_shared<const std::string>(text); }

// Everything a handler hears, in order, as lines: "open 3", "message 3 text",
// "error 3", "closed 3". Server-side requests are upgraded.
class Recorder : public ov5net::EventHandler {
public:
    // With a server transport given, every HTTP request is upgraded to a websocket and logged as
    // "upgraded <id>" on success; without one, requests are ignored.
    explicit Recorder(ov5net::Transport* server = nullptr) : m_Server(server) {}

    void OnHttpRequest(ConnectionId id, const ov5net::HttpRequest& /*request*/) override {
        if (m_Server != nullptr && m_Server->UpgradeToWebsocket(id)) Add("upgraded " + std::to_string(id));
    }
    void OnWebsocketMessage(ConnectionId id, const char* data, std::size_t size) override {
        Add("message " + std::to_string(id) + " " + std::string(data, size));
    }
    void OnWebsocketClosed(ConnectionId id) override { Add("closed " + std::to_string(id)); }
    void OnWebsocketOpened(ConnectionId id) override { Add("open " + std::to_string(id)); }
    // The reason goes into a list of its own so that the event lines stay simple to compare; tests
    // print it when an expectation fails.
    void OnWebsocketError(ConnectionId id, const std::string& reason) override {
        Add("error " + std::to_string(id));
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Reasons.push_back(reason);
    }
    void OnPlainConnectionRefused(unsigned peer) override { Add("refused " + std::to_string(peer)); }

    // Returns a copy taken under the lock, since handlers run on a polling thread while the test
    // thread reads.
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Events;
    }
    std::vector<std::string> Reasons() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Reasons;
    }
    bool Has(const std::string& event) {
        const auto events = Events();
        return std::find(events.begin(), events.end(), event) != events.end();
    }
    // The id of the first "upgraded" event, 0 when none.
    ConnectionId Upgraded() {
        for (const std::string& event : Events()) {
            // "upgraded " is 9 characters long, so the id starts at index 9.
            if (event.rfind("upgraded ", 0) == 0) return std::stoull(event.substr(9));
        }
        return 0;
    }
    // The id of the connection that brought the message `text`, 0 when none did.
    ConnectionId SenderOf(const std::string& text) {
        for (const std::string& event : Events()) {
            // Searching from index 8, the length of "message ", finds the space after the id. For
            // "message 3 hi" it is at 9, giving id "3" and text "hi"; texts that contain spaces
            // still match whole.
            const size_t space = event.find(' ', 8);
            if (event.rfind("message ", 0) == 0 && space != std::string::npos && event.substr(space + 1) == text)
                return std::stoull(event.substr(8, space - 8));
        }
        return 0;
    }

private:
    void Add(std::string event) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Events.push_back(std::move(event));
    }

    ov5net::Transport* m_Server;
    std::mutex m_Mutex;
    std::vector<std::string> m_Events;
    std::vector<std::string> m_Reasons;
};

// Certificates made once per program: a test authority with a relay
// certificate for "localhost" and one for another name, and a certificate for
// "localhost" from an authority nobody trusts.
class Certificates {
public:
    // A function-local static, made on first use and destroyed at program exit, when its
    // destructor removes the directory.
    static const Certificates& Get() {
        static const Certificates made;
        return made;
    }
    ~Certificates() { fs::remove_all(dir); }
    bool ok = false;
    // The process id in the name keeps separately running test programs from sharing a directory.
    fs::path dir = fs::temp_directory_path() / ("ov5-client-certs-" + std::to_string(getpid()));
    fs::path CaFile() const { return dir / "ca.pem"; }

private:
    Certificates() {
        // Clears any directory left behind under the same name before the files are made.
        fs::remove_all(dir);
        fs::create_directories(dir);
        // ok is false when making the files failed; tests that need them then skip.
        ok = testfiles::MakeTestCertificates(dir, {"ca", "stranger"},
                                             {{"good", "ca", "localhost"},
                                              {"elsewhere", "ca", "elsewhere.test"},
                                              {"untrusted", "stranger", "localhost"}});
    }
};

// The test relay as a child process on kRelayPort with one of the certificates.
class Relay {
public:
    explicit Relay(const std::string& certificate) {
        const fs::path dir = Certificates::Get().dir;
        // exec lets the relay take the shell's place, so no shell stays between pclose and the
        // relay.
        const std::string command = std::string("exec ") + OV5_PYTHON + " " + OV5_TEST_RELAY + " --port " +
                                    std::to_string(kRelayPort) + " --cert " + (dir / (certificate + ".pem")).string() +
                                    " --key " + (dir / (certificate + ".key")).string();
        m_Output = popen(command.c_str(), "r");
        if (m_Output == nullptr) return;
        // Blocks until the relay prints its first line. "READY <pid>" gives the id used to stop
        // it; anything else, or no line at all, leaves m_Pid at -1 and Ready() false.
        char line[64] = {};
        if (std::fgets(line, sizeof line, m_Output) != nullptr && std::sscanf(line, "READY %d", &m_Pid) != 1)
            m_Pid = -1;
    }
    ~Relay() {
        // SIGTERM comes first because pclose waits for the child to end.
        if (m_Pid > 0) kill(m_Pid, SIGTERM);
        if (m_Output != nullptr) pclose(m_Output);
    }
    bool Ready() const { return m_Pid > 0; }

private:
    FILE* m_Output = nullptr;
    int m_Pid = -1;
};

// The end point of the certificate in a PEM file, as openssl works it out.
std::string FileEndPoint(const fs::path& pem) {
    // The certificate's DER form is hashed with SHA-256. sha256sum prints 64 hex digits and then a
    // name, and %64s takes only the digits.
    const std::string command = "openssl x509 -in '" + pem.string() + "' -outform der | sha256sum";
    FILE* output = popen(command.c_str(), "r");
    if (output == nullptr) return std::string();
    char digits[65] = {};
    const bool read = std::fscanf(output, "%64s", digits) == 1;
    pclose(output);
    // Empty when popen or the read failed.
    return read ? digits : std::string();
}

// A loop polled by a thread of its own, listening on kServerPort.
class ClientConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Listen runs before polling starts, so no other thread uses the loop yet.
        if (!webtest::InPrivateNetworkNamespace()) GTEST_SKIP() << "needs root to create a network namespace";
        ASSERT_TRUE(m_Loop.Listen("127.0.0.1", kServerPort, &m_Server));
    }
    void TearDown() override {
        // Polling stops before Shutdown, so the poller thread does not use the loop while it is
        // being shut down.
        StopPolling();
        m_Loop.Shutdown();
    }
    void StartPolling() { m_Poller.Start(); }
    void StopPolling() { m_Poller.Stop(); }
    template <class Work>
    auto OnLoop(Work work) {
        // Hands work to the poller and returns whatever it gives back; while polling runs, calls
        // to m_Loop go through here.
        return m_Poller.OnLoop(std::move(work));
    }
    // Needs the relay's tools and certificates; false (and the test skips) without them.
    bool RelayUsable() {
        // Without an interpreter or the certificates the relay cannot be started.
        if (std::string(OV5_PYTHON).empty() || !Certificates::Get().ok) return false;
        return true;
    }
    ConnectionId ConnectTls(const std::string& host) {
        // The target fields are host, port, path and whether to use TLS; this connects over TLS to
        // the relay on /support.
        return OnLoop([&] { return m_Loop.ConnectClient({host, kRelayPort, "/support", true}, &m_Client); });
    }
    // Declared first, so it is destroyed last, after the poller and the recorders that refer to
    // it.
    ov5net::EventLoop m_Loop;
    Recorder m_Server{&m_Loop};
    Recorder m_Client;
    LoopPoller m_Poller{m_Loop};
};

TEST_F(ClientConnectionTest, APlainClientAndAServerOfTheSameLoopExchangeBothWays) {
    StartPolling();
    // Texts may be queued before the connection is open; they go out once it is.
    const ConnectionId client = OnLoop([&] {
        // Both ends run on m_Loop; the id returned is 0 when the target is refused.
        const ConnectionId id = m_Loop.ConnectClient({"127.0.0.1", kServerPort, "/", false}, &m_Client);
        m_Loop.SendText(id, Text("early"), ov5net::TextKind::kPlain);
        return id;
    });
    ASSERT_NE(client, 0u);
    ASSERT_TRUE(WaitFor([&] { return m_Server.Upgraded() != 0 && m_Client.Has("open " + std::to_string(client)); }));
    // The server end has a connection id of its own, taken from its "upgraded" event.
    const ConnectionId server = m_Server.Upgraded();
    ASSERT_TRUE(WaitFor([&] { return m_Server.Has("message " + std::to_string(server) + " early"); }));

    EXPECT_TRUE(OnLoop([&] {
        return m_Loop.SendText(server, Text("to client"), ov5net::TextKind::kPlain) &&
               m_Loop.SendText(client, Text("to server"), ov5net::TextKind::kPlain);
    }));
    ASSERT_TRUE(WaitFor([&] { return m_Client.Has("message " + std::to_string(client) + " to client"); }));
    ASSERT_TRUE(WaitFor([&] { return m_Server.Has("message " + std::to_string(server) + " to server"); }));
    EXPECT_EQ(OnLoop([&] { return m_Loop.PeerAddress(client); }), 0x7f000001u);

    // The client closes in order: both ends hear it once, and no failure.
    OnLoop([&] {
        m_Loop.CloseWebsocket(client);
        return true;
    });
    ASSERT_TRUE(WaitFor([&] { return m_Client.Has("closed " + std::to_string(client)); }));
    ASSERT_TRUE(WaitFor([&] { return m_Server.Has("closed " + std::to_string(server)); }));
    const std::string c = std::to_string(client);
    // The exact list shows there was no error event and that the close was heard only once.
    EXPECT_EQ(m_Client.Events(), (std::vector<std::string>{"open " + c, "message " + c + " to client", "closed " + c}))
        << (m_Client.Reasons().empty() ? "" : m_Client.Reasons()[0]);
}

TEST_F(ClientConnectionTest, ShutdownEndsClientConnectionsOpenOrNotWithoutAFailure) {
    StartPolling();
    const ConnectionId open = OnLoop([&] {
        return m_Loop.ConnectClient({"127.0.0.1", kServerPort, "/", false}, &m_Client);
    });
    ASSERT_TRUE(WaitFor([&] { return m_Client.Has("open " + std::to_string(open)) && m_Server.Upgraded() != 0; }));
    StopPolling();
    // Asked for, never polled again: still reported.
    const ConnectionId pending = m_Loop.ConnectClient({"127.0.0.1", kServerPort, "/", false}, &m_Client);
    m_Loop.Shutdown();
    EXPECT_EQ(m_Client.Events(),
              (std::vector<std::string>{"open " + std::to_string(open), "closed " + std::to_string(open),
                                        "closed " + std::to_string(pending)}));
    EXPECT_TRUE(m_Server.Has("closed " + std::to_string(m_Server.Upgraded())));
    // After Shutdown, new connects are refused with id 0.
    EXPECT_EQ(m_Loop.ConnectClient({"127.0.0.1", kServerPort, "/", false}, &m_Client), 0u);
}

TEST_F(ClientConnectionTest, UnusableTargetsGetNoIdAndARefusedConnectIsAnErrorWithoutOpen) {
    StartPolling();
    // Each of these is refused at once with id 0: an empty host, port 0, port 65536 beyond the
    // 16-bit range, and a path without a leading slash.
    const ov5net::ClientTarget unusable[] = {
        {"", kServerPort, "/", false},
        {"127.0.0.1", 0, "/", false},
        {"127.0.0.1", 65536, "/", false},
        {"127.0.0.1", kServerPort, "support", false},
    };
    for (const auto& target : unusable)
        EXPECT_EQ(OnLoop([&] { return m_Loop.ConnectClient(target, &m_Client); }), 0u) << target.port << target.path;
    // A null handler is refused with id 0 as well.
    EXPECT_EQ(OnLoop([&] { return m_Loop.ConnectClient({"127.0.0.1", kServerPort, "/", false}, nullptr); }), 0u);

    // Nothing listens on kServerPort + 1, so the connect fails: an error, then closed, and never
    // open.
    const ConnectionId id = OnLoop([&] {
        return m_Loop.ConnectClient({"127.0.0.1", kServerPort + 1, "/", false}, &m_Client);
    });
    ASSERT_TRUE(WaitFor([&] { return m_Client.Has("closed " + std::to_string(id)); }));
    EXPECT_EQ(m_Client.Events(),
              (std::vector<std::string>{"error " + std::to_string(id), "closed " + std::to_string(id)}));
}

TEST_F(ClientConnectionTest, OverTlsTheRelayOfATrustedAuthorityIsReachedAndClosesOnCue) {
    if (!RelayUsable()) GTEST_SKIP() << "needs python3-websockets and openssl";
    Relay relay("good");
    ASSERT_TRUE(relay.Ready());
    ASSERT_TRUE(m_Loop.AddTrustedCaFile(Certificates::Get().CaFile().string()));
    StartPolling();
    const ConnectionId id = ConnectTls("localhost");
    const std::string i = std::to_string(id);
    ASSERT_TRUE(WaitFor([&] { return m_Client.Has("open " + i) || m_Client.Has("closed " + i); }));
    ASSERT_TRUE(m_Client.Has("open " + i)) << (m_Client.Reasons().empty() ? "" : m_Client.Reasons()[0]);

    // The default bounds are those of a logged-in connection: a large text
    // goes out and comes back whole.
    const std::string large(2 * 1024 * 1024, 'L');
    // The relay sends back each text it gets and closes on "close". The events must therefore be
    // open, the two echoes and closed, with the 2 MiB text arriving whole.
    EXPECT_TRUE(OnLoop([&] {
        return m_Loop.SendText(id, Text("hello"), ov5net::TextKind::kPlain) &&
               m_Loop.SendText(id, Text(large), ov5net::TextKind::kPlain) &&
               m_Loop.SendText(id, Text("close"), ov5net::TextKind::kPlain);
    }));
    ASSERT_TRUE(WaitFor([&] { return m_Client.Has("closed " + i); }));
    EXPECT_EQ(m_Client.Events(), (std::vector<std::string>{"open " + i, "message " + i + " hello",
                                                           "message " + i + " " + large, "closed " + i}));
}

TEST_F(ClientConnectionTest, OverTlsAnUntrustedAuthorityOrAnotherHostNameIsRefused) {
    if (!RelayUsable()) GTEST_SKIP() << "needs python3-websockets and openssl";
    const struct {
        const char* certificate;
        bool trustTestAuthority;
        const char* host;
    } cases[] = {
        {"untrusted", true, "localhost"},  // signed by an authority nobody trusts
        {"elsewhere", true, "localhost"},  // trusted, but made out to another name
        {"good", false, "localhost"},      // the system's authorities alone do not know the test one
        {"good", true, "127.0.0.1"},       // the name is not the address the certificate is for
    };
    for (const auto& c : cases) {
        Relay relay(c.certificate);
        ASSERT_TRUE(relay.Ready()) << c.certificate;
        // Each case gets its own loop, polled here on the test thread, so it trusts the test
        // authority only when the case adds it.
        ov5net::EventLoop loop;
        if (c.trustTestAuthority) {
            ASSERT_TRUE(loop.AddTrustedCaFile(Certificates::Get().CaFile().string()));
        }
        Recorder client;
        const ConnectionId id = loop.ConnectClient({c.host, kRelayPort, "/", true}, &client);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // Polls until the close is heard or 5 seconds pass.
        while (!client.Has("closed " + std::to_string(id)) && std::chrono::steady_clock::now() < deadline)
            loop.Poll(10);
        EXPECT_EQ(client.Events(),
                  (std::vector<std::string>{"error " + std::to_string(id), "closed " + std::to_string(id)}))
            << c.certificate << " " << c.host;
        ASSERT_EQ(client.Reasons().size(), 1u);
        // The failure must come from certificate verification and not, for example, from a refused
        // connect.
        EXPECT_NE(client.Reasons()[0].find("certificate verify failed"), std::string::npos) << client.Reasons()[0];
        loop.Shutdown();
    }
}

TEST_F(ClientConnectionTest, TheMessageAndQueueBoundsApplyToClientConnections) {
    if (!RelayUsable()) GTEST_SKIP() << "needs python3-websockets and openssl";
    Relay relay("good");
    ASSERT_TRUE(relay.Ready());
    ASSERT_TRUE(m_Loop.AddTrustedCaFile(Certificates::Get().CaFile().string()));
    StartPolling();
    const ConnectionId echoed = ConnectTls("localhost");
    const ConnectionId queued = ConnectTls("localhost");
    OnLoop([&] {
        // Limits are set right after connecting, before either connection opens. The first figure
        // bounds incoming messages and the second the queue of outgoing text, as the checks below
        // show.
        m_Loop.SetWebsocketLimits(echoed, {1024, 64 * 1024});
        m_Loop.SetWebsocketLimits(queued, {64 * 1024, 4096});
        return true;
    });
    ASSERT_TRUE(WaitFor([&] {
        return m_Client.Has("open " + std::to_string(echoed)) && m_Client.Has("open " + std::to_string(queued));
    }));
    // The relay sends back a message above the bound: the connection ends with a failure.
    EXPECT_TRUE(OnLoop([&] {
        // 1024 is exactly the bound and passes; the relay's echo of 1025 characters is one over
        // and ends the connection.
        return m_Loop.SendText(echoed, Text(std::string(1024, 'e')), ov5net::TextKind::kPlain) &&
               m_Loop.SendText(echoed, Text(std::string(1025, 'f')), ov5net::TextKind::kPlain);
    }));
    ASSERT_TRUE(WaitFor([&] { return m_Client.Has("closed " + std::to_string(echoed)); }));
    EXPECT_TRUE(m_Client.Has("message " + std::to_string(echoed) + " " + std::string(1024, 'e')));
    EXPECT_TRUE(m_Client.Has("error " + std::to_string(echoed)));
    EXPECT_FALSE(m_Client.Has("message " + std::to_string(echoed) + " " + std::string(1025, 'f')));

    // A text beyond the queue bound is refused and drops the connection.
    EXPECT_FALSE(
        OnLoop([&] { return m_Loop.SendText(queued, Text(std::string(4097, 'q')), ov5net::TextKind::kPlain); }));
    ASSERT_TRUE(WaitFor([&] { return m_Client.Has("closed " + std::to_string(queued)); }));
    EXPECT_TRUE(m_Client.Has("error " + std::to_string(queued)));
}

// A listening port with a certificate: TLS clients and plain ones on the
// same port, each heard; with TLS only a plain client never gets a websocket.
TEST_F(ClientConnectionTest, AListeningPortWithACertificateTakesTlsAndPlainClientsUnlessTlsOnly) {
    if (!Certificates::Get().ok) GTEST_SKIP() << "needs openssl";
    const fs::path dir = Certificates::Get().dir;
    ASSERT_TRUE(m_Loop.AddTrustedCaFile(Certificates::Get().CaFile().string()));
    StartPolling();
    // Runs once with plain clients allowed and once with TLS only, each time on a fresh server
    // loop.
    for (const bool only : {false, true}) {
        ov5net::EventLoop server;
        Recorder served(&server);
        ASSERT_EQ(server.UseServerTls({(dir / "good.pem").string(), (dir / "good.key").string(), only}),
                  ov5net::ServerTlsError::kNone);
        ASSERT_TRUE(server.Listen("127.0.0.1", kRelayPort, &served));
        LoopPoller poller(server);
        poller.Start();
        // Matches on the end of the event, because server-side ids are not known here: "message 7
        // sealed" ends with "sealed".
        const auto heard = [&](const std::string& text) {
            for (const std::string& event : served.Events()) {
                if (event.rfind("message ", 0) == 0 && event.size() > text.size() &&
                    event.compare(event.size() - text.size(), text.size(), text) == 0)
                    return true;
            }
            return false;
        };
        const ConnectionId tls = OnLoop([&] {
            const ConnectionId id = m_Loop.ConnectClient({"localhost", kRelayPort, "/", true}, &m_Client);
            m_Loop.SendText(id, Text("sealed"), ov5net::TextKind::kPlain);
            return id;
        });
        const ConnectionId plain = OnLoop([&] {
            const ConnectionId id = m_Loop.ConnectClient({"127.0.0.1", kRelayPort, "/", false}, &m_Client);
            m_Loop.SendText(id, Text("in clear"), ov5net::TextKind::kPlain);
            return id;
        });
        const std::string t = std::to_string(tls), p = std::to_string(plain);
        ASSERT_TRUE(WaitFor([&] { return heard("sealed"); })) << only;
        EXPECT_TRUE(m_Client.Has("open " + t)) << only;
        // Both ends name the certificate the port was given.
        const ConnectionId accepted = served.SenderOf("sealed");
        // The server loop's TlsEndPoint is read on that loop's own poller thread.
        const std::string endPoint = poller.OnLoop([&] { return server.TlsEndPoint(accepted); });
        // Both ends must give the SHA-256 of the certificate's DER form, which FileEndPoint works
        // out.
        EXPECT_EQ(endPoint, FileEndPoint(dir / "good.pem"));
        EXPECT_EQ(OnLoop([&] { return m_Loop.TlsEndPoint(tls); }), endPoint);
        if (only) {
            ASSERT_TRUE(WaitFor([&] { return m_Client.Has("closed " + p); }));
            // With TLS only, the plain client gets an error and closes without ever opening.
            EXPECT_TRUE(m_Client.Has("error " + p));
            EXPECT_FALSE(m_Client.Has("open " + p));
            // The owner of the port hears of it, so that it can say why.
            EXPECT_TRUE(WaitFor([&] { return served.Has("refused " + std::to_string(0x7f000001u)); }));
        } else {
            ASSERT_TRUE(WaitFor([&] { return heard("in clear"); }));
            EXPECT_TRUE(m_Client.Has("open " + p));
            // A plain connection has an empty end point on both ends.
            EXPECT_EQ(poller.OnLoop([&] { return server.TlsEndPoint(served.SenderOf("in clear")); }), "");
            EXPECT_EQ(OnLoop([&] { return m_Loop.TlsEndPoint(plain); }), "");
        }
        OnLoop([&] {
            m_Loop.CloseWebsocket(tls);
            m_Loop.CloseWebsocket(plain);
            return true;
        });
        ASSERT_TRUE(WaitFor([&] { return m_Client.Has("closed " + t) && m_Client.Has("closed " + p); }));
        // The server loop stops polling and shuts down before it leaves scope, in the same order
        // the fixture keeps for m_Loop.
        poller.Stop();
        server.Shutdown();
    }
}

// A port without a certificate of its own makes one at start: a client
// that proves its peer itself reaches it over TLS, both ends naming the same
// end point; a client that wants an authority's word for the peer is refused;
// every port makes a key and certificate of its own.
TEST_F(ClientConnectionTest, APortWithACertificateOfItsOwnTakesClientsThatProveItOverTheEndPoint) {
    StartPolling();
    std::string endPoints[2];
    for (std::string& endPoint : endPoints) {
        ov5net::EventLoop server;
        Recorder served(&server);
        // Each pass makes a new key and certificate, so the two passes name different end points.
        ASSERT_TRUE(server.UseOwnServerTls());
        ASSERT_TRUE(server.Listen("127.0.0.1", kRelayPort, &served));
        LoopPoller poller(server);
        poller.Start();
        ov5net::ClientTarget proven{"127.0.0.1", kRelayPort, "/", true};
        // provenByOwner leaves the proof of the peer to the connection's owner, who can read
        // TlsEndPoint. The second client, without it, is refused because no authority signed the
        // made certificate.
        proven.provenByOwner = true;
        const ConnectionId bound = OnLoop([&] {
            const ConnectionId id = m_Loop.ConnectClient(proven, &m_Client);
            m_Loop.SendText(id, Text("bound"), ov5net::TextKind::kPlain);
            return id;
        });
        const ConnectionId checked = OnLoop([&] {
            return m_Loop.ConnectClient({"127.0.0.1", kRelayPort, "/", true}, &m_Client);
        });
        ASSERT_TRUE(WaitFor([&] { return served.SenderOf("bound") != 0; }));
        ASSERT_TRUE(WaitFor([&] { return m_Client.Has("closed " + std::to_string(checked)); }));
        EXPECT_TRUE(m_Client.Has("error " + std::to_string(checked)));
        EXPECT_FALSE(m_Client.Has("open " + std::to_string(checked)));
        endPoint = OnLoop([&] { return m_Loop.TlsEndPoint(bound); });
        // 64 lowercase hex digits, the hex length of a SHA-256 digest.
        EXPECT_EQ(endPoint.size(), 64u) << endPoint;
        EXPECT_EQ(endPoint.find_first_not_of("0123456789abcdef"), std::string::npos) << endPoint;
        EXPECT_EQ(poller.OnLoop([&] { return server.TlsEndPoint(served.SenderOf("bound")); }), endPoint);
        OnLoop([&] {
            m_Loop.CloseWebsocket(bound);
            return true;
        });
        ASSERT_TRUE(WaitFor([&] { return m_Client.Has("closed " + std::to_string(bound)); }));
        poller.Stop();
        server.Shutdown();
    }
    EXPECT_NE(endPoints[0], endPoints[1]);
}

// The fake's side of client connections, which unit tests of links rely on.
TEST(FakeTransportClientTest, TheTestPlaysTheFarEndOfClientConnections) {
    ov5test::FakeTransport transport;
    Recorder owner;
    // As on the real loop, an empty host is refused with id 0.
    EXPECT_EQ(transport.ConnectClient({"", 2024, "/", true}, &owner), 0u);
    const ConnectionId id = transport.ConnectClient({"relay.test", 2024, "/", true}, &owner);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(transport.Clients(), std::vector<ConnectionId>{id});
    EXPECT_EQ(transport.TargetOf(id).host, "relay.test");
    EXPECT_TRUE(transport.TargetOf(id).tls);
    // Text sent before open is accepted and held; TakeSent returns it later.
    EXPECT_TRUE(transport.SendText(id, Text("early"), ov5net::TextKind::kPlain));
    const std::string i = std::to_string(id);

    // No message event for this text shows in the events checked below.
    transport.Deliver(id, "before open");  // the far end cannot speak before it accepted
    transport.OpenClient(id);
    transport.Deliver(id, "hi");
    EXPECT_EQ(transport.TakeSent(id), std::vector<std::string>{"early"});
    // A message bound of 4 makes the 8-character "too long" one that fails, so error and closed
    // follow.
    transport.SetWebsocketLimits(id, {4, 64});
    transport.Deliver(id, "too long");
    transport.Poll(0);
    EXPECT_EQ(owner.Events(),
              (std::vector<std::string>{"open " + i, "message " + i + " hi", "error " + i, "closed " + i}));

    // A failure before opening, and an orderly close by the owner.
    const ConnectionId failing = transport.ConnectClient({"relay.test", 2024, "/", true}, &owner);
    transport.FailClient(failing, "certificate verify failed");
    // The reason is readable at once, before any Poll.
    EXPECT_EQ(owner.Reasons().back(), "certificate verify failed");
    const ConnectionId closing = transport.ConnectClient({"relay.test", 2024, "/", true}, &owner);
    transport.OpenClient(closing);
    transport.CloseWebsocket(closing);
    // CloseRequested reports that the owner asked to close this connection.
    EXPECT_TRUE(transport.CloseRequested(closing));
    transport.Poll(0);
    const std::string f = std::to_string(failing);
    const std::string c = std::to_string(closing);
    const auto events = owner.Events();
    // The first four events belong to the first connection, so only the rest are compared.
    EXPECT_EQ(std::vector<std::string>(events.begin() + 4, events.end()),
              (std::vector<std::string>{"error " + f, "closed " + f, "open " + c, "closed " + c}));
}

}  // namespace
