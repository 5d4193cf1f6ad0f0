// The registry's configuration information ('h'): what it announces, what it
// hears of other configurations and of the master it follows.
#include "OV5network.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "BaseSocket.h"
#include "OV5configContext.h"
#include "OV5loginName.h"
#include "OV5networkItem.h"
#include "OV5networkTags.h"
#include "OV5otherConfigs.h"
#include "OV5versionInfo.h"
#include "OV5wireBytes.h"
#include "OVtlv.h"

namespace {

// Empty when the root, the node or its value is missing, so callers need no checks of their own.
std::string NodeText(jsObject* root, const char* path) {
    jsObject* node = root != nullptr ? root->FindChildByKey(path) : nullptr;
    return node != nullptr && !node->IsEmpty() ? node->Value() : std::string();
}

// 0 in the same missing or empty cases.
int NodeInt(jsObject* root, const char* path) {
    jsObject* node = root != nullptr ? root->FindChildByKey(path) : nullptr;
    return node != nullptr && !node->IsEmpty() ? node->GetInt(0) : 0;
}

bool IsMulticastGroup(uint32_t address) { return (address >> 28) == 0xE; }

}  // namespace

void OV5network::HandleConfigInformation(const OV5_RECEIVED_PACKET& packet, uint32_t sender) {
    if (sender == 0) return;
    // The raw TLV is kept beside the decoded info because the host's client handlers read items
    // from it.
    OVtlv tlv(packet.payload.data(), static_cast<unsigned>(packet.payload.size()));
    OV5configInfo info;
    OV5decodeConfigInfo(packet.payload, info);
    OV5networkHost& host = m_Runtime->Host();
    if (info.alive) {
        // Alive packets only refresh a listed client's time-out and never start a link; those from
        // one of this server's own addresses are ignored.
        if (!IsOwnAddress(sender)) host.ClientAlive(sender);
        return;
    }
    if (!info.configId) return;
    const uint64_t configId = *info.configId;
    // Only a real group address reaches JoinMulticast, so an announced unicast or zero value is
    // never joined.
    if (info.multicast && IsMulticastGroup(*info.multicast) && m_Socket != nullptr)
        m_Socket->JoinMulticast(*info.multicast);

    const bool other = configId != OwnConfigId();
    host.ClientAnnounced(sender, tlv, other);
    if (other) {
        // Other configurations' announcements are recorded only while no master link is up.
        if (!m_Runtime->masterLink) {
            if (OV5otherConfigs* others = OtherConfigs())
                if (OV5otherConfig* config = others->FindOtherConfigByConfigId(configId, true))
                    config->HandleConfigInformation(
                        OV5announcedConfig{info.multicast, info.name, info.adminPassword, info.configPassword});
        }
        return;
    }
    const bool following = m_Runtime->masterLink || m_Runtime->masterPending;
    // Any announcement from the followed master, whatever its uptime, rearms the silence timer
    // that RunMasterTimers counts down.
    if (following && sender == host.MasterAddress()) m_Runtime->masterSilenceMs = OV5networkRuntime::kMasterSilenceMs;
    // Of several servers running one configuration, all follow the one that has run longest.
    if (!info.uptime || *info.uptime <= m_Runtime->UptimeSeconds()) return;
    // While following with no hold-off running, the current master is kept even if this announcer
    // has run longer; a candidate can take over only while holdOffMs is nonzero.
    if (following && m_Runtime->holdOffMs == 0) return;
    if (host.IsBusy()) return;
    // A master refused for an overdue login is ignored until refusedMasterMs has run down to 0.
    if (sender == m_Runtime->refusedMaster && m_Runtime->refusedMasterMs > 0) return;
    // Anyone can announce: the devices are left to the master only once it
    // has logged in (JoinClientSuccess).
    if (!m_Runtime->masterLink) {
        // The login timer gives the announcer kMasterLoginMs to log in before RunMasterTimers
        // refuses it.
        m_Runtime->masterPending = true;
        m_Runtime->masterLoginMs = OV5networkRuntime::kMasterLoginMs;
    }
    m_Runtime->masterSilenceMs = OV5networkRuntime::kMasterSilenceMs;
    m_Runtime->clientAliveCountdownMs = OV5networkRuntime::kClientAliveMs;
    host.StartMasterLink(sender, tlv);
}

// ---- configuration information ----

std::vector<unsigned char> OV5network::ConfigInformation() {
    // Every field is read from the live tree at call time, so a changed name or password flag
    // appears in the next announcement.
    jsObject* root = GetParent();
    OV5configInfo info;
    info.configId = OwnConfigId();
    info.multicast = static_cast<uint32_t>(NodeInt(root, "Settings/MulticastAddress"));
    info.timeStamp = m_Runtime->timeStamp;
    info.name = NodeText(root, "Settings/Name");
    info.adminPassword = NodeInt(root, "Settings/AdminPasswordSet") != 0;
    info.configPassword = NodeInt(root, "Settings/ConfigPasswordSet") != 0;
    info.loginName = OV5loginName();
    auto* version = root != nullptr ? jsCast<OV5versionInfo>(root->FindChildByKey("VersionInfo")) : nullptr;
    if (version != nullptr) info.version = version->GetVersionInfoString();
    info.uptime = m_Runtime->UptimeSeconds();
    // Encoded into a buffer of the whole TLV payload area, then shrunk to the bytes written.
    std::vector<unsigned char> buffer(kOV5tlvPayloadArea);
    buffer.resize(OV5encodeConfigInfo(info, buffer));
    return buffer;
}

void OV5network::SendConfigInfo() {
    // Nothing is sent until an interface has been chosen; address 0 means none yet.
    if (m_Runtime->chosen.address == 0) return;
    const std::vector<unsigned char> tlv = ConfigInformation();
    // Leaves room for one byte beyond the TLV, then keeps only what OV5encodeTlvPayload wrote.
    std::vector<unsigned char> payload(tlv.size() + 1);
    payload.resize(OV5encodeTlvPayload(tlv, payload));
    Send(static_cast<uint8_t>(OV5packetType::ConfigInformation), static_cast<uint8_t>(OV5packetSub::Answer), payload,
         m_Runtime->chosen.broadcast);
}

void OV5network::SendClientAlive() {
    // Sent unicast to the master only; with no master (0) nothing goes out.
    const uint32_t master = m_Runtime->Host().MasterAddress();
    if (master == 0) return;
    OV5configInfo info;
    info.alive = true;
    std::array<unsigned char, 8> buffer = {};
    const std::size_t written = OV5encodeConfigInfo(info, buffer);
    std::array<unsigned char, 9> payload = {};
    const unsigned length = OV5encodeTlvPayload(std::span<const unsigned char>(buffer.data(), written), payload);
    Send(static_cast<uint8_t>(OV5packetType::ConfigInformation), static_cast<uint8_t>(OV5packetSub::Alive),
         std::span<const unsigned char>(payload.data(), length), master);
}

void OV5network::MasterClosed() {
    // The host stops the link first, because StopMasterLink still needs the old master address,
    // which it then resets to 0.
    m_Runtime->Host().StopMasterLink();
    m_Runtime->configInfoCountdownMs = OV5networkRuntime::kConfigInfoAfterMasterMs;
    m_Runtime->holdOffMs = OV5networkRuntime::kHoldOffAfterMasterMs;
    m_Runtime->masterLink = false;
    m_Runtime->masterPending = false;
}

void OV5network::RunMasterTimers(int elapsedMs) {
    OV5networkRuntime& runtime = *m_Runtime;
    // Runs down on every call, even when not following, and stops at 0.
    runtime.refusedMasterMs = std::max(0, runtime.refusedMasterMs - elapsedMs);
    if (!runtime.masterLink && !runtime.masterPending) return;
    runtime.masterSilenceMs -= elapsedMs;
    if (runtime.masterPending) runtime.masterLoginMs -= elapsedMs;
    // Example: masterLoginMs 300 and an elapsed 500 leaves -200, so the login is overdue even if
    // the master still announces.
    const bool loginOverdue = runtime.masterPending && runtime.masterLoginMs <= 0;
    if (runtime.masterSilenceMs > 0 && !loginOverdue) return;
    // A master whose connection hangs without closing is gone all the same
    // once it no longer announces itself; one that keeps its login waiting
    // is not followed again for a while.
    const uint32_t master = runtime.Host().MasterAddress();
    // The address was read before MasterClosed resets it. Only an overdue login refuses the
    // master; one that merely fell silent may be followed again at once.
    if (loginOverdue) runtime.RefuseMaster(master);
    MasterClosed();
    if (auto* root = ConfigRootOf(this)) {
        root->ThrowError(OV5errorCode::kJoinFailed, "Network",
                         BaseSocket::AddressToString(master) +
                             (loginOverdue ? " did not complete its login as master" : " is no longer heard"));
    }
}
