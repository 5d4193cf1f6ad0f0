// The registry and its network items against a configuration of their own:
// datagrams go in through the network socket (a fake UDP socket underneath),
// what the registry sends is read back from the fake, and time passes only
// through the ticks the test gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ConfigFixture.h"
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

namespace {

using Bytes = std::vector<unsigned char>;
using Part = OV5_CONFIG_SERVER_DEVICE_PART;

constexpr uint32_t kDevice = 0x0A000105;  // 10.0.1.5
constexpr uint32_t kOther = 0x0A000106;
constexpr const char* kMac = "00-11-22-33-44-55";
constexpr unsigned kBeltpack = 257;
constexpr uint32_t kMainId = 0x1234;
constexpr uint32_t kPortId = 0x2222;
constexpr uint64_t kForeignConfig = 0x1122334455667788ull;

struct SentPacket {
    uint8_t type = 0;
    uint8_t subCode = 0;
    Bytes payload;
    uint32_t address = 0;
};

// An identity as a device's verification answer carries it.
struct Identity {
    unsigned type = kBeltpack;
    uint32_t deviceId = kMainId;
    uint64_t configId = 0;
    std::string deviceName = "BPYX-1";
    std::string name;
    std::array<unsigned char, 6> mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
};

Bytes IdentityTlv(const Identity& identity) {
    Bytes buffer(512);
    OVtlv tlv(buffer.data(), static_cast<unsigned>(buffer.size()), true);
    tlv.WriteInt(1, static_cast<int>(identity.type));
    tlv.WriteBlock(2, reinterpret_cast<const unsigned char*>(identity.deviceName.data()),
                   static_cast<unsigned>(identity.deviceName.size()));
    if (!identity.name.empty())
        tlv.WriteBlock(3, reinterpret_cast<const unsigned char*>(identity.name.data()),
                       static_cast<unsigned>(identity.name.size()));
    tlv.WriteBlock(5, identity.mac.data(), 6);
    unsigned char config[8];
    for (int i = 0; i < 8; ++i) config[i] = static_cast<unsigned char>(identity.configId >> (8 * i));
    tlv.WriteBlock(11, config, 8);
    tlv.WriteInt(20, static_cast<int>(identity.deviceId));
    tlv.WriteEnd();
    buffer.resize(tlv.Position());
    return buffer;
}

class NetworkRegistryTest : public ConfigFixture {
protected:
    NetworkRegistryTest() {
        auto fake = std::make_unique<FakeUdpSocket>();
        udp = fake.get();
        socket = std::make_unique<OV5networkSocket>(std::move(fake));
        config->SetNetworkSocket(socket.get());
        socket->SetHandler(&config->NetworkPackets(), &config->ConfigMutex());
        config->CreateNew("Registry", 48000, "", "");
        own = config->Settings()->ConfigId()->GetValue();
    }
    ~NetworkRegistryTest() override { config->SetNetworkSocket(nullptr); }

    OV5network& Network() { return *config->Network(); }
    OV5networkItem* Item() { return Network().FindItemByMacAddress(kMac); }
    int ItemStatus() { return static_cast<int>(Item()->Status()); }
    std::string ItemValue(const char* key) { return Item()->FindChildByKey(key)->Value(); }

    void Tick(int ms = 100) {
        std::lock_guard<std::mutex> lock(config->ConfigMutex());
        Network().OnNetworkTimer(ms);
    }
    void Receive(Bytes packet, uint32_t from = kDevice) { socket->HandlePacket(packet, from); }
    void ReceiveStatus(uint64_t configId, uint32_t deviceId = kMainId, uint8_t askId = 0, uint32_t from = kDevice) {
        OV5_STATUS_PACKET status;
        status.configId = configId;
        status.deviceId = deviceId;
        status.reserved[0] = askId;
        Bytes packet(OV5_STATUS_PACKET::kSize);
        OV5encodeStatus(status, packet);
        Receive(packet, from);
    }
    void ReceiveScrambled(OV5packetType type, uint8_t subCode, const Bytes& payload, uint32_t from = kDevice) {
        Bytes packet(kOV5networkMaxPacket);
        unsigned length = OV5encodePacket(static_cast<uint8_t>(type), subCode, payload, packet);
        length = OV5networkEncryptPacket(packet, length);
        ASSERT_NE(length, 0u);
        packet.resize(length);
        Receive(packet, from);
    }
    void ReceiveVerifyAnswer(uint32_t token, const Identity& identity, uint32_t from = kDevice) {
        Bytes payload(4 + 512);
        payload.resize(OV5encodeVerifyAnswer(token, IdentityTlv(identity), payload));
        ReceiveScrambled(OV5packetType::Verify, 1, payload, from);
    }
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
    std::vector<SentPacket> TakeSent() {
        std::vector<SentPacket> packets;
        const std::vector<FakeUdpSocket::Datagram> sent = udp->Sent();
        for (; m_Taken < sent.size(); ++m_Taken) {
            Bytes packet(sent[m_Taken].data.begin() + 2, sent[m_Taken].data.end());
            unsigned payloadLength = 0;
            EXPECT_TRUE(OV5networkDecryptPacket(packet, payloadLength));
            OV5_RECEIVED_PACKET received;
            EXPECT_TRUE(OV5splitPacket(packet, received));
            packets.push_back({received.header.type, received.header.SubCode(),
                               Bytes(received.payload.begin(), received.payload.end()), sent[m_Taken].address});
        }
        return packets;
    }
    // The last packet of `type` sent since the last TakeSent.
    std::optional<SentPacket> LastSent(OV5packetType type) {
        std::optional<SentPacket> last;
        for (SentPacket& packet : TakeSent())
            if (packet.type == static_cast<uint8_t>(type)) last = packet;
        return last;
    }
    static uint32_t TokenOf(const SentPacket& verify) {
        OV5_VERIFY request;
        EXPECT_TRUE(OV5decodeVerify(verify.payload, request));
        return request.Token();
    }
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
        ReceiveStatus(0, kMainId, 0, from);
        std::optional<SentPacket> verify = LastSent(OV5packetType::Verify);
        ASSERT_TRUE(verify);
        identity.configId = configId;
        ReceiveVerifyAnswer(TokenOf(*verify), identity, from);
    }
    // Discover with the own configuration, then the handshake of the item's link.
    void Connect() {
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
    OV5device* Device(uint32_t id) { return config->Devices()->FindDeviceByDeviceId(id); }

    FakeUdpSocket* udp = nullptr;
    std::unique_ptr<OV5networkSocket> socket;
    uint64_t own = 0;
    size_t m_Taken = 0;
};

}  // namespace

TEST_F(NetworkRegistryTest, AnAnsweredVerificationCreatesTheItemOwnOrForeignByItsConfiguration) {
    ASSERT_NE(own, 0u);
    struct Case {
        uint64_t configId;
        int statusAfterNextStatusPacket;
        bool mainDevice;
    };
    for (const Case& row : {Case{0, 10, false}, Case{kForeignConfig, -2, false}}) {
        SCOPED_TRACE(row.configId);
        const uint64_t configId = row.configId == 0 ? own : row.configId;
        Discover(configId);
        ASSERT_NE(Item(), nullptr);
        EXPECT_EQ(ItemStatus(), 3) << "the answer to the registry's verification verifies the item at once";
        EXPECT_EQ(Item()->Address(), kDevice);
        EXPECT_EQ(ItemValue("deviceName"), "BPYX");
        EXPECT_EQ(ItemValue("Name"), "BPYX") << "without a name of its own the device is called by its type";
        EXPECT_EQ(ItemValue("deviceType"), "257");
        EXPECT_EQ(ItemValue("macAddress"), kMac);
        EXPECT_EQ(Device(kMainId) != nullptr, configId == own) << "only a device of the own configuration joins it";
        ReceiveStatus(configId);
        EXPECT_EQ(ItemStatus(), row.statusAfterNextStatusPacket);
        Item()->Delete();
        config->Network()->RemoveDeletedChildren();
    }
}

TEST_F(NetworkRegistryTest, TheStatusBarCountsConnectedOfflineAndForeignItems) {
    Connect();
    EXPECT_EQ(Int("Footer/Network/total"), 1);
    EXPECT_EQ(Int("Footer/Network/lost"), 0);
    Tick(OV5networkItem::kAliveMs);
    EXPECT_EQ(Int("Footer/Network/total"), 1);
    EXPECT_EQ(Int("Footer/Network/lost"), 1) << "silent";

    Identity identity;
    identity.mac = {0x02, 0, 0, 0, 0, 1};
    Discover(kForeignConfig, kOther, identity);
    ReceiveStatus(kForeignConfig, kMainId, 0, kOther);
    EXPECT_EQ(Int("Footer/Network/notAdopted"), 1);
    EXPECT_EQ(Int("Footer/Network/total"), 1);
}

TEST_F(NetworkRegistryTest, SilenceMakesAnItemOfflineAndAForeignOneLost) {
    for (uint64_t configId : {uint64_t{0}, kForeignConfig}) {
        const bool foreign = configId != 0;
        Discover(foreign ? configId : own);
        ASSERT_NE(Item(), nullptr);
        ReceiveStatus(foreign ? configId : own);
        Tick(OV5networkItem::kAliveMs - 100);
        EXPECT_EQ(ItemStatus(), foreign ? -2 : 11) << "still heard (the handshake went unanswered)";
        Tick(100);
        EXPECT_EQ(ItemStatus(), foreign ? -3 : -1);
        // Heard again, it verifies once more.
        ReceiveStatus(foreign ? configId : own);
        EXPECT_EQ(ItemStatus(), 0);
        Item()->Delete();
        config->Network()->RemoveDeletedChildren();
    }
}

TEST_F(NetworkRegistryTest, UnaskedOrUnreachableSendersCreateNoItem) {
    Identity identity;
    identity.configId = own;
    // A verification answer nobody asked for.
    ReceiveVerifyAnswer(12345, identity, kOther);
    EXPECT_EQ(Network().ItemCount(), 0);
    // Asked, but with the token of another verification.
    ReceiveStatus(0, kMainId, 0, kOther);
    std::optional<SentPacket> verify = LastSent(OV5packetType::Verify);
    ASSERT_TRUE(verify);
    EXPECT_EQ(verify->address, kOther);
    ReceiveVerifyAnswer(TokenOf(*verify) + 1, identity, kOther);
    EXPECT_EQ(Network().ItemCount(), 0);
    // Multicast and broadcast senders are not devices: nobody is asked.
    for (uint32_t sender : {0xE0000001u, 0xEFFFFFFFu, 0xFFFFFFFFu}) {
        ReceiveStatus(0, kMainId, 0, sender);
        EXPECT_FALSE(LastSent(OV5packetType::Verify)) << std::hex << sender;
    }
    EXPECT_EQ(Device(kMainId), nullptr);
}

TEST_F(NetworkRegistryTest, UnknownDevicesAreAskedEveryTickForTheFoundTime) {
    ReceiveStatus(kForeignConfig);
    EXPECT_FALSE(LastSent(OV5packetType::Verify)) << "a device with a configuration is asked on the ticks";
    int asked = 0;
    for (int ms = 0; ms < 1000; ms += 100) {
        Tick();
        asked += LastSent(OV5packetType::Verify) ? 1 : 0;
    }
    EXPECT_EQ(asked, OV5network::kFoundMs / 100 - 1);
}

TEST_F(NetworkRegistryTest, IdentifierAnswersCreateDevicesOnlyForIdentifiersAsked) {
    Connect();
    OV5device* main = Device(kMainId);
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->Carrier(), Item());

    // An answer nobody asked for creates nothing.
    ReceiveIdAnswer(kPortId, kBeltpack);
    EXPECT_EQ(Device(kPortId), nullptr);

    // A status packet of an unknown device that asks to be verified.
    ReceiveStatus(own, kPortId, 1);
    std::optional<SentPacket> question = LastSent(OV5packetType::IdVerify);
    ASSERT_TRUE(question);
    OV5_VERIFY request;
    ASSERT_TRUE(OV5decodeVerify(question->payload, request));
    EXPECT_EQ(request.subject, kPortId);
    ReceiveIdAnswer(kPortId, kBeltpack);
    OV5device* port = Device(kPortId);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->Carrier(), Item());
    EXPECT_EQ(Item()->LinkedDevices().size(), 2u);

    // The question is answered once; an answer past the window creates nothing either.
    ReceiveStatus(own, 0x3333, 1);
    ASSERT_TRUE(LastSent(OV5packetType::IdVerify));
    Tick(OV5networkItem::kIdVerifyWindowMs);
    ReceiveIdAnswer(0x3333, kBeltpack);
    EXPECT_EQ(Device(0x3333), nullptr);
}

TEST_F(NetworkRegistryTest, TheLinkCarriesTheHandshakeOfTheItemsDevice) {
    Connect();
    OV5device* main = Device(kMainId);
    ASSERT_NE(main, nullptr);
    // Its status packets tell the device's audio: the device is heard.
    ReceiveStatus(own);

    Tick();
    std::optional<SentPacket> packet = LastSent(OV5packetType::DeviceServer);
    ASSERT_TRUE(packet);
    std::vector<Part> parts = Parts(*packet);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].deviceId, 0u);
    EXPECT_EQ(parts[0].data, Bytes{0x00}) << "the item's own keep-alive";
    const uint8_t itemSequence = parts[0].sequence;
    EXPECT_EQ(parts[1].deviceId, kMainId);
    EXPECT_EQ(parts[1].kind, static_cast<uint8_t>(OV5devicePartKind::Handshake));

    // The device answers its handshake and acknowledges the item's keep-alive.
    Part own;
    own.kind = static_cast<uint8_t>(OV5devicePartKind::Data);
    own.sequence = 1;  // the first after the handshake
    own.acknowledge = itemSequence;
    own.data = {0x00};
    Part handshake;
    handshake.deviceId = kMainId;
    handshake.kind = static_cast<uint8_t>(OV5devicePartKind::Handshake);
    handshake.sequence = 0x40;
    handshake.acknowledge = parts[1].sequence;
    ReceiveParts({own, handshake});
    EXPECT_EQ(main->LinkState(), OV5linkState::Waiting);
    EXPECT_EQ(Item()->RetryCounter(), 0u) << "the keep-alive was acknowledged";
    EXPECT_EQ(Item()->ReceiveSequence(), 1);

    // Next the device gets its configuration information in a data part.
    Tick();
    packet = LastSent(OV5packetType::DeviceServer);
    ASSERT_TRUE(packet);
    parts = Parts(*packet);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].acknowledge, 1);
    EXPECT_EQ(parts[1].deviceId, kMainId);
    EXPECT_EQ(parts[1].kind, static_cast<uint8_t>(OV5devicePartKind::Data));
    const Bytes command = {0xF0, 0xFE};
    EXPECT_NE(std::search(parts[1].data.begin(), parts[1].data.end(), command.begin(), command.end()),
              parts[1].data.end())
        << "command F0FE, the configuration information";
}

TEST_F(NetworkRegistryTest, AnUnacknowledgedLinkGivesUpAndReportsTheDeviceOffline) {
    Connect();
    int sends = 0;
    for (int tick = 0; tick < 30 && ItemStatus() == 12; ++tick) {
        ReceiveStatus(own);  // heard, but never acknowledging
        Tick();
        if (std::optional<SentPacket> packet = LastSent(OV5packetType::DeviceServer)) {
            if (Parts(*packet)[0].data == Bytes{0x00}) ++sends;
        }
    }
    EXPECT_EQ(ItemStatus(), -1);
    EXPECT_EQ(sends, static_cast<int>(OV5networkItem::kLinkRetries));
}

TEST_F(NetworkRegistryTest, AKnownDeviceMovesToANewAddressOnlyWhenItsAnswerWasAskedFor) {
    Discover(kForeignConfig);
    ASSERT_NE(Item(), nullptr);
    Identity identity;
    identity.configId = kForeignConfig;
    // Someone else claims the device's hardware address without being asked.
    ReceiveVerifyAnswer(0, identity, kOther);
    EXPECT_EQ(Item()->Address(), kDevice);
    // The device itself, heard at its new address and asked there.
    Discover(kForeignConfig, kOther);
    EXPECT_EQ(Item()->Address(), kOther);
    EXPECT_EQ(Network().ItemCount(), 1);
}

TEST_F(NetworkRegistryTest, DatagramsCreateNoMoreThanTheBoundOfItems) {
    for (int n = 0; n <= OV5network::kMaxItems; ++n) {
        Identity identity;
        identity.mac = {0x02, 0x00, 0x00, 0x00, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
        Discover(kForeignConfig, 0x0A010000u + static_cast<uint32_t>(n) + 1, identity);
    }
    EXPECT_EQ(Network().ItemCount(), OV5network::kMaxItems);
}

TEST_F(NetworkRegistryTest, ADeviceCarriedByOneItemIsNotTakenByAnother) {
    Connect();
    Identity identity;
    identity.mac = {0x02, 0, 0, 0, 0, 9};
    Discover(own, kOther, identity);  // claims the same device identifier
    EXPECT_EQ(Device(kMainId)->Carrier(), Item());
    EXPECT_EQ(Network().FindItemByIpAddress(kOther)->MainDevice(), nullptr);
}

TEST_F(NetworkRegistryTest, RemoveOfflineKeepsConnectedAndForeignItems) {
    // Connected, foreign, offline and verified items at four addresses.
    auto mac = [](unsigned char n) { return std::array<unsigned char, 6>{0x02, 0, 0, 0, 0, n}; };
    Connect();
    Identity identity;
    identity.mac = mac(2);
    Discover(kForeignConfig, kOther, identity);
    ReceiveStatus(kForeignConfig, kMainId, 0, kOther);
    identity.mac = mac(3);
    identity.deviceId = 0x103;
    Discover(own, kOther + 1, identity);
    identity.mac = mac(4);
    identity.deviceId = 0x104;
    Discover(own, kOther + 2, identity);
    ReceiveStatus(own, kMainId, 0, kOther + 2);
    ReceiveStatus(own);
    Tick(OV5networkItem::kAliveMs - 100);
    ReceiveStatus(own);
    ReceiveStatus(kForeignConfig, kMainId, 0, kOther);
    ReceiveStatus(own, kMainId, 0, kOther + 1);
    Tick(100);
    ASSERT_EQ(ItemStatus(), 12);
    ASSERT_EQ(static_cast<int>(Network().FindItemByIpAddress(kOther)->Status()), -2);
    ASSERT_EQ(static_cast<int>(Network().FindItemByIpAddress(kOther + 1)->Status()), 11);
    ASSERT_EQ(static_cast<int>(Network().FindItemByIpAddress(kOther + 2)->Status()), -1);

    Network().RemoveOffline();
    EXPECT_NE(Item(), nullptr);
    EXPECT_NE(Network().FindItemByIpAddress(kOther), nullptr);
    EXPECT_NE(Network().FindItemByIpAddress(kOther + 1), nullptr) << "linking";
    EXPECT_EQ(Network().FindItemByIpAddress(kOther + 2), nullptr);
    EXPECT_EQ(Network().ItemCount(), 3);
}
