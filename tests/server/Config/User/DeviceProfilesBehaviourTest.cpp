// The profile collection's JSON rules, the gain rule of audio profiles, the
// line in/out section and the line in/out mode of a line in/out user.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "UserFixture.h"
#include "OV5audioLevels.h"
#include "OV5groups.h"
#include "OV5id.h"
#include "OV5members.h"
#include "OV5userDeviceAudioProfile.h"
#include "OV5userDeviceProfileTypes.h"
#include "jsJson.h"
#include "jsValues.h"

namespace {

// Parses the text and hands the handler to UpdateFromJson. Because ASSERT_EQ sits in a void
// helper, a parse failure returns only from this helper: the update is skipped, the failure is
// recorded, and the calling test keeps running.
void Update(jsObject& node, const char* json) {
    jsonHandler handler;
    ASSERT_EQ(handler.Parse(json), 0) << json;
    node.UpdateFromJson(handler);
}

// Serializes the node with the config mask into a string. Tests compare these strings before and
// after updates, and between two trees in the round trip.
std::string Json(jsObject& node) {
    jsStringBuffer buffer;
    node.GetJson(buffer, 0, false, false, kMaskConfig, -1);
    return buffer.ToString();
}

// Looks up a slash-separated path such as "BPZ/DeviceSettings/Buzzer". The checks are EXPECTs, so
// a missing or non-value node records a failure but does not stop the test. The cast is done
// either way.
jsValue* ValueAt(jsObject& node, const char* path) {
    jsObject* found = node.FindChildByKey(path);
    EXPECT_FALSE(found->IsEmpty()) << path;
    EXPECT_TRUE(found->IsValue()) << path;
    return static_cast<jsValue*>(found);
}

// A user node holding its profiles, as the users collection builds it.
struct UserWithProfiles {
    // Members are initialized in declaration order before this body runs, so root and user already
    // exist here. The user is hung under the root first and the profiles under the user, so the
    // profiles node sits inside the root's tree at key "5".
    UserWithProfiles() {
        root.AddChild(user);
        profiles = user->AddChild(new OV5userDeviceProfiles());
    }
    UserRoot root;
    jsObject* user = new jsObject("5");
    OV5userDeviceProfiles* profiles;
};

// ---------------------------------------------------------------------------
// The collection

TEST(UserDeviceProfiles, JsonCreatesEachProfileByItsModelToken) {
    // Pairs each JSON key with the profile type FindDeviceProfile expects.
    struct Case {
        const char* key;
        int type;
    };
    // The key "PS" maps to kProfilePSD, so a key and its type constant need not spell the same.
    const Case cases[] = {{"BPZ", kProfileBPZ}, {"BPY", kProfileBPY}, {"PSZ", kProfilePSZ}, {"PS", kProfilePSD},
                          {"2WR", kProfile2WR}, {"4WR", kProfile4WR}, {"MRK", kProfileMRK}, {"WP", kProfileWP},
                          {"WPZ", kProfileWPZ}, {"RDZ", kProfileRDZ}, {"TWC", kProfileTWC}};
    // Each case builds a fresh user, so the child count starts at zero and exactly one profile
    // must appear.
    for (const Case& c : cases) {
        UserWithProfiles u;
        // Builds text such as {"BPZ":{}}: an empty object is enough to create the profile.
        Update(*u.profiles, (std::string("{\"") + c.key + "\":{}}").c_str());
        ASSERT_EQ(u.profiles->ChildCount(), 1) << c.key;
        jsObject* profile = u.profiles->FindDeviceProfile(c.type);
        ASSERT_NE(profile, nullptr) << c.key;
        EXPECT_STREQ(profile->GetKey(), c.key);
        // Lookup by key and lookup by type must reach the same object.
        EXPECT_EQ(u.profiles->FindChildByKey(c.key), profile);
    }
    // JSON builds the user's variants: a wired-and-wireless beltpack, a four-wire port with GPIO.
    UserWithProfiles u;
    // Three profiles are created in one update.
    Update(*u.profiles, R"({"BPZ":{},"4WR":{},"WP":{}})");
    EXPECT_FALSE(u.profiles->FindChildByKey("BPZ/Dect/Codec")->IsEmpty());
    EXPECT_FALSE(u.profiles->FindChildByKey("4WR/Gpio")->IsEmpty());
    // 30 is the bottom of source 0's range for a wall panel of device type 0, which the range
    // tests below also show.
    EXPECT_EQ(ValueAt(*u.profiles, "WP/AudioProfile/1/Gain")->GetMin(), 30);
}

TEST(UserDeviceProfiles, UnknownTokensAndTheLineInOutProfileAreNotCreatedByJson) {
    UserWithProfiles u;
    // The key is case-sensitive ("bpz"). A known key whose value is a number, a string or null
    // creates nothing either, since no profile of that key exists yet.
    Update(*u.profiles, R"({"XYZ":{},"LineInOut":{},"bpz":{},"BPZ":5,"PS":"text","MRK":null})");
    EXPECT_EQ(u.profiles->ChildCount(), 0);
    EXPECT_EQ(u.profiles->FindDeviceProfile(kProfileLineInOut), nullptr);
}

TEST(UserDeviceProfiles, JsonUpdatesAssignValuesAndNullDeletesTheProfile) {
    UserWithProfiles u;
    // EncoderLeft -9 is outside its range and ends at -5. Flip, absent from the text, stays
    // unassigned.
    Update(*u.profiles, R"({"BPZ":{"DeviceSettings":{"Buzzer":1,"EncoderLeft":-9}}})");
    jsValue* buzzer = ValueAt(*u.profiles, "BPZ/DeviceSettings/Buzzer");
    EXPECT_FALSE(buzzer->IsUnassigned());
    EXPECT_EQ(buzzer->Get(), 1);
    EXPECT_EQ(ValueAt(*u.profiles, "BPZ/DeviceSettings/EncoderLeft")->Get(), -5) << "limited to its minimum";
    EXPECT_TRUE(ValueAt(*u.profiles, "BPZ/DeviceSettings/Flip")->IsUnassigned());

    // A second update reuses the profile; a path reaches into it.
    jsObject* profile = u.profiles->FindDeviceProfile(kProfileBPZ);
    // The string "--" withdraws a value. A key holding a slash path reaches into the existing
    // profile rather than naming a new one.
    Update(*u.profiles, R"({"BPZ":{"DeviceSettings":{"Buzzer":"--"}},"BPZ/DeviceSettings/Flip":1})");
    // The second update reuses the same profile object.
    EXPECT_EQ(u.profiles->FindDeviceProfile(kProfileBPZ), profile);
    EXPECT_TRUE(buzzer->IsUnassigned());
    EXPECT_EQ(ValueAt(*u.profiles, "BPZ/DeviceSettings/Flip")->Get(), 1);

    // Null marks the profile deleted. FindDeviceProfile then no longer returns it, though the
    // object can still be asked IsDeleted.
    Update(*u.profiles, R"({"BPZ":null})");
    EXPECT_TRUE(profile->IsDeleted());
    EXPECT_EQ(u.profiles->FindDeviceProfile(kProfileBPZ), nullptr);
    // A new object after the deletion makes a fresh profile.
    Update(*u.profiles, R"({"BPZ":{}})");
    jsObject* fresh = u.profiles->FindDeviceProfile(kProfileBPZ);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, profile);
    // Purging deleted children from the root leaves only the fresh profile counted.
    u.root.RemoveDeletedChildren();
    EXPECT_EQ(u.profiles->ChildCount(), 1);
}

TEST(UserDeviceProfiles, TheLineInOutProfileRefusesJsonAndIsKeptOnNull) {
    UserWithProfiles u;
    // The line in/out profile can only be made through this call. A second call returns the same
    // object.
    jsObject* line = u.profiles->FindOrCreateLineInOut();
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(u.profiles->FindOrCreateLineInOut(), line);
    EXPECT_STREQ(line->GetKey(), "LineInOut");
    EXPECT_EQ(u.profiles->FindDeviceProfile(kProfileLineInOut), line);

    const std::string before = Json(*line);
    // Three kinds of change are tried: an object update, a slash path into it, and null. None of
    // them alters the serialized text or deletes the profile.
    Update(*u.profiles, R"({"LineInOut":{"AudioProfile":{"1":{"Compressor":3}}},)"
                        R"("LineInOut/AudioProfile/1/GateHold":4,"LineInOut":null})");
    EXPECT_EQ(Json(*line), before);
    EXPECT_FALSE(line->IsDeleted());
}

// Saving a user's profiles and reading them into a new user gives the same text,
// withdrawn values (with and without a range) included.
TEST(UserDeviceProfiles, JsonTextRoundTrip) {
    UserWithProfiles first;
    // Creates all eleven model profiles so that every kind is written out and read back.
    Update(*first.profiles,
           R"({"BPZ":{},"BPY":{},"PSZ":{},"PS":{},"2WR":{},"4WR":{},"MRK":{},"WP":{},"WPZ":{},"RDZ":{},"TWC":{}})");
    // SideTone -63 is stored as the off value, checked at the end of the test. Gain is set only on
    // audio profile 2, so profile 1's gain stays withdrawn.
    Update(*first.profiles, R"({"PSZ":{"DeviceSettings":{"Buzzer":2},"AudioProfile":{"2":{"Gain":45,"SideTone":-63}},)"
                            R"("Gpio":{"Output2":{"Nc":1}},"LineInOut":{"Input":{"Assign":0}}},)"
                            R"("2WR":{"TwoWirePort":{"Reserved30":-7}}})");
    // The text starts with the collection's own key. Wrapping it in braces gives a parsable
    // object, and handler["DeviceProfiles"] selects the part for the new collection.
    const std::string text = Json(*first.profiles);

    UserWithProfiles second;
    jsonHandler handler;
    ASSERT_EQ(handler.Parse(("{" + text + "}").c_str()), 0);
    second.profiles->UpdateFromJson(handler["DeviceProfiles"]);
    // Byte-identical text shows that every value, assigned or withdrawn, survives the trip.
    EXPECT_EQ(Json(*second.profiles), text);
    EXPECT_TRUE(ValueAt(*second.profiles, "PSZ/AudioProfile/1/Gain")->IsUnassigned());
    EXPECT_EQ(ValueAt(*second.profiles, "PSZ/AudioProfile/2/SideTone")->Get(), OV5audioLevelControl::kOffValue);
}

// The two-wire port's values at 29 and 30 have keys of their own; older texts
// name them "GateHold" after the real one, and are read in that order.
TEST(UserDeviceProfiles, TwoWireKeysAt29And30) {
    UserWithProfiles u;
    // Each of the three keys sets its own field.
    Update(*u.profiles, R"({"2WR":{"TwoWirePort":{"GateHold":4,"Reserved29":-50,"Reserved30":-100}}})");
    EXPECT_EQ(ValueAt(*u.profiles, "2WR/TwoWirePort/GateHold")->Get(), 4);
    EXPECT_EQ(ValueAt(*u.profiles, "2WR/TwoWirePort/Reserved29")->Get(), -50);
    EXPECT_EQ(ValueAt(*u.profiles, "2WR/TwoWirePort/Reserved30")->Get(), -100);

    // Repeated "GateHold" keys fill GateHold, then Reserved29, then Reserved30, in order. The
    // fourth (9) finds no slot and leaves GateHold at its first value, 1.
    Update(*u.profiles,
           R"({"2WR":{"TwoWirePort":{"GateHold":1,"Compressor":2,"GateHold":-3,"GateHold":-4,"GateHold":9}}})");
    EXPECT_EQ(ValueAt(*u.profiles, "2WR/TwoWirePort/GateHold")->Get(), 1);
    EXPECT_EQ(ValueAt(*u.profiles, "2WR/TwoWirePort/Compressor")->Get(), 2);
    EXPECT_EQ(ValueAt(*u.profiles, "2WR/TwoWirePort/Reserved29")->Get(), -3);
    EXPECT_EQ(ValueAt(*u.profiles, "2WR/TwoWirePort/Reserved30")->Get(), -4);

    // The written text names "GateHold" exactly once: the search for a second occurrence starts
    // one character past the first. The trailing comma shows it is not the last entry.
    const std::string text = Json(*u.profiles->FindChildByKey("2WR/TwoWirePort"));
    EXPECT_NE(text.find("\"GateHold\":1,"), std::string::npos) << text;
    EXPECT_EQ(text.find("\"GateHold\"", text.find("\"GateHold\"") + 1), std::string::npos) << text;
}

// ---------------------------------------------------------------------------
// Audio profiles: the gain follows the source into its range

const OV5userDeviceAudioProfileSourceRange kRanges[] = {{0, 30, 60}, {1, 10, 50}, {2, -6, 24},
                                                        {3, 40, 45}, {4, -5, 0},  {kSourceRangeEnd, 0, 0}};
// Only Source, Gain and SideTone are created from this list, which ends at kAudioFieldsEnd.
// kRanges holds {source, minimum, maximum} entries ending at kSourceRangeEnd.
const int kFields[] = {kAudioSource, kAudioGain, kAudioSideTone, kAudioFieldsEnd};

TEST(UserDeviceAudioProfile, SourceChangeMovesTheGainIntoTheNewRange) {
    struct Case {
        int gain;
        int source;
        int expected;
        int minimum;
        int maximum;
    };
    // Worked cases. Gain 40 sits 10 above source 0's bottom of 30, so under source 1 it becomes
    // 10+10=20. 60 gives 10+30=40, and 45 gives -6+15=9. For 50 to source 3, 40+20=60 exceeds 45,
    // giving 40+(45-40)/2=42. 35 to source 4 gives -5+5=0, exactly its maximum. 36 to source 4
    // gives 1, above 0, and the expected -3 equals -5+(0+5)/2. An off gain of -99 lands at
    // (10+50)/2=30. Source 9 is not in the table, so it uses -24..12, and 40 becomes -24+10=-14.
    const Case cases[] = {
        {40, 1, 20, 10, 50},  // keeps its distance from the bottom of source 0's range
        {60, 1, 40, 10, 50},   {45, 2, 9, -6, 24}, {50, 3, 42, 40, 45},  // would exceed the new maximum: the middle
        {35, 4, 0, -5, 0},                                               // just fits at the new maximum
        {36, 4, -3, -5, 0},                                              // one above: the middle, rounded toward zero
        {-99, 1, 30, 10, 50},                                            // off lies below source 0's range: the middle
        {40, 9, -14, -24, 12},                                           // unknown sources use the generator range
    };
    // A fresh profile for each case keeps earlier source changes from leaking in.
    for (const Case& c : cases) {
        OV5userDeviceProfileMRK profile;
        OV5userDeviceAudioProfile* audio = profile.CreateAudioProfile(kFields, kRanges, 1);
        // The gain is placed while source 0 is selected, so the later source change measures its
        // distance from source 0's bottom.
        audio->Source()->SetInt(0);
        audio->Gain()->SetInt(c.gain);
        audio->Source()->SetInt(c.source);
        EXPECT_EQ(audio->Gain()->Get(), c.expected) << "gain " << c.gain << " to source " << c.source;
        EXPECT_EQ(audio->Gain()->GetMin(), c.minimum);
        EXPECT_EQ(audio->Gain()->GetMax(), c.maximum);
    }
}

TEST(UserDeviceAudioProfile, WithdrawnSourceClosesTheGainRange) {
    OV5userDeviceProfileMRK profile;
    OV5userDeviceAudioProfile* audio = profile.CreateAudioProfile(kFields, kRanges, 1);
    audio->Source()->SetInt(1);
    audio->Gain()->SetInt(20);
    // Withdrawing the source narrows the range to 0..0 but leaves the stored gain of 20 as it was,
    // even though 20 lies outside the new range.
    audio->Source()->Unassign();
    EXPECT_EQ(audio->Gain()->GetMin(), 0);
    EXPECT_EQ(audio->Gain()->GetMax(), 0);
    EXPECT_EQ(audio->Gain()->Get(), 20);
}

// A saved gain is kept as it was while a configuration loads; the range still
// follows the source.
TEST(UserDeviceAudioProfile, LoadingKeepsTheGainButFollowsTheRange) {
    auto config = std::make_unique<UserRoot>();
    jsObject* holder = config->AddChild(new jsObject("holder"));
    auto* profile = holder->AddChild(new OV5userDeviceProfileMRK());
    OV5userDeviceAudioProfile* audio = profile->CreateAudioProfile(kFields, kRanges, 1);
    audio->Source()->SetInt(0);
    audio->Gain()->SetInt(40);

    jsonHandler handler;
    // The path holder/MRK/AudioProfile/1 reaches the audio profile through the profile's key
    // "MRK".
    ASSERT_EQ(handler.Parse(R"({"holder":{"MRK":{"AudioProfile":{"1":{"Source":1}}}}})"), 0);
    // Outside a load, a change from source 0 to source 1 would move gain 40 to 20, as in the first
    // case above. During Load only the range changes to 10..50.
    config->Load(handler);
    EXPECT_EQ(audio->Source()->Get(), 1);
    EXPECT_EQ(audio->Gain()->Get(), 40);
    EXPECT_EQ(audio->Gain()->GetMin(), 10);
    EXPECT_EQ(audio->Gain()->GetMax(), 50);
}

TEST(UserDeviceAudioProfile, RangesTablesAndSideTone) {
    OV5userDeviceProfileMRK profile;
    // Without a table, source 0 still has a maximum of 60, and source 1 falls back to
    // generator_range (-24..12).
    OV5userDeviceAudioProfile* headset = profile.CreateAudioProfile(kFields, nullptr, 1);
    EXPECT_EQ(headset->GetSourceRange(0).maximum, 60);
    EXPECT_EQ(headset->GetSourceRange(1).source, generator_range.source);
    EXPECT_EQ(headset->GetSourceRange(1).minimum, -24);
    EXPECT_EQ(headset->GetSourceRange(1).maximum, 12);
    // Muting writes -99 into SideTone.
    headset->MuteSidetone();
    EXPECT_EQ(headset->Field(kAudioSideTone)->Get(), -99);
    // kAudioActive was not in kFields, so no such field exists. FieldKey has no key for 9.
    EXPECT_EQ(headset->Field(kAudioActive), nullptr);
    EXPECT_EQ(OV5userDeviceAudioProfile::FieldKey(9), nullptr);

    // A legacy wall panel's device type picks its table; the gain starts in source 0's range.
    struct Case {
        int deviceType;
        int minimum;
        int maximum;
    };
    // Device types 0, 386 and 387 start the gain at 30..60, and 385 at 15..45.
    for (const Case& c : {Case{0, 30, 60}, Case{386, 30, 60}, Case{385, 15, 45}, Case{387, 30, 60}}) {
        OV5userDeviceProfileWP wp(c.deviceType);
        OV5userDeviceAudioProfile* audio = wp.AudioProfile(1);
        EXPECT_EQ(audio->Gain()->GetMin(), c.minimum) << c.deviceType;
        EXPECT_EQ(audio->Gain()->GetMax(), c.maximum) << c.deviceType;
    }
    OV5userDeviceProfileWP speaker(385);
    speaker.AudioProfile(1)->Source()->SetInt(0);
    // On device type 385, the 60 is held at that table's maximum of 45.
    speaker.AudioProfile(1)->Gain()->SetInt(60);
    EXPECT_EQ(speaker.AudioProfile(1)->Gain()->Get(), 45);
    OV5userDeviceProfileWP silent(387);
    // Device type 387's table has no entries, so even source 0 resolves to the generator range.
    EXPECT_EQ(silent.AudioProfile(1)->GetSourceRange(0).minimum, -24) << "no entries: every source is a generator";

    // Line inputs start where their source 0 lies, not at a headset's range.
    OV5userDeviceProfile4WR fourWire(false);
    // The four-wire port's line input starts at -6..24, the same range as the line in/out input
    // gain below.
    EXPECT_EQ(fourWire.AudioProfile(1)->Gain()->GetMin(), -6);
    EXPECT_EQ(fourWire.AudioProfile(1)->Gain()->GetMax(), 24);
}

// ---------------------------------------------------------------------------
// Line in/out section

TEST(UserLineInOut, ValuesRangesAndLevels) {
    OV5userLineInOut line;
    EXPECT_EQ(line.GetTypeName(), _jsTYPE_OV5userLineInOut);
    EXPECT_EQ(line.GetPropertyAddress(), 0x1FF0u);
    EXPECT_EQ(line.GetPropertyRange(), 16);
    // Both assigns start on the none kind before any group is set.
    EXPECT_EQ(line.InputAssign()->GetKind(), kIdNoneGroup);
    EXPECT_EQ(line.OutputAssign()->GetKind(), kIdNoneGroup);
    EXPECT_EQ(line.InputGain()->GetMin(), -6);
    EXPECT_EQ(line.InputGain()->GetMax(), 24);
    EXPECT_TRUE(line.InputGain()->HasRangeOutput());
    EXPECT_EQ(line.InputSource()->GetMin(), -100);
    EXPECT_EQ(line.InputSource()->Get(), 0);
    EXPECT_EQ(line.OutputLevel()->GetMin(), -36);
    EXPECT_EQ(line.OutputLevel()->GetMax(), 12);
    EXPECT_EQ(line.OutputLoopback()->GetMin(), -62);
    EXPECT_EQ(line.OutputLoopback()->GetMax(), 0);
    EXPECT_EQ(line.OutputLimiter()->GetMin(), -62);
    // -63 is below the output level's minimum of -36 and is stored as the off value -99.
    line.OutputLevel()->SetInt(-63);
    EXPECT_EQ(line.OutputLevel()->Get(), -99);

    // The input level rises at once; a group id is accepted, a user id is not.
    line.OnAudioLevel(-10);
    EXPECT_EQ(line.InputAudioLevel()->Level(), OV5audioLevel::FixedLevel(-10));
    EXPECT_EQ(line.OutputAudioLevel()->Level(), 0u);
    // SetInt reports whether the id was accepted: 1030 is refused and 7 taken.
    EXPECT_FALSE(line.InputAssign()->SetInt(1030));
    EXPECT_TRUE(line.InputAssign()->SetInt(7));
}

// A line input with an identity keeps one member record, in the group it feeds.
TEST(UserLineInOut, InputMemberRecordFollowsTheAssignedGroup) {
    auto config = std::make_unique<UserRoot>();
    jsObject* holder = config->AddChild(new jsObject("holder"));
    // The member key below joins the 3 and the id string with a trailing "_0": "3_0A0B0C0D_0".
    auto* line = holder->AddChild(new OV5userLineInOut(_jsTYPE_OV5userLineInOut, 3, "0A0B0C0D"));
    // Looks up a group's members through the root's groups and casts the result to OV5group.
    auto members = [&](unsigned group) {
        return static_cast<OV5group*>(config->Groups()->FindById(group, false))->Members();
    };

    // Assigning group 7 creates the record under that group's members.
    line->InputAssign()->SetInt(7);
    ASSERT_NE(line->Member(), nullptr);
    EXPECT_EQ(line->Member()->GetParent(), members(7));
    EXPECT_STREQ(line->Member()->GetKey(), "3_0A0B0C0D_0");
    jsObject* first = line->Member();

    // The line's audio level is passed on to its member record.
    line->OnAudioLevel(-6);
    EXPECT_EQ(static_cast<OV5member*>(first)->AudioLevel()->Level(), OV5audioLevel::FixedLevel(-6));

    // A reassign deletes the record in group 7 and creates a new one under group 8.
    line->InputAssign()->SetInt(8);
    EXPECT_TRUE(first->IsDeleted()) << "no record stays behind in the old group";
    ASSERT_NE(line->Member(), nullptr);
    EXPECT_EQ(line->Member()->GetParent(), members(8));

    jsObject* second = line->Member();
    // Assign 0 deletes the record and leaves Member null.
    line->InputAssign()->SetInt(0);
    EXPECT_TRUE(second->IsDeleted());
    EXPECT_EQ(line->Member(), nullptr);

    // Without an identity the group is still found (and made), but no record is.
    auto* anonymous = holder->AddChild(new OV5userLineInOut());
    // Group 9 must exist for members(9) to be read, yet it holds no members.
    anonymous->InputAssign()->SetInt(9);
    EXPECT_EQ(anonymous->Member(), nullptr);
    EXPECT_EQ(members(9)->MemberCount(), 0);
}

// ---------------------------------------------------------------------------
// Line in/out mode of a line in/out user

// A user with two channels and its profiles, as far as the mode node needs them.
class LineInOutModeTest : public ::testing::Test {
protected:
    // Builds Users/5 with three channels, each holding a none Assign and five mode values all set
    // to 3, then the profiles, then the mode node. The keys give error paths such as
    // "Users.5.LineInOut".
    LineInOutModeTest() {
        // A hand-made user beside the root's own users, so errors carry its path.
        root.AddChild(users);
        users->AddChild(user);
        channels = user->AddChild(new jsObject("Channels"));
        for (const char* key : {"1", "2", "3"}) {
            jsObject* channel = channels->AddChild(new jsObject(key));
            // Every channel starts unassigned, so the assign tests can check that channel 3 stays
            // at 0.
            channel->AddChild(new OV5id("Assign", nullptr, kIdNoneGroupUser));
            for (const char* mode : {"TalkMode", "ChannelMode", "ListenMode", "CallMode", "CueMode"})
                channel->AddChild(new jsValue(mode, nullptr, nullptr, 0, 7))->SetInt(3);
        }
        profiles = user->AddChild(new OV5userDeviceProfiles());
        mode = user->AddChild(new OV5userLineInOutMode());
    }

    int ChannelValue(const char* path) { return channels->FindChildByKey(path)->GetInt(0); }
    // FindOrCreateLineInOut returns the same profile on each call, so this never creates a second
    // one.
    OV5userDeviceAudioProfile* Audio() {
        return static_cast<OV5userDeviceProfile*>(profiles->FindOrCreateLineInOut())->AudioProfile(1);
    }

    UserRoot root;
    jsObject* users = new jsObject("Users");
    jsObject* user = new jsObject("5");
    jsObject* channels;
    OV5userDeviceProfiles* profiles;
    OV5userLineInOutMode* mode;
};

TEST_F(LineInOutModeTest, ChannelsGetTheModesOfALineInOutUser) {
    // Linking the channels rewrites the uniform 3s. Channel 1's ChannelMode becomes 4, and each
    // channel's CallMode 0 and CueMode 1. Channel 2's ChannelMode and TalkMode become 0, and
    // channel 3's ChannelMode becomes 0. Listen and talk modes left at 3 are checked too.
    mode->AddChannelsRef(channels);
    EXPECT_EQ(mode->Channels(), channels);
    struct Case {
        const char* path;
        int value;
    };
    const Case cases[] = {{"1/ChannelMode", 4}, {"1/ListenMode", 3},  {"1/CallMode", 0}, {"1/CueMode", 1},
                          {"1/TalkMode", 3},    {"2/ChannelMode", 0}, {"2/TalkMode", 0}, {"2/CueMode", 1},
                          {"3/ChannelMode", 0}, {"3/ListenMode", 3},  {"3/CallMode", 0}, {"3/TalkMode", 3}};
    for (const Case& c : cases) EXPECT_EQ(ChannelValue(c.path), c.value) << c.path;
}

TEST_F(LineInOutModeTest, AssignsGoToChannelOneAndTwo) {
    mode->Link(channels, profiles->FindOrCreateLineInOut());
    // The input assign, a plain group number, goes to channel 1.
    Update(*user, R"({"LineInOut":{"Input":{"Assign":7}}})");
    EXPECT_EQ(ChannelValue("1/Assign"), 7);
    EXPECT_EQ(ChannelValue("2/Assign"), 0);
    // The output assign is written as an object with Type and Id. Only its Id, 9, lands on channel
    // 2, while channel 1 keeps 7 and channel 3 stays 0.
    Update(*user, R"({"LineInOut":{"Output":{"Assign":{"Type":2,"Id":9}}}})");
    EXPECT_EQ(ChannelValue("1/Assign"), 7);
    EXPECT_EQ(ChannelValue("2/Assign"), 9);
    EXPECT_EQ(ChannelValue("3/Assign"), 0);
}

TEST_F(LineInOutModeTest, AProfileWithoutAudioReportsError5AndIsNotLinked) {
    // A marker profile has no audio profile to link.
    jsObject* marker = profiles->AddChild(new OV5userDeviceProfileMRK());
    mode->AddDeviceProfileRef(marker);
    // Exactly one error is recorded. Its path names the mode's LineInOut node under Users.5, not
    // the marker's own key.
    ASSERT_EQ(root.errors.size(), 1u);
    const std::string& text = root.errors[0];
    EXPECT_NE(text.find("\"errorCode\":5"), std::string::npos) << text;
    EXPECT_NE(text.find("\"path\":\"Users.5.LineInOut\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"msg\":\"No audio profile\""), std::string::npos) << text;
    EXPECT_EQ(mode->DeviceProfile(), nullptr);
}

TEST_F(LineInOutModeTest, LinkingCopiesInputAndOutputIntoAudioProfileOne) {
    // Values written before Link are held by the mode and copied into audio profile 1 when Link
    // runs.
    Update(*user, R"({"LineInOut":{"Input":{"Gain":10,"Compressor":2,"GateThreshold":-40,"GateHold":3},)"
                  R"("Output":{"Level":-20,"Loopback":-50,"Limiter":-60}}})");
    mode->Link(channels, profiles->FindOrCreateLineInOut());
    EXPECT_TRUE(root.errors.empty());
    OV5userDeviceAudioProfile* audio = Audio();
    struct Case {
        int field;
        int value;
        int minimum;
        int maximum;
    };
    // Output Level lands in MainLevel with range -40..12, Loopback in SideTone with -62..0, and
    // Limiter in OutputLimiter. Fields without an upper limit report INT_MAX. Source takes 0.
    const Case cases[] = {
        {kAudioSource, 0, -100, INT_MAX},          {kAudioGain, 10, -6, 24},        {kAudioCompressor, 2, 0, INT_MAX},
        {kAudioGateThreshold, -40, -100, INT_MAX}, {kAudioGateHold, 3, 0, INT_MAX}, {kAudioMainLevel, -20, -40, 12},
        {kAudioOutputLimiter, -60, -62, INT_MAX},  {kAudioSideTone, -50, -62, 0},
    };
    for (const Case& c : cases) {
        jsValue* value = audio->Field(c.field);
        EXPECT_FALSE(value->IsUnassigned()) << value->GetKey();
        EXPECT_EQ(value->Get(), c.value) << value->GetKey();
        EXPECT_EQ(value->GetMin(), c.minimum) << value->GetKey();
        EXPECT_EQ(value->GetMax(), c.maximum) << value->GetKey();
    }
}

TEST_F(LineInOutModeTest, LaterChangesFollowAndTheInputShowsTheProfileGain) {
    mode->Link(channels, profiles->FindOrCreateLineInOut());
    OV5userDeviceAudioProfile* audio = Audio();

    // After Link, each update reaches the profile. A loopback of -63, below -62, becomes -99 in
    // SideTone.
    Update(*user, R"({"LineInOut":{"Input":{"Gain":20},"Output":{"Loopback":-63}}})");
    EXPECT_EQ(audio->Gain()->Get(), 20);
    EXPECT_EQ(audio->Field(kAudioSideTone)->Get(), -99);

    // Another source: the profile moves the gain into the generator range
    // (20 + 6 - 24 = 2) and the input takes range and value.
    Update(*user, R"({"LineInOut":{"Input":{"Source":3}}})");
    // The profile's gain ends at 12, the top of the generator range. The mode's InputGain takes
    // both that range and that value.
    EXPECT_EQ(audio->Source()->Get(), 3);
    EXPECT_EQ(audio->Gain()->GetMin(), -24);
    EXPECT_EQ(audio->Gain()->GetMax(), 12);
    EXPECT_EQ(audio->Gain()->Get(), 12) << "the input's 20, clamped by the profile";
    EXPECT_EQ(mode->InputGain()->GetMin(), -24);
    EXPECT_EQ(mode->InputGain()->GetMax(), 12);
    EXPECT_EQ(mode->InputGain()->Get(), 12);

    // -20 lies inside -24..12, so it passes unchanged into both profile and input.
    Update(*user, R"({"LineInOut":{"Input":{"Gain":-20}}})");
    EXPECT_EQ(audio->Gain()->Get(), -20);
    EXPECT_EQ(mode->InputGain()->Get(), -20);

    // Withdrawing the source reaches the profile as an unassigned Source.
    Update(*user, R"({"LineInOut":{"Input":{"Source":"--"}}})");
    EXPECT_TRUE(audio->Source()->IsUnassigned());
}

// The live levels change many times a second; they leave the profile alone.
TEST_F(LineInOutModeTest, LevelChangesDoNotCopy) {
    mode->Link(channels, profiles->FindOrCreateLineInOut());
    OV5userDeviceAudioProfile* audio = Audio();
    // A value that differs from the mode's own, so any copy during level handling would overwrite
    // it.
    audio->Field(kAudioCompressor)->SetInt(9);  // as if the device had been given another value
    // Subscribes to the input meter, reports a level, then drives its timer. None of these steps
    // copy mode values into the profile, so Compressor keeps 9.
    mode->InputAudioLevel()->Subscribtion(0, true);
    mode->OnAudioLevel(0);
    mode->InputAudioLevel()->OnTimer(0, 65536, 65536);
    EXPECT_EQ(audio->Field(kAudioCompressor)->Get(), 9);
}

TEST_F(LineInOutModeTest, DeletedProfileUnlinks) {
    jsObject* profile = profiles->FindOrCreateLineInOut();
    mode->Link(channels, profile);
    // The profile is taken out of its parent before it is deleted. Afterwards the mode's
    // DeviceProfile reads null.
    profiles->RemoveChild(profile);
    delete profile;
    EXPECT_EQ(mode->DeviceProfile(), nullptr);
    // With no profile linked, a gain update still lands on the mode's own InputGain.
    Update(*user, R"({"LineInOut":{"Input":{"Gain":5}}})");
    EXPECT_EQ(mode->InputGain()->Get(), 5);
}

}  // namespace
