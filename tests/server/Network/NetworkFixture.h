/*
 * A configuration is built on a fake UDP socket, and each test plays the devices that talk to it.
 * The constructor hands ownership of the fake socket to the network socket and attaches that to
 * the configuration before CreateNew runs. The Receive helpers encode status, verify, id and part
 * packets and feed them in through the socket, while TakeSent and LastSent read back what went out
 * since the last read. Discover, Connect and AnswerHandshake chain these into a device's steps,
 * checking the item's status after each one.
 */
#pragma once
// A configuration with its device network on a fake UDP socket: datagrams go
// in through the network socket, what the registry sends is read back
// unscrambled, and time passes only through the ticks a test gives. A device
// can be discovered, verified and linked as a real one would be.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ConfigFixture.h"
#include "NetworkConfig.h"
#include "FakeNetworkPeer.h"
#include "FakeUdpSocket.h"
#include "OV5configId.h"
#include "OV5configSettings.h"
#include "OV5device.h"
#include "OV5devicePart.h"
#include "OV5devices.h"
#include "OV5network.h"
#include "OV5networkCrypt.h"
#include "OV5networkItem.h"
#include "OV5networkSockets.h"
#include "OV5packets.h"
#include "OVtlv.h"

namespace networktest {

using Bytes = std::vector<unsigned char>;
using Part = OV5_CONFIG_SERVER_DEVICE_PART;

constexpr uint32_t kDevice = 0x0A000105;  // 10.0.1.5
// Differs from kDevice only in its last byte.
constexpr uint32_t kOther = 0x0A000106;
// This is the MAC text that Item() looks up; it spells the same bytes as Identity::mac's default.
constexpr const char* kMac = "00-11-22-33-44-55";
constexpr unsigned kBeltpack = 257;
constexpr uint32_t kMainId = 0x1234;
constexpr uint32_t kPortId = 0x2222;
constexpr uint64_t kForeignConfig = 0x1122334455667788ull;

using SentPacket = FakeNetworkPeer::Sent;

// An identity as a device's verification answer carries it.
struct Identity {
    unsigned type = kBeltpack;
    uint32_t deviceId = kMainId;
    // Discover overwrites this with the configuration it is given, so the default matters only for
    // direct ReceiveVerifyAnswer calls.
    uint64_t configId = 0;
    std::string deviceName = "BPYX-1";
    // Left empty, the answer carries no tag 3.
    std::string name;
    std::array<unsigned char, 6> mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    // The firmware it runs (tag 7); none when empty.
    std::string firmwareName;
    // The key the device holds (tag 10); none when empty.
    Bytes keyId;
    // Without: the answer names no configuration (no tag 11).
    bool withConfigId = true;
};

// Tags are written in the order 1, 2, optional 3, 5, optional 7 and 10, optional 11, then 20 and
// the end mark, into a 512-byte buffer that is then cut down to the bytes written.
inline Bytes IdentityTlv(const Identity& identity) {
    Bytes buffer(512);
    OVtlv tlv(buffer.data(), static_cast<unsigned>(buffer.size()), true);
    tlv.WriteInt(1, static_cast<int>(identity.type));
    tlv.WriteBlock(2, reinterpret_cast<const unsigned char*>(identity.deviceName.data()),
                   static_cast<unsigned>(identity.deviceName.size()));
    if (!identity.name.empty())
        tlv.WriteBlock(3, reinterpret_cast<const unsigned char*>(identity.name.data()),
                       static_cast<unsigned>(identity.name.size()));
    tlv.WriteBlock(5, identity.mac.data(), 6);
    if (!identity.firmwareName.empty())
        tlv.WriteBlock(7, reinterpret_cast<const unsigned char*>(identity.firmwareName.data()),
                       static_cast<unsigned>(identity.firmwareName.size()));
    if (!identity.keyId.empty())
        tlv.WriteBlock(10, identity.keyId.data(), static_cast<unsigned>(identity.keyId.size()));
    unsigned char config[8];
    // The configuration id goes least significant byte first: for 0x1122334455667788 the bytes are
    // 88 77 66 55 44 33 22 11.
    for (int i = 0; i < 8; ++i) config[i] = static_cast<unsigned char>(identity.configId >> (8 * i));
    if (identity.withConfigId) tlv.WriteBlock(11, config, 8);
    // Type and device id are cast to int because WriteInt takes an int.
    tlv.WriteInt(20, static_cast<int>(identity.deviceId));
    tlv.WriteEnd();
    buffer.resize(tlv.Position());
    return buffer;
}

class NetworkFixture : public ConfigFixtureOf<NetworkConfig> {
protected:
    // The raw udp pointer is taken before ownership moves into OV5networkSocket, and the socket is
    // attached and given its handler and mutex before CreateNew runs.
    NetworkFixture() {
        auto fake = std::make_unique<FakeUdpSocket>();
        udp = fake.get();
        socket = std::make_unique<OV5networkSocket>(std::move(fake));
        config->SetNetworkSocket(socket.get());
        socket->SetHandler(&config->NetworkPackets(), &config->ConfigMutex());
        config->CreateNew("Registry", 48000, "", "");
        // CreateNew gives the configuration its id, which own keeps; Connect discovers the device
        // with it.
        own = config->Settings()->ConfigId()->GetValue();
    }
    // Detaches the socket while both still exist; the socket member is destroyed right after this
    // body, before the base's configuration.
    ~NetworkFixture() override { config->SetNetworkSocket(nullptr); }

    OV5network& Network() { return *config->Network(); }
    // Null until an item with kMac exists; ItemStatus and ItemValue dereference it, and ItemValue
    // also dereferences the child found by key, without checks.
    OV5networkItem* Item() { return Network().FindItemByMacAddress(kMac); }
    int ItemStatus() { return static_cast<int>(Item()->Status()); }
    std::string ItemValue(const char* key) { return Item()->FindChildByKey(key)->Value(); }

    // Timer ticks take the configuration mutex, the same one the socket's handler was given; time
    // moves only here, 100 ms per tick by default.
    void Tick(int ms = 100) {
        std::lock_guard<std::mutex> lock(config->ConfigMutex());
        Network().OnNetworkTimer(ms);
    }
    // Packets come from kDevice unless another sender is given.
    void Receive(Bytes packet, uint32_t from = kDevice) { socket->HandlePacket(packet, from); }
    void ReceiveStatus(uint64_t configId, uint32_t deviceId = kMainId, uint8_t askId = 0, uint32_t from = kDevice) {
        OV5_STATUS_PACKET status;
        status.configId = configId;
        status.deviceId = deviceId;
        // The first reserved byte carries askId.
        status.reserved[0] = askId;
        Bytes packet(OV5_STATUS_PACKET::kSize);
        OV5encodeStatus(status, packet);
        Receive(packet, from);
    }
    // The payload is framed with type and subCode, then scrambled; a zero length from the
    // scrambler fails the test and returns before anything is received.
    void ReceiveScrambled(OV5packetType type, uint8_t subCode, const Bytes& payload, uint32_t from = kDevice) {
        Bytes packet(kOV5networkMaxPacket);
        unsigned length = OV5encodePacket(static_cast<uint8_t>(type), subCode, payload, packet);
        length = OV5networkEncryptPacket(packet, length);
        ASSERT_NE(length, 0u);
        packet.resize(length);
        Receive(packet, from);
    }
    void ReceiveVerifyAnswer(uint32_t token, const Identity& identity, uint32_t from = kDevice) {
        // Leaves room for the 4-byte token plus an identity TLV up to its 512-byte buffer; the
        // encoder's returned length trims the payload.
        Bytes payload(4 + 512);
        payload.resize(OV5encodeVerifyAnswer(token, IdentityTlv(identity), payload));
        ReceiveScrambled(OV5packetType::Verify, 1, payload, from);
    }
    // Sent as IdVerify with subcode 1 and token 0, always from kDevice.
    void ReceiveIdAnswer(uint32_t deviceId, unsigned type) {
        Bytes tlvBuffer(64);
        OVtlv tlv(tlvBuffer.data(), static_cast<unsigned>(tlvBuffer.size()), true);
        tlv.WriteInt(1, static_cast<int>(deviceId));
        tlv.WriteInt(2, static_cast<int>(type));
        tlv.WriteEnd();
        tlvBuffer.resize(tlv.Position());
        Bytes payload(4 + 64);
        payload.resize(OV5encodeVerifyAnswer(0, tlvBuffer, payload));
        ReceiveScrambled(OV5packetType::IdVerify, 1, payload);
    }
    // Every part is encoded back to back into 1200 bytes, closed with the end-of-parts mark, and
    // sent as one DeviceServer packet with subcode 0.
    void ReceiveParts(const std::vector<Part>& parts) {
        Bytes payload(1200);
        unsigned used = 0;
        for (const Part& part : parts)
            used += EncodeDevicePart(part, payload.data() + used, static_cast<unsigned>(payload.size()) - used);
        used += EncodeEndOfParts(payload.data() + used, static_cast<unsigned>(payload.size()) - used);
        payload.resize(used);
        ReceiveScrambled(OV5packetType::DeviceServer, 0, payload);
    }

    // What was sent since the last call, unscrambled.
    std::vector<SentPacket> TakeSent() { return FakeNetworkPeer::TakeSent(*udp, m_Taken); }
    // The last packet of `type` sent since the last TakeSent.
    std::optional<SentPacket> LastSent(OV5packetType type) {
        // All that TakeSent returns is consumed, so packets of other types are gone afterwards as
        // well.
        std::optional<SentPacket> last;
        for (SentPacket& packet : TakeSent())
            if (packet.type == static_cast<uint8_t>(type)) last = packet;
        return last;
    }
    // A payload that fails to decode records a failure but still returns the token the request
    // holds.
    static uint32_t TokenOf(const SentPacket& verify) {
        OV5_VERIFY request;
        EXPECT_TRUE(OV5decodeVerify(verify.payload, request));
        return request.Token();
    }
    // Reading stops at the end-of-parts mark, at a part that fails to decode (size 0), or at the
    // payload's end; the mark itself is not returned.
    static std::vector<Part> Parts(const SentPacket& packet) {
        std::vector<Part> parts;
        const unsigned char* position = packet.payload.data();
        const unsigned char* end = position + packet.payload.size();
        while (position < end) {
            Part part;
            const unsigned size = DecodeDevicePart(position, end, part);
            if (size == 0 || part.deviceId == Part::kEndOfParts) break;
            parts.push_back(part);
            position += size;
        }
        return parts;
    }

    // A device running configuration `configId` is heard, asked, and answers.
    void Discover(uint64_t configId, uint32_t from = kDevice, Identity identity = {}) {
        // A status with configuration 0 must lead to a Verify request, whose token the answer then
        // carries back.
        ReceiveStatus(0, kMainId, 0, from);
        std::optional<SentPacket> verify = LastSent(OV5packetType::Verify);
        ASSERT_TRUE(verify);
        identity.configId = configId;
        ReceiveVerifyAnswer(TokenOf(*verify), identity, from);
    }
    // Discover with the own configuration, then the handshake of the item's link.
    void Connect() {
        // The item's status must read 10 after the status with own, 11 once a tick has sent the
        // handshake, and 12 after the answer. The answer acknowledges the handshake's sequence and
        // uses 0x30 as its own.
        Discover(own);
        ASSERT_NE(Item(), nullptr);
        ReceiveStatus(own);
        ASSERT_EQ(ItemStatus(), 10);
        Tick();
        std::optional<SentPacket> handshake = LastSent(OV5packetType::DeviceServer);
        ASSERT_TRUE(handshake);
        ASSERT_EQ(ItemStatus(), 11);
        std::vector<Part> parts = Parts(*handshake);
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_EQ(parts[0].kind, static_cast<uint8_t>(OV5devicePartKind::Handshake));
        Part answer;
        answer.kind = static_cast<uint8_t>(OV5devicePartKind::Handshake);
        answer.sequence = 0x30;
        answer.acknowledge = parts[0].sequence;
        ReceiveParts({answer});
        ASSERT_EQ(ItemStatus(), 12);
    }
    // The unit's answer to the handshake the item's link sent last.
    void AnswerHandshake() {
        // Only acknowledge is set, and sequence keeps Part's default. The last DeviceServer packet
        // must hold at least one part, since the first one's sequence is read.
        std::optional<SentPacket> handshake = LastSent(OV5packetType::DeviceServer);
        ASSERT_TRUE(handshake);
        Part answer;
        answer.kind = static_cast<uint8_t>(OV5devicePartKind::Handshake);
        answer.acknowledge = Parts(*handshake)[0].sequence;
        ReceiveParts({answer});
    }
    OV5device* Device(uint32_t id) { return config->Devices()->FindDeviceByDeviceId(id); }

    // Owned by socket and valid while socket lives.
    FakeUdpSocket* udp = nullptr;
    std::unique_ptr<OV5networkSocket> socket;
    uint64_t own = 0;
    // Counts the sent packets TakeSent has already handed out, so each call returns only newer
    // ones.
    size_t m_Taken = 0;
};

}  // namespace networktest
