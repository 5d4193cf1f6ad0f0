#pragma once
// The other end of a registry's network socket for tests: builds the
// packets a device or another server sends and hands them to the socket's
// handler as its receive thread would, and reads back, unscrambled, what the
// registry sent through the fake UDP socket underneath.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "FakeUdpSocket.h"
#include "OV5networkCrypt.h"
#include "OV5networkSockets.h"
#include "OV5packets.h"
#include "OVtlv.h"

class FakeNetworkPeer {
public:
    using Bytes = std::vector<unsigned char>;

    struct Sent {
        uint8_t type = 0;
        uint8_t subCode = 0;
        Bytes payload;
        uint32_t address = 0;
    };

    FakeNetworkPeer() {
        auto fake = std::make_unique<FakeUdpSocket>();
        udp = fake.get();
        socket = std::make_unique<OV5networkSocket>(std::move(fake));
    }

    // One packet (the datagram after the magic) from `from`.
    void Receive(Bytes packet, uint32_t from) { socket->HandlePacket(packet, from); }
    void ReceiveStatus(uint64_t configId, uint32_t from, uint8_t type = 0x60, uint32_t deviceId = 0x1234,
                       uint8_t level = 0) {
        OV5_STATUS_PACKET status;
        status.type = type;
        status.configId = configId;
        status.deviceId = deviceId;
        status.level = level;
        Bytes packet(OV5_STATUS_PACKET::kSize);
        OV5encodeStatus(status, packet);
        Receive(packet, from);
    }
    void ReceiveScrambled(uint8_t type, uint8_t subCode, const Bytes& payload, uint32_t from) {
        Bytes packet(kOV5networkMaxPacket);
        unsigned length = OV5encodePacket(type, subCode, payload, packet);
        length = OV5networkEncryptPacket(packet, length);
        ASSERT_NE(length, 0u);
        packet.resize(length);
        Receive(packet, from);
    }
    // A TLV payload: the records, then the zero byte.
    static Bytes TlvPayload(const Bytes& tlv) {
        Bytes payload(tlv.size() + 1);
        payload.resize(OV5encodeTlvPayload(tlv, payload));
        return payload;
    }

    // What was sent since the last call, unscrambled.
    std::vector<Sent> TakeSent() { return TakeSent(*udp, m_Taken); }
    // What `udp` sent from datagram `taken` on, unscrambled; `taken` moves past
    // it. For fixtures that drive a network socket of their own.
    static std::vector<Sent> TakeSent(const FakeUdpSocket& udp, size_t& taken) {
        std::vector<Sent> packets;
        const std::vector<FakeUdpSocket::Datagram> sent = udp.Sent();
        for (; taken < sent.size(); ++taken) {
            Bytes packet(sent[taken].data.begin() + 2, sent[taken].data.end());
            unsigned payloadLength = 0;
            EXPECT_TRUE(OV5networkDecryptPacket(packet, payloadLength));
            OV5_RECEIVED_PACKET received;
            EXPECT_TRUE(OV5splitPacket(packet, received));
            packets.push_back({received.header.type, received.header.SubCode(),
                               Bytes(received.payload.begin(), received.payload.end()), sent[taken].address});
        }
        return packets;
    }
    // The packets of `type` sent since the last TakeSent.
    std::vector<Sent> TakeSent(OV5packetType type) {
        std::vector<Sent> matching;
        for (Sent& packet : TakeSent())
            if (packet.type == static_cast<uint8_t>(type)) matching.push_back(packet);
        return matching;
    }
    std::optional<Sent> LastSent(OV5packetType type) {
        std::vector<Sent> matching = TakeSent(type);
        if (matching.empty()) return std::nullopt;
        return matching.back();
    }

    FakeUdpSocket* udp = nullptr;
    std::unique_ptr<OV5networkSocket> socket;

private:
    size_t m_Taken = 0;
};
