#pragma once
// A small websocket and HTTP client for tests of the web server, on
// Boost.Beast. Everything runs on the calling thread: each call drives the
// client's own event loop until its result is there or the time is up, so a
// read that times out leaves the connection usable. Sockets are opened in the
// network namespace of the calling thread.
//
// Header-only, so that every test program that needs it can include it.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <openssl/evp.h>

#include "TestMd5.h"

namespace webtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Moves the calling thread (and the threads it starts later) into a network
// namespace of its own with the loopback interface up. False without the
// right to do so (tests then skip).
inline bool EnterPrivateNetworkNamespace() {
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

// The private namespace of a whole test program: entered once, by the main
// thread before any loop starts its thread, whichever test file asks first.
inline bool InPrivateNetworkNamespace() {
    static const bool entered = EnterPrivateNetworkNamespace();
    return entered;
}

// Moves the calling thread into the network namespace at `path` (/proc/<pid>/ns/net).
inline bool JoinNetworkNamespace(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

// Runs `work` on a thread of its own inside the namespace at `path`; false
// when the namespace cannot be joined.
inline bool RunInNetworkNamespace(const std::string& path, const std::function<void()>& work) {
    bool joined = false;
    std::thread thread([&] {
        joined = JoinNetworkNamespace(path);
        if (joined) work();
    });
    thread.join();
    return joined;
}

using testmd5::Md5Hex;

// The answer to a challenge: type and digest, optionally with the fields of a slave.
inline std::string ChallengeAnswer(const std::string& md5, int type, const std::string& extra = std::string()) {
    return "{\"type\":\"[CHALLENGE] return\",\"payload\":{\"md5\":\"" + md5 + "\",\"type\":" + std::to_string(type) +
           extra + "}}";
}

// One raw HTTP exchange: sends `request` as it is and returns everything the
// server sends until it closes or `timeout` passes.
inline std::string HttpExchange(int port, const std::string& request, std::chrono::milliseconds timeout = 3s) {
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
            response.append(chunk, got);
            if (!readError) readMore();
        });
    };
    readMore();
    io.run_for(timeout);
    return response;
}

// A GET request with "Connection: close" and the given extra header lines.
inline std::string HttpGet(int port, const std::string& target, const std::string& extraHeaders = std::string()) {
    return HttpExchange(
        port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "Connection: close\r\n\r\n");
}

// Splits a raw HTTP response into its head (status line and headers) and body.
inline std::pair<std::string, std::string> SplitResponse(const std::string& response) {
    const size_t end = response.find("\r\n\r\n");
    if (end == std::string::npos) return {response, std::string()};
    return {response.substr(0, end + 2), response.substr(end + 4)};
}

// A plain TCP connection that sends exactly what the test gives it, for tests
// of how the server treats silent, slow and refused clients. Blocking calls
// with time limits; everything the server sends is kept.
class RawConnection {
public:
    RawConnection() = default;
    ~RawConnection() {
        if (m_Fd >= 0) close(m_Fd);
    }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool Connect(int port) {
        m_Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_Fd < 0) return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(m_Fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    }

    bool Send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t wrote = send(m_Fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (wrote <= 0) return false;
            done += static_cast<size_t>(wrote);
        }
        return true;
    }

    // True when the server ends the connection within `timeout`.
    bool WaitClosed(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!m_Closed) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd ready{m_Fd, POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t got = recv(m_Fd, chunk, sizeof(chunk), 0);
            if (got > 0) {
                m_Received.append(chunk, static_cast<size_t>(got));
            } else {
                m_Closed = true;
            }
        }
        return true;
    }

    const std::string& Received() const { return m_Received; }

private:
    int m_Fd = -1;
    bool m_Closed = false;
    std::string m_Received;
};

class WebsocketClient {
public:
    WebsocketClient() = default;
    WebsocketClient(const WebsocketClient&) = delete;
    WebsocketClient& operator=(const WebsocketClient&) = delete;

    // Connects and completes the websocket handshake.
    bool Connect(int port, std::chrono::milliseconds timeout = 3s) {
        beast::error_code ec;
        m_Socket.emplace(m_Io);
        m_Socket->next_layer().connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
        if (ec) return false;
        m_Socket->read_message_max(0);
        bool done = false;
        m_Socket->async_handshake("127.0.0.1", "/", [&](beast::error_code handshakeError) {
            done = true;
            ec = handshakeError;
        });
        if (!RunUntil([&] { return done; }, timeout) || ec) return false;
        StartRead();
        return true;
    }

    // The next text from the server; false when none arrives in time or the connection ended.
    bool Read(std::string& text, std::chrono::milliseconds timeout = 3s) {
        if (!RunUntil([&] { return !m_Received.empty() || m_Closed; }, timeout) || m_Received.empty()) return false;
        text = std::move(m_Received.front());
        m_Received.pop_front();
        return true;
    }

    // Reads until a text contains `part`; the texts read on the way are dropped.
    bool ReadUntil(const std::string& part, std::string& text, std::chrono::milliseconds timeout = 3s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !Read(text, left)) return false;
            if (text.find(part) != std::string::npos) return true;
        }
    }

    bool Send(const std::string& text, std::chrono::milliseconds timeout = 10s) {
        if (!m_Socket || m_Closed) return false;
        bool done = false;
        beast::error_code ec;
        m_Socket->text(true);
        m_Socket->async_write(asio::buffer(text), [&](beast::error_code writeError, size_t) {
            done = true;
            ec = writeError;
        });
        return RunUntil([&] { return done; }, timeout) && !ec;
    }

    // Writes bytes straight to the socket, around the websocket framing (to
    // send frames a well-behaved client never would).
    bool SendRaw(const std::string& bytes) {
        if (!m_Socket || m_Closed) return false;
        beast::error_code ec;
        asio::write(m_Socket->next_layer(), asio::buffer(bytes), ec);
        return !ec;
    }

    // True when the server ends the connection within `timeout` (texts still
    // arriving on the way are kept).
    bool WaitClosed(std::chrono::milliseconds timeout = 3s) {
        return RunUntil([&] { return m_Closed; }, timeout);
    }
    bool Closed() const { return m_Closed; }

    // Reads the challenge, answers it with the key and the type and reads the
    // login's replies up to "[CONNECTION] complete". False when any step fails.
    bool Login(const std::string& key, int type = 1) {
        int challenge = -1;
        if (!ReadChallenge(challenge)) return false;
        if (!Send(ChallengeAnswer(Md5Hex(std::to_string(challenge) + key), type))) return false;
        std::string text;
        return ReadUntil("[CHALLENGE] complete", text) && ReadUntil("[CONNECTION] complete", text);
    }

    bool ReadChallenge(int& challenge) {
        std::string text;
        if (!Read(text)) return false;
        const std::string prefix = "[\n{ \"type\":\"[CHALLENGE] value\",\"payload\":";
        if (text.rfind(prefix, 0) != 0) return false;
        challenge = std::atoi(text.c_str() + prefix.size());
        return true;
    }

    // Ends the connection with a close handshake (or at once when that fails).
    void Close(std::chrono::milliseconds timeout = 2s) {
        if (!m_Socket || m_Closed) return;
        m_Socket->async_close(websocket::close_code::normal, [](beast::error_code) {});
        RunUntil([&] { return m_Closed; }, timeout);
        if (!m_Closed) {
            beast::error_code ec;
            m_Socket->next_layer().close(ec);
        }
    }

    // Drops the TCP connection without a close handshake.
    void Abort() {
        if (!m_Socket) return;
        beast::error_code ec;
        m_Socket->next_layer().close(ec);
        RunUntil([&] { return m_Closed; }, 1s);
    }

private:
    template <class Condition>
    bool RunUntil(Condition condition, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!condition()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return false;
            m_Io.restart();
            m_Io.run_one_for(deadline - now);
        }
        return true;
    }

    void StartRead() {
        m_Socket->async_read(m_Buffer, [this](beast::error_code ec, size_t) {
            if (ec) {
                m_Closed = true;
                return;
            }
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

}  // namespace webtest
