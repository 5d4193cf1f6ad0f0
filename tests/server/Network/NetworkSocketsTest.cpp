// The device network's sockets over the fake UDP socket: what reaches the
// registry, the clients list and the firmware update, and what is dropped.
#include "OV5networkSockets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <string>
#include <vector>

#include "FakeUdpSocket.h"
#include "OV5networkCrypt.h"

namespace {

using Bytes = std::vector<unsigned char>;

// kDevice is the sender unless a test passes another; kOwn is registered by the fixture as one of
// the host's own addresses.
constexpr uint32_t kDevice = 0xC0A80A05;  // 192.168.10.5
constexpr uint32_t kOwn = 0xC0A80A01;

// Records what the registry would be handed, and whether the lock was held.
class RecordingHandler : public OV5networkPacketHandler {
public:
    // One entry per handler call. Status packets record subCode 0 and no payload. locked tells
    // whether the lock was held elsewhere while the handler ran.
    struct Call {
        char kind;  // 'h' configuration information, 's' status, 'd' device packet
        uint8_t type = 0;
        uint8_t subCode = 0;
        Bytes payload;
        uint32_t sender = 0;
        bool locked = false;
    };

    explicit RecordingHandler(std::mutex& lock) : m_Lock(lock) {}

    void HandleConfigInformation(const OV5_RECEIVED_PACKET& packet, uint32_t sender) override {
        Record('h', packet.header.type, packet.header.SubCode(), packet.payload, sender);
    }
    void HandleStatusPacket(const OV5_STATUS_PACKET& status, uint32_t sender) override {
        Record('s', status.type, 0, {}, sender);
        lastStatus = status;
    }
    void HandleDevicePacket(const OV5_RECEIVED_PACKET& packet, uint32_t sender) override {
        Record('d', packet.header.type, packet.header.SubCode(), packet.payload, sender);
    }

    std::vector<Call> calls;
    // Only the last status is kept; the tests that read it deliver a single status packet.
    OV5_STATUS_PACKET lastStatus;

private:
    void Record(char kind, uint8_t type, uint8_t subCode, std::span<const unsigned char> payload, uint32_t sender) {
        // try_lock from the thread that holds the lock fails; from anywhere else it would succeed.
        const bool free = m_Lock.try_lock();
        if (free) m_Lock.unlock();
        calls.push_back({kind, type, subCode, Bytes(payload.begin(), payload.end()), sender, !free});
    }
    std::mutex& m_Lock;
};

// A datagram: the magic and a packet of type and sub-code around payload,
// scrambled with a fixed seed when asked.
Bytes Datagram(uint8_t type, uint8_t subCode, const Bytes& payload, bool scramble = true) {
    // The packet is encoded after the two magic bytes. Scrambling may change its length, so its
    // returned length is used. The fixed seed makes each datagram reproducible, and the result is
    // cut to magic plus packet.
    OV5networkSocketPacket packet;
    unsigned length = OV5encodePacket(type, subCode, payload, packet.Packet());
    if (scramble) length = OV5networkEncryptPacket(packet.Packet(), length, 0x0BADF00D);
    std::copy(kOV5networkMagic.begin(), kOV5networkMagic.end(), packet.datagram.begin());
    return Bytes(packet.datagram.begin(), packet.datagram.begin() + 2 + length);
}

// Status packets have no header: their 16 encoded bytes follow the magic directly, 18 bytes in
// all.
Bytes Status(uint8_t type, uint8_t level) {
    OV5_STATUS_PACKET status;
    status.type = type;
    status.level = level;
    status.configId = 0x0102030405060708;
    status.deviceId = 0xA1B2C3D4;
    Bytes datagram(2 + 16);
    std::copy(kOV5networkMagic.begin(), kOV5networkMagic.end(), datagram.begin());
    OV5encodeStatus(status, std::span<unsigned char>(datagram).subspan(2));
    return datagram;
}

class NetworkSocketTest : public ::testing::Test {
protected:
    // The socket owns the fake from here, and udp keeps a plain pointer to drive it. Handler and
    // lock are set before any Initialize.
    NetworkSocketTest() {
        auto fake = std::make_unique<FakeUdpSocket>();
        udp = fake.get();
        socket = std::make_unique<OV5networkSocket>(std::move(fake));
        socket->SetHandler(&handler, &lock);
        udp->AddOwnAddress(kOwn);
    }

    // Delivers each datagram through the receive thread and waits until all were handled.
    void Receive(const std::vector<Bytes>& datagrams, uint32_t from = kDevice) {
        for (const Bytes& datagram : datagrams) udp->Deliver(datagram, from);
        ASSERT_TRUE(udp->WaitUntilDrained());
    }

    // Order matters: lock precedes the handler holding a reference to it, and socket is declared
    // last so it is destroyed first, while handler and lock still exist.
    std::mutex lock;
    RecordingHandler handler{lock};
    FakeUdpSocket* udp = nullptr;
    std::unique_ptr<OV5networkSocket> socket;
};

}  // namespace

// Initialize binds port 5810 on every interface with address reuse and sends to the same port.
// Stop ends the thread and closes the fake, and a second Initialize counts a second open. A
// failing open makes Initialize return false, and the socket stays stopped.
TEST_F(NetworkSocketTest, OpensItsPortAndStopsItsThreadByClosing) {
    ASSERT_TRUE(socket->Initialize());
    EXPECT_FALSE(socket->IsStopped());
    EXPECT_EQ(udp->BoundPort(), 5810);
    EXPECT_EQ(udp->SendPort(), 5810);
    EXPECT_TRUE(udp->ReuseAddress());
    EXPECT_EQ(udp->BindAddress(), 0u);

    Receive({Status('`', 0)});
    ASSERT_EQ(handler.calls.size(), 1u);
    EXPECT_TRUE(handler.calls[0].locked);

    socket->Stop();
    EXPECT_TRUE(socket->IsStopped());
    EXPECT_FALSE(udp->IsOpen());
    // A stopped socket opens again.
    ASSERT_TRUE(socket->Initialize());
    EXPECT_EQ(udp->Opens(), 2);
    Receive({Status('a', 0x80)});
    EXPECT_EQ(handler.calls.size(), 2u);
    socket->Stop();

    // A port that cannot be opened starts nothing.
    udp->FailOpen(true);
    EXPECT_FALSE(socket->Initialize());
    EXPECT_TRUE(socket->IsStopped());
}

// Each datagram in the first batch fails one check: the wrong second magic byte, 11 header bytes
// where 12 are needed, a 15-byte status, a length field one past the data, a corrupted scrambled
// byte, or a type, sub-code or length the socket refuses. For example, 'k' and 'l' with sub-code 1
// are dropped at 3 bytes and pass at 4.
TEST_F(NetworkSocketTest, HandsOnWhatIsLongEnoughAndDropsTheRest) {
    ASSERT_TRUE(socket->Initialize());
    Bytes cutShort = Datagram('k', 0, Bytes(16, 1));
    cutShort.pop_back();  // one byte less than the length field says
    Bytes flipped = Datagram('o', 0, Bytes(20, 3));
    flipped[20] ^= 0x10;
    Bytes wrongMagic = Status('`', 0);
    wrongMagic[1] = 0x36;
    Bytes shortStatus = Status('`', 0);
    shortStatus.pop_back();
    Bytes shortHeader = Datagram('n', 0, {});
    shortHeader.resize(2 + 11);

    Receive({wrongMagic, shortHeader, shortStatus, cutShort, flipped, Datagram('r', 1, Bytes(16, 0), false),
             Datagram('p', 0, Bytes(16, 0)), Datagram('i', 0, Bytes(16, 0)), Datagram('i', 0, Bytes(31, 0), false),
             Datagram('i', 1, Bytes(15, 0), false), Datagram('k', 1, Bytes(3, 0), false),
             Datagram('l', 1, Bytes(3, 0), false), Datagram('j', 0, Bytes(31, 0), false)});
    EXPECT_TRUE(handler.calls.empty());

    // The smallest packet of each kind gets through.
    Receive({Status('g', 0), Datagram('i', 0, Bytes(32, 0)), Datagram('i', 2, Bytes(16, 0)),
             Datagram('k', 1, Bytes(4, 0)), Datagram('l', 1, Bytes(4, 0)), Datagram('n', 0, {}),
             Datagram('o', 0, Bytes(8, 0)), Datagram('m', 0, Bytes(4, 0)), Datagram('k', 1, Bytes(5, 0), false)});
    // Each call adds its kind and packet type, so "sg" is the status of type 'g' and each 'd' pair
    // a device packet; all nine arrive in order.
    std::string kinds;
    for (const auto& call : handler.calls) {
        kinds += call.kind;
        kinds += static_cast<char>(call.type);
        EXPECT_TRUE(call.locked);
        EXPECT_EQ(call.sender, kDevice);
    }
    EXPECT_EQ(kinds, "sgdididkdldndodmdk");

    // Nothing from address 0; nothing at all without a handler.
    handler.calls.clear();
    // The datagram from address 0 is dropped. The empty check below covers it together with the
    // run without a handler.
    Receive({Status('`', 0)}, 0);
    socket->Stop();
    socket->SetHandler(nullptr, nullptr);
    ASSERT_TRUE(socket->Initialize());
    Receive({Status('`', 0)});
    EXPECT_TRUE(handler.calls.empty());
}

// The payload handed on is exactly what arrived after the header: a TLV read
// from it never reaches stale bytes of an earlier, longer datagram.
TEST_F(NetworkSocketTest, PayloadsEndAtTheReceivedLength) {
    // The 900-byte payload first fills the buffer with 0x5A. The scrambled 3-byte TLV then arrives
    // padded to 16 bytes, and those 13 extra bytes must be zero rather than leftover 0x5A.
    ASSERT_TRUE(socket->Initialize());
    const Bytes tlv = {0x11, 0xAA, 0x00};
    Receive({Datagram('n', 1, Bytes(900, 0x5A)), Datagram('n', 1, tlv)});
    ASSERT_EQ(handler.calls.size(), 2u);
    Bytes padded = tlv;
    padded.resize(16, 0);
    EXPECT_EQ(handler.calls[1].payload, padded);
    EXPECT_EQ(handler.calls[1].subCode, 1);

    // An unscrambled packet keeps its own length too.
    Receive({Datagram('k', 1, {0, 0, 0, 9, 0x11}, false)});
    EXPECT_EQ(handler.calls.back().payload, (Bytes{0, 0, 0, 9, 0x11}));
}

// Configuration information is refused from kOwn, and also when its check fails. Flipping bit 0 of
// the first byte after the 12-byte header breaks the check. Only the untouched copy from kDevice
// arrives: its 10-byte payload is padded to 16 bytes, with 0x18 first.
TEST_F(NetworkSocketTest, ConfigInformationFromOwnAddressesOrFailingItsCheckIsIgnored) {
    ASSERT_TRUE(socket->Initialize());
    const Bytes info = Datagram('h', 1, {0x18, 1, 2, 3, 4, 5, 6, 7, 8, 0});
    Bytes forged = info;
    forged[2 + 12] ^= 1;
    Receive({info}, kOwn);
    Receive({forged, info});
    ASSERT_EQ(handler.calls.size(), 1u);
    EXPECT_EQ(handler.calls[0].kind, 'h');
    EXPECT_EQ(handler.calls[0].payload.size(), 16u);
    EXPECT_EQ(handler.calls[0].payload[0], 0x18);
}

// Level 0x9E gives 0x1E - 84 = -54, so the top bit 0x80 takes no part in the audio level.
TEST_F(NetworkSocketTest, StatusPacketsArriveDecoded) {
    ASSERT_TRUE(socket->Initialize());
    Receive({Status('c', 0x9E)});
    ASSERT_EQ(handler.calls.size(), 1u);
    EXPECT_EQ(handler.lastStatus.type, 'c');
    EXPECT_EQ(handler.lastStatus.configId, 0x0102030405060708u);
    EXPECT_EQ(handler.lastStatus.deviceId, 0xA1B2C3D4u);
    EXPECT_EQ(handler.lastStatus.AudioLevel(), 0x1E - 84);
}

// The 17-byte payload is scrambled and padded to 32, giving 2 magic bytes, a 12-byte header and 32
// bytes: 46 in all. The second header byte is 0x80 here and 0x00 on the unscrambled '`' packet.
TEST_F(NetworkSocketTest, SendsScrambledPacketsWithTheMagic) {
    const Bytes payload = {0xC0, 0xA8, 0x0A, 0x05, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    ASSERT_TRUE(socket->Send('k', 0, payload, kDevice));
    ASSERT_TRUE(socket->Send('`', 0, Bytes(4, 0), 0));
    const auto sent = udp->Sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].address, kDevice);
    EXPECT_EQ(sent[0].port, 5810u);
    ASSERT_EQ(sent[0].data.size(), 2u + 12 + 32);
    EXPECT_EQ(sent[0].data[0], 0x51);
    EXPECT_EQ(sent[0].data[1], 0x35);
    Bytes packet(sent[0].data.begin() + 2, sent[0].data.end());
    EXPECT_EQ(packet[1], 0x80);
    unsigned length = 0;
    ASSERT_TRUE(OV5networkDecryptPacket(packet, length));
    EXPECT_EQ(Bytes(packet.begin() + 12, packet.begin() + 12 + payload.size()), payload);
    // Only types 'h' to 'o' are scrambled; address 0 is every interface's broadcast.
    EXPECT_EQ(sent[1].data.size(), 2u + 12 + 4);
    EXPECT_EQ(sent[1].data[3], 0x00);
    EXPECT_EQ(sent[1].address, 0u);
    // A packet larger than a datagram is not sent.
    EXPECT_FALSE(socket->Send('o', 0, Bytes(kOV5networkMaxPacket, 0), kDevice));

    socket->JoinMulticast(0xEF010203);
    EXPECT_TRUE(udp->IsMember(0xEF010203));
}

namespace {

class RecordingDiscovery : public OV5discoveryHandler {
public:
    // Called by the discovery socket. Each call is counted under the mutex and wakes waiters, and
    // the current hold decides the answer.
    bool HoldDiscovery() override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_HoldChecks;
        m_Checked.notify_all();
        return hold;
    }
    // Waits until the hold was looked at `count` more times.
    bool WaitForHoldChecks(int count) {
        // The target is relative to the count at call time, so only later checks count; after 5 s
        // without them the result is false.
        std::unique_lock<std::mutex> lock(m_Mutex);
        const int target = m_HoldChecks + count;
        return m_Checked.wait_for(lock, std::chrono::seconds(5), [&] { return m_HoldChecks >= target; });
    }
    void OnDiscoveryClient(uint32_t sender, const std::string& name) override { clients.push_back({sender, name}); }

    std::atomic<bool> hold{false};
    // Filled from the receive thread without a lock, and read only after the datagrams were
    // drained.
    std::vector<std::pair<uint32_t, std::string>> clients;

private:
    std::mutex m_Mutex;
    std::condition_variable m_Checked;
    int m_HoldChecks = 0;
};

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace

// Port 9221. The name is the text after "payload":", cut to 19 characters or ended by the
// datagram's end. A text without that key names nobody, an empty datagram does nothing, and the
// bare word payload gives an empty name. Each of the three named clients gets a reply of 45
// characters and a trailing zero, 46 bytes.
TEST(DiscoverySocket, NamesTheClientAndRepliesToIt) {
    auto fake = std::make_unique<FakeUdpSocket>();
    FakeUdpSocket* udp = fake.get();
    OV5discoverySocket socket(std::move(fake));
    RecordingDiscovery clients;
    socket.SetHandler(&clients);
    ASSERT_TRUE(socket.Initialize());
    EXPECT_EQ(udp->BoundPort(), 9221);

    udp->Deliver(Text("{\"type\":\"[clientIP] hello\",\"payload\":\"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123\"}"), kDevice);
    // A shorter text after it: its name ends where the text ends, not in what the first one left.
    udp->Deliver(Text("{\"payload\":\"Desk"), kDevice + 1);
    udp->Deliver(Text("{\"type\":\"hello\"}"), kDevice + 2);
    udp->Deliver(Text("payload"), kDevice + 3);
    udp->Deliver({}, kDevice + 4);
    ASSERT_TRUE(udp->WaitUntilDrained());
    socket.Stop();

    ASSERT_EQ(clients.clients.size(), 3u);
    EXPECT_EQ(clients.clients[0], std::make_pair(kDevice, std::string("ABCDEFGHIJKLMNOPQRS")));
    EXPECT_EQ(clients.clients[1], std::make_pair(kDevice + 1, std::string("Desk")));
    EXPECT_EQ(clients.clients[2], std::make_pair(kDevice + 3, std::string()));
    const auto sent = udp->Sent();
    ASSERT_EQ(sent.size(), 3u);
    const std::string reply = "{\"type\":\"[serverIP] reply\",\"payload\":\"Hallo\"}";
    EXPECT_EQ(sent[0].data.size(), 46u);
    EXPECT_EQ(std::string(sent[0].data.begin(), sent[0].data.end() - 1), reply);
    EXPECT_EQ(sent[0].data.back(), 0);
    EXPECT_EQ(sent[0].address, kDevice);
    EXPECT_EQ(sent[0].port, 9221u);
}

// While HoldDiscovery returns true the socket keeps asking and never calls receive, so the
// datagram stays pending. Once released, it is read and names one client. Stop must return even
// while held with a datagram waiting.
TEST(DiscoverySocket, ReceivesNothingWhileHeld) {
    auto fake = std::make_unique<FakeUdpSocket>();
    FakeUdpSocket* udp = fake.get();
    OV5discoverySocket socket(std::move(fake));
    RecordingDiscovery clients;
    clients.hold = true;
    socket.SetHandler(&clients);
    ASSERT_TRUE(socket.Initialize());
    udp->Deliver(Text("{\"payload\":\"Desk\"}"), kDevice);
    // The hold is looked at again and again while the datagram waits.
    ASSERT_TRUE(clients.WaitForHoldChecks(3));
    ASSERT_TRUE(udp->WaitFor([](FakeUdpSocket& s) { return s.Pending() == 1 && s.ReceiveCalls() == 0; }));
    clients.hold = false;
    ASSERT_TRUE(udp->WaitFor([](FakeUdpSocket& s) { return s.Pending() == 0; }));
    ASSERT_TRUE(udp->WaitUntilDrained());
    EXPECT_EQ(clients.clients.size(), 1u);

    // Stopping a held socket does not wait for the hold to end.
    clients.hold = true;
    udp->Deliver(Text("{\"payload\":\"Desk\"}"), kDevice);
    socket.Stop();
    EXPECT_TRUE(socket.IsStopped());
}

namespace {

// locked starts true and turns false for good once any call finds the lock free, so one check
// covers every datagram.
class RecordingFirmware : public OV5firmwarePacketHandler {
public:
    explicit RecordingFirmware(std::mutex& lock) : m_Lock(lock) {}
    void HandleFirmwarePacket(std::span<const unsigned char> datagram, uint32_t sender) override {
        const bool free = m_Lock.try_lock();
        if (free) m_Lock.unlock();
        packets.push_back({Bytes(datagram.begin(), datagram.end()), sender});
        locked = locked && !free;
    }
    std::vector<std::pair<Bytes, uint32_t>> packets;
    bool locked = true;

private:
    std::mutex& m_Lock;
};

}  // namespace

// Port 6464. Each datagram is handed on with its sender and under the lock. 1600 bytes arrive as
// 1499, and the 3-byte one arrives unchanged.
TEST(UpdateSocket, HandsEveryDatagramToTheFirmwareUpdateUnderTheLock) {
    auto fake = std::make_unique<FakeUdpSocket>();
    FakeUdpSocket* udp = fake.get();
    OV5updateSocket socket(std::move(fake));
    std::mutex lock;
    RecordingFirmware firmware(lock);
    socket.SetHandler(&firmware, &lock);
    ASSERT_TRUE(socket.Initialize());
    EXPECT_EQ(udp->BoundPort(), 6464);
    udp->Deliver(Bytes(1600, 7), kDevice);
    udp->Deliver({1, 2, 3}, kDevice + 1);
    ASSERT_TRUE(udp->WaitUntilDrained());
    socket.Stop();
    ASSERT_EQ(firmware.packets.size(), 2u);
    EXPECT_EQ(firmware.packets[0].first.size(), 1499u);  // the receive keeps one byte of its 1500 free
    EXPECT_EQ(firmware.packets[1], std::make_pair(Bytes{1, 2, 3}, kDevice + 1));
    EXPECT_TRUE(firmware.locked);
}
