/*
 * Holds the registry's items and keeps two caches that are checked against version counters. One
 * is an open-addressed index from IP address to the first live item, rebuilt when the child list
 * version or m_AddressVersion moves. The other is a set of lookups of nodes below the root, reused
 * while the child lists along their path are unchanged. Packets are checked against
 * OV5isDeviceAddress and then go to the join, the master-link path, the verify handling or the
 * item found in the index. OnNetworkTimer drives every countdown held in the shared
 * OV5networkRuntime, in a fixed order each tick.
 */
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
    // Without an outside runtime the node owns one, and that state then goes away with the node.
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

// With no socket nothing is sent and the result is false.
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

jsObject* OV5network::FindBelowRoot(RootLookup& lookup, const char* path) {
    jsObject* root = GetParent();
    // A detached registry has no root, so every path lookup yields null.
    if (root == nullptr) return nullptr;
    // Nodes are destroyed only once unlinked, which changes their parent's
    // list: while both lists on the way are unchanged, the node found last is
    // still the first of its key, and a lookup would find it unless deleted.
    if (lookup.node != nullptr && lookup.root == root && lookup.rootVersion == root->GetChildListVersion() &&
        lookup.parent->GetChildListVersion() == lookup.parentVersion && !lookup.parent->IsDeleted() &&
        !lookup.node->IsDeleted())
        return lookup.node;
    // The cache is cleared before a fresh lookup, so a failed lookup leaves no stale node behind.
    lookup = RootLookup();
    jsObject* node = root->FindChildByKey(path);
    // An empty node counts as absent and is not cached.
    if (node == nullptr || node->IsEmpty()) return nullptr;
    jsObject* parent = node->GetParent();
    const bool direct = parent == root;
    // Only the two child lists on the path can be checked, so only a child or grandchild of the
    // root is cached. A deeper node is returned, but it is looked up again on every call.
    if (!direct && (parent == nullptr || parent->GetParent() != root)) return node;
    lookup.node = node;
    lookup.root = root;
    lookup.rootVersion = root->GetChildListVersion();
    lookup.parent = parent;
    lookup.parentVersion = parent->GetChildListVersion();
    return node;
}

OV5configId* OV5network::OwnConfigIdNode() {
    jsObject* node = FindBelowRoot(m_OwnConfigIdLookup, "Settings/configId");
    // A node at that path of another type yields null rather than a wrong cast.
    return node != nullptr && node->GetTypeName() == _jsTYPE_OV5configId ? static_cast<OV5configId*>(node) : nullptr;
}

uint64_t OV5network::OwnConfigId() {
    OV5configId* id = OwnConfigIdNode();
    // 0 stands for no configuration identifier when the settings node is missing.
    return id != nullptr ? id->GetValue() : 0;
}

OV5devices* OV5network::Devices() {
    jsObject* node = FindBelowRoot(m_DevicesLookup, "Devices");
    return node != nullptr && node->GetTypeName() == _jsTYPE_OV5devices ? static_cast<OV5devices*>(node) : nullptr;
}

OV5otherConfigs* OV5network::OtherConfigs() {
    return jsCast<OV5otherConfigs>(FindBelowRoot(m_OtherConfigsLookup, "OtherConfigs"));
}

// ---- items ----

namespace {

// Multiplying by 2654435769 modulo 2^32 and keeping the top bits picks the slot. A shift of 32 or
// more would be undefined for a 32-bit shift, so it maps to slot 0 instead.
size_t AddressSlot(uint32_t address, unsigned shift) {
    // Fibonacci hashing: neighbouring addresses spread over the table.
    return shift >= 32 ? 0 : static_cast<size_t>((address * 2654435769u) >> shift);
}

}  // namespace

void OV5network::RefreshIndex() {
    if (IndexCurrent()) return;
    AddressIndex& index = m_AddressIndex;
    index.live.clear();
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext()) {
        auto* item = jsCast<OV5networkItem>(child);
        if (item != nullptr && !item->IsDeleted()) index.live.push_back(item);
    }
    // At most half the slots in use.
    unsigned bits = 4;
    while ((size_t{1} << bits) < 2 * index.live.size()) ++bits;
    // Taking the top bits follows from shift = 32 - bits. With 9 items, 2*9 = 18 exceeds 16, so
    // bits is 5, giving 32 slots and a shift of 27. With no items the table still has 16 free
    // slots.
    index.shift = 32 - bits;
    index.slots.assign(size_t{1} << bits, {0, nullptr});
    const size_t mask = index.slots.size() - 1;
    for (OV5networkItem* item : index.live) {
        // The probe is linear and wraps through the mask. Since at most half the slots are used, a
        // free slot always exists and the loop ends.
        for (size_t slot = AddressSlot(item->Address(), index.shift);; slot = (slot + 1) & mask) {
            auto& entry = index.slots[slot];
            if (entry.second == nullptr) {
                entry = {item->Address(), item};
                break;
            }
            if (entry.first == item->Address()) break;  // the first in child order keeps the address
        }
    }
    // Recording both versions makes IndexCurrent true until an item comes, goes or moves, or
    // ItemAddressChanged or ItemDeleted is called.
    index.built = true;
    index.childListVersion = GetChildListVersion();
    index.addressVersion = m_AddressVersion;
}

OV5networkItem* OV5network::FindItemByIpAddress(uint32_t address) {
    RefreshIndex();
    const AddressIndex& index = m_AddressIndex;
    const size_t mask = index.slots.size() - 1;
    // The probe stops at a free slot, which is a miss, or at a matching address. Checking the item
    // pointer first means an address of 0 in a free slot never matches.
    for (size_t slot = AddressSlot(address, index.shift);; slot = (slot + 1) & mask) {
        const auto& entry = index.slots[slot];
        if (entry.second == nullptr) return nullptr;
        if (entry.first == address) return entry.second;
    }
}

OV5networkItem* OV5network::FindItemByMacAddress(const std::string& key) {
    // Seventeen characters is the length of "XX-XX-XX-XX-XX-XX", so only the hardware-address part
    // of both keys is compared and anything after it is ignored.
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
    // A null origin, a direct child, a deleted node or any node keyed "status" invalidates the
    // counts. Other changes below the items keep them.
    if (key == nullptr || origin->GetParent() == this || origin->IsDeleted() || std::strcmp(key, "status") == 0)
        m_Counts.valid = false;
}

void OV5network::CountItems(int& total, int& offline, int& foreign) {
    total = offline = foreign = 0;
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext()) {
        auto* item = jsCast<OV5networkItem>(child);
        if (item == nullptr || item->IsDeleted()) continue;
        // For example, 2 connected, 1 lost and 1 foreign give total 3, offline 1 and foreign 1.
        // Statuses not listed here, such as own host or verifying, count nowhere.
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
    // While following a master the items belong to the master, so none are removed.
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
    // The recount is signalled once after the whole walk, not once per deleted item.
    if (removed) ItemStatusChanged();
}

// ---- packets ----

void OV5network::HandleStatusPacket(const OV5_STATUS_PACKET& status, uint32_t sender) {
    // Datagrams from non-device addresses are dropped before they can create found entries.
    if (!OV5isDeviceAddress(sender)) return;
    // Only the first status type refreshes the chosen interface.
    if (status.type == static_cast<uint8_t>(OV5packetType::StatusFirst)) UpdateNICAddress(sender);
    OV5networkItem* item = FindItemByIpAddress(sender);
    // While following, level reports go to the configuration's devices. Items are fed too only
    // during a hold-off.
    if (m_Runtime->masterLink) {
        HandleStatusPacketAsSlave(status);
        if (m_Runtime->holdOffMs == 0) return;
    }
    if (item != nullptr) {
        item->HandleStatusPacket(status);
        return;
    }
    // An unknown sender goes into the found list only once.
    if (FindFound(sender) == nullptr) AddFound(sender);
    // A device that runs no configuration is asked at once, each time it is heard.
    if (status.configId == 0) {
        // The token of the latest verify is stored, so only the newest request is tracked per
        // sender.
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
    // Configuration data from the join address goes to the join whatever the master state, so a
    // download continues while following.
    if (packet.header.type == static_cast<uint8_t>(OV5packetType::ConfigData) && join.address != 0 &&
        sender == join.address) {
        OnJoinPacket(packet);
        return;
    }
    // Following a master with no hold-off, all other device packets are dropped.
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
    // Only senders in the chosen subnet extend the hold, which stops another subnet from keeping a
    // choice alive.
    if (chosen.address != 0 && ((sender ^ chosen.address) & chosen.netmask) == 0)
        chosen.holdMs = OV5networkRuntime::kInterfaceHoldMs;
}

void OV5network::HandleUpdateInterfacesTimer(int elapsedMs) {
    m_Runtime->interfaceCountdownMs -= elapsedMs;
    if (m_Runtime->interfaceCountdownMs > 0) return;
    // The countdown restarts even without a socket, so the refresh runs at most once per
    // kInterfaceRefreshMs.
    m_Runtime->interfaceCountdownMs = OV5networkRuntime::kInterfaceRefreshMs;
    if (m_Socket == nullptr) return;
    m_Socket->Socket().LocalInterfaces(true);
    m_Socket->Socket().ReJoinAllMulticast();
}

void OV5network::HandleChosenInterfaceTimer(int elapsedMs) {
    OV5networkRuntime::ChosenInterface& chosen = m_Runtime->chosen;
    if (chosen.address == 0) return;
    chosen.holdMs -= elapsedMs;
    // Once the hold runs out the choice is cleared, and the next first-status packet chooses
    // again.
    if (chosen.holdMs <= 0) chosen = OV5networkRuntime::ChosenInterface();
}

// ---- timers ----

void OV5network::OnNetworkTimer(int elapsedMs) {
    // A zero or negative step advances nothing, not even uptime.
    if (elapsedMs <= 0) return;
    OV5networkRuntime& runtime = *m_Runtime;
    OV5networkHost& host = runtime.Host();

    runtime.configInfoCountdownMs -= elapsedMs;
    if (runtime.configInfoCountdownMs <= 0) {
        // While following, the countdown restarts at the following interval and no announcement is
        // sent.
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
        // For example, with a hold-off of 500 ms a 100 ms tick skips item, wireless and
        // configuration timers and leaves 400 ms. A 600 ms tick clears the hold-off and runs them.
        if (elapsedMs < runtime.holdOffMs) {
            held = true;
        } else {
            runtime.holdOffMs = 0;
            RunItemTimers(elapsedMs);
            OV5RunWirelessTimers(this, static_cast<unsigned>(elapsedMs));
            host.RunConfigurationTimers(elapsedMs);
        }
    }
    // held is only ever set when not following, so this branch depends on masterLink alone.
    if (!held && runtime.masterLink) {
        runtime.clientAliveCountdownMs -= elapsedMs;
        if (runtime.clientAliveCountdownMs <= 0) {
            runtime.clientAliveCountdownMs = OV5networkRuntime::kClientAliveMs;
            SendClientAlive();
        }
    }
    // The hold-off is reduced only when that does not take it below zero.
    if (runtime.holdOffMs >= elapsedMs) runtime.holdOffMs -= elapsedMs;
    runtime.AddUptime(elapsedMs);

    // These timers run on every tick, whether or not this server follows a master or is held off.
    OnJoinTimer(elapsedMs);
    HandleFoundDevicesTimer(elapsedMs);
    HandleUpdateInterfacesTimer(elapsedMs);
    HandleChosenInterfaceTimer(elapsedMs);
    if (OV5otherConfigs* others = OtherConfigs()) others->OnTimer(elapsedMs, runtime.masterLink);
    RunMasterTimers(elapsedMs);
}

void OV5network::RunItemTimers(int elapsedMs) {
    // Items may go while their timers run (a device deleted with its carrier):
    // walk a copy, kept for its room from tick to tick. Only once items came,
    // went or moved during the walk may one of the copy be deleted.
    RefreshIndex();
    // Copying into the member vector reuses its capacity from tick to tick.
    std::vector<OV5networkItem*>& items = m_TickItems;
    items = m_AddressIndex.live;
    for (OV5networkItem* item : items)
        if (IndexCurrent() || !item->IsDeleted()) item->OnTimer(elapsedMs);
    items.clear();
}
