// The radio settings of the beltpacks on USB: the DECT beltpack with its
// wireless client (joining, programming its pool data, giving up), the CBRS
// beltpacks with their cloud and port settings.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "OV5cloudSettings.h"
#include "OV5usbBeltpacks.h"
#include "UsbModelFixture.h"

namespace {

// A wireless client whose pool data is one record (30: the region).
class FakeClient : public OV5usbWirelessClient {
public:
    // Counts calls, so a test sees how often a reported beltpack set the client up.
    void Setup(OVtlv& /*info*/) override { ++setups; }
    // Keeps the beltpack pointer so a test can check it is the node the model made.
    void OnConnectUsbDevice(bool connected, OV5usbDectBeltpack* beltpack) override {
        usbConnected = connected;
        this->beltpack = beltpack;
    }
    void OnDisconnectUsbDevice(OV5usbDectBeltpack* /*beltpack*/) override { usbConnected = false; }
    void SetName(const std::string& text) override { name = text; }
    void UpdateStatus() override { ++statusUpdates; }
    // The pool data handed to the beltpack: one record 30 holding the current region.
    void GetBlob(OVtlv& tlv) override { tlv.WriteInt(30, region); }
    // Tells the model whether the beltpack already holds the pool data; a test sets matches to end
    // programming.
    bool CompareBlob(OVtlv& /*info*/) override { return matches; }
    int DectRegion() override { return region; }
    void SetDectRegion(int value) override { region = value; }

    int setups = 0;
    bool usbConnected = false;
    OV5usbDectBeltpack* beltpack = nullptr;
    std::string name;
    int statusUpdates = 0;
    // Starts at 3, so a new client gives the model a region to show before any command.
    int region = 3;
    bool matches = false;
};

// Makes FakeClient objects keyed by device id, logs every creation and finds them again by id.
class FakeClients : public OV5usbWirelessClients {
public:
    struct Created {
        unsigned id;
        int type;
        std::string typeName;
        std::string name;
    };
    OV5usbWirelessClient* FindClient(unsigned deviceId) override {
        auto found = clients.find(deviceId);
        return found != clients.end() ? found->second.get() : nullptr;
    }
    OV5usbWirelessClient* CreateClient(unsigned deviceId, int type, const std::string& typeName,
                                       const std::string& name, OVtlv& /*info*/) override {
        created.push_back({deviceId, type, typeName, name});
        // A second creation for the same id would replace the map entry and destroy the earlier
        // client.
        return (clients[deviceId] = std::make_unique<FakeClient>()).get();
    }
    // The downcast relies on every map entry coming from CreateClient as a FakeClient; an unknown
    // id gives nullptr.
    FakeClient* Client(unsigned id) { return static_cast<FakeClient*>(FindClient(id)); }

    std::map<unsigned, std::unique_ptr<FakeClient>> clients;
    std::vector<Created> created;
};

// Client id sent as record 3 of every report's identity.
constexpr unsigned kClientId = 0x00ABCDEF;

class UsbBeltpacksTest : public UsbModelFixture {
protected:
    // Hands the fakes to the model before any test connects a device.
    UsbBeltpacksTest() { model.SetWirelessClients(&clients); }

    // Delivers an information message for key whose identity carries the name "Anna" and the
    // client id kClientId. more writes any further records beside the identity.
    void Report(unsigned key, const std::function<void(OVtlv&)>& more = nullptr) {
        Deliver(InfoMessage(
            key,
            [](OVtlv& id) {
                WriteText(id, 1, "Anna");
                id.WriteInt(3, static_cast<int>(kClientId));
            },
            more));
    }
    // nullptr when the node for kBeltpackZ is not a WBPbase device, or when there is none.
    OV5usbDeviceWBPbase* Dect() { return dynamic_cast<OV5usbDeviceWBPbase*>(Device(kBeltpackZ)); }
    // The first try of each armed programming: what a wait of 100 ms more does not follow.
    std::vector<unsigned> FirstTries() {
        std::vector<unsigned> firsts;
        for (const auto& s : hardware.sent)
            if (firsts.empty() || s.atMs - firsts.back() >= 1000) firsts.push_back(s.atMs);
        return firsts;
    }
    bool HasRecord(const UsbBytes& programming, unsigned tag) {
        // Parses the programming bytes as a TLV list and reports whether Find locates tag in it.
        OVtlv tlv(programming.data(), static_cast<unsigned>(programming.size()));
        return tlv.Find(tag, true);
    }

    FakeClients clients;
};

}  // namespace

TEST_F(UsbBeltpacksTest, ADectBeltpackJoinsItsWirelessClient) {
    config->following = true;
    Connect(kBeltpackZ);
    Report(kBeltpackZ);
    EXPECT_TRUE(clients.created.empty()) << "a slave's clients are its master's";

    config->following = false;
    Report(kBeltpackZ);
    ASSERT_EQ(clients.created.size(), 1u);
    EXPECT_EQ(clients.created[0].id, kClientId);
    EXPECT_EQ(clients.created[0].type, 321);
    EXPECT_EQ(clients.created[0].typeName, "Wireless beltpack Z");
    EXPECT_EQ(clients.created[0].name, "Anna");
    FakeClient* client = clients.Client(kClientId);
    EXPECT_TRUE(client->usbConnected);
    EXPECT_EQ(client->beltpack, static_cast<OV5usbDectBeltpack*>(Dect()));
    EXPECT_EQ(Field(kBeltpackZ, "DectSettings/DectRegion"), "3");
    EXPECT_EQ(Dect()->ProgramCountdown(), 0u) << "the region the client holds is not programmed back";

    // Later reports set the client up; unplugged and back, it joins again.
    Report(kBeltpackZ);
    // The second report created the client; only this third one sets it up.
    EXPECT_EQ(client->setups, 1);
    EXPECT_EQ(clients.created.size(), 1u);
    // -1 unplugs the beltpack, and the client hears of it; status 12 and a new report join it
    // again.
    Connect(kBeltpackZ, -1);
    EXPECT_FALSE(client->usbConnected);
    Connect(kBeltpackZ, 12);
    Report(kBeltpackZ);
    EXPECT_TRUE(client->usbConnected);

    // Renaming the node passes the new name on to its client.
    AsCommand(R"({"UsbDevices":{"00050141":{"Name":"Bert"}}})");
    EXPECT_EQ(client->name, "Bert");
}

TEST_F(UsbBeltpacksTest, DectProgrammingTriesThreeTimesTenSecondsApartThenFails) {
    Connect(kBeltpackZ);
    Report(kBeltpackZ);
    config->errors.clear();
    // The new region goes into the client, and the node arms programming with a 1000 ms countdown.
    AsCommand(R"({"UsbDevices":{"00050141":{"DectSettings":{"DectRegion":5}}}})");
    EXPECT_EQ(clients.Client(kClientId)->region, 5);
    EXPECT_EQ(Dect()->ProgramCountdown(), 1000u);
    // The 1000 ms countdown plus 500 ms puts the first try at 1500, then 11500 and 21500. No
    // fourth try comes in the rest of the 40000 ms.
    Run(40000);
    // Each attempt sends the programming data 500 ms after it starts.
    EXPECT_EQ(FirstTries(), (std::vector<unsigned>{1500, 11500, 21500}));
    EXPECT_TRUE(HasRecord(ProgrammingOf(hardware.sent[0].bytes, kBeltpackZ), 30)) << "the client's pool data";
    // After the third try, error 13 is raised on the node and the client's status is updated once.
    EXPECT_EQ(Errors(), (std::vector<std::string>{R"({"errorCode":13,"path":"UsbDevices.00050141","msg":""})"}));
    EXPECT_EQ(clients.Client(kClientId)->statusUpdates, 1);
    EXPECT_EQ(Dect()->ProgramCountdown(), 0u);
}

TEST_F(UsbBeltpacksTest, DectProgrammingEndsWhenTheBeltpackHoldsThePoolData) {
    Connect(kBeltpackZ);
    Report(kBeltpackZ);
    config->errors.clear();
    // The client asks for it; only a connected beltpack takes it.
    Connect(kBeltpackZ, -1);
    Dect()->StartProgramming();
    EXPECT_EQ(Dect()->ProgramCountdown(), 0u);
    Connect(kBeltpackZ, 12);
    Report(kBeltpackZ);
    Dect()->StartProgramming();
    // 12000 ms covers the tries at 1500 and 11500.
    Run(12000);
    // Once CompareBlob says the beltpack holds the pool data, the next report ends programming,
    // with no error and no further try.
    clients.Client(kClientId)->matches = true;
    Report(kBeltpackZ);
    EXPECT_EQ(Dect()->ProgramCountdown(), 0u);
    EXPECT_EQ(clients.Client(kClientId)->statusUpdates, 1);
    Run(40000);
    EXPECT_EQ(FirstTries(), (std::vector<unsigned>{1500, 11500}));
    EXPECT_TRUE(Errors().empty());
}

TEST_F(UsbBeltpacksTest, CbrsBeltpacksExchangeCloudAndPortSettings) {
    // Both CBRS models take the same records. sent is cleared so each key's sends are counted
    // alone.
    for (unsigned key : {kBeltpackCBRS, kBeltpackCBRSF}) {
        SCOPED_TRACE(key);
        hardware.sent.clear();
        Connect(key);
        Report(key, [](OVtlv& info) {
            {
                OVtlv port(12, &info);
                port.WriteInt(1, 2);
                port.WriteInt(3, 5004);
            }
            OVtlv cloud(13, &info);
            cloud.WriteInt(1, 1);
            WriteText(cloud, 2, "relay.example");
        });
        auto* device = static_cast<OV5usbDeviceCBRS*>(Device(key));
        EXPECT_EQ(device->FindChildByKey("CloudSettings/DnsName")->Value(), "relay.example");
        EXPECT_EQ(device->FindChildByKey("CloudSettings/Mode")->Value(), "1");
        EXPECT_EQ(device->FindChildByKey("Ports/1/UdpPort")->Value(), "5004");
        EXPECT_EQ(device->FindChildByKey("Ports/1/ConnectionMode")->Value(), "2");
        Run(2000);
        EXPECT_TRUE(hardware.sent.empty()) << "what the beltpack reported is not sent back";

        const std::string path = std::string("{\"UsbDevices\":{\"") + device->GetKey() + "\":";
        AsCommand((path + R"({"CloudSettings":{"DnsName":"other.example"}}}})").c_str());
        Run(500);
        // The programming carries both records 12 and 13, although only the DNS name changed.
        ASSERT_EQ(hardware.sent.size(), 1u);
        const UsbBytes programming = ProgrammingOf(hardware.sent[0].bytes, key);
        EXPECT_TRUE(HasRecord(programming, 12));
        EXPECT_TRUE(HasRecord(programming, 13));
        // The ack ends the retries, so the port change below is counted as the second send.
        Deliver(AckMessage(key));
        AsCommand((path + R"({"Ports":{"1":{"UdpPort":5010}}}}})").c_str());
        Run(500);
        EXPECT_EQ(hardware.sent.size(), 2u) << "a port change arms the programming too";
        Deliver(AckMessage(key));
    }
}
