#pragma once
// A slave's link to the master it follows: a websocket client of the master's
// web server (client type 2) over TLS, polled by this server's web thread.
// The two prove to each other that they know the configuration password
// (OV5serverProof.h), the master first, bound to the link's TLS session.
// Without a configuration password the proofs are keyed with the hash of the
// empty one, which is no secret: the master then sends no stored password
// hash and this side takes none. Once logged in, every text the master pushes
// is applied to this configuration, and the editing commands of this
// server's own front ends go to the master instead of running here.
#include <atomic>
#include <string>
#include <vector>

#include "OV5federationConfig.h"
#include "OV5masterLinkTransport.h"
#include "OV5transport.h"
#include "jsJson.h"

class OV5masterServer : private ov5net::EventHandler {
public:
    // The master's web server.
    static constexpr int kMasterPort = 2001;
    // kProofSent: the master proved itself, this server's proof is on its way.
    enum LoginState { kWaitingForChallenge = 0, kAnswerSent = 1, kLoggedIn = 2, kProofSent = 3 };

    OV5masterServer(OV5masterLinkTransport& server, OV5federationConfig& config);
    ~OV5masterServer() override;
    OV5masterServer(const OV5masterServer&) = delete;
    OV5masterServer& operator=(const OV5masterServer&) = delete;

    // Where the link goes; tests of two servers on one host give each its own port.
    void SetMasterPort(int port) { m_Port = port; }

    // Any thread, also with the configuration mutex held: the link starts on
    // the web thread soon after. Nothing when a link runs.
    void Start(unsigned masterIp, const std::string& passwordHash);
    // Any thread, also with the configuration mutex held: the link ends on the web thread soon after.
    void Stop();
    bool IsRunning() const { return m_Running.load(); }
    bool IsAuthenticated() const { return m_Authenticated.load(); }
    // One compact JSON text to the master, without the array envelope; false
    // unless the link runs and is logged in. Any thread.
    bool SendData(const std::string& text);
    // An object with "type" and "payload", written compactly.
    bool SendJsonObject(const rapidjson::Value& message);
    // A front end's admin password for the master to check (web thread); its
    // answer comes back through OV5federationConfig::AdminLoginChecked with
    // `loginId` (above 0). False unless the link is logged in.
    bool ForwardAdminLogin(int loginId, const std::string& password);
    // True once the master proved a configuration password that is set (web
    // thread): its password hashes are taken.
    bool MasterProvedConfigPassword() const { return m_Authenticated.load() && m_PasswordSet; }

private:
    void StartOnWebThread(unsigned masterIp, const std::string& passwordHash);
    void Close();
    void CRA(const rapidjson::Value& document);
    void AnswerChallenge(int challenge);
    // The master's proof: true when it holds, and this server's proof is sent.
    bool CheckMasterProof(const rapidjson::Value& message);
    // The login failed: the registry and the front ends hear why, and the link closes.
    void LoginFailed(const std::string& message);
    void OnMasterWebsocketCommand(rapidjson::Value& document);
    // False when the processing of an array ends here.
    bool MasterWebsocketCommand(rapidjson::Value& message);
    // "ConfigPassword" and "AdminPassword" of "Settings" go from a payload.
    static void DropPasswordHashes(rapidjson::Value& payload);

    // ---- the link's events (web thread) ----
    void OnHttpRequest(ov5net::ConnectionId, const ov5net::HttpRequest&) override {}
    void OnWebsocketMessage(ov5net::ConnectionId id, const char* data, std::size_t size) override;
    void OnWebsocketClosed(ov5net::ConnectionId id) override;
    // The link could not be opened (or broke): the reason is logged, and
    // before the login also told to the front ends.
    void OnWebsocketError(ov5net::ConnectionId id, const std::string& reason) override;

    OV5masterLinkTransport& m_Server;
    OV5federationConfig& m_Config;
    int m_Port = kMasterPort;
    std::atomic<bool> m_Running{false};
    std::atomic<bool> m_Authenticated{false};
    std::atomic<ov5net::ConnectionId> m_Link{0};
    // Web thread only.
    int m_LoginState = kWaitingForChallenge;
    unsigned m_MasterIp = 0;
    std::string m_PasswordHash;
    // This side's key is a configuration password that is set, not the
    // empty one's hash anyone can make.
    bool m_PasswordSet = false;
    std::string m_Nonce;
    jsonHandler m_Parser;
};
