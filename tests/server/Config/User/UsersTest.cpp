// Users: member keys and order, unique names, the Mode rules, status, badge,
// devices, the file-changed flag, settings, security and property addresses.
// (What users share with groups and rooms is tested with those.)
#include <string>
#include <vector>

#include "OV5flexList.h"
#include "OV5userDeviceProfiles.h"
#include "OV5userDevices.h"
#include "OV5userLineInOut.h"
#include "OV5userSettings.h"
#include "OV5userSpecialChannels.h"
#include "UserFixture.h"

namespace {

// How channel n begins in the JSON text of "Channels".
std::string ChannelMember(unsigned n) {
    // Builds the opening of channel n's member, for example "32":{ for n = 32. The leading quote
    // keeps a search for "33":{ from matching inside "133":{.
    std::string member(1, '"');
    member += std::to_string(n);
    member += "\":{";
    return member;
}

// Helpers reach collections by key path and build single-member updates.
class UsersTest : public UserFixture {
protected:
    OV5numberedCollection& Collection(const char* key) { return *static_cast<OV5numberedCollection*>(Node(key)); }
    // Only children of the collection's member type are kept, so other children such as "keys" are
    // left out.
    std::vector<std::string> MemberOrder(const char* key) {
        std::vector<std::string> keys;
        OV5numberedCollection& collection = Collection(key);
        for (jsObject* child = collection.GetFirstChild(); child; child = child->GetNext())
            if (child->GetTypeName() == collection.MemberType()) keys.push_back(child->GetKey());
        return keys;
    }
    // Wraps the member JSON in its collection. For example, ("Users", "17", "{\"Mode\":3}") sends
    // {"Users":{"17":{"Mode":3}}}.
    void UpdateMember(const char* collection, const char* member, const char* json) {
        Update(("{\"" + std::string(collection) + "\":{\"" + member + "\":" + json + "}}").c_str());
    }
};

// ---------------------------------------------------------------------------
// Keys and order

TEST_F(UsersTest, KeysThatAreNoMemberNumberCreateNothingAndReportNothing) {
    // The keys cover text, a leading zero, zero, a negative number, trailing letters and a number
    // too large. None of them creates a user.
    Update(R"({"Users":{"abc":{},"017":{},"0":{},"-3":{},"12x":{},"99999999999999":{}}})");
    EXPECT_TRUE(MemberOrder("Users").empty());
    // Only the number that is merely too large is reported.
    EXPECT_EQ(Errors().size(), 1u);
}

TEST_F(UsersTest, MembersAreInsertedInNumericOrderWhateverTheArrivalOrder) {
    // Users arrive out of order, and User(1) then creates user 1 through FindById with creation
    // allowed.
    Update(R"({"Users":{"18":{},"16":{},"3000":{},"17":{},"2":{}}})");
    User(1);
    // Order is numeric, not textual: "2" comes before "16" and "3000" comes after "18". The "keys"
    // list follows the same order.
    EXPECT_EQ(MemberOrder("Users"), (std::vector<std::string>{"1", "2", "16", "17", "18", "3000"}));
    EXPECT_EQ(Json(Node("Users/keys")), R"("keys":["1","2","16","17","18","3000"])");
}

// ---------------------------------------------------------------------------
// Names

TEST_F(UsersTest, NameUniquenessFollowsRenamesDeletionsAndEscapedTexts) {
    // The clashing second name gets the user's number appended. Escaped quotes stay escaped in the
    // stored value.
    Update(R"({"Users":{"4":{"Name":"Cam \"A\""},"5":{"Name":"Cam \"A\""}}})");
    EXPECT_EQ(User(5)->Name()->Value(), R"(Cam \"A\" 5)");

    // Once user 4 is renamed, its old name is free.
    Update(R"({"Users":{"4":{"Name":"Other"},"6":{"Name":"Cam \"A\""}}})");
    EXPECT_EQ(User(6)->Name()->Value(), R"(Cam \"A\")");

    // Once user 6 is deleted, so is its name.
    Update(R"({"Users":{"6":null,"7":{"Name":"Cam \"A\""}}})");
    EXPECT_EQ(User(7)->Name()->Value(), R"(Cam \"A\")");

    // Renaming into one's own name is no clash.
    Update(R"({"Users":{"7":{"Name":"Cam \"A\""}}})");
    EXPECT_EQ(User(7)->Name()->Value(), R"(Cam \"A\")");
}

// ---------------------------------------------------------------------------
// Mode

TEST_F(UsersTest, ModeSetsTheChannelCount) {
    const struct {
        int mode;
        unsigned channels;
    } cases[] = {{3, 104}, {1, 56}, {9, 248}, {10, 32}, {0, 32}, {-1, 2}, {11, 32}, {-5, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // The same user 17 is reused, so the channel count both shrinks and grows between cases.
        UpdateMember("Users", "17", ("{\"Mode\":" + std::to_string(c.mode) + "}").c_str());
        OV5user* user = User(17);
        EXPECT_EQ(user->Channels()->GetChannelCount(), c.channels);
        EXPECT_NE(user->FindChannel(static_cast<int>(c.channels)), nullptr);
        // The last channel of the count exists and the one after it does not.
        EXPECT_EQ(user->FindChannel(static_cast<int>(c.channels) + 1), nullptr);
        // Only the channels of the count are shown.
        const std::string json = Json(user->Channels());
        // Hidden channels must not appear in the JSON either.
        EXPECT_NE(json.find(ChannelMember(c.channels)), std::string::npos);
        EXPECT_EQ(json.find(ChannelMember(c.channels + 1)), std::string::npos);
    }
}

TEST_F(UsersTest, ALineInOutUserHasAModeNodeAndALineInOutProfileShownOnlyInModeMinusOne) {
    OV5user* user = User(17);
    // There is no mode node until Mode is -1.
    EXPECT_EQ(user->LineInOutMode(), nullptr);
    UpdateMember("Users", "17", R"({"Mode":-1})");
    OV5userLineInOutMode* mode = user->LineInOutMode();
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(mode->GetParent(), user);
    EXPECT_EQ(mode->GetMask() & kMaskConfig, kMaskConfig);
    EXPECT_NE(user->FindDeviceProfile(kProfileLineInOut), nullptr);
    EXPECT_EQ(mode->Channels(), user->Channels());
    EXPECT_EQ(mode->DeviceProfile(), user->FindDeviceProfile(kProfileLineInOut));

    UpdateMember("Users", "17", R"({"Mode":0})");
    EXPECT_EQ(user->Channels()->GetChannelCount(), 32u);
    // Leaving Mode -1 keeps the node but clears its mask, so it is hidden, and its LineInOut
    // section drops out of the JSON.
    EXPECT_EQ(mode->GetMask(), 0u);
    EXPECT_EQ(Json(user).find("\"LineInOut\":{\"Input\""), std::string::npos);

    // Back again: the same node, shown again.
    UpdateMember("Users", "17", R"({"Mode":-1})");
    // Returning to Mode -1 reuses the same node instead of building a new one.
    EXPECT_EQ(user->LineInOutMode(), mode);
    EXPECT_EQ(mode->GetMask() & kMaskConfig, kMaskConfig);
}

TEST_F(UsersTest, AFewerChannelsModeKeepsTheChannelsButDropsTheirMembership) {
    UpdateMember("Users", "17", R"({"Mode":3,"Channels":{"100":{"Pan":2,"Assign":3}}})");
    OV5user* user = User(17);
    OV5userChannel* channel = user->FindChannel(100);
    ASSERT_NE(channel, nullptr);
    // Channel 100 exists only because Mode 3 allows 104 channels.
    EXPECT_EQ(MemberKeys(Group(3)), std::vector<std::string>{"0_17_100"});

    // Mode 0 allows 32 channels, so channel 100 is hidden and its Pan:1 in the same update is not
    // applied.
    UpdateMember("Users", "17", R"({"Mode":0,"Channels":{"100":{"Pan":1}}})");
    EXPECT_EQ(user->FindChannel(100), nullptr);
    EXPECT_EQ(channel->GetParent(), user->Channels());  // still in place
    EXPECT_EQ(channel->Pan()->Get(), 2);                // not reachable through JSON meanwhile
    EXPECT_TRUE(MemberKeys(Group(3)).empty());

    // Clears the flags, so the next check shows that being shown again marks the value as changed.
    channel->Pan()->ClearChangedFlags(kMaskAll);
    UpdateMember("Users", "17", R"({"Mode":3})");
    EXPECT_EQ(user->FindChannel(100), channel);
    EXPECT_NE(channel->Pan()->GetChangedFlags() & kMaskConfig, 0u);  // shown again: all of it is news
    EXPECT_EQ(MemberKeys(Group(3)), std::vector<std::string>{"0_17_100"});
}

// ---------------------------------------------------------------------------
// Status, devices, file-changed flag

TEST_F(UsersTest, SetStatusTakesOnlyAStatusOfHigherPriority) {
    const struct {
        int current;
        int offered;
        int result;
    } cases[] = {
        {0, 1, 1}, {1, 2, 2},   {8, 9, 8},  // 9 ranks below 8
        {9, 8, 8}, {8, 10, 10}, {14, 13, 14}, {3, 7, 3}, {3, 0, 3}, {0, 15, 0}, {0, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.current) + " " + std::to_string(c.offered));
        OV5user* user = User(5);
        // The status is set directly before each offer, so the cases do not depend on each other.
        user->Status()->SetInt(c.current);
        user->SetStatus(c.offered);
        EXPECT_EQ(user->Status()->Get(), c.result);
    }
}

TEST_F(UsersTest, DevicesListsEachDeviceThatRefersToTheUserOnce) {
    OV5user* user = User(6);
    EXPECT_EQ(Json(user->Devices()), R"("devices":[])");
    // Two device-typed targets and one plain object. "first" is referred to twice.
    jsObject first("D1", nullptr, _jsTYPE_OV5device), second("D2", nullptr, _jsTYPE_OV5device), other("X");
    user->Devices()->ClearChangedFlags(kMaskAll);
    // "again" points at the same device as "a", and "c" points at a non-device. The list must
    // still hold D1 and D2 once each.
    jsObjectRef a(&first, user), b(&second, user), c(&other, user), again(&first, user);
    EXPECT_NE(user->Devices()->GetChangedFlags(), 0u);
    EXPECT_EQ(Json(user->Devices()), R"("devices":["D1","D2"])");
    // Clearing a reference drops its device from the list.
    b.Assign(nullptr);
    EXPECT_EQ(Json(user->Devices()), R"("devices":["D1"])");
}

TEST_F(UsersTest, SavedValuesMarkTheFileChangedLiveValuesDoNot) {
    OV5user* user = User(8);
    Group(2);
    const struct {
        jsObject* node;
        bool changes;
    } cases[] = {
        {user->Status(), false},
        {user->Badge(), false},
        {Users().Badge(), false},
        {Group(2)->Status(), false},
        {user->Color(), true},
        {user->FindChannel(3)->Pan(), true},
        {user->FindChannel(3)->MemberState(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node->GetPathFromTopParent());
        // Done before each case, so the flag read afterwards reflects only this one change.
        config->GetFileChanged(true);
        // Adds one to the current value (0 if there is none), so every node really changes.
        c.node->SetInt(c.node->GetInt(0) + 1);
        EXPECT_EQ(config->GetFileChanged(false), c.changes);
    }
}

// ---------------------------------------------------------------------------
// Settings and security

TEST_F(UsersTest, RoomIdPutsTheUserIntoTheRoomMembers) {
    // A reference of type 3 with Id 3 joins room 3 and sets the room status to the initial member
    // status.
    UpdateMember("Users", "17", R"({"Settings":{"RoomId":{"Type":3,"Id":3}}})");
    OV5user* user = User(17);
    ASSERT_FALSE(Rooms().FindById(3, false)->IsEmpty());
    EXPECT_EQ(MemberKeys(Room(3)), std::vector<std::string>{"0_17_0"});
    EXPECT_EQ(user->Settings()->RoomMember()->Owner(), user->Settings());
    EXPECT_EQ(Room(3)->Status()->Get(), OV5member::kInitialStatus);

    // The plain number 504 moves the user to room 4, and room 3 falls back to status 0.
    UpdateMember("Users", "17", R"({"Settings":{"RoomId":504}})");
    EXPECT_TRUE(MemberKeys(Room(3)).empty());
    EXPECT_EQ(Room(3)->Status()->Get(), 0);
    EXPECT_EQ(MemberKeys(Room(4)), std::vector<std::string>{"0_17_0"});

    // A group is no room.
    UpdateMember("Users", "17", R"({"Settings":{"RoomId":{"Type":2,"Id":3}}})");
    // A type-2 reference is refused, and RoomId keeps 504.
    EXPECT_EQ(user->Settings()->RoomId()->Get(), 504);

    UpdateMember("Users", "17", R"({"Settings":{"RoomId":0}})");
    EXPECT_TRUE(MemberKeys(Room(4)).empty());
    // RoomId 0 leaves every room and removes the room member.
    EXPECT_EQ(user->Settings()->RoomMember(), nullptr);
}

TEST_F(UsersTest, UnassignedSettingsReturnToFixedValues) {
    OV5userSettings* settings = User(4)->Settings();
    settings->ToneLevel()->SetInt(3);
    settings->RoomDim()->SetInt(-30);
    settings->RoomId()->SetInt(502);
    // Unassigning returns fixed values, not the earlier ones. RoomDim becomes 0 although a new
    // user starts at -12.
    settings->Unassign();
    EXPECT_EQ(settings->ToneLevel()->Get(), -12);
    EXPECT_EQ(settings->RoomDim()->Get(), 0);
    EXPECT_EQ(settings->RoomId()->Get(), 0);
    EXPECT_EQ(settings->ActiveTime()->Get(), 1);
    EXPECT_EQ(settings->PopupMode()->Get(), 3);
    EXPECT_EQ(settings->RoomMember(), nullptr);
}

TEST_F(UsersTest, PincodeTextsReadAsNumbersFromZeroTo9999) {
    const struct {
        const char* text;
        int pincode;
    } cases[] = {{"1234", 1234}, {"0042", 42}, {"12345", 0}, {"-5", 0}, {"abc", 0}, {"", 0}, {"9999", 9999}};
    OV5userSecuritySettings* security = User(3)->Security();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        security->Pincode()->SetString(c.text);
        EXPECT_EQ(security->GetPincode(), c.pincode);
    }
    const struct {
        int pincode;
        const char* text;
    } writes[] = {{42, "0042"}, {1234, "1234"}, {0, "0000"}, {10000, "0000"}, {123456, "0000"}};
    for (const auto& w : writes) {
        security->SetPinCode(w.pincode);
        EXPECT_EQ(security->Pincode()->Value(), w.text);
    }
}

TEST_F(UsersTest, CheckPincodeAcceptsAnyPinWithoutPincodeAndOnlyTheRightOneWithIt) {
    OV5user* user = User(3);
    // With no pincode set, any pin passes, including 0.
    EXPECT_TRUE(user->CheckPincode(0));
    EXPECT_TRUE(user->CheckPincode(4711));
    UpdateMember("Users", "3", R"({"Security":{"Pincode":"4711"}})");
    EXPECT_TRUE(user->CheckPincode(4711));
    // Once "4711" is set, only 4711 passes.
    EXPECT_FALSE(user->CheckPincode(4712));
    EXPECT_FALSE(user->CheckPincode(0));
}

// ---------------------------------------------------------------------------
// Property addresses

TEST_F(UsersTest, AddressedNodesSitAtTheirDeviceAddresses) {
    OV5user* user = User(17);
    const struct {
        const char* path;
        unsigned address;
    } cases[] = {
        {"Settings/ActiveTime", 0x201},
        {"Settings/ToneLevel", 0x202},
        {"Settings/ReplyMode", 0x203},
        {"Settings/AlertTone", 0x208},
        {"Settings/RoomId", 0x20B},
        {"Settings/RoomPan", 0x20D},
        {"FlexList", 0x20E},
        {"Security/ChannelLevel", 0x601},
        {"Security/Device", 0x609},
        {"SpecialChannels/Direct/Level", 0x701},
        {"SpecialChannels/Direct/Pan", 0x704},
        {"SpecialChannels/Direct/Priority", 0x705},
        {"SpecialChannels/Direct/CueMode", 0x706},
        {"SpecialChannels/Program/Assign", 0x720},
        {"SpecialChannels/Program/Level", 0x721},
        {"SpecialChannels/Program/Dim", 0x723},
        {"SpecialChannels/Program/Pan", 0x724},
        {"SpecialChannels/Announce/Assign", 0x750},
        {"SpecialChannels/Emergency/Pan", 0x764},
        {"Channels/1/Assign", 0x1000},
        {"Channels/1/Override", 0x1001},
        {"Channels/1/Level", 0x1006},
        {"Channels/2/Talk", 0x1012},
        {"Channels/2/Listen", 0x1013},
        {"Channels/2/callState", 0x1014},
        {"Channels/2/cueState", 0x1015},
        {"Channels/2/Pan", 0x1017},
        {"Channels/2/Priority", 0x1018},
        {"Channels/2/TalkMode", 0x101B},
        {"Channels/2/ListenMode", 0x101C},
        {"Channels/2/CallMode", 0x101D},
        {"Channels/2/CueMode", 0x101E},
        {"Channels/32/ChannelMode", 0x11FF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        jsObject* node = user->FindChildByKey(c.path);
        ASSERT_FALSE(node->IsEmpty());
        EXPECT_EQ(node->GetPropertyAddress(), c.address);
        // The reverse lookup starts at the user, so addresses are checked relative to the user
        // node.
        EXPECT_EQ(user->GetObjectByPropertyAddress(c.address), node);
    }
    // Values the devices do not receive have no property address.
    for (const char* path :
         {"Name", "Security/Pincode", "Channels/1/status", "Channels/1/myId", "Channels/1/memberState"})
        EXPECT_FALSE(user->FindChildByKey(path)->HasPropertyAddress()) << path;
}

TEST_F(UsersTest, SettingsAndSecurityStartAtTheirDefaults) {
    OV5user* user = User(1);
    const struct {
        const char* path;
        int value;
    } cases[] = {
        {"Settings/ActiveTime", 1},
        {"Settings/ToneLevel", -12},
        {"Settings/AlertTone", 0},
        {"Settings/ReplyMode", 2},
        {"Settings/PriorityDim", -6},
        {"Settings/PopupMode", 3},
        {"Settings/CueTimeout", 3},
        {"Settings/Isolate", 0},
        {"Settings/RoomId", 0},
        {"Settings/RoomDim", -12},
        {"Settings/RoomPan", 0},
        {"Security/ChannelLevel", 1},
        {"Security/Device", 1},
        {"Mode", 0},
        {"Color", 0},
        {"Channels/5/TalkMode", 3},
        {"Channels/5/CallMode", 3},
        {"Channels/5/Listen", 1},
        {"Channels/5/Level", 0},
    };
    // The fallback of -1000 matches no expected default, so a missing or non-numeric node fails.
    for (const auto& c : cases) EXPECT_EQ(user->FindChildByKey(c.path)->GetInt(-1000), c.value) << c.path;
    // The default name is "User " followed by the number, and MyId is the number as text.
    EXPECT_EQ(user->Name()->Value(), "User 1");
    EXPECT_EQ(user->MyId()->Value(), "1");
}

}  // namespace
