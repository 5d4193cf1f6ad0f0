// Device profiles as users carry them in the configuration: a line in/out
// user's channels and profile follow its line in/out node, and users with
// profiles save and load back to the same text.
#include <gtest/gtest.h>

#include <string>

#include "OV5userDeviceAudioProfile.h"
#include "OV5userDeviceProfileTypes.h"
#include "OV5userLineInOut.h"
#include "UserFixture.h"

namespace {

class DeviceProfilesUserTest : public UserFixture {
protected:
    std::string UsersText() { return Json(config->Users()); }
};

TEST_F(DeviceProfilesUserTest, LineInOutUserFeedsItsChannelsAndProfile) {
    Update(R"({"Users":{"5":{"Mode":-1}}})");
    Update(R"({"Users":{"5":{"LineInOut":{"Input":{"Assign":7,"Gain":12},"Output":{"Assign":{"Type":2,"Id":9}}}}}})");
    EXPECT_EQ(Int("Users/5/Channels/1/Assign"), 7);
    EXPECT_EQ(Int("Users/5/Channels/2/Assign"), 9);
    EXPECT_EQ(Int("Users/5/Channels/1/ChannelMode"), 4);
    EXPECT_EQ(Int("Users/5/Channels/2/TalkMode"), 0);
    EXPECT_EQ(Int("Users/5/Channels/2/ListenMode"), 3);
    EXPECT_EQ(Int("Users/5/DeviceProfiles/LineInOut/AudioProfile/1/Gain"), 12);
    // Channel 1 carries the input into group 7.
    EXPECT_EQ(MemberKeys(Group(7)).size(), 1u);
    EXPECT_TRUE(Errors().empty());

    // The profile itself cannot be edited, only through the line in/out node.
    Update(R"({"Users":{"5":{"DeviceProfiles":{"LineInOut":{"AudioProfile":{"1":{"Gain":3}}}}}}})");
    EXPECT_EQ(Int("Users/5/DeviceProfiles/LineInOut/AudioProfile/1/Gain"), 12);
}

// Saving users with every profile type and a line in/out user, then loading the
// text into an empty configuration, gives the same text.
TEST_F(DeviceProfilesUserTest, UsersWithProfilesLoadBackToTheSameText) {
    Update(R"({"Users":{"1":{"DeviceProfiles":{"BPZ":{},"BPY":{},"PSZ":{},"PS":{},"2WR":{},"4WR":{},)"
           R"("MRK":{},"WP":{},"WPZ":{},"RDZ":{},"TWC":{}}},"2":{"Mode":-1}}})");
    Update(R"({"Users":{"1":{"DeviceProfiles":{"PSZ":{"DeviceSettings":{"Buzzer":1},)"
           R"("AudioProfile":{"1":{"Source":1,"Gain":30}},"LineInOut":{"Output":{"Level":-63}}},)"
           R"("RDZ":{"RadioPort":{"Gain":-4}},"2WR":{"TwoWirePort":{"Reserved29":-20}}}},)"
           R"("2":{"LineInOut":{"Input":{"Assign":4,"Source":2,"Gain":-3},"Output":{"Loopback":-40}}}}})");
    const std::string saved = UsersText();

    config->Clear();
    jsonHandler handler;
    ASSERT_EQ(handler.Parse(("{" + saved + "}").c_str()), 0);
    config->Load(handler);
    EXPECT_EQ(UsersText(), saved);
    EXPECT_TRUE(Errors().empty());
}

}  // namespace
