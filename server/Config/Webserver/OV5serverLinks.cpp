/*
 * Adapts the web server and the configuration root to the two narrow interfaces that the server
 * links use, and offers the links back to the root and the command protocol as hooks.
 * OV5webLinkTransport passes each call straight to OV5webserver. OV5rootFederation takes the
 * root's configuration mutex around every reading or change of settings, version and client list,
 * and hands join and close events to the root's master-link hooks. OV5serverLinks owns the
 * transport, the federation adapter, the master link and the slave registry. Install must run
 * before the links carry anything, and Uninstall takes the same four hooks back in reverse order.
 */
#include "OV5serverLinks.h"

#include "OV5clients.h"
#include "OV5configSettings.h"
#include "OV5configWebsocket.h"
#include "OV5versionInfo.h"
#include "OV5webserver.h"
#include "OVtlv.h"
#include "jsValues.h"

// ---- the web server ----

void OV5webLinkTransport::PostToWebThread(std::function<void()> work) { m_Server.PostToWebThread(std::move(work)); }

ov5net::ConnectionId OV5webLinkTransport::ConnectClient(const ov5net::ClientTarget& target,
                                                        ov5net::EventHandler* handler) {
    return m_Server.ConnectClient(target, handler);
}

void OV5webLinkTransport::QueueText(ov5net::ConnectionId id, std::shared_ptr<const std::string> text) {
    // Texts on the link to the master always go as the plain text kind, whichever message they
    // carry.
    m_Server.QueueText(id, std::move(text), ov5net::TextKind::kPlain);
}

void OV5webLinkTransport::CloseConnection(ov5net::ConnectionId id) { m_Server.CloseConnection(id); }

std::string OV5webLinkTransport::TlsEndPoint(ov5net::ConnectionId id) const { return m_Server.TlsEndPoint(id); }

void OV5webLinkTransport::SendToFrontEnds(std::shared_ptr<const std::string> text) {
    // A null connection makes the web server broadcast the same text to every slot, so views with
    // and without hashes are identical here.
    m_Server.SendToWebsocket(std::move(text), nullptr);
}

// ---- the configuration root ----

std::mutex& OV5rootFederation::PushMutex() { return m_Config.PushMutex(); }

void OV5rootFederation::UpdateFromMaster(const rapidjson::Value& payload, bool wholeTree) {
    m_Config.UpdateFromMaster(payload, wholeTree);
}

bool OV5rootFederation::HasConfigPassword() {
    // The lock is held while the settings pointer is read and used, because the root may replace
    // or change the settings meanwhile.
    std::lock_guard<std::mutex> lock(m_Config.ConfigMutex());
    OV5configSettings* settings = m_Config.Settings();
    // Missing settings count as no configuration password. Only a password that differs from the
    // default counts as set.
    return settings != nullptr && !settings->CheckDefaultConfigPassword();
}

std::string OV5rootFederation::VersionText() {
    std::lock_guard<std::mutex> lock(m_Config.ConfigMutex());
    OV5versionInfo* info = m_Config.VersionInfo();
    // With no version information the text is empty rather than a failure.
    return info != nullptr ? info->GetVersionInfoString() : std::string();
}

void OV5rootFederation::StartedSlavingTo(unsigned masterIp) {
    std::lock_guard<std::mutex> lock(m_Config.ConfigMutex());
    // The registry listed the master from its announcement already; a link
    // started otherwise lists it without a description.
    if (OV5clients* clients = m_Config.Clients()) {
        OVtlv none(static_cast<const unsigned char*>(nullptr), 0);
        clients->StartedSlavingTo(masterIp, none);
    }
}

void OV5rootFederation::StoppedSlavingTo(unsigned masterIp) {
    std::lock_guard<std::mutex> lock(m_Config.ConfigMutex());
    if (OV5clients* clients = m_Config.Clients()) clients->StoppedSlavingTo(masterIp);
}

void OV5rootFederation::SlaveOnline(unsigned ip, const std::string& userName, const std::string& version) {
    std::lock_guard<std::mutex> tree(m_Config.ConfigMutex());
    OV5clients* clients = m_Config.Clients();
    if (clients == nullptr) return;
    // A slave not yet listed is added under the user name it sent; an entry already there keeps
    // the name it had.
    OV5client* client = clients->FindClientByIP(ip);
    if (client == nullptr) client = clients->AddClient(ip, userName);
    client->ClientVersion()->SetString(version.c_str());
    // The type is written only when it differs, so an entry that is already a slave is left as it
    // is.
    if (client->GetClientType() != OV5client::kSlave) client->ClientType()->SetInt(OV5client::kSlave);
    client->SetStatus(OV5client::kOnline);
    // The slave's entry carries this server's configuration name, read under the same lock.
    if (OV5configSettings* settings = m_Config.Settings()) client->ConfigName()->SetString(settings->Name()->c_str());
    client->ResetTimeOut();
}

void OV5rootFederation::ForgetClient(unsigned ip) {
    std::lock_guard<std::mutex> tree(m_Config.ConfigMutex());
    if (OV5clients* clients = m_Config.Clients()) clients->RemoveByIp(ip);
}

// Join results go through the master-link hooks installed on the root, without the configuration
// mutex held here.
void OV5rootFederation::JoinSucceeded() { m_Config.Hooks().Get<OV5masterLinkEvents>().JoinClientSuccess(m_Config); }

void OV5rootFederation::JoinFailed(unsigned masterIp) {
    m_Config.Hooks().Get<OV5masterLinkEvents>().JoinClientFailed(m_Config, masterIp);
}

void OV5rootFederation::MasterClosed() {
    // Order: forwarded logins are forgotten first, the password flags are refreshed under the
    // lock, and the hook runs only after the lock is released.
    if (m_Protocol != nullptr) m_Protocol->ForgetForwardedLogins();
    {
        // The password flags were the master's; from now on they are this server's own.
        std::lock_guard<std::mutex> lock(m_Config.ConfigMutex());
        if (OV5configSettings* settings = m_Config.Settings()) settings->RefreshPasswordSetFlags();
    }
    m_Config.Hooks().Get<OV5masterLinkEvents>().MasterClosed(m_Config);
}

void OV5rootFederation::AdminLoginChecked(int loginId, bool admin) {
    // With no protocol installed (before Install or after Uninstall) the master's answer is
    // dropped.
    if (m_Protocol != nullptr) m_Protocol->AdminLoginChecked(loginId, admin);
}

void OV5rootFederation::ThrowError(OV5errorCode code, const std::string& path, const std::string& message) {
    m_Config.ThrowError(code, path, message);
}

// ---- the links ----

OV5serverLinks::OV5serverLinks(OV5webserver& server, OV5config& config)
    : m_Server(server),
      m_Config(config),
      m_Transport(server),
      m_Federation(config),
      m_Master(m_Transport, m_Federation),
      m_Slaves(m_Federation) {}

// Members are destroyed in reverse order of declaration, so the slaves and the master link go
// before the federation adapter and the transport they were built on.
OV5serverLinks::~OV5serverLinks() = default;

void OV5serverLinks::Install(OV5configWebsocket& protocol) {
    // Root hooks first, then the protocol's, then the adapter's protocol, and last the registry,
    // which the web server consults on every slave login.
    m_Config.Hooks().Install<OV5federationHooks>(this);
    protocol.Hooks().Install<OV5masterLinkHooks>(this);
    m_Federation.SetProtocol(&protocol);
    m_Server.SetSlaveRegistry(&m_Slaves);
}

void OV5serverLinks::Uninstall(OV5configWebsocket& protocol) {
    // The web server stops using the registry first, so no slave login can reach it while the rest
    // is being taken back.
    m_Server.SetSlaveRegistry(nullptr);
    m_Federation.SetProtocol(nullptr);
    protocol.Hooks().Install<OV5masterLinkHooks>(nullptr);
    m_Config.Hooks().Install<OV5federationHooks>(nullptr);
}

void OV5serverLinks::StartMasterLink(OV5config& /*config*/, unsigned masterIp, const std::string& passwordHash) {
    // The password hash is passed through unchanged; this layer keeps no copy.
    m_Master.Start(masterIp, passwordHash);
}

void OV5serverLinks::StopMasterLink(OV5config& /*config*/) { m_Master.Stop(); }

// A file loaded here goes to the master only once it has proved itself.
bool OV5serverLinks::MasterLinked(OV5config& /*config*/) { return m_Master.IsAuthenticated(); }

// The master link's own result is returned as is: false when it could not take the message.
bool OV5serverLinks::SendToMaster(OV5config& /*config*/, const std::string& message) {
    return m_Master.SendData(message);
}

// Links are ended through the registry, which also forgets each slave's entry.
void OV5serverLinks::DisconnectSlaves(OV5config& /*config*/) { m_Slaves.DisconnectAll(); }

// Reads the registry's own count of slaves.
bool OV5serverLinks::HasSlaves(OV5config& /*config*/) { return m_Slaves.HasSlaves(); }

void OV5serverLinks::ConfigPasswordChanged(OV5config& /*config*/) {
    // Later, on the web thread: the caller may hold the configuration mutex,
    // which letting a slave go takes.
    // A slave proves nothing only while there is no configuration password.
    m_Server.PostToWebThread([this] {
        // The check reads the password as it stands when the posted work runs. If a password is
        // set then, unproven slaves are dropped; if it was cleared, none are. If the web server
        // has no loop, the work is never posted.
        if (m_Federation.HasConfigPassword()) m_Slaves.DisconnectUnproven();
    });
}
