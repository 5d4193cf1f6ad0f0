#pragma once
// Our networking layer on sockets: one event loop that a single thread polls,
// an HTTP listener, files from a directory, websocket upgrade and text frames,
// websocket client connections (plain or TLS), and a bounded send queue per
// connection.
//
// This header stays free of the networking library so that including it is
// cheap; the library's parts that use it share detail/OV5loopState.h.
#include <cstddef>
#include <memory>
#include <string>

#include "OV5transport.h"

namespace ov5net {

// Request line and header fields together; larger requests are answered with
// 431 and the connection is dropped.
constexpr std::size_t kMaxHttpHeaderBytes = 8 * 1024;
// Request bodies (the front end sends none; this only bounds what is read).
constexpr std::size_t kMaxHttpBodyBytes = 1024 * 1024;
// Largest websocket message accepted unless a connection is given its own
// bound; a larger one closes the connection. The largest configuration that
// the collections' limits and the bounds of their texts allow is the
// maximum configuration (41 MB compact) with every text and script at its
// bound, some 126 MB; "[FILE] load" carries one whole, and this bound is
// twice that.
constexpr std::size_t kMaxWebsocketMessageBytes = 256 * 1024 * 1024;
// Bytes a connection may have queued but not yet written to its socket. A
// client that stops reading reaches this bound and is dropped, so it can
// neither block the polling thread nor make memory grow without limit. Twice
// the largest configuration, like the message bound: a whole tree being sent
// and a newer one waiting (which replaces any older waiting one, see
// TextKind::kWholeTree).
constexpr std::size_t kMaxSendQueueBytes = 256 * 1024 * 1024;
// Time a peer has to finish the websocket close handshake before the
// connection is dropped.
constexpr int kCloseGraceMs = 5000;
// Time a client connection has to connect and finish its TLS handshake; the
// websocket handshake then has a time of its own of the same length.
constexpr int kClientConnectTimeoutMs = 10000;
// Handlers run by one Poll at most, so a flood of events cannot keep the
// polling thread from its periodic work.
constexpr int kMaxHandlersPerPoll = 1000;

// How long HTTP clients may take and how many connections are held at once.
// Websockets are not timed here: their owner decides when they end.
struct LoopLimits {
    // Request line and header fields must be complete this long after the
    // connection opened, or after the first byte of a later request.
    int headerTimeoutMs = 30000;
    // A kept-alive connection waiting for its next request is closed after this.
    int idleTimeoutMs = 60000;
    // Longest pause while a request body arrives or a response is taken.
    int bodyTimeoutMs = 30000;
    // Connections held at once; a new one beyond them is closed as soon as it
    // is accepted, and none that is held is dropped to make room.
    std::size_t maxConnections = 512;
    // Connections one peer address may hold at once, below the total so that
    // sockets opened from one host cannot lock every other one out; a new one
    // beyond it is closed as soon as it is accepted.
    std::size_t maxConnectionsPerAddress = 64;
    // Memory that websocket messages still arriving may take, all connections
    // together (server and client ones). A message's buffer grows with what
    // arrives, never by what a frame announces; a connection whose message
    // would take the total past this bound is dropped. Twice the message
    // bound: two of the largest configurations may arrive at once.
    std::size_t maxReceivingBytes = 512u * 1024 * 1024;
};

// TLS on the listening port: the certificate (PEM, with its chain) and its
// key (PEM). Connections are told apart by their first bytes: a TLS client
// hello gets TLS (HTTPS and WSS), anything else is served plainly unless
// `only` is set, when it is closed.
struct ServerTls {
    std::string certificateFile;
    std::string keyFile;
    bool only = false;
};

// Which of the files could not be used; the key also when it does not belong
// to the certificate.
enum class ServerTlsError { kNone, kCertificate, kKey };

// Reads the files as the loop would; for checking settings before anything starts.
ServerTlsError CheckServerTls(const ServerTls& tls);

// When the first certificate of a PEM file is valid, in seconds since the
// epoch (UTC). False when the file holds no certificate that can be read.
struct CertificateValidity {
    long long notBefore = 0;
    long long notAfter = 0;
};
bool ReadCertificateValidity(const std::string& file, CertificateValidity& validity);

// The listener, the sessions and the client TLS context, kept out of this header.
class LoopState;

class EventLoop : public Transport {
public:
    EventLoop();
    explicit EventLoop(const LoopLimits& limits);
    ~EventLoop() override;
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    bool Listen(const std::string& address, int port, EventHandler* handler) override;
    void Poll(int maxWaitMs) override;
    void Post(std::function<void()> work) override;
    void Shutdown() override;

    bool UpgradeToWebsocket(ConnectionId id) override;
    void ServeFile(ConnectionId id, const std::string& root, const std::string& target, const std::string& extraHeaders,
                   std::shared_ptr<const std::string> notFound) override;
    void SendRaw(ConnectionId id, std::shared_ptr<const std::string> response) override;

    // A text that would take the connection's queue past its bound
    // (kMaxSendQueueBytes unless set) drops the connection.
    bool SendText(ConnectionId id, std::shared_ptr<const std::string> text, TextKind kind) override;
    void SetWebsocketLimits(ConnectionId id, const WebsocketLimits& limits) override;
    void CloseWebsocket(ConnectionId id) override;
    unsigned PeerAddress(ConnectionId id) const override;
    unsigned LocalAddress(ConnectionId id) const override;
    std::size_t ReceivingBytes() const override;
    std::string TlsEndPoint(ConnectionId id) const override;

    // Listening connections take TLS with this certificate from now on
    // (TLS 1.2 and later, forward-secret AEAD ciphers only). Call it before
    // Listen; nothing changes when it fails.
    ServerTlsError UseServerTls(const ServerTls& tls);
    // The same with a certificate made here, signed by its own key (EC
    // P-256), for a port that has none of its own: peers that prove each
    // other over the TLS end point need no more (ClientTarget::provenByOwner);
    // browsers are warned of it. The key is made anew by each call and never
    // leaves the process. False when OpenSSL cannot make them.
    bool UseOwnServerTls();

    // TLS client connections trust the system's authorities and, once this
    // succeeded, the authorities in this PEM file as well. False when the file
    // cannot be read or holds no certificate. Call it before the loop is polled.
    bool AddTrustedCaFile(const std::string& path);
    ConnectionId ConnectClient(const ClientTarget& target, EventHandler* handler) override;

private:
    std::unique_ptr<LoopState> m_State;
};

// The file a request target names below `root`, as a canonical path, or an
// empty text when there is none. The query and fragment are ignored and
// percent escapes decoded; a target whose decoded path has a ".." segment, a
// backslash or a zero byte, or whose file (after resolving symbolic links)
// lies outside the root, names no file. A directory names its index.html;
// directories are never listed.
std::string ResolveFilePath(const std::string& root, const std::string& target);

// Content type for a file name, by its extension.
const char* ContentTypeFor(const std::string& path);

}  // namespace ov5net
