// The real ov5server with its test devices (OV5_DEMO_DEVICES=1), in a network
// namespace of its own: a front end sees every test device with its identity,
// the ports of multi-port devices in the configuration view only, no hidden
// companions, and can edit a device.
#include <gtest/gtest.h>

#include "EndToEnd.h"
#include "WebTestClient.h"

#include <rapidjson/document.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "ServerProcess.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char kDemoKey[] = "e2e-Key-517";

// The test devices by id, and how many ports each multi-port one has.
struct DemoDevice {
    unsigned id;
    int type;
    int ports;
};
constexpr DemoDevice kDemoDevices[] = {
    {17, 258, 0},   {23, 259, 0},    {4625, 321, 0},   {18, 518, 0},  {19, 513, 0},  {20, 514, 0},  {21, 515, 0},
    {22, 516, 0},   {337, 257, 0},   {338, 776, 4},    {339, 897, 0}, {340, 901, 0}, {341, 900, 0}, {342, 899, 0},
    {326, 772, 3},  {327, 769, 2},   {328, 770, 2},    {329, 386, 0}, {330, 388, 0}, {331, 777, 4}, {343, 258, 0},
    {344, 258, 0},  {345, 258, 0},   {346, 258, 0},    {347, 518, 0}, {348, 518, 0}, {349, 773, 3}, {8193, 902, 0},
    {8194, 775, 0}, {12291, 644, 2}, {12292, 8835, 0},
};

std::string Key(unsigned id) {
    char key[9];
    std::snprintf(key, sizeof key, "%08X", id);
    return key;
}

class DemoDevicesEndToEndTest : public e2e::ServerTest {
protected:
    DemoDevicesEndToEndTest() : ServerTest("ov5-demo-devices-e2e", kDemoKey) {}

    void SetUp() override {
        ServerTest::SetUp();
        if (IsSkipped()) return;
        StartServer({{"OV5_DEMO_DEVICES", "1"}});
        ASSERT_TRUE(m_Server.WaitForOutput("Test devices created: 31\n")) << m_Server.Output() << m_Server.Error();
    }
};

// The "Devices" object of the payload of message `type` in a pushed envelope.
const rapidjson::Value* DevicesOf(const rapidjson::Document& envelope, const char* type) {
    if (!envelope.IsArray()) return nullptr;
    for (const rapidjson::Value& message : envelope.GetArray()) {
        if (!message.IsObject() || !message.HasMember("type") || message["type"] != type) continue;
        const rapidjson::Value& payload = message["payload"];
        if (payload.IsObject() && payload.HasMember("Devices") && payload["Devices"].IsObject())
            return &payload["Devices"];
    }
    return nullptr;
}

TEST_F(DemoDevicesEndToEndTest, FrontEndSeesEveryTestDeviceAndEditsOne) {
    AsClients([&] {
        webtest::WebsocketClient client;
        ASSERT_TRUE(client.Connect(e2e::kWebPort));
        ASSERT_TRUE(client.Login(kDemoKey));
        std::string text;
        // A configuration this large is announced before it comes.
        ASSERT_TRUE(client.ReadUntil("[CONFIG] complete", text, 10s));
        rapidjson::Document envelope;
        ASSERT_FALSE(envelope.Parse(text.c_str()).HasParseError()) << text.substr(0, 200);
        const rapidjson::Value* config = DevicesOf(envelope, "[CONFIG] complete");
        const rapidjson::Value* tree = DevicesOf(envelope, "[TREE] complete");
        ASSERT_NE(config, nullptr) << text.substr(0, 200);
        ASSERT_NE(tree, nullptr);

        std::set<std::string> expectedKeys;
        for (const DemoDevice& demo : kDemoDevices) {
            const std::string key = Key(demo.id);
            SCOPED_TRACE(key);
            expectedKeys.insert(key);
            ASSERT_TRUE(config->HasMember(key.c_str()));
            const rapidjson::Value& device = (*config)[key.c_str()];
            ASSERT_TRUE(device.HasMember("deviceType") && device["deviceType"].IsInt());
            EXPECT_EQ(device["deviceType"].GetInt(), demo.type);
            EXPECT_TRUE(device.HasMember("typeName") && device["typeName"].IsString());
            EXPECT_TRUE(device.HasMember("Name") && device["Name"].IsString());
            EXPECT_TRUE(tree->HasMember(key.c_str()));
            for (int n = 1; n <= demo.ports; ++n) {
                const std::string port = Key(demo.id + (static_cast<unsigned>(n) << 24));
                SCOPED_TRACE(port);
                expectedKeys.insert(port);
                ASSERT_TRUE(config->HasMember(port.c_str()));
                const rapidjson::Value& portDevice = (*config)[port.c_str()];
                ASSERT_TRUE(portDevice.HasMember("parent"));
                EXPECT_EQ(std::string(portDevice["parent"]["id"].GetString()), key);
                EXPECT_EQ(portDevice["parent"]["port"].GetInt(), n);
                EXPECT_FALSE(tree->HasMember(port.c_str()));
            }
        }
        // Nothing else: no line-in/out companions, no antennas.
        for (auto member = config->MemberBegin(); member != config->MemberEnd(); ++member) {
            const std::string key = member->name.GetString();
            if (key == "keys" || key == "badge") continue;
            EXPECT_TRUE(expectedKeys.count(key)) << key;
        }
        EXPECT_EQ(text.find("lineInOut"), std::string::npos);
        EXPECT_EQ(text.find("\"Antenna\""), std::string::npos);
        // And a USB device of each model, which the status bar counts while connected.
        EXPECT_NE(text.find(R"("keys":["00010141","00020142","00030145","00040146","00050141"])"), std::string::npos);
        EXPECT_NE(text.find(R"("Usb":{"badge":0,"total":4,"lost":0})"), std::string::npos);

        // Wait until the start-up pushes are over, then edit a beltpack.
        while (client.Read(text, 300ms)) {
        }
        ASSERT_TRUE(client.Send(e2e::Msg("[CONFIG] request", R"({"Devices":{"00000011":{"Name":"Stage left"}}})")));
        ASSERT_TRUE(client.ReadUntil("Stage left", text, 3s));
        EXPECT_EQ(text.rfind("[\n{ \"type\":\"[CONFIG] update\",\"payload\":{", 0), 0u) << text.substr(0, 100);
        EXPECT_NE(text.find(R"("00000011":{"Name":"Stage left")"), std::string::npos) << text.substr(0, 300);
    });
}

}  // namespace
