// What the registry needs of the rest of the configuration, and the client
// programs of the discovery socket.
#include <mutex>

#include "OV5clients.h"
#include "OV5config.h"
#include "OV5configSettings.h"
#include "OV5configState.h"
#include "OV5networkHostParts.h"
#include "OVtlv.h"
#include "jsValues.h"

// Reports not busy while detached.
bool OV5networkClientsHost::IsBusy() { return m_Config != nullptr && m_Config->IsBusy(); }

void OV5networkClientsHost::RunConfigurationTimers(int elapsedMs) {
    if (m_Config == nullptr) return;
    // Nothing runs when detached or when the root has no state object; the elapsed time is passed
    // on unchanged.
    if (OV5configState* state = m_Config->State()) state->HandleTimer(elapsedMs);
}

void OV5networkClientsHost::RunListTimers(int elapsedMs) {
    if (m_Config == nullptr) return;
    if (OV5clients* clients = m_Config->Clients()) clients->OnTimer(elapsedMs);
}

void OV5networkClientsHost::ClientAlive(uint32_t address) {
    if (m_Config == nullptr) return;
    if (OV5clients* clients = m_Config->Clients()) clients->UpdateClientTimeOut(address);
}

void OV5networkClientsHost::ClientAnnounced(uint32_t address, OVtlv& information, bool otherConfiguration) {
    OV5clients* clients = m_Config != nullptr ? m_Config->Clients() : nullptr;
    if (clients == nullptr) return;
    // A client already listed under this address only has its information refreshed, whichever
    // configuration it runs.
    if (OV5client* client = clients->FindClientByIP(address)) {
        client->UpdateFromTLV(information);
        return;
    }
    // A new entry is made only for a server of another configuration whose announcement carries
    // TLV item 11, and only while the list is below kMaxHeardClients. An unlisted announcer of the
    // own configuration is not added here.
    if (otherConfiguration && information.Find(11, true) && clients->GetListCount() < OV5clients::kMaxHeardClients) {
        OV5client* client = clients->AddClient(information, address, OV5client::kMasterOrAnnouncing);
        client->UpdateFromTLV(information);
        client->SetStatus(OV5client::kOnline);
    }
}

uint32_t OV5networkClientsHost::MasterAddress() {
    // The server being followed, not the clients list's entry for it: while
    // following, that list mirrors the master's own, which does not hold the master.
    return m_MasterAddress;
}

void OV5networkClientsHost::StartMasterLink(uint32_t address, OVtlv& information) {
    // Stored before the null check, so MasterAddress reports the master even while detached.
    m_MasterAddress = address;
    if (m_Config == nullptr) return;
    if (OV5clients* clients = m_Config->Clients()) clients->StartedSlavingTo(address, information);
    OV5configSettings* settings = m_Config->Settings();
    // Without a settings object the federation hook receives an empty hash.
    const std::string hash = settings != nullptr ? settings->GetConfigPasswordHashString() : "";
    m_Config->Hooks().Get<OV5federationHooks>().StartMasterLink(*m_Config, address, hash);
}

// The federation link stops before the clients list is told. The list is told only when a master
// was set (nonzero), and the address is reset even while detached.
void OV5networkClientsHost::StopMasterLink() {
    if (m_Config != nullptr) {
        m_Config->Hooks().Get<OV5federationHooks>().StopMasterLink(*m_Config);
        OV5clients* clients = m_Config->Clients();
        if (m_MasterAddress != 0 && clients != nullptr) clients->StoppedSlavingTo(m_MasterAddress);
    }
    m_MasterAddress = 0;
}

// Unlike StopMasterLink, this leaves m_MasterAddress and the federation link as they are.
void OV5networkClientsHost::StoppedFollowing(uint32_t address) {
    if (m_Config == nullptr) return;
    if (OV5clients* clients = m_Config->Clients()) clients->StoppedSlavingTo(address);
}

// ---- the discovery socket's client programs ----

bool OV5networkClientsHost::HoldDiscovery() {
    if (m_Config == nullptr) return false;
    // Reads the runtime's flags under the config mutex because it is called from the discovery
    // receive thread.
    std::lock_guard<std::mutex> lock(m_Config->ConfigMutex());
    // Discovery is held under exactly the condition in which IdentityChangeAllowed refuses:
    // following a master with no hold-off running.
    return m_Runtime.masterLink && m_Runtime.holdOffMs == 0;
}

void OV5networkClientsHost::OnDiscoveryClient(uint32_t sender, const std::string& name) {
    if (m_Config == nullptr) return;
    // The receive thread works on the tree like everybody else: under the mutex.
    std::lock_guard<std::mutex> lock(m_Config->ConfigMutex());
    OV5clients* clients = m_Config->Clients();
    if (clients == nullptr) return;
    // A known sender only has its time-out reset; the name it sent now is not applied.
    if (OV5client* client = clients->FindClientByIP(sender)) {
        client->ResetTimeOut();
        return;
    }
    // Once the list is full, new senders are dropped without notice.
    if (clients->GetListCount() >= OV5clients::kMaxHeardClients) return;
    OV5client* client = clients->AddClient(sender, name);
    client->SetStatus(OV5client::kOnline);
    // Marks the entry as found through discovery, apart from announced servers that
    // ClientAnnounced adds.
    client->ClientType()->SetInt(OV5client::kDiscovered);
}
