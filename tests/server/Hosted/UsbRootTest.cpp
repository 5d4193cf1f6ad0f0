// What the configuration root does with its USB devices: keys over USB, the
// key comparison across them, a slave keeping its own devices, and the
// status bar's counts of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../Usb/UsbModelFixture.h"
#include "FakeConnection.h"
#include "HostedFixture.h"
#include "OV5encryptionHelper.h"

namespace {

// The USB model on the root as the server builds it.
class HostedUsbRoot : public HostedConfigFixture {
protected:
    using Connection = FakeConnection;
};

using HostedUsbModelFixture = UsbModelFixtureOn<HostedUsbRoot>;

class UsbDevicesTest : public HostedUsbModelFixture {};

class UsbRootTest : public HostedUsbModelFixture {
protected:
    // Sends an info message for `key` whose tag 10 is a 16-byte block of `fill` bytes.
    void ReportKey(unsigned key, unsigned char fill) {
        const UsbBytes id(16, fill);
        Deliver(InfoMessage(key, nullptr, [&](OVtlv& info) { info.WriteBlock(10, id.data(), 16); }));
    }
    // The command runs with commandConnection as the current connection, which is reset to none
    // afterwards.
    void KeyCommand(const std::string& json, int type) {
        jsonHandler handler;
        ASSERT_EQ(handler.Parse(json.c_str()), 0) << json;
        config->SetCurrentConnection(&commandConnection);
        config->ProgramEncryptionKey(handler, type, OV5keyHooks::kUsbDevices);
        config->SetCurrentConnection(nullptr);
    }
    // The key record of the last programming data sent to `key`.
    UsbBytes SentKey(unsigned key) {
        for (auto s = hardware.sent.rbegin(); s != hardware.sent.rend(); ++s) {
            const UsbBytes programming = ProgrammingOf(s->bytes, key);
            OVtlv tlv(programming.data(), static_cast<unsigned>(programming.size()));
            if (!programming.empty() && tlv.Find(10, true)) return UsbBytes(tlv.Data(), tlv.Data() + tlv.Length());
        }
        return {0xEE};
    }
};

const std::string kEncryptionFailed = R"({"errorCode":4,"path":"encryption","msg":""})";

TEST_F(UsbDevicesTest, CountsAndRemoveOffline) {
    // Each key is the serial shifted into the top 16 bits, joined with 322 (0x142). Serial 5 gives
    // "00050142".
    const int statuses[] = {12, -1, -3, -5, 21, -6, 20, 12};
    unsigned serial = 1;
    for (int status : statuses) Connect(serial++ << 16 | 322, status);
    int total = 0, lost = 0;
    Devices()->GetCount(total, lost);
    EXPECT_EQ(total, 5);
    EXPECT_EQ(lost, 3);
    EXPECT_EQ(Int("Footer/Usb/total"), 5);
    EXPECT_EQ(Int("Footer/Usb/lost"), 3);

    // The devices with negative statuses (serials 2, 3, 4 and 6) are removed; four remain.
    model.RemoveOffline();
    std::vector<std::string> left;
    for (OV5usbDevice* device : Devices()->Members()) left.push_back(device->GetKey());
    EXPECT_EQ(left, (std::vector<std::string>{"00010142", "00050142", "00070142", "00080142"}));
    EXPECT_EQ(Int("Footer/Usb/total"), 2);
    EXPECT_EQ(Int("Footer/Usb/lost"), 0);
}

}  // namespace

TEST_F(UsbRootTest, EncryptionCommandsProgramUsbDevicesByTheirKey) {
    Connect(kBeltpackCBRS);
    Connect(kBeltpackCBRSF);
    Connect(kBeltpackZ);

    KeyCommand(R"({"Addresses":["00070145","00080146"],"Password":"pw","keyName":"Studio"})", 1);
    ASSERT_EQ(sink.texts.size(), 2u);
    EXPECT_EQ(sink.texts[1], Envelope("[NETWORK] encryption complete", "\"ok\""));
    // "\"payload\":\"" is 11 characters long. The key file is the text from there up to the next
    // quote in the first reply.
    const size_t start = sink.texts[0].find("\"payload\":\"") + 11;
    const std::string keyFile = sink.texts[0].substr(start, sink.texts[0].find('"', start) - start);
    Run(500);
    // The devices take the key as network items do: the material, then zeros.
    OV5keyMaterial material;
    ASSERT_TRUE(OV5encryptionHelper::LoadKey(material, keyFile, "pw"));
    UsbBytes expected(material.bytes.begin(), material.bytes.end());
    expected.resize(OV5keyMaterial::kProgrammedSize, 0);
    EXPECT_EQ(SentKey(kBeltpackCBRS), expected);
    EXPECT_EQ(SentKey(kBeltpackCBRSF), expected);

    // Type 3 leaves CBRS with an empty key record.
    KeyCommand(R"({"Addresses":["00070145"]})", 3);
    Run(500);
    EXPECT_EQ(SentKey(kBeltpackCBRS), UsbBytes());

    // The beltpacks Z take no key; a key nobody has names nothing.
    for (const char* address : {"00050141", "00090145"}) {
        sink.texts.clear();
        KeyCommand(std::string(R"({"Addresses":[")") + address + R"("],"Key":")" + keyFile + R"(","Password":"pw"})",
                   2);
        EXPECT_EQ(Errors(), std::vector<std::string>{kEncryptionFailed}) << address;
    }
}

TEST_F(UsbRootTest, UsbDevicesCountInTheKeyComparison) {
    Connect(kBeltpackCBRS);
    Connect(kBeltpackCBRSF);
    Connect(kBeltpackZ);
    // CBRS and CBRSF report the same 16 bytes. The Z report is left out of the comparison.
    ReportKey(kBeltpackCBRS, 0x11);
    ReportKey(kBeltpackZ, 0x77);  // not compared
    ReportKey(kBeltpackCBRSF, 0x11);
    EXPECT_EQ(Field(kBeltpackCBRS, "encryptionStatus"), "1");
    EXPECT_EQ(Field(kBeltpackCBRSF, "encryptionStatus"), "1");
    // Reported one after the other, the keys disagreed on the way.
    sink.texts.clear();

    // A different key on CBRSF marks both devices -1 and raises error 1003.
    ReportKey(kBeltpackCBRSF, 0x22);
    EXPECT_EQ(Field(kBeltpackCBRS, "encryptionStatus"), "-1");
    EXPECT_EQ(Field(kBeltpackCBRSF, "encryptionStatus"), "-1");
    EXPECT_EQ(Errors(),
              (std::vector<std::string>{
                  R"({"errorCode":1003,"path":"","msg":"Encryption does not match on all devices in the network"})"}));

    // Unplugged, a device no longer counts; one without a key shows 0.
    Connect(kBeltpackCBRSF, -1);
    EXPECT_EQ(Field(kBeltpackCBRS, "encryptionStatus"), "1");
    Connect(0x00090145);
    EXPECT_EQ(Field(0x00090145, "encryptionStatus"), "0");
}

TEST_F(UsbRootTest, ASlaveKeepsItsOwnUsbDevices) {
    Connect(kBeltpackCBRS);
    // With or without the whole tree, the master's USB device list replaces nothing here, while
    // its users are taken.
    for (bool wholeTree : {true, false}) {
        jsonHandler master;
        ASSERT_EQ(master.Parse(R"({"UsbDevices":{"keys":["00050141"],"00050141":{"Name":"Master's"}},)"
                               R"("Users":{"1":{"Name":"From the master"}}})"),
                  0);
        config->UpdateFromMaster(master, wholeTree);
        std::vector<std::string> keys;
        for (OV5usbDevice* device : Devices()->Members()) keys.push_back(device->GetKey());
        EXPECT_EQ(keys, std::vector<std::string>{"00070145"}) << wholeTree;
    }
    EXPECT_EQ(Text("Users/1/Name"), "From the master");
}

TEST_F(UsbRootTest, ANewConfigurationStillShowsTheAttachedDevices) {
    // The Z device stays in boot mode with status 21, CBRS keeps its reported name, and CBRSF is
    // connected and then unplugged.
    Connect(kBeltpackZ, 21);  // in boot mode: it reports nothing more
    Connect(kBeltpackCBRS);
    Deliver(InfoMessage(kBeltpackCBRS, [](OVtlv& id) { WriteText(id, 1, "Cleo"); }));
    Connect(kBeltpackCBRSF);
    Connect(kBeltpackCBRSF, -1);

    config->CreateNew("Another", 48000, "", "");
    Run(100);
    std::vector<std::string> keys;
    for (OV5usbDevice* device : Devices()->Members()) keys.push_back(device->GetKey());
    EXPECT_EQ(keys, (std::vector<std::string>{"00050141", "00070145"})) << "the unplugged one stays gone";
    EXPECT_TRUE(Device(kBeltpackZ)->IsBootMode());
    EXPECT_EQ(Field(kBeltpackZ, "status"), "21");
    EXPECT_EQ(Field(kBeltpackCBRS, "Name"), "Cleo");
    EXPECT_EQ(Int("Footer/Usb/total"), 1);
}

// The update result and its time must survive an unplug, a restart and a new configuration.
TEST_F(UsbRootTest, ANewConfigurationStillShowsHowTheLastUpdateWent) {
    Connect(kBeltpackCBRS, 20);
    Deliver(LastUpdateMessage(kBeltpackCBRS, 0));
    Connect(kBeltpackCBRS, -6);
    Deliver(LastUpdateMessage(kBeltpackCBRS, 1, "", 1773480413));
    Connect(kBeltpackCBRS);  // restarted
    config->CreateNew("Another", 48000, "", "");
    Run(100);
    EXPECT_EQ(Field(kBeltpackCBRS, "lastUpdate/result"), "done");
    EXPECT_EQ(Field(kBeltpackCBRS, "lastUpdate/time"), "1773480413");
}
