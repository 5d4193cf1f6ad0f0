#pragma once
// What the parts of the event loop share: the I/O context, the table of
// connections, the listener with its bounds and the TLS context of client
// connections. Internal to ov5net: it names Boost, so only the library's own
// sources include it.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "OV5net.h"

namespace ov5net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;

// Time a peer has to complete the websocket handshake, on either side.
constexpr int kHandshakeTimeoutMs = 10000;
// A message buffer grown past this is given back once its message is handled,
// so a connection that once sent a large message does not keep holding it.
constexpr std::size_t kKeptMessageBufferBytes = 64 * 1024;
// A websocket that has been quiet this long is pinged, and ended when the
// peer does not answer within as long again.
constexpr auto kWebsocketIdleTimeout = std::chrono::minutes(5);

// The memory that websocket messages still arriving hold, all connections of
// the loop together (LoopLimits::maxReceivingBytes). Polling thread only.
class ReceiveLedger {
public:
    explicit ReceiveLedger(std::size_t bound) : m_Bound(bound) {}
    // False, taking nothing, when the bytes would go past the bound.
    bool Take(std::size_t bytes) {
        if (bytes > m_Bound - m_Held) return false;
        m_Held += bytes;
        return true;
    }
    void Give(std::size_t bytes) { m_Held -= bytes < m_Held ? bytes : m_Held; }
    std::size_t Held() const { return m_Held; }

private:
    const std::size_t m_Bound;
    std::size_t m_Held = 0;
};

// IPv4 address as a number (also when mapped into IPv6), 0 for any other.
unsigned AddressNumber(const tcp::endpoint& endpoint);

// The SHA-256 digest of the certificate's DER form as 64 lower-case
// hexadecimal digits (Transport::TlsEndPoint); empty without a certificate.
std::string CertificateEndPoint(X509* certificate);

// One connection of the loop, as the loop's operations see it.
class Link {
public:
    virtual ~Link() = default;
    virtual bool Upgrade() { return false; }
    virtual void ServeFile(const std::string& /*root*/, const std::string& /*target*/,
                           const std::string& /*extraHeaders*/, std::shared_ptr<const std::string> /*notFound*/) {}
    virtual void SendRaw(std::shared_ptr<const std::string> /*text*/) {}
    virtual bool SendText(std::shared_ptr<const std::string> text, TextKind kind) = 0;
    virtual void SetLimits(const WebsocketLimits& limits) = 0;
    virtual void Close() = 0;
    // Shutdown of the loop: closes the socket without reporting.
    virtual void Abort() = 0;
    virtual unsigned Peer() const = 0;
    virtual unsigned Local() const = 0;
    // Transport::TlsEndPoint.
    virtual std::string EndPoint() const { return std::string(); }
    // Tells the owner that the connection ended, when it is one the owner
    // knows of; at shutdown no failure is reported.
    virtual void ReportEnd(bool shutdown) = 0;
};

// The listening port: accepts connections within the bounds of the loop's
// limits, and hands each to a server session (through TLS detection when the
// port takes TLS).
class Listener {
public:
    explicit Listener(LoopState& loop);
    bool Open(const std::string& address, int port);
    void Close();
    bool IsOpen() const { return m_Acceptor.is_open(); }
    // Nothing changes when the settings cannot be used.
    ServerTlsError UseTls(const ServerTls& tls);
    // TLS with a certificate and key made here (EventLoop::UseOwnServerTls).
    bool UseOwnTls();
    // Gives back the places of a session that was dropped.
    void ReleasePlace(unsigned peer);

private:
    void Accept();
    // Takes a place under the bound of open sessions and under the peer
    // address's own; false when either is full.
    bool TakePlace(unsigned peer);

    LoopState& m_Loop;
    tcp::acceptor m_Acceptor;
    asio::steady_timer m_AcceptRetry;
    // Sessions not yet dropped: a dropped one stays in the loop's table until
    // its end is reported, but no longer holds a place under the bound.
    std::size_t m_OpenSessions = 0;
    // The same per peer address (IPv4 as a number).
    std::map<unsigned, std::size_t> m_AddressSessions;
    std::optional<ssl::context> m_Tls;
    bool m_TlsOnly = false;
};

// The TLS context of client connections, made when first needed.
class ClientTls {
public:
    ssl::context& Context();
    bool AddTrustedFile(const std::string& path);

private:
    std::optional<ssl::context> m_Context;
};

class LoopState {
public:
    explicit LoopState(const LoopLimits& loopLimits) : limits(loopLimits) {}

    Link* Find(ConnectionId id) const;
    // Removes a session that has ended and reports it.
    void Finish(ConnectionId id);
    // The same from a later handler, never from inside the call that ended
    // the session; `link` stays alive until then.
    void FinishLater(ConnectionId id, std::shared_ptr<Link> link);

    const LoopLimits limits;
    // Before the I/O context: the sessions its handlers keep alive give their
    // memory back to it when they go.
    ReceiveLedger receiving{limits.maxReceivingBytes};
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
    EventHandler* handler = nullptr;
    std::map<ConnectionId, std::shared_ptr<Link>> sessions;
    ConnectionId nextId = 1;
    bool shuttingDown = false;
    Listener listener{*this};
    ClientTls clientTls;
};

// A connection just accepted and counted under the bounds; `tls` is the
// listening port's context when it takes TLS, `tlsOnly` refuses plain ones.
void StartServerSession(LoopState& loop, ConnectionId id, tcp::socket socket, ssl::context* tls, bool tlsOnly);

// A websocket connection this side opens towards `target`.
void StartClientSession(LoopState& loop, ConnectionId id, const ClientTarget& target, EventHandler* handler);

}  // namespace ov5net
