// The event loop: one thread polls it; it dispatches each operation to the
// connection it names. Listening, sessions and the send queue are parts of
// their own.
#include "OV5net.h"

#include <algorithm>
#include <vector>

#include "OV5loopState.h"

namespace ov5net {

unsigned AddressNumber(const tcp::endpoint& endpoint) {
    const asio::ip::address address = endpoint.address();
    if (address.is_v4()) return address.to_v4().to_uint();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_uint();
    return 0;
}

// Returns the SHA-256 digest of the certificate as lowercase hex, 32 bytes giving 64 characters.
// It returns an empty text when there is no certificate or the digest fails, and the client
// session treats that as a peer that presented none.
std::string CertificateEndPoint(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return std::string();
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        // High nibble first, so the byte 0x3A becomes "3a".
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 0x0F];
    }
    return text;
}

// The pointer stays valid only while the id stays in `sessions`, so callers use it at once and do
// not keep it.
Link* LoopState::Find(ConnectionId id) const {
    const auto found = sessions.find(id);
    return found == sessions.end() ? nullptr : found->second.get();
}

void LoopState::Finish(ConnectionId id) {
    const auto found = sessions.find(id);
    // An id already removed is ignored, so a second Finish for the same connection does nothing.
    // During shutdown Shutdown reports and clears every session itself.
    if (found == sessions.end() || shuttingDown) return;
    // The copy keeps the link alive after it leaves the map, and removal comes first so a handler
    // that looks the id up from ReportEnd finds it gone.
    const std::shared_ptr<Link> link = found->second;
    sessions.erase(found);
    link->ReportEnd(false);
}

void LoopState::FinishLater(ConnectionId id, std::shared_ptr<Link> link) {
    // Posting moves the end report to a later handler, outside the call that dropped the link. The
    // captured pointer keeps the link alive until then.
    asio::post(io, [this, id, link = std::move(link)] { Finish(id); });
}

EventLoop::EventLoop() : EventLoop(LoopLimits()) {}

EventLoop::EventLoop(const LoopLimits& limits) : m_State(std::make_unique<LoopState>(limits)) {}

EventLoop::~EventLoop() { Shutdown(); }

bool EventLoop::Listen(const std::string& address, int port, EventHandler* handler) {
    if (handler == nullptr || !m_State->listener.Open(address, port)) return false;
    m_State->handler = handler;
    return true;
}

// An io_context that has stopped or run out of work must be restarted before it can run handlers
// again.
void EventLoop::Poll(int maxWaitMs) {
    asio::io_context& io = m_State->io;
    if (io.stopped()) io.restart();
    // Waits at most maxWaitMs for the first handler, with a negative wait treated as 0. The loop
    // below then runs only handlers that are already ready, so one Poll runs at most
    // kMaxHandlersPerPoll handlers in all.
    io.run_one_for(std::chrono::milliseconds(std::max(maxWaitMs, 0)));
    for (int handled = 1; handled < kMaxHandlersPerPoll && io.poll_one() != 0; ++handled) {
    }
}

// The work runs on the polling thread, inside a later Poll.
void EventLoop::Post(std::function<void()> work) { asio::post(m_State->io, std::move(work)); }

void EventLoop::Shutdown() {
    LoopState& state = *m_State;
    if (state.shuttingDown) return;
    state.listener.Close();
    // Report first, then end: the handler may still look connections up.
    std::vector<std::shared_ptr<Link>> links;
    // The reports walk a copy because a handler may call ConnectClient, which inserts into
    // `sessions` while it is being walked.
    for (const auto& [id, session] : state.sessions) links.push_back(session);
    for (const auto& link : links) link->ReportEnd(true);
    // From here on Finish, ConnectClient and the accept handler all do nothing.
    state.shuttingDown = true;
    // Abort closes the sockets, so every pending operation completes with an error.
    for (const auto& [id, session] : state.sessions) session->Abort();
    state.sessions.clear();
    state.work.reset();
    // Let the aborted operations finish so that nothing refers to the sessions.
    state.io.restart();
    state.io.poll();
    state.io.stop();
}

bool EventLoop::UpgradeToWebsocket(ConnectionId id) {
    Link* session = m_State->Find(id);
    return session != nullptr && session->Upgrade();
}

void EventLoop::ServeFile(ConnectionId id, const std::string& root, const std::string& target,
                          const std::string& extraHeaders, std::shared_ptr<const std::string> notFound) {
    if (Link* session = m_State->Find(id)) session->ServeFile(root, target, extraHeaders, std::move(notFound));
}

void EventLoop::SendRaw(ConnectionId id, std::shared_ptr<const std::string> response) {
    if (Link* session = m_State->Find(id)) session->SendRaw(std::move(response));
}

// False for an unknown id or a null text; otherwise the session decides.
bool EventLoop::SendText(ConnectionId id, std::shared_ptr<const std::string> text, TextKind kind) {
    Link* session = m_State->Find(id);
    return session != nullptr && text != nullptr && session->SendText(std::move(text), kind);
}

void EventLoop::SetWebsocketLimits(ConnectionId id, const WebsocketLimits& limits) {
    if (Link* session = m_State->Find(id)) session->SetLimits(limits);
}

void EventLoop::CloseWebsocket(ConnectionId id) {
    if (Link* session = m_State->Find(id)) session->Close();
}

unsigned EventLoop::PeerAddress(ConnectionId id) const {
    const Link* session = m_State->Find(id);
    // An unknown id gives 0, the same value AddressNumber gives for an address it cannot express.
    return session == nullptr ? 0 : session->Peer();
}

unsigned EventLoop::LocalAddress(ConnectionId id) const {
    const Link* session = m_State->Find(id);
    return session == nullptr ? 0 : session->Local();
}

// The total for all connections together, server and client ones.
std::size_t EventLoop::ReceivingBytes() const { return m_State->receiving.Held(); }

std::string EventLoop::TlsEndPoint(ConnectionId id) const {
    const Link* session = m_State->Find(id);
    return session == nullptr ? std::string() : session->EndPoint();
}

ServerTlsError EventLoop::UseServerTls(const ServerTls& tls) { return m_State->listener.UseTls(tls); }

bool EventLoop::UseOwnServerTls() { return m_State->listener.UseOwnTls(); }

bool EventLoop::AddTrustedCaFile(const std::string& path) { return m_State->clientTls.AddTrustedFile(path); }

ConnectionId EventLoop::ConnectClient(const ClientTarget& target, EventHandler* handler) {
    LoopState& state = *m_State;
    // 0 is the failure id and nextId never hands it out here. Nothing is started when the target
    // is refused.
    if (handler == nullptr || state.shuttingDown || target.host.empty() || target.port < 1 || target.port > 65535 ||
        target.path.empty() || target.path[0] != '/') {
        return 0;
    }
    // The listener draws ids from the same counter, so client and server ids never clash.
    const ConnectionId id = state.nextId++;
    // Resolving and connecting happen later, so failures reach the handler as an error and a
    // close, never as 0 here.
    StartClientSession(state, id, target, handler);
    return id;
}

}  // namespace ov5net
