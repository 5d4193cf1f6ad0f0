/*
 * Network helpers for end-to-end tests: entering or joining Linux network namespaces, a one-shot
 * HTTP exchange, a raw TCP connection, and a WebSocket client built on Boost.Beast. Every client
 * call blocks its caller and runs the io_context in the calling thread until its own operation
 * finishes or the time runs out. After Connect, the WebSocket client keeps one read pending at all
 * times and queues each message in order, until an error (a close included) marks it closed. Login
 * expects the challenge text to be the first message read after Connect.
 */
#include "WebTestClient.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace webtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Moves the caller into a new network namespace (root only) and brings its loopback interface up.
bool EnterPrivateNetworkNamespace() {
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::snprintf(request.ifr_name, IFNAMSIZ, "lo");
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return ok;
}

bool InPrivateNetworkNamespace() {
    // The static makes the attempt happen once per process; later calls return the first result
    // without unsharing again.
    static const bool entered = EnterPrivateNetworkNamespace();
    return entered;
}

// `path` is a namespace file such as ServerProcess::NetworkNamespacePath(); setns moves only the
// calling thread.
bool JoinNetworkNamespace(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

// Joins on a fresh thread that is joined before returning, so the caller's own namespace never
// changes. `work` runs only when the join succeeded, and the result says whether it did.
bool RunInNetworkNamespace(const std::string& path, const std::function<void()>& work) {
    bool joined = false;
    std::thread thread([&] {
        joined = JoinNetworkNamespace(path);
        if (joined) work();
    });
    thread.join();
    return joined;
}

// Connects to the loopback port and writes the whole request, then collects the response until the
// server closes or `timeout` passes, returning what arrived so far; the result is empty when
// connect or write fails.
std::string HttpExchange(int port, const std::string& request, std::chrono::milliseconds timeout) {
    asio::io_context io;
    tcp::socket socket(io);
    std::string response;
    beast::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    if (ec) return response;
    asio::write(socket, asio::buffer(request), ec);
    if (ec) return response;
    char chunk[4096];
    std::function<void()> readMore = [&] {
        socket.async_read_some(asio::buffer(chunk), [&](beast::error_code readError, size_t got) {
            // Bytes are appended before the error is checked, because a read can bring data along
            // with end of file; the chain stops at the first error.
            response.append(chunk, got);
            if (!readError) readMore();
        });
    };
    readMore();
    io.run_for(timeout);
    return response;
}

RawConnection::~RawConnection() {
    if (m_Fd >= 0) close(m_Fd);
}

bool RawConnection::Connect(int port) { return Connect(port, std::string()); }

// Binding to `sourceAddress` first lets a test connect from a chosen local address, for example
// another 127.x address, to the server on 127.0.0.1.
bool RawConnection::Connect(int port, const std::string& sourceAddress) {
    m_Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_Fd < 0) return false;
    if (!sourceAddress.empty()) {
        sockaddr_in source{};
        source.sin_family = AF_INET;
        if (inet_pton(AF_INET, sourceAddress.c_str(), &source.sin_addr) != 1 ||
            bind(m_Fd, reinterpret_cast<const sockaddr*>(&source), sizeof(source)) != 0) {
            // The socket stays open in m_Fd, and the destructor closes it.
            return false;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(m_Fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

bool RawConnection::Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a peer that has closed yield an error instead of SIGPIPE ending the
        // test.
        const ssize_t wrote = send(m_Fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (wrote <= 0) return false;
        done += static_cast<size_t>(wrote);
    }
    return true;
}

bool RawConnection::WaitClosed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!m_Closed) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{m_Fd, POLLIN, 0};
        // A time-out or interrupted poll loops back to recompute the time left.
        if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        // Data that still arrives is kept in m_Received; zero (an orderly close) or an error
        // counts as closed.
        const ssize_t got = recv(m_Fd, chunk, sizeof(chunk), 0);
        if (got > 0) {
            m_Received.append(chunk, static_cast<size_t>(got));
        } else {
            m_Closed = true;
        }
    }
    return true;
}

struct WebsocketClient::Impl {
    template <class Condition>
    bool RunUntil(Condition condition, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!condition()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return false;
            // restart is needed because run_one_for leaves the io_context stopped once it runs out
            // of work, and it would then return at once. Running one handler at a time lets the
            // condition be checked after each one.
            m_Io.restart();
            m_Io.run_one_for(deadline - now);
        }
        return true;
    }

    void StartRead() {
        // The handlers capture this; Impl lives behind a unique_ptr, so its address stays fixed
        // for the client's life.
        m_Socket->async_read(m_Buffer, [this](beast::error_code ec, size_t) {
            if (ec) {
                m_Closed = true;
                return;
            }
            // Each complete message becomes one entry, and the buffer is emptied before the next
            // read so that messages do not run together.
            m_Received.push_back(beast::buffers_to_string(m_Buffer.data()));
            m_Buffer.consume(m_Buffer.size());
            StartRead();
        });
    }

    asio::io_context m_Io;
    std::optional<websocket::stream<tcp::socket>> m_Socket;
    beast::flat_buffer m_Buffer;
    std::deque<std::string> m_Received;
    bool m_Closed = false;
};

WebsocketClient::WebsocketClient() : m_Impl(std::make_unique<Impl>()) {}
WebsocketClient::~WebsocketClient() = default;

bool WebsocketClient::Connect(int port, std::chrono::milliseconds timeout) {
    return Connect(port, std::string(), timeout);
}

bool WebsocketClient::Connect(int port, const std::string& sourceAddress, std::chrono::milliseconds timeout) {
    Impl& s = *m_Impl;
    beast::error_code ec;
    // A new stream replaces any earlier one on each Connect.
    s.m_Socket.emplace(s.m_Io);
    tcp::socket& socket = s.m_Socket->next_layer();
    if (!sourceAddress.empty()) {
        const asio::ip::address source = asio::ip::make_address(sourceAddress, ec);
        if (!ec) socket.open(tcp::v4(), ec);
        if (!ec) socket.bind(tcp::endpoint(source, 0), ec);
        if (ec) return false;
    }
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    if (ec) return false;
    // Zero lifts Beast's size limit on incoming messages.
    s.m_Socket->read_message_max(0);
    bool done = false;
    s.m_Socket->async_handshake("127.0.0.1", "/", [&](beast::error_code handshakeError) {
        done = true;
        ec = handshakeError;
    });
    // Reading starts only after the handshake, so every later message lands in m_Received.
    if (!s.RunUntil([&] { return done; }, timeout) || ec) return false;
    s.StartRead();
    return true;
}

bool WebsocketClient::Read(std::string& text, std::chrono::milliseconds timeout) {
    Impl& s = *m_Impl;
    // Queued messages are still returned after the close; it returns false only when the queue is
    // empty at the close or at the time-out.
    if (!s.RunUntil([&] { return !s.m_Received.empty() || s.m_Closed; }, timeout) || s.m_Received.empty()) {
        return false;
    }
    text = std::move(s.m_Received.front());
    s.m_Received.pop_front();
    return true;
}

namespace {

// Reads until `found` holds for a text; the texts read on the way are dropped.
template <class Found>
bool ReadUntilFound(WebsocketClient& client, Found found, std::string& text, std::chrono::milliseconds timeout) {
    // The time left is recomputed each round, so all the reads together stay within `timeout`; a
    // text that does not match is dropped, not queued.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !client.Read(text, left)) return false;
        if (found(text)) return true;
    }
}

}  // namespace

bool WebsocketClient::ReadUntil(const std::string& part, std::string& text, std::chrono::milliseconds timeout) {
    return ReadUntilFound(
        *this, [&](const std::string& read) { return read.find(part) != std::string::npos; }, text, timeout);
}

bool WebsocketClient::ReadMatch(const std::string& pattern, std::smatch& match, std::string& text,
                                std::chrono::milliseconds timeout) {
    // The match refers into `text`, so `text` must stay unchanged while the match is used.
    const std::regex expression(pattern);
    return ReadUntilFound(
        *this, [&](const std::string& read) { return std::regex_search(read, match, expression); }, text, timeout);
}

bool WebsocketClient::Send(const std::string& text, std::chrono::milliseconds timeout) {
    Impl& s = *m_Impl;
    if (!s.m_Socket || s.m_Closed) return false;
    bool done = false;
    beast::error_code ec;
    s.m_Socket->text(true);
    s.m_Socket->async_write(asio::buffer(text), [&](beast::error_code writeError, size_t) {
        done = true;
        ec = writeError;
    });
    return s.RunUntil([&] { return done; }, timeout) && !ec;
}

bool WebsocketClient::SendRaw(const std::string& bytes) {
    Impl& s = *m_Impl;
    if (!s.m_Socket || s.m_Closed) return false;
    beast::error_code ec;
    // Writes straight to the TCP socket, below the WebSocket framing, so tests can send bytes the
    // protocol would never form; it blocks until all are written.
    asio::write(s.m_Socket->next_layer(), asio::buffer(bytes), ec);
    return !ec;
}

bool WebsocketClient::WaitClosed(std::chrono::milliseconds timeout) {
    return m_Impl->RunUntil([&] { return m_Impl->m_Closed; }, timeout);
}

bool WebsocketClient::Closed() const { return m_Impl->m_Closed; }

bool WebsocketClient::Login(const std::string& key, int type) {
    int challenge = -1;
    if (!ReadChallenge(challenge)) return false;
    // Hashes the challenge in decimal followed by the key: challenge 42 with key "k" hashes "42k".
    // It then waits for the challenge and then the connection to be reported complete, in that
    // order.
    if (!Send(ChallengeAnswer(Md5Hex(std::to_string(challenge) + key), type))) return false;
    std::string text;
    return ReadUntil("[CHALLENGE] complete", text) && ReadUntil("[CONNECTION] complete", text);
}

bool WebsocketClient::ReadChallenge(int& challenge) {
    std::string text;
    if (!Read(text)) return false;
    // The challenge must be the first text and must begin exactly with this prefix; atoi reads the
    // number after it and gives 0 when no digits follow.
    const std::string prefix = "[\n{ \"type\":\"[CHALLENGE] value\",\"payload\":";
    if (text.rfind(prefix, 0) != 0) return false;
    challenge = std::atoi(text.c_str() + prefix.size());
    return true;
}

void WebsocketClient::Close(std::chrono::milliseconds timeout) {
    Impl& s = *m_Impl;
    if (!s.m_Socket || s.m_Closed) return;
    // The pending read ends with an error once the close handshake completes, and that sets
    // m_Closed; if that does not happen within `timeout`, the TCP socket is closed outright.
    s.m_Socket->async_close(websocket::close_code::normal, [](beast::error_code) {});
    s.RunUntil([&] { return s.m_Closed; }, timeout);
    if (!s.m_Closed) {
        beast::error_code ec;
        s.m_Socket->next_layer().close(ec);
    }
}

void WebsocketClient::Abort() {
    Impl& s = *m_Impl;
    if (!s.m_Socket) return;
    beast::error_code ec;
    // Closing the TCP socket makes the pending read fail, which sets m_Closed; the wait for it is
    // capped at one second.
    s.m_Socket->next_layer().close(ec);
    s.RunUntil([&] { return s.m_Closed; }, 1s);
}

}  // namespace webtest
