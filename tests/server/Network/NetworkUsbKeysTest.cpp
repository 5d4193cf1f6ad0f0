// One key in network units and USB beltpacks: each kind of device names the
// key it holds with an identifier of its own making (and a beltpack dates it
// by when it was programmed), so the comparison goes by the key each
// identifier was reported for when the server programmed it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../Usb/UsbModelFixture.h"
#include "FakeConnection.h"
#include "NetworkFixture.h"
#include "OV5encryptionHelper.h"
#include "OV5propertyStream.h"
#include "OV5usbDevices.h"
#include "OV5usbModel.h"

using namespace networktest;

namespace {

class NetworkUsbKeysTest : public NetworkFixture {
protected:
    NetworkUsbKeysTest() {
        config->AddChild(new OV5usbDevices());
        hardware.clock = &nowMs;
        model.SetHardware(&hardware);
    }

    void Command(const std::string& json, int action, int target) {
        jsonHandler payload;
        ASSERT_EQ(payload.Parse(json.c_str()), 0) << json;
        config->SetCurrentConnection(&connection);
        config->ProgramEncryptionKey(payload, action, target);
        config->SetCurrentConnection(nullptr);
    }
    // A key file made for the network unit, as the front end downloads it.
    std::string CreateKeyForTheUnit() {
        sink.texts.clear();
        Command(R"({"Addresses":["00-11-22-33-44-55"],"Password":"pw","keyName":"Studio"})", 1, 1);
        const std::string& text = sink.texts.at(0);
        const size_t start = text.find("\"payload\":\"") + 11;
        return text.substr(start, 172);
    }
    // The unit answers the key command with the key it now holds.
    void UnitReports(const Bytes& keyId, const std::string& stamp) {
        Bytes report(64);
        OVtlv tlv(report.data(), static_cast<unsigned>(report.size()), true);
        tlv.WriteBlock(1, reinterpret_cast<const unsigned char*>(stamp.data()), static_cast<unsigned>(stamp.size()));
        tlv.WriteBlock(2, keyId.data(), 16);
        tlv.WriteEnd();
        report.resize(tlv.Position());
        OV5propertyStreamBuffer stream;
        ASSERT_TRUE(
            stream.AddCommand(OV5networkItem::kKeyCommand, report.data(), static_cast<unsigned>(report.size())));
        Part part;
        part.kind = static_cast<uint8_t>(OV5devicePartKind::Data);
        part.sequence = static_cast<uint8_t>(Item()->ReceiveSequence() + 1);
        part.acknowledge = Item()->SendSequence();
        part.data.assign(stream.Data(), stream.Data() + stream.Length());
        ReceiveParts({part});
    }
    void Deliver(const UsbBytes& message) {
        OVtlv reader(message.data(), static_cast<unsigned>(message.size()));
        model.HandleTLV(reader);
    }
    // A beltpack takes its programming (the model sends it, the beltpack
    // acknowledges) and then reports the key it holds: its identifier and
    // the time it was programmed.
    void BeltpackTakesItsKey(unsigned key, const Bytes& keyId, const std::string& programmedAt) {
        for (int i = 0; i < 6; ++i) model.OnTimer(100);
        Deliver(AckMessage(key));
        BeltpackReports(key, keyId, programmedAt);
    }
    void BeltpackReports(unsigned key, const Bytes& keyId, const std::string& stamp) {
        Deliver(InfoMessage(key, nullptr, [&](OVtlv& info) {
            WriteText(info, 9, stamp);
            info.WriteBlock(10, keyId.data(), 16);
        }));
    }
    int UsbStatus(unsigned key) {
        std::lock_guard<std::mutex> lock(config->ConfigMutex());
        return Int(("UsbDevices/" + UsbKeyText(key) + "/encryptionStatus").c_str());
    }
    std::string UsbField(unsigned key, const char* field) {
        std::lock_guard<std::mutex> lock(config->ConfigMutex());
        return Node(("UsbDevices/" + UsbKeyText(key) + "/" + field).c_str())->Value();
    }
    static std::string UsbKeyText(unsigned key) {
        char text[9];
        std::snprintf(text, sizeof text, "%08X", key);
        return text;
    }
    int UnitStatus() { return Int("Network/00-11-22-33-44-55/encryptionStatus"); }
    size_t Mismatches() {
        size_t count = 0;
        for (const std::string& error : Errors()) count += error.find("\"errorCode\":1003") != std::string::npos;
        return count;
    }

    FakeConnection connection{*config};
    unsigned nowMs = 0;
    RecordingHardware hardware;
    OV5usbModel model{*config, config->ConfigMutex(), [] { return false; }};
    const Bytes unitId = Bytes(16, 0xA1), beltpackId = Bytes(16, 0xB2);
};

}  // namespace

TEST_F(NetworkUsbKeysTest, OneKeyInUnitsAndBeltpacksIsInOrderThoughEachNamesItItsOwnWay) {
    Connect();
    Deliver(StatusMessage(kBeltpackCBRS, {.status = 12}));
    Deliver(StatusMessage(kBeltpackCBRSF, {.status = 12}));
    const std::string keyFile = CreateKeyForTheUnit();
    UnitReports(unitId, "13-12-2026 06:45:28");
    EXPECT_EQ(UnitStatus(), -1) << "the beltpacks hold no key yet";

    Command(R"({"Addresses":["00070145","00080146"],"Key":")" + keyFile + R"(","Password":"pw"})", 2, 2);
    BeltpackTakesItsKey(kBeltpackCBRS, beltpackId, "2026-12-14 09:30:00");
    BeltpackTakesItsKey(kBeltpackCBRSF, beltpackId, "2026-12-14 09:30:02");
    EXPECT_EQ(UnitStatus(), 1);
    EXPECT_EQ(UsbStatus(kBeltpackCBRS), 1);
    EXPECT_EQ(UsbStatus(kBeltpackCBRSF), 1);
    sink.texts.clear();

    // Reported again, as every information answer does, it stays in order.
    BeltpackReports(kBeltpackCBRS, beltpackId, "2026-12-14 09:30:00");
    UnitReports(unitId, "13-12-2026 06:45:28");
    EXPECT_EQ(UsbStatus(kBeltpackCBRS), 1);
    EXPECT_EQ(UnitStatus(), 1);
    EXPECT_EQ(Mismatches(), 0u);

    // A beltpack whose key was removed names none from then on.
    Command(R"({"Addresses":["00080146"]})", 3, 2);
    for (int i = 0; i < 6; ++i) model.OnTimer(100);
    Deliver(AckMessage(kBeltpackCBRSF));
    Deliver(InfoMessage(kBeltpackCBRSF, nullptr));
    EXPECT_EQ(UsbStatus(kBeltpackCBRSF), 0);
    EXPECT_EQ(UnitStatus(), -1) << "a beltpack without the key";
    EXPECT_EQ(UsbField(kBeltpackCBRSF, "encryptionTimestamp"), "");
    Deliver(StatusMessage(kBeltpackCBRSF, {.status = -1}));  // unplugged: counts no more
    EXPECT_EQ(UnitStatus(), 1);
    sink.texts.clear();

    // A beltpack that holds another key still differs.
    Deliver(StatusMessage(0x00090145, {.status = 12}));
    BeltpackReports(0x00090145, Bytes(16, 0xC3), "2025-01-01 00:00:00");
    EXPECT_EQ(UsbStatus(0x00090145), -1);
    EXPECT_EQ(UnitStatus(), -1);
    EXPECT_EQ(Mismatches(), 1u);
}

TEST_F(NetworkUsbKeysTest, AnIdentifierIsTracedOnlyToTheKeyTheDeviceTookAndReportedAfterwards) {
    Connect();
    Deliver(StatusMessage(kBeltpackCBRS, {.status = 12}));
    const std::string keyFile = CreateKeyForTheUnit();
    UnitReports(unitId, "13-12-2026 06:45:28");
    Command(R"({"Addresses":["00070145"],"Key":")" + keyFile + R"(","Password":"pw"})", 2, 2);
    // What the beltpack reports before it took the key names its old one.
    BeltpackReports(kBeltpackCBRS, Bytes(16, 0xD4), "2025-01-01 00:00:00");
    EXPECT_EQ(UsbStatus(kBeltpackCBRS), -1);
    // Never acknowledged: its programming runs out, and nothing is learned.
    for (int i = 0; i < 20; ++i) model.OnTimer(100);
    BeltpackReports(kBeltpackCBRS, beltpackId, "2026-12-14 09:30:00");
    EXPECT_EQ(UsbStatus(kBeltpackCBRS), -1);
    // Taken at the next try.
    Command(R"({"Addresses":["00070145"],"Key":")" + keyFile + R"(","Password":"pw"})", 2, 2);
    BeltpackTakesItsKey(kBeltpackCBRS, beltpackId, "2026-12-14 09:31:00");
    EXPECT_EQ(UsbStatus(kBeltpackCBRS), 1);
    EXPECT_EQ(UnitStatus(), 1);
}
