// The registry's found list: senders of status packets that no item holds
// yet are asked with verifications, and an answer creates their item.
#include "OV5network.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "OV5networkItem.h"
#include "OV5networkTags.h"
#include "OVtlv.h"

namespace {

using ov5tags::identity::kTagMacAddress;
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
    return OV5network::ItemKeyOf(std::span<const unsigned char>(tlv.Data(), tlv.Length()));
}

}  // namespace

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
