// Connections accepted on the listening port: HTTP requests one at a time,
// files from a directory, the upgrade to a websocket and its frames, plain or
// over TLS, with the first bytes telling the two apart when the port takes TLS.
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "OV5byteStream.h"
#include "OV5loopState.h"
#include "OV5websocketFrames.h"

namespace ov5net {

namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

// Bytes read at once while a kept-alive connection waits for its next request.
constexpr size_t kFirstReadBytes = 1024;

const char kHeaderTooLarge[] =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kBodyTooLarge[] = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// One TCP connection, plain or over TLS: HTTP requests one at a time until
// it is upgraded, then websocket messages in, a queue of text frames out.
// `received` holds what was read of it already.
class Session : public Link, public WebsocketFrames<Session>, public std::enable_shared_from_this<Session> {
    friend class WebsocketFrames<Session>;
    using Frames = WebsocketFrames<Session>;
    using Frames::DeliverMessage;
    using Frames::m_CloseRequested;
    using Frames::m_Dropped;
    using Frames::m_WebsocketOpen;
    using Frames::Read;
    using Frames::Write;
    using std::enable_shared_from_this<Session>::shared_from_this;

public:
    Session(LoopState& loop, ConnectionId id, ByteStream stream, beast::flat_buffer received)
        : Frames(loop.receiving),
          m_Loop(loop),
          m_Id(id),
          m_Stream(std::move(stream)),
          m_ReadBuffer(std::move(received)),
          m_CloseTimer(loop.io) {
        error_code ec;
        m_Peer = AddressNumber(Lowest().socket().remote_endpoint(ec));
        m_Local = AddressNumber(Lowest().socket().local_endpoint(ec));
    }

    // A TLS connection first completes its handshake (within the header
    // time-out), using the bytes already read.
    void Start() {
        if (m_Stream.Tls() == nullptr) {
            ReadRequest();
            return;
        }
        Lowest().expires_after(std::chrono::milliseconds(m_Loop.limits.headerTimeoutMs));
        m_Stream.ServerHandshake(
            m_ReadBuffer.data(), IoHandler([self = shared_from_this()](error_code ec, size_t used) {
                if (!self->GoesOn(ec)) return;
                self->m_ReadBuffer.consume(used);
                // This side's certificate in the session, while the stream is still ours.
                self->m_EndPoint = CertificateEndPoint(SSL_get_certificate(self->m_Stream.Tls()->native_handle()));
                self->ReadRequest();
            }));
    }

    unsigned Peer() const override { return m_Peer; }
    unsigned Local() const override { return m_Local; }
    std::string EndPoint() const override { return m_EndPoint; }

    // The next request: its request line and header fields must arrive within
    // the header time-out, its body must keep arriving. A kept-alive
    // connection first waits for the request's first byte, at most the idle
    // time-out.
    void ReadRequest() {
        m_Parser.emplace();
        m_Parser->header_limit(kMaxHttpHeaderBytes);
        m_Parser->body_limit(kMaxHttpBodyBytes);
        m_Answered = false;
        if (m_Requests > 0 && m_ReadBuffer.size() == 0) {
            WaitForRequest();
        } else {
            ReadHeader();
        }
    }

    bool Upgrade() override {
        if (m_Answered || !m_Parser || m_Dropped) return false;
        m_Answered = true;
        m_Request = m_Parser->release();
        // The websocket keeps time itself: its handshake, and pings after five
        // quiet minutes that end it only when the peer has gone without a word.
        Lowest().expires_never();
        m_Websocket.emplace(std::move(m_Stream));
        websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeouts.handshake_timeout = std::chrono::milliseconds(kHandshakeTimeoutMs);
        m_Websocket->set_option(timeouts);
        m_Websocket->read_message_max(m_Limits.messageBytes);
        m_Websocket->auto_fragment(false);
        m_Websocket->async_accept(m_Request,
                                  DoneHandler([self = shared_from_this()](error_code ec) { self->OnAccepted(ec); }));
        return true;
    }

    void ServeFile(const std::string& root, const std::string& target, const std::string& extraHeaders,
                   std::shared_ptr<const std::string> notFound) override {
        if (m_Answered || !m_Parser || m_Dropped) return;
        const std::string path = ResolveFilePath(root, target);
        http::file_body::value_type file;
        error_code ec;
        if (!path.empty()) file.open(path.c_str(), beast::file_mode::scan, ec);
        if (path.empty() || ec) {
            SendRaw(std::move(notFound));
            return;
        }
        m_Answered = true;
        const auto& request = m_Parser->get();
        if (request.method() == http::verb::head) {
            auto head = std::make_shared<http::response<http::empty_body>>(http::status::ok, request.version());
            SetFileHeaders(*head, path, extraHeaders, request.keep_alive());
            head->content_length(file.size());
            WriteResponse(head, request.keep_alive());
            return;
        }
        auto response = std::make_shared<http::response<http::file_body>>(http::status::ok, request.version());
        SetFileHeaders(*response, path, extraHeaders, request.keep_alive());
        response->body() = std::move(file);
        response->prepare_payload();
        WriteResponse(response, request.keep_alive());
    }

    void SendRaw(std::shared_ptr<const std::string> text) override {
        if (m_Answered || !m_Parser || m_Dropped) return;
        m_Answered = true;
        const bool keepAlive = m_Parser->get().keep_alive();
        Lowest().expires_after(std::chrono::milliseconds(m_Loop.limits.bodyTimeoutMs));
        asio::async_write(m_Stream, asio::buffer(*text),
                          IoHandler([self = shared_from_this(), text, keepAlive](error_code ec, size_t) {
                              self->OnResponseWritten(ec, keepAlive);
                          }));
    }

    bool SendText(std::shared_ptr<const std::string> text, TextKind kind) override {
        return m_Websocket && this->QueueText(std::move(text), kind, m_Limits.sendQueueBytes);
    }

    void SetLimits(const WebsocketLimits& limits) override {
        m_Limits = limits;
        if (m_Websocket) m_Websocket->read_message_max(limits.messageBytes);
    }

    void Close() override {
        if (!m_Websocket || m_Dropped || m_CloseRequested) return;
        m_CloseRequested = true;
        m_CloseTimer.expires_after(std::chrono::milliseconds(kCloseGraceMs));
        m_CloseTimer.async_wait([self = shared_from_this()](error_code ec) {
            if (!ec) self->Drop();
        });
        Write();
    }

    // Ends the connection at once; the loop reports it from a later handler,
    // never from inside the call that dropped it.
    void Drop() {
        if (m_Dropped) return;
        m_Dropped = true;
        m_Loop.listener.ReleasePlace(m_Peer);
        m_CloseTimer.cancel();
        error_code ec;
        Lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
        Lowest().socket().close(ec);
        m_Loop.FinishLater(m_Id, shared_from_this());
    }

    void Abort() override {
        m_Dropped = true;
        m_CloseTimer.cancel();
        error_code ec;
        Lowest().socket().close(ec);
    }

    // Whether the connection goes on after a read or handshake that ended
    // with `ec`; a failed one drops it.
    bool GoesOn(error_code ec) {
        if (m_Dropped) return false;
        if (ec) Drop();
        return !ec;
    }

    void ReportEnd(bool /*shutdown*/) override {
        if (m_Websocket && m_Loop.handler != nullptr) m_Loop.handler->OnWebsocketClosed(m_Id);
    }

private:
    beast::tcp_stream& Lowest() { return m_Websocket ? m_Websocket->next_layer().Tcp() : m_Stream.Tcp(); }

    template <class Response>
    static void SetFileHeaders(Response& response, const std::string& path, const std::string& extraHeaders,
                               bool keepAlive) {
        response.set(http::field::content_type, ContentTypeFor(path));
        AddRawHeaders(response, extraHeaders);
        response.keep_alive(keepAlive);
    }

    template <class Response>
    static void AddRawHeaders(Response& response, const std::string& lines) {
        size_t start = 0;
        while (start < lines.size()) {
            size_t end = lines.find("\r\n", start);
            if (end == std::string::npos) end = lines.size();
            const std::string line = lines.substr(start, end - start);
            const size_t colon = line.find(':');
            if (colon != std::string::npos) {
                size_t valueStart = colon + 1;
                while (valueStart < line.size() && line[valueStart] == ' ') ++valueStart;
                response.insert(line.substr(0, colon), line.substr(valueStart));
            }
            start = end + 2;
        }
    }

    // Writes the response piece by piece; a client that takes no piece for
    // the body time-out is dropped, one that keeps reading may take its time.
    template <class Response>
    void WriteResponse(std::shared_ptr<Response> response, bool keepAlive) {
        using Serializer = http::response_serializer<typename Response::body_type>;
        WriteSome(response, std::make_shared<Serializer>(*response), keepAlive);
    }

    template <class Response, class Serializer>
    void WriteSome(std::shared_ptr<Response> response, std::shared_ptr<Serializer> serializer, bool keepAlive) {
        Lowest().expires_after(std::chrono::milliseconds(m_Loop.limits.bodyTimeoutMs));
        http::async_write_some(
            m_Stream, *serializer,
            IoHandler([self = shared_from_this(), response, serializer, keepAlive](error_code ec, size_t) {
                if (!ec && !serializer->is_done() && !self->m_Dropped) {
                    self->WriteSome(response, serializer, keepAlive);
                    return;
                }
                self->OnResponseWritten(ec, keepAlive);
            }));
    }

    void WaitForRequest() {
        Lowest().expires_after(std::chrono::milliseconds(m_Loop.limits.idleTimeoutMs));
        m_Stream.async_read_some(m_ReadBuffer.prepare(kFirstReadBytes),
                                 IoHandler([self = shared_from_this()](error_code ec, size_t got) {
                                     if (!self->GoesOn(ec)) return;
                                     self->m_ReadBuffer.commit(got);
                                     self->ReadHeader();
                                 }));
    }

    void ReadHeader() {
        Lowest().expires_after(std::chrono::milliseconds(m_Loop.limits.headerTimeoutMs));
        ReadMore();
    }

    void ReadMore() {
        http::async_read_some(m_Stream, m_ReadBuffer, *m_Parser,
                              IoHandler([self = shared_from_this()](error_code ec, size_t) { self->OnRead(ec); }));
    }

    void OnRead(error_code ec) {
        if (m_Dropped) return;
        if (ec == http::error::header_limit || ec == http::error::body_limit) {
            RefuseRequest(ec == http::error::header_limit ? kHeaderTooLarge : kBodyTooLarge);
            return;
        }
        if (ec) {
            Drop();
            return;
        }
        if (!m_Parser->is_done()) {
            // The header deadline covers the whole header; each piece of the
            // body has the body time-out of its own.
            if (m_Parser->is_header_done())
                Lowest().expires_after(std::chrono::milliseconds(m_Loop.limits.bodyTimeoutMs));
            ReadMore();
            return;
        }
        Lowest().expires_never();
        ++m_Requests;
        m_Loop.handler->OnHttpRequest(m_Id, ToRequest(m_Parser->get()));
        if (!m_Answered) Drop();
    }

    void RefuseRequest(const char* response) {
        m_Answered = true;
        auto text = std::make_shared<const std::string>(response);
        Lowest().expires_after(std::chrono::milliseconds(m_Loop.limits.bodyTimeoutMs));
        asio::async_write(m_Stream, asio::buffer(*text),
                          IoHandler([self = shared_from_this(), text](error_code, size_t) { self->Drop(); }));
    }

    void OnResponseWritten(error_code ec, bool keepAlive) {
        if (m_Dropped) return;
        if (ec || !keepAlive) {
            Drop();
            return;
        }
        ReadRequest();
    }

    static HttpRequest ToRequest(const http::request<http::string_body>& message) {
        HttpRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        request.version = message.version();
        for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
        request.body = message.body();
        return request;
    }

    void OnAccepted(error_code ec) {
        if (m_Dropped) return;
        if (ec) {
            Drop();
            return;
        }
        m_WebsocketOpen = true;
        m_Websocket->text(true);
        Read();
        Write();
    }

    websocket::stream<ByteStream>& Websocket() { return *m_Websocket; }
    EventHandler* Handler() const { return m_Loop.handler; }
    ConnectionId Id() const { return m_Id; }

    void OnMessage(error_code ec) {
        if (m_Dropped) return;
        if (ec) {
            Drop();
            return;
        }
        DeliverMessage();
    }

    void OnWriteFailed(error_code /*ec*/) { Drop(); }
    void OnQueueFull() { Drop(); }
    void OnReceivingFull() {
        Drop();
        if (m_Loop.handler != nullptr)
            m_Loop.handler->OnWebsocketError(m_Id,
                                             "its message would take the memory of arriving messages past its bound");
    }
    void OnCloseFailed() { Drop(); }

    LoopState& m_Loop;
    const ConnectionId m_Id;
    unsigned m_Peer = 0;
    unsigned m_Local = 0;
    std::string m_EndPoint;  // TlsEndPoint, once the TLS handshake is done

    ByteStream m_Stream;
    beast::flat_buffer m_ReadBuffer;
    std::optional<http::request_parser<http::string_body>> m_Parser;
    http::request<http::string_body> m_Request;
    bool m_Answered = false;
    int m_Requests = 0;  // requests read on this connection

    std::optional<websocket::stream<ByteStream>> m_Websocket;
    WebsocketLimits m_Limits{kMaxWebsocketMessageBytes, kMaxSendQueueBytes};
    asio::steady_timer m_CloseTimer;
};

// The first step of a connection on a loop that takes TLS: its first bytes
// tell a TLS client hello from plain HTTP; the connection then goes on as a
// session of that kind under the same id (a plain one is closed when the
// loop takes TLS only).
class TlsDetector : public Link, public std::enable_shared_from_this<TlsDetector> {
public:
    TlsDetector(LoopState& loop, ConnectionId id, tcp::socket socket, ssl::context& tls, bool tlsOnly)
        : m_Loop(loop), m_Id(id), m_Stream(std::move(socket)), m_Tls(tls), m_TlsOnly(tlsOnly) {
        error_code ec;
        m_Peer = AddressNumber(m_Stream.socket().remote_endpoint(ec));
        m_Local = AddressNumber(m_Stream.socket().local_endpoint(ec));
    }

    void Start() {
        m_Stream.expires_after(std::chrono::milliseconds(m_Loop.limits.headerTimeoutMs));
        beast::async_detect_ssl(m_Stream, m_Buffer,
                                [self = shared_from_this()](error_code ec, bool tls) { self->OnDetected(ec, tls); });
    }

    bool SendText(std::shared_ptr<const std::string>, TextKind) override { return false; }
    void SetLimits(const WebsocketLimits&) override {}
    void Close() override {}
    void Abort() override {
        m_Dropped = true;
        error_code ec;
        m_Stream.socket().close(ec);
    }
    unsigned Peer() const override { return m_Peer; }
    unsigned Local() const override { return m_Local; }
    void ReportEnd(bool /*shutdown*/) override {}

private:
    void OnDetected(error_code ec, bool tls) {
        if (m_Dropped) return;
        if (ec || (!tls && m_TlsOnly)) {
            Drop();
            if (!ec && m_Loop.handler != nullptr) m_Loop.handler->OnPlainConnectionRefused(m_Peer);
            return;
        }
        auto session = std::make_shared<Session>(
            m_Loop, m_Id, tls ? ByteStream(std::move(m_Stream), m_Tls) : ByteStream(std::move(m_Stream)),
            std::move(m_Buffer));
        m_Loop.sessions[m_Id] = session;
        session->Start();
    }

    void Drop() {
        m_Dropped = true;
        m_Loop.listener.ReleasePlace(m_Peer);
        error_code ec;
        m_Stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        m_Stream.socket().close(ec);
        m_Loop.FinishLater(m_Id, shared_from_this());
    }

    LoopState& m_Loop;
    const ConnectionId m_Id;
    unsigned m_Peer = 0;
    unsigned m_Local = 0;
    beast::tcp_stream m_Stream;
    beast::flat_buffer m_Buffer;
    ssl::context& m_Tls;
    const bool m_TlsOnly;
    bool m_Dropped = false;
};

}  // namespace

void StartServerSession(LoopState& loop, ConnectionId id, tcp::socket socket, ssl::context* tls, bool tlsOnly) {
    if (tls != nullptr) {
        auto detector = std::make_shared<TlsDetector>(loop, id, std::move(socket), *tls, tlsOnly);
        loop.sessions.emplace(id, detector);
        detector->Start();
        return;
    }
    auto session =
        std::make_shared<Session>(loop, id, ByteStream(beast::tcp_stream(std::move(socket))), beast::flat_buffer());
    loop.sessions.emplace(id, session);
    session->Start();
}

}  // namespace ov5net
