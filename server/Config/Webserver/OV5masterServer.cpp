/*
 * Runs this server's side of a websocket link to a master server. Start and Stop only post work to
 * the web thread. StartOnWebThread dials the master; incoming messages then go to CRA until the
 * login completes, and after that to OnMasterWebsocketCommand, which passes the master's
 * configuration into OV5config. The login moves from waiting for a challenge to answer sent, then
 * proof sent (only when a non-default password is set), then logged in; an unexpected message or a
 * failed proof closes the link. Close clears m_Running, m_Authenticated and m_Link before the
 * connection is released.
 */
#include "OV5masterServer.h"

#include <cstring>

#include "BaseSocket.h"
#include "HmacSha256.h"
#include "OV5clients.h"
#include "OV5config.h"
#include "OV5configSettings.h"
#include "OV5constants.h"
#include "OV5errorCodes.h"
#include "OV5loginName.h"
#include "OV5serverProof.h"
#include "OV5versionInfo.h"
#include "OV5webserver.h"
#include "OVtlv.h"

namespace {

// A message needs both type and payload; during the login anything else closes the link.
bool IsMessage(const rapidjson::Value& value) {
    return value.IsObject() && value.HasMember("type") && value.HasMember("payload");
}

// Reads the version under the configuration mutex; an empty text when there is no version info.
std::string VersionText(OV5config& config) {
    std::lock_guard<std::mutex> lock(config.ConfigMutex());
    OV5versionInfo* info = config.VersionInfo();
    return info != nullptr ? info->GetVersionInfoString() : std::string();
}

}  // namespace

OV5masterServer::OV5masterServer(OV5webserver& server, OV5config& config) : m_Server(server), m_Config(config) {}

OV5masterServer::~OV5masterServer() = default;

void OV5masterServer::Start(unsigned masterIp, const std::string& passwordHash) {
    // The address and hash are captured by value for the task, which later runs on the web thread
    // and uses this object.
    m_Server.PostToWebThread([this, masterIp, passwordHash] { StartOnWebThread(masterIp, passwordHash); });
}

void OV5masterServer::StartOnWebThread(unsigned masterIp, const std::string& passwordHash) {
    // A Start while a link is already running is ignored.
    if (m_Running.load()) return;
    ov5net::ClientTarget target;
    target.host = BaseSocket::AddressToString(masterIp);
    target.port = m_Port;
    const ov5net::ConnectionId link = m_Server.ConnectClient(target, this);
    // Id 0 means the dial failed; no state is touched and m_Running stays false.
    if (link == 0) return;
    m_MasterIp = masterIp;
    m_PasswordHash = passwordHash;
    m_Nonce.clear();
    m_LoginState = kWaitingForChallenge;
    m_Authenticated = false;
    m_Link = link;
    m_Running = true;
    std::lock_guard<std::mutex> lock(m_Config.ConfigMutex());
    OV5configSettings* settings = m_Config.Settings();
    // Decides the login path: with a non-default password the hash never leaves this server and a
    // nonce exchange is used instead; with no settings the password counts as unset.
    m_PasswordSet = settings != nullptr && !settings->CheckDefaultConfigPassword();
    // The registry listed the master from its announcement already; a link
    // started otherwise lists it without a description.
    if (OV5clients* clients = m_Config.Clients()) {
        // A TLV over no bytes stands for the missing description.
        OVtlv none(static_cast<const unsigned char*>(nullptr), 0);
        clients->StartedSlavingTo(masterIp, none);
    }
}

void OV5masterServer::Stop() {
    // Callers may hold the configuration mutex (a Clear), which Close takes.
    if (m_Running.load()) m_Server.PostToWebThread([this] { Close(); });
}

void OV5masterServer::Close() {
    // Repeated calls do nothing, and exchange takes the link id so it is closed only once.
    if (!m_Running.load()) return;
    m_Running = false;
    m_Authenticated = false;
    const ov5net::ConnectionId link = m_Link.exchange(0);
    {
        std::lock_guard<std::mutex> lock(m_Config.ConfigMutex());
        if (OV5clients* clients = m_Config.Clients()) clients->StoppedSlavingTo(m_MasterIp);
    }
    // m_Link is already 0 here, so a close event for this connection that arrives afterwards no
    // longer matches and does not run Close again.
    if (link != 0) m_Server.CloseConnection(link);
    m_Config.Hooks().Get<OV5masterLinkEvents>().MasterClosed(m_Config);
}

bool OV5masterServer::SendData(const std::string& text) {
    const ov5net::ConnectionId link = m_Link.load();
    // Nothing goes to the master before the login has completed.
    if (!m_Running.load() || !m_Authenticated.load() || link == 0) return false;
    m_Server.QueueText(link, std::make_shared<const std::string>(text), ov5net::TextKind::kPlain);
    return true;
}

bool OV5masterServer::SendJsonObject(const rapidjson::Value& message) { return SendData(jsonCompact(message)); }

void OV5masterServer::OnWebsocketMessage(ov5net::ConnectionId id, const char* data, std::size_t size) {
    // Messages from a link that was replaced or closed are dropped.
    if (id != m_Link.load() || !m_Running.load()) return;
    // The text is copied to get a terminated string; a message that does not parse is ignored
    // without closing the link.
    if (m_Parser.Parse(std::string(data, size).c_str()) != 0) return;
    if (!m_Authenticated.load()) {
        CRA(m_Parser);
    } else {
        OnMasterWebsocketCommand(m_Parser);
    }
}

void OV5masterServer::OnWebsocketClosed(ov5net::ConnectionId id) {
    if (id != m_Link.load()) return;
    // The master ended the link (or it broke): the link is over here as well.
    Close();
}

void OV5masterServer::CRA(const rapidjson::Value& received) {
    // When a batch arrives as an array, only its first message counts during the login.
    const rapidjson::Value& document = received.IsArray() && !received.Empty() ? received[0] : received;
    if (m_LoginState == kWaitingForChallenge) {
        // The challenge must carry an integer payload; anything else ends the link.
        if (!IsMessage(document) || !document["payload"].IsInt()) {
            Close();
            return;
        }
        AnswerChallenge(document["payload"].GetInt());
        return;
    }
    if (!IsMessage(document)) {
        Close();
        return;
    }
    const std::string type = jsonText(document, "type");
    // With a password, "[CHALLENGE] complete" counts only once the master has
    // proved itself: anyone can send it.
    if (m_PasswordSet && m_LoginState == kAnswerSent) {
        // In the answer-sent state with a password, only a valid master proof is accepted; it
        // moves the state to proof sent, where the next message must be the completion.
        if (type == "[CHALLENGE] master proof" && CheckMasterProof(document)) return;
        LoginFailed(BaseSocket::AddressToString(m_MasterIp) + " did not prove the configuration password");
        return;
    }
    // Without a password the completion follows the answer directly; with one, it follows the
    // proof step.
    if (type == "[CHALLENGE] complete") {
        m_Config.Hooks().Get<OV5masterLinkEvents>().JoinClientSuccess(m_Config);
        m_Authenticated = true;
        m_LoginState = kLoggedIn;
        m_Nonce.clear();
        return;
    }
    // Any other type at this point is taken as the master refusing the password.
    LoginFailed(BaseSocket::AddressToString(m_MasterIp) + " refused the configuration password");
}

void OV5masterServer::AnswerChallenge(int challenge) {
    // Written by hand in the master's expected spacing; every text is escaped.
    std::string answer = "{ \"type\":\"[CHALLENGE] return\",\"payload\":{ \"md5\":\"" +
                         ov5constants::ChallengeAnswer(challenge) +
                         "\", \"type\":2, \"username\":" + jsonQuoted(OV5loginName()) +
                         ", \"version\":" + jsonQuoted(VersionText(m_Config));
    // With a password, a fresh nonce replaces the hash in the answer.
    if (m_PasswordSet) {
        // The hash stays here: the master proves itself over this nonce first.
        m_Nonce = ov5proof::NewNonce();
        answer += ", \"nonce\":\"" + m_Nonce + "\"}}";
    } else {
        // Without a password, the stored hash itself goes to the master.
        answer += ", \"passwordHash\":" + jsonQuoted(m_PasswordHash) + "}}";
    }
    m_Server.QueueText(m_Link.load(), std::make_shared<const std::string>(answer), ov5net::TextKind::kPlain);
    m_LoginState = kAnswerSent;
}

bool OV5masterServer::CheckMasterProof(const rapidjson::Value& message) {
    const rapidjson::Value& payload = message["payload"];
    if (!payload.IsObject()) return false;
    const std::string masterNonce = jsonText(payload, "nonce");
    unsigned char hash[16];
    // A malformed master nonce or a hash that does not convert to 16 bytes fails the proof, which
    // leads to LoginFailed.
    if (!ov5proof::IsNonce(masterNonce) || !ov5proof::HashBytes(m_PasswordHash, hash)) return false;
    // The master as dialled: a server that passes on another's proof names the wrong one.
    const ov5proof::Addresses addresses{m_MasterIp, m_Server.LocalAddress(m_Link.load())};
    // Compared in constant time, so the time taken does not depend on where the proofs differ.
    if (!ConstantTimeEqual(jsonText(payload, "proof"), ov5proof::MasterProof(hash, addresses, m_Nonce, masterNonce)))
        return false;
    // The slave proof, over both nonces, goes out only after the master has proved itself.
    const std::string proof = "{\"type\":\"[CHALLENGE] slave proof\",\"payload\":{\"proof\":\"" +
                              ov5proof::SlaveProof(hash, addresses, m_Nonce, masterNonce) + "\"}}";
    m_Server.QueueText(m_Link.load(), std::make_shared<const std::string>(proof), ov5net::TextKind::kPlain);
    m_LoginState = kProofSent;
    return true;
}

void OV5masterServer::LoginFailed(const std::string& message) {
    m_Config.Hooks().Get<OV5masterLinkEvents>().JoinClientFailed(m_Config, m_MasterIp);
    // The failure is reported to the hooks and as an error before the link is closed.
    m_Config.ThrowError(OV5errorCode::kJoinFailed, "Wrong password", message);
    Close();
}

void OV5masterServer::OnMasterWebsocketCommand(const rapidjson::Value& document) {
    // The push mutex is held across the whole batch, so every message of an array is applied under
    // one lock.
    std::lock_guard<std::mutex> push(m_Config.PushMutex());
    if (!document.IsArray()) {
        MasterWebsocketCommand(document);
        return;
    }
    for (const rapidjson::Value& message : document.GetArray()) {
        // A non-object or a message without payload ends the batch; the messages after it are not
        // applied.
        if (!message.IsObject() || !message.HasMember("payload")) break;
        const std::string type = jsonText(message, "type");
        if (type == "[FILE] encryption key" || type == "[NETWORK] encryption complete") {
            // Key files and their outcome belong to this server's front ends as they are.
            m_Server.SendToWebsocket(OV5sharedText(jsonCompact(document)), nullptr);
            break;
        }
        if (!MasterWebsocketCommand(message)) break;
    }
}

bool OV5masterServer::MasterWebsocketCommand(const rapidjson::Value& message) {
    // Every path returns true, so the batch loop never stops here.
    if (!IsMessage(message)) return true;
    const std::string type = jsonText(message, "type");
    if (type == "[CONFIG] loading") return true;
    // A type of "[CONFIG] complete" marks the last part of the master's configuration.
    m_Config.UpdateFromMaster(message["payload"], type == "[CONFIG] complete");
    return true;
}
