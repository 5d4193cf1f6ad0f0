// Joining another server's configuration: the image fetched in pieces from
// one of its devices, checked before anything is replaced.
#include "OV5network.h"

#include <algorithm>
#include <vector>

#include "OV5configContext.h"
#include "OV5device.h"
#include "OV5devices.h"
#include "OV5networkItem.h"
#include "OV5wireBytes.h"
#include "OVtlv.h"

namespace {

// Device types whose devices take the basic configuration only.
bool HasExtendedConfig(int type) {
    return !(type == 257 || (type >= 385 && type <= 387) || (type >= 769 && type <= 771));
}

}  // namespace

// ---- join ----

OV5networkItem* OV5network::FindBestItemByConfigId(uint64_t configId) {
    // An item with extended configuration wins at once; basic-only items are only remembered.
    OV5networkItem* last = nullptr;
    for (jsObject* child = GetFirstChild(); child != nullptr; child = child->GetNext()) {
        auto* item = jsCast<OV5networkItem>(child);
        if (item == nullptr || item->IsDeleted() || item->ConfigId() != configId ||
            item->Status() != OV5networkItemStatus::Foreign || item->Address() == 0)
            continue;
        // Result: the first extended match, else the last basic match, else nullptr.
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
    // Only one join runs at a time. A Complete join blocks new ones until TakeJoinImage, and a
    // Failed one until OnJoinTimer returns it to Idle.
    if (join.state != OV5joinState::Idle) return false;
    join.state = OV5joinState::Requesting;
    join.address = address;
    join.configId = configId;
    // Nothing is sent here: the first request goes out when OnJoinTimer runs this countdown down,
    // 50 ms later.
    join.countdownMs = OV5networkRuntime::kJoinPaceMs;
    join.retries = OV5networkRuntime::kJoinRequests;
    join.offset = 0;
    join.requestId = 0;
    join.digest = digest;
    // The buffer is sized once to 1048576 bytes and then reused by later joins.
    if (join.buffer.size() < OV5networkRuntime::kJoinBufferSize)
        join.buffer.assign(OV5networkRuntime::kJoinBufferSize, 0);
    return true;
}

void OV5network::FailJoin() {
    OV5networkRuntime::Join& join = m_Runtime->join;
    join.address = 0;
    join.state = OV5joinState::Failed;
    // A countdown of 0 lets the next OnJoinTimer tick move Failed back to Idle.
    join.countdownMs = 0;
    if (auto* root = ConfigRootOf(this)) root->ThrowError(OV5errorCode::kJoinFailed, "Network", std::string());
}

void OV5network::OnJoinTimer(int elapsedMs) {
    OV5networkRuntime::Join& join = m_Runtime->join;
    if (join.state == OV5joinState::Idle) return;
    join.countdownMs -= elapsedMs;
    // All work waits until the countdown reaches 0.
    if (join.countdownMs > 0) return;
    switch (join.state) {
        case OV5joinState::Failed: join.state = OV5joinState::Idle; break;
        case OV5joinState::Requesting: {
            // Retries start at 5, each request spends one, and an answer restores 5. With no
            // answers, requests go out at 50, 100, 150, 200 and 250 ms, and the expiry at 300 ms
            // fails the join.
            if (join.retries <= 0) {
                FailJoin();
                break;
            }
            OV5_CONFIG_DATA_REQUEST request;
            // OnJoinPacket matches these three echoed values, so the answer to an older request is
            // dropped.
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
    // The echo is read as requestId little-endian at byte 0, offset big-endian at byte 4 and
    // configId little-endian at byte 8; any mismatch is ignored without touching retries.
    if (ov5wire::GetLE32(&payload[0]) != join.requestId || ov5wire::GetBE32(&payload[4]) != join.offset ||
        ov5wire::GetLE64(&payload[8]) != join.configId)
        return;
    const uint8_t sub = packet.header.SubCode();
    // A refusal ends the join quietly, with no error, unlike FailJoin.
    if (sub == static_cast<uint8_t>(OV5packetSub::Refusal)) {
        join.address = 0;
        join.state = OV5joinState::Idle;
        return;
    }
    if (sub != static_cast<uint8_t>(OV5packetSub::Answer)) return;
    const std::span<const unsigned char> data = payload.subspan(OV5_CONFIG_DATA_REQUEST::kEchoSize);
    // An answer with nothing after the echo marks the end of the image.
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
    // The buffer outlives joins, so the first piece clears what an earlier image left.
    if (join.offset == 0) std::fill(join.buffer.begin(), join.buffer.end(), 0);
    std::copy(data.begin(), data.end(), join.buffer.begin() + join.offset);
    join.offset += static_cast<uint32_t>(data.size());
    // A countdown of 0 makes the next timer tick request the next piece at once instead of waiting
    // the pace.
    join.countdownMs = 0;
    join.retries = OV5networkRuntime::kJoinRequests;
}

bool OV5network::TakeJoinImage(std::vector<unsigned char>& image) {
    OV5networkRuntime::Join& join = m_Runtime->join;
    if (join.state != OV5joinState::Complete) return false;
    // Only the received offset bytes are handed over; the buffer itself stays allocated.
    image.assign(join.buffer.begin(), join.buffer.begin() + join.offset);
    join.address = 0;
    join.state = OV5joinState::Idle;
    return true;
}

void OV5network::JoinClientSuccess() {
    m_Runtime->join.state = OV5joinState::Idle;
    // The join ends either way; only a pending master is promoted.
    if (!m_Runtime->masterPending) return;
    // The master proved itself: from now on the devices are its.
    m_Runtime->masterPending = false;
    m_Runtime->masterLink = true;
    m_Runtime->clientAliveCountdownMs = OV5networkRuntime::kClientAliveMs;
}

void OV5network::JoinClientFailed(uint32_t address) {
    m_Runtime->join.state = OV5joinState::Idle;
    // The failed master is not followed again for 60 seconds, and the host drops the following.
    m_Runtime->RefuseMaster(address);
    m_Runtime->Host().StoppedFollowing(address);
}
