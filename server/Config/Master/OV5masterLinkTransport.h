#pragma once
// What the link to the master needs of the web server that carries it: its
// thread, a client connection on its event loop, and its front ends.
#include <functional>
#include <memory>
#include <string>

#include "OV5transport.h"

class OV5masterLinkTransport {
public:
    virtual ~OV5masterLinkTransport() = default;

    // Runs the work on the web thread soon after; any thread.
    virtual void PostToWebThread(std::function<void()> work) = 0;
    // The following on the web thread only.
    // A websocket client connection whose events go to `handler`; 0 when it cannot start.
    virtual ov5net::ConnectionId ConnectClient(const ov5net::ClientTarget& target, ov5net::EventHandler* handler) = 0;
    virtual void QueueText(ov5net::ConnectionId id, std::shared_ptr<const std::string> text) = 0;
    virtual void CloseConnection(ov5net::ConnectionId id) = 0;
    // The connection's TLS end point (ov5net::Transport::TlsEndPoint).
    virtual std::string TlsEndPoint(ov5net::ConnectionId id) const = 0;
    // A text to every front end of this server, as its own pushes go.
    virtual void SendToFrontEnds(std::shared_ptr<const std::string> text) = 0;
};
