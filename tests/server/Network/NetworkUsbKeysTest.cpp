// One key in network units and USB beltpacks: each kind of device names the
// key it holds with an identifier of its own making (and a beltpack dates it
// by when it was programmed), so the comparison goes by the key each
// identifier was reported for when the server programmed it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "FakeConnection.h"
#include "NetworkFixture.h"
#include "OV5encryptionHelper.h"
#include "OV5networkKeyNames.h"
#include "OV5propertyStream.h"
#include "OV5usbDevices.h"
#include "OV5usbModel.h"
#include "OV5usbSeams.h"
#include "TestFiles.h"

// A namespace of its own: test files are compiled in batches.
namespace networkusbkeys {

using networktest::Bytes;
using networktest::Identity;
using networktest::kDevice;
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
        model->SetHardware(&hardware);
    }

    void Command(const std::string& json, int action, int target) {
        jsonHandler payload;
        ASSERT_EQ(payload.Parse(json.c_str()), 0) << json;
        config->SetCurrentConnection(connection.get());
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
        model->HandleTLV(reader);
    }
    // A beltpack takes its programming (the model sends it, the beltpack
    // acknowledges) and then reports the key it holds: its identifier and
    // the time it was programmed.
    void BeltpackTakesItsKey(unsigned key, const Bytes& keyId, const std::string& programmedAt) {
        for (int i = 0; i < 6; ++i) model->OnTimer(100);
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

    // A fresh root (with a key comparison of its own) takes what this one
    // saves: resumed from the file as a restarted server does, or by the
    // file load command. The devices are then heard again.
    enum class Load { Resume, Command };
    void Restart(Load how) {
        jsStringBuffer text;
        config->ConfigString(text, false, false, kMaskAll, nullptr);
        const std::string saved = text.ToString();
        model.reset();
        connection.reset();
        config->SetNetworkSocket(nullptr);
        config = std::make_unique<NetworkConfig>();
        config->SetMessageSink(&sink);
        config->SetNetworkSocket(socket.get());
        socket->SetHandler(&config->NetworkPackets(), &config->ConfigMutex());
        if (how == Load::Resume) {
            const std::filesystem::path dir = testfiles::FreshTestDirectory("usb-key-names");
            testfiles::WriteFile(dir / ".recovery.ov5", saved);
            EXPECT_TRUE(config->LoadWholeFile((dir / ".recovery.ov5").c_str()));
            std::filesystem::remove_all(dir);
        } else {
            jsonHandler document;
            ASSERT_EQ(document.Parse(saved.c_str()), 0);
            config->LoadConfig(document);
        }
        config->AddChild(new OV5usbDevices());
        connection = std::make_unique<FakeConnection>(*config);
        model = std::make_unique<OV5usbModel>(*config, config->ConfigMutex(), [] { return false; });
        model->SetHardware(&hardware);
    }

    // The unit of a loaded item, running this configuration and holding the
    // key it was given, is heard and verified again.
    void UnitHeardAgain() {
        Identity identity;
        identity.configId = own;
        identity.keyId = unitId;
        Discover(own, kDevice, identity);
        ReceiveStatus(own);
        Tick();
        std::optional<networktest::SentPacket> verify = LastSent(OV5packetType::Verify);
        ASSERT_TRUE(verify);
        ReceiveVerifyAnswer(TokenOf(*verify), identity);
        ReceiveStatus(own);
        ASSERT_EQ(ItemStatus(), 10) << "verified, its key counts";
    }

    std::unique_ptr<FakeConnection> connection = std::make_unique<FakeConnection>(*config);
    NoHardware hardware;
    std::unique_ptr<OV5usbModel> model =
        std::make_unique<OV5usbModel>(*config, config->ConfigMutex(), [] { return false; });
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
    for (int i = 0; i < 6; ++i) model->OnTimer(100);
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

// What was learned is kept with the configuration, without key material: a
// restart, and a file saved and loaded into a fresh root, still find the same
// key in order. A front end cannot make identifiers agree.
TEST_F(NetworkUsbKeysTest, WhatWasLearnedSurvivesARestartAndASavedFile) {
    Connect();
    Deliver(Connected(kCbrs));
    const std::string keyFile = CreateKeyForTheUnit();
    UnitReports(unitId, "13-12-2026 06:45:28");
    Command(R"({"Addresses":["00070145"],"Key":")" + keyFile + R"(","Password":"pw"})", 2, 2);
    const uint64_t changes = config->FileChangeCount();
    BeltpackTakesItsKey(kCbrs, beltpackId, "2026-12-14 09:30:00");
    ASSERT_EQ(UsbStatus(kCbrs), 1);
    EXPECT_GT(config->FileChangeCount(), changes) << "a change the recovery file takes";

    jsStringBuffer text;
    config->ConfigString(text, false, false, kMaskAll, nullptr);
    jsonHandler saved;
    ASSERT_EQ(saved.Parse(text.c_str()), 0);
    ASSERT_TRUE(saved["Network"].HasMember("keyNames"));
    const rapidjson::Value& names = saved["Network"]["keyNames"];
    ASSERT_EQ(names.MemberCount(), 2u) << text.c_str();
    const std::string beltpackText = "B2B2B2B2B2B2B2B2B2B2B2B2B2B2B2B2";
    ASSERT_TRUE(names.HasMember("A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1"));
    ASSERT_TRUE(names.HasMember(beltpackText.c_str()));
    EXPECT_STREQ(names["A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1"].GetString(), names[beltpackText.c_str()].GetString())
        << "both traced to one name";
    EXPECT_EQ(std::string(text.c_str()).find(keyFile.substr(0, 24)), std::string::npos) << "no key material";

    const std::string name = names[beltpackText.c_str()].GetString();
    // A file of an older version, without them, loads; what the running
    // server learned still names the identifiers the devices report, and the
    // loaded configuration keeps it from then on.
    {
        jsStringBuffer now;
        config->ConfigString(now, false, false, kMaskAll, nullptr);
        jsonHandler older;
        ASSERT_EQ(older.Parse(now.c_str()), 0);
        ASSERT_TRUE(older["Network"].RemoveMember("keyNames"));
        config->LoadConfig(older);
        config->AddChild(new OV5usbDevices());
    }
    ASSERT_EQ(config->Network()->KeyNames().Names().Size(), 0u);
    UnitHeardAgain();
    Deliver(Connected(kCbrs));
    BeltpackReports(kCbrs, beltpackId, "2026-12-14 09:30:00");
    EXPECT_EQ(UsbStatus(kCbrs), 1);
    EXPECT_EQ(UnitStatus(), 1);
    EXPECT_EQ(config->Network()->KeyNames().Names().Size(), 2u);

    for (const Load how : {Load::Resume, Load::Command}) {
        SCOPED_TRACE(how == Load::Resume ? "restarted" : "loaded into a fresh root");
        Restart(how);
        // The unit links again naming its key; the beltpack is plugged in again.
        UnitHeardAgain();
        Deliver(Connected(kCbrs));
        BeltpackReports(kCbrs, beltpackId, "2026-12-14 09:30:00");
        EXPECT_EQ(UsbStatus(kCbrs), 1);
        EXPECT_EQ(UnitStatus(), 1);
    }

    // A front end's edit of what was learned changes nothing.
    Update((R"({"Network":{"keyNames":{"C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3C3":")" + name + R"("}}})").c_str());
    Deliver(Connected(kOtherCbrs));
    BeltpackReports(kOtherCbrs, Bytes(16, 0xC3), "2025-01-01 00:00:00");
    EXPECT_EQ(UsbStatus(kOtherCbrs), -1);
}

// A slave takes what its master learned; a master's whole tree without it
// (an older version) leaves it empty, not gone.
TEST_F(NetworkUsbKeysTest, ASlaveKeepsWhatItsMasterLearned) {
    const std::string unit(32, 'A'), name(32, '5');
    config->NetworkRuntime().masterLink = true;
    auto fromMaster = [&](const std::string& json, bool wholeTree) {
        jsonHandler payload;
        ASSERT_EQ(payload.Parse(json.c_str()), 0);
        config->UpdateFromMaster(payload, wholeTree);
    };
    fromMaster(R"({"Network":{"keyNames":{")" + unit + R"(":")" + name + R"("}}})", false);
    EXPECT_NE(Json(config->Network(), 1).find(R"("keyNames":{")" + unit + R"(":")" + name + R"("})"), std::string::npos)
        << Json(config->Network(), 1);
    EXPECT_EQ(config->Network()->KeyNames().Names().Size(), 1u);
    fromMaster(R"({"Network":{"keys":[]}})", true);
    EXPECT_EQ(config->Network()->KeyNames().Names().Size(), 0u);
    EXPECT_EQ(Json(config->Network(), 1).find("keyNames"), std::string::npos) << "written only when it holds some";
    config->NetworkRuntime().masterLink = false;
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
    for (int i = 0; i < 20; ++i) model->OnTimer(100);
    BeltpackReports(kCbrs, beltpackId, "2026-12-14 09:30:00");
    EXPECT_EQ(UsbStatus(kCbrs), -1);
    // Taken at the next try.
    Command(R"({"Addresses":["00070145"],"Key":")" + keyFile + R"(","Password":"pw"})", 2, 2);
    BeltpackTakesItsKey(kCbrs, beltpackId, "2026-12-14 09:31:00");
    EXPECT_EQ(UsbStatus(kCbrs), 1);
    EXPECT_EQ(UnitStatus(), 1);
}

// The server asks a beltpack for its information every few seconds, so one
// answer, still naming the old key, often comes while the new key is on its
// way: the identifier reported once the beltpack took the key is traced all
// the same.
TEST_F(NetworkUsbKeysTest, AReportWhileTheKeyIsOnItsWayLeavesItToBeTraced) {
    Connect();
    Deliver(Connected(kCbrs));
    const std::string keyFile = CreateKeyForTheUnit();
    UnitReports(unitId, "13-12-2026 06:45:28");
    Command(R"({"Addresses":["00070145"],"Key":")" + keyFile + R"(","Password":"pw"})", 2, 2);
    model->OnTimer(100);
    BeltpackReports(kCbrs, Bytes(16, 0xD4), "2025-01-01 00:00:00");
    EXPECT_EQ(UsbStatus(kCbrs), -1) << "still its old key";
    BeltpackTakesItsKey(kCbrs, beltpackId, "2026-12-14 09:30:00");
    EXPECT_EQ(UsbStatus(kCbrs), 1);
    EXPECT_EQ(UnitStatus(), 1);
}

}  // namespace networkusbkeys
