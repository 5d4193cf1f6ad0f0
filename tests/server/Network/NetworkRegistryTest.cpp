// The registry and its network items against a configuration of their own:
// datagrams go in through the network socket (a fake UDP socket underneath),
// what the registry sends is read back from the fake, and time passes only
// through the ticks the test gives.
#include <gtest/gtest.h>

#include "NetworkFixture.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ConfigFixture.h"
#include "NetworkConfig.h"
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
using namespace networktest;
// The registry's own tests use the shared fixture under their own name.
using NetworkRegistryTest = NetworkFixture;
}  // namespace

// Two rows share one device address and identity. A configId of 0 in the table stands for the
// fixture's `own` id, which is asserted nonzero first; kForeignConfig is used as written. Both
// rows must pass the same identity checks. Only two things tell them apart: whether the main
// device joins, and the status after one more status packet (10 for own, -2 for foreign).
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
        // Deleting and purging the row's item lets the next row be discovered afresh at the same
        // address kDevice.
        Item()->Delete();
        config->Network()->RemoveDeletedChildren();
    }
}

// Connect() leaves one connected item, counted in total. After kAliveMs without a packet it also
// counts as lost. The foreign item at kOther, with a hardware address of its own, is counted only
// under notAdopted, so total stays 1.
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

// Runs once for the own configuration (0 standing for own) and once for a foreign one. The status
// packet starts the silence. At kAliveMs - 100 the item still counts as heard (11 own, -2
// foreign), and at exactly kAliveMs it drops (-1 own, -3 foreign). Hearing it again restarts
// verification at status 0.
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

// An item needs a Verify the registry itself sent, answered with that Verify's token from the
// address it went to.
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
    // One more than the token carried in the Verify just sent to kOther, so the answer matches no
    // open question.
    ReceiveVerifyAnswer(TokenOf(*verify) + 1, identity, kOther);
    EXPECT_EQ(Network().ItemCount(), 0);
    // Multicast and broadcast senders are not devices: nobody is asked.
    for (uint32_t sender : {0xE0000001u, 0xEFFFFFFFu, 0xFFFFFFFFu}) {
        ReceiveStatus(0, kMainId, 0, sender);
        EXPECT_FALSE(LastSent(OV5packetType::Verify)) << std::hex << sender;
    }
    EXPECT_EQ(Device(kMainId), nullptr);
}

// A status packet carrying a configuration id sends no Verify at once; later ticks of 100 ms each
// may send one. Ten ticks cover 1000 ms and the expected count is kFoundMs / 100 - 1, so a
// kFoundMs of 500 would mean four asking ticks. The count only holds while kFoundMs fits in those
// 1000 ms.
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

// Devices beyond the main one come only from an IdVerify the item sent. An answer without a
// question adds nothing, and neither does one arriving kIdVerifyWindowMs after its question.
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
    // The status packet of kPortId with third argument 1 is what triggers the IdVerify, and its
    // decoded subject must be kPortId.
    std::optional<SentPacket> question = LastSent(OV5packetType::IdVerify);
    ASSERT_TRUE(question);
    OV5_VERIFY request;
    ASSERT_TRUE(OV5decodeVerify(question->payload, request));
    EXPECT_EQ(request.subject, kPortId);
    ReceiveIdAnswer(kPortId, kBeltpack);
    OV5device* port = Device(kPortId);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->Carrier(), Item());
    // The main device and the port now hang on the same item.
    EXPECT_EQ(Item()->LinkedDevices().size(), 2u);

    // The question is answered once; an answer past the window creates nothing either.
    ReceiveStatus(own, 0x3333, 1);
    ASSERT_TRUE(LastSent(OV5packetType::IdVerify));
    Tick(OV5networkItem::kIdVerifyWindowMs);
    ReceiveIdAnswer(0x3333, kBeltpack);
    EXPECT_EQ(Device(0x3333), nullptr);
}

// Each tick sends one DeviceServer packet with a part for the item (deviceId 0) and one per
// device. First the device's handshake travels beside the item's one-byte keep-alive. Once the
// reply acknowledges both, the next packet acknowledges the device's sequence and gives the main
// device a data part holding command F0 FE.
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
    // Kept so the reply can acknowledge the keep-alive with exactly this sequence.
    const uint8_t itemSequence = parts[0].sequence;
    EXPECT_EQ(parts[1].deviceId, kMainId);
    EXPECT_EQ(parts[1].kind, static_cast<uint8_t>(OV5devicePartKind::Handshake));

    // The device answers its handshake and acknowledges the item's keep-alive.
    Part own;
    // In this test `own` is this local part, with no deviceId set, standing for the item itself;
    // it is not the fixture's configuration id.
    own.kind = static_cast<uint8_t>(OV5devicePartKind::Data);
    own.sequence = 1;  // the first after the handshake
    own.acknowledge = itemSequence;
    own.data = {0x00};
    Part handshake;
    handshake.deviceId = kMainId;
    handshake.kind = static_cast<uint8_t>(OV5devicePartKind::Handshake);
    handshake.sequence = 0x40;
    // The handshake reply acknowledges the sequence the handshake part was sent with.
    handshake.acknowledge = parts[1].sequence;
    ReceiveParts({own, handshake});
    EXPECT_EQ(main->LinkState(), OV5linkState::Waiting);
    EXPECT_EQ(Item()->RetryCounter(), 0u) << "the keep-alive was acknowledged";
    // Sequence 1 of the item part is taken as received, and the next packet acknowledges it.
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

// Each tick hears a status packet but nothing is ever acknowledged. The loop ends when the status
// leaves 12, or after 30 ticks so a link that never gives up cannot hang the test. Only packets
// whose first part is the one-byte keep-alive are counted. When the item turns -1 their number
// must equal kLinkRetries.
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

// Only a Verify sent to an address can move a known item there. An unasked answer from kOther with
// the same foreign identity leaves the item at kDevice. A discovery at kOther, which asks there,
// moves it, and there is still one item.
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

// kMaxItems + 1 distinct devices. n fills the last two hardware address bytes and the address is
// 0x0A010000 + n + 1, so n = 300 gives 02-00-00-00-01-2C at 0x0A01012D. The device past the bound
// creates no item.
TEST_F(NetworkRegistryTest, DatagramsCreateNoMoreThanTheBoundOfItems) {
    for (int n = 0; n <= OV5network::kMaxItems; ++n) {
        Identity identity;
        identity.mac = {0x02, 0x00, 0x00, 0x00, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
        Discover(kForeignConfig, 0x0A010000u + static_cast<uint32_t>(n) + 1, identity);
    }
    EXPECT_EQ(Network().ItemCount(), OV5network::kMaxItems);
}

// The newcomer at kOther claims kMainId under its own hardware address. The device stays with the
// item already carrying it, and the newcomer gets no main device.
TEST_F(NetworkRegistryTest, ADeviceCarriedByOneItemIsNotTakenByAnother) {
    Connect();
    Identity identity;
    identity.mac = {0x02, 0, 0, 0, 0, 9};
    Discover(own, kOther, identity);  // claims the same device identifier
    EXPECT_EQ(Device(kMainId)->Carrier(), Item());
    EXPECT_EQ(Network().FindItemByIpAddress(kOther)->MainDevice(), nullptr);
}

// Four items: the connected one at kDevice (12), a foreign one at kOther (-2), and
// own-configuration ones with device ids 0x103 and 0x104. The one at kOther + 2 is heard only
// before the first tick, so after the full kAliveMs it is -1. The others are heard again 100 ms
// before the end and stay alive. RemoveOffline drops only the -1 item, leaving 3.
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

// Every datagram looks its sender up: the lookup goes through an index that
// must follow items that come, move, are deleted or share an address.
TEST_F(NetworkRegistryTest, ItemsAreFoundByTheAddressTheyHaveNow) {
    auto mac = [](unsigned char n) { return std::array<unsigned char, 6>{0x02, 0, 0, 0, 0, n}; };
    // a, b and c hold hardware addresses ending 1 to 3; moved is left free for the second device
    // to move to.
    const uint32_t a = kOther, b = kOther + 1, c = kOther + 2, moved = kOther + 3;
    std::vector<OV5networkItem*> items;
    for (unsigned char n = 1; n <= 3; ++n) {
        Identity identity;
        identity.mac = mac(n);
        Discover(kForeignConfig, kOther + n - 1, identity);
        items.push_back(Network().FindItemByIpAddress(kOther + n - 1));
        ASSERT_NE(items.back(), nullptr);
    }
    EXPECT_EQ(Network().FindItemByIpAddress(a), items[0]);
    EXPECT_EQ(Network().FindItemByIpAddress(c), items[2]);
    EXPECT_EQ(Network().FindItemByIpAddress(moved), nullptr);

    Identity second;
    second.mac = mac(2);
    // Same hardware address as items[1] at a new address: that item moves, and b must leave the
    // index.
    Discover(kForeignConfig, moved, second);  // the device answers at its new address
    EXPECT_EQ(Network().FindItemByIpAddress(moved), items[1]);
    EXPECT_EQ(Network().FindItemByIpAddress(b), nullptr);

    // A deleted item leaves the lookup at once, so a newcomer can take address a before the purge.
    // The purge must then not drop a's entry, which belongs to the newcomer.
    items[0]->Delete();  // still a child until purged
    EXPECT_EQ(Network().FindItemByIpAddress(a), nullptr);
    Identity newcomer;
    newcomer.mac = mac(4);
    Discover(kForeignConfig, a, newcomer);
    OV5networkItem* fourth = Network().FindItemByMacAddress("02-00-00-00-00-04");
    ASSERT_NE(fourth, nullptr);
    EXPECT_EQ(Network().FindItemByIpAddress(a), fourth);
    {
        std::lock_guard<std::mutex> lock(config->ConfigMutex());
        Network().RemoveDeletedChildren();
    }
    EXPECT_EQ(Network().FindItemByIpAddress(a), fourth);

    // A master's tree moves an item: the address it gives counts at once.
    Network().Runtime().masterLink = true;
    jsonHandler json;
    ASSERT_EQ(json.Parse(R"({"02-00-00-00-00-03":{"IpAddress":"10.0.1.99"}})"), 0);
    Network().UpdateFromJson(json);
    Network().Runtime().masterLink = false;
    EXPECT_EQ(Network().FindItemByIpAddress(0x0A000163), items[2]);
    EXPECT_EQ(Network().FindItemByIpAddress(c), nullptr);
}

// A status given by the master's tree is counted like a heard one: -2 takes the item out of total
// and into notAdopted. Deleting the item drops it from the counts at once, without a purge.
TEST_F(NetworkRegistryTest, TheStatusBarCountsFollowDeletionsAndStatusesFromAMaster) {
    Connect();
    EXPECT_EQ(Int("Footer/Network/total"), 1);
    Network().Runtime().masterLink = true;
    jsonHandler json;
    ASSERT_EQ(json.Parse((std::string(R"({")") + kMac + R"(":{"status":-2}})").c_str()), 0);
    Network().UpdateFromJson(json);
    Network().Runtime().masterLink = false;
    EXPECT_EQ(Int("Footer/Network/total"), 0);
    EXPECT_EQ(Int("Footer/Network/notAdopted"), 1) << "the status the master gave";
    Item()->Delete();
    EXPECT_EQ(Int("Footer/Network/notAdopted"), 0) << "a deleted item no longer counts";
}
