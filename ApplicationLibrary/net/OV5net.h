#pragma once
// Our networking layer: one event loop that a single thread polls, an HTTP
// listener, files from a directory, websocket upgrade and text frames, and a
// bounded send queue per connection.
//
// Every operation except Post belongs to the polling thread (or to the owner
// once that thread has ended). Other threads hand work over with Post, so no
// socket is ever touched by two threads.
//
// This header stays free of the networking library so that including it is cheap.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ov5net {

using ConnectionId = std::uint64_t;

// Request line and header fields together; larger requests are answered with
// 431 and the connection is dropped.
constexpr std::size_t kMaxHttpHeaderBytes = 8 * 1024;
// Request bodies (the front end sends none; this only bounds what is read).
constexpr std::size_t kMaxHttpBodyBytes = 1024 * 1024;
// Largest websocket message accepted; a larger one closes the connection. A
// whole configuration sent with "[FILE] load" stays far below this.
constexpr std::size_t kMaxWebsocketMessageBytes = 64 * 1024 * 1024;
// Bytes a connection may have queued but not yet written to its socket. A
// client that stops reading reaches this bound and is dropped, so it can
// neither block the polling thread nor make memory grow without limit.
constexpr std::size_t kMaxSendQueueBytes = 64 * 1024 * 1024;
// Time a peer has to finish the websocket close handshake before the
// connection is dropped.
constexpr int kCloseGraceMs = 5000;
// Handlers run by one Poll at most, so a flood of events cannot keep the
// polling thread from its periodic work.
constexpr int kMaxHandlersPerPoll = 1000;

struct HttpRequest {
    std::string method;
    std::string target;
    int version = 11;  // 10 or 11
    // Header fields in received order, names as the client wrote them.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Case-insensitive lookup of a header name.
    bool HasHeader(const std::string& name) const;
    // "Name: value\r\n" for every header field, in order.
    std::string HeaderLines() const;
    // The request as text: request line, header lines, an empty line and the body.
    std::string Text() const;
};

// Events of the loop, delivered on the polling thread.
class EventHandler {
public:
    virtual ~EventHandler() = default;
    // A complete HTTP request. Answer it with one of UpgradeToWebsocket,
    // ServeFile or SendRaw; an unanswered request drops the connection.
    virtual void OnHttpRequest(ConnectionId id, const HttpRequest& request) = 0;
    // One complete websocket message (text or binary).
    virtual void OnWebsocketMessage(ConnectionId id, const char* data, std::size_t size) = 0;
    // Exactly once for every connection that was upgraded, whichever side ended it.
    virtual void OnWebsocketClosed(ConnectionId id) = 0;
};

class EventLoop {
public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // Listens for HTTP on the IPv4 address and port; false when that fails
    // (typically the port is taken).
    bool Listen(const std::string& address, int port, EventHandler* handler);
    // Runs the ready work; waits at most maxWaitMs for the first event.
    void Poll(int maxWaitMs);
    // Any thread: `work` runs on the polling thread during a later Poll.
    void Post(std::function<void()> work);
    // Stops listening and ends every connection; upgraded ones are reported
    // to OnWebsocketClosed before this returns.
    void Shutdown();

    // ---- answers to an HTTP request ----
    // Accepts the websocket handshake of the request just delivered. Texts may
    // be queued at once; they go out when the handshake is done.
    bool UpgradeToWebsocket(ConnectionId id);
    // Answers with the file the target names under `root` (see ResolveFilePath),
    // adding `extraHeaders` ("Name: value\r\n" lines); when there is no such
    // file the raw `notFound` response is sent instead.
    void ServeFile(ConnectionId id, const std::string& root, const std::string& target, const std::string& extraHeaders,
                   std::shared_ptr<const std::string> notFound);
    // Answers with a complete raw response (status line, headers and body).
    void SendRaw(ConnectionId id, std::shared_ptr<const std::string> response);

    // ---- websockets ----
    // Queues one text frame. False when the connection is unknown or closing,
    // or when the text would take its queue past kMaxSendQueueBytes: the
    // connection is then dropped.
    bool SendText(ConnectionId id, std::shared_ptr<const std::string> text);
    // Sends a close frame after the queued texts. A second call does nothing.
    void CloseWebsocket(ConnectionId id);
    // Peer IPv4 address, first octet in the top byte; 0 when unknown.
    unsigned PeerAddress(ConnectionId id) const;

private:
    friend class Session;
    struct Impl;
    std::unique_ptr<Impl> m_Impl;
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
