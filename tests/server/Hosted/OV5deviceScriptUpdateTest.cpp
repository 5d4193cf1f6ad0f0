// A script compiled anew reaches, over their links, the devices whose profile
// runs it: the profile's script "status" 1 goes to the device, which then
// fetches the image with its script data requests, each time a new image is made.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Base64.h"
#include "../Config/Devices/DeviceFixture.h"
#include "HostedFixture.h"
#include "FakeDeviceCarrier.h"
#include "OV5scripts.h"
#include "OV5userScript.h"
#include "OVtlv.h"

namespace {

using Part = OV5_CONFIG_SERVER_DEVICE_PART;

constexpr unsigned kBeltpackZ = 258;
constexpr unsigned kRoom = 1200;
// "status" of the profile's "ScriptSettings", as the device addresses it.
constexpr unsigned kScriptStatusAddress = OV5userScript::kPropertyAddress + 1;

std::string ToBase64(const std::string& bytes) {
    std::vector<char> text(bytes.size() / 3 * 4 + 5);
    Base64::Encode(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size()),
                   text.data(), static_cast<unsigned>(text.size()));
    return text.data();
}

class DeviceScriptUpdateTest : public DeviceFixtureOn<HostedConfigFixture> {
protected:
    // A beltpack updated by `json`, its link established and nothing left to send.
    OV5device* LinkedDevice(unsigned id, const std::string& json, FakeDeviceCarrier& carrier) {
        OV5device* device = Devices().CreateDeviceByType(kBeltpackZ, id, nullptr);
        EXPECT_NE(device, nullptr);
        if (device == nullptr) return nullptr;
        Update((std::string(R"({"Devices":{")") + device->GetKey() + "\":" + json + "}}").c_str());
        device->SetCarrier(&carrier);
        device->HandleAudioLevel(-40);  // heard: handshakes are offered
        Connect(device);
        // The configuration information and the confirmation, what following a
        // user changed, then the first keep-alive.
        for (int round = 0; round < 16; ++round) {
            std::optional<Part> part = Poll(device);
            if (!part) break;
            Acknowledge(device, *part);
            device->OnDeviceTimer(OV5device::kNewSendWaitMs);
        }
        EXPECT_FALSE(Poll(device));
        return device;
    }
    OV5device* RunningDevice(unsigned id, int script, FakeDeviceCarrier& carrier) {
        return LinkedDevice(id, R"({"DeviceProfile":{"ScriptSettings":{"Id":)" + std::to_string(script) + "}}}",
                            carrier);
    }
    std::optional<Part> Poll(OV5device* device) {
        Part part;
        if (device->GetDeviceData(&part, kRoom) == 0) return std::nullopt;
        return part;
    }
    // The device acknowledges a part without sending data of its own.
    static void Acknowledge(OV5device* device, const Part& sent) {
        device->OnDeviceData(DevicePart(device->Id(), OV5devicePartKind::Data, 0x40, sent.sequence));
    }
    void Compile(int script, const std::string& text) {
        Update((R"({"Scripts":{")" + std::to_string(script) + R"(":{"Text":")" + ToBase64(text) + R"(","Compile":1}}})")
                   .c_str());
        ASSERT_EQ(Int(("Scripts/" + std::to_string(script) + "/compiled").c_str()), 1);
    }
};

TEST_F(DeviceScriptUpdateTest, NewImageReachesTheDevicesRunningTheScriptOverTheirLinks) {
    Update(R"({"Scripts":{"2":{"Name":"Gate"},"3":{"Name":"Other"}}})");
    FakeDeviceCarrier runningCarrier;
    FakeDeviceCarrier otherCarrier;
    OV5device* running = RunningDevice(0x10, 2, runningCarrier);
    OV5device* other = RunningDevice(0x11, 3, otherCarrier);
    ASSERT_TRUE(running && other);
    const int kicks = runningCarrier.kicks;

    Compile(2, "x = 5\n");
    EXPECT_GT(runningCarrier.kicks, kicks);
    std::optional<Part> part = Poll(running);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->data, StreamBuilder().Property(kScriptStatusAddress, 1).Get());
    EXPECT_FALSE(Poll(other));

    // Every later image reaches it as well, whether the device reported
    // another status in between (taken, not echoed) or left it at 1.
    struct Case {
        const char* what;
        std::optional<int> reported;
    };
    const Case cases[] = {{"left at 1", std::nullopt}, {"reported 0", 0}, {"left at 1 again", std::nullopt}};
    uint8_t deviceSequence = 0x40;
    int version = 6;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Acknowledge(running, *part);
        running->OnDeviceTimer(OV5device::kNewSendWaitMs);
        ASSERT_FALSE(Poll(running));
        if (c.reported) {
            running->OnDeviceData(DevicePart(running->Id(), OV5devicePartKind::Data, ++deviceSequence, part->sequence,
                                             StreamBuilder().Property(kScriptStatusAddress, *c.reported).Get()));
            EXPECT_EQ(Int("Devices/00000010/DeviceProfile/ScriptSettings/status"), *c.reported);
            std::optional<Part> ack = Poll(running);
            ASSERT_TRUE(ack);
            EXPECT_TRUE(ack->data.empty());
        }
        Compile(2, "x = " + std::to_string(version++) + "\n");
        part = Poll(running);
        ASSERT_TRUE(part);
        EXPECT_EQ(part->data, StreamBuilder().Property(kScriptStatusAddress, 1).Get());
        EXPECT_FALSE(Poll(other));
    }

    // A device whose profile follows that of its user, who runs the script.
    Update(R"({"Users":{"6":{"DeviceProfiles":{"BPZ":{"ScriptSettings":{"Id":2}}}}}})");
    FakeDeviceCarrier followerCarrier;
    OV5device* follower = LinkedDevice(0x12, R"({"UserId":1030})", followerCarrier);
    ASSERT_TRUE(follower);
    ASSERT_EQ(Int("Devices/00000012/DeviceProfile/ScriptSettings/Id"), 2);
    Compile(2, "x = 10\n");
    std::optional<Part> followed = Poll(follower);
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->data, StreamBuilder().Property(kScriptStatusAddress, 1).Get());
}

}  // namespace
