/*
 * Carries a network item's link to the server over DeviceServer packets. OV5liveDevices filters
 * out deleted devices. Connect starts a handshake from Ready, and OnParts reads the incoming
 * parts: a handshake acknowledge makes the item Connected, data parts acknowledge the outgoing
 * stream and deliver the item's own data in order, and device parts go to their devices. SendData
 * builds one packet per call from the outgoing stream and the devices' data, resending an
 * unacknowledged stream until its retries run out. The send and receive sequences, the retry count
 * and the owed acknowledge are shared by these steps, while OnTimer drives the keep-alive
 * countdown.
 */
#include "OV5networkItemLink.h"

#include <algorithm>
#include <array>

#include "OV5device.h"
#include "OV5devicePart.h"
#include "OV5encryptionHelper.h"

OV5liveDevices::OV5liveDevices(std::span<OV5device* const> carried) {
    for (OV5device* device : carried) {
        if (device->IsDeleted()) continue;
        // The first kInline live devices go inline. When one more arrives, the inline ones are
        // copied into m_More and every further device is appended there.
        if (m_Count < kInline && m_More.empty()) {
            m_Inline[m_Count++] = device;
            continue;
        }
        if (m_More.empty()) m_More.assign(m_Inline.begin(), m_Inline.begin() + static_cast<ptrdiff_t>(m_Count));
        m_More.push_back(device);
        ++m_Count;
    }
}

void OV5networkItemLink::Requeue() {
    // With no retries left to count, the next stream sent starts a new sequence number.
    m_Retries = 0;
    m_Outbox.Requeue();
}

void OV5networkItemLink::Connect() {
    // A handshake starts only from Ready; in any other status the call does nothing.
    if (m_Host.Status() != OV5networkItemStatus::Ready) return;
    // What the old link left unacknowledged goes again on the new one.
    Requeue();
    m_SendSequence = 0;
    m_ReceiveSequence = 0;
    // Sequences restart at 0, so the handshake answer must acknowledge 0.
    m_AnswerOwed = false;
    m_Host.SetStatus(OV5networkItemStatus::Handshake, OV5networkItemStatusView::kActionMs);
    std::array<unsigned char, OV5devicePartSize(0) + OV5_CONFIG_SERVER_DEVICE_PART::kHeaderSize> packet = {};
    OV5_CONFIG_SERVER_DEVICE_PART handshake;
    handshake.kind = static_cast<uint8_t>(OV5devicePartKind::Handshake);
    unsigned used = EncodeDevicePart(handshake, packet.data(), static_cast<unsigned>(packet.size()));
    used += EncodeEndOfParts(packet.data() + used, static_cast<unsigned>(packet.size()) - used);
    m_Host.Send(OV5packetType::DeviceServer, OV5packetSub::Request,
                std::span<const unsigned char>(packet.data(), used));
}

void OV5networkItemLink::OnParts(std::span<const unsigned char> parts) {
    const unsigned char* position = parts.data();
    const unsigned char* end = parts.data() + parts.size();
    const bool connected = m_Host.Status() == OV5networkItemStatus::Connected;
    bool answer = false;
    // Reading stops when less than a part header remains, when a part does not decode, or at the
    // end marker.
    while (end - position >= static_cast<ptrdiff_t>(OV5_CONFIG_SERVER_DEVICE_PART::kHeaderSize)) {
        OV5_CONFIG_SERVER_DEVICE_PART part;
        const unsigned size = DecodeDevicePart(position, end, part);
        if (size == 0 || part.deviceId == OV5_CONFIG_SERVER_DEVICE_PART::kEndOfParts) break;
        position += size;

        if (part.deviceId != OV5_CONFIG_SERVER_DEVICE_PART::kNetworkItemId) {
            // Parts for devices are dropped until the handshake has completed.
            if (!connected) continue;
            if (OV5device* device = m_Host.FindDeviceByDeviceId(part.deviceId)) {
                device->OnDeviceData(part);
                if (!part.data.empty()) answer = true;
            }
            continue;
        }
        if (part.kind == static_cast<uint8_t>(OV5devicePartKind::Handshake)) {
            // A handshake answer that does not acknowledge the current send sequence is ignored.
            if (part.acknowledge != m_SendSequence) continue;
            m_ReceiveSequence = m_SendSequence;
            m_Host.SetStatus(OV5networkItemStatus::Connected, OV5networkItemStatusView::kActionMs);
            // Every live carried device is told the link is up.
            for (OV5device* device : OV5liveDevices(m_Host.CarriedDevices())) device->OnNetworkItemChanged();
            continue;
        }
        if (part.kind != static_cast<uint8_t>(OV5devicePartKind::Data)) continue;
        // Every data part acknowledges, also an empty one, and before its own
        // data: an answer the data brings must not be dropped with the
        // transmission it acknowledges.
        if (m_Retries != 0 && part.acknowledge == m_SendSequence) {
            m_Outbox.ClearStream();
            m_Retries = 0;
        }
        if (part.data.empty()) continue;
        answer = true;
        m_AnswerOwed = true;
        // Only the next sequence is taken; the uint8_t cast makes 255 followed by 0 count as next.
        if (part.sequence == static_cast<uint8_t>(m_ReceiveSequence + 1)) {
            const bool keepAlive = part.data.size() == 1 && part.data[0] == 0;
            // Data that TakeOwnData refuses leaves the sequence unchanged, so a resend of it is
            // taken again. A single zero byte is a keep-alive and always counts.
            if (keepAlive || m_Host.TakeOwnData(part.data)) ++m_ReceiveSequence;
        }
    }
    // Any part that carried data renews the Connected status with the kAnswerMs wait.
    if (answer) m_Host.SetStatus(OV5networkItemStatus::Connected, kAnswerMs);
}

void OV5networkItemLink::SendData() {
    if (m_Host.Status() != OV5networkItemStatus::Connected) return;
    // The changed flags are checked first, before the stream is read.
    m_Host.CheckChangedFlags();
    const OV5liveDevices devices(m_Host.CarriedDevices());
    const OV5propertyStreamBuffer& stream = m_Outbox.Stream();
    if (stream.Length() == 0) {
        // An idle stream gets an empty property once the keep-alive countdown reaches 0, which
        // then restarts from kKeepAliveMs.
        if (m_KeepAliveCountdown == 0) {
            m_Outbox.AddProperty(0, 0, nullptr);
            m_KeepAliveCountdown = kKeepAliveMs;
        } else {
            const bool deviceData = std::any_of(devices.begin(), devices.end(), [](OV5device* device) {
                return device->GetDeviceData(nullptr, kPacketRoom) != 0;
            });
            // An acknowledge owed for the device's data goes as an empty part.
            if (!deviceData && !m_AnswerOwed) return;
        }
    }
    if (stream.Length() != 0) {
        // A new stream takes the next sequence number and kRetries tries. With kRetries 3, it is
        // sent on three calls, and the fourth call without an acknowledge requeues it, resets both
        // sequences and sets the item Offline without sending.
        if (m_Retries == 0) {
            ++m_SendSequence;
            m_Retries = kRetries;
        } else if (--m_Retries == 0) {
            Requeue();
            m_SendSequence = 0;
            m_ReceiveSequence = 0;
            m_Host.SetStatus(OV5networkItemStatus::Offline, OV5networkItemStatusView::kActionMs);
            return;
        }
    }

    std::array<unsigned char, kPacketRoom> packet = {};
    OV5_CONFIG_SERVER_DEVICE_PART own;
    own.kind = static_cast<uint8_t>(OV5devicePartKind::Data);
    own.sequence = m_SendSequence;
    own.acknowledge = m_ReceiveSequence;
    own.data.assign(stream.Data(), stream.Data() + stream.Length());
    unsigned used = EncodeDevicePart(own, packet.data(), kPacketRoom);
    // This packet's own part carries the acknowledge, so nothing stays owed.
    m_AnswerOwed = false;
    for (OV5device* device : devices) {
        // The own part comes first. Device parts are added while no more than kPartsLimit bytes
        // are used, each limited to the room that is left.
        if (used > kPartsLimit) break;
        OV5_CONFIG_SERVER_DEVICE_PART part;
        if (device->GetDeviceData(&part, kPacketRoom - used) == 0) continue;
        used += EncodeDevicePart(part, packet.data() + used, kPacketRoom - used);
    }
    used += EncodeEndOfParts(packet.data() + used, kPacketRoom - used);
    m_Host.Send(OV5packetType::DeviceServer, OV5packetSub::Request,
                std::span<const unsigned char>(packet.data(), used));
    // Both the packet buffer and the stream copy are overwritten after sending whenever the outbox
    // holds a key.
    if (m_Outbox.HoldsKey()) {
        OV5wipe(packet.data(), packet.size());
        OV5wipe(own.data.data(), own.data.size());
    }
}

void OV5networkItemLink::OnTimer(int elapsedMs) {
    // The countdown never drops below 0, so a long tick leaves it at 0 and the next idle SendData
    // sends the keep-alive.
    m_KeepAliveCountdown = std::max(0, m_KeepAliveCountdown - elapsedMs);
}
