// Device users: following a configuration user and letting go of it, the
// device's logins with their exact answers, the deferred badge check, channel
// status reports, copying to and from the user, and being heard.
#include <gtest/gtest.h>

#include <string>

#include "DeviceFixture.h"
#include "OV5audioLevels.h"
#include "OV5deviceUser.h"
#include "OV5flexList.h"
#include "OV5groups.h"
#include "OV5members.h"
#include "OV5userDeviceProfiles.h"
#include "OV5userDevices.h"
#include "OV5userLineInOut.h"
#include "OV5users.h"
#include "OVtlv.h"
#include "jsValues.h"

namespace {

constexpr unsigned kBeltpackZ = 258;
constexpr unsigned kMicro4Wire = 900;

class DeviceUserTest : public DeviceFixture {
protected:
    OV5deviceUser* CreateUserDevice(unsigned id, unsigned type = kBeltpackZ) {
        return static_cast<OV5deviceUser*>(Devices().CreateDeviceByType(type, id, nullptr));
    }
    OV5user* User(int n) { return jsCast<OV5user>(Node(("Users/" + std::to_string(n)).c_str())); }
    Bytes StreamBytes(OV5device* device) {
        return Bytes(device->Stream().Data(), device->Stream().Data() + device->Stream().Length());
    }
    // A login request as the device sends it: command 0x2000 | index with the PIN in tag 3.
    void Login(OV5device* device, unsigned index, int pin) {
        unsigned char buffer[16] = {};
        OVtlv tlv(buffer, sizeof buffer, true);
        if (pin >= 0) {
            ASSERT_TRUE(tlv.WriteInt(3, pin));
        }
        ASSERT_TRUE(tlv.WriteEnd());
        device->OnCommandReceived(0x2000 | index, buffer, tlv.Position());
    }
    static void Tick(OV5device* device, unsigned ms) { device->OnDeviceTimer(ms); }
};

TEST_F(DeviceUserTest, DeviceUserHasItsChildrenInOrderWithTheirAddresses) {
    OV5deviceUser* device = CreateUserDevice(0x10);
    ASSERT_NE(device, nullptr);
    std::vector<std::string> keys;
    for (jsObject* child = device->GetFirstChild(); child != nullptr; child = child->GetNext())
        keys.push_back(child->GetKey());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"myId", "Name", "Mode", "badge", "status", "deviceType", "typeName", "Identify",
                                        "networkItem", "UserId", "Channels", "SpecialChannels", "Settings", "Security",
                                        "audioLevel", "SyncToUser", "FlexList", "DeviceProfile"}));
    EXPECT_EQ(device->UserId()->GetPropertyAddress(), 0x200u);
    EXPECT_EQ(device->Channels()->GetPropertyAddress(), 0x1000u);
    EXPECT_EQ(device->Channels()->GetPropertyRange(), 0x1000);
    EXPECT_EQ(device->SpecialChannels()->GetPropertyAddress(), 0x700u);
    EXPECT_EQ(device->Settings()->GetPropertyAddress(), 0x200u);
    EXPECT_EQ(device->Security()->GetPropertyAddress(), 0x600u);
    EXPECT_EQ(device->FlexList()->GetPropertyAddress(), 0x20Eu);
    EXPECT_EQ(device->Channels()->Count(), 32u);
    EXPECT_EQ(device->GetObjectByPropertyAddress(0x1000 + 16 * 2), device->Channels()->FindById(3)->Assign());
    EXPECT_EQ(device->Channels()->FindById(33), nullptr);
    EXPECT_EQ(CreateUserDevice(0x11, 518)->Channels()->Count(), 248u);
}

TEST_F(DeviceUserTest, FollowingAUserMirrorsItsChangesAndClearingLetsGo) {
    Update(R"({"Users":{"6":{"Channels":{"1":{"Assign":{"Type":2,"Id":3}}}}}})");
    OV5deviceUser* device = CreateUserDevice(0x10);
    Update(R"({"Devices":{"00000010":{"UserId":1030}}})");
    ASSERT_EQ(device->User(), User(6));
    // The user lists the device that uses it.
    EXPECT_EQ(Json(User(6)->Devices(), 1), R"("devices":["00000010"])");

    Update(R"({"Users":{"6":{"Channels":{"1":{"TalkMode":1}},"Settings":{"ToneLevel":-3}}}})");
    EXPECT_EQ(device->Channels()->FindById(1)->TalkMode()->Get(), 1);
    EXPECT_EQ(device->Settings()->ToneLevel()->Get(), -3);

    // No user: nothing follows any more, defaults return.
    Update(R"({"Devices":{"00000010":{"UserId":0}}})");
    EXPECT_EQ(device->User(), nullptr);
    EXPECT_EQ(device->UserId()->GetInt(-1), 0);
    EXPECT_EQ(device->Channels()->FindById(1)->TalkMode()->Get(), 3);
    Update(R"({"Users":{"6":{"Channels":{"1":{"TalkMode":2}}}}})");
    EXPECT_EQ(device->Channels()->FindById(1)->TalkMode()->Get(), 3);
    EXPECT_EQ(Json(User(6)->Devices(), 1), R"("devices":[])");

    // A missing user is made when a device chooses it.
    EXPECT_EQ(User(9), nullptr);
    Update(R"({"Devices":{"00000010":{"UserId":1033}}})");
    ASSERT_NE(User(9), nullptr);
    EXPECT_EQ(device->User(), User(9));

    // A user that goes takes the device's choice along.
    Update(R"({"Users":{"9":null}})");
    EXPECT_EQ(device->User(), nullptr);
    EXPECT_EQ(device->UserId()->GetInt(-1), 0);
}

TEST_F(DeviceUserTest, DeletedDeviceLeavesNoMemberRecordsBehind) {
    OV5deviceUser* device = CreateUserDevice(0x10);
    Update(R"({"Devices":{"00000010":{"Channels":{"1":{"Assign":{"Type":2,"Id":4}}}}}})");
    auto* group = jsCast<OV5group>(Node("Groups/4"));
    ASSERT_NE(group, nullptr);
    EXPECT_NE(group->Members()->FindMemberById(1, device->GetKey(), 1), nullptr);
    // The record goes with the device, not when the deleted node is finally released.
    Update(R"({"Devices":{"00000010":null}})");
    EXPECT_EQ(group->Members()->FindMemberById(1, "00000010", 1), nullptr);
}

// A device's level reaches the groups its channels talk to as they are
// assigned when it arrives, also after assignments changed between two levels.
TEST_F(DeviceUserTest, LevelsReachTheGroupsOfTheChannelsAsAssignedWhenTheyArrive) {
    OV5deviceUser* device = CreateUserDevice(0x10);
    Update(R"({"Groups":{"4":{},"5":{}}})");
    auto* four = jsCast<OV5group>(Node("Groups/4"));
    auto* five = jsCast<OV5group>(Node("Groups/5"));
    ASSERT_NE(four, nullptr);
    ASSERT_NE(five, nullptr);
    // Each level is above the one before, so that every one rises.
    device->HandleAudioLevel(-40);
    EXPECT_EQ(four->AudioLevel()->Level(), 0u);

    Update(R"({"Devices":{"00000010":{"Channels":{"1":{"Assign":{"Type":2,"Id":4}}}}}})");
    device->HandleAudioLevel(-30);
    EXPECT_EQ(four->AudioLevel()->Level(), OV5audioLevel::FixedLevel(-30));
    EXPECT_EQ(five->AudioLevel()->Level(), 0u);

    Update(R"({"Devices":{"00000010":{"Channels":{"1":{"Assign":{"Type":2,"Id":5}}}}}})");
    device->HandleAudioLevel(-20);
    EXPECT_EQ(four->AudioLevel()->Level(), OV5audioLevel::FixedLevel(-30));
    EXPECT_EQ(five->AudioLevel()->Level(), OV5audioLevel::FixedLevel(-20));

    Update(R"({"Devices":{"00000010":{"Channels":{"2":{"Assign":{"Type":2,"Id":4}}}}}})");
    device->HandleAudioLevel(-10);
    EXPECT_EQ(four->AudioLevel()->Level(), OV5audioLevel::FixedLevel(-10));
    EXPECT_EQ(five->AudioLevel()->Level(), OV5audioLevel::FixedLevel(-10));
}

// A user chosen by a front end is announced to the device at once (command
// 0x2000 | user number, tag 7 the mode unless 0, then after a reset mark tag
// 5); a user chosen any
// other way reaches it with the streamed properties only.
TEST_F(DeviceUserTest, FrontEndChoiceIsToldToTheDevice) {
    Update(R"({"Users":{"6":{},"7":{"Mode":-1}}})");
    OV5deviceUser* device = CreateUserDevice(0x10, kMicro4Wire);
    Update(R"({"Devices":{"00000010":{"UserId":1030}}})");
    EXPECT_EQ(device->Stream().Length(), 0u);

    Connection connection(*config);
    config->SetCurrentConnection(&connection);
    Update(R"({"Devices":{"00000010":{"UserId":1031}}})");
    EXPECT_EQ(StreamBytes(device), StreamBuilder().Command(0x2407, {0x17, 0xFF, 0x10, 0x25, 0x27, 0x10, 0x00}).Get());
    const_cast<OV5propertyStreamBuffer&>(device->Stream()).Clear();
    Update(R"({"Devices":{"00000010":{"UserId":1030}}})");
    EXPECT_EQ(StreamBytes(device), StreamBuilder().Command(0x2406, {0x25, 0x27, 0x10, 0x00}).Get());
    const_cast<OV5propertyStreamBuffer&>(device->Stream()).Clear();
    Update(R"({"Devices":{"00000010":{"UserId":0}}})");
    EXPECT_EQ(StreamBytes(device), StreamBuilder().Command(0x2000, {0x25, 0x27, 0x10, 0x00}).Get());
    // A line-in/out user refused by a device that is not one: the device is told once that it has none.
    OV5deviceUser* beltpack = CreateUserDevice(0x11);
    Update(R"({"Devices":{"00000011":{"UserId":1031}}})");
    EXPECT_EQ(StreamBytes(beltpack), StreamBuilder().Command(0x2000, {0x25, 0x27, 0x10, 0x00}).Get());
    config->SetCurrentConnection(nullptr);
}

TEST_F(DeviceUserTest, LineInOutUserIsFollowedOnlyByLineInOutDevices) {
    Update(R"({"Users":{"6":{"Mode":-1}}})");
    OV5deviceUser* beltpack = CreateUserDevice(0x10);
    OV5deviceUser* micro = CreateUserDevice(0x11, kMicro4Wire);
    Update(R"({"Devices":{"00000010":{"UserId":1030},"00000011":{"UserId":1030}}})");
    EXPECT_EQ(beltpack->User(), nullptr);
    EXPECT_EQ(beltpack->UserId()->GetInt(-1), 0);
    ASSERT_EQ(micro->User(), User(6));
    EXPECT_EQ(micro->Mode()->Get(), -1);
    // The line-in/out mode node appears on the device, and its profile follows the user's line-in/out profile.
    const jsObject* mode = nullptr;
    for (jsObject* child = micro->GetFirstChild(); child != nullptr; child = child->GetNext())
        if (child->GetTypeName() == _jsTYPE_OV5userLineInOutMode) mode = child;
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(const_cast<jsObject*>(mode)->GetMask(), 1u);
    EXPECT_EQ(micro->FindChildByKey("DeviceProfile")->GetFollowRef().Get(),
              User(6)->FindDeviceProfile(kProfileLineInOut));
}

TEST_F(DeviceUserTest, LoginsAreAnsweredWithTheirExactBytes) {
    Update(R"({"Users":{"6":{"Security":{"Pincode":"1234"}}}})");
    OV5deviceUser* device = CreateUserDevice(0x10);
    struct Case {
        const char* label;
        unsigned index;
        int pin;
        unsigned command;
        Bytes answer;
        int userId;  // afterwards
    };
    const Case cases[] = {
        // tag 4 = 1: no such user; the command carries the user's number, not the index
        {"missing user", 1031, 1234, 0x2007, {0x14, 0x01, 0x00}, 0},
        // tag 4 = 3: wrong PIN
        {"wrong PIN", 1030, 1111, 0x2406, {0x14, 0x03, 0x00}, 0},
        {"no PIN", 1030, -1, 0x2406, {0x14, 0x03, 0x00}, 0},
        // tag 5 = 0x27 0x10, tag 7 = the mode (0)
        {"right PIN", 1030, 1234, 0x2406, {0x25, 0x27, 0x10, 0x12, 0x00, 0x00}, 1030},
        // tag 7 = 0xFF: logged out
        {"log out", 0, -1, 0x2000, {0x17, 0xFF, 0x00}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Login(device, c.index, c.pin);
        EXPECT_EQ(StreamBytes(device), StreamBuilder().Command(c.command, c.answer).Get());
        EXPECT_EQ(device->UserId()->GetInt(-1), c.userId);
        EXPECT_EQ(device->User() != nullptr, c.userId != 0);
        const_cast<OV5propertyStreamBuffer&>(device->Stream()).Clear();
    }
    // Indexes that are neither a user nor a log-out are not answered.
    Login(device, 0x300, -1);
    EXPECT_EQ(device->Stream().Length(), 0u);
}

TEST_F(DeviceUserTest, LoginIsConfirmedOnceItsPropertiesAreStreamed) {
    OV5deviceUser* device = CreateUserDevice(0x10);
    Update(R"({"Users":{"6":{}}})");
    Login(device, 1030, 0);
    EXPECT_TRUE(device->IsUserChanged());
    // While the change is not confirmed, what the device reports is not taken.
    device->OnPropertyReceived(0xC018, 1, nullptr);
    EXPECT_EQ(device->Channels()->FindById(2)->MemberState()->Get(), 0);
    // The confirmation follows the last of the properties the login changed.
    Bytes stream;
    for (int packet = 0; packet < 100 && device->IsUserChanged(); ++packet) {
        const_cast<OV5propertyStreamBuffer&>(device->Stream()).Clear();
        EXPECT_TRUE(device->CheckChangedFlags());
        stream = StreamBytes(device);
    }
    EXPECT_FALSE(device->IsUserChanged());
    const Bytes confirm = StreamBuilder().Command(0x3001).Get();
    ASSERT_GE(stream.size(), confirm.size());
    EXPECT_EQ(Bytes(stream.end() - static_cast<long>(confirm.size()), stream.end()), confirm);
}

TEST_F(DeviceUserTest, ChannelStatusReportsReachTheirChannel) {
    OV5deviceUser* device = CreateUserDevice(0x10);
    // 0xC018: channel 2, item 8 (its member state); beyond the channels: ignored.
    device->OnPropertyReceived(0xC018, 1, nullptr);
    device->OnPropertyReceived(0xC208, 1, nullptr);
    device->OnPropertyReceived(0xCF88, 1, nullptr);
    const jsObject* reached = nullptr;
    for (unsigned n = 1; n <= device->Channels()->Count(); ++n) {
        OV5deviceUserChannel* channel = device->Channels()->FindById(static_cast<int>(n));
        if (channel->MemberState()->Get() != 0) {
            EXPECT_EQ(reached, nullptr) << n;
            reached = channel;
        }
    }
    EXPECT_EQ(reached, device->Channels()->FindById(2));
}

TEST_F(DeviceUserTest, SyncToUserCopiesEitherWayAndReadsZeroAgain) {
    Update(R"({"Users":{"6":{"Channels":{"1":{"TalkMode":1}}}}})");
    OV5deviceUser* device = CreateUserDevice(0x10);
    // Choosing the user copies it once.
    Update(R"({"Devices":{"00000010":{"UserId":1030}}})");
    EXPECT_EQ(device->Channels()->FindById(1)->TalkMode()->Get(), 1);
    Update(R"({"Devices":{"00000010":{"Channels":{"1":{"TalkMode":2}}}}})");
    Update(R"({"Devices":{"00000010":{"SyncToUser":1}}})");
    EXPECT_EQ(device->Channels()->FindById(1)->TalkMode()->Get(), 1);
    EXPECT_EQ(Int("Devices/00000010/SyncToUser"), 0);

    Update(R"({"Devices":{"00000010":{"Channels":{"1":{"TalkMode":2}}}}})");
    Update(R"({"Devices":{"00000010":{"SyncToUser":-1}}})");
    EXPECT_EQ(User(6)->FindChannel(1)->TalkMode()->Get(), 2);
    EXPECT_EQ(Int("Devices/00000010/SyncToUser"), 0);
}

// The badge of a connected device with a user: 0 while it matches the user, 2
// once it differs, each decided 500 ms after the last change; 1 when gone.
TEST_F(DeviceUserTest, BadgeIsCheckedFiveHundredMillisecondsAfterTheLastChange) {
    Update(R"({"Users":{"6":{}}})");
    OV5deviceUser* device = CreateUserDevice(0x10);
    device->HandleAudioLevel(-20);
    Connect(device);
    EXPECT_EQ(device->Badge()->Get(), 0);
    Update(R"({"Devices":{"00000010":{"UserId":1030}}})");
    EXPECT_TRUE(device->IsBadgeCheckPending());

    Update(R"({"Devices":{"00000010":{"Channels":{"1":{"TalkMode":1}}}}})");
    Tick(device, 300);
    // A new change starts the countdown again ...
    Update(R"({"Devices":{"00000010":{"Channels":{"1":{"CueMode":1}}}}})");
    Tick(device, 300);
    EXPECT_EQ(device->Badge()->Get(), 0);
    // ... but a subscribed audio level that shows a new value every 100 ms does not.
    device->AudioLevel()->Subscribtion(0, true);
    Tick(device, 100);
    device->HandleAudioLevel(-10);
    device->AudioLevel()->Changed(device->AudioLevel(), 0);
    Tick(device, 99);
    EXPECT_EQ(device->Badge()->Get(), 0);
    device->HandleAudioLevel(-5);
    device->AudioLevel()->Changed(device->AudioLevel(), 0);
    Tick(device, 1);
    EXPECT_EQ(device->Badge()->Get(), 2);
    EXPECT_FALSE(device->IsBadgeCheckPending());

    // Copying the user makes it match again.
    Update(R"({"Devices":{"00000010":{"SyncToUser":1}}})");
    Tick(device, 500);
    EXPECT_EQ(device->Badge()->Get(), 0);

    // Gone: 1 at once when the alive countdown runs out.
    Tick(device, OV5device::kAliveMs);
    EXPECT_EQ(device->Badge()->Get(), 1);
}

TEST_F(DeviceUserTest, OnlyDevicesHeardWithinFiveSecondsAreOfferedHandshakes) {
    OV5deviceUser* device = CreateUserDevice(0x10);
    OV5_CONFIG_SERVER_DEVICE_PART part;
    EXPECT_FALSE(device->IsDetected());
    EXPECT_EQ(device->GetDeviceData(&part, 1200), 0u);
    device->HandleAudioLevel(-30);
    EXPECT_TRUE(device->IsDetected());
    Tick(device, 4999);
    EXPECT_EQ(device->GetDeviceData(nullptr, 1200), 8u);
    Tick(device, 1);
    EXPECT_FALSE(device->IsDetected());
    EXPECT_EQ(device->GetDeviceData(nullptr, 1200), 0u);
}

TEST_F(DeviceUserTest, TestDevicesMakeUpLevelsEveryHundredMilliseconds) {
    OV5deviceUser* device = CreateUserDevice(0x10);
    device->DummyDevice(true);
    Tick(device, 99);
    EXPECT_FALSE(device->IsDetected());
    Tick(device, 1);
    EXPECT_TRUE(device->IsDetected());
}

}  // namespace
