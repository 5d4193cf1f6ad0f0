// A network item's own side of the device network: adoption and the image it
// serves, network settings and identify, its name, keys and texts over its
// link, the key check, and items loaded back from saved configurations.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FakeConnection.h"
#include "NetworkFixture.h"
#include "OV5binaryImage.h"
#include "OV5cloudSettings.h"
#include "OV5encryptionHelper.h"
#include "OV5networkInterfaces.h"
#include "OV5propertyStream.h"
#include "jsJson.h"

namespace {

using namespace networktest;

// The records of a part's data as the device reads them.
class StreamRecords : public OV5propertyStreamHandler {
public:
    // One property record as the handler received it: its address, the integer that came with it,
    // and a copy of its bytes. When a data pointer is present, `value` is also used as the byte
    // count.
    struct Property {
        unsigned address;
        int value;
        Bytes data;
    };
    // One command record: the command number and a copy of its bytes. The copy is empty when the
    // handler got a null data pointer.
    struct Command {
        unsigned command;
        Bytes data;
    };

    // The buffer is parsed here. The tests read `properties` and `commands` right after
    // construction, so this call must fill them through the two overrides below before the
    // constructor returns.
    explicit StreamRecords(const Bytes& data) {
        StartPacket(data.data(), static_cast<unsigned>(data.size()));
        HandlePacketNext();
    }
    // Copies exactly `value` bytes from `data`, so a property that carries bytes must report their
    // count in `value`. With a null pointer, no bytes are recorded whatever `value` is.
    bool OnPropertyReceived(unsigned address, int value, unsigned char* data) override {
        properties.push_back({address, value, data != nullptr ? Bytes(data, data + value) : Bytes()});
        return true;
    }
    // Copies `length` bytes. A command sent with no data arrives with a null pointer and is stored
    // with empty bytes, which the key-removal test checks.
    bool OnCommandReceived(unsigned command, unsigned char* data, unsigned length) override {
        commands.push_back({command, data != nullptr ? Bytes(data, data + length) : Bytes()});
        return true;
    }
    // Returns the first command with that number, or nullptr when there is none. Later entries
    // with the same number are never returned, which is why the text-replacement test counts
    // matching commands separately with count_if.
    const Command* Find(unsigned command) const {
        for (const Command& entry : commands)
            if (entry.command == command) return &entry;
        return nullptr;
    }

    std::vector<Property> properties;
    std::vector<Command> commands;
};

// Texts for the clients, with the connection each was meant for.
class AddressedSink : public OV5messageSink {
public:
    // The lock is needed because the key-mismatch test has texts sent while a second thread runs.
    // Each text is stored with its target connection, so a test can tell a text to every
    // connection (nullptr) from one sent to a single connection.
    void SendText(OV5connection* connection, const std::string& text) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        texts.emplace_back(connection, text);
    }
    std::vector<std::pair<OV5connection*, std::string>> texts;

private:
    std::mutex m_Mutex;
};

// Takes the characters without any terminating zero, so Chars("Gate") is four bytes. This matches
// the lengths the device's name and text records carry.
Bytes Chars(const std::string& text) { return Bytes(text.begin(), text.end()); }

class NetworkItemTest : public NetworkFixture {
protected:
    // While it lives, edits are a front end's command.
    class FrontEndCommand {
    public:
        // Sets the current connection before the command flag, and the destructor clears them in
        // reverse order. Updates made inside this scope therefore count as a front end's edit. The
        // same Update outside the scope is treated as loaded data, which the settings test shows
        // is not sent to the device.
        explicit FrontEndCommand(NetworkItemTest& test) : m_Config(*test.config) {
            m_Config.SetCurrentConnection(&test.connection);
            m_Config.SetCommand(true);
        }
        ~FrontEndCommand() {
            m_Config.SetCommand(false);
            m_Config.SetCurrentConnection(nullptr);
        }

    private:
        // A reference to the fixture's config, so a FrontEndCommand must not outlive the test that
        // made it.
        OV5config& m_Config;
    };

    // The device acknowledges the item's last transmission with a keep-alive of its own.
    void Acknowledge() {
        // Builds a data part that follows on from the last part the item received, with sequence
        // ReceiveSequence()+1. It acknowledges the item's current SendSequence(), which frees the
        // item to start its next transmission. The uint8_t cast wraps the sequence, so 255 is
        // followed by 0.
        Part own;
        own.kind = static_cast<uint8_t>(OV5devicePartKind::Data);
        own.sequence = static_cast<uint8_t>(Item()->ReceiveSequence() + 1);
        own.acknowledge = Item()->SendSequence();
        // One zero byte of content, so the part is not empty.
        own.data = {0x00};
        ReceiveParts({own});
    }
    // The device is heard and acknowledges whatever the item sent.
    void StayConnected() {
        // Sending a status packet alone keeps the device heard. An acknowledge is added only while
        // RetryCounter() shows a transmission still waiting.
        ReceiveStatus(own);
        if (Item()->RetryCounter() != 0) Acknowledge();
    }
    // The item's own part of the next link packet, after the transmissions before were acknowledged.
    std::optional<Part> NextOwnPart() {
        // The order matters. Acknowledging first lets the item send new data. TakeSent then drops
        // older packets, so LastSent after the Tick sees only what this tick produced.
        Acknowledge();
        TakeSent();
        Tick();
        std::optional<SentPacket> packet = LastSent(OV5packetType::DeviceServer);
        if (!packet) return std::nullopt;
        std::vector<Part> parts = Parts(*packet);
        // The item's own part is expected to come first and to carry deviceId 0. If a device's
        // part leads, or there are no parts, there is no own part to return.
        if (parts.empty() || parts[0].deviceId != 0) return std::nullopt;
        return parts[0];
    }
    // A configuration data request for `offset`; the bytes sent.
    Bytes Request(uint32_t offset, std::array<uint8_t, 16> digest = {}, uint32_t from = kDevice) {
        OV5_CONFIG_DATA_REQUEST request;
        request.requestId = 0x0BADF00D;
        request.offset = offset;
        request.configId = own;
        request.digest = digest;
        Bytes payload(OV5_CONFIG_DATA_REQUEST::kSize);
        OV5encodeConfigDataRequest(request, payload);
        // Requests go out with sub-code 0. The tests expect answers with sub-code 1 when they
        // carry data, or 2 when a password digest is required.
        ReceiveScrambled(OV5packetType::ConfigData, 0, payload, from);
        return payload;
    }
    // Makes the device at `from` known as an item running kForeignConfig. Status -2 is the value
    // the tests use for such a foreign item, and every later adopt or request starts from it.
    void Foreign(uint32_t from = kDevice, Identity identity = {}) {
        Discover(kForeignConfig, from, identity);
        ReceiveStatus(kForeignConfig, identity.deviceId, 0, from);
        ASSERT_EQ(static_cast<int>(Network().FindItemByIpAddress(from)->Status()), -2);
    }
    // A known device is verified again and reports `identity` with another configuration.
    void Reverify(uint32_t from, Identity identity) {
        // A status packet with configuration 0 makes the known device due for verification. The
        // Tick then sends a Verify.
        ReceiveStatus(0, identity.deviceId, 0, from);
        TakeSent();
        Tick();
        std::optional<SentPacket> verify;
        // Several devices may be known, so the last Verify sent to `from` is the one answered. Its
        // token ties the answer to that request.
        for (SentPacket& packet : SentOfType(OV5packetType::Verify))
            if (packet.address == from) verify = packet;
        ASSERT_TRUE(verify);
        // `identity` is a copy, so setting its configId here leaves the caller's Identity
        // unchanged for later calls.
        identity.configId = kForeignConfig;
        ReceiveVerifyAnswer(TokenOf(*verify), identity, from);
        ReceiveStatus(kForeignConfig, identity.deviceId, 0, from);
    }
    // TakeSent empties the fixture's sent list. Packets of other types are discarded too, so two
    // calls in a row never see the same packet.
    std::vector<SentPacket> SentOfType(OV5packetType type) {
        std::vector<SentPacket> packets;
        for (SentPacket& packet : TakeSent())
            if (packet.type == static_cast<uint8_t>(type)) packets.push_back(std::move(packet));
        return packets;
    }

    // The connection that FrontEndCommand and the key tests set as the current one. It is built
    // from the fixture's config, which must therefore exist first.
    FakeConnection connection{*config};
};

// A list record `tag` of `count` records numbered from 1, each filled by `fill`.
void WriteNumberedList(OVtlv& tlv, unsigned tag, int count, const std::function<void(OVtlv&, int)>& fill) {
    OVtlv list(tag, &tlv);
    for (int n = 1; n <= count; ++n) {
        OVtlv entry(static_cast<unsigned>(n), &list);
        fill(entry, n);
    }
}

// An 'n' answer of the device: cloud settings, `ports` ports, the radio region
// and `interfaces` interfaces.
Bytes NetworkInformation(int ports, int interfaces) {
    // Starts at the full payload area and is cut down to the written length at the end.
    Bytes buffer(kOV5tlvPayloadArea);
    OVtlv tlv(buffer.data(), static_cast<unsigned>(buffer.size()), true);
    {
        OVtlv cloud(2, &tlv);
        cloud.WriteInt(1, 2);
        const std::string name = "relay.example";
        cloud.WriteBlock(2, reinterpret_cast<const unsigned char*>(name.data()), static_cast<unsigned>(name.size()));
        cloud.WriteInt(3, 0x0A000001);
    }
    // Port n gets UDP port 5000 + n. Port 3 therefore gets 5003, the value the bounded test reads
    // back.
    WriteNumberedList(tlv, 3, ports, [](OVtlv& settings, int port) {
        settings.WriteInt(1, 1);
        settings.WriteInt(3, 5000 + port);
    });
    {
        OVtlv radio(4, &tlv);
        radio.WriteInt(2, 3);
    }
    WriteNumberedList(tlv, 5, interfaces, [](OVtlv& settings, int number) {
        settings.WriteInt(1, 0);
        settings.WriteInt(2, 0x0A000100 + number);
        settings.WriteInt(3, static_cast<int>(0xFFFFFF00u));
    });
    tlv.WriteEnd();
    // Trims the buffer to the bytes actually written, including the end mark.
    buffer.resize(tlv.Position());
    return buffer;
}

}  // namespace

// Status 4 is the adopting state and -3 is the state the tests expect once the item is lost.
TEST_F(NetworkItemTest, AnUnansweredAdoptIsRepeatedFiveTimesThenTheItemIsLost) {
    Foreign();
    TakeSent();
    // Calling NetworkAdopt with the foreign item's MAC sends exactly one Adopt at once. That Adopt
    // carries the fixture's configuration id in network form.
    config->NetworkAdopt(kMac);
    std::vector<SentPacket> adopts = SentOfType(OV5packetType::Adopt);
    ASSERT_EQ(adopts.size(), 1u);
    EXPECT_EQ(ItemStatus(), 4);
    OV5_ADOPT adopt;
    ASSERT_TRUE(OV5decodeAdopt(adopts[0].payload, adopt));
    EXPECT_EQ(adopt.configId, config->Settings()->ConfigId()->ToNetwork());
    EXPECT_EQ(adopt.digest, (std::array<uint8_t, 16>{})) << "no configuration password";
    EXPECT_GT(config->BinaryInfo().length, 0u) << "the devices get an image to fetch";

    // The device still runs its old configuration: its status packets do not end the adoption.
    ReceiveStatus(kForeignConfig);
    EXPECT_EQ(ItemStatus(), 4);
    std::vector<int> repeatsAt;
    // Each round is one status packet and one 100 ms tick, for at most 1500 ms. The loop stops as
    // soon as the item leaves status 4. A round is recorded when it sent an Adopt again, so the
    // expected list shows five repeats from 500 to 900 ms before the item is lost.
    for (int ms = 100; ms <= 1500 && ItemStatus() == 4; ms += 100) {
        ReceiveStatus(kForeignConfig);
        Tick();
        if (!SentOfType(OV5packetType::Adopt).empty()) repeatsAt.push_back(ms);
    }
    EXPECT_EQ(repeatsAt, (std::vector<int>{500, 600, 700, 800, 900}));
    EXPECT_EQ(ItemStatus(), -3);
}

TEST_F(NetworkItemTest, AnAdoptedDeviceFetchesTheImageAndConnectsWithTheOwnConfiguration) {
    Foreign();
    Network().Adopt("all");
    ASSERT_EQ(ItemStatus(), 4);
    // An empty Adopt packet with sub-code 1 is the device's answer. It moves the item to status 0.
    ReceiveScrambled(OV5packetType::Adopt, 1, {});
    EXPECT_EQ(ItemStatus(), 0) << "answered";

    // Called with a null buffer, this returns the image length, which sets the fetch loop's
    // expected total.
    const int length = config->GetConfigBinaryData(0, nullptr, 0);
    ASSERT_GT(length, 0);
    Bytes fetched;
    // Fetches 1024-byte pieces until an answer holds only the 16 echoed bytes. The 1 MiB bound
    // only keeps a broken answer from looping forever.
    for (uint32_t offset = 0; offset < 1u << 20;) {
        TakeSent();
        const Bytes request = Request(offset);
        std::optional<SentPacket> answer = LastSent(OV5packetType::ConfigData);
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->subCode, 1);
        ASSERT_TRUE(std::equal(request.begin(), request.begin() + 16, answer->payload.begin()));
        if (answer->payload.size() == 16) break;
        ASSERT_EQ(answer->payload.size(), 16u + 1024u);
        fetched.insert(fetched.end(), answer->payload.begin() + 16, answer->payload.end());
        offset += 1024;
    }
    // The pieces cover the image rounded up to whole 1024-byte pieces. For example, a 2500-byte
    // image gives three pieces (3072 bytes), and the last 572 of those bytes must be zero.
    ASSERT_EQ(fetched.size(), (static_cast<size_t>(length) + 1023) / 1024 * 1024);
    const unsigned char* image = config->BinaryInfo().buffer.get();
    EXPECT_TRUE(std::equal(image, image + length, fetched.begin()));
    EXPECT_TRUE(std::all_of(fetched.begin() + length, fetched.end(), [](unsigned char b) { return b == 0; }));

    // It now runs this configuration: verified again (once the answer's wait is over), it connects.
    ReceiveStatus(own);
    EXPECT_EQ(ItemStatus(), 0);
    TakeSent();
    // Before kAdoptAnsweredMs has passed the item sends no Verify. After it, the status packet
    // above leads to a new Verify.
    Tick(OV5networkItem::kAdoptAnsweredMs);
    std::optional<SentPacket> verify = LastSent(OV5packetType::Verify);
    ASSERT_TRUE(verify);
    Identity identity;
    identity.configId = own;
    ReceiveVerifyAnswer(TokenOf(*verify), identity);
    // The expected states follow in order: 3 after the verify answer, 10 once the device's status
    // is heard, and 12 after the handshake. Only then does the main device appear.
    EXPECT_EQ(ItemStatus(), 3);
    ReceiveStatus(own);
    EXPECT_EQ(ItemStatus(), 10);
    Tick();
    AnswerHandshake();
    EXPECT_EQ(ItemStatus(), 12);
    EXPECT_NE(Device(kMainId), nullptr);
}

TEST_F(NetworkItemTest, TheFrontEndAdoptsThroughTheItemsCommand) {
    Foreign();
    // The MAC named here does not match the foreign item, so the adopt leaves it at -2.
    Network().Adopt("00-00-00-00-00-01");
    EXPECT_EQ(ItemStatus(), -2) << "another key";
    {
        FrontEndCommand command(*this);
        // A Command of 1, set inside a front end command, adopts the item. The value is then reset
        // to 0, as the next check reads.
        Update(R"({"Network":{"00-11-22-33-44-55":{"Command":1}}})");
    }
    EXPECT_EQ(ItemStatus(), 4);
    EXPECT_EQ(Int("Network/00-11-22-33-44-55/Command"), 0);
    EXPECT_EQ(SentOfType(OV5packetType::Adopt).size(), 1u);
}

TEST_F(NetworkItemTest, ImagePiecesAre1024BytesZeroFilledAndEndWithTheEchoAlone) {
    config->CreateBinary(nullptr, 0);
    const uint32_t length = static_cast<uint32_t>(config->GetConfigBinaryData(0, nullptr, 0));
    // The length must exceed 16 so that length - 10 is a valid offset inside the image.
    ASSERT_GT(length, 16u);
    Foreign();
    const unsigned char* image = config->BinaryInfo().buffer.get();
    struct Case {
        uint32_t offset;
        size_t imageBytes;  // taken from the image, the rest of the piece zero; none: the echo alone
        bool data;
    };
    // The rows are: the first piece; a piece starting 10 bytes before the end, giving 10 image
    // bytes and 1014 zeros; an offset exactly at the end, answered with the echo alone; and
    // 0xFFFFFC00, where offset + 1024 overflows 32 bits, also answered with the echo alone.
    for (const Case& row : {Case{0, std::min<size_t>(length, 1024), true}, Case{length - 10, 10, true},
                            Case{length, 0, false}, Case{0xFFFFFC00u, 0, false}}) {
        SCOPED_TRACE(row.offset);
        TakeSent();
        const Bytes request = Request(row.offset);
        std::optional<SentPacket> answer = LastSent(OV5packetType::ConfigData);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->subCode, 1);
        ASSERT_EQ(answer->payload.size(), row.data ? 16u + 1024u : 16u);
        EXPECT_TRUE(std::equal(request.begin(), request.begin() + 16, answer->payload.begin()))
            << "the request's first 16 bytes, byte for byte";
        if (!row.data) continue;
        EXPECT_TRUE(std::equal(image + row.offset, image + row.offset + row.imageBytes, answer->payload.begin() + 16));
        EXPECT_TRUE(std::all_of(answer->payload.begin() + 16 + static_cast<long>(row.imageBytes), answer->payload.end(),
                                [](unsigned char b) { return b == 0; }));
    }

    // A request under 32 bytes is not answered (scrambling would pad it: it comes unscrambled).
    Bytes shortRequest = Request(0);
    // Cut to 31 bytes and encoded with OV5encodePacket directly, not through ReceiveScrambled.
    // This way the short length actually reaches the item.
    shortRequest.resize(31);
    TakeSent();
    Bytes packet(12 + 31);
    OV5encodePacket(static_cast<uint8_t>(OV5packetType::ConfigData), 0, shortRequest, packet);
    Receive(packet);
    EXPECT_FALSE(LastSent(OV5packetType::ConfigData));
}

TEST_F(NetworkItemTest, AProtectedImageGoesOnlyToConnectedDevicesOrWithThePasswordsDigest) {
    jsonHandler change;
    // Setting a password protects the image. CreateBinary is called after it, and the digest is
    // read from the settings to send in requests.
    ASSERT_EQ(change.Parse(R"({"oldPassword":"","newPassword":"stage"})"), 0);
    ASSERT_TRUE(config->Settings()->ChangeConfigPassword(change));
    config->CreateBinary(nullptr, 0);
    std::array<uint8_t, 16> digest = {};
    ASSERT_TRUE(config->Settings()->GetConfigPasswordHash(digest.data()));
    Foreign();

    TakeSent();
    // Without the digest, a foreign device gets sub-code 2 and only the 16-byte echo.
    Request(0);
    std::optional<SentPacket> answer = LastSent(OV5packetType::ConfigData);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->subCode, 2);
    EXPECT_EQ(answer->payload.size(), 16u);
    // The same request with the password's digest gets sub-code 1 and a full piece.
    Request(0, digest);
    answer = LastSent(OV5packetType::ConfigData);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->subCode, 1);
    EXPECT_EQ(answer->payload.size(), 16u + 1024u);

    // The adopt carries the digest.
    Network().Adopt(kMac);
    std::vector<SentPacket> adopts = SentOfType(OV5packetType::Adopt);
    ASSERT_EQ(adopts.size(), 1u);
    OV5_ADOPT adopt;
    ASSERT_TRUE(OV5decodeAdopt(adopts[0].payload, adopt));
    EXPECT_EQ(adopt.digest, digest);
}

TEST_F(NetworkItemTest, NetworkInformationIsAskedReadAndBounded) {
    Connect();
    TakeSent();
    // Asked every 5000 ms while the device is heard.
    int ms = 0;
    // Ticks 100 ms at a time, keeping the device heard, until a NetworkInfo request goes out or
    // kNetworkInfoMs is reached. The request is expected in the last second.
    for (; ms < OV5networkItem::kNetworkInfoMs && !LastSent(OV5packetType::NetworkInfo); ms += 100) {
        StayConnected();
        Tick();
    }
    EXPECT_GT(ms, OV5networkItem::kNetworkInfoMs - 1000);

    // 40 ports and 20 interfaces are more than the item keeps. The child counts checked below are
    // capped at kMaxPorts and kMaxInterfaces.
    Bytes tlv = NetworkInformation(40, 20);
    // The answer is the TLV followed by one more zero byte.
    tlv.push_back(0);
    ReceiveScrambled(OV5packetType::NetworkInfo, 1, tlv);
    const std::string item = std::string("Network/") + kMac;
    EXPECT_EQ(Int((item + "/CloudSettings/Mode").c_str()), 2);
    EXPECT_EQ(Text((item + "/CloudSettings/DnsName").c_str()), "relay.example");
    EXPECT_EQ(Text((item + "/CloudSettings/Primary").c_str()), "10.0.0.1");
    EXPECT_EQ(Int((item + "/Ports/3/UdpPort").c_str()), 5003);
    EXPECT_EQ(Int((item + "/DectSettings/DectRegion").c_str()), 3);
    EXPECT_EQ(Text((item + "/Interfaces/2/IpAddress").c_str()), "10.0.1.2");
    EXPECT_EQ(ChildKeys((item + "/Ports").c_str()).size(), static_cast<size_t>(OV5cloudPorts::kMaxPorts));
    EXPECT_EQ(ChildKeys((item + "/Interfaces").c_str()).size(),
              static_cast<size_t>(OV5networkInterfaces::kMaxInterfaces));
    const std::string shown = Json(Node(item.c_str()), 1);
    for (const char* key : {"\"CloudSettings\"", "\"Interfaces\"", "\"DectSettings\"", "\"DectRegion\""})
        EXPECT_NE(shown.find(key), std::string::npos) << key << " is shown once read";

    // What the device reports is not sent back to it: the next packet asks again.
    std::vector<SentPacket> asked;
    // Over 50 ticks exactly one NetworkInfo goes out, and its payload is empty. It is a new
    // request, not the device's values sent back.
    for (int tick = 0; tick < 50; ++tick) {
        StayConnected();
        Tick();
        for (SentPacket& packet : SentOfType(OV5packetType::NetworkInfo)) asked.push_back(packet);
    }
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].payload.empty());
}

TEST_F(NetworkItemTest, SettingsAUserChangesGoToTheDeviceAtOnce) {
    Connect();
    Bytes tlv = NetworkInformation(1, 1);
    tlv.push_back(0);
    ReceiveScrambled(OV5packetType::NetworkInfo, 1, tlv);
    // The same change from a loaded file is no setting for the device.
    Update(R"({"Network":{"00-11-22-33-44-55":{"CloudSettings":{"Mode":1}}}})");
    TakeSent();
    Tick();
    EXPECT_FALSE(LastSent(OV5packetType::NetworkInfo));
    {
        FrontEndCommand command(*this);
        // Two changes are made in one front end command: cloud mode 7, and interface 1 switched to
        // dynamic.
        Update(R"({"Network":{"00-11-22-33-44-55":{"CloudSettings":{"Mode":7},"Interfaces":{"1":{"Dynamic":1}}}}})");
    }
    Tick();
    std::optional<SentPacket> settings = LastSent(OV5packetType::NetworkInfo);
    ASSERT_TRUE(settings);
    // The packet is read with the same container tags NetworkInformation writes: 2 for cloud
    // settings, 4 for the radio region and 5 for interfaces.
    OVtlv read(settings->payload.data(), static_cast<unsigned>(settings->payload.size()));
    int value = 0;
    ASSERT_TRUE(read.Find(2, true));
    OVtlv cloud(read.Data(), read.Length());
    ASSERT_TRUE(cloud.FindInt(1, value));
    EXPECT_EQ(value, 7);
    ASSERT_TRUE(read.Find(4, true));
    OVtlv radio(read.Data(), read.Length());
    ASSERT_TRUE(radio.FindInt(2, value));
    // The region keeps the device's reported 3 because the front end did not change it.
    EXPECT_EQ(value, 3);
    ASSERT_TRUE(read.Find(5, true));
    OVtlv interfaces(read.Data(), read.Length());
    ASSERT_TRUE(interfaces.Find(1, true));
    OVtlv first(interfaces.Data(), interfaces.Length());
    ASSERT_TRUE(first.FindInt(1, value));
    EXPECT_EQ(value, 1);
    ASSERT_TRUE(first.Find(2, true));
    EXPECT_EQ(first.Length(), 1u) << "an automatic address is one zero byte";
    // A dynamic interface sends no tag 3.
    EXPECT_FALSE(first.Find(3, true));
}

TEST_F(NetworkItemTest, IdentifySendsNineIdentifiesASecondApartThenEnds) {
    Connect();
    {
        FrontEndCommand command(*this);
        Update(R"({"Network":{"00-11-22-33-44-55":{"Identify":1}}})");
    }
    TakeSent();
    int identifies = 0;
    // Each loop round is one status packet and ten 100 ms ticks, so 15 rounds span 15 seconds.
    // Identifies are counted from NetworkInfo packets that hold container 1.
    for (int second = 0; second < 15; ++second) {
        ReceiveStatus(own);
        for (int tick = 0; tick < 10; ++tick) Tick();
        for (const SentPacket& packet : SentOfType(OV5packetType::NetworkInfo)) {
            OVtlv read(packet.payload.data(), static_cast<unsigned>(packet.payload.size()));
            if (!read.Find(1, true)) continue;
            OVtlv identify(read.Data(), read.Length());
            int ms = 0;
            ASSERT_TRUE(identify.FindInt(1, ms));
            EXPECT_EQ(ms, OV5networkItem::kIdentifyLengthMs);
            ++identifies;
        }
    }
    // Nine identifies, then Identify reads 0 again, so the item ends the identify by itself.
    EXPECT_EQ(identifies, 9);
    EXPECT_EQ(Int("Network/00-11-22-33-44-55/Identify"), 0);
}

TEST_F(NetworkItemTest, ARenamedItemTellsItsDeviceAndRenamesItsMainDevice) {
    Connect();
    {
        FrontEndCommand command(*this);
        Update(R"({"Network":{"00-11-22-33-44-55":{"Name":"Desk 1"}}})");
    }
    // Renaming the item also renames its main device at once, before anything reaches the link.
    EXPECT_EQ(Device(kMainId)->FindChildByKey("Name")->Value(), "Desk 1");
    std::optional<Part> part = NextOwnPart();
    ASSERT_TRUE(part);
    // The next own part holds exactly one property: the name, at kNameAddress.
    StreamRecords records(part->data);
    ASSERT_EQ(records.properties.size(), 1u);
    EXPECT_EQ(records.properties[0].address, OV5networkItem::kNameAddress);
    EXPECT_EQ(records.properties[0].data, Chars("Desk 1"));

    // A name the device sends is taken and not echoed.
    Part renamed;
    renamed.kind = static_cast<uint8_t>(OV5devicePartKind::Data);
    renamed.sequence = static_cast<uint8_t>(Item()->ReceiveSequence() + 1);
    renamed.acknowledge = Item()->SendSequence();
    OV5propertyStreamBuffer stream;
    // The device's own rename is built as a property stream with the four bytes of "Gate" at the
    // name address.
    ASSERT_TRUE(stream.AddProperty(OV5networkItem::kNameAddress, 4, reinterpret_cast<const unsigned char*>("Gate")));
    renamed.data.assign(stream.Data(), stream.Data() + stream.Length());
    ReceiveParts({renamed});
    EXPECT_EQ(ItemValue("Name"), "Gate");
    part = NextOwnPart();
    ASSERT_TRUE(part);
    // After taking the device's name, the item's next part holds no name property, so the name is
    // not sent back.
    for (const StreamRecords::Property& property : StreamRecords(part->data).properties)
        EXPECT_NE(property.address, OV5networkItem::kNameAddress);
}

TEST_F(NetworkItemTest, RenamedGroupsUsersAndColoursReachLinkedDevicesAsTextCommands) {
    Update(R"({"Groups":{"7":{"Name":"Crew"}},"Users":{"3":{"Name":"Ann"}}})");
    Connect();
    // An unacknowledged transmission is outstanding: the texts wait for it.
    Tick();
    // A nonzero RetryCounter shows the keep-alive is still unacknowledged, so the texts below must
    // wait in a queue.
    ASSERT_NE(Item()->RetryCounter(), 0u);
    {
        FrontEndCommand command(*this);
        Update(R"({"Groups":{"7":{"Name":"Stage crew"}},"Users":{"3":{"Name":"Anne"}}})");
        Update(R"({"Groups":{"7":{"Name":"Stage"}}})");
    }
    std::optional<Part> part = NextOwnPart();
    ASSERT_TRUE(part);
    StreamRecords records(part->data);
    const StreamRecords::Command* group = records.Find(7);
    // Group 7 appears as command 7 and user 3 as command 1024 + 3 in the records.
    const StreamRecords::Command* user = records.Find(1024 + 3);
    ASSERT_NE(group, nullptr);
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(group->data, Chars("Stage")) << "the bytes that answer the device's request for object 7";
    EXPECT_EQ(std::count_if(records.commands.begin(), records.commands.end(),
                            [](const StreamRecords::Command& c) { return c.command == 7; }),
              1)
        << "a later text of the same object replaces the waiting one";
}

TEST_F(NetworkItemTest, EncryptionCommandsProgramTheKeyIntoTheNamedItems) {
    Connect();
    Tick();  // a transmission is outstanding: the key waits for its acknowledge
    // ProgramEncryptionKey reads the current connection, so it is set around the call just as
    // FrontEndCommand does.
    config->SetCurrentConnection(&connection);
    jsonHandler create;
    ASSERT_EQ(create.Parse(R"({"Addresses":["00-11-22-33-44-55"],"Password":"pw","keyName":"Studio"})"), 0);
    config->ProgramEncryptionKey(create, 1, 1);
    config->SetCurrentConnection(nullptr);
    // Two texts come back: first the key text, then the completion message.
    ASSERT_EQ(sink.texts.size(), 2u);
    EXPECT_EQ(sink.texts[1], Envelope("[NETWORK] encryption complete", "\"ok\""));
    const std::string& keyText = sink.texts[0];
    // The offset 11 skips the literal `"payload":"`. The 172 characters after it are loaded as the
    // key with the password "pw".
    const size_t start = keyText.find("\"payload\":\"") + 11;
    OV5keyMaterial material;
    ASSERT_TRUE(OV5encryptionHelper::LoadKey(material, keyText.substr(start, 172), "pw"));

    std::optional<Part> part = NextOwnPart();
    ASSERT_TRUE(part);
    StreamRecords programmed(part->data);
    const StreamRecords::Command* key = programmed.Find(OV5networkItem::kKeyCommand);
    ASSERT_NE(key, nullptr);
    // The key command carries 128 bytes. The key material comes first, and bytes 112 to 127 must
    // be zero.
    ASSERT_EQ(key->data.size(), 128u);
    EXPECT_TRUE(std::equal(material.bytes.begin(), material.bytes.end(), key->data.begin()));
    EXPECT_TRUE(std::all_of(key->data.begin() + 112, key->data.end(), [](unsigned char b) { return b == 0; }));

    jsonHandler remove;
    ASSERT_EQ(remove.Parse(R"({"Addresses":["00-11-22-33-44-55"]})"), 0);
    // This call, with 3 and no password, sends the key command with no data.
    config->ProgramEncryptionKey(remove, 3, 1);
    part = NextOwnPart();
    ASSERT_TRUE(part);
    StreamRecords removed(part->data);
    key = removed.Find(OV5networkItem::kKeyCommand);
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(key->data.empty());

    // An item that is not there, or not connected, refuses.
    jsonHandler unknown;
    ASSERT_EQ(unknown.Parse(R"({"Addresses":["00-00-00-00-00-09"]})"), 0);
    config->ProgramEncryptionKey(unknown, 3, 1);
    // After kAliveMs without the device being heard, the item is no longer connected. Both calls,
    // one for an unknown MAC and one for the silent item, add the same error 4.
    Tick(OV5networkItem::kAliveMs);
    config->ProgramEncryptionKey(remove, 3, 1);
    EXPECT_EQ(Errors(), (std::vector<std::string>(2, "{\"errorCode\":4,\"path\":\"encryption\",\"msg\":\"\"}")));
}

TEST_F(NetworkItemTest, DifferentKeysRaiseError1003OnceToEveryConnection) {
    AddressedSink addressed;
    config->SetMessageSink(&addressed);
    auto mismatches = [&] {
        return std::count_if(addressed.texts.begin(), addressed.texts.end(), [](const auto& text) {
            return text.second.find("\"errorCode\":1003") != std::string::npos;
        });
    };
    Identity first;
    // The first device reports one key id, making encryptionStatus 1 for its item.
    first.keyId = Bytes(16, 0xA1);
    Foreign(kDevice, first);
    EXPECT_EQ(Int("Network/00-11-22-33-44-55/encryptionStatus"), 1);

    // A front end's command runs on another thread while the second device answers.
    config->SetCurrentConnection(&connection);
    Identity second;
    second.mac = {0x02, 0, 0, 0, 0, 2};
    second.keyId = Bytes(16, 0xB2);
    // The second device, with a different key id, is handled on another thread while this thread
    // has a current connection set. The error must still go to every connection (nullptr), not to
    // that connection.
    std::thread network([&] { Foreign(kOther, second); });
    network.join();
    config->SetCurrentConnection(nullptr);
    ASSERT_EQ(mismatches(), 1);
    const auto error = std::find_if(addressed.texts.begin(), addressed.texts.end(),
                                    [](const auto& text) { return text.second.find("1003") != std::string::npos; });
    EXPECT_EQ(error->first, nullptr) << "to every connection, not the one whose command runs";
    EXPECT_NE(error->second.find("Encryption does not match on all devices in the network"), std::string::npos);
    // A mismatch marks both items with -1.
    EXPECT_EQ(Int("Network/00-11-22-33-44-55/encryptionStatus"), -1);
    EXPECT_EQ(Int("Network/02-00-00-00-00-02/encryptionStatus"), -1);

    // Heard again with the same keys: no second error. Once they agree, the next mismatch is told.
    Reverify(kOther, second);
    EXPECT_EQ(mismatches(), 1);
    second.keyId = first.keyId;
    Reverify(kOther, second);
    EXPECT_EQ(Int("Network/02-00-00-00-00-02/encryptionStatus"), 1);
    EXPECT_EQ(Int("Network/00-11-22-33-44-55/encryptionStatus"), 1);
    second.keyId = Bytes(16, 0xC3);
    Reverify(kOther, second);
    EXPECT_EQ(mismatches(), 2);
    // Later texts go to the fixture's sink again. `addressed` is a local object and goes out of
    // scope when the test ends.
    config->SetMessageSink(&sink);
}

TEST_F(NetworkItemTest, SavedItemsLoadBackNotHeardAndTheDeviceFindsItsItemAgain) {
    Connect();
    {
        FrontEndCommand command(*this);
        Update(R"({"Network":{"00-11-22-33-44-55":{"Name":"Desk 1"}}})");
    }
    jsStringBuffer saved;
    // The full saved configuration, including the named item, is parsed back into a document.
    config->ConfigString(saved, false, false, kMaskAll, nullptr);
    jsonHandler document;
    ASSERT_EQ(document.Parse(saved.ToString().c_str()), 0);
    // A made-up key and live state in the file are not taken.
    document["Network"].AddMember("not a device", rapidjson::Value(rapidjson::kObjectType), document.GetAllocator());
    config->DoUpdateFromJson(document, true);

    ASSERT_NE(Item(), nullptr);
    EXPECT_EQ(Network().ItemCount(), 1);
    // A loaded item is at -5 until heard. It keeps its saved name, device type and configuration
    // id, has address 0, and counts as offline.
    EXPECT_EQ(ItemStatus(), -5);
    EXPECT_EQ(ItemValue("Name"), "Desk 1");
    EXPECT_EQ(ItemValue("deviceType"), "257");
    EXPECT_EQ(Item()->Address(), 0u) << "an address is known only once the device is heard";
    EXPECT_EQ(Item()->ConfigId(), own);
    int total = 0, offline = 0, foreign = 0;
    Network().GetCount(total, offline, foreign);
    EXPECT_EQ(offline, 1);

    // A front end cannot set what only the device tells.
    {
        FrontEndCommand command(*this);
        // status, deviceType and encryptionStatus are values only the device reports. Even inside
        // a front end command, these writes leave the values unchanged.
        Update(R"({"Network":{"00-11-22-33-44-55":{"status":12,"deviceType":5,"encryptionStatus":1}}})");
    }
    EXPECT_EQ(ItemStatus(), -5);
    EXPECT_EQ(ItemValue("deviceType"), "257");
    EXPECT_EQ(Int("Network/00-11-22-33-44-55/encryptionStatus"), 0);

    // The device is heard and verified: it takes its saved item again.
    Discover(own);
    EXPECT_EQ(Network().ItemCount(), 1);
    EXPECT_EQ(Item()->Address(), kDevice);
    ReceiveStatus(own);
    EXPECT_EQ(ItemStatus(), 0);
}

TEST_F(NetworkItemTest, TheDeviceReportsItsKeyWithTheKeyCommand) {
    Connect();
    // Builds a TLV key report, with a stamp in tag 1 and a 16-byte key in tag 2, and trims it to
    // the written length.
    Bytes stampAndKey(64);
    {
        OVtlv tlv(stampAndKey.data(), static_cast<unsigned>(stampAndKey.size()), true);
        const std::string stamp = "13-12-2026 06:45:28";
        tlv.WriteBlock(1, reinterpret_cast<const unsigned char*>(stamp.data()), static_cast<unsigned>(stamp.size()));
        const Bytes key(16, 0x5A);
        tlv.WriteBlock(2, key.data(), 16);
        tlv.WriteEnd();
        stampAndKey.resize(tlv.Position());
    }
    struct Case {
        Bytes data;
        const char* stamp;
        int status;
        Bytes keyId;
    };
    // Three forms of key command: the TLV sets stamp, status 1 and key id; 16 raw bytes set stamp
    // "?", status 1, and use those bytes as key id; an empty command sets an empty stamp and
    // status 0.
    for (const Case& row : {Case{stampAndKey, "13-12-2026 06:45:28", 1, Bytes(16, 0x5A)},
                            Case{Bytes(16, 0x11), "?", 1, Bytes(16, 0x11)}, Case{{}, "", 0, Bytes(16, 0)}}) {
        SCOPED_TRACE(row.stamp);
        OV5propertyStreamBuffer stream;
        // An empty row is sent as a null pointer with length 0.
        ASSERT_TRUE(stream.AddCommand(OV5networkItem::kKeyCommand, row.data.empty() ? nullptr : row.data.data(),
                                      static_cast<unsigned>(row.data.size())));
        Part report;
        report.kind = static_cast<uint8_t>(OV5devicePartKind::Data);
        report.sequence = static_cast<uint8_t>(Item()->ReceiveSequence() + 1);
        report.acknowledge = Item()->SendSequence();
        report.data.assign(stream.Data(), stream.Data() + stream.Length());
        ReceiveParts({report});
        EXPECT_EQ(ItemValue("encryptionTimestamp"), row.stamp);
        EXPECT_EQ(Int("Network/00-11-22-33-44-55/encryptionStatus"), row.status);
        EXPECT_EQ(Bytes(Item()->KeyId().begin(), Item()->KeyId().end()), row.keyId);
    }
}

// The byte examples of the device document.
TEST_F(NetworkItemTest, NetworkSettingsAndIdentifyBytesAsTheDeviceDocumentShowsThem) {
    Connect();
    TakeSent();
    // 2500 ms rather than kIdentifyLengthMs, so the expected bytes hold this call's argument.
    Item()->SendNetworkIdentify(2500);
    std::optional<SentPacket> identify = LastSent(OV5packetType::NetworkInfo);
    ASSERT_TRUE(identify);
    EXPECT_EQ(identify->payload, (Bytes{0x31, 0x21, 0x09, 0xC4, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}))
        << "container 1 holding tag 1 = 2500, the zero byte, padding to 16";

    Bytes tlv = NetworkInformation(0, 0);
    tlv.push_back(0);
    ReceiveScrambled(OV5packetType::NetworkInfo, 1, tlv);  // region 3, the cloud settings of the device
    // Changed outside a front end command, so nothing is sent. The change is read back through
    // NetworkSettingsTlv, which writes into `written` and returns the length used.
    Update(R"({"Network":{"00-11-22-33-44-55":{"CloudSettings":{"Mode":1,"DnsName":"ab","Primary":"10.0.0.1"}}}})");
    Bytes written(kOV5tlvPayloadArea);
    written.resize(Item()->NetworkSettingsTlv(written.data(), static_cast<unsigned>(written.size())));
    EXPECT_EQ(written, (Bytes{0xC2, 0x0C, 0x11, 0x01, 0x21, 0x61, 0x62, 0x41, 0x0A, 0x00, 0x00, 0x01, 0x11, 0x00, 0x01,
                              0x21, 0x12, 0x03, 0x01}))
        << "cloud settings, no ports, region 3, no interfaces";
}

TEST_F(NetworkItemTest, AnAnswerWithoutAConfigurationMeansTheDeviceRunsNone) {
    Foreign();
    ReceiveStatus(0);
    TakeSent();
    Tick();
    std::optional<SentPacket> verify = LastSent(OV5packetType::Verify);
    ASSERT_TRUE(verify);
    Identity identity;
    // An answer without a configuration id makes the item hold 0, which is shown in the id's usual
    // format.
    identity.withConfigId = false;
    ReceiveVerifyAnswer(TokenOf(*verify), identity);
    EXPECT_EQ(Item()->ConfigId(), 0u);
    EXPECT_EQ(ItemValue("configId"), OV5configId::Format(0));
    // Its status packets say the same: it is not verified over and over.
    for (int packet = 0; packet < 3; ++packet) {
        ReceiveStatus(0);
        Tick();
    }
    EXPECT_EQ(ItemStatus(), -2);
    EXPECT_LE(SentOfType(OV5packetType::Verify).size(), 1u);
}

TEST_F(NetworkItemTest, DataOnTheItemsOwnPartIsAcknowledgedWithTheNextSend) {
    Connect();
    // The first keep-alive is taken and acknowledged, so nothing of the item's is outstanding
    // before the device's data arrives.
    ASSERT_TRUE(NextOwnPart()) << "the first keep-alive";
    Acknowledge();
    TakeSent();
    // The unit renames itself: C8 sets address 128, 80 07 carries the seven bytes.
    Part renamed;
    renamed.kind = static_cast<uint8_t>(OV5devicePartKind::Data);
    renamed.sequence = static_cast<uint8_t>(Item()->ReceiveSequence() + 1);
    renamed.acknowledge = Item()->SendSequence();
    // In this data, 0xC8 sets address 128 and 0x80 0x07 carries seven bytes, as the comment above
    // says.
    renamed.data = {0xC8, 0x80, 0x07, 'U', 'n', 'i', 't', ' ', 'X', 'Y'};
    // Recorded before the data arrives, to show that the acknowledge-only part does not advance
    // the item's send sequence.
    const uint8_t sequence = Item()->SendSequence();
    ReceiveParts({renamed});
    EXPECT_EQ(ItemValue("Name"), "Unit XY");

    Tick();
    std::optional<SentPacket> packet = LastSent(OV5packetType::DeviceServer);
    // The next tick sends the acknowledge as an empty own part with the unchanged sequence.
    // RetryCounter stays 0 because no transmission was started.
    ASSERT_TRUE(packet) << "the acknowledge leaves at the next send, not with the next keep-alive";
    std::vector<Part> parts = Parts(*packet);
    ASSERT_FALSE(parts.empty());
    EXPECT_EQ(parts[0].deviceId, 0u);
    EXPECT_EQ(parts[0].kind, static_cast<uint8_t>(OV5devicePartKind::Data));
    EXPECT_TRUE(parts[0].data.empty());
    EXPECT_EQ(parts[0].sequence, sequence) << "an empty part starts no transmission";
    EXPECT_EQ(parts[0].acknowledge, renamed.sequence);
    EXPECT_EQ(Item()->RetryCounter(), 0u);
    Tick();
    // One owed acknowledge produces one packet. The following tick sends nothing.
    EXPECT_FALSE(LastSent(OV5packetType::DeviceServer)) << "one acknowledge is owed, one goes";
}

TEST_F(NetworkItemTest, TextsTheDeviceDidNotAcknowledgeReachItWhenTheLinkRestarts) {
    Connect();
    ASSERT_TRUE(NextOwnPart());
    Acknowledge();
    const std::string bob = "Bob";
    config->SendTextUpdate(0x401, reinterpret_cast<const unsigned char*>(bob.data()), 3);
    // The device hears the text but never acknowledges it: the item gives the link up.
    for (unsigned send = 0; send < OV5networkItem::kLinkRetries && ItemStatus() == 12; ++send) {
        ReceiveStatus(own);
        Tick();
    }
    ReceiveStatus(own);
    Tick();
    ASSERT_EQ(ItemStatus(), -1);
    // Renamed while the link is down.
    const std::string stage = "Stage";
    // Queued while the link is down. After the restart it must follow the text that was never
    // acknowledged.
    config->SendTextUpdate(7, reinterpret_cast<const unsigned char*>(stage.data()), 5);

    // The next status packet verifies the device again and the link restarts.
    ReceiveStatus(own);
    TakeSent();
    Tick();
    std::optional<SentPacket> verify = LastSent(OV5packetType::Verify);
    ASSERT_TRUE(verify);
    Identity identity;
    identity.configId = own;
    // Verification and handshake are run again by hand, since the item must go back through states
    // 3 and 10 to reach 12.
    ReceiveVerifyAnswer(TokenOf(*verify), identity);
    ReceiveStatus(own);
    Tick();
    AnswerHandshake();
    ASSERT_EQ(ItemStatus(), 12);
    Tick();
    std::optional<SentPacket> first = LastSent(OV5packetType::DeviceServer);
    ASSERT_TRUE(first);
    const Part own0 = Parts(*first)[0];
    // The first transmission on the new link has sequence 1, and its data holds both texts in the
    // order checked below.
    EXPECT_EQ(own0.sequence, 1);
    const Bytes expected = {0xF5, 0x04, 0x01, 'B', 'o', 'b', 0xF0, 0x07, 0x00, 0x07, 'S', 't', 'a', 'g', 'e'};
    EXPECT_EQ(own0.data, expected) << "the unacknowledged text first, then the one sent meanwhile";
}

TEST_F(NetworkItemTest, DevicesOfUnknownTypesAreListedOnTheirItemAndNotAskedForAgain) {
    Identity identity;
    // Type 0x7777 is one the server does not create a device for, yet the unit itself still links.
    identity.type = 0x7777;
    Discover(own, kDevice, identity);
    ASSERT_NE(Item(), nullptr);
    EXPECT_EQ(Device(kMainId), nullptr);
    ReceiveStatus(own);
    Tick();
    AnswerHandshake();
    ASSERT_EQ(ItemStatus(), 12) << "the unit itself links";

    // A further device behind the unit, of a type the server does not take either.
    ReceiveStatus(own, kPortId, 1);
    ASSERT_TRUE(LastSent(OV5packetType::IdVerify));
    // The answer names type 0x7778, so no device is made.
    ReceiveIdAnswer(kPortId, 0x7778);
    EXPECT_EQ(Device(kPortId), nullptr);
    // Five more rounds of status for both ids bring no new IdVerify. A refused id stays refused,
    // and the main id is reported unsupported.
    for (int packet = 0; packet < 5; ++packet) {
        ReceiveStatus(own, kPortId, 1);
        ReceiveStatus(own, kMainId, 1);
        Tick();
    }
    EXPECT_FALSE(LastSent(OV5packetType::IdVerify)) << "a refused device is not asked again";
    EXPECT_TRUE(Item()->IsUnsupported(kMainId));

    // The front end's view of the tree shows them; a saved file does not keep them.
    jsStringBuffer tree;
    // The tree written with mask 4 lists both refused ids, keyed by eight hex digits, with their
    // types. The one written with mask 1 does not contain them.
    config->ConfigString(tree, false, false, 4, nullptr);
    jsonHandler shown;
    ASSERT_EQ(shown.Parse(tree.ToString().c_str()), 0);
    const rapidjson::Value& listed = shown["Network"][kMac]["unsupportedDevices"];
    ASSERT_TRUE(listed.IsObject());
    EXPECT_EQ(listed.MemberCount(), 2u);
    EXPECT_EQ(listed["00001234"].GetInt(), 0x7777);
    EXPECT_EQ(listed["00002222"].GetInt(), 0x7778);
    jsStringBuffer saved;
    config->ConfigString(saved, false, false, 1, nullptr);
    EXPECT_EQ(saved.ToString().find("00002222"), std::string::npos) << "live state only";
}

// The bytes below are the examples of docs/device-peer.md: a unit of
// configuration 0123456789ABCDEF ("Studio", group 239.1.2.3, 32000 Hz) at
// 10.0.1.5 carrying beltpack 1234 and a further device 2222.
class DevicePeerExamplesTest : public NetworkItemTest {
protected:
    // The configuration id used by the example bytes.
    static constexpr uint64_t kStudio = 0x0123456789ABCDEFull;

    DevicePeerExamplesTest() {
        // A new group or rate makes a new identifier: the example's is set last.
        Update(R"({"Settings":{"Name":"Studio","MulticastAddress":"239.1.2.3","SampleRate":32000}})");
        *config->Settings()->ConfigId() = kStudio;
        // `own` is copied after the id is set, so the helpers and ReceiveStatus(own) use the
        // example's identifier.
        own = config->Settings()->ConfigId()->GetValue();
    }
    // The payload of the next link packet the item sends.
    Bytes NextLinkPayload() {
        // Earlier packets are dropped, so the payload returned is from this tick's link packet, or
        // is empty if none was sent.
        TakeSent();
        Tick();
        std::optional<SentPacket> packet = LastSent(OV5packetType::DeviceServer);
        return packet ? packet->payload : Bytes();
    }
};

TEST_F(DevicePeerExamplesTest, AUnitIsVerifiedLinkedAndAnnouncesAFurtherDevice) {
    ASSERT_EQ(own, kStudio);
    const Bytes status = {0x60, 0x00, 0x00, 0x00, 0xEF, 0xCD, 0xAB, 0x89,
                          0x67, 0x45, 0x23, 0x01, 0x34, 0x12, 0x00, 0x00};
    Receive(status);
    // Unknown and running a configuration: asked on two ticks, each time with a new token.
    std::vector<uint32_t> tokens;
    // Each of two ticks sends a Verify with its own token.
    for (int tick = 0; tick < 2; ++tick) {
        Tick();
        for (const SentPacket& verify : SentOfType(OV5packetType::Verify)) tokens.push_back(TokenOf(verify));
    }
    ASSERT_EQ(tokens.size(), 2u);
    const Bytes identity = {0x21, 0x01, 0x02, 0x41, 'S',  'i',  'm',  '1',  0x63, 0x00, 0x11, 0x22, 0x33, 0x44,
                            0x55, 0x86, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01, 0x29, 0x12, 0x34, 0x00};
    // The answer starts with the token in big-endian order, followed by the identity bytes. For
    // example, token 0x12345678 begins 12 34 56 78.
    auto answer = [&](uint32_t token) {
        Bytes payload = {static_cast<unsigned char>(token >> 24), static_cast<unsigned char>(token >> 16),
                         static_cast<unsigned char>(token >> 8), static_cast<unsigned char>(token)};
        payload.insert(payload.end(), identity.begin(), identity.end());
        ReceiveScrambled(OV5packetType::Verify, 1, payload);
    };
    answer(tokens[0]);
    // The answer to the older token is ignored. Only the second answer creates the item and its
    // device 0x1234.
    EXPECT_EQ(Item(), nullptr) << "only the answer to the last verification counts";
    answer(tokens[1]);
    ASSERT_NE(Item(), nullptr);
    EXPECT_EQ(ItemStatus(), 3);
    ASSERT_NE(Device(0x1234), nullptr);
    EXPECT_EQ(Device(0x1234)->DeviceType(), 258);
    EXPECT_STREQ(Device(0x1234)->TypeNameText(), "Beltpack Z");

    Receive(status);
    EXPECT_EQ(ItemStatus(), 10);
    // The handshake offer goes out on this tick and moves the item from 10 to 11.
    EXPECT_EQ(NextLinkPayload(), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
    EXPECT_EQ(ItemStatus(), 11);
    // The unit's handshake: its sequence (here 30) is not taken, the item's own (0) is.
    ReceiveScrambled(OV5packetType::DeviceServer, 0,
                     Bytes{0, 0, 0, 0, 0, 0, 0x30, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});
    ASSERT_EQ(ItemStatus(), 12);
    // The item's first transmission is its keep-alive; the device, heard in a
    // status packet since the unit linked, is offered its handshake.
    Receive(status);
    // (Scrambled payloads are padded with zero bytes to a multiple of 16.)
    Bytes first = NextLinkPayload();
    // Cut to 28 bytes because scrambled payloads are padded to a multiple of 16.
    first.resize(28);
    EXPECT_EQ(first, (Bytes{0, 0, 0, 0, 2, 1, 1,    0,    0,    0,    0, 0, 0x34, 0x12,
                            0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0,    0}));

    // The unit names itself and asks for the group count on its own part: the
    // name is taken, the request gets no answer, the acknowledge goes alone.
    ReceiveScrambled(OV5packetType::DeviceServer, 0,
                     Bytes{0,   0,   0,    0,    2, 13, 1, 1, 0xC8, 0x80, 7,    'U',  'n', 'i', 't', ' ',
                           'X', 'Y', 0xF2, 0x10, 0, 0,  0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0,   0,   0,   0});
    EXPECT_EQ(ItemValue("Name"), "Unit XY");
    Bytes acknowledge = NextLinkPayload();
    ASSERT_GE(acknowledge.size(), 8u);
    // Only the first 8 bytes are compared. They hold the acknowledge, sent without data.
    EXPECT_EQ(Bytes(acknowledge.begin(), acknowledge.begin() + 8), (Bytes{0, 0, 0, 0, 2, 0, 1, 1}));

    // A further device: a status packet of another letter whose byte 1 asks for
    // its identifier, answered with 4-byte integers.
    Receive({0x61, 0x01, 0x00, 0x00, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01, 0x22, 0x22, 0x00, 0x00});
    std::optional<SentPacket> asked = LastSent(OV5packetType::IdVerify);
    ASSERT_TRUE(asked);
    // The IdVerify payload starts with the asked id as a big-endian 4-byte integer, so 0x2222
    // becomes 00 00 22 22.
    EXPECT_EQ(Bytes(asked->payload.begin(), asked->payload.begin() + 4), (Bytes{0x00, 0x00, 0x22, 0x22}));
    ReceiveScrambled(OV5packetType::IdVerify, 1,
                     Bytes{0, 0, 0, 0, 0x41, 0, 0, 0x22, 0x22, 0x41, 0, 0, 0x01, 0x02, 0x00});
    ASSERT_NE(Device(0x2222), nullptr);
    EXPECT_EQ(Device(0x2222)->DeviceType(), 258);
}

TEST_F(DevicePeerExamplesTest, ADevicesLinkStartsWithTheConfigurationInformation) {
    Connect();
    ASSERT_NE(Device(kMainId), nullptr);
    ReceiveStatus(own);
    // The next link packet carries the item's own part and a handshake part for the main device.
    Bytes offer = NextLinkPayload();
    std::vector<Part> parts = Parts({0x6F, 0, offer, kDevice});
    ASSERT_EQ(parts.size(), 2u);
    ASSERT_EQ(parts[1].kind, static_cast<uint8_t>(OV5devicePartKind::Handshake));
    Part handshake;
    handshake.deviceId = kMainId;
    handshake.kind = static_cast<uint8_t>(OV5devicePartKind::Handshake);
    // The device's own sequence in the handshake is an arbitrary 0x40. Its acknowledge names the
    // item's handshake sequence, so the handshake is complete.
    handshake.sequence = 0x40;
    handshake.acknowledge = parts[1].sequence;
    // The item's outstanding own transmission is acknowledged first, so the next packet can carry
    // new data.
    Acknowledge();
    ReceiveParts({handshake});
    Tick();
    std::optional<SentPacket> packet = LastSent(OV5packetType::DeviceServer);
    ASSERT_TRUE(packet);
    parts = Parts(*packet);
    ASSERT_EQ(parts.size(), 2u);
    // The offset works out to 26. Bytes 26 to 29 hold the image's time stamp and are zeroed before
    // the comparison.
    const unsigned stampAt = 4 + 9 + 5 + 7 + 1;
    ASSERT_GT(parts[1].data.size(), stampAt + 4);
    const Bytes information = {0xF0, 0x23, 0xF0, 0xFE, 0x82, 0x67, 0x45, 0x23, 0x01, 0xAB, 0x89, 0xEF, 0xCD, 0x41,
                               0xEF, 0x01, 0x02, 0x03, 0x61, 'S',  't',  'u',  'd',  'i',  'o',  0x42, 0,    0,
                               0,    0,    0x21, 0x7D, 0x00, 0x10, 0x15, 0x00, 0x00, 0xF2, 0x30, 0x01};
    Bytes data = parts[1].data;
    // The image's time stamp, little-endian, is whatever the image got.
    std::fill_n(data.begin() + stampAt, 4, 0);
    // On failure, prints the received bytes as decimals.
    EXPECT_EQ(data, information) << [&] {
        std::string hex;
        for (unsigned char byte : data) hex += " " + std::to_string(byte);
        return hex;
    }();
}

TEST_F(NetworkItemTest, DataRequestsAreServedWhicheverIdentifierTheyName) {
    config->CreateBinary(nullptr, 0);
    Foreign();
    const uint64_t network = config->Settings()->ConfigId()->ToNetwork();
    // The identifiers tried are the fixture's own, the same id in network form, 0 and the foreign
    // one. Each gets a full piece with the request echoed.
    for (uint64_t named : {own, network, uint64_t{0}, kForeignConfig}) {
        SCOPED_TRACE(named);
        OV5_CONFIG_DATA_REQUEST request;
        request.requestId = 7;
        request.configId = named;
        Bytes payload(OV5_CONFIG_DATA_REQUEST::kSize);
        OV5encodeConfigDataRequest(request, payload);
        TakeSent();
        ReceiveScrambled(OV5packetType::ConfigData, 0, payload);
        std::optional<SentPacket> answer = LastSent(OV5packetType::ConfigData);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->payload.size(), 16u + 1024u) << "the identifier is echoed, not checked";
        EXPECT_TRUE(std::equal(payload.begin(), payload.begin() + 16, answer->payload.begin()));
    }
}

TEST_F(NetworkItemTest, TheItemsCommandAdoptsOnlyWhenItReadsAsOne) {
    struct Case {
        const char* command;
        int status;
        int kept;  // what "Command" holds afterwards
    };
    // A text counts as the number it starts with; the number 1 itself is the test above.
    Foreign();
    // The rows: "0" and "2" do not adopt, and "2" stays stored; "adopt" does not adopt and reads
    // as 0; the text "1" adopts and is reset to 0 like the number 1.
    for (const Case& row : {Case{"0", -2, 0}, Case{"2", -2, 2}, Case{"\"adopt\"", -2, 0}, Case{"\"1\"", 4, 0}}) {
        SCOPED_TRACE(row.command);
        {
            FrontEndCommand command(*this);
            // Each command is sent inside its own front end scope, so every row counts as a front
            // end edit.
            Update((std::string(R"({"Network":{"00-11-22-33-44-55":{"Command":)") + row.command + "}}}").c_str());
        }
        EXPECT_EQ(ItemStatus(), row.status);
        EXPECT_EQ(Int("Network/00-11-22-33-44-55/Command"), row.kept);
    }
}
