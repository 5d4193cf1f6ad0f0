// The registry among other servers: the configuration information it
// announces and hears, the interface it announces on, the other
// configurations, following the longest-running server of its own
// configuration, the discovery clients, and what of its state outlives a new
// configuration. Datagrams go in through a network socket over a fake UDP
// socket; time passes only through the ticks the test gives.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ConfigFixture.h"
#include "NetworkConfig.h"
#include "FakeNetworkPeer.h"
#include "OV5clients.h"
#include "OV5configId.h"
#include "OV5configSettings.h"
#include "OV5configState.h"
#include "OV5loginName.h"
#include "OV5network.h"
#include "OV5networkItem.h"
#include "OV5otherConfigs.h"
#include "OV5versionInfo.h"
#include "jsValues.h"

namespace {

using Bytes = FakeNetworkPeer::Bytes;
using Records = std::map<unsigned, Bytes>;

// The broadcast address follows from these two: 0x0A000101 | ~0xFFFFFF00 = 0x0A0001FF, which is
// the value the chosen interface must report once a device on this subnet is heard.
constexpr uint32_t kOwnAddress = 0x0A000101;  // 10.0.1.1/24
constexpr uint32_t kNetmask = 0xFFFFFF00;
constexpr uint32_t kBroadcast = 0x0A0001FF;
constexpr uint32_t kDevice = 0x0A000105;
// The other server sits on the same /24 as the registry and the device, so its announcements and
// the alive packets to it stay on the one faked interface.
constexpr uint32_t kServer = 0x0A000120;
// Its key reads back as the high and low 32 bits in hex joined by a dash, "11223344-55667788".
constexpr uint64_t kOtherConfig = 0x1122334455667788ull;

// A tag that occurs twice keeps only its last value, because each record overwrites the map entry.
// Absent tags read back as empty byte vectors when indexed with [].
Records ReadRecords(const Bytes& payload) {
    Records records;
    OVtlv tlv(payload.data(), static_cast<unsigned>(payload.size()));
    while (tlv.Next()) records[tlv.Tag()] = Bytes(tlv.Data(), tlv.Data() + tlv.Length());
    return records;
}

// Most significant byte first: {0x2A, 0x3B, 0x4C, 0x5D} folds to 0x2A3B4C5D. With more than four
// bytes, only the last four survive the shifts.
uint32_t BigEndian(const Bytes& bytes) {
    uint32_t value = 0;
    for (unsigned char byte : bytes) value = value << 8 | byte;
    return value;
}

Bytes Chars(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Least significant byte first: 0x1234 becomes 34 12 00 00 00 00 00 00, the order record 1 carries
// the identifier in.
Bytes LittleEndian64(uint64_t value) {
    Bytes bytes(8);
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    return bytes;
}

// Configuration information as another server sends it.
struct Announcement {
    // Each field left unset is simply not written, so a test drops a record by resetting its
    // optional rather than by sending a zero.
    uint64_t configId = kOtherConfig;
    std::optional<uint32_t> group;
    std::string name = "Stage West";
    std::optional<int> adminPassword;
    std::optional<int> configPassword;
    std::optional<uint32_t> uptime = 100;
    // When set, the packet carries only tag 21 with the byte 1, the form the follower's alive
    // packets take, and every other field is ignored.
    bool alive = false;

    Bytes Payload() const {
        Bytes buffer(512);
        OVtlv tlv(buffer.data(), static_cast<unsigned>(buffer.size()), true);
        if (alive) {
            const unsigned char one = 1;
            tlv.WriteBlock(21, &one, 1);
        } else {
            const Bytes id = LittleEndian64(configId);
            tlv.WriteBlock(1, id.data(), 8);
            if (group) tlv.WriteInt(2, static_cast<int>(*group));
            tlv.WriteBlock(4, reinterpret_cast<const unsigned char*>(name.data()), static_cast<unsigned>(name.size()));
            tlv.WriteBlock(5, reinterpret_cast<const unsigned char*>("host-b"), 6);
            tlv.WriteBlock(6, reinterpret_cast<const unsigned char*>("5.0.0-1"), 7);
            if (adminPassword) tlv.WriteInt(7, *adminPassword);
            if (configPassword) tlv.WriteInt(8, *configPassword);
            if (uptime) tlv.WriteInt(11, static_cast<int>(*uptime));
        }
        // The buffer is trimmed to what the writer used before it is wrapped, so no unused zero
        // bytes of the 512 reach the receiver.
        buffer.resize(tlv.Position());
        return FakeNetworkPeer::TlvPayload(buffer);
    }
};

class RegistryServersTest : public ConfigFixtureOf<NetworkConfig> {
protected:
    RegistryServersTest() {
        // The interface list must exist before any status packet arrives, since the chosen
        // interface is picked by matching the sender against these subnets.
        peer.udp->SetInterfaces({{kOwnAddress, kNetmask}});
        config->SetNetworkSocket(peer.socket.get());
        // The handler runs under the same configuration mutex that Tick takes, so received packets
        // and timer ticks never interleave.
        peer.socket->SetHandler(&config->NetworkPackets(), &config->ConfigMutex());
        config->CreateNew("Registry", 48000, "", "");
        // The identifier of the configuration created here; the later CreateNew calls in the tests
        // do not update it.
        own = config->Settings()->ConfigId()->GetValue();
    }
    // The peer is a member and is destroyed before the base fixture, so the configuration must
    // drop its pointer to the peer's socket first.
    ~RegistryServersTest() override { config->SetNetworkSocket(nullptr); }

    OV5network& Network() { return *config->Network(); }
    OV5networkRuntime& Runtime() { return config->NetworkRuntime(); }
    OV5clients* Clients() { return jsCast<OV5clients>(Node("Clients")); }
    OV5otherConfigs* Others() { return jsCast<OV5otherConfigs>(Node("OtherConfigs")); }

    // The only way time passes in these tests: each call advances the network timers by ms while
    // holding the configuration mutex.
    void Tick(int ms = 100) {
        std::lock_guard<std::mutex> lock(config->ConfigMutex());
        Network().OnNetworkTimer(ms);
    }
    void TickFor(int ms) {
        // The loop always ticks in steps of 100 ms and rounds up, so TickFor(250) gives three
        // ticks, 300 ms.
        for (int passed = 0; passed < ms; passed += 100) Tick();
    }
    void Hear(const Announcement& announcement, uint32_t from = kServer) {
        peer.ReceiveScrambled(0x68, 1, announcement.Payload(), from);
    }
    // The configuration information packets sent since the last look.
    std::vector<FakeNetworkPeer::Sent> Announced() { return peer.TakeSent(OV5packetType::ConfigInformation); }
    // A device on the own subnet is heard: the interface is chosen.
    void HearDevice() { peer.ReceiveStatus(own, kDevice); }
    // The master link's login succeeded: the master proved itself.
    void ProvedItself() {
        std::lock_guard<std::mutex> lock(config->ConfigMutex());
        // The mutex is taken as the link itself would hold it when it reports a successful login.
        Network().JoinClientSuccess();
    }

    FakeNetworkPeer peer;
    uint64_t own = 0;
};

}  // namespace

// ---- announcing ----

TEST_F(RegistryServersTest, NothingIsAnnouncedUntilADeviceIsHeardOnAnInterfaceAndItsSilenceEndsIt) {
    // The fresh configuration would be announced at this tick, but nothing goes out while no
    // interface is chosen.
    Tick();
    EXPECT_TRUE(Announced().empty()) << "the new configuration is due, but no interface is chosen";
    // A status packet of another type, and one from outside every subnet, choose nothing.
    peer.ReceiveStatus(own, kDevice, 0x61);
    // 0x0A000205 masked by 0xFFFFFF00 gives 0x0A000200, not the own 0x0A000100, so this device
    // lies outside every subnet.
    peer.ReceiveStatus(own, 0x0A000205);
    TickFor(OV5networkRuntime::kConfigInfoMs);
    EXPECT_TRUE(Announced().empty());
    // An address of 0 is how the network reports that no interface is chosen.
    EXPECT_EQ(Network().ChosenInterface().address, 0u);

    HearDevice();
    EXPECT_EQ(Network().ChosenInterface().broadcast, kBroadcast);
    TickFor(OV5networkRuntime::kConfigInfoMs);
    std::vector<FakeNetworkPeer::Sent> sent = Announced();
    // The announcement made at the first tick and the periodic one coincide here, leaving a single
    // packet over a full period.
    ASSERT_EQ(sent.size(), 1u) << "one every 5000 ms";
    EXPECT_EQ(sent[0].subCode, 1);
    EXPECT_EQ(sent[0].address, kBroadcast);

    // Without the device for 10000 ms the interface is forgotten, and the announcements stop.
    TickFor(OV5networkRuntime::kInterfaceHoldMs);
    EXPECT_EQ(Network().ChosenInterface().address, 0u);
    // This clears out announcements sent while the device was still remembered, so the check below
    // sees only what came after the interface was dropped.
    Announced();
    TickFor(2 * OV5networkRuntime::kConfigInfoMs);
    EXPECT_TRUE(Announced().empty());
}

TEST_F(RegistryServersTest, TheAnnouncementTellsIdentityImageNamePasswordsUserVersionAndUptime) {
    struct Case {
        const char* configPassword;
        const char* adminPassword;
        bool configFlag;
        bool adminFlag;
    };
    // Each row pairs the two passwords with the flag records expected, covering all four
    // combinations of empty and non-empty.
    for (const Case& row : {Case{"", "", false, false}, Case{"cfg", "", true, false}, Case{"", "adm", false, true},
                            Case{"cfg", "adm", true, true}}) {
        SCOPED_TRACE(std::string(row.configPassword) + "/" + row.adminPassword);
        config->CreateNew("Studio A", 48000, row.configPassword, row.adminPassword);
        HearDevice();
        // The image stamp set here is what record 3 must carry, read back big-endian.
        Runtime().UpdatedTimeStamp(0x2A3B4C5D);
        Announced();
        // The uptime is read before the ticks because the announcement goes out at the first of
        // them, well before the 2500 ms are over.
        const uint32_t uptime = Runtime().UptimeSeconds();
        // 2500 ms is half of a period, so only the at-next-tick announcement can fall inside it.
        TickFor(2500);
        std::vector<FakeNetworkPeer::Sent> sent = Announced();
        ASSERT_EQ(sent.size(), 1u) << "a new configuration, then a new image: announced within one tick";
        Records records = ReadRecords(sent[0].payload);
        EXPECT_EQ(sent[0].payload.back(), 0) << "a zero byte follows the records";
        EXPECT_EQ(records[1], LittleEndian64(config->Settings()->ConfigId()->GetValue()));
        EXPECT_EQ(BigEndian(records[2]), config->Settings()->MulticastAddress()->Get());
        EXPECT_EQ(BigEndian(records[3]), 0x2A3B4C5Du);
        EXPECT_EQ(records[4], Chars("Studio A"));
        EXPECT_EQ(records[5], Chars(OV5loginName()));
        EXPECT_EQ(records[6], Chars(jsCast<OV5versionInfo>(Node("VersionInfo"))->GetVersionInfoString()));
        // Tag 7 stands for the admin password and tag 8 for the configuration password, as in
        // Announcement::Payload. Each tag is present only when its password is non-empty.
        EXPECT_EQ(records.count(7) == 1, row.adminFlag);
        EXPECT_EQ(records.count(8) == 1, row.configFlag);
        if (row.adminFlag) {
            EXPECT_EQ(records[7], Bytes{1});
        }
        if (row.configFlag) {
            EXPECT_EQ(records[8], Bytes{1});
        }
        EXPECT_EQ(BigEndian(records[11]), uptime) << "the uptime in seconds when it was sent";
    }
    // A name longer than 400 characters is left out.
    Update(("{\"Settings\":{\"Name\":\"" + std::string(401, 'n') + "\"}}").c_str());
    // This forces a send at the next tick instead of waiting out the period, since a settings edit
    // alone is not shown to do so.
    config->NetworkRuntime().AnnounceAtNextTick();
    Tick();
    std::vector<FakeNetworkPeer::Sent> sent = Announced();
    ASSERT_EQ(sent.size(), 1u);
    // Only the name record is dropped; the rest of the announcement is still sent.
    EXPECT_EQ(ReadRecords(sent[0].payload).count(4), 0u);
}

TEST_F(RegistryServersTest, ANewOrAnotherLoadedConfigurationIsAnnouncedAtTheNextTick) {
    HearDevice();
    TickFor(OV5networkRuntime::kConfigInfoMs);
    // Clears the first configuration's announcements so that the count below holds only the new
    // one's.
    Announced();
    config->CreateNew("Next", 48000, "", "");
    HearDevice();
    // A single 100 ms tick is enough: a new configuration does not wait for the period.
    Tick();
    EXPECT_EQ(Announced().size(), 1u);

    // Loading this configuration's own text changes nothing on the network; another one is announced.
    jsStringBuffer text;
    // The configuration is serialised with every mask bit set, so it reloads as exactly the same
    // configuration and identifier.
    config->ConfigString(text, false, false, 0xFFFFFFFFu, nullptr);
    jsonHandler same;
    ASSERT_EQ(same.Parse(text.ToString().c_str()), 0);
    config->LoadConfig(same);
    Tick();
    // No announcement follows, because reloading the own text keeps the identifier.
    EXPECT_TRUE(Announced().empty());
    jsonHandler other;
    // The text identifier "00000000-00001234" is the 64-bit value 0x1234, so record 1 must read 34
    // 12 00 00 00 00 00 00.
    ASSERT_EQ(other.Parse("{\"Settings\":{\"configId\":\"00000000-00001234\",\"Name\":\"Loaded\"}}"), 0);
    config->LoadConfig(other);
    Tick();
    std::vector<FakeNetworkPeer::Sent> sent = Announced();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(ReadRecords(sent[0].payload)[1], LittleEndian64(0x1234));
}

TEST_F(RegistryServersTest, TheInterfacesAreRefreshedAndTheGroupsJoinedAgainEvery10Seconds) {
    // One tick short of the refresh interval, so neither the refresh nor the rejoin has happened
    // yet.
    TickFor(OV5networkRuntime::kInterfaceRefreshMs - 100);
    EXPECT_EQ(peer.udp->InterfaceRefreshes(), 0);
    Tick();
    EXPECT_EQ(peer.udp->InterfaceRefreshes(), 1);
    // The group rejoin happens on the same tick as the interface refresh.
    EXPECT_EQ(peer.udp->Rejoins(), 1);
}

// ---- hearing other servers ----

TEST_F(RegistryServersTest, AnotherConfigurationIsListedWhileItKeepsAnnouncingItself) {
    Announcement announcement;
    announcement.group = 0xEF010203;  // 239.1.2.3
    announcement.adminPassword = 1;
    // The tag is written with the value 0, and the flag reads 0: it is the value that counts, not
    // just whether the record is there.
    announcement.configPassword = 0;
    Hear(announcement);
    EXPECT_TRUE(peer.udp->IsMember(0xEF010203)) << "announced groups are joined";
    OV5otherConfig* other = Others()->FindOtherConfigByConfigId(kOtherConfig, false);
    ASSERT_NE(other, nullptr);
    // The list entry is keyed by its identifier, in the same text form as its configId child.
    EXPECT_STREQ(other->GetKey(), "11223344-55667788");
    EXPECT_EQ(other->FindChildByKey("configId")->Value(), "11223344-55667788");
    EXPECT_EQ(other->FindChildByKey("Name")->Value(), "Stage West");
    EXPECT_EQ(other->FindChildByKey("groupAddress")->Value(), "239.1.2.3");
    EXPECT_EQ(other->HasAdminPassword()->Get(), 1);
    EXPECT_EQ(other->HasConfigPassword()->Get(), 0);
    OV5client* client = Clients()->FindClientByIP(kServer);
    // Client type 1 and status 12 are what this announcement produces; the uptime record is what
    // makes the server a client here.
    ASSERT_NE(client, nullptr) << "a server of another configuration that tells its uptime is a client";
    EXPECT_EQ(client->GetClientType(), 1);
    EXPECT_EQ(client->GetStatus(), 12);
    EXPECT_EQ(client->HostName()->Value(), "host-b");

    // Heard again before 20 s are over it stays; then it goes. A password
    // flag the server no longer sends is a password it no longer has.
    TickFor(OV5otherConfig::kTimeToLiveMs - 100);
    announcement.adminPassword.reset();
    Hear(announcement);
    EXPECT_EQ(other->HasAdminPassword()->Get(), 0);
    // Counted from the second announcement: 19900 ms later it stays, and one more tick at 20000 ms
    // deletes it.
    TickFor(OV5otherConfig::kTimeToLiveMs - 100);
    EXPECT_FALSE(other->IsDeleted());
    Tick();
    EXPECT_TRUE(other->IsDeleted());

    // A value that is no group is not joined.
    announcement.group = 0x0A000001;
    Hear(announcement);
    EXPECT_FALSE(peer.udp->IsMember(0x0A000001));
}

TEST_F(RegistryServersTest, TheDocumentedAnnouncementReadsAsWritten) {
    // Identifier 0123456789ABCDEF, group 239.1.2.3, image 2A3B4C5D, name
    // "Studio", a configuration password, user "ops", version "5.0.0-4432",
    // up for 300 s.
    const Bytes payload = {0x81, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01, 0x41, 0xEF, 0x01,
                           0x02, 0x03, 0x41, 0x2A, 0x3B, 0x4C, 0x5D, 0x61, 'S',  't',  'u',  'd',
                           'i',  'o',  0x14, 0x01, 0x10, 0x35, 'o',  'p',  's',  0xA1, '5',  '.',
                           '0',  '.',  '0',  '-',  '4',  '4',  '3',  '2',  0x25, 0x01, 0x2C, 0x00};
    // Sent the same way Hear sends an Announcement, but with the bytes given directly.
    peer.ReceiveScrambled(0x68, 1, payload, kServer);
    OV5otherConfig* other = Others()->FindOtherConfigByConfigId(0x0123456789ABCDEFull, false);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->FindChildByKey("Name")->Value(), "Studio");
    EXPECT_EQ(other->FindChildByKey("groupAddress")->Value(), "239.1.2.3");
    EXPECT_EQ(other->HasConfigPassword()->Get(), 1);
    EXPECT_EQ(other->HasAdminPassword()->Get(), 0);
    OV5client* client = Clients()->FindClientByIP(kServer);
    ASSERT_NE(client, nullptr);
    // The host name comes from record 5 and the client version from record 6.
    EXPECT_EQ(client->HostName()->Value(), "ops");
    EXPECT_EQ(client->ClientVersion()->Value(), "5.0.0-4432");
    EXPECT_TRUE(peer.udp->IsMember(0xEF010203));

    // The same with tag 7 in place of tag 8: each packet sets both flags anew.
    Bytes adminOnly = payload;
    adminOnly[26] = 0x13;
    peer.ReceiveScrambled(0x68, 1, adminOnly, kServer);
    EXPECT_EQ(other->HasAdminPassword()->Get(), 1);
    EXPECT_EQ(other->HasConfigPassword()->Get(), 0);

    // The registry writes its own the same way.
    config->CreateNew("Studio", 48000, "pw", "");
    std::vector<unsigned char> own;
    {
        std::lock_guard<std::mutex> lock(config->ConfigMutex());
        // The bytes are built under the mutex, as the timer builds them before sending.
        own = Network().ConfigInformation();
    }
    const uint64_t id = config->Settings()->ConfigId()->GetValue();
    // The expected prefix repeats the leading header bytes of the received example: the identifier
    // little-endian, then the group address big-endian.
    Bytes expected = {0x81};
    for (unsigned char byte : LittleEndian64(id)) expected.push_back(byte);
    const uint32_t group = config->Settings()->MulticastAddress()->Get();
    expected.insert(expected.end(),
                    {0x41, static_cast<unsigned char>(group >> 24), static_cast<unsigned char>(group >> 16),
                     static_cast<unsigned char>(group >> 8), static_cast<unsigned char>(group)});
    ASSERT_GE(own.size(), expected.size());
    // Only the prefix is compared, since name, user, version and uptime vary from run to run. The
    // cast to long is for iterator arithmetic.
    EXPECT_EQ(Bytes(own.begin(), own.begin() + static_cast<long>(expected.size())), expected);
    Records records = ReadRecords(own);
    EXPECT_EQ(records[8], Bytes{1});
    EXPECT_EQ(records.count(7), 0u);
}

TEST_F(RegistryServersTest, MadeUpConfigurationsDoNotGrowTheListBeyondItsBound) {
    Announcement announcement;
    // The loop runs from 0 to kMaxConfigs inclusive, giving kMaxConfigs + 1 distinct identifiers,
    // one more than the bound.
    for (int n = 0; n <= OV5otherConfigs::kMaxConfigs; ++n) {
        announcement.configId = kOtherConfig + static_cast<uint64_t>(n);
        Hear(announcement);
    }
    // The extra one is refused, not swapped in for an older entry.
    EXPECT_EQ(Others()->ConfigCount(), OV5otherConfigs::kMaxConfigs);
    // Once one has gone, there is room again.
    TickFor(OV5otherConfig::kTimeToLiveMs);
    Others()->RemoveDeletedChildren();
    // The identifier heard here is the last one from the loop, the one refused before, and now it
    // is admitted.
    Hear(announcement);
    EXPECT_EQ(Others()->ConfigCount(), 1);
}

TEST_F(RegistryServersTest, OfServersRunningOneConfigurationTheOneRunningShorterFollows) {
    // 3000 ms gives the registry 3 s of uptime to compare against the announced one.
    TickFor(3000);
    Announcement announcement;
    announcement.configId = own;
    // One that has run shorter is not followed; neither while a whole-configuration operation runs.
    announcement.uptime = 2;
    Hear(announcement);
    EXPECT_FALSE(Network().IsMasterLink());
    announcement.uptime = 4;
    // While busy, even the longer-running server at 4 s is ignored.
    config->SetBusy(true);
    Hear(announcement);
    config->SetBusy(false);
    EXPECT_FALSE(Network().IsMasterLink());
    // Announcements that carry the own identifier are never added to the list of other
    // configurations.
    EXPECT_EQ(Others()->ConfigCount(), 0) << "the own configuration is not another one";

    Hear(announcement);
    EXPECT_TRUE(Network().IsMasterPending());
    EXPECT_FALSE(config->FollowsMaster()) << "not before the master has proved itself";
    // State/following reads 1 as soon as the master is pending, before FollowsMaster turns true.
    EXPECT_EQ(Int("State/following"), 1);
    ProvedItself();
    EXPECT_TRUE(Network().IsMasterLink());
    EXPECT_TRUE(config->FollowsMaster());
    OV5client* master = Clients()->GetMaster();
    ASSERT_NE(master, nullptr);
    // After the login, the followed server is the master in the clients list and sits at status
    // 12.
    EXPECT_EQ(master->GetIp(), kServer);
    EXPECT_EQ(master->GetStatus(), 12);
}

TEST_F(RegistryServersTest, AFollowerLeavesItsDevicesToTheMasterAndTellsItThatItIsAlive) {
    HearDevice();
    // A verified item of the own configuration, whose timers should stop while the registry
    // follows.
    auto* item = Network().AddChild(
        new OV5networkItem("00-11-22-33-44-55", kDevice, own, &Network(), OV5networkItemStatus::Verified));
    Announcement announcement;
    announcement.configId = own;
    Hear(announcement);
    ProvedItself();
    ASSERT_TRUE(Network().IsMasterLink());
    peer.TakeSent();
    {
        // The clients list soon mirrors the master's own, which does not hold
        // the master: the alive packets still go to the server followed.
        std::lock_guard<std::mutex> lock(config->ConfigMutex());
        // The master is removed from the clients list, to show that the alive packets are
        // addressed from the master link and not from that list.
        Clients()->RemoveByIp(kServer);
    }

    TickFor(OV5networkItem::kAliveMs + OV5networkRuntime::kConfigInfoMs);
    // A full alive period passes without the device being heard, yet the item is not taken
    // offline.
    EXPECT_EQ(item->Status(), OV5networkItemStatus::Verified) << "the items' timers do not run";
    std::vector<FakeNetworkPeer::Sent> sent = Announced();
    // Announced takes configuration-information packets, so this count is the alive packets alone.
    ASSERT_EQ(sent.size(), 8u) << "no announcements, one alive packet a second";
    for (const FakeNetworkPeer::Sent& alive : sent) {
        EXPECT_EQ(alive.subCode, 3);
        EXPECT_EQ(alive.address, kServer);
        ASSERT_EQ(alive.payload.size(), 16u) << "padded to a block";
        EXPECT_EQ(Bytes(alive.payload.begin(), alive.payload.begin() + 4), (Bytes{0x1C, 0x15, 0x01, 0x00}))
            << "tag 21 = 01, then the zero byte";
    }
    // Unknown devices are left to the master.
    peer.ReceiveStatus(0, 0x0A000107);
    TickFor(300);
    EXPECT_TRUE(peer.TakeSent(OV5packetType::Verify).empty());

    // The master link closes: after a hold-off of 5000 ms the items run again,
    // and the configuration is announced 4000 ms after the close.
    {
        std::lock_guard<std::mutex> lock(config->ConfigMutex());
        // Closed under the mutex, as the link does when it drops.
        Network().MasterClosed();
    }
    EXPECT_FALSE(config->FollowsMaster());
    EXPECT_EQ(Int("State/following"), 0);
    // The device is heard again so that an interface is chosen to announce on.
    HearDevice();
    TickFor(OV5networkRuntime::kConfigInfoAfterMasterMs);
    EXPECT_EQ(Announced().size(), 1u);
    // Counting from the close, this stops 100 ms before the hold-off ends, which HoldOff reports
    // as the 100 ms left.
    TickFor(OV5networkRuntime::kHoldOffAfterMasterMs - OV5networkRuntime::kConfigInfoAfterMasterMs - 100);
    EXPECT_EQ(Network().HoldOff(), 100);
    TickFor(OV5networkItem::kAliveMs);
    // Once the hold-off is over, the item's own timers run again, and the device that went unheard
    // takes it offline.
    EXPECT_EQ(item->Status(), OV5networkItemStatus::Offline);
}

TEST_F(RegistryServersTest, UntilTheMasterProvesItselfTheDevicesStayHereAndAFailedOneIsNotFollowedForAWhile) {
    HearDevice();
    Announcement announcement;
    announcement.configId = own;
    Hear(announcement);
    // A single announcement is enough to start following the server.
    ASSERT_TRUE(Network().IsMasterPending());
    // Anyone can announce itself: new devices are still verified here meanwhile.
    peer.TakeSent();
    peer.ReceiveStatus(0, 0x0A000107);
    // A Verify packet going out shows the devices are still handled here while the master is only
    // pending.
    EXPECT_FALSE(peer.TakeSent(OV5packetType::Verify).empty());

    // Its login fails (the link tells the registry, then closes).
    {
        std::lock_guard<std::mutex> lock(config->ConfigMutex());
        // The failure is reported before the close, the order the link uses, so the refusal is
        // recorded against kServer.
        Network().JoinClientFailed(kServer);
        Network().MasterClosed();
    }
    EXPECT_FALSE(Network().IsMasterPending());
    TickFor(OV5networkRuntime::kHoldOffAfterMasterMs);
    Hear(announcement);
    // The refusal outlasts the hold-off, so kServer is still refused after it.
    EXPECT_FALSE(Network().IsMasterPending()) << "refused for a while";
    // kServer + 1 is another server of the same configuration. The refusal names one address only,
    // so this one is followed.
    Hear(announcement, kServer + 1);
    EXPECT_TRUE(Network().IsMasterPending()) << "another server is followed";
    {
        std::lock_guard<std::mutex> lock(config->ConfigMutex());
        Network().MasterClosed();
    }
    // Together with the hold-off already passed, this reaches kRefusedMasterMs after the failure,
    // and the refusal expires.
    TickFor(OV5networkRuntime::kRefusedMasterMs - OV5networkRuntime::kHoldOffAfterMasterMs);
    Hear(announcement);
    EXPECT_TRUE(Network().IsMasterPending()) << "and followed again after the while";
}

TEST_F(RegistryServersTest, AMasterIsLetGoWhenItsLoginHangsOrItNoLongerAnnouncesItself) {
    Announcement announcement;
    announcement.configId = own;
    struct Case {
        const char* name;
        bool proved;
        int silentMs;
        const char* error;
    };
    for (const Case& row : {Case{"login hangs", false, OV5networkRuntime::kMasterLoginMs, "did not complete its login"},
                            Case{"master silent", true, OV5networkRuntime::kMasterSilenceMs, "is no longer heard"}}) {
        SCOPED_TRACE(row.name);
        sink.texts.clear();
        // Reset on each row so that the refusal left by the hung login of the first row does not
        // block the second row's Hear.
        Runtime().refusedMasterMs = 0;
        Hear(announcement);
        if (row.proved) ProvedItself();
        // Its announcements keep it followed, for as long as they come.
        TickFor(row.silentMs - 1000);
        Hear(announcement);
        // Proved, the master has been silent 100 ms short of the bound and is still followed.
        // Unproved, the login has taken (silentMs − 1000) + (silentMs − 100) ms, past its bound,
        // and has already been dropped.
        TickFor(row.silentMs - 100);
        if (row.proved) {
            EXPECT_TRUE(config->FollowsMaster());
        } else {
            EXPECT_FALSE(Network().IsMasterPending()) << "the login has its own bound";
        }
        TickFor(200);
        EXPECT_FALSE(Network().IsMasterPending());
        EXPECT_FALSE(config->FollowsMaster());
        EXPECT_EQ(Int("State/following"), 0);
        const std::vector<std::string> errors = Errors();
        ASSERT_FALSE(errors.empty());
        // Both ways of letting go report error code 6 on the Network path; only the text differs.
        EXPECT_NE(errors.back().find("\"errorCode\":6,\"path\":\"Network\""), std::string::npos) << errors.back();
        EXPECT_NE(errors.back().find(row.error), std::string::npos) << errors.back();
        TickFor(OV5networkRuntime::kHoldOffAfterMasterMs);
        Hear(announcement);
        // Only the row whose login hung leaves a refusal behind, so only the proved master is
        // followed again after the hold-off.
        EXPECT_EQ(Network().IsMasterPending(), row.proved) << "a master whose login hung is not followed again at once";
        std::lock_guard<std::mutex> lock(config->ConfigMutex());
        // The lock is released at the end of each iteration; closing here leaves the next row
        // starting with no master.
        Network().MasterClosed();
    }
}

TEST_F(RegistryServersTest, WhileFollowingTheIdentityIsTheMastersUnlessTheHoldOffRuns) {
    struct Case {
        bool following;
        int holdOffMs;
        bool renewed;
    };
    // Rows: not following renews the identifier on an edit; following keeps the master's
    // identifier; following during a hold-off renews it anyway.
    for (const Case& row : {Case{false, 0, true}, Case{true, 0, false}, Case{true, 1000, true}}) {
        SCOPED_TRACE(std::to_string(row.following) + "/" + std::to_string(row.holdOffMs));
        config->CreateNew("Show", 48000, "", "");
        const uint64_t before = config->Settings()->ConfigId()->GetValue();
        // These runtime fields are set directly, with no master link.
        Runtime().masterLink = row.following;
        Runtime().holdOffMs = row.holdOffMs;
        // The identifier is renewed on the sample-rate edit.
        Update(R"({"Settings":{"SampleRate":16000}})");
        EXPECT_EQ(config->Settings()->ConfigId()->GetValue() != before, row.renewed);
        EXPECT_EQ(config->FollowsMaster(), row.following);
        // Restored so the next row and the fixture's destructor start with no master.
        Runtime().masterLink = false;
        Runtime().holdOffMs = 0;
    }
}

TEST_F(RegistryServersTest, AnAlivePacketKeepsASlaveOnline) {
    OV5client* slave = Clients()->AddClient(kServer, "slave-host");
    slave->ClientType()->SetInt(OV5client::kSlave);
    slave->SetStatus(OV5client::kOnline);
    // After a full timeout without word from it, the slave's status falls to -1.
    TickFor(OV5client::kTimeOutMs);
    EXPECT_EQ(slave->GetStatus(), -1);
    Announcement alive;
    alive.alive = true;
    // The alive packet from kServer brings the slave back to status 12 and restarts its timeout
    // from the full value.
    Hear(alive);
    EXPECT_EQ(slave->GetStatus(), 12);
    EXPECT_EQ(slave->TimeOut(), OV5client::kTimeOutMs);
}

// ---- state that outlives a new configuration ----

TEST_F(RegistryServersTest, UptimeInterfaceAndFoundDevicesCarryOverToANewConfiguration) {
    HearDevice();
    // Fifteen ticks of 100 ms give 1500 ms, one whole second of uptime.
    TickFor(1500);
    // The foreign configuration identifier makes this device unknown, so it goes on the found
    // list.
    peer.ReceiveStatus(kOtherConfig, 0x0A000107);     // an unknown device: in the found list
    config->CreateNew("Replacement", 48000, "", "");  // a new "Network" node
    // Uptime is not reset by the new configuration: it still reads 1 s.
    EXPECT_EQ(Runtime().UptimeSeconds(), 1u);
    EXPECT_EQ(Network().ChosenInterface().address, kOwnAddress);
    peer.TakeSent();
    // A single tick sends both the announcement of the new configuration and a packet of type 0x6B
    // to the device found earlier.
    Tick();
    // The new configuration is announced on the interface chosen before, and
    // the device found before is still asked.
    std::vector<FakeNetworkPeer::Sent> sent = peer.TakeSent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].type, 0x68);
    EXPECT_EQ(ReadRecords(sent[0].payload)[1], LittleEndian64(config->Settings()->ConfigId()->GetValue()));
    EXPECT_EQ(sent[1].type, 0x6B);
    EXPECT_EQ(sent[1].address, 0x0A000107u);
    TickFor(400);
    // 1500 + 100 + 400 = 2000 ms, so the carried-over uptime reaches 2 s.
    EXPECT_EQ(Runtime().UptimeSeconds(), 2u);
}

// ---- saved items ----

TEST_F(RegistryServersTest, SavedItemsAreCreatedNotHeardYetAndOnlyAMasterDeletesThem) {
    // The status, badge and keys children belong to the registry node itself, and the item's own
    // status of 12 is given to test that it is ignored.
    Update(
        "{\"Network\":{\"02-00-00-00-00-01\":{\"Name\":\"Desk\",\"status\":12},\"status\":5,\"badge\":3,"
        "\"keys\":[\"x\"]}}");
    OV5networkItem* item = Network().FindItemByMacAddress("02-00-00-00-00-01");
    ASSERT_NE(item, nullptr);
    // The status in the text is overridden: a loaded item starts as Saved until this server hears
    // it.
    EXPECT_EQ(item->Status(), OV5networkItemStatus::Saved) << "not heard by this server yet";
    EXPECT_EQ(item->FindChildByKey("Name")->Value(), "Desk");
    EXPECT_EQ(Network().ItemCount(), 1) << "the registry's own children are not items";
    EXPECT_EQ(Int("Footer/Network/total"), 1);

    // A null value asks for deletion, and it is ignored while not following a master.
    Update("{\"Network\":{\"02-00-00-00-00-01\":null}}");
    EXPECT_FALSE(item->IsDeleted()) << "only a master deletes items";
    Runtime().masterLink = true;
    Update("{\"Network\":{\"02-00-00-00-00-01\":null}}");
    EXPECT_TRUE(item->IsDeleted());
    Runtime().masterLink = false;
}

// ---- discovery ----

TEST_F(RegistryServersTest, ADiscoveredClientIsListedByItsNameCutTo19Characters) {
    auto fake = std::make_unique<FakeUdpSocket>();
    FakeUdpSocket* udp = fake.get();
    OV5discoverySocket discovery(std::move(fake));
    discovery.SetHandler(&config->DiscoveryClients());
    // The payload is 30 characters long, and the client is listed under the first 19 of them.
    const std::string text = "{\"type\":\"[serverIP] request\",\"payload\":\"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123\"}";
    discovery.HandlePacket(Bytes(text.begin(), text.end()), kServer);
    ASSERT_EQ(udp->Sent().size(), 1u);
    EXPECT_EQ(udp->Sent()[0].data.size(), 46u);
    EXPECT_EQ(udp->Sent()[0].address, kServer);
    OV5client* client = Clients()->FindClientByIP(kServer);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->HostName()->Value(), "ABCDEFGHIJKLMNOPQRS");
    EXPECT_EQ(client->GetClientType(), 3);
    EXPECT_EQ(client->GetStatus(), 12);
    // Heard again, the same client.
    discovery.HandlePacket(Bytes(text.begin(), text.end()), kServer);
    EXPECT_EQ(Clients()->GetListCount(), 1);
    // Made-up senders and names do not grow the list beyond its bound; they are still answered.
    for (int n = 0; n < OV5clients::kMaxHeardClients + 5; ++n) {
        const std::string named = "{\"payload\":\"client " + std::to_string(n) + "\"}";
        discovery.HandlePacket(Bytes(named.begin(), named.end()), 0x0A100000u + static_cast<uint32_t>(n));
    }
    EXPECT_EQ(Clients()->GetListCount(), OV5clients::kMaxHeardClients);
    // Every packet is answered, including those refused a place in the list: the first two plus
    // kMaxHeardClients + 5.
    EXPECT_EQ(udp->Sent().size(), 2u + OV5clients::kMaxHeardClients + 5);
}

TEST_F(RegistryServersTest, TheDiscoveryThreadWaitsForTheConfigurationMutex) {
    auto fake = std::make_unique<FakeUdpSocket>();
    FakeUdpSocket* udp = fake.get();
    OV5discoverySocket discovery(std::move(fake));
    discovery.SetHandler(&config->DiscoveryClients());
    // Starts the receive thread on the fake socket.
    ASSERT_TRUE(discovery.Initialize());
    const std::string text = "{\"payload\":\"Console\"}";
    // The thread waits in the socket (past its look at the hold, which takes the mutex too).
    ASSERT_TRUE(udp->WaitFor([](FakeUdpSocket& socket) { return socket.ReceiveCalls() >= 1; }));
    {
        std::lock_guard<std::mutex> lock(config->ConfigMutex());
        // The packet is delivered while the test holds the mutex that the handler needs.
        udp->Deliver(Bytes(text.begin(), text.end()), kServer);
        // Taken by the receive thread, which now waits for the mutex: the
        // list is not touched and nothing is answered while it is held here.
        ASSERT_TRUE(udp->WaitFor([](FakeUdpSocket& socket) { return socket.Pending() == 0; }));
        EXPECT_TRUE(udp->Sent().empty());
        EXPECT_EQ(Clients()->FindClientByIP(kServer), nullptr);
    }
    // After the mutex is released, the thread handles the packet; the wait lasts until it is fully
    // processed.
    ASSERT_TRUE(udp->WaitUntilDrained());
    // The thread is stopped before the list is read, so the check does not race its handler.
    discovery.Stop();
    EXPECT_NE(Clients()->FindClientByIP(kServer), nullptr);
}
