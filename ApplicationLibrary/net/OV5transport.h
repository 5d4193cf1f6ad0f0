#pragma once
// What a server needs from the network: connections that arrive with HTTP
// requests, answers to them, websockets that carry text frames, and websocket
// connections of its own to other servers (plain or over TLS). The
// Boost.Beast event loop (OV5net.h) is the one that talks to sockets; tests
// put a transport of their own in its place.
//
// Every operation except Post belongs to the polling thread (or to the owner
// once that thread has ended). Other threads hand work over with Post, so no
// connection is ever touched by two threads.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ov5net {

using ConnectionId = std::uint64_t;

struct HttpRequest {
    std::string method;
    std::string target;
    int version = 11;  // 10 or 11
    // Header fields in received order, names as the client wrote them.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Case-insensitive lookup of a header name.
    bool HasHeader(const std::string& name) const;
    // The value of the first field of that name (case-insensitive); empty when there is none.
    std::string HeaderValue(const std::string& name) const;
    // "Name: value\r\n" for every header field, in order.
    std::string HeaderLines() const;
    // The request as text: request line, header lines, an empty line and the body.
    std::string Text() const;
};

// What a queued text is to the texts around it.
enum class TextKind {
    kPlain,
    // Announces the text queued right after it and goes with it.
    kNotice,
    // A whole tree that makes every earlier one obsolete: it takes the place
    // of a queued whole tree (and that one's notice) that has not started
    // sending, and goes to the end of the queue, after the texts queued
    // since, which the newer tree already contains.
    kWholeTree,
};

// How much one websocket may send to us in one message and have queued
// towards it; a connection that goes past either is dropped.
struct WebsocketLimits {
    std::size_t messageBytes = 0;
    std::size_t sendQueueBytes = 0;
};

// Events of the transport, delivered on the polling thread.
class EventHandler {
public:
    virtual ~EventHandler() = default;
    // A complete HTTP request. Answer it with one of UpgradeToWebsocket,
    // ServeFile or SendRaw; an unanswered request drops the connection.
    virtual void OnHttpRequest(ConnectionId id, const HttpRequest& request) = 0;
    // One complete websocket message (text or binary).
    virtual void OnWebsocketMessage(ConnectionId id, const char* data, std::size_t size) = 0;
    // Exactly once for every connection that was upgraded, and for every
    // client connection, whichever side ended it.
    virtual void OnWebsocketClosed(ConnectionId id) = 0;
    // A client connection finished its handshakes; texts queued since it was
    // asked for go out now.
    virtual void OnWebsocketOpened(ConnectionId /*id*/) {}
    // A client connection failed: the name did not resolve, the connect, the
    // TLS handshake (a certificate that is not trusted or names another host)
    // or the websocket handshake failed, or an open one broke off or went past
    // a bound. OnWebsocketClosed follows at once. Not reported when either
    // side closed the websocket in order. An upgraded connection reports here
    // only that its message would take the memory of arriving messages past
    // the loop's bound (LoopLimits::maxReceivingBytes).
    virtual void OnWebsocketError(ConnectionId /*id*/, const std::string& /*reason*/) {}
    // The listening port takes TLS only and a connection from `peer` began
    // in plain: it was closed without a word to the peer.
    virtual void OnPlainConnectionRefused(unsigned /*peer*/) {}
};

// Where a client connection goes.
struct ClientTarget {
    std::string host;  // a DNS name or an IP address; also the name the certificate must carry
    int port = 0;
    std::string path = "/";
    // TLS with the peer's certificate chain checked against the trusted
    // authorities and its name against `host`; there is no way to skip that
    // except the one below.
    bool tls = false;
    // With `tls`, for peers that have no certificate an authority vouches
    // for (servers of one configuration on a LAN): the handshake takes any
    // certificate, and the owner checks the peer itself, by a proof over
    // TlsEndPoint that only the peer can give, before it trusts or sends
    // anything that matters. A peer that presents no certificate is refused.
    bool provenByOwner = false;
};

class Transport {
public:
    virtual ~Transport() = default;

    // Listens for HTTP on the IPv4 address and port; false when that fails
    // (typically the port is taken).
    virtual bool Listen(const std::string& address, int port, EventHandler* handler) = 0;
    // Runs the ready work; waits at most maxWaitMs for the first event.
    virtual void Poll(int maxWaitMs) = 0;
    // Any thread: `work` runs on the polling thread during a later Poll.
    virtual void Post(std::function<void()> work) = 0;
    // Stops listening and ends every connection; upgraded ones are reported
    // to OnWebsocketClosed before this returns.
    virtual void Shutdown() = 0;

    // ---- answers to an HTTP request ----
    // Accepts the websocket handshake of the request just delivered. Texts may
    // be queued at once; they go out when the handshake is done.
    virtual bool UpgradeToWebsocket(ConnectionId id) = 0;
    // Answers with the file the target names under `root` (see
    // ResolveFilePath in OV5net.h), adding `extraHeaders` ("Name: value\r\n"
    // lines); when there is no such file the raw `notFound` response is sent
    // instead.
    virtual void ServeFile(ConnectionId id, const std::string& root, const std::string& target,
                           const std::string& extraHeaders, std::shared_ptr<const std::string> notFound) = 0;
    // Answers with a complete raw response (status line, headers and body).
    virtual void SendRaw(ConnectionId id, std::shared_ptr<const std::string> response) = 0;

    // ---- websockets ----
    // Queues one text frame. False when the connection is unknown or closing,
    // or when the transport cannot take the text: the connection is then dropped.
    virtual bool SendText(ConnectionId id, std::shared_ptr<const std::string> text, TextKind kind) = 0;
    // Bounds of this websocket from now on (the transport's own until set).
    virtual void SetWebsocketLimits(ConnectionId id, const WebsocketLimits& limits) = 0;
    // Sends a close frame after the queued texts. A second call does nothing.
    virtual void CloseWebsocket(ConnectionId id) = 0;
    // Peer IPv4 address, first octet in the top byte; 0 when unknown.
    virtual unsigned PeerAddress(ConnectionId id) const = 0;
    // This side's IPv4 address of the connection (the address a peer reached
    // this server at, or the one a client connection left from); 0 when unknown.
    virtual unsigned LocalAddress(ConnectionId /*id*/) const { return 0; }
    // Memory held by websocket messages still arriving, all connections together.
    virtual std::size_t ReceivingBytes() const { return 0; }
    // The TLS end point of the connection: the SHA-256 digest of the DER form
    // of the server's certificate in its TLS session (this side's own on a
    // connection it accepted, the peer's on one it opened), as 64 lower-case
    // hexadecimal digits. Both ends of one TLS connection name the same; a
    // host in the middle makes each side name another. Empty for a plain
    // connection and before the TLS handshake is done.
    virtual std::string TlsEndPoint(ConnectionId /*id*/) const { return std::string(); }

    // ---- client connections ----
    // Starts a websocket connection to the target and returns its id at once;
    // 0 (and no events) when the target is unusable (empty host, port out of
    // 1-65535, path not starting with "/", no handler). Its events go to
    // `handler`, which must outlive it: OnWebsocketOpened, then messages, then
    // OnWebsocketClosed; or OnWebsocketError and OnWebsocketClosed. The
    // websocket operations above apply to it, with the same default bounds as
    // an upgraded connection.
    virtual ConnectionId ConnectClient(const ClientTarget& target, EventHandler* handler) = 0;
};

}  // namespace ov5net
