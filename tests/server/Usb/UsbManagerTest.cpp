// The USB manager with beltpacks played on a fake HID service: detection,
// creation, health, routing, fragmentation, detaching.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <thread>

#include "OV5loginName.h"
#include "UsbManagerFixture.h"

namespace {

// Every test gets a fresh rig: fake HID service, fake model, manager and one unplugged beltpack,
// with the clock at 0.
class UsbManagerTest : public ::testing::Test, protected UsbRig {};

// The first detection tick is at 500 ms, so nothing is found at 400 ms. The status record is
// stamped 500 and carries status 12 along with the beltpack's type, platform, serial, name,
// firmware and login. It has no address until the server's address is known.
TEST_F(UsbManagerTest, DetectsABeltpackAndReportsItsStatusRecord) {
    beltpack.Plug();
    Advance(400);
    EXPECT_EQ(Device(beltpack.Key()), nullptr) << "detection runs every 500 ms";
    Advance(100);
    OV5usbHardwareDevice* device = Device(0x00050141);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->DeviceId(), 0x10000005u);
    const auto status = model.LastStatus(0x00050141);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->at, 500u);
    EXPECT_EQ(status->status.status, 12);
    EXPECT_EQ(status->status.type, 321);
    EXPECT_EQ(status->status.platform, 8204);
    EXPECT_EQ(status->status.serial, 5);
    EXPECT_EQ(status->status.name, "BP-5");
    EXPECT_EQ(status->status.firmware, "WBPZ 1.0");
    EXPECT_EQ(status->status.login, OV5loginName());
    EXPECT_TRUE(status->status.address.empty()) << "no address known";
    EXPECT_TRUE(model.errors.empty());
    // The server's own address, when known, as four bytes in network order.
    manager.SetServerAddress([] { return 0x0A4D0001u; });
    beltpack.Unplug();
    Advance(100);
    EXPECT_EQ(model.LastStatus(0x00050141)->status.address, (std::vector<unsigned char>{10, 77, 0, 1}));
}

// A beltpack in boot mode with no firmware text still gets a device, with a different id and
// status 21.
TEST_F(UsbManagerTest, BootModeBeltpackIsNumberedAndTypedByItsPlatform) {
    beltpack.boot = true;
    beltpack.firmware = "";
    beltpack.Plug();
    Advance(500);
    OV5usbHardwareDevice* device = Device(0x00050141);
    ASSERT_NE(device, nullptr);
    EXPECT_TRUE(device->BootMode());
    EXPECT_EQ(device->DeviceId(), 0xF000001u);
    EXPECT_EQ(model.LastStatus(0x00050141)->status.status, 21);
}

TEST_F(UsbManagerTest, CreationReadsTenTimesTwoHundredMsApartThenAsksForAReconnect) {
    // Ready at the tenth read: created; never ready: error 9, nothing created.
    for (unsigned zero : {9u, 10u}) {
        SCOPED_TRACE(zero);
        UsbRig rig;
        rig.beltpack.zeroReports = zero;
        rig.beltpack.Plug();
        // Read at the detection (500 ms), then every 200 ms: the tenth at 2300 ms.
        rig.Advance(2200);
        EXPECT_TRUE(rig.model.errors.empty());
        rig.Advance(800);
        EXPECT_EQ(rig.beltpack.reads, zero == 9 ? 11u : 10u);  // the created device reads its settings once more
        if (zero == 9) {
            EXPECT_NE(rig.Device(rig.beltpack.Key()), nullptr);
            EXPECT_TRUE(rig.model.errors.empty());
        } else {
            EXPECT_EQ(rig.Device(rig.beltpack.Key()), nullptr);
            EXPECT_EQ(rig.model.errors, (std::vector<FakeUsbModel::Error>{{0, 9, "Please re-connect this device"}}));
            EXPECT_FALSE(rig.hid.IsOpen(rig.beltpack.Handle()));
        }
    }
}

// Starts failing reads only after the first information exchange. The device must disappear within
// 10 s and leave status −1.
TEST_F(UsbManagerTest, HealthChecksFailFiveTimesThenTheDeviceIsGone) {
    beltpack.Plug();
    Advance(500);
    ASSERT_NE(Device(beltpack.Key()), nullptr);
    Advance(3000);  // past the first information request and its answer
    beltpack.failReads = true;
    ASSERT_TRUE(AdvanceUntil([&] { return Device(beltpack.Key()) == nullptr; }, 10000));
    EXPECT_EQ(model.LastStatus(beltpack.Key())->status.status, -1);
}

// The timings the beltpack document gives as its example.
TEST_F(UsbManagerTest, InformationRequestsAndHealthReadsComeAtTheseTimes) {
    beltpack.Plug();
    Advance(500);  // found on the 500 ms detection tick
    ASSERT_NE(Device(beltpack.Key()), nullptr);
    Advance(16000);
    std::vector<unsigned> requests, health;
    for (const auto& write : beltpack.writes)
        if ((write.report[1] & 0x40) != 0 && write.report[2 + 4] == 1) requests.push_back(write.at);
    // Reads outside the 1000 ms that follow a request (the wait for its answer) are health reads.
    for (unsigned at : beltpack.readTimes)
        if (at > 500 && std::none_of(requests.begin(), requests.end(),
                                     [&](unsigned sent) { return at >= sent && at <= sent + 1000; }))
            health.push_back(at);
    EXPECT_EQ(requests, (std::vector<unsigned>{2400, 4405, 6410, 8415, 10420, 12425, 14430, 16435}));
    EXPECT_EQ(health, (std::vector<unsigned>{1400, 5910, 11425, 15935}));

    // One that answers no read from then on is gone after five failed health reads.
    UsbRig rig;
    rig.beltpack.Plug();
    rig.Advance(500);
    rig.beltpack.failReads = true;
    const size_t before = rig.beltpack.readTimes.size();
    ASSERT_TRUE(rig.AdvanceUntil([&] { return rig.Device(rig.beltpack.Key()) == nullptr; }, 5000));
    EXPECT_EQ(
        std::vector<unsigned>(rig.beltpack.readTimes.begin() + static_cast<long>(before), rig.beltpack.readTimes.end()),
        (std::vector<unsigned>{1400, 1500, 1600, 1700, 1800}));
    EXPECT_EQ(rig.model.LastStatus(rig.beltpack.Key())->at, 1800u);
}

TEST_F(UsbManagerTest, UnpluggedDeviceIsRemovedWithStatusMinusOne) {
    beltpack.Plug();
    Advance(500);
    beltpack.Unplug();
    Advance(100);
    EXPECT_EQ(Device(beltpack.Key()), nullptr);
    EXPECT_EQ(model.LastStatus(beltpack.Key())->status.status, -1);
}

// While the model is busy, each tick is skipped whole: no detection and no timer time handed to
// the model. Once the model is free, the beltpack is found within the next 500 ms.
TEST_F(UsbManagerTest, SkipsItsTickWhileTheModelIsBusy) {
    model.busy = true;
    beltpack.Plug();
    Advance(2000);
    EXPECT_EQ(Device(beltpack.Key()), nullptr);
    EXPECT_EQ(model.timerMs, 0u);
    model.busy = false;
    Advance(500);
    EXPECT_NE(Device(beltpack.Key()), nullptr);
    EXPECT_GT(model.timerMs, 0u);
}

TEST_F(UsbManagerTest, InformationIsRequestedEveryTwoSecondsAndRoutedToTheModel) {
    beltpack.Plug();
    Advance(500);
    Advance(2000);
    ASSERT_EQ(beltpack.packets.size(), 1u);
    // The information request is a 12-byte packet with type 1 at offset 4 and no payload. That
    // fits the 96 + 12 = 108 bytes of the programming packet below.
    EXPECT_EQ(beltpack.packets[0], (std::vector<unsigned char>{0, 0, 0, 0, 1, 0, 4, 0, 0, 0, 0, 0}));
    bool routed = false;
    for (const auto& record : model.records) routed = routed || (record.key == beltpack.Key() && record.tag == 1);
    EXPECT_TRUE(routed);
    // After sending a request, the manager asks for quicker ticks so that the answer is read
    // promptly.
    EXPECT_EQ(next, OV5usbManager::kFastTickMs) << "the manager waits for the answer on its fast tick";
}

TEST_F(UsbManagerTest, ProgrammingFromTheModelIsFragmentedAndTheAcknowledgementRouted) {
    beltpack.Plug();
    Advance(500);
    // A TLV of 96 bytes makes a packet of 108: fragments of 60 and 48 bytes.
    std::vector<unsigned char> programming(96, 0x5A);
    std::vector<unsigned char> wrapped;
    ASSERT_TRUE(OV5usbWrapDeviceTlv(beltpack.Key(), 2, programming, wrapped));
    hid.TakeWritten();
    OVtlv tlv(wrapped.data(), static_cast<unsigned>(wrapped.size()));
    manager.HandleTLVForUSBDevice(tlv);
    const auto written = hid.TakeWritten();
    ASSERT_EQ(written.size(), 2u);
    // Fragment headers: 0x7C = 0x40 | 60 marks a start carrying 60 bytes, and 0xB0 = 0x80 | 48
    // carries the remaining 48 bytes.
    EXPECT_EQ(written[0].report[1], 0x7C);
    EXPECT_EQ(written[1].report[1], 0xB0);
    ASSERT_EQ(beltpack.packets.size(), 1u);
    EXPECT_EQ(std::vector<unsigned char>(beltpack.packets[0].begin() + 12, beltpack.packets[0].end()), programming);
    Advance(100);
    bool acknowledged = false;
    for (const auto& record : model.records)
        acknowledged = acknowledged || (record.key == beltpack.Key() && record.tag == 2 && record.data.empty());
    EXPECT_TRUE(acknowledged);
}

// A 200-byte packet would need several fragments, but the first failed write stops the send after
// one write. The fast tick is still requested on the next tick to wait for an answer.
TEST_F(UsbManagerTest, SendingStopsAtTheFirstFailedWrite) {
    OV5usbHardwareDevice* device = Plugged();
    ASSERT_NE(device, nullptr);
    hid.TakeWritten();
    beltpack.failWrites = true;
    EXPECT_FALSE(device->SendUsbPacket(std::vector<unsigned char>(200)));
    EXPECT_EQ(hid.TakeWritten().size(), 1u);
    EXPECT_EQ(next, OV5usbManager::kPeriodMs);
    Advance(100);
    EXPECT_EQ(next, OV5usbManager::kFastTickMs) << "the answer is waited for all the same";
}

// A TLV for a key with no device behind it writes nothing to the HID service.
TEST_F(UsbManagerTest, ProgrammingForAnUnknownKeyGoesNowhere) {
    beltpack.Plug();
    Advance(500);
    std::vector<unsigned char> wrapped;
    ASSERT_TRUE(OV5usbWrapDeviceTlv(0x00060141, 2, std::vector<unsigned char>(4, 1), wrapped));
    hid.TakeWritten();
    OVtlv tlv(wrapped.data(), static_cast<unsigned>(wrapped.size()));
    manager.HandleTLVForUSBDevice(tlv);
    EXPECT_TRUE(hid.TakeWritten().empty());
}

TEST_F(UsbManagerTest, ReceivedFragmentsOutOfOrderOrOversizedAreDropped) {
    beltpack.Plug();
    Advance(500);
    OV5usbHardwareDevice& device = *Device(beltpack.Key());
    // An 80-byte information payload makes a 92-byte packet, split into a 60-byte start fragment
    // and a continuation.
    auto fragments =
        OV5usbFragment(OV5usbEncodeTlvPacket(OV5usbPacketType::Information, std::vector<unsigned char>(80)));
    ASSERT_EQ(fragments.size(), 2u);
    OV5usbReport claimsTooMuch = fragments[0];
    // 61 is one more than the 60 bytes a fragment carries, so this start is dropped and its
    // continuation has nothing to join.
    claimsTooMuch[1] = 0x40 | 61;
    struct Case {
        const char* name;
        std::vector<OV5usbReport> reports;
        bool complete;
    } cases[] = {
        {"in order", {fragments[0], fragments[1]}, true},
        {"continuation without a start", {fragments[1]}, false},
        {"start claiming 61 bytes", {claimsTooMuch, fragments[1]}, false},
        {"start twice", {fragments[0], fragments[0], fragments[1]}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool complete = false;
        for (const auto& report : c.reports) complete = device.OnDataPacket(report);
        EXPECT_EQ(complete, c.complete);
        // Lets the device handle whatever was assembled before the next case feeds it reports.
        device.ProcessReceivedUsbPacket();
    }
}

// Three foreign reports are skipped, and the fourth read finds the settings. With 1000 foreign
// reports, reading stops at kMaxSettingsReads and fails.
TEST_F(UsbManagerTest, ReadSettingsSkipsForeignReportsOnlyUpToItsBound) {
    beltpack.Plug();
    Advance(500);
    OV5usbHardwareDevice& device = *Device(beltpack.Key());
    beltpack.reads = 0;
    beltpack.foreignReports = 3;
    EXPECT_TRUE(device.ReadSettings());
    EXPECT_EQ(beltpack.reads, 4u);
    beltpack.reads = 0;
    beltpack.foreignReports = 1000;
    EXPECT_FALSE(device.ReadSettings());
    EXPECT_EQ(beltpack.reads, OV5usbHardwareDevice::kMaxSettingsReads);
}

// The detach runs on another thread, joined while this thread holds the connection's mutex, so it
// cannot wait for that lock. It only marks the handle closed. The next getDeviceConnection then
// drops the connection, and the HID handle ends up closed.
TEST_F(UsbManagerTest, ADetachThatFindsTheConnectionBusyMarksItClosed) {
    const OV5hidHandle handle = beltpack.Plug();
    Advance(500);
    ASSERT_TRUE(manager.IsDeviceOpen(handle));
    auto connection = manager.getDeviceConnection(handle);
    ASSERT_TRUE(connection);
    {
        // Another exchange holds the connection while the device goes away.
        std::lock_guard busy(connection->mutex);
        std::thread([&] { manager.Hid().DetachedHandle(handle); }).join();
    }
    EXPECT_FALSE(manager.IsDeviceOpen(handle));
    EXPECT_FALSE(manager.getDeviceConnection(handle)) << "dropped once noticed";
    EXPECT_FALSE(hid.IsOpen(handle));
}

// Each of the eight characters becomes one hex digit. Characters outside 0-9, a-f and A-F count as
// 0, and the empty text gives 0. Of nine digits only the last eight remain, so "123456789" gives
// 0x23456789.
TEST(UsbKeyText, EachCharacterIsOneHexDigit) {
    struct Case {
        const char* text;
        uint32_t key;
    } cases[] = {
        {"00050141", 0x00050141},
        {"0005014a", 0x0005014A},
        {"0005014A", 0x0005014A},
        {"0005x141", 0x00050141},
        {"", 0},
        {"123456789", 0x23456789},
    };
    for (const auto& c : cases) EXPECT_EQ(OV5usbKeyFromText(c.text), c.key) << c.text;
}

}  // namespace
