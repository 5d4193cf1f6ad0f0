// Flashing devices over the firmware update port, scans and the address and
// default-configuration packets, as timelines of the network tick.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <string>
#include <vector>

#include "Base64.h"
#include "FakeConnection.h"
#include "HexBytes.h"
#include "ManualClock.h"
#include "NetworkFixture.h"
#include "OV5firmwareImage.h"
#include "OV5otherConfigs.h"
#include "OV5updatePackets.h"
#include "jsValues.h"

using namespace networktest;

namespace {

// Devices whose address falls within kOwnAddress & kNetmask are on the server's own subnet;
// kOutside falls within no interface's subnet.
constexpr uint32_t kOwnAddress = 0x0A000101;  // 10.0.1.1/24, the server's interface
constexpr uint32_t kNetmask = 0xFFFFFF00;
constexpr uint32_t kOutside = 0x0B000105;  // 11.0.1.5, on no local subnet
constexpr unsigned kPlatform = 8207;

// A bare datagram of the given update code, `size` bytes long, 8 unless a caller asks for more.
Bytes Code(OV5updateCode code, size_t size = 8) { return OV5updateDatagram(code, static_cast<unsigned>(size)); }

// An image of the platform and family, `size` bytes, erase size 0x00040000.
Bytes FirmwareImage(size_t size, unsigned platform = kPlatform, const char* family = "WSPK01") {
    // Filler bytes follow i*13+5 mod 256, so every block of the image differs from its neighbours;
    // the header fields are written over the filler afterwards.
    Bytes image(size);
    for (size_t i = 0; i < size; ++i) image[i] = static_cast<unsigned char>(i * 13 + 5);
    image[0] = 0x55;
    image[1] = 0xAA;
    std::copy(family, family + 6, image.begin() + 2);
    // The platform is stored high byte first in bytes 30 and 31, and bytes 36 to 39 hold the erase
    // size 0x00040000 the same way.
    image[30] = static_cast<unsigned char>(platform >> 8);
    image[31] = static_cast<unsigned char>(platform);
    image[36] = 0x00;
    image[37] = 0x04;
    image[38] = 0x00;
    image[39] = 0x00;
    return image;
}

// Fills a 56-byte answer, then appends the firmware text with its terminating zero, so an empty
// firmware text gives 57 bytes.
Bytes ScanAnswer(const char* name, unsigned platform, const char* firmware) {
    Bytes datagram = Code(OV5updateCode::ScanAnswer, 56);
    std::copy(name, name + std::strlen(name), datagram.begin() + 8);
    const Bytes mac = HexBytes("00 11 22 33 44 55");
    // The MAC takes bytes 26 to 31, so a test that changes byte 31 changes the last MAC byte and
    // with it the item's key.
    std::copy(mac.begin(), mac.end(), datagram.begin() + 26);
    datagram[32] = 0x03;
    // 0x03E9 is 1001, high byte first.
    datagram[33] = 0xE9;  // serial 1001
    datagram[48] = static_cast<unsigned char>(platform >> 8);
    datagram[49] = static_cast<unsigned char>(platform);
    datagram.insert(datagram.end(), firmware, firmware + std::strlen(firmware) + 1);
    return datagram;
}

class NetworkFirmwareTest : public NetworkFixture {
protected:
    // The fake socket moves into the update socket, and updateUdp keeps a pointer to it so the
    // tests can read what was sent; the runtime uses that socket and the manual clock.
    NetworkFirmwareTest() {
        auto fake = std::make_unique<FakeUdpSocket>();
        updateUdp = fake.get();
        updateUdp->SetInterfaces({{kOwnAddress, kNetmask}});
        updateSocket = std::make_unique<OV5updateSocket>(std::move(fake));
        config->NetworkRuntime().updateSocket = updateSocket.get();
        config->NetworkRuntime().SetClock(clock);
    }
    // Unset before updateSocket is destroyed, so the runtime is not left holding a pointer to a
    // freed socket.
    ~NetworkFirmwareTest() override { config->NetworkRuntime().updateSocket = nullptr; }

    // What went out from a chosen interface address, in order.
    std::vector<FakeUdpSocket::Datagram> Broadcasts() const {
        std::vector<FakeUdpSocket::Datagram> sent;
        for (const auto& datagram : updateUdp->Sent())
            if (datagram.source != 0) sent.push_back(datagram);
        return sent;
    }

    void ReceiveUpdate(const Bytes& datagram, uint32_t from = kDevice) {
        // The firmware handler runs under the config mutex, as the receive side must.
        std::lock_guard<std::mutex> lock(config->ConfigMutex());
        Network().HandleFirmwarePacket(datagram, from);
    }
    void Answer(OV5updateCode code) { ReceiveUpdate(Code(code)); }
    // Codes of the datagrams sent to the device since the last look.
    std::vector<Bytes> TakeUpdates() {
        std::vector<Bytes> sent;
        const auto all = updateUdp->Sent();
        for (size_t i = m_UpdatesTaken; i < all.size(); ++i) {
            if (all[i].source != 0) continue;
            EXPECT_EQ(all[i].address, kDevice);
            EXPECT_EQ(all[i].port, 6464u);
            sent.push_back(all[i].data);
        }
        // The mark moves past the broadcasts as well, so a broadcast that was skipped is never
        // looked at again.
        m_UpdatesTaken = all.size();
        return sent;
    }
    // Reduces what TakeUpdates returns to its update codes; a datagram whose code cannot be
    // decoded fails the test and is recorded as 0.
    std::vector<uint16_t> TakeCodes() {
        std::vector<uint16_t> codes;
        for (const Bytes& datagram : TakeUpdates()) {
            uint16_t code = 0;
            EXPECT_TRUE(OV5updateDecodeCode(datagram, code));
            codes.push_back(code);
        }
        return codes;
    }
    // The item found by a scan answer, in boot mode.
    void FoundInBootLoader() {
        ReceiveUpdate(ScanAnswer("Panel 7", kPlatform, "WSPK01 2.3"));
        ASSERT_NE(Item(), nullptr);
        ASSERT_EQ(ItemStatus(), 21);
    }
    // The failure text is dropped; tests that need it call UpdateFirmware on the network instead.
    bool Flash(const Bytes& image) {
        std::lock_guard<std::mutex> lock(config->ConfigMutex());
        std::string failure;
        return Item()->UpdateFirmware(image, failure);
    }
    // "lastUpdate" as the front ends get it.
    std::string LastUpdate() {
        std::lock_guard<std::mutex> lock(config->ConfigMutex());
        jsObject* node = Item()->FindChildByKey("lastUpdate");
        // An empty node gives "none"; otherwise the node's JSON as it is sent to the front ends.
        return node->IsEmpty() ? "none" : Json(node, 4);
    }
    // Sends "[NETWORK] update" as a front end does.
    void UpdateCommand(const std::string& payloadJson) {
        rapidjson::Document payload;
        payload.Parse(payloadJson.c_str());
        ASSERT_FALSE(payload.HasParseError()) << payloadJson;
        // Runs the same command path a front end's "[NETWORK] update" takes, errors included.
        config->NetworkAttachment().Commands().UpdateFirmware(payload);
    }
    // Ticks of 100 ms until `ms` passed; the progress texts shown on the way, each once.
    void TickFor(int ms) {
        // Ticks every 100 ms up to and including `ms`, so TickFor(4900) is 49 ticks; a progress
        // text is noted after each tick.
        for (int passed = 0; passed < ms; passed += 100) {
            Tick();
            Note();
        }
    }
    void Note() {
        const std::string text = ItemValue("firmwareName");
        // Only changes are noted, so a text that stays up for many ticks appears once in shown.
        if (shown.empty() || shown.back() != text) shown.push_back(text);
    }

    ManualClock clock;  // the calendar at 1 January 2024, 00:00 UTC
    FakeUdpSocket* updateUdp = nullptr;
    std::unique_ptr<OV5updateSocket> updateSocket;
    std::vector<std::string> shown;
    // Index into updateUdp->Sent() up to which TakeUpdates has already looked.
    size_t m_UpdatesTaken = 0;
};

// The codes that TakeCodes reports for connect, disconnect, erase and write datagrams.
constexpr uint16_t kConnect = 0x0020, kDisconnect = 0x0030, kErase = 0x0140, kWrite = 0x0250;

}  // namespace

// ---- scan ----

TEST_F(NetworkFirmwareTest, ScanAnswersMakeBootModeItemsWithWhatTheDeviceTells) {
    // The answer's name, firmware text, platform, serial and the address it came from all end up
    // on the item.
    FoundInBootLoader();
    EXPECT_EQ(ItemValue("Name"), "Panel 7");
    EXPECT_EQ(ItemValue("firmwareName"), "WSPK01 2.3");
    EXPECT_EQ(ItemValue("firmwarePlatform"), "8207");
    EXPECT_EQ(ItemValue("serialNumber"), "1001");
    EXPECT_EQ(ItemValue("deviceType"), "258");
    EXPECT_EQ(ItemValue("configName"), "N/A");
    EXPECT_EQ(Item()->Address(), kDevice);

    // A second answer goes to the item; it makes no second one.
    ReceiveUpdate(ScanAnswer("Panel 7", kPlatform, "x"));
    // The item is found by its MAC, so the second answer updates it rather than adding one.
    EXPECT_EQ(Network().ItemCount(), 1);
    // From outside every local subnet: the item stands for an address of the server's.
    Bytes other = ScanAnswer("Far", kPlatform, "x");
    // Changing the last MAC byte makes this a different device, and kOutside lies on no subnet of
    // the single interface.
    other[31] = 0x66;
    ReceiveUpdate(other, kOutside);
    OV5networkItem* far = Network().FindItemByIpAddress(kOutside);
    ASSERT_NE(far, nullptr);
    // Status -4 is what an item heard from outside every local subnet gets.
    EXPECT_EQ(static_cast<int>(far->Status()), -4);
    // What is not a whole scan answer makes nothing.
    Bytes cut = ScanAnswer("Cut", kPlatform, "");
    cut[31] = 0x77;
    // With an empty firmware text the answer is 57 bytes; neither this nor the bare ConnectAnswer
    // from another address makes an item, so the count stays at two.
    cut.resize(57);
    ReceiveUpdate(cut, kDevice + 7);
    ReceiveUpdate(Code(OV5updateCode::ConnectAnswer), kDevice + 8);
    EXPECT_EQ(Network().ItemCount(), 2);
}

TEST_F(NetworkFirmwareTest, ScanRemovesOfflineItemsAndBroadcastsTwiceFromEveryInterface) {
    // Two interfaces, so the scan broadcast goes out twice from each of them.
    updateUdp->SetInterfaces({{kOwnAddress, kNetmask}, {0xC0A80001, 0xFFFF0000}});
    FoundInBootLoader();
    {
        std::lock_guard<std::mutex> lock(config->ConfigMutex());
        Network().ScanNetwork();
    }
    EXPECT_EQ(Item(), nullptr) << "an item in boot mode is one a scan finds again";
    const auto broadcasts = Broadcasts();
    ASSERT_EQ(broadcasts.size(), 4u);
    for (size_t i = 0; i < broadcasts.size(); ++i) {
        EXPECT_EQ(broadcasts[i].data, HexBytes("51 2D 51 00 00 10 00 00"));
        // The sources alternate, first kOwnAddress and then the second interface, and each pair is
        // repeated: four datagrams to the broadcast address.
        EXPECT_EQ(broadcasts[i].source, i % 2 == 0 ? kOwnAddress : 0xC0A80001u);
        EXPECT_EQ(broadcasts[i].address, 0xFFFFFFFFu);
        EXPECT_EQ(broadcasts[i].port, 6464u);
    }
}

// ---- flashing ----

TEST_F(NetworkFirmwareTest, AThousandByteImageIsWrittenInFourBlocksWithItsProgress) {
    FoundInBootLoader();
    const Bytes image = FirmwareImage(1000);
    // A successful start sets status 20, and the first tick sends Connect addressed to the device.
    ASSERT_TRUE(Flash(image));
    EXPECT_EQ(ItemStatus(), 20);
    Tick();
    Note();
    EXPECT_EQ(TakeUpdates(), std::vector<Bytes>{OV5updateEncodeAddressed(OV5updateCode::Connect, kDevice)});
    Answer(OV5updateCode::ConnectAnswer);
    // 49 ticks after the connect answer still send nothing; the 50th tick, reaching 5000 ms, sends
    // the erase of 0x00040000, the size in the image header.
    TickFor(4900);
    EXPECT_TRUE(TakeCodes().empty()) << "the erase waits 5000 ms for the connection";
    TickFor(100);
    EXPECT_EQ(TakeUpdates(), std::vector<Bytes>{OV5updateEncodeErase(0x00040000)});
    Answer(OV5updateCode::EraseDone);
    TickFor(2000);
    // After EraseDone the first block goes out; from then on each write acknowledgement makes the
    // next block go out at once, without waiting for a tick.
    std::vector<Bytes> blocks = TakeUpdates();
    for (int block = 0; block < 3; ++block) {
        // Either write acknowledgement code is accepted.
        Answer(block % 2 == 0 ? OV5updateCode::WriteAcknowledged : OV5updateCode::WriteAcknowledgedToo);
        const std::vector<Bytes> next = TakeUpdates();
        blocks.insert(blocks.end(), next.begin(), next.end());
    }
    ASSERT_EQ(blocks.size(), 4u);
    // 1000 bytes give blocks at 0, 256, 512 and 768; the last holds the remaining 1000 - 768 = 232
    // image bytes.
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(blocks[i], OV5updateEncodeWrite(image, i * 256)) << i;
    // Byte 8 is the first image byte of the block: image[768] = (768*13+5) mod 256 = 5, since
    // 768*13 is a multiple of 256.
    EXPECT_EQ(blocks[3][8], 5);  // the last block, with 232 image bytes and zeros
    Answer(OV5updateCode::WriteAcknowledged);
    // The fourth acknowledgement ends the writes; Disconnect goes out within the next 500 ms.
    TickFor(500);
    EXPECT_EQ(TakeCodes(), std::vector<uint16_t>{kDisconnect});
    Answer(OV5updateCode::DisconnectAnswer);
    TickFor(500);
    // "Writing: 0%" is the only percentage noted, because 1000 bytes never reach the next progress
    // step.
    EXPECT_EQ(shown, (std::vector<std::string>{"Connecting", "Erasing", "Writing: 0%", "Disconnecting", "Ready"}));
    EXPECT_EQ(ItemStatus(), 0) << "verified again";
    // The disconnect answer counts as hearing from the device, so two more seconds do not make it
    // count as silent.
    TickFor(2000);
    EXPECT_EQ(ItemStatus(), 0) << "the device answered just now: it is not taken for silent";
    // After the update ends the item no longer holds the image.
    EXPECT_FALSE(Item()->Firmware().HasImage());
}

TEST_F(NetworkFirmwareTest, EachStepIsRepeatedUntilItsAttemptsRunOut) {
    const struct {
        const char* name;
        // Given one per sent datagram, in order, until they run out; from then on the device stays
        // silent.
        std::vector<OV5updateCode> answers;  // before the device falls silent
        std::vector<uint16_t> sent;
        std::vector<int> gapsMs;  // between the sends
        int startStatus;
        int endStatus;
        const char* reason;  // in "lastUpdate"
    } cases[] = {
        {"silent device, from boot mode",
         {},
         std::vector<uint16_t>(5, kConnect),
         {2000, 2000, 2000, 2000},
         21,
         -1,
         "The device did not answer the connect"},
        {"erase unanswered",
         {OV5updateCode::ConnectAnswer},
         {kConnect, kErase, kErase, kErase},
         {5000, 2000, 2000},
         21,
         -1,
         "The device did not answer the erase"},
        {"disconnect unanswered",
         {OV5updateCode::ConnectAnswer, OV5updateCode::EraseDone, OV5updateCode::WriteAcknowledged},
         {kConnect, kErase, kWrite, kDisconnect, kDisconnect, kDisconnect, kDisconnect, kDisconnect},
         {5000, 2000, 500, 2000, 2000, 2000, 2000},
         -2,
         -3,
         "The device did not answer the disconnect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FoundInBootLoader();
        // Only the third case starts from a foreign item, which ends in -3 rather than the -1 of
        // the boot-mode cases.
        if (c.startStatus == -2) {
            std::lock_guard<std::mutex> lock(config->ConfigMutex());
            Item()->SetStatus(OV5networkItemStatus::Foreign, 100);
        }
        // A 200-byte image needs a single write, so the disconnect case sees exactly one kWrite.
        ASSERT_TRUE(Flash(FirmwareImage(200)));
        std::vector<uint16_t> sent;
        std::vector<int> at;
        size_t answered = 0;
        // Ticks until the update ends (status leaves 20) or 30 s pass, answering each sent
        // datagram at once so the gaps show only how long each step waits.
        for (int ms = 100; ms <= 30000 && ItemStatus() == 20; ms += 100) {
            Tick();
            for (uint16_t code : TakeCodes()) {
                sent.push_back(code);
                at.push_back(ms);
                if (answered < c.answers.size()) Answer(c.answers[answered++]);
            }
        }
        EXPECT_EQ(sent, c.sent);
        std::vector<int> gaps;
        // For the silent device, five connects 2000 ms apart; the erase waits 5000 ms after the
        // connect answer, the first write 2000 ms after the erase, and the disconnect 500 ms after
        // the last write.
        for (size_t i = 1; i < at.size(); ++i) gaps.push_back(at[i] - at[i - 1]);
        EXPECT_EQ(gaps, c.gapsMs);
        EXPECT_EQ(ItemStatus(), c.endStatus);
        EXPECT_FALSE(Item()->Firmware().HasImage());
        EXPECT_EQ(LastUpdate(),
                  std::string(R"("lastUpdate":{"result":"failed","reason":")") + c.reason + R"(","time":1704067200})");
        // The next case starts with a new item.
        std::lock_guard<std::mutex> lock(config->ConfigMutex());
        // The item is deleted and swept so the next FoundInBootLoader makes a fresh one.
        Item()->Delete();
        Network().RemoveOffline();
    }
}

TEST_F(NetworkFirmwareTest, AnUnacknowledgedBlockIsWrittenAgainAndARestartStartsOver) {
    FoundInBootLoader();
    const Bytes image = FirmwareImage(600);
    ASSERT_TRUE(Flash(image));
    Tick();
    Answer(OV5updateCode::ConnectAnswer);
    TickFor(5000);
    Answer(OV5updateCode::EraseDone);
    TickFor(2000);
    Answer(OV5updateCode::WriteAcknowledged);
    TakeUpdates();
    TickFor(500);
    // Without an acknowledgement the block at 256 is sent again after 500 ms.
    EXPECT_EQ(TakeUpdates(), std::vector<Bytes>{OV5updateEncodeWrite(image, 256)}) << "500 ms without an answer";
    // Answers that do not belong to the step change nothing.
    Answer(OV5updateCode::ConnectAnswer);
    Answer(OV5updateCode::DisconnectAnswer);
    // Neither the connect answer nor the disconnect answer moves the write on: the step and the
    // position of 256 stay the same.
    EXPECT_EQ(Item()->Firmware().CurrentStep(), OV5networkItemFirmware::Step::Write);
    EXPECT_EQ(Item()->Firmware().Position(), 256u);
    // A restart from the device sends Connect again at once, without a tick, and sets Attempts()
    // to 4.
    Answer(OV5updateCode::Restart);
    EXPECT_EQ(TakeCodes(), std::vector<uint16_t>{kConnect}) << "at once";
    EXPECT_EQ(Item()->Firmware().CurrentStep(), OV5networkItemFirmware::Step::Connect);
    EXPECT_EQ(Item()->Firmware().Attempts(), 4);
}

TEST_F(NetworkFirmwareTest, ProgressIsShownAtEveryKilobyteOfLargeImages) {
    FoundInBootLoader();
    ASSERT_TRUE(Flash(FirmwareImage(4096)));
    Tick();
    Answer(OV5updateCode::ConnectAnswer);
    TickFor(5000);
    Answer(OV5updateCode::EraseDone);
    TickFor(2000);
    Note();
    // 4096 bytes are 16 blocks; progress changes at every 1024 bytes, giving 25%, 50% and 75%
    // after the 4th, 8th and 12th acknowledgements, and the list ends at 75%.
    for (int block = 0; block < 16; ++block) {
        Answer(OV5updateCode::WriteAcknowledged);
        Note();
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"Connecting", "Erasing", "Writing: 0%", "Writing: 25%", "Writing: 50%",
                                               "Writing: 75%"}));
}

TEST_F(NetworkFirmwareTest, TheLastUpdatesOutcomeStaysUntilTheNextUpdateStarts) {
    FoundInBootLoader();
    // Before any update the outcome has an empty result and reason and a time of 0.
    EXPECT_EQ(LastUpdate(), R"("lastUpdate":{"result":"","reason":"","time":0})") << "no update yet";
    {
        std::lock_guard<std::mutex> lock(config->ConfigMutex());
        // The item's saved JSON never contains lastUpdate.
        EXPECT_EQ(Json(Item(), 1).find("lastUpdate"), std::string::npos) << "live state, never saved";
    }
    const Bytes image = FirmwareImage(600);
    ASSERT_TRUE(Flash(image));
    Tick();
    Answer(OV5updateCode::ConnectAnswer);
    TickFor(5000);
    Answer(OV5updateCode::EraseDone);
    TickFor(2000);
    // Three acknowledgements cover the 600 bytes (256 + 256 + 88).
    Answer(OV5updateCode::WriteAcknowledged);
    Answer(OV5updateCode::WriteAcknowledged);
    Answer(OV5updateCode::WriteAcknowledged);
    TickFor(500);
    Answer(OV5updateCode::DisconnectAnswer);
    // Seventy-five seconds on, the outcome is stamped 1704067200 + 75 = 1704067275.
    clock.Advance(std::chrono::seconds(75));
    TickFor(500);
    ASSERT_EQ(ItemStatus(), 0);
    const std::string done = R"("lastUpdate":{"result":"done","reason":"","time":1704067275})";
    EXPECT_EQ(LastUpdate(), done);
    // The device is verified again and its firmware name replaces "Ready";
    // the outcome stays.
    ReceiveStatus(0);
    Tick();
    std::optional<SentPacket> verify = LastSent(OV5packetType::Verify);
    ASSERT_TRUE(verify);
    Identity identity;
    identity.configId = kForeignConfig;
    identity.firmwareName = "WSPK01 1.0";
    ReceiveVerifyAnswer(TokenOf(*verify), identity);
    EXPECT_EQ(ItemValue("firmwareName"), "WSPK01 1.0");
    TickFor(3000);
    EXPECT_EQ(LastUpdate(), done);

    // The next update clears it while it runs; this one fails in the write.
    {
        std::lock_guard<std::mutex> lock(config->ConfigMutex());
        Item()->SetStatus(OV5networkItemStatus::Foreign, 100);
    }
    // Flash succeeds because the item was set foreign just before; starting the update empties the
    // outcome at once.
    ASSERT_TRUE(Flash(image));
    EXPECT_EQ(LastUpdate(), R"("lastUpdate":{"result":"","reason":"","time":0})");
    Tick();
    Answer(OV5updateCode::ConnectAnswer);
    TickFor(5000);
    Answer(OV5updateCode::EraseDone);
    TickFor(2000);
    Answer(OV5updateCode::WriteAcknowledged);
    // After this, 1704067275 + 30 = 1704067305 is the time of the failure.
    clock.Advance(std::chrono::seconds(30));
    // The second block again 500 ms later, four more 2000 ms apart, and 2000 ms for the last answer.
    TickFor(10400);
    EXPECT_EQ(ItemStatus(), 20);
    TickFor(100);
    EXPECT_EQ(ItemStatus(), -3);
    // One acknowledged block of 600 bytes puts the position at 256, and 256 / 600 is 42.67%, shown
    // as 42%.
    EXPECT_EQ(LastUpdate(), R"("lastUpdate":{"result":"failed","reason":"The device did not acknowledge the write )"
                            R"(at 42%","time":1704067305})");
    // Front ends and files do not write it; a master's view does (as the status).
    Update(R"({"Network":{"00-11-22-33-44-55":{"lastUpdate":{"result":"done","reason":""}}}})");
    EXPECT_NE(LastUpdate().find("failed"), std::string::npos);

    // A new or loaded configuration, or a scan after removing what is offline,
    // makes the item anew when its device is heard again: the outcome is the
    // device's and stays, as a beltpack's does.
    const std::string failed = LastUpdate();
    jsStringBuffer saved;
    // The saved text of the current configuration, which the loaded case parses back in.
    config->ConfigString(saved, false, false, kMaskAll, nullptr);
    const std::string savedText = saved.ToString();
    enum class Made { New, Loaded, Removed };
    for (const Made made : {Made::New, Made::Loaded, Made::Removed}) {
        SCOPED_TRACE(static_cast<int>(made));
        if (made == Made::Loaded) {
            jsonHandler document;
            ASSERT_EQ(document.Parse(savedText.c_str()), 0);
            config->DoUpdateFromJson(document, true);
        } else if (made == Made::New) {
            // A new configuration drops the item; the outcome must come back with the device when
            // it is heard again.
            config->CreateNew("Another", 48000, "", "");
            ASSERT_EQ(Item(), nullptr);
        } else {
            std::lock_guard<std::mutex> lock(config->ConfigMutex());
            // Sweeping what is offline drops the boot-mode item in the same way.
            Network().RemoveOffline();  // as a scan does first
            ASSERT_EQ(Item(), nullptr);
        }
        ReceiveUpdate(ScanAnswer("Panel 7", kPlatform, "WSPK01 2.3"));
        ASSERT_NE(Item(), nullptr);
        // In all three cases the remade item shows the same failed outcome.
        EXPECT_EQ(LastUpdate(), failed);
    }
}

TEST_F(NetworkFirmwareTest, OnlyConnectedForeignAndBootModeItemsAreUpdated) {
    // Status 3 is refused: Flash fails, the status stays the same, and nothing is sent.
    Discover(own);
    ASSERT_EQ(ItemStatus(), 3);
    EXPECT_FALSE(Flash(FirmwareImage(300)));
    EXPECT_EQ(ItemStatus(), 3);
    EXPECT_TRUE(TakeCodes().empty());
}

// ---- "[NETWORK] update" ----

namespace {

std::string Base64Of(const Bytes& bytes) {
    // The buffer has room for the encoded text: 300 bytes need 400 characters, and the buffer
    // holds 300*4/3+8 = 408; it is then cut to the length Encode returns.
    std::string text(bytes.size() * 4 / 3 + 8, '\0');
    text.resize(static_cast<size_t>(Base64::Encode(bytes.data(), static_cast<unsigned>(bytes.size()), text.data(),
                                                   static_cast<unsigned>(text.size()))));
    return text;
}

}  // namespace

TEST_F(NetworkFirmwareTest, UpdateCommandsDecodeCheckAndChooseImagesByPlatform) {
    Bytes scrambled = FirmwareImage(300);
    // The scrambled copy must be made plain before flashing, so the write of block 0 must match
    // the plain image.
    OV5firmwareScramble(scrambled);
    const Bytes family = FirmwareImage(300, 0x2014, "WBPZ01");
    // 39 bytes, one short of the 40-byte header.
    const Bytes headerCut(family.begin(), family.begin() + 39);
    const struct {
        const char* name;
        std::vector<std::string> files;
        unsigned platform;
        const char* firmwareName;
        bool prepared;
        bool started;
        Bytes flashed;  // the image the item got
    } cases[] = {
        {"plain, with the data prefix",
         {"data:;base64," + Base64Of(FirmwareImage(300))},
         kPlatform,
         "",
         true,
         true,
         FirmwareImage(300)},
        {"scrambled, made plain in memory", {Base64Of(scrambled)}, kPlatform, "", true, true, FirmwareImage(300)},
        {"another platform's image is skipped",
         {Base64Of(FirmwareImage(300, 8193)), Base64Of(FirmwareImage(300))},
         kPlatform,
         "",
         true,
         true,
         FirmwareImage(300)},
        {"no image of the platform", {Base64Of(FirmwareImage(300, 8193))}, kPlatform, "", true, false, {}},
        {"a file shorter than its header spoils them all",
         {Base64Of(FirmwareImage(300)), Base64Of(headerCut)},
         kPlatform,
         "",
         false,
         false,
         {}},
        {"not an image", {Base64Of(Bytes(100, 0x12))}, kPlatform, "", false, false, {}},
        {"family checked: matching", {Base64Of(family)}, 0x2014, "WBPZ01 1.0", true, true, family},
        {"family checked: another family", {Base64Of(family)}, 0x2014, "WBPX01 1.0", true, false, {}},
    };
    // Each case sets the item's platform, and for the family cases its firmware name, before the
    // images are prepared.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FoundInBootLoader();
        {
            std::lock_guard<std::mutex> lock(config->ConfigMutex());
            Item()->FindChildByKey("firmwarePlatform")->SetInt(static_cast<int>(c.platform));
            if (c.firmwareName[0] != 0) Item()->FindChildByKey("firmwareName")->SetString(c.firmwareName);
        }
        rapidjson::Document payload(rapidjson::kObjectType);
        rapidjson::Value files(rapidjson::kArrayType);
        for (const std::string& file : c.files)
            files.PushBack(rapidjson::Value(file.c_str(), payload.GetAllocator()), payload.GetAllocator());
        rapidjson::Value addresses(rapidjson::kArrayType);
        addresses.PushBack(rapidjson::Value(kMac, payload.GetAllocator()), payload.GetAllocator());
        payload.AddMember("files", files, payload.GetAllocator());
        payload.AddMember("addresses", addresses, payload.GetAllocator());

        std::vector<Bytes> images;
        std::vector<std::string> keys;
        std::string failure;
        // A bad file makes preparing fail for all the files; if preparing succeeds but no image
        // fits the item, nothing starts and the status stays 21.
        ASSERT_EQ(OV5network::PrepareFirmwareImages(payload, images, keys, failure), c.prepared);
        EXPECT_EQ(failure.empty(), c.prepared) << failure;
        if (c.prepared) {
            std::lock_guard<std::mutex> lock(config->ConfigMutex());
            // The prepared images are offered to the items named by the keys.
            Network().UpdateFirmware(images, keys);
        }
        EXPECT_EQ(ItemStatus(), c.started ? 20 : 21);
        if (c.started) {
            // The image the item writes is the plain one.
            Tick();
            Answer(OV5updateCode::ConnectAnswer);
            TickFor(5000);
            Answer(OV5updateCode::EraseDone);
            TickFor(2000);
            const std::vector<Bytes> sent = TakeUpdates();
            ASSERT_FALSE(sent.empty());
            // The last datagram after EraseDone and 2000 ms is the write of block 0 of the image
            // expected for the case.
            EXPECT_EQ(sent.back(), OV5updateEncodeWrite(c.flashed, 0));
        }
        std::lock_guard<std::mutex> lock(config->ConfigMutex());
        Item()->Delete();
        Network().RemoveOffline();
        // Clears the datagrams of this case, so the next case's TakeUpdates starts clean.
        TakeUpdates();
    }
    // The files value is a text rather than a list, so this is no firmware request: preparing
    // fails with no failure text.
    rapidjson::Document notArrays;
    notArrays.Parse(R"({"files":"x","addresses":[]})");
    std::vector<Bytes> images;
    std::vector<std::string> keys;
    std::string failure;
    EXPECT_FALSE(OV5network::PrepareFirmwareImages(notArrays, images, keys, failure));
    EXPECT_EQ(failure, "") << "no firmware request at all: nothing to tell of a file";
}

TEST_F(NetworkFirmwareTest, AnItemWithoutAPlatformRaisesErrorEight) {
    FoundInBootLoader();
    {
        std::lock_guard<std::mutex> lock(config->ConfigMutex());
        // With a platform of 0 no image is chosen; the item reports error 8 with "Platform is 0"
        // and stays in boot mode.
        Item()->FindChildByKey("firmwarePlatform")->SetInt(0);
        Network().UpdateFirmware({FirmwareImage(300)}, {kMac});
    }
    EXPECT_EQ(Errors(),
              std::vector<std::string>{R"({"errorCode":8,"path":"Network.00-11-22-33-44-55","msg":"Platform is 0"})"});
    EXPECT_EQ(ItemStatus(), 21);
}

TEST_F(NetworkFirmwareTest, AnUpdateThatFlashesNothingSaysWhyToTheFrontEnd) {
    std::string text;
    while (text.size() < 175) text += "These are the notes of the stage crew, not firmware. ";
    text.resize(175);
    const std::string textFile = Base64Of(Bytes(text.begin(), text.end()));
    const std::string image = Base64Of(FirmwareImage(300));
    Bytes headerCut = FirmwareImage(300);
    headerCut.resize(39);
    // Ends each payload with the address list and its closing brace.
    const std::string item = R"(["00-11-22-33-44-55"]})";  // the addresses, closing the payload
    const struct {
        const char* name;
        std::string payload;
        // 0x2014 marks the family case, where the item is given platform 0x2014 and the firmware
        // name "WBPX01 1.0"; any other nonzero value is set as the item's status.
        int status;  // of the item before; 0: as found, in boot mode
        std::string path;
        std::string msg;
    } cases[] = {
        {"a text file, named by the front end",
         R"({"files":["data:;base64,)" + textFile + R"("],"names":["notes.txt"],"addresses":)" + item, 0, "Network",
         "notes.txt is not a firmware image: 175 bytes without the image mark 55 AA, plain or descrambled"},
        {"the second file, shorter than a header, without names",
         R"({"files":[")" + image + R"(",")" + Base64Of(headerCut) + R"("],"addresses":)" + item, 0, "Network",
         "File 2 is not a firmware image: 39 bytes, shorter than the 40-byte image header"},
        {"an empty file", R"({"files":[""],"names":[""],"addresses":)" + item, 0, "Network",
         "File 1 is not a firmware image: 0 bytes, shorter than the 40-byte image header"},
        {"a name with control characters, named as a USB update names it",
         R"({"files":["data:;base64,)" + textFile + R"("],"names":["notes\r\n.txt"],"addresses":)" + item, 0, "Network",
         "notes.txt is not a firmware image: 175 bytes without the image mark 55 AA, plain or descrambled"},
        {"a file that is no text", R"({"files":[17],"addresses":)" + item, 0, "Network",
         "File 1 is not a firmware image: not a Base64 text"},
        {"no image of the item's platform",
         R"({"files":[")" + Base64Of(FirmwareImage(300, 8193)) + R"("],"addresses":)" + item, 0,
         "Network.00-11-22-33-44-55", "No image of platform 8207 among the files"},
        {"another firmware family",
         R"({"files":[")" + Base64Of(FirmwareImage(300, 0x2014, "WBPZ01")) + R"("],"addresses":)" + item, 0x2014,
         "Network.00-11-22-33-44-55", "No image of platform 8212 and firmware family WBPX01 among the files"},
        {"a key that names no item", R"({"files":[")" + image + R"("],"addresses":["00-11-22-33-44-99"]})", 0,
         "Network.00-11-22-33-44-99", "No such item"},
        {"an item only verified", R"({"files":[")" + image + R"("],"addresses":)" + item, 3,
         "Network.00-11-22-33-44-55", "Only a linked, foreign or boot-mode item is updated (status 3)"},
        {"an item updating", R"({"files":[")" + image + R"("],"addresses":)" + item, 20, "Network.00-11-22-33-44-55",
         "An update is running"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FoundInBootLoader();
        {
            std::lock_guard<std::mutex> lock(config->ConfigMutex());
            if (c.status == 0x2014) {
                Item()->FindChildByKey("firmwarePlatform")->SetInt(0x2014);
                Item()->FindChildByKey("firmwareName")->SetString("WBPX01 1.0");
            } else if (c.status != 0) {
                Item()->SetStatus(static_cast<OV5networkItemStatus>(c.status), 100);
            }
        }
        const int before = ItemStatus();
        const size_t known = Errors().size();
        // Each case must add exactly one error 8 and change neither the status nor what goes out.
        UpdateCommand(c.payload);
        const std::vector<std::string> errors = Errors();
        ASSERT_EQ(errors.size(), known + 1);
        EXPECT_EQ(errors.back(), R"({"errorCode":8,"path":")" + c.path + R"(","msg":")" + c.msg + R"("})");
        EXPECT_EQ(ItemStatus(), before) << "nothing started";
        EXPECT_TRUE(TakeCodes().empty());
        std::lock_guard<std::mutex> lock(config->ConfigMutex());
        Item()->Delete();
        Network().RemoveOffline();
    }
    // A request that is no firmware request at all is left alone, as every malformed command is.
    FoundInBootLoader();
    const size_t known = Errors().size();
    // No error at all for the request that is no firmware request.
    UpdateCommand(R"({"files":"x","addresses":[]})");
    EXPECT_EQ(Errors().size(), known);
}

TEST_F(NetworkFirmwareTest, AFileImageGoesToTheFirstItemOfItsPlatform) {
    FoundInBootLoader();
    std::lock_guard<std::mutex> lock(config->ConfigMutex());
    const struct {
        Bytes image;
        bool started;
        const char* failure;
    } cases[] = {
        {FirmwareImage(300, 8193), false, "No item of platform 8193"},
        {Bytes(39, 0x55), false, "Not a firmware image"},
        {FirmwareImage(300), true, ""},
        {FirmwareImage(300), false, "Item 00-11-22-33-44-55 of platform 8207: An update is running"},
    };
    for (const auto& c : cases) {
        std::string failure;
        EXPECT_EQ(Network().UpdateFirmware(c.image, failure), c.started) << c.failure;
        EXPECT_EQ(failure, c.failure);
    }
    EXPECT_EQ(ItemStatus(), 20);
}

// ---- address and default configuration ----

TEST_F(NetworkFirmwareTest, AUsersAddressChangeIsBroadcastAHundredMillisecondsLater) {
    Connect();
    FakeConnection connection{*config};
    {
        // Done as a user's command on a connection, which is what the address broadcast follows.
        config->SetCurrentConnection(&connection);
        config->SetCommand(true);
        Update(R"({"Network":{"00-11-22-33-44-55":{"IpAddress":"10.0.1.9","Netmask":"255.255.255.0",)"
               R"("Gateway":"10.0.1.1","firmwarePlatform":8207}}})");
        config->SetCommand(false);
        config->SetCurrentConnection(nullptr);
    }
    // Nothing goes out before the next tick.
    EXPECT_TRUE(Broadcasts().empty());
    Tick();
    const auto broadcasts = Broadcasts();
    ASSERT_EQ(broadcasts.size(), 1u);
    OV5_UPDATE_NETWORK_ADDRESS expected;
    expected.address = 0x0A000109;
    expected.netmask = 0xFFFFFF00;
    expected.gateway = 0x0A000101;
    Bytes datagram = OV5updateEncodeNetworkAddress(expected);
    // The serial number and the platform come from the device's answers.
    std::copy(broadcasts[0].data.begin() + 8, broadcasts[0].data.begin() + 12, datagram.begin() + 8);
    EXPECT_EQ(broadcasts[0].data, datagram);
    EXPECT_EQ(broadcasts[0].address, 0xFFFFFFFFu);
    TickFor(1000);
    // Ten more ticks send no second broadcast.
    EXPECT_EQ(Broadcasts().size(), 1u) << "once";
}

TEST_F(NetworkFirmwareTest, TheDefaultConfigurationGoesToEveryItemsDevice) {
    Connect();
    {
        std::lock_guard<std::mutex> lock(config->ConfigMutex());
        Network().UpdateDefaultConfig();
    }
    const std::vector<Bytes> sent = TakeUpdates();
    ASSERT_EQ(sent.size(), 1u);
    OV5_UPDATE_DEFAULT_CONFIG expected;
    expected.mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    expected.serialNumber = static_cast<uint16_t>(std::stoi(ItemValue("serialNumber")));
    // The expected datagram carries the root's config id in binary, with the item's MAC and serial
    // number.
    config->Settings()->ConfigId()->ToBinary(expected.configId.data());
    EXPECT_EQ(sent[0], OV5updateEncodeDefaultConfig(expected));
}

TEST_F(NetworkFirmwareTest, PasswordFlagsFollowTheOtherConfigurationOfTheItem) {
    Discover(kForeignConfig);
    OV5otherConfigs* others = jsCast<OV5otherConfigs>(Node("OtherConfigs"));
    {
        std::lock_guard<std::mutex> lock(config->ConfigMutex());
        OV5otherConfig* other = others->FindOtherConfigByConfigId(kForeignConfig, true);
        ASSERT_NE(other, nullptr);
        // After one tick the item shows the other configuration's password flag, and
        // hasAdminPassword stays 0.
        other->HasConfigPassword()->SetInt(1);
    }
    Tick();
    EXPECT_EQ(ItemValue("hasConfigPassword"), "1");
    EXPECT_EQ(ItemValue("hasAdminPassword"), "0");
}
