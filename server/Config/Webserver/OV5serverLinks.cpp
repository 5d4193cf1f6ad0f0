#include "OV5serverLinks.h"

#include "OV5configWebsocket.h"

OV5serverLinks::OV5serverLinks(OV5webserver& server, OV5config& config)
    : m_Server(server), m_Config(config), m_Master(server, config), m_Slaves(config) {}

OV5serverLinks::~OV5serverLinks() = default;

void OV5serverLinks::Install(OV5configWebsocket& protocol) {
    m_Config.Hooks().Install<OV5federationHooks>(this);
    protocol.Hooks().Install<OV5masterLinkHooks>(this);
    m_Server.SetSlaveRegistry(&m_Slaves);
}

void OV5serverLinks::Uninstall(OV5configWebsocket& protocol) {
    m_Server.SetSlaveRegistry(nullptr);
    protocol.Hooks().Install<OV5masterLinkHooks>(nullptr);
    m_Config.Hooks().Install<OV5federationHooks>(nullptr);
}

void OV5serverLinks::StartMasterLink(OV5config& /*config*/, unsigned masterIp, const std::string& passwordHash) {
    m_Master.Start(masterIp, passwordHash);
}

void OV5serverLinks::StopMasterLink(OV5config& /*config*/) { m_Master.Stop(); }

// A file loaded here goes to the master only once it has proved itself.
bool OV5serverLinks::MasterLinked(OV5config& /*config*/) { return m_Master.IsAuthenticated(); }

bool OV5serverLinks::SendToMaster(OV5config& /*config*/, const std::string& message) {
    return m_Master.SendData(message);
}

void OV5serverLinks::DisconnectSlaves(OV5config& /*config*/) { m_Slaves.DisconnectAll(); }

bool OV5serverLinks::HasSlaves(OV5config& /*config*/) { return m_Slaves.HasSlaves(); }
