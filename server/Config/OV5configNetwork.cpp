// The configuration root's side of the device network: what the registry
// needs of the clients list, the state and the settings, the client programs
// of the discovery socket, joining another configuration and loading its image.
#include <mutex>

#include "OV5binaryImage.h"
#include "OV5clients.h"
#include "OV5config.h"
#include "OV5configId.h"
#include "OV5configSettings.h"
#include "OV5configState.h"
#include "OV5network.h"
#include "OV5networkItem.h"
#include "OVtlv.h"
#include "jsValues.h"

OV5discoveryHandler& OV5config::DiscoveryClients() { return m_NetworkHost; }

void OV5config::Join(const rapidjson::Value& payload) {
    if (!payload.IsObject()) return;
    const rapidjson::Value* id = jsonString(payload, "id");
    if (id == nullptr) return;
    const std::string password = jsonText(payload, "password");
    std::lock_guard<std::mutex> lock(m_ConfigMutex);
    uint64_t configId = 0;
    OV5networkItem* item = nullptr;
    if (m_Network != nullptr && OV5configId::Parse(id->GetString(), configId))
        item = m_Network->FindBestItemByConfigId(configId);
    if (item == nullptr) {
        ThrowError(OV5errorCode::kJoinFailed, std::string(), "No device found");
        return;
    }
    std::array<unsigned char, 16> digest = {};
    if (!password.empty()) OV5configSettings::CalculateJoinPasswordHash(password, configId).ToBinary(digest.data());
    m_Network->Join(*item, digest);
}

bool OV5config::LoadJoinedImage(const std::vector<unsigned char>& image) {
    // Checked before anything is cleared: a broken download must not cost
    // the configuration this server runs.
    const auto length = static_cast<unsigned>(image.size());
    if (!OV5binaryCheckImage(image.data(), length)) {
        ThrowError(OV5errorCode::kJoinFailed, "Network", std::string());
        return false;
    }
    // The image is the caller's copy: the registry that downloaded it goes with the clearing.
    LoadBinary_(image.data(), length);
    // Announced with the image it runs now.
    m_NetworkRuntime.UpdatedTimeStamp(m_BinaryInfo.timeStamp);
    m_NetworkRuntime.AnnounceAtNextTick();
    return true;
}

// ---- what the registry needs of the configuration ----

bool OV5config::NetworkHost::IsBusy() { return m_Config.IsBusy(); }

void OV5config::NetworkHost::RunConfigurationTimers(int elapsedMs) {
    if (OV5configState* state = m_Config.State()) state->HandleTimer(elapsedMs);
}

void OV5config::NetworkHost::RunListTimers(int elapsedMs) {
    if (m_Config.m_Clients != nullptr) m_Config.m_Clients->OnTimer(elapsedMs);
}

void OV5config::NetworkHost::ClientAlive(uint32_t address) {
    if (m_Config.m_Clients != nullptr) m_Config.m_Clients->UpdateClientTimeOut(address);
}

void OV5config::NetworkHost::ClientAnnounced(uint32_t address, OVtlv& information, bool otherConfiguration) {
    OV5clients* clients = m_Config.m_Clients;
    if (clients == nullptr) return;
    if (OV5client* client = clients->FindClientByIP(address)) {
        client->UpdateFromTLV(information);
        return;
    }
    if (otherConfiguration && information.Find(11, true) && clients->GetListCount() < OV5clients::kMaxHeardClients) {
        OV5client* client = clients->AddClient(information, address, OV5client::kMasterOrAnnouncing);
        client->UpdateFromTLV(information);
        client->SetStatus(OV5client::kOnline);
    }
}

uint32_t OV5config::NetworkHost::MasterAddress() {
    // The server being followed, not the clients list's entry for it: while
    // following, that list mirrors the master's own, which does not hold the master.
    return m_MasterAddress;
}

void OV5config::NetworkHost::StartMasterLink(uint32_t address, OVtlv& information) {
    m_MasterAddress = address;
    if (m_Config.m_Clients != nullptr) m_Config.m_Clients->StartedSlavingTo(address, information);
    const std::string hash = m_Config.m_Settings != nullptr ? m_Config.m_Settings->GetConfigPasswordHashString() : "";
    m_Config.m_Hooks.Get<OV5federationHooks>().StartMasterLink(m_Config, address, hash);
}

void OV5config::NetworkHost::StopMasterLink() {
    m_Config.m_Hooks.Get<OV5federationHooks>().StopMasterLink(m_Config);
    if (m_MasterAddress != 0 && m_Config.m_Clients != nullptr) m_Config.m_Clients->StoppedSlavingTo(m_MasterAddress);
    m_MasterAddress = 0;
}

void OV5config::NetworkHost::StoppedFollowing(uint32_t address) {
    if (m_Config.m_Clients != nullptr) m_Config.m_Clients->StoppedSlavingTo(address);
}

// ---- the discovery socket's client programs ----

bool OV5config::NetworkHost::HoldDiscovery() {
    std::lock_guard<std::mutex> lock(m_Config.m_ConfigMutex);
    return m_Config.m_NetworkRuntime.masterLink && m_Config.m_NetworkRuntime.holdOffMs == 0;
}

void OV5config::NetworkHost::OnDiscoveryClient(uint32_t sender, const std::string& name) {
    // The receive thread works on the tree like everybody else: under the mutex.
    std::lock_guard<std::mutex> lock(m_Config.m_ConfigMutex);
    OV5clients* clients = m_Config.m_Clients;
    if (clients == nullptr) return;
    if (OV5client* client = clients->FindClientByIP(sender)) {
        client->ResetTimeOut();
        return;
    }
    if (clients->GetListCount() >= OV5clients::kMaxHeardClients) return;
    OV5client* client = clients->AddClient(sender, name);
    client->SetStatus(OV5client::kOnline);
    client->ClientType()->SetInt(OV5client::kDiscovered);
}

// ---- the link to a master, as the registry hears of it ----

namespace {

// The registry's state lives in the root; the link reports from the web thread.
class RegistryMasterLinkEvents : public OV5masterLinkEvents {
public:
    void JoinClientSuccess(OV5config& config) override {
        std::lock_guard<std::mutex> lock(config.ConfigMutex());
        if (OV5network* network = config.Network()) network->JoinClientSuccess();
    }
    void JoinClientFailed(OV5config& config, unsigned masterIp) override {
        std::lock_guard<std::mutex> lock(config.ConfigMutex());
        if (OV5network* network = config.Network()) network->JoinClientFailed(masterIp);
    }
    void MasterClosed(OV5config& config) override {
        std::lock_guard<std::mutex> lock(config.ConfigMutex());
        if (OV5network* network = config.Network()) network->MasterClosed();
    }
};

}  // namespace

OV5masterLinkEvents& OV5config::DefaultMasterLinkEvents() {
    static RegistryMasterLinkEvents events;
    return events;
}
