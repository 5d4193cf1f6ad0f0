// Flashing beltpacks through the USB manager: the firmware and recovery
// commands, the timelines in normal operation and in boot mode, and what
// ends an update.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "OV5firmwareImage.h"
#include "TestFiles.h"
#include "UsbFirmwareImage.h"
#include "UsbManagerFixture.h"

namespace {

class UsbFlashingTest : public ::testing::Test, protected UsbRig {
protected:
    void Recover(const std::string& baseDirectory) {
        rapidjson::Document payload;
        payload.Parse(R"({"addresses":["00050141"]})");
        manager.LoadRecoveryFirmware(payload, baseDirectory);
    }
    // Write times of the packets of one type the beltpack received.
    std::vector<unsigned> TimesOf(uint16_t type) const {
        std::vector<unsigned> times;
        for (const auto& write : beltpack.writes)
            if ((write.report[1] & 0x40) != 0 && write.report[2 + 4] == type) times.push_back(write.at);
        return times;
    }
};

// A 2500-byte image goes out in 1024-byte blocks, 1024 + 1024 + 452, followed by an end mark of
// offset 0 and length 0. The progress texts follow the bytes already written: 1024/2500 truncates
// to 40% and 2048/2500 to 81%. After "Ready" and the final status -6, the firmware text goes back
// to the beltpack's own "WBPZ 1.0".
TEST_F(UsbFlashingTest, ImageOf2500BytesIsWrittenInThreeBlocksAndAnEndMark) {
    ASSERT_NE(Plugged(), nullptr);
    const auto image = UsbFirmwareImage(2500);
    Update({"data:;base64," + UsbBase64(image)}, {"00050141"});
    Advance(10000);
    using Blocks = std::vector<std::pair<uint32_t, size_t>>;
    EXPECT_EQ(beltpack.Blocks(), (Blocks{{0, 1024}, {1024, 1024}, {2048, 452}, {0, 0}}));
    EXPECT_EQ(beltpack.flash, image);
    EXPECT_EQ(model.FirmwareTexts(beltpack.Key()),
              (std::vector<std::string>{"WBPZ 1.0", "Erasing", "Writing: 0%", "Writing: 40%", "Writing: 81%", "Ready",
                                        "WBPZ 1.0"}));
    EXPECT_EQ(model.LastStatus(beltpack.Key())->status.status, -6);
    // Type 16 writes are the erase requests and type 17 writes are the blocks. The end mark is
    // also type 17, which is why four block writes are expected for three data blocks.
    const auto erase = TimesOf(16), blocks = TimesOf(17);
    ASSERT_EQ(erase.size(), 1u);
    ASSERT_EQ(blocks.size(), 4u);
    // The first block waits a fixed 2000 ms after the erase. After that, each block goes out as
    // soon as the previous one is acknowledged, so three blocks take at most 20 ms.
    EXPECT_EQ(blocks[0] - erase[0], 2000u) << "the first block 2000 ms after the erase is done";
    EXPECT_LE(blocks[2] - blocks[0], 20u) << "later blocks follow their acknowledgements at once";
    EXPECT_LE(blocks[1] - blocks[0], 2 * OV5usbManager::kBlockTickMs) << "a block in flight is looked for quickly";
}

// Runs the flash twice, once with a beltpack that acknowledges the end mark and once with one that
// does not. Each run measures the time from the end mark to the first status -6 under tag 18. An
// acknowledged end mark ends the update within two block ticks. An unacknowledged one ends it
// exactly kEndWaitMs later.
TEST(UsbFlashingEndTest, TheEndMarkEndsTheUpdateWhenAcknowledgedOrAfterItsWait) {
    for (const bool acknowledged : {false, true}) {
        SCOPED_TRACE(acknowledged ? "acknowledged" : "not acknowledged");
        UsbRig rig;
        ASSERT_NE(rig.Plugged(), nullptr);
        rig.beltpack.ackEndMark = acknowledged;
        rig.Update({UsbBase64(UsbFirmwareImage(2500))}, {"00050141"});
        rig.Advance(10000);
        unsigned endMark = 0, restarting = 0;
        // The loop keeps overwriting endMark, so it ends up holding the last type 17 write, which
        // is the end mark.
        for (const auto& write : rig.beltpack.writes)
            if ((write.report[1] & 0x40) != 0 && write.report[2 + 4] == 17) endMark = write.at;
        // Takes only the first tag-18 record with status -6. A later record must not move the
        // measured restart time.
        for (const auto& record : rig.model.records)
            if (record.tag == 18 && record.status.status == -6 && restarting == 0) restarting = record.at;
        ASSERT_NE(restarting, 0u) << "the update ends with the restart";
        if (acknowledged)
            EXPECT_LE(restarting - endMark, 2 * OV5usbManager::kBlockTickMs) << restarting << " " << endMark;
        else
            EXPECT_EQ(restarting - endMark, OV5usbHardwareDevice::kEndWaitMs) << restarting << " " << endMark;
    }
}

// With no block ever acknowledged, block 0 is sent 29 times: once 2000 ms after the erase, then
// every 500 ms. The failure status -1 arrives one further 500 ms after the last send, 2000 + 29 ×
// 500 ms after the erase. FirmwareStep must then be back at 0.
TEST_F(UsbFlashingTest, FirstBlockNeverAcknowledgedFailsAfterTwentyNineSends) {
    ASSERT_NE(Plugged(), nullptr);
    beltpack.ackBlocks = false;
    Update({UsbBase64(UsbFirmwareImage(2500))}, {"00050141"});
    Advance(20000);
    const auto erase = TimesOf(16), blocks = TimesOf(17);
    ASSERT_EQ(blocks.size(), 29u);
    EXPECT_EQ(blocks[0] - erase[0], 2000u);
    for (size_t i = 1; i < blocks.size(); ++i) EXPECT_EQ(blocks[i] - blocks[i - 1], 500u) << i;
    const auto failed = model.LastStatus(beltpack.Key());
    EXPECT_EQ(failed->status.status, -1);
    EXPECT_EQ(failed->at - erase[0], 2000u + 29 * 500u);
    EXPECT_EQ(manager.Devices().FindDeviceBySerialAndType(beltpack.Key())->FirmwareStep(), 0);
}

// The timings the beltpack document gives as its example: the information
// requests pause from the first erase request until the update ends.
TEST_F(UsbFlashingTest, InformationIsNotAskedForWhileFlashing) {
    // Plugged at 500 ms, so the first information request goes at 2400 ms and the next is due at
    // 4405 ms. The update is queued at 3500 ms.
    ASSERT_NE(Plugged(), nullptr);
    beltpack.ackBlocks = false;  // a flash that fails after 16.5 s
    Advance(3000);
    Update({UsbBase64(UsbFirmwareImage(2500))}, {"00050141"});
    Advance(24000);
    const auto failed = model.LastStatus(beltpack.Key());
    ASSERT_EQ(failed->status.status, -1);
    const auto erase = TimesOf(16), blocks = TimesOf(17);
    ASSERT_FALSE(erase.empty());
    ASSERT_FALSE(blocks.empty());
    // Erase at 3605 ms and first block 2000 ms later at 5605 ms. The 29th send is at 5605 + 28 ×
    // 500 = 19605 ms, and the failure follows 500 ms after it, at 20105 ms.
    EXPECT_EQ(erase, std::vector<unsigned>{3605}) << "answered at once";
    EXPECT_EQ(blocks.front(), 5605u);
    EXPECT_EQ(blocks.back(), 19605u);
    EXPECT_EQ(failed->at, 20105u);
    // Paused 905 ms before the next was due; that remainder runs once the update ended.
    EXPECT_EQ(TimesOf(1), (std::vector<unsigned>{2400, 21010, 23015, 25020, 27025}));
}

// Block sends are held unacknowledged until block 0 has gone out twice. A duplicate erase answer
// is then injected and acknowledgements are switched on. The duplicate must not restart the 2000
// ms post-erase wait. Writing must continue with block 0's next 500 ms resend and still finish
// with the whole image and status -6.
TEST_F(UsbFlashingTest, ALateSecondEraseDoneDoesNotStartTheWritingOver) {
    ASSERT_NE(Plugged(), nullptr);
    const auto image = UsbFirmwareImage(2500);
    beltpack.ackBlocks = false;
    Update({UsbBase64(image)}, {"00050141"});
    ASSERT_TRUE(AdvanceUntil([&] { return TimesOf(17).size() == 2; }, 5000));
    beltpack.Send(OV5usbEncodeErase());  // the answer to a repeated erase request
    beltpack.ackBlocks = true;
    Advance(10000);
    const auto blocks = TimesOf(17);
    EXPECT_EQ(blocks[2] - blocks[1], 500u) << "the first block's third send, not a new wait of 2000 ms";
    EXPECT_EQ(beltpack.flash, image);
    EXPECT_EQ(model.LastStatus(beltpack.Key())->status.status, -6);
}

// The erase is never confirmed. At 29 s into the update the status is still 20 with "Erasing". By
// 30.2 s it has failed with -1, exactly kEraseTimeoutMs after the first erase request. Erase
// requests repeat on the fast tick, and no information request falls inside that window. Once the
// update has failed, no further erase request and no block is sent.
TEST_F(UsbFlashingTest, EraseNeverConfirmedFailsThirtySecondsAfterTheFirstRequest) {
    ASSERT_NE(Plugged(), nullptr);
    beltpack.ackErase = false;
    Update({UsbBase64(UsbFirmwareImage(2500))}, {"00050141"});
    Advance(29000);
    EXPECT_EQ(model.LastStatus(beltpack.Key())->status.status, 20);
    EXPECT_EQ(model.LastStatus(beltpack.Key())->status.firmware, "Erasing");
    Advance(1200);
    const auto failed = model.LastStatus(beltpack.Key());
    EXPECT_EQ(failed->status.status, -1);
    const auto erase = TimesOf(16);
    ASSERT_GE(erase.size(), 2u);
    EXPECT_EQ(erase[1] - erase[0], OV5usbManager::kFastTickMs) << "repeated on the fast tick";
    EXPECT_EQ(failed->at - erase[0], OV5usbHardwareDevice::kEraseTimeoutMs);
    for (unsigned at : TimesOf(1)) EXPECT_FALSE(at >= erase[0] && at <= failed->at) << "information asked at " << at;
    Advance(1000);
    EXPECT_EQ(TimesOf(16).size(), erase.size()) << "no more erase requests";
    EXPECT_TRUE(TimesOf(17).empty());
}

// Each case builds a fresh rig with its clock fixed at one value, so the recorded update time can
// be compared exactly. The result is 0 with time −1 while the update runs. It becomes 1 when the
// image was written and 2 on a failure, each failure carrying its reason text. The update record
// must carry the same "at" as the last status record.
TEST(UsbFlashingOutcomeTest, TheLastUpdatesResultStaysWithTheDevice) {
    struct Case {
        const char* name;
        std::function<void(FakeBeltpack&)> prepare;
        std::function<void(UsbRig&)> during;  // after 2500 ms of the update
        int result;
        std::string reason;
    } cases[] = {
        {"written", [](FakeBeltpack&) {}, nullptr, 1, ""},
        {"written in boot mode", [](FakeBeltpack& b) { b.boot = true; }, nullptr, 1, ""},
        {"erase never confirmed", [](FakeBeltpack& b) { b.ackErase = false; }, nullptr, 2,
         "the beltpack did not confirm the erase within 30 s"},
        {"erase refused in boot mode",
         [](FakeBeltpack& b) {
             b.boot = true;
             b.failWrites = true;
         },
         nullptr, 2, "the beltpack did not take the erase within 30 s"},
        {"first block never acknowledged", [](FakeBeltpack& b) { b.ackBlocks = false; }, nullptr, 2,
         "the beltpack did not acknowledge the block at offset 0 after 29 sends"},
        {"unplugged while writing", [](FakeBeltpack& b) { b.ackBlocks = false; },
         [](UsbRig& rig) { rig.beltpack.Unplug(); }, 2, "the beltpack was disconnected during the update"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsbRig rig;
        // The fixed clock value is only compared against update.time below.
        rig.manager.SetClock([] { return std::time_t{1773480413}; });
        c.prepare(rig.beltpack);
        ASSERT_NE(rig.Plugged(), nullptr);
        EXPECT_FALSE(rig.model.LastUpdate(rig.beltpack.Key())) << "none before the first update";
        rig.Update({UsbBase64(UsbFirmwareImage(2500))}, {"00050141"});
        // Shortly after the command, the update record already exists, marked as running.
        rig.Advance(100);
        ASSERT_TRUE(rig.model.LastUpdate(rig.beltpack.Key()));
        EXPECT_EQ(rig.model.LastUpdate(rig.beltpack.Key())->update.result, 0) << "running";
        EXPECT_EQ(rig.model.LastUpdate(rig.beltpack.Key())->update.time, -1) << "no time while it runs";
        rig.Advance(2400);
        // The `during` hook runs 2500 ms into the update, which is while block 0 is being resent
        // because ackBlocks is false.
        if (c.during) c.during(rig);
        rig.Advance(40000);
        const auto update = rig.model.LastUpdate(rig.beltpack.Key());
        EXPECT_EQ(update->update.result, c.result);
        EXPECT_EQ(update->update.reason, c.reason);
        EXPECT_EQ(update->update.time, 1773480413) << "seconds since 1970, as the manager's clock said";
        EXPECT_EQ(update->at, rig.model.LastStatus(rig.beltpack.Key())->at) << "with the status that ends it";
    }
}

// The 20000-byte image keeps the flash running past 2500 ms. An unplug during an update removes
// the device with status −6, whereas an unplug in normal operation gives −1.
TEST_F(UsbFlashingTest, UnpluggedDuringAnUpdateEndsWithMinusSix) {
    ASSERT_NE(Plugged(), nullptr);
    Update({UsbBase64(UsbFirmwareImage(20000))}, {"00050141"});
    Advance(2500);
    ASSERT_EQ(model.LastStatus(beltpack.Key())->status.status, 20);
    beltpack.Unplug();
    Advance(100);
    EXPECT_EQ(manager.Devices().FindDeviceBySerialAndType(beltpack.Key()), nullptr);
    EXPECT_EQ(model.LastStatus(beltpack.Key())->status.status, -6);
}

// In boot mode the 100-byte image goes out with no acknowledgements. After report 2, four report-3
// writes carry 32 + 32 + 32 + 4 bytes, all four in the same pass. A final report 3 of length 0
// follows in the next pass, 100 ms later.
TEST_F(UsbFlashingTest, BootModeWritesFourReportsPerPassWithoutAcknowledgements) {
    beltpack.boot = true;
    ASSERT_NE(Plugged(), nullptr);
    const auto image = UsbFirmwareImage(100);
    Update({UsbBase64(image)}, {"00050141"});
    Advance(4000);
    std::vector<std::pair<uint8_t, uint32_t>> reports;  // report number, length
    std::vector<unsigned> times;
    for (const auto& write : beltpack.writes) {
        // Byte 8 of a report 3 holds its length. Other report numbers are recorded with length 0.
        reports.emplace_back(write.reportId, write.reportId == 3 ? write.report[8] : 0);
        times.push_back(write.at);
    }
    using Reports = std::vector<std::pair<uint8_t, uint32_t>>;
    ASSERT_EQ(reports, (Reports{{2, 0}, {3, 32}, {3, 32}, {3, 32}, {3, 4}, {3, 0}}));
    EXPECT_EQ(times[1] - times[0], 2000u);
    EXPECT_EQ(times[4], times[1]) << "one pass";
    EXPECT_EQ(times[5] - times[4], 100u) << "the end report in the next pass";
    EXPECT_EQ(beltpack.flash, image);
    EXPECT_EQ(model.LastStatus(beltpack.Key())->status.status, -6);
}

// The 100000-byte image keeps the boot-mode flash running. The detach runs on another thread and
// is joined while this thread holds the connection's mutex, so DetachedHandle must return without
// taking that lock. The next tick still has to drop the device with status −6.
TEST_F(UsbFlashingTest, BootModeFlashEndsWhenADetachFindsTheConnectionBusy) {
    beltpack.boot = true;
    ASSERT_NE(Plugged(), nullptr);
    Update({UsbBase64(UsbFirmwareImage(100000))}, {"00050141"});
    Advance(2500);
    auto connection = manager.getDeviceConnection(beltpack.Handle());
    ASSERT_TRUE(connection);
    {
        std::lock_guard busy(connection->mutex);
        std::thread([&] { manager.Hid().DetachedHandle(beltpack.Handle()); }).join();
    }
    Advance(100);
    EXPECT_EQ(manager.Devices().FindDeviceBySerialAndType(beltpack.Key()), nullptr);
    EXPECT_EQ(model.LastStatus(beltpack.Key())->status.status, -6);
}

// Each case builds its own rig. Right after the command the device must still report 12, because
// commands only queue. Errors about the command itself are reported at once with key 0. Errors
// about a device are reported on the next tick with its key, and only a started update moves the
// status to 20.
TEST_F(UsbFlashingTest, CommandsStartAnUpdateOnlyWithGoodImagesAndSayWhyNot) {
    auto scrambled = UsbFirmwareImage(300);
    OV5firmwareScramble(scrambled);
    // `other` is built for platform 8213, while the beltpack has platform 8204. The 175-byte file
    // of 'x' has no 55 AA image mark in either form.
    const std::string good = UsbBase64(UsbFirmwareImage(300)), other = UsbBase64(UsbFirmwareImage(300, 8213));
    const std::string text175 = UsbBase64(std::vector<unsigned char>(175, 'x'));
    using Errors = std::vector<FakeUsbModel::Error>;
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::vector<std::string> addresses;
        std::vector<std::string> names;
        bool starts;
        Errors commandErrors;
        Errors deviceErrors;
    } cases[] = {
        {"plain image", {good}, {"00050141"}, {}, true, {}, {}},
        {"scrambled image", {UsbBase64(scrambled)}, {"00050141"}, {}, true, {}, {}},
        {"first image of its platform", {other, good}, {"00050141"}, {}, true, {}, {}},
        {"digits outside 0-9a-f count as 0", {good}, {"0005x141"}, {}, true, {}, {}},
        {"another device", {good}, {"00060141"}, {}, false, {}, {}},
        {"no image of its platform",
         {other},
         {"00050141"},
         {"wbpn.bin"},
         false,
         {},
         {{0x00050141, 8, "no firmware for its platform 8204 in wbpn.bin"}}},
        {"a text file",
         {good, text175},
         {"00050141"},
         {"good.bin", "notes.txt"},
         false,
         // The words of "[NETWORK] update" for the same file.
         {{0, 8, "notes.txt is not a firmware image: 175 bytes without the image mark 55 AA, plain or descrambled"}},
         {}},
        {"an image shorter than its header, unnamed",
         {UsbBase64(std::vector<unsigned char>{0x55, 0xAA, 0, 0})},
         {"00050141"},
         {},
         false,
         {{0, 8, "File 1 is not a firmware image: 4 bytes, shorter than the 40-byte image header"}},
         {}},
        {"no file at all", {}, {"00050141"}, {}, false, {{0, 8, "no firmware file was given"}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UsbRig rig;
        OV5usbHardwareDevice* device = rig.Plugged();
        ASSERT_NE(device, nullptr);
        rig.Update(c.files, c.addresses, c.names);
        EXPECT_EQ(device->Status(), 12) << "the command only queues";
        EXPECT_EQ(rig.model.commandErrors, c.commandErrors) << "at once, to whoever sent it";
        rig.Advance(100);
        EXPECT_EQ(device->Status(), c.starts ? 20 : 12);
        EXPECT_EQ(rig.model.errors, c.deviceErrors);
    }
    // A file that is not even a text; a name with control characters, too long, cut between letters.
    rapidjson::Document payload;
    payload.Parse(R"({"files":[7],"addresses":["00050141"],"names":["seven"]})");
    manager.UpdateFirmware(payload);
    const std::string longName = "a\tb" + std::string(117, 'x') + "\xC3\xA9\xC3\xA9.bin";
    Update({text175}, {"00050141"}, {longName});
    EXPECT_EQ(model.commandErrors,
              (Errors{{0, 8, "seven is not a firmware image: not a Base64 text"},
                      {0, 8,
                       "ab" + std::string(117, 'x') +
                           " is not a firmware image: 175 bytes without the image mark 55 AA, plain or descrambled"}}));
}

// The first update holds the device at status 20, because its erase is never confirmed. A second
// update for the same address is then refused with an error naming that status.
TEST_F(UsbFlashingTest, ADeviceThatCannotTakeAnUpdateSaysSo) {
    ASSERT_NE(Plugged(), nullptr);
    const std::string image = UsbBase64(UsbFirmwareImage(2500));
    beltpack.ackErase = false;
    Update({image}, {"00050141"});
    Advance(100);
    ASSERT_EQ(Device(beltpack.Key())->Status(), 20);
    Update({image}, {"00050141"});
    Advance(100);
    EXPECT_EQ(model.errors, (std::vector<FakeUsbModel::Error>{
                                {0x00050141, 8, "the beltpack cannot take an update while its status is 20"}}));
}

// A payload whose "files" or "addresses" is missing, or is not an array, is ignored. This includes
// a payload that is an array. Even the "/nonexistent" base directory produces no "not found"
// error, because the payload is rejected first.
TEST_F(UsbFlashingTest, PayloadsWithoutArraysChangeNothing) {
    ASSERT_NE(Plugged(), nullptr);
    for (const char* text : {R"({"files":"x","addresses":["00050141"]})", R"({"addresses":["00050141"]})",
                             R"({"files":[],"addresses":"00050141"})", R"([1,2])"}) {
        rapidjson::Document payload;
        payload.Parse(text);
        manager.UpdateFirmware(payload);
    }
    for (const char* text : {R"({"addresses":"00050141"})", R"({"files":["00050141"]})", R"([1,2])"}) {
        rapidjson::Document payload;
        payload.Parse(text);
        manager.LoadRecoveryFirmware(payload, "/nonexistent");
    }
    Advance(100);
    EXPECT_EQ(manager.Devices().FindDeviceBySerialAndType(beltpack.Key())->Status(), 12);
    EXPECT_TRUE(model.errors.empty());
}

// Both a firmware update and a recovery on a platform-0 device report "Platform is 0" and start
// nothing.
TEST_F(UsbFlashingTest, DeviceOfPlatformZeroReportsError8) {
    beltpack.platform = 0;
    ASSERT_NE(Plugged(), nullptr);
    Update({UsbBase64(UsbFirmwareImage(300, 0))}, {"00050141"});
    Recover("/nonexistent");
    Advance(100);
    EXPECT_EQ(model.errors,
              (std::vector<FakeUsbModel::Error>{{0x00050141, 8, "Platform is 0"}, {0x00050141, 8, "Platform is 0"}}));
}

// Each case's prepare step runs before the next case and the directory is shared, so the order
// matters. The "a directory" case puts a directory where the file should be, and the next case
// removes it before writing the scrambled image there. The non-string address 7 in the payload is
// passed over.
TEST_F(UsbFlashingTest, RecoveryFromTheFileInTheBaseDirectory) {
    const std::string directory = testfiles::FreshTestDirectory("usb-recovery").string();
    const std::string file = directory + "/ov_wbpz_plf.dfu";
    auto scrambled = UsbFirmwareImage(3000);
    OV5firmwareScramble(scrambled);
    struct Case {
        const char* name;
        uint16_t platform;
        std::function<void()> prepare;
        std::vector<FakeUsbModel::Error> errors;
        bool starts;
    } cases[] = {
        {"another platform", 8213, [] {}, {}, false},
        {"no file", 8204, [] {}, {{0x00050141, 8, "Recovery firmware not found"}}, false},
        {"a directory",
         8204,
         [&] { std::filesystem::create_directory(file); },
         {{0x00050141, 8, "Recovery firmware could not be read"}},
         false},
        {"scrambled image",
         8204,
         [&] {
             std::filesystem::remove(file);
             std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(scrambled.data()), 3000);
         },
         {},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        UsbRig rig;
        rig.beltpack.platform = c.platform;
        ASSERT_NE(rig.Plugged(), nullptr);
        rapidjson::Document payload;
        payload.Parse(R"({"addresses":["00050141", 7]})");
        rig.manager.LoadRecoveryFirmware(payload, directory);
        rig.Advance(100);
        EXPECT_EQ(rig.model.errors, c.errors);
        EXPECT_EQ(rig.Device(rig.beltpack.Key())->Status(), c.starts ? 20 : 12);
    }
    // Clears the shared directory so the next run starts fresh.
    std::filesystem::remove_all(directory);
}

}  // namespace
