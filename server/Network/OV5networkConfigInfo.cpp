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
#include "OV5otherConfigs.h"
#include "OV5versionInfo.h"
#include "OV5wireBytes.h"
#include "OVtlv.h"

namespace {

// Tags of the configuration information ('h').
enum InformationTag : unsigned {
    kTagConfigId = 1,
    kTagMulticast = 2,
    kTagTimeStamp = 3,
    kTagName = 4,
    kTagLoginName = 5,
    kTagVersion = 6,
    kTagAdminPassword = 7,
    kTagConfigPassword = 8,
    kTagUptime = 11,
    kTagAlive = 21,
};

// The current record as an unsigned big-endian number (its last four bytes).
uint32_t RecordUnsigned(const OVtlv& tlv) {
    uint32_t value = 0;
    for (unsigned i = 0; i < tlv.Length(); ++i) value = (value << 8) | tlv.Data()[i];
    return value;
}

bool FindUnsigned(OVtlv& tlv, unsigned tag, uint32_t& value) {
    if (!tlv.Find(tag, true) || tlv.Length() == 0 || tlv.Data() == nullptr) return false;
    value = RecordUnsigned(tlv);
    return true;
}

// Tag 1: up to 8 bytes, least significant first, zero-padded.
bool FindConfigId(OVtlv& tlv, uint64_t& configId) {
    if (!tlv.Find(kTagConfigId, true)) return false;
    configId = 0;
    for (unsigned i = std::min(tlv.Length(), 8u); i-- > 0;) configId = (configId << 8) | tlv.Data()[i];
    return true;
}

void WriteText(OVtlv& tlv, unsigned tag, const std::string& text) {
    if (text.size() > OV5network::kMaxInformationText) return;
    tlv.WriteBlock(tag, reinterpret_cast<const unsigned char*>(text.data()), static_cast<unsigned>(text.size()));
}

std::string NodeText(jsObject* root, const char* path) {
    jsObject* node = root != nullptr ? root->FindChildByKey(path) : nullptr;
    return node != nullptr && !node->IsEmpty() ? node->Value() : std::string();
}

int NodeInt(jsObject* root, const char* path) {
    jsObject* node = root != nullptr ? root->FindChildByKey(path) : nullptr;
    return node != nullptr && !node->IsEmpty() ? node->GetInt(0) : 0;
}

bool IsMulticastGroup(uint32_t address) { return (address >> 28) == 0xE; }

}  // namespace

void OV5network::HandleConfigInformation(const OV5_RECEIVED_PACKET& packet, uint32_t sender) {
    if (sender == 0) return;
    OVtlv tlv(packet.payload.data(), static_cast<unsigned>(packet.payload.size()));
    OV5networkHost& host = m_Runtime->Host();
    if (tlv.Find(kTagAlive, true)) {
        if (!IsOwnAddress(sender)) host.ClientAlive(sender);
        return;
    }
    uint64_t configId = 0;
    if (!FindConfigId(tlv, configId)) return;
    uint32_t group = 0;
    if (FindUnsigned(tlv, kTagMulticast, group) && IsMulticastGroup(group) && m_Socket != nullptr)
        m_Socket->JoinMulticast(group);

    const bool other = configId != OwnConfigId();
    host.ClientAnnounced(sender, tlv, other);
    if (other) {
        if (!m_Runtime->masterLink) {
            if (OV5otherConfigs* others = OtherConfigs())
                if (OV5otherConfig* config = others->FindOtherConfigByConfigId(configId, true))
                    config->HandleConfigInformation(tlv);
        }
        return;
    }
    const bool following = m_Runtime->masterLink || m_Runtime->masterPending;
    if (following && sender == host.MasterAddress()) m_Runtime->masterSilenceMs = OV5networkRuntime::kMasterSilenceMs;
    // Of several servers running one configuration, all follow the one that has run longest.
    uint32_t uptime = 0;
    if (!FindUnsigned(tlv, kTagUptime, uptime) || uptime <= m_Runtime->UptimeSeconds()) return;
    if (following && m_Runtime->holdOffMs == 0) return;
    if (host.IsBusy()) return;
    if (sender == m_Runtime->refusedMaster && m_Runtime->refusedMasterMs > 0) return;
    // Anyone can announce: the devices are left to the master only once it
    // has logged in (JoinClientSuccess).
    if (!m_Runtime->masterLink) {
        m_Runtime->masterPending = true;
        m_Runtime->masterLoginMs = OV5networkRuntime::kMasterLoginMs;
    }
    m_Runtime->masterSilenceMs = OV5networkRuntime::kMasterSilenceMs;
    m_Runtime->clientAliveCountdownMs = OV5networkRuntime::kClientAliveMs;
    host.StartMasterLink(sender, tlv);
}

// ---- configuration information ----

std::vector<unsigned char> OV5network::ConfigInformation() {
    std::vector<unsigned char> buffer(kOV5tlvPayloadArea);
    OVtlv tlv(buffer.data(), static_cast<unsigned>(buffer.size()), true);
    jsObject* root = GetParent();
    std::array<unsigned char, 8> configId;
    ov5wire::PutLE64(configId.data(), OwnConfigId());
    tlv.WriteBlock(kTagConfigId, configId.data(), static_cast<unsigned>(configId.size()));
    tlv.WriteInt(kTagMulticast, NodeInt(root, "Settings/MulticastAddress"));
    tlv.WriteInt(kTagTimeStamp, static_cast<int>(m_Runtime->timeStamp));
    WriteText(tlv, kTagName, NodeText(root, "Settings/Name"));
    // Each flag is present only while that password is set.
    if (NodeInt(root, "Settings/AdminPasswordSet") != 0) tlv.WriteInt(kTagAdminPassword, 1);
    if (NodeInt(root, "Settings/ConfigPasswordSet") != 0) tlv.WriteInt(kTagConfigPassword, 1);
    WriteText(tlv, kTagLoginName, OV5loginName());
    auto* version = root != nullptr ? jsCast<OV5versionInfo>(root->FindChildByKey("VersionInfo")) : nullptr;
    if (version != nullptr) WriteText(tlv, kTagVersion, version->GetVersionInfoString());
    tlv.WriteInt(kTagUptime, static_cast<int>(m_Runtime->UptimeSeconds()));
    buffer.resize(tlv.Position());
    return buffer;
}

void OV5network::SendConfigInfo() {
    if (m_Runtime->chosen.address == 0) return;
    const std::vector<unsigned char> tlv = ConfigInformation();
    std::vector<unsigned char> payload(tlv.size() + 1);
    payload.resize(OV5encodeTlvPayload(tlv, payload));
    Send(static_cast<uint8_t>(OV5packetType::ConfigInformation), static_cast<uint8_t>(OV5packetSub::Answer), payload,
         m_Runtime->chosen.broadcast);
}

void OV5network::SendClientAlive() {
    const uint32_t master = m_Runtime->Host().MasterAddress();
    if (master == 0) return;
    std::array<unsigned char, 8> buffer = {};
    OVtlv tlv(buffer.data(), static_cast<unsigned>(buffer.size()), true);
    const unsigned char alive = 1;
    tlv.WriteBlock(kTagAlive, &alive, 1);
    std::array<unsigned char, 9> payload = {};
    const unsigned length = OV5encodeTlvPayload(std::span<const unsigned char>(buffer.data(), tlv.Position()), payload);
    Send(static_cast<uint8_t>(OV5packetType::ConfigInformation), static_cast<uint8_t>(OV5packetSub::Alive),
         std::span<const unsigned char>(payload.data(), length), master);
}

void OV5network::MasterClosed() {
    m_Runtime->Host().StopMasterLink();
    m_Runtime->configInfoCountdownMs = OV5networkRuntime::kConfigInfoAfterMasterMs;
    m_Runtime->holdOffMs = OV5networkRuntime::kHoldOffAfterMasterMs;
    m_Runtime->masterLink = false;
    m_Runtime->masterPending = false;
}

void OV5network::RunMasterTimers(int elapsedMs) {
    OV5networkRuntime& runtime = *m_Runtime;
    runtime.refusedMasterMs = std::max(0, runtime.refusedMasterMs - elapsedMs);
    if (!runtime.masterLink && !runtime.masterPending) return;
    runtime.masterSilenceMs -= elapsedMs;
    if (runtime.masterPending) runtime.masterLoginMs -= elapsedMs;
    const bool loginOverdue = runtime.masterPending && runtime.masterLoginMs <= 0;
    if (runtime.masterSilenceMs > 0 && !loginOverdue) return;
    // A master whose connection hangs without closing is gone all the same
    // once it no longer announces itself; one that keeps its login waiting
    // is not followed again for a while.
    const uint32_t master = runtime.Host().MasterAddress();
    if (loginOverdue) runtime.RefuseMaster(master);
    MasterClosed();
    if (auto* root = ConfigRootOf(this)) {
        root->ThrowError(OV5errorCode::kJoinFailed, "Network",
                         BaseSocket::AddressToString(master) +
                             (loginOverdue ? " did not complete its login as master" : " is no longer heard"));
    }
}
