// The networking layer on Boost.Beast and Boost.Asio. This is the only source
// that includes them.
#include "OV5net.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <type_traits>

namespace ov5net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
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
// A websocket that has been quiet this long is pinged, and ended when the
// peer does not answer within as long again.
constexpr auto kWebsocketIdleTimeout = std::chrono::minutes(5);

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
    // Tells the owner that the connection ended, when it is one the owner
    // knows of; at shutdown no failure is reported.
    virtual void ReportEnd(bool shutdown) = 0;
};

// Texts waiting to be written to one websocket; the first one may be in the
// middle of being written.
class TextQueue {
public:
    // Appends the text; false, leaving the queue as it was but for an
    // obsolete whole tree, when that would take the queue past `bound` bytes.
    bool Push(std::shared_ptr<const std::string> text, TextKind kind, size_t bound, bool frontWriting) {
        if (kind == TextKind::kWholeTree) DropWaitingWholeTree(frontWriting);
        if (m_Bytes + text->size() > bound) return false;
        m_Bytes += text->size();
        m_Texts.push_back({std::move(text), kind});
        return true;
    }
    bool Empty() const { return m_Texts.empty(); }
    const std::string& Front() const { return *m_Texts.front().text; }
    void Pop() {
        m_Bytes -= m_Texts.front().text->size();
        m_Texts.pop_front();
    }

private:
    // A newer whole tree makes a waiting one obsolete: it leaves the queue
    // with the notice that announced it. The text being written stays.
    void DropWaitingWholeTree(bool frontWriting) {
        const size_t first = frontWriting ? 1 : 0;
        for (size_t i = m_Texts.size(); i-- > first;) {
            if (m_Texts[i].kind != TextKind::kWholeTree) continue;
            size_t begin = i;
            if (begin > first && m_Texts[begin - 1].kind == TextKind::kNotice) --begin;
            for (size_t j = begin; j <= i; ++j) m_Bytes -= m_Texts[j].text->size();
            m_Texts.erase(m_Texts.begin() + static_cast<std::ptrdiff_t>(begin),
                          m_Texts.begin() + static_cast<std::ptrdiff_t>(i + 1));
            return;
        }
    }

    struct Queued {
        std::shared_ptr<const std::string> text;
        TextKind kind;
    };
    std::deque<Queued> m_Texts;
    size_t m_Bytes = 0;
};

struct EventLoop::Impl {
    explicit Impl(const LoopLimits& loopLimits) : limits(loopLimits) {}

    const LoopLimits limits;
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
    tcp::acceptor acceptor{io};
    asio::steady_timer acceptRetry{io};
    EventHandler* handler = nullptr;
    std::map<ConnectionId, std::shared_ptr<Link>> sessions;
    // Sessions not yet dropped: a dropped one stays in `sessions` until its
    // end is reported, but no longer holds a place under the bound.
    size_t openSessions = 0;
    // The same per peer address (IPv4 as a number).
    std::map<unsigned, size_t> addressSessions;
    ConnectionId nextId = 1;
    bool shuttingDown = false;
    // Made with the first TLS client connection or trusted file.
    std::optional<ssl::context> tls;
    // Set when the listening port takes TLS.
    std::optional<ssl::context> serverTls;
    bool tlsOnly = false;

    void Accept();
    // Takes a place under the bound of open sessions and under the peer
    // address's own; false when either is full.
    bool TakePlace(unsigned peer);
    // Gives back the places of a session that was dropped.
    void ReleasePlace(unsigned peer);
    // A connection just accepted, counted as open.
    void StartSession(ConnectionId id, tcp::socket socket);
    Link* Find(ConnectionId id) const;
    // Removes a session that has ended and reports it.
    void Finish(ConnectionId id);
    ssl::context& Tls();
};

// The websocket half both kinds of session share: each message read goes to
// the handler before the next read; queued texts are written one at a time,
// and a requested close follows the last of them. `Derived` gives the stream
// (Websocket()), its handler (Handler()) and id (Id()), reads the outcome of
// a read (OnMessage) and says how a failed write or close ends it
// (OnWriteFailed, OnCloseFailed).
template <class Derived>
class WebsocketFrames {
protected:
    void Read() {
        Self().Websocket().async_read(
            m_MessageBuffer, [owner = Self().shared_from_this()](error_code ec, size_t) { owner->OnMessage(ec); });
    }

    // Hands the message just read to the handler and reads the next.
    void DeliverMessage() {
        const auto data = m_MessageBuffer.cdata();
        Self().Handler()->OnWebsocketMessage(Self().Id(), static_cast<const char*>(data.data()), data.size());
        m_MessageBuffer.clear();
        if (m_MessageBuffer.capacity() > kKeptMessageBufferBytes) m_MessageBuffer.shrink_to_fit();
        if (!m_Dropped) Read();
    }

    void Write() {
        if (!m_WebsocketOpen || m_Writing || m_Dropped) return;
        if (m_Queue.Empty()) {
            if (m_CloseRequested && !m_CloseSent) {
                m_CloseSent = true;
                m_Writing = true;
                Self().Websocket().async_close(websocket::close_code::normal,
                                               [owner = Self().shared_from_this()](error_code ec) {
                                                   owner->m_Writing = false;
                                                   // Otherwise the pending read ends when the peer answers.
                                                   if (ec) owner->OnCloseFailed();
                                               });
            }
            return;
        }
        m_Writing = true;
        Self().Websocket().async_write(
            asio::buffer(m_Queue.Front()),
            [owner = Self().shared_from_this()](error_code ec, size_t) { owner->OnWritten(ec); });
    }

    void OnWritten(error_code ec) {
        m_Writing = false;
        if (m_Dropped) return;
        if (ec) {
            Self().OnWriteFailed(ec);
            return;
        }
        m_Queue.Pop();
        Write();
    }

    beast::flat_buffer m_MessageBuffer;
    bool m_WebsocketOpen = false;  // accepted or handshaken: texts may be written
    bool m_Writing = false;
    TextQueue m_Queue;
    bool m_CloseRequested = false;
    bool m_CloseSent = false;
    bool m_Dropped = false;

private:
    Derived& Self() { return static_cast<Derived&>(*this); }
};

// One TCP connection, plain (`Stream` a TCP stream) or over TLS: HTTP
// requests one at a time until it is upgraded, then websocket messages in, a
// queue of text frames out. `received` holds what was read of it already.
template <class Stream>
class Session : public Link,
                public WebsocketFrames<Session<Stream>>,
                public std::enable_shared_from_this<Session<Stream>> {
    friend class WebsocketFrames<Session>;
    using Frames = WebsocketFrames<Session>;
    using Frames::DeliverMessage;
    using Frames::m_CloseRequested;
    using Frames::m_Dropped;
    using Frames::m_Queue;
    using Frames::m_WebsocketOpen;
    using Frames::m_Writing;
    using Frames::Read;
    using Frames::Write;
    using std::enable_shared_from_this<Session>::shared_from_this;

public:
    Session(EventLoop::Impl& loop, ConnectionId id, Stream stream, beast::flat_buffer received)
        : m_Loop(loop),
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
        if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
            ReadRequest();
        } else {
            Lowest().expires_after(std::chrono::milliseconds(m_Loop.limits.headerTimeoutMs));
            // Boost 1.81 checks the handler of a buffered handshake against
            // the signature of the plain one: it takes either.
            m_Stream.async_handshake(ssl::stream_base::server, m_ReadBuffer.data(),
                                     [self = shared_from_this()](error_code ec, size_t used = 0) {
                                         if (!self->GoesOn(ec)) return;
                                         self->m_ReadBuffer.consume(used);
                                         self->ReadRequest();
                                     });
        }
    }

    unsigned Peer() const override { return m_Peer; }
    unsigned Local() const override { return m_Local; }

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
        m_Websocket->async_accept(m_Request, [self = shared_from_this()](error_code ec) { self->OnAccepted(ec); });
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
                          [self = shared_from_this(), text, keepAlive](error_code ec, size_t) {
                              self->OnResponseWritten(ec, keepAlive);
                          });
    }

    bool SendText(std::shared_ptr<const std::string> text, TextKind kind) override {
        if (!m_Websocket || m_Dropped || m_CloseRequested) return false;
        if (!m_Queue.Push(std::move(text), kind, m_Limits.sendQueueBytes, m_Writing)) {
            Drop();
            return false;
        }
        Write();
        return true;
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
        m_Loop.ReleasePlace(m_Peer);
        m_CloseTimer.cancel();
        error_code ec;
        beast::get_lowest_layer(Lowest()).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(Lowest()).socket().close(ec);
        asio::post(m_Loop.io, [self = shared_from_this()] { self->m_Loop.Finish(self->m_Id); });
    }

    void Abort() override {
        m_Dropped = true;
        m_CloseTimer.cancel();
        error_code ec;
        beast::get_lowest_layer(Lowest()).socket().close(ec);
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
    beast::tcp_stream& Lowest() {
        return m_Websocket ? beast::get_lowest_layer(m_Websocket->next_layer()) : beast::get_lowest_layer(m_Stream);
    }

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
        Lowest().expires_after(std::chrono::milliseconds(m_Loop.limits.idleTimeoutMs));
        m_Stream.async_read_some(m_ReadBuffer.prepare(kFirstReadBytes),
                                 [self = shared_from_this()](error_code ec, size_t got) {
                                     if (!self->GoesOn(ec)) return;
                                     self->m_ReadBuffer.commit(got);
                                     self->ReadHeader();
                                 });
    }

    void ReadHeader() {
        Lowest().expires_after(std::chrono::milliseconds(m_Loop.limits.headerTimeoutMs));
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

    websocket::stream<Stream>& Websocket() { return *m_Websocket; }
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
    void OnCloseFailed() { Drop(); }

    EventLoop::Impl& m_Loop;
    const ConnectionId m_Id;
    unsigned m_Peer = 0;
    unsigned m_Local = 0;

    Stream m_Stream;
    beast::flat_buffer m_ReadBuffer;
    std::optional<http::request_parser<http::string_body>> m_Parser;
    http::request<http::string_body> m_Request;
    bool m_Answered = false;
    int m_Requests = 0;  // requests read on this connection

    std::optional<websocket::stream<Stream>> m_Websocket;
    WebsocketLimits m_Limits{kMaxWebsocketMessageBytes, kMaxSendQueueBytes};
    asio::steady_timer m_CloseTimer;
};

// The first step of a connection on a loop that takes TLS: its first bytes
// tell a TLS client hello from plain HTTP; the connection then goes on as a
// session of that kind under the same id (a plain one is closed when the
// loop takes TLS only).
class TlsDetector : public Link, public std::enable_shared_from_this<TlsDetector> {
public:
    TlsDetector(EventLoop::Impl& loop, ConnectionId id, tcp::socket socket)
        : m_Loop(loop), m_Id(id), m_Stream(std::move(socket)) {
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
        if (ec || (!tls && m_Loop.tlsOnly)) {
            Drop();
            return;
        }
        if (tls) {
            Continue(std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
                m_Loop, m_Id, beast::ssl_stream<beast::tcp_stream>(std::move(m_Stream), *m_Loop.serverTls),
                std::move(m_Buffer)));
        } else {
            Continue(
                std::make_shared<Session<beast::tcp_stream>>(m_Loop, m_Id, std::move(m_Stream), std::move(m_Buffer)));
        }
    }

    template <class Next>
    void Continue(std::shared_ptr<Next> session) {
        m_Loop.sessions[m_Id] = session;
        session->Start();
    }

    void Drop() {
        m_Dropped = true;
        m_Loop.ReleasePlace(m_Peer);
        error_code ec;
        m_Stream.socket().shutdown(tcp::socket::shutdown_both, ec);
        m_Stream.socket().close(ec);
        asio::post(m_Loop.io, [self = shared_from_this()] { self->m_Loop.Finish(self->m_Id); });
    }

    EventLoop::Impl& m_Loop;
    const ConnectionId m_Id;
    unsigned m_Peer = 0;
    unsigned m_Local = 0;
    beast::tcp_stream m_Stream;
    beast::flat_buffer m_Buffer;
    bool m_Dropped = false;
};

// A websocket connection this side opened: name resolution, TCP connect, TLS
// handshake when `Next` is a TLS stream, websocket handshake, all without
// blocking the loop; then messages in and a queue of text frames out, as on
// an upgraded connection.
template <class Next>
class ClientSession : public Link,
                      public WebsocketFrames<ClientSession<Next>>,
                      public std::enable_shared_from_this<ClientSession<Next>> {
    friend class WebsocketFrames<ClientSession>;
    using Frames = WebsocketFrames<ClientSession>;
    using Frames::m_CloseRequested;
    using Frames::m_CloseSent;
    using Frames::m_Dropped;
    using Frames::m_Queue;
    using Frames::m_WebsocketOpen;
    using Frames::m_Writing;
    using Frames::Read;
    using Frames::Write;
    static constexpr bool kTls = !std::is_same_v<Next, beast::tcp_stream>;

public:
    template <class... StreamArgs>
    ClientSession(EventLoop::Impl& loop, ConnectionId id, ClientTarget target, EventHandler* handler,
                  StreamArgs&&... streamArgs)
        : m_Loop(loop),
          m_Id(id),
          m_Target(std::move(target)),
          m_Handler(handler),
          m_Resolver(loop.io),
          m_Websocket(std::forward<StreamArgs>(streamArgs)...),
          m_CloseTimer(loop.io) {}

    void Start() {
        m_Resolver.async_resolve(m_Target.host, std::to_string(m_Target.port),
                                 [self = this->shared_from_this()](error_code ec, tcp::resolver::results_type results) {
                                     self->OnResolved(ec, results);
                                 });
    }

    bool SendText(std::shared_ptr<const std::string> text, TextKind kind) override {
        if (m_Dropped || m_CloseRequested) return false;
        if (!m_Queue.Push(std::move(text), kind, m_Limits.sendQueueBytes, m_Writing)) {
            Drop("more queued towards " + Where() + " than its bound");
            return false;
        }
        Write();
        return true;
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
        beast::get_lowest_layer(m_Websocket).socket().close(ec);
    }

    unsigned Peer() const override { return m_Peer; }
    unsigned Local() const override { return m_Local; }

    void ReportEnd(bool shutdown) override {
        if (!shutdown && !m_Error.empty()) m_Handler->OnWebsocketError(m_Id, m_Error);
        m_Handler->OnWebsocketClosed(m_Id);
    }

private:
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
        beast::get_lowest_layer(m_Websocket).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(m_Websocket).socket().close(ec);
        asio::post(m_Loop.io, [self = this->shared_from_this()] { self->m_Loop.Finish(self->m_Id); });
    }

    void OnResolved(error_code ec, const tcp::resolver::results_type& results) {
        if (m_Dropped) return;
        if (ec) {
            Drop("cannot resolve " + m_Target.host + ": " + ec.message());
            return;
        }
        beast::get_lowest_layer(m_Websocket).expires_after(std::chrono::milliseconds(kClientConnectTimeoutMs));
        beast::get_lowest_layer(m_Websocket)
            .async_connect(results,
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
        m_Local = AddressNumber(beast::get_lowest_layer(m_Websocket).socket().local_endpoint(localError));
        if constexpr (kTls) {
            auto& stream = m_Websocket.next_layer();
            // The name goes out for servers that carry several certificates,
            // and the certificate must carry it (or the address, for one).
            error_code nameError;
            asio::ip::make_address(m_Target.host, nameError);
            if (nameError && SSL_set_tlsext_host_name(stream.native_handle(), m_Target.host.c_str()) != 1) {
                Drop("cannot ask " + Where() + " for its certificate by name");
                return;
            }
            stream.set_verify_mode(ssl::verify_peer);
            stream.set_verify_callback(ssl::host_name_verification(m_Target.host));
            stream.async_handshake(ssl::stream_base::client, [self = this->shared_from_this()](error_code tlsError) {
                if (self->m_Dropped) return;
                if (tlsError) {
                    self->Drop("TLS handshake with " + self->Where() + " failed: " + tlsError.message());
                    return;
                }
                self->HandshakeWebsocket();
            });
        } else {
            HandshakeWebsocket();
        }
    }

    void HandshakeWebsocket() {
        beast::get_lowest_layer(m_Websocket).expires_never();
        websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
        timeouts.handshake_timeout = std::chrono::milliseconds(kHandshakeTimeoutMs);
        // Like an upgraded connection: a link that went quiet without a word
        // (a peer or a route that is gone) ends instead of hanging on.
        timeouts.idle_timeout = kWebsocketIdleTimeout;
        timeouts.keep_alive_pings = true;
        m_Websocket.set_option(timeouts);
        m_Websocket.read_message_max(m_Limits.messageBytes);
        m_Websocket.auto_fragment(false);
        m_Websocket.async_handshake(Where(), m_Target.path,
                                    [self = this->shared_from_this()](error_code ec) { self->OnOpened(ec); });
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

    websocket::stream<Next>& Websocket() { return m_Websocket; }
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
    void OnCloseFailed() { Drop(std::string()); }

    EventLoop::Impl& m_Loop;
    const ConnectionId m_Id;
    const ClientTarget m_Target;
    EventHandler* const m_Handler;
    unsigned m_Peer = 0;
    unsigned m_Local = 0;

    tcp::resolver m_Resolver;
    websocket::stream<Next> m_Websocket;
    WebsocketLimits m_Limits{kMaxWebsocketMessageBytes, kMaxSendQueueBytes};
    asio::steady_timer m_CloseTimer;

    std::string m_Error;  // why it ended, empty for an orderly end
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
        error_code peerError;
        if (!TakePlace(AddressNumber(socket.remote_endpoint(peerError)))) {
            // Refused at once rather than held: the connections that are
            // held, logged-in clients among them, keep their places.
            error_code ignored;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
            Accept();
            return;
        }
        const ConnectionId id = nextId++;
        StartSession(id, std::move(socket));
        Accept();
    });
}

bool EventLoop::Impl::TakePlace(unsigned peer) {
    if (openSessions >= limits.maxConnections) return false;
    size_t& held = addressSessions[peer];
    if (held >= limits.maxConnectionsPerAddress) {
        if (held == 0) addressSessions.erase(peer);
        return false;
    }
    ++held;
    ++openSessions;
    return true;
}

void EventLoop::Impl::ReleasePlace(unsigned peer) {
    --openSessions;
    const auto found = addressSessions.find(peer);
    if (found == addressSessions.end()) return;
    if (--found->second == 0) addressSessions.erase(found);
}

void EventLoop::Impl::StartSession(ConnectionId id, tcp::socket socket) {
    if (serverTls) {
        auto detector = std::make_shared<TlsDetector>(*this, id, std::move(socket));
        sessions.emplace(id, detector);
        detector->Start();
        return;
    }
    auto session = std::make_shared<Session<beast::tcp_stream>>(*this, id, beast::tcp_stream(std::move(socket)),
                                                                beast::flat_buffer());
    sessions.emplace(id, session);
    session->Start();
}

Link* EventLoop::Impl::Find(ConnectionId id) const {
    const auto found = sessions.find(id);
    return found == sessions.end() ? nullptr : found->second.get();
}

void EventLoop::Impl::Finish(ConnectionId id) {
    const auto found = sessions.find(id);
    if (found == sessions.end() || shuttingDown) return;
    const std::shared_ptr<Link> link = found->second;
    sessions.erase(found);
    link->ReportEnd(false);
}

ssl::context& EventLoop::Impl::Tls() {
    if (!tls) {
        tls.emplace(ssl::context::tls_client);
        tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        // Without the system's authorities every peer is refused, which is
        // the safe outcome; so a failure here needs no report of its own.
        error_code ignored;
        tls->set_default_verify_paths(ignored);
        tls->set_verify_mode(ssl::verify_peer);
    }
    return *tls;
}

namespace {

// TLS 1.2 suites with forward secrecy and authenticated encryption; TLS 1.3
// has only such suites.
const char kServerTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

ServerTlsError MakeServerContext(const ServerTls& settings, std::optional<ssl::context>& made) {
    ssl::context context(ssl::context::tls_server);
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use |
                        ssl::context::no_compression);
    SSL_CTX* native = context.native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_cipher_list(native, kServerTls12Ciphers);
    ServerTlsError result = ServerTlsError::kNone;
    error_code ec;
    context.use_certificate_chain_file(settings.certificateFile, ec);
    if (ec) {
        result = ServerTlsError::kCertificate;
    } else {
        context.use_private_key_file(settings.keyFile, ssl::context::pem, ec);
        if (ec || SSL_CTX_check_private_key(native) != 1) result = ServerTlsError::kKey;
    }
    // What failed is said by the result; nothing of it may linger for the
    // next operation of this thread to find.
    ERR_clear_error();
    if (result == ServerTlsError::kNone) made.emplace(std::move(context));
    return result;
}

}  // namespace

ServerTlsError CheckServerTls(const ServerTls& tls) {
    std::optional<ssl::context> context;
    return MakeServerContext(tls, context);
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
    std::vector<std::shared_ptr<Link>> links;
    for (const auto& [id, session] : impl.sessions) links.push_back(session);
    for (const auto& link : links) link->ReportEnd(true);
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
    Link* session = m_Impl->Find(id);
    return session != nullptr && session->Upgrade();
}

void EventLoop::ServeFile(ConnectionId id, const std::string& root, const std::string& target,
                          const std::string& extraHeaders, std::shared_ptr<const std::string> notFound) {
    if (Link* session = m_Impl->Find(id)) session->ServeFile(root, target, extraHeaders, std::move(notFound));
}

void EventLoop::SendRaw(ConnectionId id, std::shared_ptr<const std::string> response) {
    if (Link* session = m_Impl->Find(id)) session->SendRaw(std::move(response));
}

bool EventLoop::SendText(ConnectionId id, std::shared_ptr<const std::string> text, TextKind kind) {
    Link* session = m_Impl->Find(id);
    return session != nullptr && text != nullptr && session->SendText(std::move(text), kind);
}

void EventLoop::SetWebsocketLimits(ConnectionId id, const WebsocketLimits& limits) {
    if (Link* session = m_Impl->Find(id)) session->SetLimits(limits);
}

void EventLoop::CloseWebsocket(ConnectionId id) {
    if (Link* session = m_Impl->Find(id)) session->Close();
}

unsigned EventLoop::PeerAddress(ConnectionId id) const {
    const Link* session = m_Impl->Find(id);
    return session == nullptr ? 0 : session->Peer();
}

unsigned EventLoop::LocalAddress(ConnectionId id) const {
    const Link* session = m_Impl->Find(id);
    return session == nullptr ? 0 : session->Local();
}

ServerTlsError EventLoop::UseServerTls(const ServerTls& tls) {
    std::optional<ssl::context> context;
    const ServerTlsError result = MakeServerContext(tls, context);
    if (result != ServerTlsError::kNone) return result;
    m_Impl->serverTls = std::move(context);
    m_Impl->tlsOnly = tls.only;
    return result;
}

bool EventLoop::AddTrustedCaFile(const std::string& path) {
    error_code ec;
    m_Impl->Tls().load_verify_file(path, ec);
    return !ec;
}

ConnectionId EventLoop::ConnectClient(const ClientTarget& target, EventHandler* handler) {
    Impl& impl = *m_Impl;
    if (handler == nullptr || impl.shuttingDown || target.host.empty() || target.port < 1 || target.port > 65535 ||
        target.path.empty() || target.path[0] != '/') {
        return 0;
    }
    const ConnectionId id = impl.nextId++;
    std::shared_ptr<Link> link;
    if (target.tls) {
        auto session = std::make_shared<ClientSession<beast::ssl_stream<beast::tcp_stream>>>(impl, id, target, handler,
                                                                                             impl.io, impl.Tls());
        impl.sessions.emplace(id, session);
        session->Start();
    } else {
        auto session = std::make_shared<ClientSession<beast::tcp_stream>>(impl, id, target, handler, impl.io);
        impl.sessions.emplace(id, session);
        session->Start();
    }
    return id;
}

}  // namespace ov5net
