// The networking layer on Boost.Beast and Boost.Asio. This is the only source
// that includes them.
#include "OV5net.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>

namespace ov5net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;

namespace {

// Time to wait before accepting again after accept failed (for example when
// the process ran out of file descriptors), so a failing accept cannot spin.
constexpr int kAcceptRetryMs = 100;
// Time a client has to complete the websocket handshake once upgraded.
constexpr int kHandshakeTimeoutMs = 10000;
// Bytes read at once while a kept-alive connection waits for its next request.
constexpr size_t kFirstReadBytes = 1024;
// A message buffer grown past this is given back once its message is handled,
// so a connection that once sent a large message does not keep holding it.
constexpr size_t kKeptMessageBufferBytes = 64 * 1024;

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes percent escapes; false for a broken escape.
bool PercentDecode(const std::string& text, std::string& out) {
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return false;
        const int high = HexDigit(text[i + 1]);
        const int low = HexDigit(text[i + 2]);
        if (high < 0 || low < 0) return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

// The request's path split into segments; false when a segment would climb
// out of the directory or the path carries characters no file name here has.
bool SafeSegments(const std::string& path, std::vector<std::string>& segments) {
    if (path.empty() || path[0] != '/') return false;
    if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) return false;
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string segment = path.substr(start, end - start);
        if (segment == "..") return false;
        if (!segment.empty() && segment != ".") segments.push_back(segment);
        start = end + 1;
    }
    return true;
}

bool IsInside(const std::filesystem::path& root, const std::filesystem::path& path) {
    const std::string rootText = root.string();
    const std::string pathText = path.string();
    if (pathText == rootText) return true;
    const std::string prefix = rootText.back() == '/' ? rootText : rootText + '/';
    return pathText.compare(0, prefix.size(), prefix) == 0;
}

// Canonical form of `path` when it exists and lies inside `root`; empty otherwise.
std::filesystem::path CanonicalInside(const std::filesystem::path& root, const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::canonical(path, ec);
    if (ec || !IsInside(root, canonical)) return {};
    return canonical;
}

unsigned AddressNumber(const tcp::endpoint& endpoint) {
    const asio::ip::address address = endpoint.address();
    if (address.is_v4()) return address.to_v4().to_uint();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_uint();
    return 0;
}

const char kHeaderTooLarge[] =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kBodyTooLarge[] = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

}  // namespace

// ---- path rules ----

std::string ResolveFilePath(const std::string& root, const std::string& target) {
    const std::string path = target.substr(0, target.find_first_of("?#"));
    std::string decoded;
    std::vector<std::string> segments;
    if (!PercentDecode(path, decoded) || !SafeSegments(decoded, segments)) return {};

    std::error_code ec;
    const std::filesystem::path canonicalRoot = std::filesystem::canonical(root, ec);
    if (ec) return {};
    std::filesystem::path candidate = canonicalRoot;
    for (const std::string& segment : segments) candidate /= segment;

    std::filesystem::path file = CanonicalInside(canonicalRoot, candidate);
    if (!file.empty() && std::filesystem::is_directory(file, ec))
        file = CanonicalInside(canonicalRoot, file / "index.html");
    if (file.empty() || !std::filesystem::is_regular_file(file, ec)) return {};
    return file.string();
}

const char* ContentTypeFor(const std::string& path) {
    static const std::map<std::string, const char*> kTypes = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"txt", "text/plain; charset=utf-8"},
        {"xml", "application/xml"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"ico", "image/x-icon"},
        {"webp", "image/webp"},
        {"wasm", "application/wasm"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"pdf", "application/pdf"},
    };
    const size_t dot = path.find_last_of("./");
    if (dot == std::string::npos || path[dot] != '.') return "application/octet-stream";
    const auto found = kTypes.find(Lower(path.substr(dot + 1)));
    return found == kTypes.end() ? "application/octet-stream" : found->second;
}

// ---- sessions ----

class Session;

struct EventLoop::Impl {
    explicit Impl(const LoopLimits& loopLimits) : limits(loopLimits) {}

    const LoopLimits limits;
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
    tcp::acceptor acceptor{io};
    asio::steady_timer acceptRetry{io};
    EventHandler* handler = nullptr;
    std::map<ConnectionId, std::shared_ptr<Session>> sessions;
    // Sessions not yet dropped: a dropped one stays in `sessions` until its
    // end is reported, but no longer holds a place under the bound.
    size_t openSessions = 0;
    ConnectionId nextId = 1;
    bool shuttingDown = false;

    void Accept();
    Session* Find(ConnectionId id) const;
    // Removes a session that has ended and reports it.
    void Finish(ConnectionId id, bool websocket);
};

// One TCP connection: HTTP requests one at a time until it is upgraded, then
// websocket messages in, a queue of text frames out.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(EventLoop::Impl& loop, ConnectionId id, tcp::socket socket)
        : m_Loop(loop), m_Id(id), m_Stream(std::move(socket)), m_CloseTimer(loop.io) {
        error_code ec;
        m_Peer = AddressNumber(m_Stream.socket().remote_endpoint(ec));
    }

    unsigned Peer() const { return m_Peer; }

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

    bool Upgrade() {
        if (m_Answered || !m_Parser || m_Dropped) return false;
        m_Answered = true;
        m_Request = m_Parser->release();
        // The websocket keeps time itself: its handshake, and pings after five
        // quiet minutes that end it only when the peer has gone without a word.
        m_Stream.expires_never();
        m_Websocket.emplace(std::move(m_Stream));
        websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeouts.handshake_timeout = std::chrono::milliseconds(kHandshakeTimeoutMs);
        m_Websocket->set_option(timeouts);
        m_Websocket->read_message_max(m_Limits.messageBytes);
        m_Websocket->auto_fragment(false);
        m_Websocket->async_accept(m_Request, [self = shared_from_this()](error_code ec) { self->OnAccepted(ec); });
        return true;
    }

    void ServeFile(const std::string& root, const std::string& target, const std::string& extraHeaders,
                   std::shared_ptr<const std::string> notFound) {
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

    void SendRaw(std::shared_ptr<const std::string> text) {
        if (m_Answered || !m_Parser || m_Dropped) return;
        m_Answered = true;
        const bool keepAlive = m_Parser->get().keep_alive();
        m_Stream.expires_after(std::chrono::milliseconds(m_Loop.limits.bodyTimeoutMs));
        asio::async_write(m_Stream, asio::buffer(*text),
                          [self = shared_from_this(), text, keepAlive](error_code ec, size_t) {
                              self->OnResponseWritten(ec, keepAlive);
                          });
    }

    bool SendText(std::shared_ptr<const std::string> text, TextKind kind) {
        if (!m_Websocket || m_Dropped || m_CloseRequested) return false;
        if (kind == TextKind::kWholeTree) DropQueuedWholeTree();
        if (m_QueuedBytes + text->size() > m_Limits.sendQueueBytes) {
            Drop();
            return false;
        }
        m_QueuedBytes += text->size();
        m_Queue.push_back({std::move(text), kind});
        Write();
        return true;
    }

    void SetLimits(const WebsocketLimits& limits) {
        m_Limits = limits;
        if (m_Websocket) m_Websocket->read_message_max(limits.messageBytes);
    }

    void Close() {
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
        --m_Loop.openSessions;
        m_CloseTimer.cancel();
        error_code ec;
        beast::get_lowest_layer(Lowest()).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(Lowest()).socket().close(ec);
        asio::post(m_Loop.io,
                   [self = shared_from_this()] { self->m_Loop.Finish(self->m_Id, self->m_Websocket.has_value()); });
    }

    // Shutdown of the loop: closes the socket without reporting.
    void Abort() {
        m_Dropped = true;
        m_CloseTimer.cancel();
        error_code ec;
        beast::get_lowest_layer(Lowest()).socket().close(ec);
    }

    bool IsWebsocket() const { return m_Websocket.has_value(); }

private:
    beast::tcp_stream& Lowest() { return m_Websocket ? m_Websocket->next_layer() : m_Stream; }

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
        m_Stream.expires_after(std::chrono::milliseconds(m_Loop.limits.bodyTimeoutMs));
        http::async_write_some(m_Stream, *serializer,
                               [self = shared_from_this(), response, serializer, keepAlive](error_code ec, size_t) {
                                   if (!ec && !serializer->is_done() && !self->m_Dropped) {
                                       self->WriteSome(response, serializer, keepAlive);
                                       return;
                                   }
                                   self->OnResponseWritten(ec, keepAlive);
                               });
    }

    void WaitForRequest() {
        m_Stream.expires_after(std::chrono::milliseconds(m_Loop.limits.idleTimeoutMs));
        m_Stream.async_read_some(m_ReadBuffer.prepare(kFirstReadBytes),
                                 [self = shared_from_this()](error_code ec, size_t got) {
                                     if (self->m_Dropped) return;
                                     if (ec) {
                                         self->Drop();
                                         return;
                                     }
                                     self->m_ReadBuffer.commit(got);
                                     self->ReadHeader();
                                 });
    }

    void ReadHeader() {
        m_Stream.expires_after(std::chrono::milliseconds(m_Loop.limits.headerTimeoutMs));
        ReadMore();
    }

    void ReadMore() {
        http::async_read_some(m_Stream, m_ReadBuffer, *m_Parser,
                              [self = shared_from_this()](error_code ec, size_t) { self->OnRead(ec); });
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
                m_Stream.expires_after(std::chrono::milliseconds(m_Loop.limits.bodyTimeoutMs));
            ReadMore();
            return;
        }
        m_Stream.expires_never();
        ++m_Requests;
        m_Loop.handler->OnHttpRequest(m_Id, ToRequest(m_Parser->get()));
        if (!m_Answered) Drop();
    }

    void RefuseRequest(const char* response) {
        m_Answered = true;
        auto text = std::make_shared<const std::string>(response);
        m_Stream.expires_after(std::chrono::milliseconds(m_Loop.limits.bodyTimeoutMs));
        asio::async_write(m_Stream, asio::buffer(*text),
                          [self = shared_from_this(), text](error_code, size_t) { self->Drop(); });
    }

    void OnResponseWritten(error_code ec, bool keepAlive) {
        if (m_Dropped) return;
        if (ec || !keepAlive) {
            Drop();
            return;
        }
        ReadRequest();
    }

    // A newer whole tree makes a waiting one obsolete: it leaves the queue
    // with the notice that announced it. The text being written stays.
    void DropQueuedWholeTree() {
        const size_t first = m_Writing ? 1 : 0;
        for (size_t i = m_Queue.size(); i-- > first;) {
            if (m_Queue[i].kind != TextKind::kWholeTree) continue;
            size_t begin = i;
            if (begin > first && m_Queue[begin - 1].kind == TextKind::kNotice) --begin;
            for (size_t j = begin; j <= i; ++j) m_QueuedBytes -= m_Queue[j].text->size();
            m_Queue.erase(m_Queue.begin() + static_cast<std::ptrdiff_t>(begin),
                          m_Queue.begin() + static_cast<std::ptrdiff_t>(i + 1));
            return;
        }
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
        m_Accepted = true;
        m_Websocket->text(true);
        Read();
        Write();
    }

    void Read() {
        m_Websocket->async_read(m_MessageBuffer,
                                [self = shared_from_this()](error_code ec, size_t) { self->OnMessage(ec); });
    }

    void OnMessage(error_code ec) {
        if (m_Dropped) return;
        if (ec) {
            Drop();
            return;
        }
        const auto data = m_MessageBuffer.cdata();
        m_Loop.handler->OnWebsocketMessage(m_Id, static_cast<const char*>(data.data()), data.size());
        m_MessageBuffer.clear();
        if (m_MessageBuffer.capacity() > kKeptMessageBufferBytes) m_MessageBuffer.shrink_to_fit();
        if (!m_Dropped) Read();
    }

    void Write() {
        if (!m_Accepted || m_Writing || m_Dropped) return;
        if (m_Queue.empty()) {
            if (m_CloseRequested && !m_CloseSent) {
                m_CloseSent = true;
                m_Writing = true;
                m_Websocket->async_close(websocket::close_code::normal, [self = shared_from_this()](error_code ec) {
                    self->m_Writing = false;
                    if (ec) self->Drop();
                    // Otherwise the pending read ends when the peer answers.
                });
            }
            return;
        }
        m_Writing = true;
        m_Websocket->async_write(asio::buffer(*m_Queue.front().text),
                                 [self = shared_from_this()](error_code ec, size_t) { self->OnWritten(ec); });
    }

    void OnWritten(error_code ec) {
        m_Writing = false;
        if (m_Dropped) return;
        if (ec) {
            Drop();
            return;
        }
        m_QueuedBytes -= m_Queue.front().text->size();
        m_Queue.pop_front();
        Write();
    }

    EventLoop::Impl& m_Loop;
    const ConnectionId m_Id;
    unsigned m_Peer = 0;

    struct Queued {
        std::shared_ptr<const std::string> text;
        TextKind kind;
    };

    beast::tcp_stream m_Stream;
    beast::flat_buffer m_ReadBuffer;
    std::optional<http::request_parser<http::string_body>> m_Parser;
    http::request<http::string_body> m_Request;
    bool m_Answered = false;
    int m_Requests = 0;  // requests read on this connection

    std::optional<websocket::stream<beast::tcp_stream>> m_Websocket;
    WebsocketLimits m_Limits{kMaxWebsocketMessageBytes, kMaxSendQueueBytes};
    beast::flat_buffer m_MessageBuffer;
    bool m_Accepted = false;
    bool m_Writing = false;
    std::deque<Queued> m_Queue;
    size_t m_QueuedBytes = 0;
    bool m_CloseRequested = false;
    bool m_CloseSent = false;
    asio::steady_timer m_CloseTimer;

    bool m_Dropped = false;
};

void EventLoop::Impl::Accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || shuttingDown) return;
        if (ec) {
            acceptRetry.expires_after(std::chrono::milliseconds(kAcceptRetryMs));
            acceptRetry.async_wait([this](error_code waitError) {
                if (!waitError && !shuttingDown) Accept();
            });
            return;
        }
        if (openSessions >= limits.maxConnections) {
            // Refused at once rather than held: the connections that are
            // held, logged-in clients among them, keep their places.
            error_code ignored;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
            Accept();
            return;
        }
        const ConnectionId id = nextId++;
        auto session = std::make_shared<Session>(*this, id, std::move(socket));
        sessions.emplace(id, session);
        ++openSessions;
        session->ReadRequest();
        Accept();
    });
}

Session* EventLoop::Impl::Find(ConnectionId id) const {
    const auto found = sessions.find(id);
    return found == sessions.end() ? nullptr : found->second.get();
}

void EventLoop::Impl::Finish(ConnectionId id, bool websocket) {
    if (sessions.erase(id) == 0 || shuttingDown) return;
    if (websocket) handler->OnWebsocketClosed(id);
}

// ---- EventLoop ----

EventLoop::EventLoop() : EventLoop(LoopLimits()) {}

EventLoop::EventLoop(const LoopLimits& limits) : m_Impl(std::make_unique<Impl>(limits)) {}

EventLoop::~EventLoop() { Shutdown(); }

bool EventLoop::Listen(const std::string& address, int port, EventHandler* handler) {
    if (handler == nullptr || port < 0 || port > 65535 || m_Impl->acceptor.is_open()) return false;
    error_code ec;
    const asio::ip::address listenAddress = asio::ip::make_address(address, ec);
    if (ec) return false;
    const tcp::endpoint endpoint(listenAddress, static_cast<unsigned short>(port));
    tcp::acceptor& acceptor = m_Impl->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error_code ignored;
        acceptor.close(ignored);
        return false;
    }
    m_Impl->handler = handler;
    m_Impl->Accept();
    return true;
}

void EventLoop::Poll(int maxWaitMs) {
    asio::io_context& io = m_Impl->io;
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(std::max(maxWaitMs, 0)));
    for (int handled = 1; handled < kMaxHandlersPerPoll && io.poll_one() != 0; ++handled) {
    }
}

void EventLoop::Post(std::function<void()> work) { asio::post(m_Impl->io, std::move(work)); }

void EventLoop::Shutdown() {
    Impl& impl = *m_Impl;
    if (impl.shuttingDown) return;
    error_code ec;
    impl.acceptor.close(ec);
    impl.acceptRetry.cancel();
    // Report first, then end: the handler may still look connections up.
    std::vector<ConnectionId> websockets;
    for (const auto& [id, session] : impl.sessions) {
        if (session->IsWebsocket()) websockets.push_back(id);
    }
    for (ConnectionId id : websockets) {
        if (impl.handler != nullptr) impl.handler->OnWebsocketClosed(id);
    }
    impl.shuttingDown = true;
    for (const auto& [id, session] : impl.sessions) session->Abort();
    impl.sessions.clear();
    impl.work.reset();
    // Let the aborted operations finish so that nothing refers to the sessions.
    impl.io.restart();
    impl.io.poll();
    impl.io.stop();
}

bool EventLoop::UpgradeToWebsocket(ConnectionId id) {
    Session* session = m_Impl->Find(id);
    return session != nullptr && session->Upgrade();
}

void EventLoop::ServeFile(ConnectionId id, const std::string& root, const std::string& target,
                          const std::string& extraHeaders, std::shared_ptr<const std::string> notFound) {
    if (Session* session = m_Impl->Find(id)) session->ServeFile(root, target, extraHeaders, std::move(notFound));
}

void EventLoop::SendRaw(ConnectionId id, std::shared_ptr<const std::string> response) {
    if (Session* session = m_Impl->Find(id)) session->SendRaw(std::move(response));
}

bool EventLoop::SendText(ConnectionId id, std::shared_ptr<const std::string> text, TextKind kind) {
    Session* session = m_Impl->Find(id);
    return session != nullptr && text != nullptr && session->SendText(std::move(text), kind);
}

void EventLoop::SetWebsocketLimits(ConnectionId id, const WebsocketLimits& limits) {
    if (Session* session = m_Impl->Find(id)) session->SetLimits(limits);
}

void EventLoop::CloseWebsocket(ConnectionId id) {
    if (Session* session = m_Impl->Find(id)) session->Close();
}

unsigned EventLoop::PeerAddress(ConnectionId id) const {
    const Session* session = m_Impl->Find(id);
    return session == nullptr ? 0 : session->Peer();
}

}  // namespace ov5net
