// "UsbDevices": what the status and information records of the hardware side
// make of a node, the programming retries, keys, counts and the replacement
// of a node whose class no longer fits.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "OV5usbBeltpacks.h"
#include "UsbModelFixture.h"

namespace {

using Expected = std::vector<std::pair<const char*, std::string>>;

class UsbDevicesTest : public UsbModelFixture {};

// The programming record's identity name, and its key record (absent: nullopt).
struct Programming {
    std::string name;
    std::optional<UsbBytes> key;
};
// Reads record 1 as the identity and its own record 1 as the name, and copies record 10 whole. An
// empty record 10 gives an empty key, which differs from an absent one.
Programming Decode(const UsbBytes& programming) {
    Programming out;
    OVtlv tlv(programming.data(), static_cast<unsigned>(programming.size()));
    if (tlv.Find(1, true)) {
        // A second reader over the identity record's bytes, so its records are searched apart from
        // the outer ones.
        OVtlv identity(tlv.Data(), tlv.Length());
        if (identity.Find(1, true)) out.name.assign(reinterpret_cast<const char*>(identity.Data()), identity.Length());
    }
    if (tlv.Find(10, true)) out.key = UsbBytes(tlv.Data(), tlv.Data() + tlv.Length());
    return out;
}

}  // namespace

TEST_F(UsbDevicesTest, StatusRecordsSetTheFieldsTheyCarry) {
    // The fixture turns fields into a status message. Each case checks only the fields in
    // expected, so values left over from an earlier case on the same key go unchecked.
    struct Case {
        const char* what;
        unsigned key;
        UsbStatusFields fields;
        Expected expected;
    };
    const Case cases[] = {
        {"a connected beltpack",
         kBeltpackZ,
         {.status = 12, .serial = 5, .firmware = "2.1.0", .login = "operator", .address = 0x0A000002},
         {{"myId", "00050141"},
          {"status", "12"},
          {"deviceName", "Wireless beltpack Z"},
          {"deviceType", "321"},
          {"serialNumber", "5"},
          {"firmwareName", "2.1.0"},
          {"hostname", "operator"},
          {"hostIpAddress", "10.0.0.2"}}},
        {"firmware not complete",
         kBeltpackZF,
         {.status = 12, .firmware = "v1 PreLoadFirmware"},
         {{"firmwareName", "Please update firmware"}}},
        {"this server's address is no host of its own",
         kBeltpackZF,
         {.status = 12, .address = kOwnAddress},
         {{"hostIpAddress", "0.0.0.0"}}},
        {"type, platform and name only in boot mode",
         kBeltpackCBRS,
         {.status = 12, .type = 999, .platform = 77, .name = "Pack"},
         {{"Name", "Wireless beltpack N CBRS"}, {"deviceType", "325"}, {"firmwarePlatform", "0"}}},
        {"boot mode: name cut before its first unprintable byte",
         0x00090141,
         {.status = 21, .type = 321, .platform = 8204, .name = std::string("Boot\x01junk", 9)},
         {{"Name", "Boot"},
          {"deviceName", "Boot mode"},
          {"status", "21"},
          {"deviceType", "321"},
          {"firmwarePlatform", "8204"}}},
        {"boot mode: an empty name keeps the model name",
         0x000A0141,
         {.status = 21, .name = ""},
         {{"Name", "Boot mode"}}},
        {"type 0 is a device in boot mode", 0x000B0000, {.status = 12}, {{"deviceName", "Boot mode"}}},
        {"the boot flag", kBeltpackCBRSF, {.bootFlag = true}, {{"status", "21"}}},
        {"a firmware name within its record",
         0x000C0142,
         {.status = 12, .firmware = std::string("1.0\0zz", 6)},
         {{"firmwareName", "1.0"}}},
    };
    for (const Case& c : cases) {
        Deliver(StatusMessage(c.key, c.fields));
        for (const auto& [field, value] : c.expected) EXPECT_EQ(Field(c.key, field), value) << c.what << ": " << field;
    }
    // firmwarePlatform is not shown to the front ends.
    EXPECT_EQ(Json(Device(kBeltpackZ), kMaskAll).find("firmwarePlatform"), std::string::npos);
}

TEST_F(UsbDevicesTest, InformationRecordsSetIdentityTimestampAndKey) {
    struct Case {
        const char* what;
        std::function<void(OVtlv&)> identity;
        std::function<void(OVtlv&)> more;
        Expected expected;
        bool keyed;
    };
    const std::string stamp63(63, 's');
    const UsbBytes key16(16, 0xA5), key15(15, 0xA5);
    // A name stops at its first zero byte, and deviceId shows in hex. A 63-character stamp is kept
    // and a 64-character one becomes empty. A key record of 16 bytes marks the node as holding a
    // key id, one of 15 does not.
    const Case cases[] = {
        {"identity",
         [](OVtlv& id) {
             WriteText(id, 1, "Anna");
             id.WriteInt(2, 325);
             id.WriteInt(3, 0x12345678);
             id.WriteInt(4, 7);
             id.WriteInt(5, 8213);
             WriteText(id, 6, "3.0.1");
         },
         nullptr,
         {{"Name", "Anna"},
          {"deviceId", "12345678"},
          {"serialNumber", "7"},
          {"firmwarePlatform", "8213"},
          {"firmwareName", "3.0.1"}},
         false},
        {"a name read up to its zero byte",
         [](OVtlv& id) { WriteText(id, 1, std::string("Ann\0xyz", 7)); },
         nullptr,
         {{"Name", "Ann"}},
         false},
        {"firmware not complete",
         [](OVtlv& id) { WriteText(id, 6, "PreLoadFirmware"); },
         nullptr,
         {{"firmwareName", "Please update firmware"}},
         false},
        {"a time stamp of 63 characters",
         nullptr,
         [&](OVtlv& info) { WriteText(info, 9, stamp63); },
         {{"encryptionTimestamp", stamp63}},
         false},
        {"a longer time stamp is none",
         nullptr,
         [&](OVtlv& info) { WriteText(info, 9, stamp63 + "x"); },
         {{"encryptionTimestamp", ""}},
         false},
        {"a key identifier of 15 bytes is none",
         nullptr,
         [&](OVtlv& info) { info.WriteBlock(10, key15.data(), 15); },
         {},
         false},
        {"a key identifier of 16 bytes",
         nullptr,
         [&](OVtlv& info) { info.WriteBlock(10, key16.data(), 16); },
         {},
         true},
    };
    unsigned serial = 1;
    for (const Case& c : cases) {
        // Serial 1, 2, and so on in the upper 16 bits with type 325 in the lower, so every case
        // gets a fresh node: 1 << 16 | 325 = 0x00010145.
        const unsigned key = serial++ << 16 | 325;
        Connect(key);
        Deliver(InfoMessage(key, c.identity, c.more));
        for (const auto& [field, value] : c.expected) EXPECT_EQ(Field(key, field), value) << c.what;
        EXPECT_EQ(Device(key)->HasKeyId(), c.keyed) << c.what;
    }
}

TEST_F(UsbDevicesTest, InformationDoesNotOverwriteTheProgressOfAnUpdate) {
    Connect(kBeltpackCBRS);
    // Status 20 marks an update in progress; its firmware text is progress, which an information
    // record must not replace.
    Deliver(StatusMessage(kBeltpackCBRS, {.status = 20, .firmware = "Writing: 40%"}));
    Deliver(InfoMessage(kBeltpackCBRS, [](OVtlv& id) { WriteText(id, 6, "CBRS 1.0"); }));
    EXPECT_EQ(Field(kBeltpackCBRS, "firmwareName"), "Writing: 40%");
    Deliver(StatusMessage(kBeltpackCBRS, {.status = 20, .firmware = "Ready"}));
    EXPECT_EQ(Field(kBeltpackCBRS, "firmwareName"), "Ready");
    // Back at status 12, the information record's firmware name is shown again.
    Deliver(StatusMessage(kBeltpackCBRS, {.status = 12, .firmware = "CBRS 2.0"}));
    Deliver(InfoMessage(kBeltpackCBRS, [](OVtlv& id) { WriteText(id, 6, "CBRS 2.1"); }));
    EXPECT_EQ(Field(kBeltpackCBRS, "firmwareName"), "CBRS 2.1");
}

TEST_F(UsbDevicesTest, TheLastUpdatesOutcomeShowsUntilTheNextUpdateStarts) {
    const int when = 1773480413;  // 2026-03-14 09:26:53 UTC
    // Reads lastUpdate while holding the configuration mutex, as the other direct reads of nodes
    // here do.
    auto outcome = [&](unsigned key) {
        OV5usbDevice* device = Device(key);
        std::lock_guard<std::mutex> lock(config->ConfigMutex());
        return Json(device->FindChildByKey("lastUpdate"), 4);
    };
    // Builds the expected JSON of lastUpdate: result, reason and time, in that order.
    auto shown = [](const char* result, const std::string& reason, int time) {
        return std::string(R"("lastUpdate":{"result":")") + result + R"(","reason":")" + reason + R"(","time":)" +
               std::to_string(time) + "}";
    };
    Connect(kBeltpackCBRS);
    EXPECT_EQ(outcome(kBeltpackCBRS), shown("", "", 0)) << "never updated; as a network item's";
    Deliver(StatusMessage(kBeltpackCBRS, {.status = 20, .firmware = "Erasing"}));
    // Result 0 marks an update as started and clears the outcome shown.
    Deliver(LastUpdateMessage(kBeltpackCBRS, 0));
    EXPECT_EQ(outcome(kBeltpackCBRS), shown("", "", 0));
    Deliver(StatusMessage(kBeltpackCBRS, {.status = -6, .firmware = "Ready"}));
    // Result 1 is done and 2 is failed with its reason; the time is kept as given.
    Deliver(LastUpdateMessage(kBeltpackCBRS, 1, "", when));
    EXPECT_EQ(outcome(kBeltpackCBRS), shown("done", "", when));
    {
        OV5usbDevice* device = Device(kBeltpackCBRS);
        std::lock_guard<std::mutex> lock(config->ConfigMutex());
        EXPECT_EQ(Json(device, 1).find("lastUpdate"), std::string::npos) << "live state, not part of the configuration";
    }
    Connect(kBeltpackCBRS);  // back after its restart, with no word of the update
    EXPECT_EQ(outcome(kBeltpackCBRS), shown("done", "", when));
    Deliver(LastUpdateMessage(kBeltpackCBRS, 0));
    EXPECT_EQ(outcome(kBeltpackCBRS), shown("", "", 0)) << "the next update started";
    Deliver(LastUpdateMessage(kBeltpackCBRS, 2, "the beltpack did not confirm the erase within 30 s", when));
    EXPECT_EQ(outcome(kBeltpackCBRS), shown("failed", "the beltpack did not confirm the erase within 30 s", when));
    // The front end cannot write it.
    AsCommand(R"({"UsbDevices":{"00070145":{"lastUpdate":{"result":"done","time":5}}}})");
    EXPECT_EQ(outcome(kBeltpackCBRS), shown("failed", "the beltpack did not confirm the erase within 30 s", when));
    // Unplugged and removed, then plugged in again: the device's outcome, as
    // a network item made anew for its device shows it.
    Connect(kBeltpackCBRS, -1);
    // RemoveOffline drops the unplugged node. The outcome outlives it and shows again on the node
    // made for the same key.
    model.RemoveOffline();
    ASSERT_EQ(Device(kBeltpackCBRS), nullptr);
    Connect(kBeltpackCBRS);
    EXPECT_EQ(outcome(kBeltpackCBRS), shown("failed", "the beltpack did not confirm the erase within 30 s", when));

    // Flashed in boot mode, the device comes back under a node of its model.
    Connect(kBeltpackZ, 21);
    // The outcome is reported while the boot-mode node stands. Status 12 replaces that node, and
    // the new one still shows it.
    Deliver(LastUpdateMessage(kBeltpackZ, 1, "", when));
    Connect(kBeltpackZ, 12);
    ASSERT_FALSE(Device(kBeltpackZ)->IsBootMode());
    EXPECT_EQ(outcome(kBeltpackZ), shown("done", "", when));
}

TEST_F(UsbDevicesTest, UnknownTypesGetNoNode) {
    // Type 0x190 = 400 matches no model, so there is no node and no key listed.
    Deliver(StatusMessage(0x00050190, {.status = 12}));
    EXPECT_EQ(Devices()->Members().size(), 0u);
    EXPECT_EQ(Text("UsbDevices/keys"), "");
}

TEST_F(UsbDevicesTest, ABootModeNodeIsReplacedWhenItsDeviceRunsItsFirmwareAgain) {
    // Status 21 on a key with no node makes a boot-mode node.
    Connect(kBeltpackZ, 21);
    ASSERT_TRUE(Device(kBeltpackZ)->IsBootMode());
    // Flashing in boot mode, and the restart, keep the boot-mode node.
    Connect(kBeltpackZ, 20);
    Connect(kBeltpackZ, -6);
    EXPECT_TRUE(Device(kBeltpackZ)->IsBootMode());
    // Status 12 replaces the node with the model's own class. Its region shows -1 until an
    // information record gives one, and the list still holds a single node.
    Connect(kBeltpackZ, 12);
    OV5usbDevice* device = Device(kBeltpackZ);
    ASSERT_NE(device, nullptr);
    EXPECT_FALSE(device->IsBootMode());
    EXPECT_NE(dynamic_cast<OV5usbDeviceWBPZ*>(device), nullptr);
    EXPECT_EQ(Field(kBeltpackZ, "status"), "12");
    EXPECT_EQ(Field(kBeltpackZ, "DectSettings/DectRegion"), "-1");
    EXPECT_EQ(Devices()->Members().size(), 1u);
    // A running device's node shows its boot mode itself.
    Connect(kBeltpackZ, 21);
    EXPECT_FALSE(Device(kBeltpackZ)->IsBootMode());
    EXPECT_EQ(Field(kBeltpackZ, "status"), "21");
}

TEST_F(UsbDevicesTest, ANameChangeIsProgrammedTenTimesUntilTheDeviceTakesIt) {
    Connect(kBeltpackZF);
    // Names the device reports itself are not sent back.
    Deliver(InfoMessage(kBeltpackZF, [](OVtlv& id) { WriteText(id, 1, "Anna"); }));
    Run(2000);
    EXPECT_TRUE(hardware.sent.empty());

    // The 22-character name is sent cut to 15.
    AsCommand(R"({"UsbDevices":{"00060142":{"Name":"A name of twenty chars"}}})");
    Run(2000);
    // The command comes at 2000 ms. The first try follows 500 ms later, then nine more 100 ms
    // apart: 2500 to 3400.
    EXPECT_EQ(SentTimes(), (std::vector<unsigned>{2500, 2600, 2700, 2800, 2900, 3000, 3100, 3200, 3300, 3400}));
    const Programming sent = Decode(ProgrammingOf(hardware.sent[0].bytes, kBeltpackZF));
    EXPECT_EQ(sent.name, "A name of twent");
    EXPECT_FALSE(sent.key.has_value()) << "a name change leaves the device's key alone";

    // The acknowledgement ends the retries; a device being flashed gets none.
    hardware.sent.clear();
    AsCommand(R"({"UsbDevices":{"00060142":{"Name":"Bo"}}})");
    // 600 ms covers the tries at 500 and 600 after the command; the ack then stops the rest,
    // leaving 2 sends.
    Run(600);
    Deliver(AckMessage(kBeltpackZF));
    Run(2000);
    EXPECT_EQ(hardware.sent.size(), 2u);
    hardware.sent.clear();
    AsCommand(R"({"UsbDevices":{"00060142":{"Name":"Cy"}}})");
    // Status 20 means the device is being flashed; the armed name is held back, not sent.
    Connect(kBeltpackZF, 20);
    Run(2000);
    EXPECT_TRUE(hardware.sent.empty());
    // The retries wait for the flash; their first try comes 500 ms later still.
    Connect(kBeltpackZF, 12);
    Run(400);
    EXPECT_TRUE(hardware.sent.empty());
    Run(100);
    EXPECT_EQ(hardware.sent.size(), 1u);
}

// The device keeps reporting its old name until it takes the new one: that
// report must not undo the rename, or the old name would be programmed back.
TEST_F(UsbDevicesTest, ANameWaitingToBeProgrammedOutlivesTheDevicesOldReport) {
    Connect(kBeltpackZF);
    Deliver(InfoMessage(kBeltpackZF, [](OVtlv& id) { WriteText(id, 1, "Anna"); }));
    AsCommand(R"({"UsbDevices":{"00060142":{"Name":"Bo"}}})");
    // 300 ms is before the first try at 500, so the old report arrives while the name still waits.
    Run(300);
    Deliver(InfoMessage(kBeltpackZF, [](OVtlv& id) { WriteText(id, 1, "Anna"); }));
    EXPECT_EQ(Field(kBeltpackZF, "Name"), "Bo");
    // At 600 ms the tries have started, and they carry "Bo".
    Run(300);
    ASSERT_FALSE(hardware.sent.empty());
    EXPECT_EQ(Decode(ProgrammingOf(hardware.sent.back().bytes, kBeltpackZF)).name, "Bo");
    // Once taken, what the device reports is its name again.
    Deliver(AckMessage(kBeltpackZF));
    Deliver(InfoMessage(kBeltpackZF, [](OVtlv& id) { WriteText(id, 1, "Cleo"); }));
    EXPECT_EQ(Field(kBeltpackZF, "Name"), "Cleo");
}

TEST_F(UsbDevicesTest, KeysAreProgrammedIntoTheModelsThatTakeThem) {
    for (unsigned key : {kBeltpackZ, kBeltpackZF, kBeltpackCBRS}) Connect(key);
    // 128 bytes, the largest key the cases below accept.
    const UsbBytes key128(128, 0x3C);
    // Calls ProgramKey on the device list while holding the configuration mutex.
    auto program = [&](const char* address, const unsigned char* key, unsigned length) {
        std::lock_guard<std::mutex> lock(config->ConfigMutex());
        return model.Devices()->ProgramKey(address, key, length);
    };
    // Of the three connected models only the CBRS node 00070145 takes a key.
    EXPECT_FALSE(program("00050141", key128.data(), 128)) << "type 321";
    EXPECT_FALSE(program("00060142", key128.data(), 128)) << "type 322";
    EXPECT_FALSE(program("00070145", key128.data(), 129)) << "over 128 bytes";
    EXPECT_FALSE(program("00090145", key128.data(), 128)) << "no such device";
    EXPECT_TRUE(program("00070145", key128.data(), 128));
    // The key goes out as record 10 in the programming sent 500 ms later.
    Run(500);
    ASSERT_EQ(hardware.sent.size(), 1u);
    EXPECT_EQ(Decode(ProgrammingOf(hardware.sent[0].bytes, kBeltpackCBRS)).key, key128);
    // An empty key tells the device to drop its own.
    EXPECT_TRUE(program("00070145", nullptr, 0));
    Run(500);
    ASSERT_EQ(hardware.sent.size(), 2u);
    EXPECT_EQ(Decode(ProgrammingOf(hardware.sent[1].bytes, kBeltpackCBRS)).key, UsbBytes());
    // Once the device took it, the key is forgotten: a name goes alone.
    Deliver(AckMessage(kBeltpackCBRS));
    AsCommand(R"({"UsbDevices":{"00070145":{"Name":"Cleo"}}})");
    Run(500);
    ASSERT_EQ(hardware.sent.size(), 3u);
    const Programming last = Decode(ProgrammingOf(hardware.sent[2].bytes, kBeltpackCBRS));
    EXPECT_EQ(last.name, "Cleo");
    EXPECT_FALSE(last.key.has_value());
}

TEST_F(UsbDevicesTest, ErrorsGoToTheDeviceOrTheHardwareList) {
    Connect(kBeltpackZ);
    // Key 0 names no device, so the error goes to the hardware list.
    model.ReportError(kBeltpackZ, 8, "Platform is 0");
    model.ReportError(0, 9, "Please re-connect this device");
    EXPECT_EQ(Errors(), (std::vector<std::string>{
                            R"({"errorCode":8,"path":"UsbDevices.00050141","msg":"Platform is 0"})",
                            R"({"errorCode":9,"path":"UsbHardwareDevices","msg":"Please re-connect this device"})"}));
}

TEST_F(UsbDevicesTest, DummyDevicesOfEveryModel) {
    {
        std::lock_guard<std::mutex> lock(config->ConfigMutex());
        // One dummy node per model: four running models, then a boot-mode node, in that order.
        EXPECT_EQ(model.Devices()->CreateDummyDevices(), 5);
    }
    std::vector<std::string> names;
    for (OV5usbDevice* device : Devices()->Members()) names.push_back(device->DeviceNameText());
    EXPECT_EQ(names,
              (std::vector<std::string>{"Wireless beltpack Z", "Wireless beltpack Z field", "Wireless beltpack N CBRS",
                                        "Wireless beltpack N CBRS field", "Boot mode"}));
}
