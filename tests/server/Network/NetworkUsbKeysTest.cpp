// One key in network units and USB beltpacks: each kind of device names the
// key it holds with an identifier of its own making (and a beltpack dates it
// by when it was programmed), so the comparison goes by the key each
// identifier was reported for when the server programmed it.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "FakeConnection.h"
#include "NetworkFixture.h"
#include "OV5encryptionHelper.h"
#include "OV5propertyStream.h"
#include "OV5usbDevices.h"
#include "OV5usbModel.h"
#include "OV5usbSeams.h"

// A namespace of its own: test files are compiled in batches.
namespace networkusbkeys {

using networktest::Bytes;
using networktest::Part;

constexpr unsigned kCbrs = 0x00070145;  // serial 7, type 325
constexpr unsigned kCbrsField = 0x00080146;
constexpr unsigned kOtherCbrs = 0x00090145;

// What the USB manager hands the model: {key: {record: what fill writes}}.
Bytes UsbMessage(unsigned key, unsigned record, const std::function<void(OVtlv&)>& fill) {
    Bytes buffer(kOV5usbTlvBuffer, 0);
    OVtlv top(buffer.data(), kOV5usbTlvBuffer, true);
    {
        OVtlv device(key, &top);
        OVtlv inner(record, &device);
        if (fill) fill(inner);
    }
    top.WriteEnd();
    buffer.resize(top.Position());
    return buffer;
}
Bytes Connected(unsigned key, int status = 12) {
    return UsbMessage(key, kOV5usbStatusRecord, [&](OVtlv& s) { s.WriteInt(kOV5usbStatusValue, status); });
}
Bytes Acknowledged(unsigned key) { return UsbMessage(key, kOV5usbAckRecord, nullptr); }
// An information TLV with its identity record, the key's stamp and identifier (none when empty).
Bytes Information(unsigned key, const Bytes& keyId = {}, const std::string& stamp = "") {
    return UsbMessage(key, kOV5usbInfoRecord, [&](OVtlv& info) {
        { OVtlv identity(1, &info); }
        if (!stamp.empty())
            info.WriteBlock(9, reinterpret_cast<const unsigned char*>(stamp.data()),
                            static_cast<unsigned>(stamp.size()));
        if (!keyId.empty()) info.WriteBlock(10, keyId.data(), static_cast<unsigned>(keyId.size()));
    });
}

// Programming data goes nowhere: the test answers for the beltpacks.
class NoHardware : public OV5usbHardwareSink {
public:
    void HandleTLVForUSBDevice(OVtlv&) override {}
};

class NetworkUsbKeysTest : public networktest::NetworkFixture {
protected:
    NetworkUsbKeysTest() {
        config->AddChild(new OV5usbDevices());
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
    void Deliver(const Bytes& message) {
        OVtlv reader(message.data(), static_cast<unsigned>(message.size()));
        model.HandleTLV(reader);
    }
    // A beltpack takes its programming (the model sends it, the beltpack
    // acknowledges) and then reports the key it holds: its identifier and
    // the time it was programmed.
    void BeltpackTakesItsKey(unsigned key, const Bytes& keyId, const std::string& programmedAt) {
        for (int i = 0; i < 6; ++i) model.OnTimer(100);
        Deliver(Acknowledged(key));
        BeltpackReports(key, keyId, programmedAt);
    }
    void BeltpackReports(unsigned key, const Bytes& keyId, const std::string& stamp) {
        Deliver(Information(key, keyId, stamp));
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
    NoHardware hardware;
    OV5usbModel model{*config, config->ConfigMutex(), [] { return false; }};
    const Bytes unitId = Bytes(16, 0xA1), beltpackId = Bytes(16, 0xB2);
};

TEST_F(NetworkUsbKeysTest, OneKeyInUnitsAndBeltpacksIsInOrderThoughEachNamesItItsOwnWay) {
    Connect();
    Deliver(Connected(kCbrs));
    Deliver(Connected(kCbrsField));
    const std::string keyFile = CreateKeyForTheUnit();
    UnitReports(unitId, "13-12-2026 06:45:28");
    EXPECT_EQ(UnitStatus(), -1) << "the beltpacks hold no key yet";

    Command(R"({"Addresses":["00070145","00080146"],"Key":")" + keyFile + R"(","Password":"pw"})", 2, 2);
    BeltpackTakesItsKey(kCbrs, beltpackId, "2026-12-14 09:30:00");
    BeltpackTakesItsKey(kCbrsField, beltpackId, "2026-12-14 09:30:02");
    EXPECT_EQ(UnitStatus(), 1);
    EXPECT_EQ(UsbStatus(kCbrs), 1);
    EXPECT_EQ(UsbStatus(kCbrsField), 1);
    sink.texts.clear();

    // Reported again, as every information answer does, it stays in order.
    BeltpackReports(kCbrs, beltpackId, "2026-12-14 09:30:00");
    UnitReports(unitId, "13-12-2026 06:45:28");
    EXPECT_EQ(UsbStatus(kCbrs), 1);
    EXPECT_EQ(UnitStatus(), 1);
    EXPECT_EQ(Mismatches(), 0u);

    // A beltpack whose key was removed names none from then on.
    Command(R"({"Addresses":["00080146"]})", 3, 2);
    for (int i = 0; i < 6; ++i) model.OnTimer(100);
    Deliver(Acknowledged(kCbrsField));
    Deliver(Information(kCbrsField));
    EXPECT_EQ(UsbStatus(kCbrsField), 0);
    EXPECT_EQ(UnitStatus(), -1) << "a beltpack without the key";
    EXPECT_EQ(UsbField(kCbrsField, "encryptionTimestamp"), "");
    Deliver(Connected(kCbrsField, -1));  // unplugged: counts no more
    EXPECT_EQ(UnitStatus(), 1);
    sink.texts.clear();

    // A beltpack that holds another key still differs.
    Deliver(Connected(kOtherCbrs));
    BeltpackReports(kOtherCbrs, Bytes(16, 0xC3), "2025-01-01 00:00:00");
    EXPECT_EQ(UsbStatus(kOtherCbrs), -1);
    EXPECT_EQ(UnitStatus(), -1);
    EXPECT_EQ(Mismatches(), 1u);
}

TEST_F(NetworkUsbKeysTest, AnIdentifierIsTracedOnlyToTheKeyTheDeviceTookAndReportedAfterwards) {
    Connect();
    Deliver(Connected(kCbrs));
    const std::string keyFile = CreateKeyForTheUnit();
    UnitReports(unitId, "13-12-2026 06:45:28");
    Command(R"({"Addresses":["00070145"],"Key":")" + keyFile + R"(","Password":"pw"})", 2, 2);
    // What the beltpack reports before it took the key names its old one.
    BeltpackReports(kCbrs, Bytes(16, 0xD4), "2025-01-01 00:00:00");
    EXPECT_EQ(UsbStatus(kCbrs), -1);
    // Never acknowledged: its programming runs out, and nothing is learned.
    for (int i = 0; i < 20; ++i) model.OnTimer(100);
    BeltpackReports(kCbrs, beltpackId, "2026-12-14 09:30:00");
    EXPECT_EQ(UsbStatus(kCbrs), -1);
    // Taken at the next try.
    Command(R"({"Addresses":["00070145"],"Key":")" + keyFile + R"(","Password":"pw"})", 2, 2);
    BeltpackTakesItsKey(kCbrs, beltpackId, "2026-12-14 09:31:00");
    EXPECT_EQ(UsbStatus(kCbrs), 1);
    EXPECT_EQ(UnitStatus(), 1);
}

}  // namespace networkusbkeys
