#pragma once
// A transport without sockets for tests of a server: the test opens
// connections, hands in requests and websocket messages, closes from the
// peer's side and reads back what the server answered and sent.
//
// The test's thread plays the polling thread: the Deliver and Close calls run
// the server's handlers at once, so the server must be driven by hand (not by
// a thread of its own) while they are used. Post may come from any thread;
// posted work runs on the next Poll, and so does the report of a close the
// server asked for, as a well-behaved peer answers it at once.
//
// Client connections (ConnectClient) are recorded with their target; the test
// plays the far end: it opens or fails them, delivers messages on them, reads
// what was sent and closes them, with the same calls as for upgraded ones.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "OV5net.h"

namespace ov5test {

// The answer to one HTTP request.
struct HttpAnswer {
    enum class Kind { kNone, kWebsocket, kFile, kRaw };
    Kind kind = Kind::kNone;
    std::string file;          // kFile: the file the target named (canonical path)
    std::string extraHeaders;  // kFile
    std::string raw;           // kRaw: the whole response, also the one sent for a file that was not found
};

class FakeTransport : public ov5net::Transport {
public:
    static constexpr unsigned kLoopback = 0x7f000001;

    FakeTransport() = default;
    ~FakeTransport() override = default;
    FakeTransport(const FakeTransport&) = delete;
    FakeTransport& operator=(const FakeTransport&) = delete;

    // A transport for the server to own that acts on this one, so that the
    // test keeps reading it after the server let go of it.
    std::unique_ptr<ov5net::Transport> Handle();

    // ---- the test's side ----
    // The next Listen fails, as when the port is taken.
    void RefuseListen(bool refuse) { m_RefuseListen = refuse; }
    bool Listening() const { return m_Handler != nullptr && !m_ShutDown; }
    bool IsShutDown() const { return m_ShutDown; }
    int ListenPort() const { return m_Port; }
    const std::string& ListenAddress() const { return m_Address; }
    // Polls so far, and the wait the last one was allowed. Any thread.
    int Polls() const;
    int LastPollWaitMs() const;

    // A new connection from the peer address.
    ov5net::ConnectionId Connect(unsigned peer = kLoopback);
    // Hands the request to the server and returns its answer; a connection
    // that is not upgraded ends with it.
    HttpAnswer Deliver(ov5net::ConnectionId id, const ov5net::HttpRequest& request);
    // A GET of the target with the header lines ("Name: value\r\n") on a connection of its own.
    HttpAnswer Get(const std::string& target, const std::string& headerLines = std::string());
    // Connects and asks for a websocket, with the extra header lines
    // ("Name: value\r\n"); the id, or 0 when the server did not upgrade.
    ov5net::ConnectionId ConnectWebsocket(unsigned peer = kLoopback, const std::string& headerLines = std::string());
    // The answer the last websocket request got (the refusal when there was no upgrade).
    const HttpAnswer& LastWebsocketAnswer() const { return m_LastWebsocketAnswer; }
    // One websocket message from the peer. One above the connection's
    // message bound drops the connection instead, as the real loop does.
    void Deliver(ov5net::ConnectionId id, const std::string& message);
    // The peer ends the connection.
    void CloseFromPeer(ov5net::ConnectionId id);

    // Texts the server sent on the connection since the last call.
    std::vector<std::string> TakeSent(ov5net::ConnectionId id);
    // True once the server asked to close the websocket (or it was dropped).
    bool CloseRequested(ov5net::ConnectionId id) const;
    // True while the connection exists (a close is reported on the next Poll).
    bool IsOpen(ov5net::ConnectionId id) const { return m_Connections.count(id) != 0; }
    // The bounds the server gave the websocket (the loop's defaults until then).
    ov5net::WebsocketLimits Limits(ov5net::ConnectionId id) const;

    // Client connections asked for so far, in order (also those that ended).
    const std::vector<ov5net::ConnectionId>& Clients() const { return m_Clients; }
    // Where the client connection was asked to go; empty for other ids.
    ov5net::ClientTarget TargetOf(ov5net::ConnectionId id) const;
    // The far end accepts the client connection: the owner hears it opened.
    void OpenClient(ov5net::ConnectionId id);
    // The client connection fails (before or after it opened): the owner
    // hears the reason and then the end.
    void FailClient(ov5net::ConnectionId id, const std::string& reason);

    // ---- ov5net::Transport ----
    bool Listen(const std::string& address, int port, ov5net::EventHandler* handler) override;
    void Poll(int maxWaitMs) override;
    void Post(std::function<void()> work) override;
    void Shutdown() override;
    bool UpgradeToWebsocket(ov5net::ConnectionId id) override;
    void ServeFile(ov5net::ConnectionId id, const std::string& root, const std::string& target,
                   const std::string& extraHeaders, std::shared_ptr<const std::string> notFound) override;
    void SendRaw(ov5net::ConnectionId id, std::shared_ptr<const std::string> response) override;
    bool SendText(ov5net::ConnectionId id, std::shared_ptr<const std::string> text, ov5net::TextKind kind) override;
    void SetWebsocketLimits(ov5net::ConnectionId id, const ov5net::WebsocketLimits& limits) override;
    void CloseWebsocket(ov5net::ConnectionId id) override;
    unsigned PeerAddress(ov5net::ConnectionId id) const override;
    // This side's address of every connection: loopback unless set.
    unsigned LocalAddress(ov5net::ConnectionId id) const override;
    void SetLocalAddress(unsigned address) { m_LocalAddress = address; }
    // The connection runs over TLS with that end point (both ends of a real
    // one name the same); plain (empty) until set.
    std::string TlsEndPoint(ov5net::ConnectionId id) const override;
    void SetTlsEndPoint(ov5net::ConnectionId id, const std::string& endPoint);
    ov5net::ConnectionId ConnectClient(const ov5net::ClientTarget& target, ov5net::EventHandler* handler) override;

private:
    struct Connection {
        unsigned peer = 0;
        // Client connections: their own handler and target; the listener's otherwise.
        ov5net::EventHandler* handler = nullptr;
        bool client = false;
        bool opened = false;
        ov5net::ClientTarget target;
        std::string error;            // reported before the end of a client connection
        bool requestPending = false;  // a request is delivered and not yet answered
        HttpAnswer answer;
        bool websocket = false;
        bool closeRequested = false;
        std::vector<std::string> sent;
        ov5net::WebsocketLimits limits{ov5net::kMaxWebsocketMessageBytes, ov5net::kMaxSendQueueBytes};
        std::string endPoint;
    };

    Connection* Find(ov5net::ConnectionId id);
    // Answers the pending request of the connection; false when there is none.
    bool Answer(ov5net::ConnectionId id, HttpAnswer answer);
    // Ends the connection; an upgraded one is reported.
    void End(ov5net::ConnectionId id);

    ov5net::EventHandler* HandlerOf(const Connection& connection) const {
        return connection.handler != nullptr ? connection.handler : m_Handler;
    }

    ov5net::EventHandler* m_Handler = nullptr;
    std::vector<ov5net::ConnectionId> m_Clients;
    bool m_RefuseListen = false;
    bool m_ShutDown = false;
    int m_Port = -1;
    std::string m_Address;
    std::map<ov5net::ConnectionId, Connection> m_Connections;
    ov5net::ConnectionId m_NextId = 1;
    std::vector<ov5net::ConnectionId> m_ClosesToReport;
    HttpAnswer m_LastWebsocketAnswer;

    mutable std::mutex m_PostMutex;  // guards the posted work and the poll counters
    std::condition_variable m_Posted;
    std::deque<std::function<void()>> m_Work;
    int m_Polls = 0;
    int m_LastPollWaitMs = -1;
    unsigned m_LocalAddress = kLoopback;
};

}  // namespace ov5test
