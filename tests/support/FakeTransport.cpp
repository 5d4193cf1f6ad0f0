/*
 * Stands in for ov5net's network loop in tests, keeping every connection in a map keyed by an id
 * that is never reused. The server owns a TransportHandle that forwards each call to this object.
 * The test's Deliver calls run the server's handlers at once; the server's UpgradeToWebsocket,
 * ServeFile and SendRaw record the reply through Answer into the pending request's slot, and
 * Deliver reads that slot once the handler returns. End removes a connection and reports the close
 * of an upgraded one. Closes the server asks for, and posted work, wait until the next Poll.
 */
#include "FakeTransport.h"

#include <chrono>
#include <utility>

#include "OV5net.h"

namespace ov5test {

namespace {

// What the server owns: every call goes to the test's transport.
class TransportHandle : public ov5net::Transport {
public:
    // Holds only a reference, so the FakeTransport must outlive every handle the server still
    // uses.
    explicit TransportHandle(ov5net::Transport& target) : m_Target(target) {}

    bool Listen(const std::string& address, int port, ov5net::EventHandler* handler) override {
        return m_Target.Listen(address, port, handler);
    }
    void Poll(int maxWaitMs) override { m_Target.Poll(maxWaitMs); }
    void Post(std::function<void()> work) override { m_Target.Post(std::move(work)); }
    void Shutdown() override { m_Target.Shutdown(); }
    bool UpgradeToWebsocket(ov5net::ConnectionId id) override { return m_Target.UpgradeToWebsocket(id); }
    void ServeFile(ov5net::ConnectionId id, const std::string& root, const std::string& target,
                   const std::string& extraHeaders, std::shared_ptr<const std::string> notFound) override {
        m_Target.ServeFile(id, root, target, extraHeaders, std::move(notFound));
    }
    void SendRaw(ov5net::ConnectionId id, std::shared_ptr<const std::string> response) override {
        m_Target.SendRaw(id, std::move(response));
    }
    bool SendText(ov5net::ConnectionId id, std::shared_ptr<const std::string> text, ov5net::TextKind kind) override {
        return m_Target.SendText(id, std::move(text), kind);
    }
    void SetWebsocketLimits(ov5net::ConnectionId id, const ov5net::WebsocketLimits& limits) override {
        m_Target.SetWebsocketLimits(id, limits);
    }
    void CloseWebsocket(ov5net::ConnectionId id) override { m_Target.CloseWebsocket(id); }
    unsigned PeerAddress(ov5net::ConnectionId id) const override { return m_Target.PeerAddress(id); }
    unsigned LocalAddress(ov5net::ConnectionId id) const override { return m_Target.LocalAddress(id); }
    std::string TlsEndPoint(ov5net::ConnectionId id) const override { return m_Target.TlsEndPoint(id); }
    ov5net::ConnectionId ConnectClient(const ov5net::ClientTarget& target, ov5net::EventHandler* handler) override {
        return m_Target.ConnectClient(target, handler);
    }

private:
    ov5net::Transport& m_Target;
};

// Splits the header text at each CRLF; the name is the text before the first colon and the value
// follows its leading spaces. "A: 1\r\nB:2" gives (A, "1") and (B, "2"), and a line without a
// colon is skipped.
ov5net::HttpRequest GetRequest(const std::string& target, const std::string& headerLines) {
    ov5net::HttpRequest request;
    request.method = "GET";
    request.target = target;
    size_t start = 0;
    while (start < headerLines.size()) {
        size_t end = headerLines.find("\r\n", start);
        if (end == std::string::npos) end = headerLines.size();
        const std::string line = headerLines.substr(start, end - start);
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            const size_t value = line.find_first_not_of(' ', colon + 1);
            request.headers.emplace_back(line.substr(0, colon),
                                         value == std::string::npos ? std::string() : line.substr(value));
        }
        // Skips the CRLF. For the last line, end is the text's size, so start passes the end and
        // the loop stops.
        start = end + 2;
    }
    // A browser names the host it reached; the test may name another.
    if (!request.HasHeader("Host")) request.headers.emplace(request.headers.begin(), "Host", "127.0.0.1");
    return request;
}

}  // namespace

std::unique_ptr<ov5net::Transport> FakeTransport::Handle() { return std::make_unique<TransportHandle>(*this); }

// Poll updates the counters under this mutex, possibly on another thread, so reading them takes it
// too.
int FakeTransport::Polls() const {
    std::lock_guard<std::mutex> lock(m_PostMutex);
    return m_Polls;
}

int FakeTransport::LastPollWaitMs() const {
    std::lock_guard<std::mutex> lock(m_PostMutex);
    return m_LastPollWaitMs;
}

// ---- the test's side ----

ov5net::ConnectionId FakeTransport::Connect(unsigned peer) {
    // Ids start at 1 and only grow, so 0 never names a connection and callers return it for
    // failure.
    const ov5net::ConnectionId id = m_NextId++;
    m_Connections[id].peer = peer;
    return id;
}

// Yields an empty (kNone) answer for an unknown id, an upgraded connection or a transport that has
// no listener.
HttpAnswer FakeTransport::Deliver(ov5net::ConnectionId id, const ov5net::HttpRequest& request) {
    Connection* connection = Find(id);
    if (connection == nullptr || connection->websocket || m_Handler == nullptr) return {};
    // Marks the request pending and clears the old answer before the handler runs, so an answer
    // the handler gives lands here and a second one is refused.
    connection->requestPending = true;
    connection->answer = HttpAnswer();
    m_Handler->OnHttpRequest(id, request);
    // Looks the connection up again because the handler may have ended it, which erases the entry
    // and leaves the earlier pointer dangling.
    connection = Find(id);
    if (connection == nullptr) return {};
    const HttpAnswer answer = connection->answer;
    // A request left unanswered, or answered without an upgrade, ends the connection. A plain
    // connection ends without any report.
    if (connection->requestPending || !connection->websocket) End(id);
    return answer;
}

HttpAnswer FakeTransport::Get(const std::string& target, const std::string& headerLines) {
    return Deliver(Connect(), GetRequest(target, headerLines));
}

// The fixed upgrade header lines come first and the test's extra lines after them. Without an
// upgrade, Deliver has already ended the connection, so 0 is returned and only LastWebsocketAnswer
// shows the refusal.
ov5net::ConnectionId FakeTransport::ConnectWebsocket(unsigned peer, const std::string& headerLines) {
    const ov5net::ConnectionId id = Connect(peer);
    m_LastWebsocketAnswer = Deliver(id, GetRequest("/",
                                                   "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                                   "Sec-WebSocket-Version: 13\r\n" +
                                                       headerLines));
    return m_LastWebsocketAnswer.kind == HttpAnswer::Kind::kWebsocket ? id : 0;
}

// Drops the message for a connection that is not upgraded, that has no handler, or that is a
// client the far end has not yet opened.
void FakeTransport::Deliver(ov5net::ConnectionId id, const std::string& message) {
    Connection* connection = Find(id);
    if (connection == nullptr || !connection->websocket || HandlerOf(*connection) == nullptr) return;
    if (connection->client && !connection->opened) return;
    // The bound is inclusive: with messageBytes 4, a 4-byte message is handed on and a 5-byte one
    // is dropped. The drop queues one close for the next Poll, and a client connection also
    // reports the error text before that close.
    if (message.size() > connection->limits.messageBytes) {
        if (!connection->closeRequested) m_ClosesToReport.push_back(id);
        connection->closeRequested = true;
        if (connection->client) connection->error = "a message is larger than its bound";
        return;
    }
    HandlerOf(*connection)->OnWebsocketMessage(id, message.data(), message.size());
}

std::string FakeTransport::TlsEndPoint(ov5net::ConnectionId id) const {
    const auto found = m_Connections.find(id);
    return found == m_Connections.end() ? std::string() : found->second.endPoint;
}

void FakeTransport::SetTlsEndPoint(ov5net::ConnectionId id, const std::string& endPoint) {
    if (Connection* connection = Find(id)) connection->endPoint = endPoint;
}

ov5net::ClientTarget FakeTransport::TargetOf(ov5net::ConnectionId id) const {
    const auto found = m_Connections.find(id);
    // Unknown ids and server-side connections both yield a default-constructed target.
    return found == m_Connections.end() || !found->second.client ? ov5net::ClientTarget() : found->second.target;
}

void FakeTransport::OpenClient(ov5net::ConnectionId id) {
    Connection* connection = Find(id);
    // The open is reported at most once and never after a close was requested.
    if (connection == nullptr || !connection->client || connection->opened || connection->closeRequested) return;
    connection->opened = true;
    connection->handler->OnWebsocketOpened(id);
}

// Unlike a close the server asks for, the failure is reported now: End delivers OnWebsocketError
// with the reason, then OnWebsocketClosed.
void FakeTransport::FailClient(ov5net::ConnectionId id, const std::string& reason) {
    Connection* connection = Find(id);
    if (connection == nullptr || !connection->client) return;
    connection->error = reason;
    End(id);
}

ov5net::WebsocketLimits FakeTransport::Limits(ov5net::ConnectionId id) const {
    const auto found = m_Connections.find(id);
    return found == m_Connections.end() ? ov5net::WebsocketLimits() : found->second.limits;
}

// Ends at once and erases the connection; an upgraded one reports its close to its handler during
// this call.
void FakeTransport::CloseFromPeer(ov5net::ConnectionId id) { End(id); }

std::vector<std::string> FakeTransport::TakeSent(ov5net::ConnectionId id) {
    Connection* connection = Find(id);
    if (connection == nullptr) return {};
    // Empties the list so that the next call returns only texts sent after this one.
    return std::exchange(connection->sent, {});
}

bool FakeTransport::CloseRequested(ov5net::ConnectionId id) const {
    const auto found = m_Connections.find(id);
    // An id that no longer exists counts as closed.
    return found == m_Connections.end() || found->second.closeRequested;
}

// ---- ov5net::Transport ----

bool FakeTransport::Listen(const std::string& address, int port, ov5net::EventHandler* handler) {
    // Refuses while RefuseListen is set and while already listening. After Shutdown, Listening is
    // false, so the transport may listen again, and the shut-down flag is cleared.
    if (m_RefuseListen || handler == nullptr || Listening()) return false;
    m_Handler = handler;
    m_Port = port;
    m_Address = address;
    m_ShutDown = false;
    return true;
}

void FakeTransport::Poll(int maxWaitMs) {
    std::deque<std::function<void()>> work;
    {
        std::unique_lock<std::mutex> lock(m_PostMutex);
        // Counts every poll, including those that find work at once and never wait.
        ++m_Polls;
        m_LastPollWaitMs = maxWaitMs;
        // Waits only when nothing is queued, for at most maxWaitMs; a Post wakes the wait early.
        // The queued closes are not guarded by the mutex, so the wait checks only the posted work.
        if (m_ClosesToReport.empty() && m_Work.empty())
            m_Posted.wait_for(lock, std::chrono::milliseconds(maxWaitMs), [this] { return !m_Work.empty(); });
        // Swaps the queue out so the items run without the lock. Work posted while they run lands
        // in the new queue and waits for the next Poll.
        work.swap(m_Work);
    }
    // Queued closes are reported before the posted work runs. A close queued by a handler during
    // these Ends goes into the fresh list and waits for the next Poll; ending an id that is
    // already gone does nothing.
    for (ov5net::ConnectionId id : std::exchange(m_ClosesToReport, {})) End(id);
    for (auto& item : work) item();
}

void FakeTransport::Post(std::function<void()> work) {
    {
        std::lock_guard<std::mutex> lock(m_PostMutex);
        m_Work.push_back(std::move(work));
    }
    // Wakes the waiting Poll after the lock is released, so it does not wake only to block on the
    // mutex.
    m_Posted.notify_all();
}

void FakeTransport::Shutdown() {
    if (m_ShutDown) return;
    std::vector<ov5net::ConnectionId> ids;
    // Copies the ids first because End erases map entries, which would break a loop over the map
    // itself.
    for (const auto& [id, connection] : m_Connections) ids.push_back(id);
    for (ov5net::ConnectionId id : ids) {
        // Like the loop: at shutdown connections end without a failure.
        Find(id)->error.clear();
        End(id);
    }
    // Drops closes and work still queued, so a later Poll neither reports nor runs them.
    m_ClosesToReport.clear();
    std::lock_guard<std::mutex> lock(m_PostMutex);
    m_Work.clear();
    m_ShutDown = true;
}

// Succeeds only while a request is pending. Marking the connection as websocket is what keeps
// Deliver from ending it.
bool FakeTransport::UpgradeToWebsocket(ov5net::ConnectionId id) {
    HttpAnswer answer;
    answer.kind = HttpAnswer::Kind::kWebsocket;
    if (!Answer(id, answer)) return false;
    Find(id)->websocket = true;
    return true;
}

void FakeTransport::ServeFile(ov5net::ConnectionId id, const std::string& root, const std::string& target,
                              const std::string& extraHeaders, std::shared_ptr<const std::string> notFound) {
    HttpAnswer answer;
    answer.file = ov5net::ResolveFilePath(root, target);
    // An empty resolved path means the target names no servable file; the prepared not-found
    // response is then recorded as a raw answer.
    if (answer.file.empty()) {
        answer.kind = HttpAnswer::Kind::kRaw;
        answer.raw = *notFound;
    } else {
        answer.kind = HttpAnswer::Kind::kFile;
        answer.extraHeaders = extraHeaders;
    }
    // Without a pending request, Answer records nothing and the reply is lost.
    Answer(id, answer);
}

void FakeTransport::SendRaw(ov5net::ConnectionId id, std::shared_ptr<const std::string> response) {
    HttpAnswer answer;
    answer.kind = HttpAnswer::Kind::kRaw;
    answer.raw = *response;
    Answer(id, answer);
}

bool FakeTransport::SendText(ov5net::ConnectionId id, std::shared_ptr<const std::string> text,
                             ov5net::TextKind /*kind*/) {
    Connection* connection = Find(id);
    // Keeps a copy of each text, ignores its kind and applies no send-queue bound. Nothing is
    // recorded once a close was requested.
    if (connection == nullptr || !connection->websocket || connection->closeRequested || text == nullptr) return false;
    connection->sent.push_back(*text);
    return true;
}

void FakeTransport::SetWebsocketLimits(ov5net::ConnectionId id, const ov5net::WebsocketLimits& limits) {
    if (Connection* connection = Find(id)) connection->limits = limits;
}

void FakeTransport::CloseWebsocket(ov5net::ConnectionId id) {
    Connection* connection = Find(id);
    // Queues the close once. The connection stays open (IsOpen stays true) and still takes
    // messages until the next Poll ends it.
    if (connection == nullptr || !connection->websocket || connection->closeRequested) return;
    connection->closeRequested = true;
    m_ClosesToReport.push_back(id);
}

ov5net::ConnectionId FakeTransport::ConnectClient(const ov5net::ClientTarget& target, ov5net::EventHandler* handler) {
    // Rejects a null handler, a shut-down transport, an empty host, a port outside 1 to 65535, and
    // a path that does not start with '/'.
    if (handler == nullptr || m_ShutDown || target.host.empty() || target.port < 1 || target.port > 65535 ||
        target.path.empty() || target.path[0] != '/') {
        return 0;
    }
    const ov5net::ConnectionId id = m_NextId++;
    Connection& connection = m_Connections[id];
    connection.handler = handler;
    // A client connection is a websocket from the start but counts as open only after OpenClient.
    // Its peer address stays 0.
    connection.client = true;
    connection.websocket = true;
    connection.target = target;
    // Recorded for Clients() even after it ends.
    m_Clients.push_back(id);
    return id;
}

unsigned FakeTransport::LocalAddress(ov5net::ConnectionId id) const {
    // Every known id reports the same local address.
    return m_Connections.count(id) != 0 ? m_LocalAddress : 0;
}

unsigned FakeTransport::PeerAddress(ov5net::ConnectionId id) const {
    const auto found = m_Connections.find(id);
    return found == m_Connections.end() ? 0 : found->second.peer;
}

// ---- connections ----

FakeTransport::Connection* FakeTransport::Find(ov5net::ConnectionId id) {
    const auto found = m_Connections.find(id);
    return found == m_Connections.end() ? nullptr : &found->second;
}

bool FakeTransport::Answer(ov5net::ConnectionId id, HttpAnswer answer) {
    Connection* connection = Find(id);
    // Only the first answer to a request is kept; any later one returns false.
    if (connection == nullptr || !connection->requestPending) return false;
    connection->requestPending = false;
    connection->answer = std::move(answer);
    return true;
}

void FakeTransport::End(ov5net::ConnectionId id) {
    const auto found = m_Connections.find(id);
    if (found == m_Connections.end()) return;
    // Moves the record out and erases it before calling the handler, so the handler sees the id as
    // gone and any call it makes on that id finds nothing.
    const Connection connection = std::move(found->second);
    m_Connections.erase(found);
    ov5net::EventHandler* handler = HandlerOf(connection);
    if (!connection.websocket || handler == nullptr) return;
    // The error, if any, is reported before the close; plain HTTP connections end silently.
    if (!connection.error.empty()) handler->OnWebsocketError(id, connection.error);
    handler->OnWebsocketClosed(id);
}

}  // namespace ov5test
