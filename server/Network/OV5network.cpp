#include "OV5network.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "OV5configContext.h"
#include "OV5wireless.h"
#include "OV5configId.h"
#include "OV5device.h"
#include "OV5devices.h"
#include "OV5networkItem.h"
#include "OV5networkKeyNames.h"
#include "OV5otherConfigs.h"
#include "jsChildren.h"
#include "jsValues.h"

const char* const _jsTYPE_OV5network = "OV5network";
const char* const _jsTYPE_OV5networkItem = "OV5networkItem";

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
    m_KeyNames = AddChild(new OV5networkKeyNames());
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

OV5configId* OV5network::OwnConfigIdNode() {
    jsObject* root = GetParent();
    if (root == nullptr) return nullptr;
    jsObject* node = root->FindChildByKey("Settings/configId");
    return node != nullptr && node->GetTypeName() == _jsTYPE_OV5configId ? static_cast<OV5configId*>(node) : nullptr;
}

uint64_t OV5network::OwnConfigId() {
    OV5configId* id = OwnConfigIdNode();
    return id != nullptr ? id->GetValue() : 0;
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

int OV5network::ItemCount() { return jsCountLiveChildren<OV5networkItem>(this); }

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

// ---- packets ----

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
            OV5RunWirelessTimers(this, static_cast<unsigned>(elapsedMs));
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

void OV5network::RunItemTimers(int elapsedMs) {
    // Items may go while their timers run (a device deleted with its carrier): walk a copy.
    for (OV5networkItem* item : jsLiveChildren<OV5networkItem>(this))
        if (!item->IsDeleted()) item->OnTimer(elapsedMs);
}
