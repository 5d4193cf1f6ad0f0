#pragma once
// A small websocket and HTTP client for tests of the web server. Everything
// runs on the calling thread: each call drives the client's own event loop
// until its result is there or the time is up, so a read that times out leaves
// the connection usable. Sockets are opened in the network namespace of the
// calling thread.
//
// Boost.Beast stays inside WebTestClient.cpp: compiling it once instead of in
// every test file that talks to the server keeps the build short.
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <utility>

#include "TestMd5.h"

namespace webtest {

using namespace std::chrono_literals;

// Moves the calling thread (and the threads it starts later) into a network
// namespace of its own with the loopback interface up. False without the
// right to do so (tests then skip).
bool EnterPrivateNetworkNamespace();

// The private namespace of a whole test program: entered once, by the main
// thread before any loop starts its thread, whichever test file asks first.
bool InPrivateNetworkNamespace();

// Moves the calling thread into the network namespace at `path` (/proc/<pid>/ns/net).
bool JoinNetworkNamespace(const std::string& path);

// Runs `work` on a thread of its own inside the namespace at `path`; false
// when the namespace cannot be joined.
bool RunInNetworkNamespace(const std::string& path, const std::function<void()>& work);

using testmd5::Md5Hex;

// The answer to a challenge: type and digest, optionally with the fields of a slave.
inline std::string ChallengeAnswer(const std::string& md5, int type, const std::string& extra = std::string()) {
    return "{\"type\":\"[CHALLENGE] return\",\"payload\":{\"md5\":\"" + md5 + "\",\"type\":" + std::to_string(type) +
           extra + "}}";
}

// One raw HTTP exchange: sends `request` as it is and returns everything the
// server sends until it closes or `timeout` passes.
std::string HttpExchange(int port, const std::string& request, std::chrono::milliseconds timeout = 3s);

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
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool Connect(int port);
    // The same from another local address (one of 127.0.0.0/8).
    bool Connect(int port, const std::string& sourceAddress);
    bool Send(const std::string& bytes);
    // True when the server ends the connection within `timeout`.
    bool WaitClosed(std::chrono::milliseconds timeout);
    const std::string& Received() const { return m_Received; }

private:
    int m_Fd = -1;
    bool m_Closed = false;
    std::string m_Received;
};

class WebsocketClient {
public:
    WebsocketClient();
    ~WebsocketClient();
    WebsocketClient(const WebsocketClient&) = delete;
    WebsocketClient& operator=(const WebsocketClient&) = delete;

    // Connects and completes the websocket handshake.
    bool Connect(int port, std::chrono::milliseconds timeout = 3s);
    // The same from another local address (one of 127.0.0.0/8).
    bool Connect(int port, const std::string& sourceAddress, std::chrono::milliseconds timeout = 3s);

    // The next text from the server; false when none arrives in time or the connection ended.
    bool Read(std::string& text, std::chrono::milliseconds timeout = 3s);

    // Reads until a text contains `part`; the texts read on the way are dropped.
    bool ReadUntil(const std::string& part, std::string& text, std::chrono::milliseconds timeout = 3s);

    // Reads until a text matches `pattern`; `match` holds the captures, in `text`.
    bool ReadMatch(const std::string& pattern, std::smatch& match, std::string& text,
                   std::chrono::milliseconds timeout = 3s);

    bool Send(const std::string& text, std::chrono::milliseconds timeout = 10s);

    // Writes bytes straight to the socket, around the websocket framing (to
    // send frames a well-behaved client never would).
    bool SendRaw(const std::string& bytes);

    // True when the server ends the connection within `timeout` (texts still
    // arriving on the way are kept).
    bool WaitClosed(std::chrono::milliseconds timeout = 3s);
    bool Closed() const;

    // Reads the challenge, answers it with the key and the type and reads the
    // login's replies up to "[CONNECTION] complete". False when any step fails.
    bool Login(const std::string& key, int type = 1);

    bool ReadChallenge(int& challenge);

    // Ends the connection with a close handshake (or at once when that fails).
    void Close(std::chrono::milliseconds timeout = 2s);

    // Drops the TCP connection without a close handshake.
    void Abort();

private:
    struct Impl;
    std::unique_ptr<Impl> m_Impl;
};

}  // namespace webtest
