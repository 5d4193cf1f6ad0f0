#include "OV5network.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "OV5configId.h"
#include "OV5devices.h"
#include "OV5networkItem.h"
#include "OVtlv.h"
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

}  // namespace

bool OV5isDeviceAddress(uint32_t address) {
    const bool multicast = (address >> 28) == 0xE;
    return address != 0 && address != 0xFFFFFFFFu && !multicast;
}

OV5network::OV5network(OV5networkSocket* socket)
    : OV5collection("Network", _jsTYPE_OV5network, _jsTYPE_OV5networkItem, true), m_Socket(socket) {
    // Its value is unused; it reports a change whenever an item's status changes.
    m_StatusNode = AddChild(new jsValue("status", this, nullptr, -10, 2147483647));
    m_StatusNode->SetMask(0);
}

bool OV5network::Send(uint8_t type, uint8_t subCode, std::span<const unsigned char> payload, uint32_t address) {
    return m_Socket != nullptr && m_Socket->Send(type, subCode, payload, address);
}

bool OV5network::IsOwnAddress(uint32_t address) {
    return m_Socket != nullptr && m_Socket->Socket().IsOwnAddress(address);
}

void OV5network::ItemStatusChanged() { m_StatusNode->Changed(m_StatusNode, m_StatusNode->GetMask() | 1); }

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

// ---- items ----

OV5networkItem* OV5network::FindItemByIpAddress(uint32_t address) {
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext()) {
        auto* item = jsCast<OV5networkItem>(child);
        if (item != nullptr && !item->IsDeleted() && item->Address() == address) return item;
    }
    return nullptr;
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

void OV5network::HandleConfigInformation(const OV5_RECEIVED_PACKET& /*packet*/, uint32_t /*sender*/) {
    // Other servers of the network are not followed yet.
}

void OV5network::HandleStatusPacket(const OV5_STATUS_PACKET& status, uint32_t sender) {
    if (!OV5isDeviceAddress(sender)) return;
    if (OV5networkItem* item = FindItemByIpAddress(sender)) {
        item->HandleStatusPacket(status);
        return;
    }
    if (FindFound(sender) == nullptr) AddFound(sender);
    // A device that runs no configuration is asked at once, each time it is heard.
    if (status.configId == 0) {
        if (FoundEntry* entry = FindFound(sender)) entry->token = OV5networkItem::SendDeviceVerify(*this, sender);
    }
}

void OV5network::HandleDevicePacket(const OV5_RECEIVED_PACKET& packet, uint32_t sender) {
    if (!OV5isDeviceAddress(sender)) return;
    if (packet.header.type == static_cast<uint8_t>(OV5packetType::Verify)) {
        OnVerifyAnswer(packet, sender);
        return;
    }
    if (OV5networkItem* item = FindItemByIpAddress(sender)) item->HandleDevicePacket(packet);
}

void OV5network::OnVerifyAnswer(const OV5_RECEIVED_PACKET& packet, uint32_t sender) {
    const uint8_t sub = packet.header.SubCode();
    if (sub == static_cast<uint8_t>(OV5packetSub::Request)) return;
    FoundEntry found;
    if (FoundEntry* entry = FindFound(sender)) {
        found = *entry;
        *entry = FoundEntry();
    }
    OV5_VERIFY_ANSWER answer;
    if (!OV5decodeVerifyAnswer(packet.payload, answer)) return;
    // Anyone can send a datagram: only the answer to the verification this
    // server sent to that address may create an item or move one to it.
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

// ---- timers ----

void OV5network::OnNetworkTimer(int elapsedMs) {
    if (elapsedMs <= 0) return;
    // Items may go while their timers run (a device deleted with its carrier): walk a copy.
    std::vector<OV5networkItem*> items;
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext())
        if (auto* item = jsCast<OV5networkItem>(child); item != nullptr && !item->IsDeleted()) items.push_back(item);
    for (OV5networkItem* item : items)
        if (!item->IsDeleted()) item->OnTimer(elapsedMs);
    HandleFoundDevicesTimer(elapsedMs);
}

OV5network::FoundEntry* OV5network::FindFound(uint32_t address) {
    for (FoundEntry& entry : m_Found)
        if (entry.address == address && address != 0) return &entry;
    return nullptr;
}

void OV5network::AddFound(uint32_t address) {
    for (FoundEntry& entry : m_Found) {
        if (entry.address != 0) continue;
        entry = {address, kFoundMs, 0};
        return;
    }
}

void OV5network::HandleFoundDevicesTimer(int elapsedMs) {
    for (FoundEntry& entry : m_Found) {
        if (entry.address == 0) continue;
        entry.countdownMs -= elapsedMs;
        if (entry.countdownMs > 0)
            entry.token = OV5networkItem::SendDeviceVerify(*this, entry.address);
        else
            entry = FoundEntry();
    }
}
