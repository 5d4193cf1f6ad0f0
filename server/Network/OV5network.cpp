#include "OV5network.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "BaseSocket.h"
#include "OV5configContext.h"
#include "OV5configId.h"
#include "OV5device.h"
#include "OV5devices.h"
#include "OV5loginName.h"
#include "OV5networkItem.h"
#include "OV5otherConfigs.h"
#include "OV5versionInfo.h"
#include "OV5wireBytes.h"
#include "OVtlv.h"
#include "jsJson.h"
#include "jsValues.h"

const char* const _jsTYPE_OV5network = "OV5network";
const char* const _jsTYPE_OV5networkItem = "OV5networkItem";

namespace {

constexpr unsigned kTagMacAddress = 5;
// A verification answer is read from a copy of at most this many bytes.
constexpr size_t kVerifyCopyLimit = 1500;

// The hardware address of a verification answer as an item key; empty when
// the answer carries none.
std::string MacKey(const OV5_RECEIVED_PACKET& packet) {
    const uint8_t sub = packet.header.SubCode();
    if (sub != static_cast<uint8_t>(OV5packetSub::Answer) && sub != static_cast<uint8_t>(OV5packetSub::Refusal))
        return {};
    OV5_VERIFY_ANSWER answer;
    if (!OV5decodeVerifyAnswer(packet.payload.first(std::min(packet.payload.size(), kVerifyCopyLimit)), answer))
        return {};
    OVtlv tlv(answer.tlv.data(), static_cast<unsigned>(answer.tlv.size()));
    if (!tlv.Find(kTagMacAddress, true)) return {};
    std::array<unsigned char, 6> mac = {};
    std::copy_n(tlv.Data(), std::min<unsigned>(tlv.Length(), 6), mac.begin());
    char text[18];
    std::snprintf(text, sizeof text, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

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

// Device types whose devices take the basic configuration only.
bool HasExtendedConfig(int type) {
    return !(type == 257 || (type >= 385 && type <= 387) || (type >= 769 && type <= 771));
}

bool IsMulticastGroup(uint32_t address) { return (address >> 28) == 0xE; }

}  // namespace

bool OV5isDeviceAddress(uint32_t address) {
    const bool multicast = (address >> 28) == 0xE;
    return address != 0 && address != 0xFFFFFFFFu && !multicast;
}

OV5network::OV5network(OV5networkSocket* socket, OV5networkRuntime* runtime)
    : OV5collection("Network", _jsTYPE_OV5network, _jsTYPE_OV5networkItem, true), m_Socket(socket) {
    if (runtime == nullptr) {
        m_OwnRuntime = std::make_unique<OV5networkRuntime>();
        runtime = m_OwnRuntime.get();
    }
    m_Runtime = runtime;
    // Its value is unused; it reports a change whenever an item's status changes.
    m_StatusNode = AddChild(new jsValue("status", this, nullptr, -10, 2147483647));
    m_StatusNode->SetMask(0);
}

OV5network::~OV5network() = default;

bool OV5network::Send(uint8_t type, uint8_t subCode, std::span<const unsigned char> payload, uint32_t address) {
    return m_Socket != nullptr && m_Socket->Send(type, subCode, payload, address);
}

bool OV5network::IsOwnAddress(uint32_t address) {
    return m_Socket != nullptr && m_Socket->Socket().IsOwnAddress(address);
}

void OV5network::ItemStatusChanged() {
    m_Counts.valid = false;
    m_StatusNode->Changed(m_StatusNode, m_StatusNode->GetMask() | 1);
}

uint64_t OV5network::OwnConfigId() {
    jsObject* root = GetParent();
    if (root == nullptr) return 0;
    jsObject* node = root->FindChildByKey("Settings/configId");
    return node != nullptr && node->GetTypeName() == _jsTYPE_OV5configId ? static_cast<OV5configId*>(node)->GetValue()
                                                                         : 0;
}

OV5devices* OV5network::Devices() {
    jsObject* root = GetParent();
    if (root == nullptr) return nullptr;
    jsObject* node = root->FindChildByKey("Devices");
    return node != nullptr && node->GetTypeName() == _jsTYPE_OV5devices ? static_cast<OV5devices*>(node) : nullptr;
}

OV5otherConfigs* OV5network::OtherConfigs() {
    jsObject* root = GetParent();
    return root != nullptr ? jsCast<OV5otherConfigs>(root->FindChildByKey("OtherConfigs")) : nullptr;
}

// ---- items ----

OV5networkItem* OV5network::ScanForItemByIpAddress(uint32_t address) {
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext()) {
        auto* item = jsCast<OV5networkItem>(child);
        if (item != nullptr && !item->IsDeleted() && item->Address() == address) return item;
    }
    return nullptr;
}

OV5networkItem* OV5network::FindItemByIpAddress(uint32_t address) {
    AddressIndex& index = m_AddressIndex;
    if (!index.built || index.childListVersion != GetChildListVersion() || index.addressVersion != m_AddressVersion) {
        index.items.clear();
        for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext()) {
            auto* item = jsCast<OV5networkItem>(child);
            if (item != nullptr && !item->IsDeleted()) index.items.emplace(item->Address(), item);
        }
        index.built = true;
        index.childListVersion = GetChildListVersion();
        index.addressVersion = m_AddressVersion;
    }
    const auto found = index.items.find(address);
    if (found == index.items.end()) return nullptr;
    // Deleted items stay children until purged; a later one may share the address.
    return found->second->IsDeleted() ? ScanForItemByIpAddress(address) : found->second;
}

OV5networkItem* OV5network::FindItemByMacAddress(const std::string& key) {
    const std::string wanted = key.substr(0, 17);
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext()) {
        auto* item = jsCast<OV5networkItem>(child);
        if (item != nullptr && !item->IsDeleted() && std::string(item->GetKey()).substr(0, 17) == wanted) return item;
    }
    return nullptr;
}

int OV5network::ItemCount() {
    int count = 0;
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext())
        if (jsCast<OV5networkItem>(child) != nullptr && !child->IsDeleted()) ++count;
    return count;
}

void OV5network::GetCount(int& total, int& offline, int& foreign) {
    // Outside a configuration no change reaches OnChanged: counted each time.
    if (!m_Counts.valid || m_Counts.childListVersion != GetChildListVersion() || GetParent() == nullptr) {
        CountItems(m_Counts.total, m_Counts.offline, m_Counts.foreign);
        m_Counts.valid = true;
        m_Counts.childListVersion = GetChildListVersion();
    }
    total = m_Counts.total;
    offline = m_Counts.offline;
    foreign = m_Counts.foreign;
}

void OV5network::OnChanged(jsObject* origin) {
    OV5collection::OnChanged(origin);
    // What the counts depend on: the items (a deleted one reports itself)
    // and their statuses.
    const char* key = origin != nullptr ? origin->GetKey() : nullptr;
    if (key == nullptr || origin->GetParent() == this || origin->IsDeleted() || std::strcmp(key, "status") == 0)
        m_Counts.valid = false;
}

void OV5network::CountItems(int& total, int& offline, int& foreign) {
    total = offline = foreign = 0;
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext()) {
        auto* item = jsCast<OV5networkItem>(child);
        if (item == nullptr || item->IsDeleted()) continue;
        switch (item->Status()) {
            case OV5networkItemStatus::Connected: ++total; break;
            case OV5networkItemStatus::Saved:
            case OV5networkItemStatus::Lost:
            case OV5networkItemStatus::Offline:
                ++offline;
                ++total;
                break;
            case OV5networkItemStatus::Foreign: ++foreign; break;
            default: break;
        }
    }
}

void OV5network::RemoveOffline() {
    if (m_Runtime->masterLink) return;
    bool removed = false;
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext()) {
        auto* item = jsCast<OV5networkItem>(child);
        if (item == nullptr || item->IsDeleted()) continue;
        switch (item->Status()) {
            case OV5networkItemStatus::Saved:
            case OV5networkItemStatus::OwnHost:
            case OV5networkItemStatus::Lost:
            case OV5networkItemStatus::Offline:
            case OV5networkItemStatus::Verifying:
            case OV5networkItemStatus::Verified:
            case OV5networkItemStatus::Boot:
                item->Delete();
                removed = true;
                break;
            default: break;
        }
    }
    if (removed) ItemStatusChanged();
}

void OV5network::ScanNetwork() {
    // The scan packet of the firmware update socket follows once that socket
    // has its handler; the devices still present announce themselves anyway.
    RemoveOffline();
}

// ---- packets ----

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

void OV5network::HandleStatusPacket(const OV5_STATUS_PACKET& status, uint32_t sender) {
    if (!OV5isDeviceAddress(sender)) return;
    if (status.type == static_cast<uint8_t>(OV5packetType::StatusFirst)) UpdateNICAddress(sender);
    OV5networkItem* item = FindItemByIpAddress(sender);
    if (m_Runtime->masterLink) {
        HandleStatusPacketAsSlave(status);
        if (m_Runtime->holdOffMs == 0) return;
    }
    if (item != nullptr) {
        item->HandleStatusPacket(status);
        return;
    }
    if (FindFound(sender) == nullptr) AddFound(sender);
    // A device that runs no configuration is asked at once, each time it is heard.
    if (status.configId == 0) {
        if (FoundEntry* entry = FindFound(sender)) entry->token = OV5networkItem::SendDeviceVerify(*this, sender);
    }
}

void OV5network::HandleStatusPacketAsSlave(const OV5_STATUS_PACKET& status) {
    if (!status.IsLevelReport()) return;
    OV5devices* devices = Devices();
    if (OV5device* device = devices != nullptr ? devices->FindDeviceByDeviceId(status.deviceId) : nullptr)
        device->HandleAudioLevel(status.AudioLevel());
}

void OV5network::HandleDevicePacket(const OV5_RECEIVED_PACKET& packet, uint32_t sender) {
    if (!OV5isDeviceAddress(sender)) return;
    const OV5networkRuntime::Join& join = m_Runtime->join;
    if (packet.header.type == static_cast<uint8_t>(OV5packetType::ConfigData) && join.address != 0 &&
        sender == join.address) {
        OnJoinPacket(packet);
        return;
    }
    if (m_Runtime->masterLink && m_Runtime->holdOffMs == 0) return;
    if (packet.header.type == static_cast<uint8_t>(OV5packetType::Verify)) {
        OnVerifyAnswer(packet, sender);
        return;
    }
    if (OV5networkItem* item = FindItemByIpAddress(sender)) item->HandleDevicePacket(packet);
}

void OV5network::OnVerifyAnswer(const OV5_RECEIVED_PACKET& packet, uint32_t sender) {
    const uint8_t sub = packet.header.SubCode();
    if (sub == static_cast<uint8_t>(OV5packetSub::Request)) return;
    OV5_VERIFY_ANSWER answer;
    if (!OV5decodeVerifyAnswer(packet.payload, answer)) return;
    // Anyone can send a datagram: only the answer to the verification this
    // server sent to that address may create an item or move one to it. A
    // late answer to an earlier verification leaves the sender waiting for
    // the answer to the last one.
    FoundEntry found;
    if (FoundEntry* entry = FindFound(sender); entry != nullptr && answer.token == entry->token) {
        found = *entry;
        *entry = FoundEntry();
    }
    const bool asked = found.address == sender && answer.token == found.token;
    const std::string key = MacKey(packet);
    OV5networkItem* item = key.empty() ? FindItemByIpAddress(sender) : FindItemByMacAddress(key);
    if (item != nullptr) {
        if (asked) {
            item->UpdateIpAddress(sender);
            item->SetVerifyToken(found.token);
        } else if (item->Address() != sender) {
            return;
        }
    } else {
        // The network is bounded, too.
        if (!asked || key.empty() || ItemCount() >= kMaxItems) return;
        // The configuration the device runs comes with the answer.
        item = AddChild(new OV5networkItem(key.c_str(), sender, 0, this, OV5networkItemStatus::Verifying));
        item->SetVerifyToken(found.token);
    }
    item->HandleDevicePacket(packet);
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

// ---- interfaces ----

void OV5network::UpdateNICAddress(uint32_t sender) {
    OV5networkRuntime::ChosenInterface& chosen = m_Runtime->chosen;
    if (chosen.address == 0 && m_Socket != nullptr) {
        for (const ipInterface& nic : m_Socket->Socket().LocalInterfaces(false)) {
            if (((sender ^ nic.address) & nic.netmask) != 0) continue;
            chosen.address = nic.address;
            chosen.netmask = nic.netmask;
            chosen.broadcast = nic.address | ~nic.netmask;
            break;
        }
    }
    if (chosen.address != 0 && ((sender ^ chosen.address) & chosen.netmask) == 0)
        chosen.holdMs = OV5networkRuntime::kInterfaceHoldMs;
}

void OV5network::HandleUpdateInterfacesTimer(int elapsedMs) {
    m_Runtime->interfaceCountdownMs -= elapsedMs;
    if (m_Runtime->interfaceCountdownMs > 0) return;
    m_Runtime->interfaceCountdownMs = OV5networkRuntime::kInterfaceRefreshMs;
    if (m_Socket == nullptr) return;
    m_Socket->Socket().LocalInterfaces(true);
    m_Socket->Socket().ReJoinAllMulticast();
}

void OV5network::HandleChosenInterfaceTimer(int elapsedMs) {
    OV5networkRuntime::ChosenInterface& chosen = m_Runtime->chosen;
    if (chosen.address == 0) return;
    chosen.holdMs -= elapsedMs;
    if (chosen.holdMs <= 0) chosen = OV5networkRuntime::ChosenInterface();
}

// ---- timers ----

void OV5network::OnNetworkTimer(int elapsedMs) {
    if (elapsedMs <= 0) return;
    OV5networkRuntime& runtime = *m_Runtime;
    OV5networkHost& host = runtime.Host();

    runtime.configInfoCountdownMs -= elapsedMs;
    if (runtime.configInfoCountdownMs <= 0) {
        if (runtime.masterLink) {
            runtime.configInfoCountdownMs = OV5networkRuntime::kConfigInfoFollowingMs;
        } else {
            runtime.configInfoCountdownMs = OV5networkRuntime::kConfigInfoMs;
            SendConfigInfo();
        }
    }
    host.RunListTimers(elapsedMs);

    bool held = false;
    if (!runtime.masterLink) {
        if (elapsedMs < runtime.holdOffMs) {
            held = true;
        } else {
            runtime.holdOffMs = 0;
            RunItemTimers(elapsedMs);
            host.RunConfigurationTimers(elapsedMs);
        }
    }
    if (!held && runtime.masterLink) {
        runtime.clientAliveCountdownMs -= elapsedMs;
        if (runtime.clientAliveCountdownMs <= 0) {
            runtime.clientAliveCountdownMs = OV5networkRuntime::kClientAliveMs;
            SendClientAlive();
        }
    }
    if (runtime.holdOffMs >= elapsedMs) runtime.holdOffMs -= elapsedMs;
    runtime.AddUptime(elapsedMs);

    OnJoinTimer(elapsedMs);
    HandleFoundDevicesTimer(elapsedMs);
    HandleUpdateInterfacesTimer(elapsedMs);
    HandleChosenInterfaceTimer(elapsedMs);
    if (OV5otherConfigs* others = OtherConfigs()) others->OnTimer(elapsedMs, runtime.masterLink);
    RunMasterTimers(elapsedMs);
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
    if (loginOverdue) {
        runtime.refusedMaster = master;
        runtime.refusedMasterMs = OV5networkRuntime::kRefusedMasterMs;
    }
    MasterClosed();
    if (auto* root = ConfigRootOf(this)) {
        root->ThrowError(OV5errorCode::kJoinFailed, "Network",
                         BaseSocket::AddressToString(master) +
                             (loginOverdue ? " did not complete its login as master" : " is no longer heard"));
    }
}

void OV5network::RunItemTimers(int elapsedMs) {
    // Items may go while their timers run (a device deleted with its carrier): walk a copy.
    std::vector<OV5networkItem*> items;
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext())
        if (auto* item = jsCast<OV5networkItem>(child); item != nullptr && !item->IsDeleted()) items.push_back(item);
    for (OV5networkItem* item : items)
        if (!item->IsDeleted()) item->OnTimer(elapsedMs);
}

OV5network::FoundEntry* OV5network::FindFound(uint32_t address) {
    for (FoundEntry& entry : m_Runtime->found)
        if (entry.address == address && address != 0) return &entry;
    return nullptr;
}

void OV5network::AddFound(uint32_t address) {
    for (FoundEntry& entry : m_Runtime->found) {
        if (entry.address != 0) continue;
        entry = {address, kFoundMs, 0};
        return;
    }
}

void OV5network::HandleFoundDevicesTimer(int elapsedMs) {
    for (FoundEntry& entry : m_Runtime->found) {
        if (entry.address == 0) continue;
        entry.countdownMs -= elapsedMs;
        if (entry.countdownMs > 0)
            entry.token = OV5networkItem::SendDeviceVerify(*this, entry.address);
        else
            entry = FoundEntry();
    }
}

// ---- join ----

OV5networkItem* OV5network::FindBestItemByConfigId(uint64_t configId) {
    OV5networkItem* last = nullptr;
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext()) {
        auto* item = jsCast<OV5networkItem>(child);
        if (item == nullptr || item->IsDeleted() || item->ConfigId() != configId ||
            item->Status() != OV5networkItemStatus::Foreign || item->Address() == 0)
            continue;
        if (HasExtendedConfig(item->FindChildByKey("deviceType")->GetInt(0))) return item;
        last = item;
    }
    return last;
}

bool OV5network::Join(OV5networkItem& item, const std::array<unsigned char, 16>& digest) {
    return Join(item.Address(), item.ConfigId(), digest);
}

bool OV5network::Join(uint32_t address, uint64_t configId, const std::array<unsigned char, 16>& digest) {
    OV5networkRuntime::Join& join = m_Runtime->join;
    if (join.state != OV5joinState::Idle) return false;
    join.state = OV5joinState::Requesting;
    join.address = address;
    join.configId = configId;
    join.countdownMs = OV5networkRuntime::kJoinPaceMs;
    join.retries = OV5networkRuntime::kJoinRequests;
    join.offset = 0;
    join.requestId = 0;
    join.digest = digest;
    if (join.buffer.size() < OV5networkRuntime::kJoinBufferSize)
        join.buffer.assign(OV5networkRuntime::kJoinBufferSize, 0);
    return true;
}

void OV5network::FailJoin() {
    OV5networkRuntime::Join& join = m_Runtime->join;
    join.address = 0;
    join.state = OV5joinState::Failed;
    join.countdownMs = 0;
    if (auto* root = ConfigRootOf(this)) root->ThrowError(OV5errorCode::kJoinFailed, "Network", std::string());
}

void OV5network::OnJoinTimer(int elapsedMs) {
    OV5networkRuntime::Join& join = m_Runtime->join;
    if (join.state == OV5joinState::Idle) return;
    join.countdownMs -= elapsedMs;
    if (join.countdownMs > 0) return;
    switch (join.state) {
        case OV5joinState::Failed: join.state = OV5joinState::Idle; break;
        case OV5joinState::Requesting: {
            if (join.retries <= 0) {
                FailJoin();
                break;
            }
            OV5_CONFIG_DATA_REQUEST request;
            request.requestId = join.requestId;
            request.offset = join.offset;
            request.configId = join.configId;
            std::copy(join.digest.begin(), join.digest.end(), request.digest.begin());
            std::array<unsigned char, OV5_CONFIG_DATA_REQUEST::kSize> payload;
            OV5encodeConfigDataRequest(request, payload);
            Send(static_cast<uint8_t>(OV5packetType::ConfigData), static_cast<uint8_t>(OV5packetSub::Request), payload,
                 join.address);
            --join.retries;
            join.countdownMs = OV5networkRuntime::kJoinPaceMs;
            break;
        }
        default: break;  // complete: the network thread takes the image
    }
}

void OV5network::OnJoinPacket(const OV5_RECEIVED_PACKET& packet) {
    OV5networkRuntime::Join& join = m_Runtime->join;
    // Only a download under way takes answers: a late one must not undo a
    // complete image before it is loaded.
    const std::span<const unsigned char> payload = packet.payload;
    if (join.state != OV5joinState::Requesting || payload.size() < OV5_CONFIG_DATA_REQUEST::kEchoSize) return;
    if (ov5wire::GetLE32(&payload[0]) != join.requestId || ov5wire::GetBE32(&payload[4]) != join.offset ||
        ov5wire::GetLE64(&payload[8]) != join.configId)
        return;
    const uint8_t sub = packet.header.SubCode();
    if (sub == static_cast<uint8_t>(OV5packetSub::Refusal)) {
        join.address = 0;
        join.state = OV5joinState::Idle;
        return;
    }
    if (sub != static_cast<uint8_t>(OV5packetSub::Answer)) return;
    const std::span<const unsigned char> data = payload.subspan(OV5_CONFIG_DATA_REQUEST::kEchoSize);
    if (data.empty()) {
        join.state = OV5joinState::Complete;
        join.countdownMs = 0;
        return;
    }
    // An image that does not fit would arrive cut: the join fails instead.
    if (data.size() > join.buffer.size() - join.offset) {
        FailJoin();
        return;
    }
    if (join.offset == 0) std::fill(join.buffer.begin(), join.buffer.end(), 0);
    std::copy(data.begin(), data.end(), join.buffer.begin() + join.offset);
    join.offset += static_cast<uint32_t>(data.size());
    join.countdownMs = 0;
    join.retries = OV5networkRuntime::kJoinRequests;
}

bool OV5network::TakeJoinImage(std::vector<unsigned char>& image) {
    OV5networkRuntime::Join& join = m_Runtime->join;
    if (join.state != OV5joinState::Complete) return false;
    image.assign(join.buffer.begin(), join.buffer.begin() + join.offset);
    join.address = 0;
    join.state = OV5joinState::Idle;
    return true;
}

void OV5network::JoinClientSuccess() {
    m_Runtime->join.state = OV5joinState::Idle;
    if (!m_Runtime->masterPending) return;
    // The master proved itself: from now on the devices are its.
    m_Runtime->masterPending = false;
    m_Runtime->masterLink = true;
    m_Runtime->clientAliveCountdownMs = OV5networkRuntime::kClientAliveMs;
}

void OV5network::JoinClientFailed(uint32_t address) {
    m_Runtime->join.state = OV5joinState::Idle;
    m_Runtime->refusedMaster = address;
    m_Runtime->refusedMasterMs = OV5networkRuntime::kRefusedMasterMs;
    m_Runtime->Host().StoppedFollowing(address);
}
