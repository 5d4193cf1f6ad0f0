#include "OV5masterServer.h"

#include <cstring>
#include <iostream>

#include "BaseSocket.h"
#include "HmacSha256.h"
#include "OV5constants.h"
#include "OV5loginName.h"
#include "OV5serverProof.h"

namespace {

bool IsMessage(const rapidjson::Value& value) {
    return value.IsObject() && value.HasMember("type") && value.HasMember("payload");
}

}  // namespace

OV5masterServer::OV5masterServer(OV5masterLinkTransport& server, OV5federationConfig& config)
    : m_Server(server), m_Config(config) {}

OV5masterServer::~OV5masterServer() = default;

void OV5masterServer::Start(unsigned masterIp, const std::string& passwordHash) {
    m_Server.PostToWebThread([this, masterIp, passwordHash] { StartOnWebThread(masterIp, passwordHash); });
}

void OV5masterServer::StartOnWebThread(unsigned masterIp, const std::string& passwordHash) {
    if (m_Running.load()) return;
    ov5net::ClientTarget target;
    target.host = BaseSocket::AddressToString(masterIp);
    target.port = m_Port;
    // Over TLS always. No authority vouches for a server of the LAN: the
    // master proves itself over the TLS end point before anything that
    // matters is sent or taken.
    target.tls = true;
    target.provenByOwner = true;
    const ov5net::ConnectionId link = m_Server.ConnectClient(target, this);
    if (link == 0) return;
    m_MasterIp = masterIp;
    m_PasswordHash = passwordHash;
    m_Nonce.clear();
    m_LoginState = kWaitingForChallenge;
    m_Authenticated = false;
    m_Link = link;
    m_Running = true;
    m_PasswordSet = m_Config.HasConfigPassword();
    m_Config.StartedSlavingTo(masterIp);
}

void OV5masterServer::Stop() {
    // Callers may hold the configuration mutex (a Clear), which Close takes.
    if (m_Running.load()) m_Server.PostToWebThread([this] { Close(); });
}

void OV5masterServer::Close() {
    if (!m_Running.load()) return;
    m_Running = false;
    m_Authenticated = false;
    const ov5net::ConnectionId link = m_Link.exchange(0);
    m_Config.StoppedSlavingTo(m_MasterIp);
    if (link != 0) m_Server.CloseConnection(link);
    m_Config.MasterClosed();
}

bool OV5masterServer::SendData(const std::string& text) {
    const ov5net::ConnectionId link = m_Link.load();
    if (!m_Running.load() || !m_Authenticated.load() || link == 0) return false;
    m_Server.QueueText(link, std::make_shared<const std::string>(text));
    return true;
}

bool OV5masterServer::SendJsonObject(const rapidjson::Value& message) { return SendData(jsonCompact(message)); }

void OV5masterServer::OnWebsocketMessage(ov5net::ConnectionId id, const char* data, std::size_t size) {
    if (id != m_Link.load() || !m_Running.load()) return;
    if (m_Parser.Parse(std::string(data, size).c_str()) != 0) return;
    if (!m_Authenticated.load()) {
        CRA(m_Parser);
    } else {
        OnMasterWebsocketCommand(m_Parser);
    }
}

void OV5masterServer::OnWebsocketError(ov5net::ConnectionId id, const std::string& reason) {
    if (id != m_Link.load() || !m_Running.load()) return;
    const std::string master = BaseSocket::AddressToString(m_MasterIp);
    if (m_Authenticated.load()) {
        std::cout << "Link to the master " << master << " ended: " << reason << std::endl;
        return;
    }
    // Most often a master of the previous version, which takes no TLS
    // without a certificate of its own: said once, and not tried again for a while.
    const std::string message = master + " could not be linked to over TLS: " + reason;
    std::cout << "Server link failed: " << message << std::endl;
    m_Config.JoinFailed(m_MasterIp);
    m_Config.ThrowError(OV5errorCode::kJoinFailed, "Network", message);
}

void OV5masterServer::OnWebsocketClosed(ov5net::ConnectionId id) {
    if (id != m_Link.load()) return;
    // The master ended the link (or it broke): the link is over here as well.
    Close();
}

void OV5masterServer::CRA(const rapidjson::Value& received) {
    const rapidjson::Value& document = received.IsArray() && !received.Empty() ? received[0] : received;
    if (m_LoginState == kWaitingForChallenge) {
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
    const std::string master = BaseSocket::AddressToString(m_MasterIp);
    // "[CHALLENGE] complete" counts only once the master has proved itself:
    // anyone can send it.
    if (m_LoginState == kAnswerSent) {
        if (type == "[CHALLENGE] master proof" && CheckMasterProof(document)) return;
        LoginFailed(master + (type == "[CHALLENGE] failed" ? " refused this server as its slave"
                                                           : " did not prove the configuration password"));
        return;
    }
    if (type == "[CHALLENGE] complete") {
        m_Config.JoinSucceeded();
        m_Authenticated = true;
        m_LoginState = kLoggedIn;
        m_Nonce.clear();
        std::cout << "Linked to the master " << master
                  << (m_PasswordSet ? " (configuration password proved)" : " (no configuration password)") << std::endl;
        return;
    }
    LoginFailed(master + " refused the configuration password");
}

void OV5masterServer::AnswerChallenge(int challenge) {
    // Written by hand in the master's expected spacing; every text is escaped.
    // The hash stays here: the master proves itself over this nonce first.
    m_Nonce = ov5proof::NewNonce();
    const std::string answer =
        "{ \"type\":\"[CHALLENGE] return\",\"payload\":{ \"md5\":\"" + ov5constants::ChallengeAnswer(challenge) +
        "\", \"type\":2, \"username\":" + jsonQuoted(OV5loginName()) +
        ", \"version\":" + jsonQuoted(m_Config.VersionText()) + ", \"nonce\":\"" + m_Nonce + "\"}}";
    m_Server.QueueText(m_Link.load(), std::make_shared<const std::string>(answer));
    m_LoginState = kAnswerSent;
}

bool OV5masterServer::CheckMasterProof(const rapidjson::Value& message) {
    const rapidjson::Value& payload = message["payload"];
    if (!payload.IsObject()) return false;
    const std::string masterNonce = jsonText(payload, "nonce");
    unsigned char hash[16];
    if (!ov5proof::IsNonce(masterNonce) || !ov5proof::HashBytes(m_PasswordHash, hash)) return false;
    // The certificate this server was shown: one of a host in the middle is not the master's.
    const std::string endPoint = m_Server.TlsEndPoint(m_Link.load());
    if (!ov5proof::IsEndPoint(endPoint)) return false;
    if (!ConstantTimeEqual(jsonText(payload, "proof"), ov5proof::MasterProof(hash, endPoint, m_Nonce, masterNonce)))
        return false;
    const std::string proof = "{\"type\":\"[CHALLENGE] slave proof\",\"payload\":{\"proof\":\"" +
                              ov5proof::SlaveProof(hash, endPoint, m_Nonce, masterNonce) + "\"}}";
    m_Server.QueueText(m_Link.load(), std::make_shared<const std::string>(proof));
    m_LoginState = kProofSent;
    return true;
}

void OV5masterServer::LoginFailed(const std::string& message) {
    std::cout << "Server link failed: " << message << std::endl;
    m_Config.JoinFailed(m_MasterIp);
    m_Config.ThrowError(OV5errorCode::kJoinFailed, "Wrong password", message);
    Close();
}

void OV5masterServer::OnMasterWebsocketCommand(rapidjson::Value& document) {
    std::lock_guard<std::mutex> push(m_Config.PushMutex());
    if (!document.IsArray()) {
        MasterWebsocketCommand(document);
        return;
    }
    for (rapidjson::Value& message : document.GetArray()) {
        if (!message.IsObject() || !message.HasMember("payload")) break;
        const std::string type = jsonText(message, "type");
        if (type == "[FILE] encryption key" || type == "[NETWORK] encryption complete") {
            // Key files and their outcome belong to this server's front ends as they are.
            m_Server.SendToFrontEnds(std::make_shared<const std::string>(jsonCompact(document)));
            break;
        }
        if (!MasterWebsocketCommand(message)) break;
    }
}

bool OV5masterServer::MasterWebsocketCommand(rapidjson::Value& message) {
    if (!IsMessage(message)) return true;
    const std::string type = jsonText(message, "type");
    if (type == "[CONFIG] loading") return true;
    rapidjson::Value& payload = message["payload"];
    if (type == "[CONNECTION] login result") {
        // The master's answer to a front end's admin login forwarded to it.
        const int id = jsonInt(payload, "loginId", 0);
        if (id > 0) m_Config.AdminLoginChecked(id, jsonInt(payload, "AdminAccess", 0) == 1);
        return true;
    }
    // Password hashes are taken only from a master that proved a
    // configuration password: any host can pass for one without it.
    if (!m_PasswordSet) DropPasswordHashes(payload);
    m_Config.UpdateFromMaster(payload, type == "[CONFIG] complete");
    return true;
}

void OV5masterServer::DropPasswordHashes(rapidjson::Value& payload) {
    if (!payload.IsObject()) return;
    const auto settings = payload.FindMember("Settings");
    if (settings == payload.MemberEnd() || !settings->value.IsObject()) return;
    for (const char* hash : {"ConfigPassword", "AdminPassword"}) settings->value.RemoveMember(hash);
}

bool OV5masterServer::ForwardAdminLogin(int loginId, const std::string& password) {
    const std::string text =
        "{\"type\":\"[CONNECTION] login request\",\"payload\":{\"AdminPassword\":" + jsonQuoted(password) +
        ",\"loginId\":" + std::to_string(loginId) + "}}";
    return SendData(text);
}
