// Wireless pools, access points and clients: reading and programming an
// access point's pool data with time passed in by hand, radio part numbers,
// membership and regions, warnings, deleting, and clients on USB and on the
// network.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ConfigFixture.h"
#include "NetworkConfig.h"
#include "OV5dectId.h"
#include "OV5device.h"
#include "OV5deviceFamilies.h"
#include "OV5devices.h"
#include "OV5networkRuntime.h"
#include "OV5poolData.h"
#include "OV5wireless.h"
#include "OVtlv.h"
#include "jsValues.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Tests for the wireless pool model of NetworkConfig, driven entirely by hand. Antennas are
// created as devices, and their access points receive answers through OnDeviceData. Tick advances
// the wireless timers by a chosen number of milliseconds. RecordingSink captures every command an
// access point sends, and TakeSent turns the capture into "read/program offset +length" texts so
// whole timelines can be compared. Errors come back as JSON texts from the fixture's message sink
// and are filtered by code. Tests that rebuild config in a loop must reattach the message sink and
// the command link before creating any device.
constexpr unsigned kAntenna = 898;
constexpr unsigned kBeltpackZ = 321;
// A PARI of class B (up to 250 radio part numbers) and one of class A (up to 7).
constexpr uint64_t kPariB = 0x1000000008;
constexpr uint64_t kPariA = 0x0012345600;

using Strings = std::vector<std::string>;

// One captured command: the key of the access point that sent it, the command code, and its
// payload, whose first two bytes TakeSent reads as a little-endian offset.
struct Sent {
    std::string accessPoint;
    unsigned command;
    Bytes data;
};

// Records what access points send to their devices.
class RecordingSink : public OV5wirelessCommandSink {
public:
    // Always returns true, so no send is ever reported to the access point as failed; the payload
    // is stored by value in the record.
    bool SendToDevice(OV5wirelessAccessPoint& accessPoint, unsigned command, const Bytes& data) override {
        sent.push_back({accessPoint.GetKey(), command, data});
        return true;
    }
    // Kept in sending order until TakeSent or a test clears it.
    std::vector<Sent> sent;
};

// A DECT beltpack on USB.
class FakeBeltpack : public OV5usbDectBeltpack {
public:
    // Counts calls, so ClientProgrammingNeedsUsb can tell whether a program request reached the
    // beltpack.
    void StartProgramming() override { ++programmings; }
    // Reports whatever the test last set; with it true the client's pool status reads 7.
    bool ProgrammingPending() override { return pending; }
    int programmings = 0;
    bool pending = false;
};

// Low byte first, and only the low 16 bits are kept: 130 gives {0x82, 0x00} and 0xFFFE gives
// {0xFE, 0xFF}.
Bytes LE16(unsigned v) { return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)}; }
// Takes its first argument by value, so it can append and return without touching the caller's
// vector; used to put a two-byte offset in front of a payload.
Bytes Join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Name and PARI are always marked present, and the timestamp only when stamp is nonzero, so
// passing 0 builds data with no timestamp.
OV5_POOL_DATA PoolData(uint64_t pari, const std::string& name, OV_TIMESTAMP stamp,
                       std::vector<OV5_POOL_ACCESS_POINT> aps = {}, std::vector<OV5_POOL_CLIENT> clients = {}) {
    OV5_POOL_DATA data;
    data.hasName = true;
    data.name = name;
    data.hasPari = true;
    data.pari = pari;
    data.hasTimestamp = stamp != 0;
    data.timestamp = stamp;
    data.accessPoints = std::move(aps);
    data.clients = std::move(clients);
    return data;
}

// The buffer is sized to kOV5poolDataCapacity before encoding, then shrunk to the length
// OV5EncodePoolData returns.
Bytes Encode(const OV5_POOL_DATA& data) {
    Bytes out(kOV5poolDataCapacity);
    out.resize(OV5EncodePoolData(data, out));
    return out;
}

// Fixture whose link records every command sent by the access points of the current config.
class WirelessTest : public ConfigFixtureOf<NetworkConfig> {
protected:
    // The link is attached to the access point collection of the config that exists at
    // construction; tests that make a new config must attach it again.
    WirelessTest() { AccessPoints()->SetCommandSink(&link); }

    // The lookup by node name runs on every call, so these accessors follow config after it is
    // replaced or cleared.
    OV5wirelessPools* Pools() { return jsCast<OV5wirelessPools>(Node("WirelessPools")); }
    OV5wirelessAccessPoints* AccessPoints() { return jsCast<OV5wirelessAccessPoints>(Node("WirelessAccessPoints")); }
    OV5wirelessClients* Clients() { return jsCast<OV5wirelessClients>(Node("WirelessClients")); }

    // An antenna on the network, connected, whose access point has begun its read.
    OV5wirelessAccessPoint* Antenna(unsigned id) {
        // Creating the device is what creates its access point, which FindAccessPoint then returns
        // under the same id.
        OV5device* device = config->Devices()->CreateDeviceByType(kAntenna, id, nullptr);
        EXPECT_NE(device, nullptr);
        // Badge 0 is the state that AccessPointsThatGoLeaveTheirPools treats as connected; there,
        // setting 1 lets a delete through.
        device->Badge()->SetInt(0);
        OV5wirelessAccessPoint* ap = AccessPoints()->FindAccessPoint(id);
        EXPECT_NE(ap, nullptr);
        // Picking up the connection starts the read cycle; status 10 is the state before any read
        // has been sent.
        ap->UpdateStatus();
        return ap;
    }
    // An antenna that has read `data` (its read answered in one piece).
    // Unless `data` lists it, it is listed with radio part number 1.
    OV5wirelessAccessPoint* AntennaWith(unsigned id, OV5_POOL_DATA data) {
        OV5wirelessAccessPoint* ap = Antenna(id);
        // A record with radio part number 1 and type 898 is added only when none has this id, so
        // the access point always finds itself in the data.
        if (std::none_of(data.accessPoints.begin(), data.accessPoints.end(),
                         [id](const OV5_POOL_ACCESS_POINT& r) { return r.deviceId == id; }))
            data.accessPoints.push_back({"A", 1, 898, id});
        const Bytes bytes = Encode(data);
        // No Tick has run, so this answer at offset 0 arrives before any request; it carries the
        // whole encoding in one piece.
        Answer(ap, kOV5poolReadCommand, Join(LE16(0), bytes));
        // The closing answer is just the two-byte total length, the same shape that ends the read
        // in ReadingFollowsItsTimeline.
        Answer(ap, kOV5poolReadCommand, LE16(static_cast<unsigned>(bytes.size())));
        EXPECT_FALSE(ap->ReadPending());
        return ap;
    }
    // The errors with that code.
    Strings ErrorsWith(int code) {
        Strings out;
        // Errors() comes from the fixture and is read fresh on each call.
        for (const std::string& e : Errors())
            if (e.find("\"errorCode\":" + std::to_string(code) + ",") != std::string::npos) out.push_back(e);
        return out;
    }
    // The network tick, as the registry runs it.
    void Tick(unsigned ms) { OV5RunWirelessTimers(Node("Network"), ms); }
    void Answer(OV5wirelessAccessPoint* ap, unsigned command, const Bytes& data) {
        // The length is cast to unsigned, which is the form OnDeviceData takes.
        ap->OnDeviceData(command, data.data(), static_cast<unsigned>(data.size()));
    }
    // Sent commands as "command offset +length" texts, and forgotten.
    std::vector<std::string> TakeSent() {
        std::vector<std::string> out;
        for (const Sent& s : link.sent) {
            // A payload shorter than two bytes shows offset 0xFFFFFFFF and length +0. Every
            // command other than the read command is labelled "program". For example, a 66-byte
            // program payload starting {0x40, 0x00} reads "program 64 +64".
            const unsigned offset = s.data.size() >= 2 ? s.data[0] | s.data[1] << 8 : 0xFFFFFFFF;
            out.push_back((s.command == kOV5poolReadCommand ? "read " : "program ") + std::to_string(offset) + " +" +
                          std::to_string(s.data.size() >= 2 ? s.data.size() - 2 : 0));
        }
        link.sent.clear();
        return out;
    }
    std::vector<int> Rpns(const std::vector<OV5wirelessAccessPoint*>& aps) {
        std::vector<int> rpns;
        for (auto* ap : aps) rpns.push_back(ap->RadioPartNumber()->Get());
        return rpns;
    }
    // Builds the key text used in the error paths that tests expect, as with "00000070" for id
    // 0x70.
    static std::string Key(unsigned id) { return OV5device::CreateKey(id); }

    RecordingSink link;
};

// ---- reading ----

TEST_F(WirelessTest, ReadingFollowsItsTimeline) {
    // Right after connecting, before any request has been sent.
    OV5wirelessAccessPoint* ap = Antenna(0x70);
    EXPECT_EQ(ap->PoolStatus()->Get(), 10);
    const Bytes data = Encode(
        PoolData(kPariB, "Stage", 0x04C41000, {{"Antenna 1", 1, 898, 0x70}}, {{"Anna", 0x0102030405, 321, 0x1211}}));
    // The data must exceed 64 bytes so that it can be answered in two pieces.
    ASSERT_GT(data.size(), 64u);

    // The first request goes out at 2000 ms: none at 1900, one at 2000. "+0" because a read
    // request carries only its offset.
    Tick(1900);
    EXPECT_EQ(TakeSent(), Strings{});
    Tick(100);
    EXPECT_EQ(TakeSent(), Strings{"read 0 +0"});
    // Unanswered: repeated every 500 ms.
    Tick(499);
    EXPECT_EQ(TakeSent(), Strings{});
    Tick(1);
    EXPECT_EQ(TakeSent(), Strings{"read 0 +0"});
    // A piece: the next request follows in 200 ms from the new offset.
    Answer(ap, kOV5poolReadCommand, Join(LE16(0), Bytes(data.begin(), data.begin() + 64)));
    Tick(200);
    EXPECT_EQ(TakeSent(), Strings{"read 64 +0"});
    // An answer for another offset: asked again in 500 ms.
    Answer(ap, kOV5poolReadCommand, Join(LE16(0), Bytes(data.begin(), data.begin() + 64)));
    Tick(499);
    EXPECT_EQ(TakeSent(), Strings{});
    Tick(1);
    EXPECT_EQ(TakeSent(), Strings{"read 64 +0"});
    // The rest of the data, from offset 64 to the end, arrives in one piece.
    Answer(ap, kOV5poolReadCommand, Join(LE16(64), Bytes(data.begin() + 64, data.end())));
    // The length-only answer ends the read once the pieces cover that length.
    Answer(ap, kOV5poolReadCommand, LE16(static_cast<unsigned>(data.size())));

    // The data read makes a pool of its PARI, named as it says, with the access point in it.
    OV5wirelessPool* pool = Pools()->FindPoolByPari(kPariB);
    ASSERT_NE(pool, nullptr);
    // The pool key is the PARI written as hex text.
    EXPECT_STREQ(pool->GetKey(), "1000000008");
    EXPECT_EQ(pool->NameText(), "Stage");
    // Class B gives connection type 2; the class A pool in AccessPointsThatGoLeaveTheirPools has
    // 0.
    EXPECT_EQ(pool->ConnectionType(), 2);
    EXPECT_EQ(ap->GetPool(), pool);
    EXPECT_EQ(ap->RadioPartNumber()->Get(), 1);
    EXPECT_EQ(ap->PoolData()->NameText(), "Stage");
    EXPECT_EQ(ap->PoolStatus()->Get(), 0);
    // The access point's PARI is the pool's with its radio part number 1 set in the low bits.
    EXPECT_EQ(ap->GetPari(), kPariB | 1);
    // After a complete read no further request goes out, even 5000 ms later.
    Tick(5000);
    EXPECT_EQ(TakeSent(), Strings{});
}

TEST_F(WirelessTest, ReadingFailsAfterTenAttemptsOrTooMuchData) {
    struct Case {
        const char* what;
        bool overflow;
    };
    // Each case starts from a new config, so the message sink and command link are attached again.
    for (const Case c : {Case{"no answer", false}, Case{"more than the buffer", true}}) {
        config = std::make_unique<NetworkConfig>();
        config->SetMessageSink(&sink);
        sink.texts.clear();
        AccessPoints()->SetCommandSink(&link);
        OV5wirelessAccessPoint* ap = AntennaWith(0x70, PoolData(kPariB, "Kept", 0x04C41000));
        // A new read starts over a read that has already succeeded.
        ASSERT_TRUE(ap->StartRead());
        // 2000 ms sends the first request of the new read.
        Tick(2000);
        if (c.overflow) {
            // Every piece is 120 bytes, sent at consecutive offsets.
            const Bytes piece(120, 0x11);
            // Pieces are sent as long as they end within the capacity, which fills the buffer up
            // to the largest multiple of 120 that fits.
            for (unsigned offset = 0; offset + 120 <= kOV5poolDataCapacity; offset += 120)
                Answer(ap, kOV5poolReadCommand, Join(LE16(offset), piece));
            EXPECT_TRUE(ErrorsWith(14).empty()) << c.what;
            // The next offset is that multiple, so this piece ends beyond the capacity. With a
            // capacity of 1000, for example, accepted pieces end at 960, and this one would run
            // from 960 to 1080.
            const unsigned offset = kOV5poolDataCapacity / 120 * 120;
            Answer(ap, kOV5poolReadCommand, Join(LE16(offset), piece));
        } else {
            // The request at 2000 ms plus nine repeats makes ten; on the tenth 500 ms timeout the
            // read gives up instead of sending an eleventh.
            for (int i = 0; i < 10; ++i) Tick(500);
            EXPECT_EQ(TakeSent().size(), 10u) << c.what;
        }
        EXPECT_EQ(ErrorsWith(14),
                  Strings{R"({"errorCode":14,"path":"WirelessAccessPoints.00000070","msg":"Reading failed"})"})
            << c.what;
        // The pool data it had stays.
        EXPECT_EQ(ap->PoolData()->NameText(), "Kept") << c.what;
        // In both cases the failed read is over, not left waiting.
        EXPECT_FALSE(ap->ReadPending()) << c.what;
        link.sent.clear();
    }
}

TEST_F(WirelessTest, SecondAccessPointOfAPariJoinsItsPool) {
    // Both reads carry the same PARI, so the second access point goes into the pool the first one
    // made.
    OV5wirelessAccessPoint* first = AntennaWith(0x70, PoolData(kPariB, "Stage", 0x04C41000));
    OV5wirelessAccessPoint* second = AntennaWith(0x71, PoolData(kPariB, "Stage", 0x04C41000));
    ASSERT_NE(first->GetPool(), nullptr);
    EXPECT_EQ(first->GetPool(), second->GetPool());
    EXPECT_EQ(Pools()->Pools().size(), 1u);
    EXPECT_EQ(first->GetPool()->AccessPointMembers()->Count(), 2u);
}

TEST_F(WirelessTest, UnknownMembersOfReadDataAreCreated) {
    // The data lists a second access point (0x90, type 899) and a client that no device has
    // created yet.
    AntennaWith(0x70, PoolData(kPariB, "Stage", 0x04C41000, {{"Antenna 1", 1, 898, 0x70}, {"Far", 2, 899, 0x90}},
                               {{"Anna", 0x0102030405, 321, 0x1211}}));
    // The access point for 0x90 is created from its record alone, with the name and radio part
    // number given there.
    OV5wirelessAccessPoint* far = AccessPoints()->FindAccessPoint(0x90);
    ASSERT_NE(far, nullptr);
    EXPECT_EQ(far->NameText(), "Far");
    EXPECT_EQ(far->RadioPartNumber()->Get(), 2);
    OV5wirelessClient* client = Clients()->FindClientByIpui(0x0102030405);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->Id(), 0x1211u);
    // The client is put in the same pool as the members read with it.
    EXPECT_EQ(client->GetPool(), far->GetPool());
    EXPECT_EQ(far->GetPool()->ClientMembers()->Count(), 1u);
}

// ---- radio part numbers ----

TEST_F(WirelessTest, ProgrammingGivesTheLowestFreeRadioPartNumber) {
    struct Case {
        const char* what;
        uint64_t pari;
        std::vector<uint8_t> taken;
        uint8_t own;
        int expected;  // -1: none free
    };
    // Each case lists the radio part numbers held by other members, the access point's own number
    // before programming, and the number it should end up with.
    const Case cases[] = {
        {"a gap", kPariB, {1, 2, 4}, 0, 3},
        {"its own is kept", kPariB, {1, 2, 4}, 9, 9},
        {"a taken one is replaced", kPariB, {1, 2}, 2, 3},
        {"class A stops at 7", kPariA, {1, 2, 3}, 9, 4},
        {"class A full", kPariA, {1, 2, 3, 4, 5, 6, 7}, 0, -1},
    };
    unsigned id = 0x100;
    for (const Case& c : cases) {
        sink.texts.clear();
        // Adding id << 8 gives every case its own PARI, so it builds a new pool and earlier cases'
        // access points take no numbers. The first case, for example, uses kPariB + 0x10000.
        const uint64_t pari = c.pari + (id << 8);
        std::vector<OV5_POOL_ACCESS_POINT> records;
        // Each taken number goes to a fresh device id; the access point's own id comes after them.
        for (uint8_t rpn : c.taken) records.push_back({"AP", rpn, 898, ++id});
        const unsigned own = ++id;
        OV5wirelessAccessPoint* ap = AntennaWith(own, PoolData(pari, "P", 0, records));
        // AntennaWith had listed this access point with number 1, so this overrides it. A 0 here
        // leaves the number to be picked, as in the "a gap" case.
        ap->RadioPartNumber()->SetInt(c.own);
        ap->SetupForProgram();
        if (c.expected < 0) {
            // With none free, the number is left as it was and error 11 is raised on the access
            // point.
            EXPECT_EQ(ap->RadioPartNumber()->Get(), c.own) << c.what;
            EXPECT_EQ(ErrorsWith(11), Strings{R"({"errorCode":11,"path":"WirelessAccessPoints.)" + Key(own) +
                                              R"(","msg":"No RPN available"})"})
                << c.what;
        } else {
            EXPECT_EQ(ap->RadioPartNumber()->Get(), c.expected) << c.what;
            EXPECT_TRUE(ErrorsWith(11).empty()) << c.what;
        }
    }
}

// ---- programming ----

TEST_F(WirelessTest, ProgrammingSendsChunksAndCompletes) {
    OV5wirelessAccessPoint* ap =
        AntennaWith(0x70, PoolData(kPariB, "Stage", 0x04C41000, {{"Antenna 1", 1, 898, 0x70}}));
    OV5wirelessPool* pool = ap->GetPool();
    ASSERT_NE(pool, nullptr);
    // A name that makes the pool data 130 bytes.
    pool->Name()->SetString(std::string(90, 'S').c_str());
    // 130 bytes means two full 64-byte chunks and one of 2 bytes.
    ASSERT_EQ(Encode(pool->ToRecord()).size(), 130u);
    // Lets the reading activity run out before programming starts, and the sends made so far are
    // then dropped.
    Tick(5000);
    link.sent.clear();

    pool->FindChildByKey("Program")->SetInt(1);
    // "Program" reads back 0 at once; the request itself waits for the next 250 ms tick.
    EXPECT_EQ(pool->FindChildByKey("Program")->GetInt(-1), 0);
    Tick(250);  // "Program" takes effect
    // Status 6 while programming is pending.
    EXPECT_EQ(ap->PoolStatus()->Get(), 6);
    EXPECT_EQ(TakeSent(), Strings{});
    // The first chunk goes out 200 ms after programming begins.
    Tick(200);
    EXPECT_EQ(TakeSent(), Strings{"program 0 +64"});
    // Unanswered: the same chunk again 500 ms later.
    Tick(500);
    EXPECT_EQ(TakeSent(), Strings{"program 0 +64"});
    // An answer is the echoed offset followed by a result; result 1 means go on, and the next
    // chunk follows in 200 ms.
    Answer(ap, kOV5poolProgramCommand, Join(LE16(0), LE16(1)));
    Tick(200);
    EXPECT_EQ(TakeSent(), Strings{"program 64 +64"});
    // Offset 0 is answered again while the chunk at 64 is awaited, so it is ignored and the chunk
    // at 64 is repeated after 500 ms.
    Answer(ap, kOV5poolProgramCommand, Join(LE16(0), LE16(1)));  // stale
    Tick(500);
    EXPECT_EQ(TakeSent(), Strings{"program 64 +64"});
    Answer(ap, kOV5poolProgramCommand, Join(LE16(64), LE16(1)));
    Tick(200);
    EXPECT_EQ(TakeSent(), Strings{"program 128 +2"});
    Answer(ap, kOV5poolProgramCommand, Join(LE16(128), LE16(1)));
    Tick(200);
    // After the last data byte an empty chunk at offset 130 is sent.
    EXPECT_EQ(TakeSent(), Strings{"program 130 +0"});
    // Result 0 at the final offset completes programming with no error.
    Answer(ap, kOV5poolProgramCommand, Join(LE16(130), LE16(0)));
    EXPECT_FALSE(ap->ProgramPending());
    Tick(5000);
    EXPECT_EQ(TakeSent(), Strings{});
    EXPECT_TRUE(Errors().empty());
    EXPECT_NE(ap->PoolStatus()->Get(), 6);
}

TEST_F(WirelessTest, ProgrammingFailures) {
    struct Case {
        const char* what;
        // Answers are fed after the first chunk has been sent.
        std::vector<Bytes> answers;  // after the first chunk
        unsigned ticks;              // of 500 ms after that
        std::string error;
        bool readsAfter;
    };
    const Case cases[] = {
        {"result 0 before the end",
         {Join(LE16(0), LE16(0))},
         0,
         R"({"errorCode":0,"path":"WirelessAccessPoints.00000070","msg":"Programming failed"})",
         false},
        {"no answer", {}, 10, R"({"errorCode":13,"path":"WirelessAccessPoints.00000070","msg":""})", false},
        {"the device asks to be read", {Join(LE16(0xFFFE), LE16(0))}, 0, "", true},
    };
    for (const Case& c : cases) {
        config = std::make_unique<NetworkConfig>();
        config->SetMessageSink(&sink);
        sink.texts.clear();
        AccessPoints()->SetCommandSink(&link);
        OV5wirelessAccessPoint* ap = AntennaWith(0x70, PoolData(kPariB, "Stage", 0, {{"A", 1, 898, 0x70}}));
        // 5000 ms lets reading settle; then 250 ms applies "Program" and 200 ms more sends the
        // first chunk, which is cleared.
        Tick(5000);
        ap->FindChildByKey("Program")->SetInt(1);
        Tick(250);
        Tick(200);
        link.sent.clear();
        for (const Bytes& answer : c.answers) Answer(ap, kOV5poolProgramCommand, answer);
        for (unsigned i = 0; i < c.ticks; ++i) Tick(500);
        // Every case ends with programming no longer pending.
        EXPECT_FALSE(ap->ProgramPending()) << c.what;
        EXPECT_EQ(Errors(), c.error.empty() ? Strings{} : Strings{c.error}) << c.what;
        EXPECT_EQ(ap->ReadPending(), c.readsAfter) << c.what;
    }
}

TEST_F(WirelessTest, ProgrammingRefusals) {
    // In two pools.
    OV5wirelessAccessPoint* ap = AntennaWith(0x70, PoolData(kPariB, "Stage", 0));
    // The key is the PARI written as text; 2 is the connection type, the same value the class B
    // pool read in ReadingFollowsItsTimeline reports.
    OV5wirelessPool* other = Pools()->CreatePool("2000000008", 2, 0);
    // The access point now belongs to two pools, so its "Program" is refused with error 12 on the
    // next tick.
    ASSERT_TRUE(other->AddAccessPoint(ap));
    Tick(5000);
    ap->FindChildByKey("Program")->SetInt(1);
    Tick(250);
    EXPECT_EQ(
        ErrorsWith(12),
        Strings{R"({"errorCode":12,"path":"WirelessAccessPoints.00000070","msg":"Item is in more than one pool"})"});
    EXPECT_FALSE(ap->ProgramPending());

    // More clients than a class-A pool takes: nothing is programmed.
    sink.texts.clear();
    std::vector<OV5_POOL_CLIENT> clients;
    // Five clients in a class A pool.
    for (unsigned i = 1; i <= 5; ++i) clients.push_back({"C", i, 321, 0x2000 + i});
    OV5wirelessAccessPoint* crowded = AntennaWith(0x80, PoolData(kPariA, "A", 0, {{"A", 1, 898, 0x80}}, clients));
    Tick(5000);
    link.sent.clear();
    crowded->FindChildByKey("Program")->SetInt(1);
    Tick(250);
    // This crowded pool is refused before anything is sent, with error 11 raised on the access
    // point's poolData path.
    EXPECT_FALSE(crowded->ProgramPending());
    EXPECT_EQ(TakeSent(), Strings{});
    EXPECT_EQ(
        ErrorsWith(11),
        Strings{
            R"({"errorCode":11,"path":"WirelessAccessPoints.00000080.poolData","msg":"Max accesspoints overflowed"})"});
}

// ---- membership, regions, warnings ----

TEST_F(WirelessTest, RegionsMustAgree) {
    OV5wirelessAccessPoint* ap = AntennaWith(0x70, PoolData(kPariB, "Stage", 0));
    // The access point's region is set before the client is offered to its pool.
    ap->SetDectRegion(1);
    OV5wirelessPool* pool = ap->GetPool();
    OV5wirelessClient* client = Clients()->CreateClient(0x1211, kBeltpackZ, "", "Anna", nullptr);
    client->SetDectRegion(2);
    // A client whose region differs is refused, and error 15 is raised on the pool's client array.
    EXPECT_FALSE(pool->AddClient(client));
    EXPECT_EQ(
        ErrorsWith(15),
        Strings{
            R"({"errorCode":15,"path":"WirelessPools.1000000008.WirelessClientsArray","msg":"Dect regions do not match"})"});
    client->SetDectRegion(1);
    EXPECT_TRUE(pool->AddClient(client));
    // Regions that disagree within a pool stop its programming.
    client->SetDectRegion(3);
    sink.texts.clear();
    pool->FindChildByKey("Program")->SetInt(1);
    EXPECT_EQ(ErrorsWith(15),
              Strings{R"({"errorCode":15,"path":"WirelessPools.1000000008","msg":"Dect regions do not match"})"});
}

TEST_F(WirelessTest, MemberListsHoldAHundred) {
    // Key text, connection type 2, and 0 as the third argument.
    OV5wirelessPool* pool = Pools()->CreatePool("1000000008", 2, 0);
    for (unsigned id = 1; id <= 100; ++id)
        ASSERT_TRUE(pool->AddClient(Clients()->CreateClient(id, kBeltpackZ, "", "", nullptr)));
    // The 101st client is refused with error 11.
    EXPECT_FALSE(pool->AddClient(Clients()->CreateClient(101, kBeltpackZ, "", "", nullptr)));
    EXPECT_EQ(
        Errors().back(),
        R"({"errorCode":11,"path":"WirelessPools.1000000008.WirelessClientsArray","msg":"Could not insert a client"})");
    // Client 101 exists in the collection but not in the pool, so removing it fails with error 16.
    EXPECT_FALSE(pool->RemoveClient(Clients()->FindClientById(101)));
    EXPECT_EQ(
        Errors().back(),
        R"({"errorCode":16,"path":"WirelessPools.1000000008.WirelessClientsArray","msg":"Could not remove a client"})");
}

TEST_F(WirelessTest, WarningsCompareMembersWithTheirPool) {
    constexpr OV_TIMESTAMP kOld = 0x04C41000;
    constexpr OV_TIMESTAMP kNew = 0x04C42000;
    struct Member {
        const char* name;
        OV_TIMESTAMP stamp;
        uint8_t rpn;
    };
    struct Case {
        const char* what;
        // Each member is an access point read with its own name, timestamp and radio part number,
        // all under kPariB.
        std::vector<Member> members;  // access points, read in order
        std::vector<int> statuses;
        int poolStatus;
    };
    // Expected member statuses follow read order. The pool status is 1, and warning 1002 is
    // raised, exactly when some member is flagged.
    const Case cases[] = {
        {"all agree", {{"Stage", kOld, 1}, {"Stage", kOld, 2}}, {0, 0}, 0},
        {"a newer stamp with the same data", {{"Stage", kOld, 1}, {"Stage", kNew, 2}}, {0, 0}, 0},
        {"a member with another name", {{"Stage", kOld, 1}, {"Other", kNew, 2}}, {0, 1}, 1},
        {"two share a radio part number", {{"Stage", kOld, 1}, {"Stage", kOld, 1}}, {1, 1}, 1},
        {"a radio part number of 0", {{"Stage", kOld, 0}}, {1}, 1},
    };
    for (const Case& c : cases) {
        config = std::make_unique<NetworkConfig>();
        config->SetMessageSink(&sink);
        sink.texts.clear();
        AccessPoints()->SetCommandSink(&link);
        unsigned id = 0x70;
        for (const Member& m : c.members) {
            AntennaWith(id, PoolData(kPariB, m.name, m.stamp, {{"A", m.rpn, 898, id}}));
            ++id;
        }
        OV5wirelessPool* pool = Pools()->FindPoolByPari(kPariB);
        ASSERT_NE(pool, nullptr) << c.what;
        // Warnings are checked on demand here, after all members have been read.
        pool->CheckPoolWarnings();
        std::vector<int> statuses;
        for (OV5wirelessPoolMember* member : pool->AccessPointMembers()->Members()) {
            statuses.push_back(member->Status()->Get());
        }
        EXPECT_EQ(statuses, c.statuses) << c.what;
        EXPECT_EQ(pool->PoolStatus()->Get(), c.poolStatus) << c.what;
        const Strings errors = Errors();
        const bool raised =
            std::find(
                errors.begin(), errors.end(),
                R"({"errorCode":1002,"path":"WirelessPools.1000000008","msg":"One or more devices in this pool have an error"})") !=
            errors.end();
        EXPECT_EQ(raised, c.poolStatus == 1) << c.what;
    }
}

// ---- deleting ----

TEST_F(WirelessTest, DeletingAPoolWithActiveClients) {
    OV5wirelessPool* pool = Pools()->CreatePool("1000000008", 2, 0);
    OV5wirelessClient* client = Clients()->CreateClient(0x1211, kBeltpackZ, "", "Anna", nullptr);
    ASSERT_TRUE(pool->AddClient(client));
    FakeBeltpack beltpack;
    // A USB connection gives connection status 1; a beltpack on the network gives 2, as
    // BeltpacksAndAntennasReachTheirPeers shows.
    client->OnConnectUsbDevice(true, &beltpack);
    EXPECT_EQ(client->ConnectionStatus()->Get(), 1);

    // Setting a pool to null deletes it; here that is refused with error 1 while one of its
    // clients is connected.
    Update(R"({"WirelessPools":{"1000000008":null}})");
    EXPECT_FALSE(pool->IsDeleted());
    EXPECT_EQ(
        Errors(),
        Strings{
            R"({"errorCode":1,"path":"WirelessPools.1000000008","msg":"Pool cannot be deleted when clients are active"})"});

    // A server that follows a master takes the master's word.
    config->NetworkRuntime().masterLink = true;
    Update(R"({"WirelessPools":{"1000000008":null}})");
    EXPECT_TRUE(pool->IsDeleted());
    config->NetworkRuntime().masterLink = false;

    // Without connected members it goes.
    OV5wirelessPool* idle = Pools()->CreatePool("3000000008", 2, 0);
    // Disconnected, the client no longer counts as active in the pool it joins next.
    client->OnDisconnectUsbDevice(&beltpack);
    ASSERT_TRUE(idle->AddClient(client));
    Update(R"({"WirelessPools":{"3000000008":null}})");
    EXPECT_TRUE(idle->IsDeleted());
}

// ---- clients ----

TEST_F(WirelessTest, ClientProgrammingNeedsUsb) {
    OV5wirelessPool* pool = Pools()->CreatePool("1000000008", 2, 0);
    pool->Name()->SetString("Stage");
    OV5wirelessClient* client = Clients()->CreateClient(0x1211, kBeltpackZ, "", "Anna", nullptr);
    ASSERT_TRUE(pool->AddClient(client));
    jsObject* program = client->FindChildByKey("Program");

    // Not on USB: "Program" falls back after 500 ms.
    program->SetInt(1);
    Tick(499);
    // "Program" still reads 1 at 499 ms and falls back to 0 at 500 ms.
    EXPECT_EQ(program->GetInt(-1), 1);
    Tick(1);
    EXPECT_EQ(program->GetInt(-1), 0);

    FakeBeltpack beltpack;
    client->OnConnectUsbDevice(true, &beltpack);
    EXPECT_EQ(client->FindChildByKey("usbConnected")->GetInt(-1), 1);
    // With the beltpack on USB, "Program" clears at once and StartProgramming is called once.
    program->SetInt(1);
    EXPECT_EQ(program->GetInt(-1), 0);
    EXPECT_EQ(beltpack.programmings, 1);
    EXPECT_EQ(client->PoolData()->NameText(), "Stage");
    // The client's pool data takes the pool's name and the PARI its key "1000000008" stands for.
    EXPECT_EQ(client->PoolData()->Pari(), kPariB);
    beltpack.pending = true;
    // While the beltpack reports programming pending, the client's pool status is 7.
    client->UpdateStatus();
    EXPECT_EQ(client->PoolStatus()->Get(), 7);

    // What it writes for the beltpack reads back as the same pool data.
    unsigned char buffer[256] = {};
    // A writer over the buffer, closed with WriteEnd and then read back over the bytes written, up
    // to Position().
    OVtlv writer(buffer, sizeof buffer, true);
    client->GetBlob(writer);
    writer.WriteEnd();
    OVtlv info(buffer, writer.Position());
    // CompareBlob confirms the written blob matches the client's own pool data.
    EXPECT_TRUE(client->CompareBlob(info));

    // In two pools: error 0.
    OV5wirelessPool* second = Pools()->CreatePool("2000000008", 2, 0);
    ASSERT_TRUE(second->AddClient(client));
    // In two pools the request raises error 0 on the client, and the beltpack is not programmed
    // again.
    program->SetInt(1);
    EXPECT_EQ(ErrorsWith(0),
              Strings{R"({"errorCode":0,"path":"WirelessClients.00001211","msg":"Item is in more than one pool"})"});
    EXPECT_EQ(beltpack.programmings, 1);
}

TEST_F(WirelessTest, StatusBarCountsClientsAndThoseOffline) {
    FakeBeltpack beltpack;
    // Only the first client is connected; the second, never connected, counts as lost.
    Clients()->CreateClient(0x1211, kBeltpackZ, "", "Anna", nullptr)->OnConnectUsbDevice(true, &beltpack);
    Clients()->CreateClient(0x1212, kBeltpackZ, "", "Ben", nullptr);
    EXPECT_EQ(Int("Footer/Wireless/total"), 2);
    EXPECT_EQ(Int("Footer/Wireless/lost"), 1);
}

TEST_F(WirelessTest, UsbBeltpackFindsItsClientAndJoinsThePoolItCarries) {
    OV5wirelessPool* pool = Pools()->CreatePool("1000000008", 2, 0);
    unsigned char buffer[256] = {};
    OVtlv writer(buffer, sizeof buffer, true);
    // The TLV record carries PARI kPariB and the name "Stage"; the client's DectRegion of 2 comes
    // from it.
    ASSERT_TRUE(OV5WriteClientPoolData({2, 2, kPariB, true, "Stage", 0x04C41000}, writer));
    writer.WriteEnd();
    OVtlv info(buffer, writer.Position());

    // The USB model keeps this for the server's life: it finds the clients of the configuration as it is now.
    OV5wirelessUsbClients clients(*config);
    config->Clear();  // a cleared configuration has new collections
    // The pool is created again in the cleared configuration, and the client must join this new
    // one.
    pool = Pools()->CreatePool("1000000008", 2, 0);
    // Creating a client from the beltpack's blob also creates the configuration's client node, and
    // puts it in the pool whose PARI the blob carries.
    OV5usbWirelessClient* client = clients.CreateClient(0x1211, kBeltpackZ, "Wireless beltpack Z", "Anna", info);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(clients.FindClient(0x1211), client);
    EXPECT_EQ(client->DectRegion(), 2);
    auto* node = Clients()->FindClientById(0x1211);
    EXPECT_EQ(node->GetPool(), pool);
    EXPECT_EQ(node->NameText(), "Anna");
}

TEST_F(WirelessTest, BeltpacksAndAntennasReachTheirPeers) {
    // Creating an antenna device creates its access point, named after the device and linked back
    // to it.
    OV5device* antenna = config->Devices()->CreateDeviceByType(kAntenna, 0x70, nullptr);
    OV5wirelessAccessPoint* ap = AccessPoints()->FindAccessPoint(0x70);
    ASSERT_NE(ap, nullptr);
    EXPECT_EQ(ap->NameText(), antenna->NameText());
    EXPECT_EQ(ap->Device(), antenna);
    // The antenna's country setting shows up as the region of its access point's pool data.
    antenna->FindChildByKey("Dect/country")->SetInt(4);
    EXPECT_EQ(ap->PoolData()->DectRegion()->Get(), 4);
    antenna->FindChildByKey("Name")->SetString("Roof");
    EXPECT_EQ(ap->NameText(), "Roof");
    // The hidden antenna shows through its access point.
    EXPECT_NE(Json(ap, 1).find(R"("Device":{)"), std::string::npos);
    // Dect status 1 on the antenna gives the access point pool status 7.
    antenna->FindChildByKey("Dect/status")->SetInt(1);
    ap->UpdateStatus();
    EXPECT_EQ(ap->PoolStatus()->Get(), 7);

    // A beltpack device creates a client linked to it, with connection status 2, meaning on the
    // network.
    OV5device* beltpack = config->Devices()->CreateDeviceByType(kBeltpackZ, 0x1211, nullptr);
    OV5wirelessClient* client = Clients()->FindClientById(0x1211);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->NameText(), beltpack->NameText());
    EXPECT_EQ(client->Device(), beltpack);
    EXPECT_EQ(client->ConnectionStatus()->Get(), 2);

    // The beltpack's radio part number names the access point it uses.
    AntennaWith(0x71, PoolData(kPariB, "Stage", 0, {{"A", 3, 898, 0x71}}));
    ASSERT_TRUE(Pools()->FindPoolByPari(kPariB)->AddClient(client));
    jsObject* rpn = beltpack->FindChildByKey("DeviceProfile/Dect/rpn");
    // Number 3 on the beltpack's profile makes the client's "antenna" the key of access point
    // 0x71.
    rpn->SetInt(3);
    EXPECT_EQ(client->FindChildByKey("antenna")->Value(), "00000071");
    // Once the beltpack disconnects, "antenna" is empty.
    beltpack->OnDisconnect();
    EXPECT_EQ(client->FindChildByKey("antenna")->Value(), "");
}

// ---- saved and loaded ----

TEST_F(WirelessTest, PoolsComeBackFromTheirSavedText) {
    AntennaWith(0x70, PoolData(kPariB, "Stage", 0x04C41000, {{"A", 1, 898, 0x70}, {"Far", 2, 899, 0x90}},
                               {{"Anna", 0x0102030405, 321, 0x1211}}));
    // The whole configuration, including access point 0x90 and the client known only from read
    // data, is saved as JSON text with kMaskAll.
    const std::string saved = Json(config.get(), kMaskAll);

    config = std::make_unique<NetworkConfig>();
    config->SetMessageSink(&sink);
    // Loaded into a new config; the second argument is true for this load.
    Update(saved.c_str(), true);
    OV5wirelessPool* pool = Pools()->FindPoolByPari(kPariB);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->NameText(), "Stage");
    EXPECT_EQ(pool->AccessPointMembers()->Count(), 2u);
    EXPECT_EQ(pool->ClientMembers()->Count(), 1u);
    OV5wirelessAccessPoint* far = AccessPoints()->FindAccessPoint(0x90);
    ASSERT_NE(far, nullptr);
    EXPECT_EQ(far->NameText(), "Far");
    // Access point 0x90 comes back with the type, number and pool given in its record, though no
    // device was ever created for it.
    EXPECT_EQ(far->DeviceType(), 899);
    EXPECT_EQ(far->RadioPartNumber()->Get(), 2);
    EXPECT_EQ(far->GetPool(), pool);
    EXPECT_EQ(Clients()->FindClientById(0x1211)->NameText(), "Anna");
}

TEST_F(WirelessTest, AccessPointsThatGoLeaveTheirPools) {
    // Connection type 0: the pool goes with its last access point.
    OV5wirelessAccessPoint* ap = AntennaWith(0x70, PoolData(kPariA, "Private", 0));
    OV5wirelessPool* pool = ap->GetPool();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->ConnectionType(), 0);
    EXPECT_EQ(pool->NameText(), ap->NameText());
    // Connected, it stays; once its antenna is offline a delete takes it and its pool.
    Update(R"({"WirelessAccessPoints":{"00000070":null}})");
    EXPECT_FALSE(ap->IsDeleted());
    // Badge 1 with UpdateStatus marks the antenna offline, after which the same delete removes the
    // access point and, as its last one, the pool.
    ap->Device()->Badge()->SetInt(1);
    ap->UpdateStatus();
    Update(R"({"WirelessAccessPoints":{"00000070":null}})");
    EXPECT_TRUE(ap->IsDeleted());
    EXPECT_TRUE(pool->IsDeleted());
}

}  // namespace
