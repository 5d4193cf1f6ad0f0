#pragma once
// The server's HTTP listener: front-end files from the web root, websocket
// clients admitted by the challenge login, every outgoing websocket text, and
// the web thread that pushes configuration changes to the clients.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BaseThread.h"
#include "OV5config.h"
#include "OV5configHooks.h"
#include "OV5connection.h"
#include "OV5loginLimiter.h"
#include "OV5monitoring.h"
#include "OV5originCheck.h"
#include "OV5net.h"
#include "OV5remoteLink.h"
#include "OV5slaveRegistry.h"
#include "OV5transport.h"
#include "OV5webSettings.h"
#include "jsJson.h"

class OV5webserver;

// What the configuration command protocol does with the clients' traffic.
// The web server calls it on the web thread only. The defaults answer a new
// connection with its access level and ignore everything else.
class OV5commandProtocol {
public:
    virtual ~OV5commandProtocol() = default;
    // A received document of an authenticated connection: one message or an array of them.
    virtual void OnWebsocketCommand(rapidjson::Value& /*document*/, OV5connection* /*connection*/) {}
    // A large document, on the thread that parsed it aside before it reaches
    // OnWebsocketCommand: false refuses it whole with error 2 at `where`,
    // saying `why`. It sees the document only, never the tree.
    virtual bool CheckLargeMessage(const rapidjson::Value& /*document*/, std::string& /*where*/, std::string& /*why*/) {
        return true;
    }
    // After a successful login.
    virtual void OnNewWebsocketConnection(OV5connection* connection);
    // A logged-in connection that had no slot got one: what it missed
    // meanwhile comes as a whole tree.
    virtual void OnConnectionRefresh(OV5connection* /*connection*/) {}
    // Before the connection object is destroyed.
    virtual void OnWebsocketConnectionClose(OV5connection* /*connection*/) {}
    // The connection gave up slot `index` (for a client that proved a
    // password) and is closed: what it subscribed to there ends now.
    virtual void OnConnectionSlotLost(OV5connection* /*connection*/, int /*index*/) {}
    // Once per round of the web thread.
    virtual void OnWebsocketInterval() {}
    // After each interval, for every occupied slot of the connection table.
    virtual void OnWebsocketConnectionLevelCheck(OV5connection* /*connection*/) {}
};

// A websocket client of this server.
class OV5webserverConnection : public OV5connection {
public:
    // A new connection has no slot: it gets one at login.
    OV5webserverConnection(OV5webserver& server, ov5net::ConnectionId id, unsigned ip);
    ~OV5webserverConnection() override;
    OV5webserverConnection(const OV5webserverConnection&) = delete;
    OV5webserverConnection& operator=(const OV5webserverConnection&) = delete;

    void SendData(const char* text, unsigned length) override;
    void SendData(jsStringBuffer& buffer) override;
    void SendConnectionData(bool complete) override;
    void close() override;
    unsigned GetIp() override { return m_Ip; }
    void CRA(const rapidjson::Value& document) override;
    int ConnectionIndex() override { return m_Index; }
    OV5configAccessLevel* GetAccessLevel() override;
    OV5clientType ConnectionType() override { return m_ClientType; }
    bool IsAuthenticated() override { return m_Authenticated; }
    void SendCommand(const char* type) override;
    bool MayCheckPasswords() override;
    void PasswordsChecked(const OV5loginOutcome& outcome) override;
    bool ProvedConfigPassword() override { return m_ProvedConfigPassword; }

    ov5net::ConnectionId Id() const { return m_Id; }
    // Queues a text that other connections may share.
    void SendShared(std::shared_ptr<const std::string> text, ov5net::TextKind kind = ov5net::TextKind::kPlain);
    // The web server's table gives and takes the slot (web thread, table mutex).
    void SetIndex(int index) { m_Index = index; }
    // True once the server decided to end the connection.
    bool IsClosing() const { return m_Closing; }
    // True once the connection has waited longer than `timeout` for its login.
    bool LoginOverdue(std::chrono::steady_clock::time_point now, std::chrono::milliseconds timeout) const;
    // Logged in and more than the public challenge key behind it: a password
    // of this configuration proved, a slave server's proof, or admin access
    // (which, while no admin password is set, everybody has: there is
    // nothing to prove). The bounds of unproved clients do not apply to it.
    bool IsProved() const;
    void MarkProved() { m_PasswordProved = true; }
    // When the client last sent a message (or logged in).
    void Touch(std::chrono::steady_clock::time_point now) { m_LastMessage = now; }
    std::chrono::steady_clock::time_point LastMessage() const { return m_LastMessage; }

private:
    // A server logging in as a slave passes through kSlaveProofExpected:
    // this server has proved it knows the configuration password and waits
    // for the slave's proof.
    enum State { kNew = 0, kChallengeSent = 1, kDone = 2, kSlaveProofExpected = 3 };

    void SendChallenge();
    void CheckAnswer(const rapidjson::Value& document);
    void AnswerSlave(const rapidjson::Value& answer);
    void CheckSlaveProof(const rapidjson::Value& document);
    // A slave's login is refused for the reason given (logged and told to the
    // front ends): it may answer the challenge again.
    void RefuseSlave(const std::string& reason);
    // The slave's proof may be checked now; when not (its address waits after
    // wrong ones), the slave is refused as for a wrong one.
    bool MaySlaveBeChecked();
    void CompleteLogin();

    OV5webserver& m_Server;
    const ov5net::ConnectionId m_Id;
    int m_Index = -1;
    const unsigned m_Ip;
    const std::chrono::steady_clock::time_point m_Created;
    int m_State = kNew;
    int m_Challenge = 0;
    OV5clientType m_ClientType = OV5clientType::kNone;
    bool m_Authenticated = false;
    bool m_PasswordProved = false;
    bool m_Closing = false;
    std::chrono::steady_clock::time_point m_LastMessage;
    std::unique_ptr<OV5configAccessLevel> m_AccessLevel;
    // A slave's login while its proof is awaited.
    std::string m_SlaveUserName;
    std::string m_SlaveVersion;
    std::string m_SlaveNonce;
    std::string m_MasterNonce;
    bool m_ProvedConfigPassword = false;
};

// A text for OV5webserver::SendToWebsocket, made once and shared by every
// connection it goes to.
std::shared_ptr<const std::string> OV5sharedText(const jsStringBuffer& buffer);
std::shared_ptr<const std::string> OV5sharedText(std::string text);

class OV5webserver : public BaseThread, public OV5messageSink, public OV5accessHooks, private ov5net::EventHandler {
public:
    static constexpr int kConnectionSlots = 10;
    static_assert(OV5unprovedBounds::kMaxSlots < kConnectionSlots, "unproved clients leave a slot to proved ones");
    // Longest wait of one poll of the event loop; the periodic work runs after each.
    static constexpr int kPollMs = 100;
    // A websocket that has not completed the challenge login by then is closed,
    // so idle sockets cannot hold the connection slots.
    static constexpr int kLoginTimeoutMs = 30000;
    // Texts longer than this are announced with "[CONFIG] loading".
    static constexpr unsigned kLoadingThreshold = 60000;
    // Bounds of a websocket until it has logged in: the challenge answer is
    // tiny, so a larger message closes the connection before the server
    // holds or parses much of it, and little is ever queued towards it.
    static constexpr std::size_t kLoginMessageBytes = 4 * 1024;
    static constexpr std::size_t kLoginSendQueueBytes = 64 * 1024;
    // A logged-in client that proved no password may only log in, out and
    // ask for levels: small messages as before login. It still receives the
    // whole configuration, so its send queue is that of every client.
    static constexpr std::size_t kUnprovedMessageBytes = 16 * 1024;
    // The shared receive buffer and parser keep at most this much between
    // messages; a larger message's memory is given back once it is handled.
    static constexpr std::size_t kKeptReceiveBytes = 256 * 1024;
    // A logged-in connection's messages from this size on are parsed and
    // checked on a thread of their own (OV5commandProtocol::CheckLargeMessage),
    // so that a large message holds up its own connection only: the web
    // thread goes on answering the others, logins included, and runs the
    // message once it is parsed and accepted.
    static constexpr std::size_t kParseAsideBytes = 1024 * 1024;
    // What a connection may send meanwhile (held, to run in order after it);
    // a connection that sends more is closed.
    static constexpr std::size_t kMaxHeldBehindBytes = 16 * 1024 * 1024;
    // All connections together: the large messages taken in and not yet run,
    // and what their connections sent meanwhile; one message of the largest
    // size and more besides. Beyond, a large message is refused with error 2
    // (the front end may send it again) and a held one closes its connection.
    static constexpr std::size_t kMaxAsideBytes = ov5net::kMaxWebsocketMessageBytes + 128 * 1024 * 1024;

    // The time the login time-out and the periodic work are measured with.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    OV5webserver();
    explicit OV5webserver(Clock clock);
    ~OV5webserver() override;

    // Serves the configuration root over the transport: listens for HTTP on
    // 0.0.0.0 at the port and starts the web thread; 0, or -1 when listening
    // fails (typically the port is taken) or the server runs. The server owns
    // the transport from here on and ends it in Stop.
    int Initialize(OV5config& config, std::unique_ptr<ov5net::Transport> transport, const std::string& webRoot,
                   int port);
    // The same without the web thread: the calling thread is the web thread
    // and drives the server with RunRound.
    int Open(OV5config& config, std::unique_ptr<ov5net::Transport> transport, const std::string& webRoot, int port);
    // One round of the web thread: the transport's events (waiting at most
    // maxWaitMs for the first), then the periodic work.
    void RunRound(int maxWaitMs);
    // Ends the web thread and every connection.
    void Stop();
    void Worker() override;
    bool IsRunning() const { return !m_Stop.load(); }

    // A text to one connection (when it is authenticated and has configuration
    // access) or, without a connection, to every such connection in the table,
    // queued as it is for each, without a copy (OV5sharedText makes one). Texts
    // longer than kLoadingThreshold are announced with "[CONFIG] loading"
    // first; a missing or empty text is not sent. Any thread.
    void SendToWebsocket(std::shared_ptr<const std::string> text, OV5connection* connection);
    // To every connection in the table as SendToWebsocket does, each given
    // the text of its view (OV5seesPasswordHashes). Any thread.
    void SendViews(std::shared_ptr<const std::string> withHashes, std::shared_ptr<const std::string> withoutHashes);
    void SendLoading(OV5connection* connection, unsigned length);

    // First empty slot of the connection table, or -1.
    int GetFreeConnectionIndex() const;
    // Set the flags of every authenticated connection in the table and tell
    // each client. Any thread. SetAllAdminAccess also serves the settings
    // (OV5accessHooks) while the server runs.
    void SetAllAdminAccess(bool on) override;
    void SetAllConfigAccess(bool on);
    void SetAllAccess(bool config, bool admin);

    // Pages of the server's own origin may open a websocket, and those of the
    // origins listed here ("*": any); a websocket request from any other
    // origin is refused with 403. Requests without an Origin header (clients
    // that are not browsers) are not affected. Set before the server starts.
    void SetAllowedOrigins(std::vector<std::string> origins) { m_Origins.listed = std::move(origins); }
    // The names this machine goes by, lower case (OV5ownHostNames); pages
    // served under them are the server's own.
    void SetOwnHostNames(std::vector<std::string> names) { m_Origins.ownNames = std::move(names); }

    // How wrong passwords are limited, and the bounds of logged-in clients
    // that proved no password. Set before the server starts.
    void SetLoginLimits(const OV5loginLimits& limits) { m_LoginLimiter = OV5loginLimiter(limits); }
    void SetUnprovedBounds(const OV5unprovedBounds& bounds) { m_Unproved = bounds; }

    // Installs the command protocol (null brings the defaults back).
    void SetCommandProtocol(OV5commandProtocol* protocol) { m_Protocol = protocol; }
    OV5commandProtocol& Protocol();
    void SetSlaveRegistry(OV5slaveRegistry* registry) { m_SlaveRegistry = registry; }
    OV5slaveRegistry& SlaveRegistry();

    // The cloud relay service the remote-support link reaches over verified
    // TLS. Set before the server starts.
    void SetCloudService(const std::string& host, int port) { m_RemoteLink.SetService(host, port); }
    // The remote-support link; the command protocol's "[SUPPORT] close remote" goes to it.
    OV5remoteLink& RemoteLink() { return m_RemoteLink; }

    // ---- monitoring: GET /healthz and GET /metrics, set before the server starts ----
    // Off by default: /metrics is then not found.
    void SetMetricsEnabled(bool on) { m_MetricsEnabled = on; }
    // The threads /healthz watches besides the web thread, each with what
    // tells when it last ticked.
    using TickSource = std::function<std::chrono::steady_clock::time_point()>;
    void SetMonitoredThreads(std::vector<std::pair<std::string, TickSource>> threads) {
        m_MonitoredThreads = std::move(threads);
    }
    // The web port's certificate (with TLS): /healthz warns while the time
    // lies outside it, in seconds since the epoch.
    void SetCertificateValidity(long long notBefore, long long notAfter) {
        m_Certificate = std::pair<long long, long long>(notBefore, notAfter);
    }

    // The configuration root's error texts (OV5messageSink). Any thread.
    void SendText(OV5connection* connection, const std::string& text) override;

    // ---- for the connections ----
    OV5config& Config() { return *m_Config; }
    std::chrono::steady_clock::time_point Now() const { return m_Clock(); }
    void QueueText(ov5net::ConnectionId id, std::shared_ptr<const std::string> text, ov5net::TextKind kind);
    // The connection passed the challenge: it gets a slot when one is free
    // (within the bounds of unproved clients) and the bounds of a logged-in
    // client.
    void OnLogin(OV5webserverConnection* connection);
    // Guessing of passwords, per peer address and in all (web thread): may a
    // password of the connection be checked now; what the checks of one
    // login request came to; one wrong password (`which` names it for the
    // log); one password refused unchecked.
    bool MayCheckPasswords(OV5webserverConnection& connection);
    void OnPasswordsChecked(OV5webserverConnection& connection, const OV5loginOutcome& outcome);
    void OnPasswordWrong(OV5webserverConnection& connection, const char* which);
    void OnPasswordRefused(OV5webserverConnection& connection);
    void CloseConnection(ov5net::ConnectionId id);
    bool OnWebThread() const;
    // Runs `work` on the web thread: at once when called there or when the
    // server is not running, else posted to the event loop.
    void RunOnWebThread(std::function<void()> work);
    // Runs `work` on the web thread later, even when called there (for callers
    // that hold locks the work takes); dropped when the server is not running.
    void PostToWebThread(std::function<void()> work);

    // ---- links to other servers, polled by the web thread ----
    // Web thread: a websocket client connection whose events go to `handler`
    // (which outlives it); 0 when the server does not run or the target is
    // unusable. Texts go out with QueueText; CloseConnection ends it.
    // This server's address of a connection (web thread); 0 when unknown.
    unsigned LocalAddress(ov5net::ConnectionId id) const;
    // The connection's TLS end point (ov5net::Transport::TlsEndPoint); empty
    // for a plain one (web thread).
    std::string TlsEndPoint(ov5net::ConnectionId id) const;
    ov5net::ConnectionId ConnectClient(const ov5net::ClientTarget& target, ov5net::EventHandler* handler);
    // The event loop, for the remote-support link (web thread); null once stopped.
    ov5net::Transport* Loop() { return m_Loop.get(); }
    // A connection that reached the server another way (a remote-support
    // client) takes a slot of the table like a local one; -1 when none is
    // free. Its owner gives the slot back before the connection goes. Web thread.
    int AddForeignConnection(OV5connection* connection);
    void RemoveForeignConnection(OV5connection* connection);

    // Bytes the shared receive buffer and parser hold between messages.
    std::size_t HeldReceiveBytes();

private:
    void OnHttpRequest(ov5net::ConnectionId id, const ov5net::HttpRequest& request) override;
    void OnWebsocketMessage(ov5net::ConnectionId id, const char* data, std::size_t size) override;
    void OnWebsocketClosed(ov5net::ConnectionId id) override;
    void OnWebsocketError(ov5net::ConnectionId id, const std::string& reason) override;
    void OnPlainConnectionRefused(unsigned peer) override;

    void OnNewWebsocket(ov5net::ConnectionId id);
    // Parses a message on the web thread and runs it (or the login step).
    void HandleMessage(OV5webserverConnection* connection, const char* data, std::size_t size);
    // Error 2 to the connection alone, as a command's refusal.
    void RefuseMessage(OV5webserverConnection* connection, const std::string& where, const std::string& why);
    // Receive mutex held.
    void ReleaseLargeReceive();
    // ---- large messages, parsed aside ----
    // Web thread: hands the message to the parsing thread (started at the first).
    void ParseAside(ov5net::ConnectionId id, std::string text);
    void ParseAsideWorker();
    // Web thread: runs a message parsed aside (or refuses it), then what its
    // connection sent meanwhile.
    void OnParsedAside(ov5net::ConnectionId id, std::size_t size, const std::shared_ptr<jsonHandler>& document,
                       bool parsed, const std::string& where, const std::string& why);
    // Web thread: forgets what the connection sent while its message was parsed.
    void DropHeldBehind(ov5net::ConnectionId id);
    // Ends a parse under way, drops the waiting ones and joins the thread.
    void StopParseAside();
    bool OriginAllowed(ov5net::ConnectionId id, const ov5net::HttpRequest& request);
    // The first free slot (table mutex held), or -1.
    int FreeSlot() const;
    // Gives free slots to logged-in connections that have none, those that
    // proved a password first, each oldest first, and sends each the whole
    // tree it missed.
    void FillFreeSlots();
    // A slot for a logged-in connection that has none: a free one within the
    // bounds of unproved clients, or, for a proved one when none is free,
    // the slot of the unproved client that has been silent longest, which is
    // closed. False when it got none.
    bool TakeSlot(OV5webserverConnection* connection);
    // Whether an unproved connection may take a free slot (table mutex held).
    bool UnprovedMayTakeSlot(OV5webserverConnection* connection) const;
    // The own connection in a slot that proved nothing and has been silent
    // longest (table mutex held); null when there is none.
    OV5webserverConnection* LongestSilentUnproved() const;
    // The message bound the connection's proof (or none) allows; a proved
    // connection without a slot takes one.
    void ApplyProof(OV5webserverConnection* connection);
    void ApplyMessageBound(OV5webserverConnection* connection);
    void ServeRequest(ov5net::ConnectionId id, const ov5net::HttpRequest& request);
    // The answer to /healthz, or to /metrics when on; null for other requests.
    std::shared_ptr<const std::string> MonitoringAnswer(const ov5net::HttpRequest& request);
    ov5monitoring::Figures GatherFigures();
    int Listen(OV5config& config, std::unique_ptr<ov5net::Transport> transport, const std::string& webRoot, int port);
    void PeriodicWork();
    // Closes the connections that have not logged in within the time-out,
    // and the logged-in ones that proved nothing and stayed silent too long.
    void CloseOverdueLogins(std::chrono::steady_clock::time_point now);
    void SendShared(std::shared_ptr<const std::string> text, OV5connection* connection);
    void Broadcast(const std::shared_ptr<const std::string>& withHashes,
                   const std::shared_ptr<const std::string>& withoutHashes);
    void SendToConnection(const std::shared_ptr<const std::string>& text, OV5connection* connection);
    void Deliver(const std::shared_ptr<const std::string>& text, OV5connection* connection);
    // "[CONFIG] loading" before a text of `length` bytes; `followed` when the
    // text goes to the connection right after it.
    void Announce(OV5connection* connection, unsigned length, bool followed);
    static bool HasConfigAccess(OV5connection* connection);
    void SetAccessOnWebThread(int config, int admin);
    OV5webserverConnection* FindConnection(ov5net::ConnectionId id) const;
    OV5webserverConnection* FindConnection(const OV5connection* connection) const;

    const Clock m_Clock;
    std::chrono::steady_clock::time_point m_LastRound;  // web thread only
    OV5config* m_Config = nullptr;                      // set while the server runs
    std::atomic<bool> m_Stop{true};
    std::promise<void> m_Started;  // kept by the web thread once it runs
    // The thread that may touch the loop: the web thread while it runs, the
    // stopping thread while the connections are closed.
    std::atomic<std::thread::id> m_LoopOwner{};
    std::string m_WebRoot;
    std::string m_ExtraHeaders;
    OV5originPolicy m_Origins;
    std::optional<std::pair<long long, long long>> m_Certificate;
    // Refused origins already printed, so that a page retrying in a loop
    // does not fill the log; bounded.
    std::set<std::string> m_RefusedOrigins;
    OV5loginLimiter m_LoginLimiter;  // web thread
    OV5unprovedBounds m_Unproved;

    // The loop and its connections belong to the web thread; other threads
    // only post to it, under this mutex, which Stop takes before the loop goes.
    mutable std::mutex m_LoopMutex;
    std::unique_ptr<ov5net::Transport> m_Loop;

    std::mutex m_ReceiveMutex;  // guards the shared parser and receive buffer
    jsonHandler m_Parser;
    std::vector<char> m_ReceiveBuffer;

    // Connections with a message parsed aside, each with what it sent since,
    // and the bytes of all those messages (web thread only).
    struct HeldBehind {
        std::size_t bytes = 0;
        std::deque<std::string> messages;
    };
    std::map<ov5net::ConnectionId, HeldBehind> m_ParsingAside;
    std::size_t m_AsideBytes = 0;
    struct AsideJob {
        ov5net::ConnectionId id = 0;
        std::shared_ptr<std::string> text;
        std::size_t size = 0;
    };
    std::mutex m_AsideMutex;  // guards the jobs and the thread; the flag is set under it
    std::condition_variable m_AsideWake;
    std::deque<AsideJob> m_AsideJobs;
    // Set by Stop; the parse under way reads it as it goes.
    std::atomic<bool> m_AsideStop{false};
    std::thread m_AsideThread;

    // Written by the web thread only, under the table mutex; other threads
    // read under it.
    mutable std::mutex m_TableMutex;
    std::map<ov5net::ConnectionId, std::unique_ptr<OV5webserverConnection>> m_Connections;
    OV5connection* m_Slots[kConnectionSlots] = {};

    // Connections of other owners in the table, each with a serial of its
    // own so that a text posted for one never reaches a later one at the
    // same address (table mutex).
    std::map<OV5connection*, std::uint64_t> m_Foreign;
    std::uint64_t m_ForeignSerial = 0;

    // When a plain connection from each address was last told of in the log
    // (web thread).
    static constexpr auto kRefusalLogInterval = std::chrono::minutes(1);
    static constexpr std::size_t kMaxRefusalsRemembered = 1024;
    std::map<unsigned, std::chrono::steady_clock::time_point> m_PlainRefusalsTold;

    bool m_MetricsEnabled = false;
    std::vector<std::pair<std::string, TickSource>> m_MonitoredThreads;
    // Websocket traffic: messages received, texts queued to send.
    std::atomic<std::uint64_t> m_MessagesIn{0};
    std::atomic<std::uint64_t> m_BytesIn{0};
    std::atomic<std::uint64_t> m_MessagesOut{0};
    std::atomic<std::uint64_t> m_BytesOut{0};
    // Wrong passwords, and passwords refused unchecked while their address waited.
    std::atomic<std::uint64_t> m_LoginFailures{0};
    std::atomic<std::uint64_t> m_LoginsRefused{0};

    std::atomic<OV5commandProtocol*> m_Protocol{nullptr};
    std::atomic<OV5slaveRegistry*> m_SlaveRegistry{nullptr};
    OV5remoteLink m_RemoteLink{*this};
};

// Whether the connection's view of the configuration shows the stored
// password hashes: with admin access, and for a slave server that proved a
// configuration password, which holds the configuration as its master does.
bool OV5seesPasswordHashes(OV5connection* connection);

// "[CONNECTION] complete" (or update) with the connection's access level.
std::string OV5connectionDataText(OV5configAccessLevel& level, bool complete);

// Message envelope of every websocket text: "[\n{ \"type\":\"<type>\",\"payload\":<payload>}\n]".
std::string OV5websocketMessage(const std::string& type, const std::string& payload);
