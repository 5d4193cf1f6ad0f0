// Websocket connections this side opens, plain or over TLS with the peer's
// certificate verified, and the TLS context they share.
#include <boost/beast/websocket.hpp>

#include "OV5byteStream.h"
#include "OV5loopState.h"
#include "OV5websocketFrames.h"

namespace ov5net {

namespace websocket = beast::websocket;

namespace {

// A websocket connection this side opened: name resolution, TCP connect, TLS
// handshake when the stream is one over TLS, websocket handshake, all without
// blocking the loop; then messages in and a queue of text frames out, as on
// an upgraded connection.
class ClientSession : public Link,
                      public WebsocketFrames<ClientSession>,
                      public std::enable_shared_from_this<ClientSession> {
    friend class WebsocketFrames<ClientSession>;
    using Frames = WebsocketFrames<ClientSession>;
    using Frames::m_CloseRequested;
    using Frames::m_CloseSent;
    using Frames::m_Dropped;
    using Frames::m_WebsocketOpen;
    using Frames::Read;
    using Frames::Write;

public:
    ClientSession(LoopState& loop, ConnectionId id, ClientTarget target, EventHandler* handler, ByteStream stream)
        : Frames(loop.receiving),
          m_Loop(loop),
          m_Id(id),
          m_Target(std::move(target)),
          m_Handler(handler),
          m_Resolver(loop.io),
          m_Websocket(std::move(stream)),
          m_CloseTimer(loop.io) {}

    void Start() {
        m_Resolver.async_resolve(m_Target.host, std::to_string(m_Target.port),
                                 [self = this->shared_from_this()](error_code ec, tcp::resolver::results_type results) {
                                     self->OnResolved(ec, results);
                                 });
    }

    bool SendText(std::shared_ptr<const std::string> text, TextKind kind) override {
        return this->QueueText(std::move(text), kind, m_Limits.sendQueueBytes);
    }

    void SetLimits(const WebsocketLimits& limits) override {
        m_Limits = limits;
        m_Websocket.read_message_max(limits.messageBytes);
    }

    void Close() override {
        if (m_Dropped || m_CloseRequested) return;
        m_CloseRequested = true;
        if (!m_WebsocketOpen) {
            // Nothing to close in order yet: the owner gave the attempt up.
            Drop(std::string());
            return;
        }
        m_CloseTimer.expires_after(std::chrono::milliseconds(kCloseGraceMs));
        m_CloseTimer.async_wait([self = this->shared_from_this()](error_code ec) {
            if (!ec) self->Drop("no answer to the close from " + self->Where());
        });
        Write();
    }

    void Abort() override {
        m_Dropped = true;
        m_CloseTimer.cancel();
        m_Resolver.cancel();
        error_code ec;
        Tcp().socket().close(ec);
    }

    unsigned Peer() const override { return m_Peer; }
    unsigned Local() const override { return m_Local; }
    std::string EndPoint() const override { return m_EndPoint; }

    void ReportEnd(bool shutdown) override {
        if (!shutdown && !m_Error.empty()) m_Handler->OnWebsocketError(m_Id, m_Error);
        m_Handler->OnWebsocketClosed(m_Id);
    }

private:
    beast::tcp_stream& Tcp() { return m_Websocket.next_layer().Tcp(); }

    // "host:port" as the Host field wants it, an IPv6 address in brackets.
    std::string Where() const {
        const bool v6 = m_Target.host.find(':') != std::string::npos;
        return (v6 ? "[" + m_Target.host + "]" : m_Target.host) + ":" + std::to_string(m_Target.port);
    }

    // Ends the connection; a non-empty reason is reported as its failure
    // just before its end, from a later handler.
    void Drop(const std::string& reason) {
        if (m_Dropped) return;
        m_Dropped = true;
        m_Error = reason;
        m_CloseTimer.cancel();
        m_Resolver.cancel();
        error_code ec;
        Tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
        Tcp().socket().close(ec);
        m_Loop.FinishLater(m_Id, this->shared_from_this());
    }

    void OnResolved(error_code ec, const tcp::resolver::results_type& results) {
        if (m_Dropped) return;
        if (ec) {
            Drop("cannot resolve " + m_Target.host + ": " + ec.message());
            return;
        }
        Tcp().expires_after(std::chrono::milliseconds(kClientConnectTimeoutMs));
        Tcp().async_connect(results,
                            [self = this->shared_from_this()](error_code connectError, const tcp::endpoint& endpoint) {
                                self->OnConnected(connectError, endpoint);
                            });
    }

    void OnConnected(error_code ec, const tcp::endpoint& endpoint) {
        if (m_Dropped) return;
        if (ec) {
            Drop("cannot connect to " + Where() + ": " + ec.message());
            return;
        }
        m_Peer = AddressNumber(endpoint);
        error_code localError;
        m_Local = AddressNumber(Tcp().socket().local_endpoint(localError));
        if (ByteStream::TlsStream* tls = m_Websocket.next_layer().Tls()) {
            // The name goes out for servers that carry several certificates,
            // and the certificate must carry it (or the address, for one).
            error_code nameError;
            asio::ip::make_address(m_Target.host, nameError);
            if (nameError && SSL_set_tlsext_host_name(tls->native_handle(), m_Target.host.c_str()) != 1) {
                Drop("cannot ask " + Where() + " for its certificate by name");
                return;
            }
            if (m_Target.provenByOwner) {
                // No authority vouches for the peer: the owner has it prove
                // itself over the end point before it trusts anything.
                tls->set_verify_mode(ssl::verify_none);
            } else {
                tls->set_verify_mode(ssl::verify_peer);
                tls->set_verify_callback(ssl::host_name_verification(m_Target.host));
            }
            m_Websocket.next_layer().ClientHandshake(
                DoneHandler([self = this->shared_from_this()](error_code tlsError) {
                    if (self->m_Dropped) return;
                    if (tlsError) {
                        self->Drop("TLS handshake with " + self->Where() + " failed: " + tlsError.message());
                        return;
                    }
                    X509* peer = SSL_get0_peer_certificate(self->m_Websocket.next_layer().Tls()->native_handle());
                    self->m_EndPoint = CertificateEndPoint(peer);
                    if (self->m_EndPoint.empty()) {
                        self->Drop(self->Where() + " presented no certificate");
                        return;
                    }
                    self->HandshakeWebsocket();
                }));
        } else {
            HandshakeWebsocket();
        }
    }

    void HandshakeWebsocket() {
        Tcp().expires_never();
        websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
        timeouts.handshake_timeout = std::chrono::milliseconds(kHandshakeTimeoutMs);
        // Like an upgraded connection: a link that went quiet without a word
        // (a peer or a route that is gone) ends instead of hanging on.
        timeouts.idle_timeout = kWebsocketIdleTimeout;
        timeouts.keep_alive_pings = true;
        m_Websocket.set_option(timeouts);
        m_Websocket.read_message_max(m_Limits.messageBytes);
        m_Websocket.auto_fragment(false);
        m_Websocket.async_handshake(
            Where(), m_Target.path,
            DoneHandler([self = this->shared_from_this()](error_code ec) { self->OnOpened(ec); }));
    }

    void OnOpened(error_code ec) {
        if (m_Dropped) return;
        if (ec) {
            Drop("websocket handshake with " + Where() + " failed: " + ec.message());
            return;
        }
        m_WebsocketOpen = true;
        m_Websocket.text(true);
        m_Handler->OnWebsocketOpened(m_Id);
        if (m_Dropped) return;
        Read();
        Write();
    }

    websocket::stream<ByteStream>& Websocket() { return m_Websocket; }
    EventHandler* Handler() const { return m_Handler; }
    ConnectionId Id() const { return m_Id; }

    void OnMessage(error_code ec) {
        if (m_Dropped) return;
        // Once this side asked to close, the read ends however the close
        // went (the close itself ends a pending read as cancelled).
        if (ec == websocket::error::closed || m_CloseSent) {
            Drop(std::string());
            return;
        }
        if (ec) {
            Drop(ec == websocket::error::message_too_big ? "a message from " + Where() + " is larger than its bound"
                                                         : "connection to " + Where() + " broke: " + ec.message());
            return;
        }
        this->DeliverMessage();
    }

    void OnWriteFailed(error_code ec) { Drop("connection to " + Where() + " broke: " + ec.message()); }
    void OnQueueFull() { Drop("more queued towards " + Where() + " than its bound"); }
    void OnReceivingFull() {
        Drop("a message from " + Where() + " would take the memory of arriving messages past its bound");
    }
    void OnCloseFailed() { Drop(std::string()); }

    LoopState& m_Loop;
    const ConnectionId m_Id;
    const ClientTarget m_Target;
    EventHandler* const m_Handler;
    unsigned m_Peer = 0;
    unsigned m_Local = 0;
    std::string m_EndPoint;  // TlsEndPoint, once the TLS handshake is done

    tcp::resolver m_Resolver;
    websocket::stream<ByteStream> m_Websocket;
    WebsocketLimits m_Limits{kMaxWebsocketMessageBytes, kMaxSendQueueBytes};
    asio::steady_timer m_CloseTimer;

    std::string m_Error;  // why it ended, empty for an orderly end
};

}  // namespace

ssl::context& ClientTls::Context() {
    if (!m_Context) {
        m_Context.emplace(ssl::context::tls_client);
        m_Context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                               ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        // Without the system's authorities every peer is refused, which is
        // the safe outcome; so a failure here needs no report of its own.
        error_code ignored;
        m_Context->set_default_verify_paths(ignored);
        m_Context->set_verify_mode(ssl::verify_peer);
    }
    return *m_Context;
}

bool ClientTls::AddTrustedFile(const std::string& path) {
    error_code ec;
    Context().load_verify_file(path, ec);
    return !ec;
}

void StartClientSession(LoopState& loop, ConnectionId id, const ClientTarget& target, EventHandler* handler) {
    beast::tcp_stream tcp(loop.io);
    auto session = std::make_shared<ClientSession>(
        loop, id, target, handler,
        target.tls ? ByteStream(std::move(tcp), loop.clientTls.Context()) : ByteStream(std::move(tcp)));
    loop.sessions.emplace(id, session);
    session->Start();
}

}  // namespace ov5net
