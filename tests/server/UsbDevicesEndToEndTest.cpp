// The real ov5server with its HID service simulated (OV5_HID_SIMULATOR) and
// tools/beltpacksim playing two beltpacks, one of which never acknowledges a
// block: a front end sees them in "UsbDevices", sees one unplugged and
// removed, flashes firmware into it and into the other, and asks for a
// recovery without its file. Only a Unix socket joins them; the server runs
// in a network namespace of its own.
#include <gtest/gtest.h>

#include "EndToEnd.h"
#include "WebTestClient.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ServerProcess.h"
#include "TestFiles.h"
#include "UsbFirmwareImage.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char kUsbKey[] = "e2e-Key-517";
const char kFirst[] = "00050141";   // serial 5, type 321
const char kSecond[] = "00060141";  // serial 6, never acknowledges a block

// What the front end has heard of "UsbDevices": each member's fields as
// text (those of "lastUpdate" as "lastUpdate/<name>"), and every firmware
// text of each member in the order it came.
struct UsbView {
    std::map<std::string, std::map<std::string, std::string>> members;
    std::map<std::string, std::vector<std::string>> firmwareTexts;

    // A text or a whole number as text; none for other values.
    static std::optional<std::string> TextOf(const rapidjson::Value& value) {
        if (value.IsString()) return std::string(value.GetString(), value.GetStringLength());
        if (value.IsInt()) return std::to_string(value.GetInt());
        return std::nullopt;
    }

    void Take(const std::string& text) {
        rapidjson::Document envelope;
        if (envelope.Parse(text.c_str()).HasParseError() || !envelope.IsArray()) return;
        for (const auto& message : envelope.GetArray()) {
            if (!message.IsObject() || !message.HasMember("payload") || !message["payload"].IsObject()) continue;
            const auto& payload = message["payload"];
            if (!payload.HasMember("UsbDevices") || !payload["UsbDevices"].IsObject()) continue;
            for (const auto& member : payload["UsbDevices"].GetObject()) {
                if (!member.value.IsObject()) continue;
                auto& fields = members[member.name.GetString()];
                if (member.value.HasMember("lastUpdate") && member.value["lastUpdate"].IsObject())
                    for (const auto& field : member.value["lastUpdate"].GetObject())
                        if (auto value = TextOf(field.value))
                            fields[std::string("lastUpdate/") + field.name.GetString()] = *value;
                for (const auto& field : member.value.GetObject()) {
                    const std::optional<std::string> value = TextOf(field.value);
                    if (!value) continue;
                    const std::string name = field.name.GetString();
                    if (name == "firmwareName") firmwareTexts[member.name.GetString()].push_back(*value);
                    fields[name] = *value;
                }
            }
        }
    }
    std::string Field(const std::string& key, const std::string& name) const {
        auto member = members.find(key);
        if (member == members.end()) return std::string();
        auto field = member->second.find(name);
        return field == member->second.end() ? std::string() : field->second;
    }
};

class UsbDevicesEndToEndTest : public e2e::ServerTest {
protected:
    UsbDevicesEndToEndTest() : ServerTest("ov5-usb-e2e", kUsbKey) {}

    void SetUp() override {
        ServerTest::SetUp();
        if (IsSkipped()) return;
        fs::create_directories(m_Dir / "firmware");
        m_Socket = (m_Dir / "hid.sock").string();
        ASSERT_TRUE(
            m_Simulator.Start("/usr/bin/python3",
                              {OV5_BELTPACKSIM, "--socket", m_Socket, "--firmware-dir", (m_Dir / "firmware").string(),
                               "--beltpack", "serial=5,type=321", "--beltpack", "serial=6,type=321,mode=noblockack"},
                              m_Dir.string()));
        ASSERT_TRUE(m_Simulator.WaitForOutput("listening")) << m_Simulator.Error();
        StartServer({{"OV5_HID_SIMULATOR", m_Socket}});
    }
    void TearDown() override {
        e2e::Quit(m_Server);
        if (m_Simulator.Pid() > 0) {
            m_Simulator.Write("quit\n");
            m_Simulator.WaitForExit();
        }
        RemoveFolder();
    }

    ServerProcess m_Simulator;
    std::string m_Socket;
};

// Reads pushes into view until the condition holds; whether it did in time.
bool ReadUntil(webtest::WebsocketClient& client, UsbView& view, const std::function<bool()>& condition,
               std::chrono::milliseconds timeout, std::string* all = nullptr) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::string text;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (client.Read(text, 200ms)) {
            view.Take(text);
            if (all != nullptr) *all += text;
        }
    }
    return true;
}

std::string UpdateMessage(const std::vector<unsigned char>& image, const char* address) {
    return e2e::Msg("[USBDEVICES] update",
                    R"({"files":["data:;base64,)" + UsbBase64(image) + R"("],"addresses":[")" + address + R"("]})");
}

// Whether the progress texts seen came in their order, and nothing else
// (the beltpack's own firmware name) came between them.
bool InOrder(const std::vector<std::string>& seen) {
    const std::vector<std::string> order = {"Erasing", "Writing: 0%", "Writing: 40%", "Writing: 81%", "Ready"};
    size_t at = 0;
    bool started = false, ended = false;
    for (const auto& text : seen) {
        auto found = std::find(order.begin(), order.end(), text);
        if (found == order.end()) {
            if (started && !ended) ended = true;  // the update is over
            continue;
        }
        if (ended) return false;  // progress again after another text
        started = true;
        const size_t index = static_cast<size_t>(found - order.begin());
        if (index < at) return false;
        at = index;
    }
    return true;
}

TEST_F(UsbDevicesEndToEndTest, BeltpacksAppearGoAwayAndTakeFirmware) {
    AsClients([&] {
        webtest::WebsocketClient client;
        ASSERT_TRUE(client.Connect(e2e::kWebPort));
        ASSERT_TRUE(client.Login(kUsbKey));
        UsbView view;
        ASSERT_TRUE(ReadUntil(
            client, view,
            [&] {
                // The id comes with the first information the server asks for, 2 s after the status.
                return view.Field(kFirst, "status") == "12" && view.Field(kSecond, "status") == "12" &&
                       !view.Field(kFirst, "deviceId").empty();
            },
            10s))
            << m_Server.Output();
        EXPECT_EQ(view.Field(kFirst, "deviceName"), "Wireless beltpack Z");
        EXPECT_EQ(view.Field(kFirst, "serialNumber"), "5");
        EXPECT_EQ(view.Field(kFirst, "deviceId"), "10000005");
        EXPECT_EQ(view.Field(kFirst, "myId"), kFirst);

        // Unplugged: -1, and gone after "remove offline".
        m_Simulator.Write("unplug 0\n");
        ASSERT_TRUE(ReadUntil(
            client, view, [&] { return view.Field(kFirst, "status") == "-1"; }, 5s));
        ASSERT_TRUE(client.Send(e2e::Msg("[USBDEVICES] remove offline", "{}")));
        {
            webtest::WebsocketClient fresh;
            ASSERT_TRUE(fresh.Connect(e2e::kWebPort));
            ASSERT_TRUE(fresh.Login(kUsbKey));
            std::string text;
            ASSERT_TRUE(fresh.ReadUntil("[CONFIG] complete", text, 5s));
            UsbView complete;
            complete.Take(text);
            EXPECT_EQ(complete.members.count(kFirst), 0u) << text.substr(0, 400);
            EXPECT_EQ(complete.Field(kSecond, "status"), "12");
        }

        // Plugged again and flashed: the simulator holds the very image.
        m_Simulator.Write("plug 0\n");
        view.firmwareTexts.clear();
        ASSERT_TRUE(ReadUntil(
            client, view, [&] { return view.Field(kFirst, "status") == "12"; }, 5s));
        const auto image = UsbFirmwareImage(2500);
        ASSERT_TRUE(client.Send(UpdateMessage(image, kFirst)));
        const auto& texts = view.firmwareTexts[kFirst];
        ASSERT_TRUE(ReadUntil(
            client, view, [&] { return m_Simulator.WaitForOutput("flashed 5 2500", 20ms); }, 10s))
            << m_Simulator.Output();
        // Told before the simulator writes the file.
        const fs::path written = m_Dir / "firmware" / "5.bin";
        for (int i = 0; i < 50 && (!fs::exists(written) || fs::file_size(written) < image.size()); ++i)
            std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(testfiles::ReadFile(written) == std::string(image.begin(), image.end()));
        ASSERT_TRUE(ReadUntil(
            client, view,
            [&] {
                return std::find(texts.begin(), texts.end(), "Erasing") != texts.end() &&
                       view.Field(kFirst, "status") == "12";
            },
            5s))
            << ::testing::PrintToString(texts) << " status " << view.Field(kFirst, "status");
        // The blocks follow each other within milliseconds: pushes every 100 ms show some of the texts.
        EXPECT_TRUE(InOrder(texts)) << ::testing::PrintToString(texts);
        EXPECT_EQ(view.Field(kFirst, "firmwareName"), "WBPZ 1.0");
        EXPECT_EQ(view.Field(kFirst, "lastUpdate/result"), "done");
        // When it ended, in seconds since 1970 as a network item's.
        const long long ended = std::atoll(view.Field(kFirst, "lastUpdate/time").c_str());
        EXPECT_LE(std::llabs(ended - static_cast<long long>(std::time(nullptr))), 120)
            << view.Field(kFirst, "lastUpdate/time");

        // The other one never acknowledges its first block: -1 after 2 s and 29 tries 500 ms apart.
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.Send(UpdateMessage(image, kSecond)));
        ASSERT_TRUE(ReadUntil(
            client, view, [&] { return view.Field(kSecond, "status") == "-1"; }, 25s));
        EXPECT_GE(std::chrono::steady_clock::now() - started, 16500ms);
        EXPECT_NE(std::find(view.firmwareTexts[kSecond].begin(), view.firmwareTexts[kSecond].end(), "Writing: 0%"),
                  view.firmwareTexts[kSecond].end())
            << ::testing::PrintToString(view.firmwareTexts[kSecond]);
        EXPECT_TRUE(InOrder(view.firmwareTexts[kSecond])) << ::testing::PrintToString(view.firmwareTexts[kSecond]);
        ASSERT_TRUE(ReadUntil(
            client, view, [&] { return view.Field(kSecond, "lastUpdate/result") == "failed"; }, 2s));
        EXPECT_EQ(view.Field(kSecond, "lastUpdate/reason"),
                  "the beltpack did not acknowledge the block at offset 0 after 29 sends");
        EXPECT_FALSE(m_Simulator.WaitForOutput("unexpected", 100ms)) << m_Simulator.Output();

        // A text file is no firmware: whoever sent it is told which file and why.
        const std::string notes(175, 'n');
        ASSERT_TRUE(client.Send(
            e2e::Msg("[USBDEVICES] update", R"({"files":["data:;base64,)" +
                                                UsbBase64(std::vector<unsigned char>(notes.begin(), notes.end())) +
                                                R"("],"names":["notes.txt"],"addresses":["00050141"]})")));
        std::string refused;
        ASSERT_TRUE(client.ReadUntil("notes.txt is not a firmware image", refused, 5s));
        EXPECT_NE(refused.find("[CONNECTION] error"), std::string::npos) << refused;

        // Recovery without its file in the user data directory.
        ASSERT_TRUE(client.Send(e2e::Msg("[USBDEVICES] recover", R"({"addresses":["00050141"]})")));
        std::string text;
        ASSERT_TRUE(client.ReadUntil("Recovery firmware not found", text, 5s));
        EXPECT_NE(text.find("[CONNECTION] error"), std::string::npos) << text;
        EXPECT_NE(text.find(":8"), std::string::npos) << text;
    });
}

}  // namespace
