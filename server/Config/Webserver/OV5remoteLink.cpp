/*
 * Runs the remote-support link: the relay client, the remote clients that join through it, their
 * password check, and the state mirrored into the "RemoteConnection" configuration node. Poll
 * reads that node under the configuration mutex, noting a start or stop request, whether the node
 * was replaced and which clients' "Edit" changed, and acts only after releasing the lock. Relay
 * events arrive through the OnRelay callbacks: opening announces the server, details bring a fresh
 * password, and messages lead to Join, OnRemoteClose or FromClient. FromClient hands a message
 * either to the command protocol or to PasswordFlow. OnRemoteClose is where every client is
 * forgotten; it parks the object in m_Retired, which the next Poll empties.
 */
#include "OV5remoteLink.h"

#include <rapidjson/document.h>

#include <iostream>
#include <mutex>

#include "HmacSha256.h"
#include "OV5config.h"
#include "OV5configAccessLevel.h"
#include "OV5webserver.h"
#include "Random.h"
#include "jsJson.h"

namespace {

const char kRequestType[] = "[SUPPORT] request";
const char kJoinedType[] = "[SUPPORT] remote joined";
const char kLeftType[] = "[SUPPORT] remote left";
const char kCloseRemoteType[] = "[SUPPORT] close remote";
const char kPasswordReplyType[] = "[SUPPORT] password reply";

using ov5relay::Member;
using ov5relay::SupportMessage;
using ov5relay::TextOf;

}  // namespace

// The text returned here is what the node shows and what PasswordFlow compares each answer with.
std::string OV5newSupportPassword() {
    return std::to_string(getRandomInt(1000, 9999)) + "-" + std::to_string(getRandomInt(1000, 9999));
}

// ---- OV5remoteConnection ----

OV5remoteConnection::OV5remoteConnection(OV5remoteLink& link, std::string id,
                                         std::unique_ptr<OV5configAccessLevel> accessLevel)
    : m_Link(link), m_Id(std::move(id)), m_AccessLevel(std::move(accessLevel)) {}

// Defined here, where OV5configAccessLevel is complete, because the header only declares it and
// std::unique_ptr must see the full type to delete it.
OV5remoteConnection::~OV5remoteConnection() = default;

OV5configAccessLevel* OV5remoteConnection::GetAccessLevel() { return m_AccessLevel.get(); }

// A connection that OnRemoteClose marked closed sends nothing, even while code still holds it.
// Sends go by identifier, so this also keeps its texts from reaching a later client with the same
// identifier.
void OV5remoteConnection::SendData(const char* text, unsigned length) {
    if (text == nullptr || length == 0 || m_Closed) return;
    m_Link.SendTo(m_Id, text, length);
}

void OV5remoteConnection::SendData(jsStringBuffer& buffer) {
    if (buffer.IsEmpty()) return;
    SendData(buffer.GetText(), buffer.Length());
}

// The text is built from this client's own access level, so an admin change made by ApplyEdits
// shows in the next data sent.
void OV5remoteConnection::SendConnectionData(bool complete) {
    const std::string text = OV5connectionDataText(*m_AccessLevel, complete);
    SendData(text.data(), static_cast<unsigned>(text.size()));
}

// Goes through the link so the relay is told and the client is forgotten in one place.
void OV5remoteConnection::close() { m_Link.Close(this); }

// ---- OV5remoteLink ----

OV5remoteLink::OV5remoteLink(OV5webserver& server) : m_Server(server) {}

OV5remoteLink::~OV5remoteLink() = default;

void OV5remoteLink::SetService(const std::string& host, int port) { m_Client.SetService(host, port); }

// Takes the configuration mutex itself, so callers must not hold it. When the node is missing, or
// differs from the one Start recorded by serial, `work` is skipped without notice.
template <class Work>
void OV5remoteLink::WithNode(Work work, bool anyNode) {
    OV5config& config = m_Server.Config();
    std::lock_guard<std::mutex> lock(config.ConfigMutex());
    auto* node = jsCast<OV5remoteWebserver>(config.FindChildByKey("RemoteConnection"));
    if (node == nullptr || (!anyNode && node->Serial() != m_NodeSerial)) return;
    work(*node);
}

// Objects retired during the last round are freed first, now that none of their code can still be
// on the stack.
void OV5remoteLink::Poll() {
    m_Retired.clear();
    OV5remoteWebserver::Request request = OV5remoteWebserver::Request::kNone;
    bool replaced = false;
    std::vector<std::pair<std::string, int>> edits;
    {
        OV5config& config = m_Server.Config();
        std::lock_guard<std::mutex> lock(config.ConfigMutex());
        auto* node = jsCast<OV5remoteWebserver>(config.FindChildByKey("RemoteConnection"));
        if (node == nullptr) {
            replaced = m_Client.IsRunning();
        } else {
            request = node->TakeRequest();
            replaced = m_Client.IsRunning() && node->Serial() != m_NodeSerial;
            if (m_Client.IsRunning() && !replaced) {
                for (const auto& [id, connection] : m_Clients) {
                    const OV5remoteClient* client = node->FindClient(id);
                    if (client != nullptr && client->Edit() != connection->m_LastEdit)
                        edits.emplace_back(id, client->Edit());
                }
            }
        }
    }
    // A cleared configuration brings a node of its own: the link it showed ends.
    if (replaced) Stop(false, OV5remoteStatus::kOff);
    if (request == OV5remoteWebserver::Request::kStart && !m_Client.IsRunning()) {
        Start();
    } else if (request == OV5remoteWebserver::Request::kStop && m_Client.IsRunning()) {
        Stop(false, OV5remoteStatus::kOff);
    }
    ApplyEdits(edits);
}

// An "Edit" of 1 grants admin access and any other value removes it; for example, a change from 1
// to 0 calls SetAdminAccess(false). m_LastEdit stores the value so Poll stops reporting it.
// Logged-in clients are sent their connection data again so the front end sees its new rights.
void OV5remoteLink::ApplyEdits(const std::vector<std::pair<std::string, int>>& edits) {
    for (const auto& [id, edit] : edits) {
        OV5remoteConnection* connection = GetRemoteConnection(id);
        if (connection == nullptr) continue;
        connection->m_LastEdit = edit;
        connection->m_AccessLevel->SetAdminAccess(edit == 1);
        if (connection->m_Authenticated) connection->SendConnectionData(false);
    }
}

// Retired clients are freed here as well, since no further round will do it.
void OV5remoteLink::Shutdown() {
    if (m_Client.IsRunning()) Stop(false, OV5remoteStatus::kOff);
    m_Retired.clear();
}

// m_FailStatus goes back to kOff, so a later close shows off unless OnRelayError recorded a
// failure. The recorded serial makes Poll and WithNode follow only this node; without a node, or
// without the event loop, nothing opens.
void OV5remoteLink::Start() {
    ov5net::Transport* loop = m_Server.Loop();
    if (loop == nullptr) return;
    m_FailStatus = OV5remoteStatus::kOff;
    bool found = false;
    {
        OV5config& config = m_Server.Config();
        std::lock_guard<std::mutex> lock(config.ConfigMutex());
        if (auto* node = jsCast<OV5remoteWebserver>(config.FindChildByKey("RemoteConnection"))) {
            m_NodeSerial = node->Serial();
            node->ShowConnecting(m_Client.Host());
            found = true;
        }
    }
    if (!found) return;
    std::cout << "Opening websocket to OV5 cloud server " << m_Client.Host() << ":" << m_Client.Port() << std::endl;
    if (!m_Client.Open(loop)) {
        WithNode([](OV5remoteWebserver& node) { node.ShowOff(OV5remoteStatus::kFailed); });
        return;
    }
    m_WrongAnswers = 0;
}

// Clients are removed while the link still exists. Clearing the password means no answer can match
// until new details arrive, because PasswordFlow refuses an empty password.
void OV5remoteLink::Stop(bool fromClose, OV5remoteStatus status) {
    if (!m_Client.IsRunning()) return;
    std::cout << "Stopping remote connection" << std::endl;
    RemoveAllRemoteConnections();
    m_Client.End(fromClose);
    m_Password.clear();
    m_WrongAnswers = 0;
    WithNode([status](OV5remoteWebserver& node) { node.ShowOff(status); });
}

void OV5remoteLink::SendTo(const std::string& id, const char* text, std::size_t length) {
    m_Client.SendTo(id, text, length);
}

// ---- events of the link ----

void OV5remoteLink::OnRelayOpened() {
    std::cout << "Remote support link open, announcing this server" << std::endl;
    m_Client.Send(SupportMessage(kRequestType, jsonQuoted(ov5relay::UserName())));
}

// A reason starting with "TLS handshake" shows as a refused certificate and any other as a
// failure. The status is only stored here; OnRelayClosed shows it through Stop.
void OV5remoteLink::OnRelayError(const std::string& reason) {
    std::cout << "Remote support link failed: " << reason << std::endl;
    m_FailStatus =
        reason.rfind("TLS handshake", 0) == 0 ? OV5remoteStatus::kCertificateRefused : OV5remoteStatus::kFailed;
}

void OV5remoteLink::OnRelayClosed() {
    std::cout << "Remote support link closed" << std::endl;
    Stop(true, m_FailStatus);
}

// A new password is made on each identification, so a password shown for an earlier link never
// opens this one.
void OV5remoteLink::OnRelayDetails(const rapidjson::Value& message) {
    // The identifier is shown to the user and given to the support engineer: a text.
    const std::string connectionId = ov5relay::ConnectionIdentifier(message);
    if (connectionId.empty()) {
        std::cout << "Remote support link: no connection identifier from the service" << std::endl;
        Stop(false, OV5remoteStatus::kFailed);
        return;
    }
    m_Password = OV5newSupportPassword();
    WithNode([&](OV5remoteWebserver& node) { node.ShowIdentified(connectionId, m_Password); });
}

// An envelope without a payload ends the whole link as failed. A "remote left" message for an
// unknown identifier is ignored.
void OV5remoteLink::OnRelayMessage(rapidjson::Value& message, std::size_t frameSize) {
    using Kind = ov5relay::Envelope::Kind;
    const ov5relay::Envelope envelope = ov5relay::ReadEnvelope(message);
    if (envelope.kind == Kind::kNoPayload) {
        Stop(false, OV5remoteStatus::kFailed);
    } else if (envelope.kind == Kind::kFromPeer) {
        FromClient(envelope.source, *envelope.payload, frameSize);
    } else if (envelope.kind == Kind::kSupport) {
        const rapidjson::Value& payload = *envelope.payload;
        if (envelope.type == kJoinedType) {
            if (payload.IsString()) Join(TextOf(payload));
        } else if (envelope.type == kLeftType && payload.IsString()) {
            if (OV5remoteConnection* connection = GetRemoteConnection(TextOf(payload))) OnRemoteClose(connection);
        }
        // "[SUPPORT] closed" and every other type: nothing to do.
    }
}

// Messages for unknown identifiers are dropped. The first message from a logged-in client, while
// the node shows kIdentified, switches it to kInUse. A client that has not logged in is closed
// unread when its frame exceeds kLoginMessageBytes (4096); otherwise the message is taken as its
// password answer.
void OV5remoteLink::FromClient(const std::string& id, rapidjson::Value& payload, std::size_t frameSize) {
    OV5remoteConnection* connection = GetRemoteConnection(id);
    if (connection == nullptr) return;
    if (connection->m_Authenticated) {
        bool inUse = false;
        WithNode([&](OV5remoteWebserver& node) {
            inUse = node.Status() == OV5remoteStatus::kIdentified;
            if (inUse) node.ShowStatus(OV5remoteStatus::kInUse);
        });
        m_Server.Protocol().OnWebsocketCommand(payload, connection);
    } else if (frameSize > kLoginMessageBytes) {
        connection->close();
    } else {
        PasswordFlow(connection, &payload);
    }
}

// "abc:Alice" gives the identifier "abc" and the name "Alice"; "abc" alone gives an empty name.
void OV5remoteLink::Join(const std::string& announced) {
    const std::size_t colon = announced.find(':');
    const std::string id = announced.substr(0, colon);
    const std::string name = colon == std::string::npos ? std::string() : announced.substr(colon + 1);
    // The identifier becomes a node key and travels in every text to the client.
    if (!IsPlainRemoteId(id)) return;
    // The relay gives an identifier to one client at a time: a second join
    // is a client that came back, and the one it left behind is gone.
    if (OV5remoteConnection* earlier = GetRemoteConnection(id)) {
        // Marked closed before it is forgotten, so nothing said on its way out, and no
        // close-remote, reaches the returning client that now holds the identifier.
        earlier->m_Closed = true;
        OnRemoteClose(earlier);
    }
    // The access level is built under the lock because it reads the configuration. It starts with
    // admin access, matching the default m_LastEdit of 1.
    std::unique_ptr<OV5configAccessLevel> level;
    {
        OV5config& config = m_Server.Config();
        std::lock_guard<std::mutex> lock(config.ConfigMutex());
        level = std::make_unique<OV5configAccessLevel>(config);
    }
    level->SetConfigAccess(true);
    level->SetAdminAccess(true);
    auto connection = std::make_unique<OV5remoteConnection>(*this, id, std::move(level));
    // A fifth client gets -1 without asking the server, as does one the server's table cannot fit.
    // On refusal the new object is destroyed when the function returns, never entering m_Clients
    // or the node.
    const int index =
        static_cast<int>(m_Clients.size()) < kMaxRemoteClients ? m_Server.AddForeignConnection(connection.get()) : -1;
    if (index < 0) {
        // Without a slot it could never log in; the relay hears it at once.
        std::cout << "Remote client " << id << " refused: no free connection slot" << std::endl;
        m_Client.Send(SupportMessage(kCloseRemoteType, jsonQuoted(id)));
        return;
    }
    connection->m_Index = index;
    WithNode([&](OV5remoteWebserver& node) { node.AddClient(id, name); });
    OV5remoteConnection* added = connection.get();
    m_Clients.emplace(id, std::move(connection));
    // With the state still kNew, this sends the password request.
    PasswordFlow(added, nullptr);
}

// The state moves from kNew, where a request is sent, to kRequested, where the next message must
// be an object whose "type" is the password reply and whose string "payload" equals m_Password
// under ConstantTimeEqual. Any other message counts as wrong and closes that client; a right one
// logs it in and introduces it to the command protocol.
void OV5remoteLink::PasswordFlow(OV5remoteConnection* connection, const rapidjson::Value* answer) {
    using State = OV5remoteConnection::PasswordState;
    if (connection->m_Authenticated || connection->m_PasswordState == State::kDone) return;
    if (connection->m_PasswordState == State::kNew) {
        const std::string text = SupportMessage("[SUPPORT] password request", "\"hello\"");
        SendTo(connection->m_Id, text.data(), text.size());
        connection->m_PasswordState = State::kRequested;
        return;
    }
    const rapidjson::Value* type = answer != nullptr ? Member(*answer, "type") : nullptr;
    const rapidjson::Value* payload = answer != nullptr ? Member(*answer, "payload") : nullptr;
    const bool right = type != nullptr && type->IsString() && TextOf(*type) == kPasswordReplyType &&
                       payload != nullptr && payload->IsString() && !m_Password.empty() &&
                       ConstantTimeEqual(TextOf(*payload), m_Password);
    if (!right) {
        WrongPassword();
        connection->close();
        return;
    }
    connection->m_PasswordState = State::kDone;
    connection->m_Authenticated = true;
    const std::string text = SupportMessage("[SUPPORT] login complete", "\"good stuff\"");
    SendTo(connection->m_Id, text.data(), text.size());
    m_Server.Protocol().OnNewWebsocketConnection(connection);
}

// The count is shared by all clients. The first two wrong answers only count; the third resets the
// count and shows a new password, leaving clients already logged in untouched.
void OV5remoteLink::WrongPassword() {
    if (++m_WrongAnswers < kMaxWrongPasswords) return;
    m_WrongAnswers = 0;
    m_Password = OV5newSupportPassword();
    std::cout << "Remote support: too many wrong passwords, a new one is shown" << std::endl;
    WithNode([&](OV5remoteWebserver& node) { node.ShowPassword(m_Password); });
}

// The m_Closed check keeps a second close, or the close of a replaced client, from sending
// close-remote again.
void OV5remoteLink::Close(OV5remoteConnection* connection) {
    if (connection->m_Closed) return;
    m_Client.Send(SupportMessage(kCloseRemoteType, jsonQuoted(connection->m_Id)));
    OnRemoteClose(connection);
}

void OV5remoteLink::CloseRemoteConnection(const std::string& connectionId) {
    if (OV5remoteConnection* connection = GetRemoteConnection(connectionId)) connection->close();
}

OV5remoteConnection* OV5remoteLink::GetRemoteConnection(const std::string& id) {
    const auto found = m_Clients.find(id);
    return found == m_Clients.end() ? nullptr : found->second.get();
}

// Each OnRemoteClose erases the first entry, so the loop always ends.
void OV5remoteLink::RemoveAllRemoteConnections() {
    while (!m_Clients.empty()) OnRemoteClose(m_Clients.begin()->second.get());
}

// Only the object currently mapped under its identifier is handled, so repeated calls do nothing.
// The object moves to m_Retired instead of being deleted, because the caller may be running inside
// it, for example through close(). When no logged-in client is left, kInUse falls back to
// kIdentified.
void OV5remoteLink::OnRemoteClose(OV5remoteConnection* connection) {
    const auto found = m_Clients.find(connection->m_Id);
    if (found == m_Clients.end() || found->second.get() != connection) return;
    connection->m_Closed = true;
    m_Server.Protocol().OnWebsocketConnectionClose(connection);
    m_Server.RemoveForeignConnection(connection);
    connection->m_Index = -1;
    std::unique_ptr<OV5remoteConnection> retired = std::move(found->second);
    m_Clients.erase(found);
    bool anyAuthenticated = false;
    for (const auto& [id, other] : m_Clients) anyAuthenticated = anyAuthenticated || other->m_Authenticated;
    const std::string id = connection->m_Id;
    WithNode([&](OV5remoteWebserver& node) {
        node.RemoveClient(id);
        if (!anyAuthenticated && node.Status() == OV5remoteStatus::kInUse)
            node.ShowStatus(OV5remoteStatus::kIdentified);
    });
    m_Retired.push_back(std::move(retired));
}
