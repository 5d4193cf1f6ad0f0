#pragma once
// The links of this server to the other servers of its configuration: the
// master it follows and the slaves that follow it, carried by the web server
// and offered to the configuration root and the command protocol as hooks.
// The links themselves (server/Config/Master) see the web server and the root
// through the two narrow interfaces made here.
#include "OV5commandHooks.h"
#include "OV5configHooks.h"
#include "OV5federationConfig.h"
#include "OV5masterLinkTransport.h"
#include "OV5masterServer.h"
#include "OV5slaveServers.h"

class OV5configWebsocket;
class OV5webserver;

// The web server as the link to the master needs it.
class OV5webLinkTransport : public OV5masterLinkTransport {
public:
    explicit OV5webLinkTransport(OV5webserver& server) : m_Server(server) {}
    void PostToWebThread(std::function<void()> work) override;
    ov5net::ConnectionId ConnectClient(const ov5net::ClientTarget& target, ov5net::EventHandler* handler) override;
    void QueueText(ov5net::ConnectionId id, std::shared_ptr<const std::string> text) override;
    void CloseConnection(ov5net::ConnectionId id) override;
    std::string TlsEndPoint(ov5net::ConnectionId id) const override;
    void SendToFrontEnds(std::shared_ptr<const std::string> text) override;

private:
    OV5webserver& m_Server;
};

// The configuration root as the links between servers need it.
class OV5rootFederation : public OV5federationConfig {
public:
    explicit OV5rootFederation(OV5config& config) : m_Config(config) {}
    std::mutex& PushMutex() override;
    void UpdateFromMaster(const rapidjson::Value& payload, bool wholeTree) override;
    bool HasConfigPassword() override;
    std::string VersionText() override;
    void StartedSlavingTo(unsigned masterIp) override;
    void StoppedSlavingTo(unsigned masterIp) override;
    void SlaveOnline(unsigned ip, const std::string& userName, const std::string& version) override;
    void ForgetClient(unsigned ip) override;
    void JoinSucceeded() override;
    void JoinFailed(unsigned masterIp) override;
    void MasterClosed() override;
    void AdminLoginChecked(int loginId, bool admin) override;
    void ThrowError(OV5errorCode code, const std::string& path, const std::string& message) override;

    // The command protocol that hears the master's answers to admin logins (null: none).
    void SetProtocol(OV5configWebsocket* protocol) { m_Protocol = protocol; }

private:
    OV5config& m_Config;
    OV5configWebsocket* m_Protocol = nullptr;
};

class OV5serverLinks : public OV5federationHooks, public OV5masterLinkHooks {
public:
    OV5serverLinks(OV5webserver& server, OV5config& config);
    ~OV5serverLinks() override;
    OV5serverLinks(const OV5serverLinks&) = delete;
    OV5serverLinks& operator=(const OV5serverLinks&) = delete;

    // Offers the links to the root, the web server and the command protocol;
    // Uninstall takes them back (before the web server stops).
    void Install(OV5configWebsocket& protocol);
    void Uninstall(OV5configWebsocket& protocol);

    OV5masterServer& Master() { return m_Master; }
    OV5slaveServers& Slaves() { return m_Slaves; }

    // OV5federationHooks
    void StartMasterLink(OV5config& config, unsigned masterIp, const std::string& passwordHash) override;
    void StopMasterLink(OV5config& config) override;
    bool MasterLinked(OV5config& config) override;
    bool SendToMaster(OV5config& config, const std::string& message) override;
    void DisconnectSlaves(OV5config& config) override;
    bool HasSlaves(OV5config& config) override;
    void ConfigPasswordChanged(OV5config& config) override;

    // OV5masterLinkHooks
    // Front ends' edits go to the master only once it has proved itself: a
    // server that only pretends to be one must not swallow them.
    bool IsLinked() override { return m_Master.IsAuthenticated(); }
    void SendJsonObject(const rapidjson::Value& message) override { m_Master.SendJsonObject(message); }
    bool ForwardAdminLogin(int loginId, const std::string& password) override {
        return m_Master.ForwardAdminLogin(loginId, password);
    }

private:
    OV5webserver& m_Server;
    OV5config& m_Config;
    OV5webLinkTransport m_Transport;
    OV5rootFederation m_Federation;
    OV5masterServer m_Master;
    OV5slaveServers m_Slaves;
};
