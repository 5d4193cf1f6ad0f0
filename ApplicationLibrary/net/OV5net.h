#pragma once
// Our networking layer on sockets: one event loop that a single thread polls,
// an HTTP listener, files from a directory, websocket upgrade and text frames,
// and a bounded send queue per connection.
//
// This header stays free of the networking library so that including it is cheap.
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

class EventLoop : public Transport {
public:
    EventLoop();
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

    // A text that would take the connection's queue past kMaxSendQueueBytes
    // drops the connection.
    bool SendText(ConnectionId id, std::shared_ptr<const std::string> text) override;
    void CloseWebsocket(ConnectionId id) override;
    unsigned PeerAddress(ConnectionId id) const override;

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
