// Shape of every profile type: sections, settings, property addresses, and
// the unassigned state every new profile starts in.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "OV5audioLevels.h"
#include "OV5userDeviceAudioProfile.h"
#include "OV5userDeviceProfileTypes.h"
#include "OV5userGpio.h"
#include "OV5userScript.h"
#include "jsValues.h"

namespace {

// One expected entry of "DeviceSettings". The tests check its absolute address as 0x3000 plus this
// offset (for example, ScreenTime 14 gives 0x300E), its minimum as given here, and its maximum as
// INT_MAX in every case.
struct Setting {
    const char* key;
    unsigned address;  // relative to "DeviceSettings"
    int minimum;
};

// A node that must sit at an absolute address (relative to the profile).
struct Probe {
    // Slash-separated key path handed to FindChildByKey on the profile itself, for example
    // "Dect/Codec".
    const char* path;
    unsigned address;
};

// One row of the parameterised suite. Each test builds a fresh profile from it and checks the
// row's expectations against that profile.
struct ProfileLayout {
    const char* name;
    // Returns a new profile; the tests take ownership of it with unique_ptr. Rows that share a
    // class differ only in the constructor flags passed here.
    std::function<OV5userDeviceProfile*()> make;
    // Expected GetKey() and Type() of the profile. Several rows share them: the three BPZ variants
    // and the two 4WR variants.
    const char* key;
    int type;
    std::vector<std::string> sections;  // child keys in order
    // Listed in the expected child order of "DeviceSettings". The list is checked as that node's
    // exact child list, but only when the profile has that node.
    std::vector<Setting> settings;
    // The outer size is the number of audio profiles. Profile n must exist for each entry and the
    // next number must not. Each field number is also that field's offset from its audio block's
    // base.
    std::vector<std::vector<int>> audioFields;  // per audio profile, field numbers in order
    // Absolute addresses checked in both directions: path to address, and address back to the same
    // node.
    std::vector<Probe> probes;
};

// Collects the keys of the direct children in sibling order. A node with no children gives an
// empty vector, so comparisons against it also check order and the absence of extra children.
std::vector<std::string> ChildKeys(jsObject* node) {
    std::vector<std::string> keys;
    for (jsObject* c = node->GetFirstChild(); c; c = c->GetNext()) keys.push_back(c->GetKey());
    return keys;
}

// Order is the expected child order, not numeric order: in all four lists field 14 follows field
// 1. Field 15 of audio profile 1 is at 0x300 + 15 = 0x30F, the MainLevel probe below.
const std::vector<int> kBeltpackFields = {1, 14, 2, 3, 4, 5, 6, 7, 15};
// Used for both audio profiles of PSZ and PS. In profile 2, field 11 is at 0x320 + 11 = 0x32B
// (LineOutLevel) and field 10 at 0x32A (SpeakerDim).
const std::vector<int> kStationFields = {1, 0, 14, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 15};
// Fields 13, 12 and 10 come after 15 here, again in a non-numeric order.
const std::vector<int> kWallpanelZFields = {1, 14, 2, 3, 4, 5, 6, 7, 15, 13, 12, 10};
// Has no field 7. Field 14 of profile 1 sits at 0x30E, the SideTone probe of the LineInOut row.
const std::vector<int> kLineFields = {1, 14, 2, 3, 4, 5, 6, 15};

// The three variants of the BPZ beltpack share their device settings.
const std::vector<Setting> kBeltpackZSettings = {
    {"UiMode", 1, 0},      {"EncoderLeft", 2, -5},  {"EncoderRight", 3, -5}, {"Extended", 4, 0},
    {"Flip", 5, 0},        {"Buzzer", 6, 0},        {"Vibrate", 7, 0},       {"ScreenIntensity", 12, 0},
    {"ScreenTime", 14, 0}, {"LedIntensity", 16, 0}, {"LedTime", 17, 0},
};

// Line in/out section at 0x1FF0: input block 0..7, output block 8..15.
const std::vector<Probe> kLineInOutProbes = {
    {"LineInOut/Input/Assign", 0x1FF0},     {"LineInOut/Input/Gain", 0x1FF1},
    {"LineInOut/Input/Compressor", 0x1FF2}, {"LineInOut/Input/GateThreshold", 0x1FF3},
    {"LineInOut/Input/GateHold", 0x1FF4},   {"LineInOut/Input/Source", 0x1FF5},
    {"LineInOut/Output/Assign", 0x1FF8},    {"LineInOut/Output/Level", 0x1FF9},
    {"LineInOut/Output/Loopback", 0x1FFA},  {"LineInOut/Output/Limiter", 0x1FFB},
};
// Each GPIO takes an 8-address block from 0x800, in address order Input1 0x800, Output1 0x808,
// Input2 0x810, Output2 0x818, with Function at +0, Value at +1 and Nc at +2. For example,
// Output2/Nc is 0x818 + 2 = 0x81A.
const std::vector<Probe> kGpioProbes = {
    {"Gpio/Input1/Function", 0x800}, {"Gpio/Input1/Nc", 0x802},    {"Gpio/Output1/Function", 0x808},
    {"Gpio/Output1/Value", 0x809},   {"Gpio/Input2/Value", 0x811}, {"Gpio/Output2/Nc", 0x81A},
};
// The script block starts at 1280, with Id at its first address and status at the next.
const std::vector<Probe> kScriptProbes = {{"ScriptSettings/Id", 1280}, {"ScriptSettings/status", 1281}};

// Concatenates the parts in the order given. Duplicates are kept, so a probe listed twice is
// simply checked twice.
std::vector<Probe> Join(std::initializer_list<std::vector<Probe>> parts) {
    std::vector<Probe> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// One row per profile type and constructor variant; each name becomes the test-name suffix. The
// Dect probes lie between 240 and 255, inside the 16-address Dect block that the CreateDect test
// places at 240. The radio identities are at 240 to 246 and Codec, ForceReconnect and
// RoamingThreshold at 253 to 255.
std::vector<ProfileLayout> Layouts() {
    return {
        {"BPZ_Wireless",
         [] { return new OV5userDeviceProfileBPZ(true, false); },
         "BPZ",
         kProfileBPZ,
         {"DeviceSettings", "ScriptSettings", "AudioProfile", "Dect"},
         kBeltpackZSettings,
         {kBeltpackFields},
         Join({kScriptProbes,
               {{"AudioProfile/1/Source", 0x301},
                {"AudioProfile/1/MainLevel", 0x30F},
                {"Dect/Codec", 255},
                {"Dect/ForceReconnect", 254},
                {"Dect/RoamingThreshold", 253}}})},
        {"BPZ_Radio",
         [] { return new OV5userDeviceProfileBPZ(false, true); },
         "BPZ",
         kProfileBPZ,
         {"DeviceSettings", "ScriptSettings", "AudioProfile", "Dect"},
         kBeltpackZSettings,
         {kBeltpackFields},
         {{"Dect/operationMode", 240},
          {"Dect/region", 241},
          {"Dect/pari", 243},
          {"Dect/poolname", 244},
          {"Dect/rfid", 245},
          {"Dect/rpn", 246},
          {"Dect/Codec", 255},
          {"Dect/RoamingThreshold", 253}}},
        {"BPZ_Wired",
         [] { return new OV5userDeviceProfileBPZ(false, false); },
         "BPZ",
         kProfileBPZ,
         {"DeviceSettings", "ScriptSettings", "AudioProfile"},
         kBeltpackZSettings,
         {kBeltpackFields},
         {}},
        {"BPY",
         [] { return new OV5userDeviceProfileBPY(); },
         "BPY",
         kProfileBPY,
         {"DeviceSettings", "AudioProfile"},
         {{"Extended", 4, 0}, {"Flip", 5, 0}, {"Buzzer", 6, 0}, {"ScreenTime", 14, 0}, {"BacklightColor", 15, 0}},
         {kBeltpackFields},
         {{"DeviceSettings/BacklightColor", 0x300F}, {"AudioProfile/1/Gain", 0x302}}},
        {"PSZ",
         [] { return new OV5userDeviceProfilePSZ(); },
         "PSZ",
         kProfilePSZ,
         {"DeviceSettings", "ScriptSettings", "ButtonFunctions", "AudioProfile", "Gpio", "LineInOut", "buttonStatus"},
         {{"ButtonMode", 81, 0},
          {"ScreenMode", 82, 0},
          {"ScreenStartup", 83, -1},
          {"SecondPage", 84, 0},
          {"Page", 85, 0},
          {"ScreenIntensity", 12, 0},
          {"ScreenTime", 14, 0},
          {"LedIntensity", 16, 0},
          {"LedTime", 17, 0},
          {"Buzzer", 6, 0}},
         {kStationFields, kStationFields},
         Join({kScriptProbes,
               kGpioProbes,
               kLineInOutProbes,
               {{"ButtonFunctions/1/1", 0x3600},
                {"ButtonFunctions/1/18", 0x3611},
                {"ButtonFunctions/2/1", 0x3700},
                {"ButtonFunctions/2/18", 0x3711},
                {"AudioProfile/1/Active", 0x300},
                {"AudioProfile/2/Active", 0x320},
                {"AudioProfile/2/LineOutLevel", 0x32B}}})},
        {"PS",
         [] { return new OV5userDeviceProfilePSD(); },
         "PS",
         kProfilePSD,
         {"DeviceSettings", "ButtonFunctions", "AudioProfile", "Gpio", "LineInOut"},
         {{"ScreenMode", 82, 0},
          {"ScreenStartup", 83, -1},
          {"ScreenIntensity", 12, 0},
          {"ScreenTime", 14, 0},
          {"LedIntensity", 16, 0},
          {"LedTime", 17, 0},
          {"Buzzer", 6, 0}},
         {kStationFields, kStationFields},
         Join({kGpioProbes,
               kLineInOutProbes,
               {{"ButtonFunctions/PS/Listen/1", 0x3600},
                {"ButtonFunctions/PS/Listen/3", 0x3602},
                {"ButtonFunctions/PS/Call/1", 0x3700},
                {"ButtonFunctions/PS/Cue/3", 0x3682},
                {"AudioProfile/2/SpeakerDim", 0x32A}}})},
        {"2WR",
         [] { return new OV5userDeviceProfile2WR(); },
         "2WR",
         kProfile2WR,
         {"DeviceSettings", "TwoWirePort", "ScriptSettings"},
         {},
         {},
         Join({kScriptProbes,
               {{"TwoWirePort/TwoWirePreset", 992},
                {"TwoWirePort/CallMode", 993},
                {"TwoWirePort/AutoNull", 994},
                {"TwoWirePort/AutoNullBoot", 995},
                {"TwoWirePort/ToTwoWireAdjust", 996},
                {"TwoWirePort/FromTwoWireAdjust", 997},
                {"TwoWirePort/GateThreshold", 998},
                {"TwoWirePort/GateHold", 999},
                {"TwoWirePort/Compressor", 1000},
                {"TwoWirePort/OutputLimiter", 1001},
                {"TwoWirePort/Reserved29", 1021},
                {"TwoWirePort/Reserved30", 1022}}})},
        {"4WR",
         [] { return new OV5userDeviceProfile4WR(false); },
         "4WR",
         kProfile4WR,
         {"AudioProfile", "Gpio", "ScriptSettings"},
         {},
         {kLineFields},
         Join({kScriptProbes, kGpioProbes})},
        {"4WR_NoGpio",
         [] { return new OV5userDeviceProfile4WR(true); },
         "4WR",
         kProfile4WR,
         {"AudioProfile", "ScriptSettings"},
         {},
         {kLineFields},
         {}},
        {"MRK",
         [] { return new OV5userDeviceProfileMRK(); },
         "MRK",
         kProfileMRK,
         {"DeviceSettings", "ScriptSettings"},
         {{"LedIntensity", 16, 0}, {"BackLight", 41, 0}, {"TalkLight", 42, 0}, {"ChannelColor", 43, 0}},
         {},
         kScriptProbes},
        {"WP",
         [] { return new OV5userDeviceProfileWP(0); },
         "WP",
         kProfileWP,
         {"DeviceSettings", "AudioProfile"},
         {{"ScreenTime", 14, 0}, {"BacklightColor", 15, 0}},
         {kBeltpackFields},
         {}},
        {"WPZ",
         [] { return new OV5userDeviceProfileWPZ(); },
         "WPZ",
         kProfileWPZ,
         {"DeviceSettings", "ScriptSettings", "ButtonFunctions", "AudioProfile", "buttonStatus"},
         {{"Encoder", 2, -5},
          {"ButtonMode", 81, -1},
          {"ScreenMode", 82, 0},
          {"ScreenStartup", 83, -1},
          {"ScreenIntensity", 12, 0},
          {"ScreenTime", 14, 0},
          {"LedIntensity", 16, 0},
          {"LedTime", 17, 0},
          {"Buzzer", 6, 0}},
         {kWallpanelZFields},
         Join({kScriptProbes, {{"ButtonFunctions/1/1", 0x3600}, {"ButtonFunctions/1/6", 0x3605}}})},
        {"RDZ",
         [] { return new OV5userDeviceProfileRDZ(); },
         "RDZ",
         kProfileRDZ,
         {"DeviceSettings", "RadioPort", "ScriptSettings"},
         {},
         {},
         Join({kScriptProbes,
               {{"RadioPort/Gain", 960},
                {"RadioPort/Compressor", 961},
                {"RadioPort/GateThreshold", 962},
                {"RadioPort/GateHold", 963},
                {"RadioPort/OutputAdjust", 964},
                {"RadioPort/OutputLimiter", 965},
                {"RadioPort/TxMode", 966}}})},
        {"TWC",
         [] { return new OV5userDeviceProfileTWC(); },
         "TWC",
         kProfileTWC,
         {"DeviceSettings", "ScriptSettings", "ButtonFunctions", "AudioProfile", "buttonStatus"},
         {{"Encoder", 2, -5}, {"ButtonMode", 81, -1}, {"ScreenMode", 82, 0}, {"ScreenStartup", 83, -1}},
         {kBeltpackFields},
         Join({kScriptProbes, {{"ButtonFunctions/1/6", 0x3605}}})},
        {"LineInOut",
         [] { return new OV5userDeviceProfileLineInOut(); },
         "LineInOut",
         kProfileLineInOut,
         {"AudioProfile"},
         {},
         {kLineFields},
         {{"AudioProfile/1/SideTone", 0x30E}}},
    };
}

// Found by gtest through argument-dependent lookup, so a failing case prints the row's name
// instead of the struct's bytes.
void PrintTo(const ProfileLayout& layout, std::ostream* out) { *out << layout.name; }

class ProfileLayoutTest : public ::testing::TestWithParam<ProfileLayout> {};

// The profile root is expected at address 0 with range 0x10000, which covers every absolute
// address in the table; the highest is 0x3711.
TEST_P(ProfileLayoutTest, SectionsSettingsAndAudioFields) {
    const ProfileLayout& layout = GetParam();
    std::unique_ptr<OV5userDeviceProfile> profile(layout.make());
    EXPECT_STREQ(profile->GetKey(), layout.key);
    EXPECT_EQ(profile->Type(), layout.type);
    EXPECT_EQ(profile->GetTypeName(), _jsTYPE_OV5userDeviceProfile);
    EXPECT_EQ(profile->GetPropertyAddress(), 0u);
    EXPECT_EQ(profile->GetPropertyRange(), 0x10000);
    EXPECT_EQ(ChildKeys(profile.get()), layout.sections);

    // The result is tested with IsEmpty rather than against null. Profiles without
    // "DeviceSettings" (4WR, LineInOut) skip this block, so their empty settings lists go
    // unchecked here.
    jsObject* settings = profile->FindChildByKey("DeviceSettings");
    if (!settings->IsEmpty()) {
        std::vector<std::string> keys;
        for (const Setting& s : layout.settings) {
            keys.push_back(s.key);
            // The cast assumes that every listed setting is a jsValue, which holds the min/max
            // range.
            auto* value = static_cast<jsValue*>(settings->FindChildByKey(s.key));
            ASSERT_FALSE(value->IsEmpty()) << s.key;
            // For example, LedIntensity at offset 16 must report 0x3010.
            EXPECT_EQ(value->GetPropertyAddress(), 0x3000 + s.address) << s.key;
            EXPECT_EQ(value->GetMin(), s.minimum) << s.key;
            EXPECT_EQ(value->GetMax(), INT_MAX) << s.key;
        }
        // Checked after the loop, so that the listed keys must be all of the children, in table
        // order.
        EXPECT_EQ(ChildKeys(settings), keys);
    }

    // n is zero-based while audio profile numbers start at 1. Each block is 32 addresses, so
    // profile 2 has its base at 0x300 + 32 = 0x320.
    for (size_t n = 0; n < layout.audioFields.size(); ++n) {
        OV5userDeviceAudioProfile* audio = profile->AudioProfile(static_cast<int>(n + 1));
        ASSERT_NE(audio, nullptr) << "audio profile " << n + 1;
        EXPECT_EQ(audio->GetPropertyAddress(), 0x300 + 32 * n);
        std::vector<std::string> keys;
        for (int field : layout.audioFields[n]) {
            keys.push_back(OV5userDeviceAudioProfile::FieldKey(field));
            // For example, n = 1 and field 11 give 0x320 + 11 = 0x32B.
            EXPECT_EQ(audio->Field(field)->GetPropertyAddress(), 0x300 + 32 * n + field) << keys.back();
        }
        EXPECT_EQ(ChildKeys(audio), keys);
        // Withdrawing the source at construction does not close the gain range.
        if (audio->Gain()) {
            // The gain bounds must match the range reported for source 0, even though the source
            // value starts out unassigned.
            EXPECT_EQ(audio->Gain()->GetMin(), audio->GetSourceRange(0).minimum);
            EXPECT_EQ(audio->Gain()->GetMax(), audio->GetSourceRange(0).maximum);
        }
    }
    // The number just past the last listed profile must be null. For rows with no audio fields
    // (2WR, MRK, RDZ) that is profile 1.
    EXPECT_EQ(profile->AudioProfile(static_cast<int>(layout.audioFields.size() + 1)), nullptr);
}

// Each probe resolves both ways: the node reports the address, and a lookup
// of the address from the profile finds that very node (no other node hides it).
TEST_P(ProfileLayoutTest, AddressesResolveBothWays) {
    const ProfileLayout& layout = GetParam();
    std::unique_ptr<OV5userDeviceProfile> profile(layout.make());
    for (const Probe& probe : layout.probes) {
        // Path relative to the profile, resolved in one call through every level.
        jsObject* node = profile->FindChildByKey(probe.path);
        ASSERT_FALSE(node->IsEmpty()) << probe.path;
        EXPECT_EQ(node->GetPropertyAddress(), probe.address) << probe.path;
        // Pointer equality: if an enclosing block or an overlapping node answered for this address
        // first, the lookup would return a different node and the case would fail.
        EXPECT_EQ(profile->GetObjectByPropertyAddress(probe.address), node) << probe.path;
    }
    // The settings too.
    for (const Setting& s : layout.settings)
        EXPECT_EQ(profile->GetObjectByPropertyAddress(0x3000 + s.address),
                  profile->FindChildByKey(("DeviceSettings/" + std::string(s.key)).c_str()))
            << s.key;
}

// A new profile withdraws every setting (a device keeps its own value until the
// profile sets one); only "buttonStatus" and the live levels stay assigned.
TEST_P(ProfileLayoutTest, StartsWithEveryValueUnassigned) {
    // Each run builds its own profile, so nothing assigned by another test can leak in.
    std::unique_ptr<OV5userDeviceProfile> profile(GetParam().make());
    int values = 0;
    // Recursive walk. Object nodes are only descended, and leaves are counted and checked. The
    // status flag, once set by an ancestor keyed "buttonStatus", stays set for the whole subtree.
    std::function<void(jsObject*, bool)> walk = [&](jsObject* node, bool status) {
        for (jsObject* c = node->GetFirstChild(); c; c = c->GetNext()) {
            const bool inStatus = status || std::string(c->GetKey()) == "buttonStatus";
            if (c->IsObject()) {
                walk(c, inStatus);
                continue;
            }
            ++values;
            // Audio levels are live readings, so they keep their value instead of being withdrawn.
            const bool live = c->GetTypeName() == _jsTYPE_OV5audioLevel;
            // A leaf must be unassigned exactly when it is neither under "buttonStatus" nor an
            // audio level; an assigned setting fails, and so does an unassigned status.
            EXPECT_EQ(c->IsUnassigned(), !inStatus && !live) << c->GetPathFromTopParent() << "/" << c->GetKey();
        }
    };
    walk(profile.get(), false);
    // Guards against a pass that checked nothing because the walk found no leaves.
    EXPECT_GT(values, 0);
}

// The name generator uses the row's name, so names must be unique and use only letters, digits and
// underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(EveryType, ProfileLayoutTest, ::testing::ValuesIn(Layouts()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

TEST(DeviceProfileSections, ButtonStatusListsOfStationsAndPanels) {
    OV5userDeviceProfilePSZ psz;
    // PSZ keeps one status list per button page, keyed "1" and "2".
    EXPECT_EQ(ChildKeys(psz.FindChildByKey("buttonStatus")), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(psz.FindChildByKey("buttonStatus/2")->ChildCount(), 18);
    EXPECT_FALSE(psz.FindChildByKey("buttonStatus")->HasPropertyAddress());
    // Entry 18 of list 2 reports 17, one less than its key, while the matching ButtonFunctions
    // entries are based at 0x3600. The "buttonStatus" node itself has no address.
    EXPECT_EQ(psz.FindChildByKey("buttonStatus/2/18")->GetPropertyAddress(), 17u);
    EXPECT_EQ(psz.FindChildByKey("ButtonFunctions/1/1")->GetPropertyAddress(), 0x3600u);

    OV5userDeviceProfileWPZ wpz;
    // WPZ has a single list of 6, matching ButtonFunctions/1/6 at 0x3605 in its row.
    EXPECT_EQ(ChildKeys(wpz.FindChildByKey("buttonStatus")), (std::vector<std::string>{"1"}));
    EXPECT_EQ(wpz.FindChildByKey("buttonStatus/1")->ChildCount(), 6);
}

TEST(DeviceProfileSections, ButtonListsFillTheQuartersOfTheirBlock) {
    OV5userDeviceProfileMRK profile;  // has no button lists of its own
    // Lists 1 and 2 start at 0x3600 and 0x3700, and lists 3 and 4 sit 0x80 into each of those. The
    // PS row's Cue/3 at 0x3682 is entry 3 of list 3 (0x3680 + 2).
    const unsigned expected[] = {0x3600, 0x3700, 0x3680, 0x3780};
    for (int n = 1; n <= 4; ++n) {
        jsObject* list = profile.CreateButtonFunctions(n);
        EXPECT_EQ(list->GetPropertyAddress(), expected[n - 1]) << n;
        EXPECT_EQ(list->GetPropertyRange(), 256);
        // A second call with the same number must return the existing list instead of adding
        // another.
        EXPECT_EQ(profile.CreateButtonFunctions(n), list) << "reused";
    }
    // Only the expected result is shown: number 4 yields an empty node from the PS variant of the
    // call.
    EXPECT_TRUE(profile.CreatePSDButtonFunctions(4)->IsEmpty());
}

TEST(DeviceProfileSections, SectionsAreCreatedOnceAndReused) {
    // MRK starts with only DeviceSettings and ScriptSettings, so every other section is created by
    // the first call here.
    OV5userDeviceProfileMRK profile;
    EXPECT_EQ(profile.CreateSettings(), profile.Settings());
    OV5userGpioSet* gpio = profile.CreateGpio();
    EXPECT_EQ(profile.CreateGpio(), gpio);
    OV5userLineInOut* line = profile.CreateLineInOut();
    EXPECT_EQ(profile.CreateLineInOut(), line);
    EXPECT_EQ(profile.CreateScript(), profile.Script());
    jsObject* dect = profile.CreateDect();
    EXPECT_EQ(profile.CreateDect(), dect);
    // The 16-address range from 240 covers 240 to 255, where both the radio and the wireless Dect
    // probes sit.
    EXPECT_EQ(dect->GetPropertyAddress(), 240u);
    EXPECT_EQ(dect->GetPropertyRange(), 16);
    // Null arguments and profile number 2 give a block at 0x300 + 32 * (2 - 1) = 0x320, with no
    // fields.
    OV5userDeviceAudioProfile* audio = profile.CreateAudioProfile(nullptr, nullptr, 2);
    EXPECT_EQ(profile.CreateAudioProfile(nullptr, nullptr, 2), audio);
    EXPECT_EQ(audio->GetPropertyAddress(), 0x320u);
    EXPECT_EQ(audio->ChildCount(), 0) << "no fields asked for";
}

// The radio variant's identities keep their own types.
TEST(DeviceProfileSections, RadioDectIdentitiesAndPoolName) {
    // Constructor flags (false, true) select the radio variant, the only one with pari, rfid and
    // poolname.
    OV5userDeviceProfileBPZ profile(false, true);
    // Both identity nodes must share one type name, and pari is sent as data, not as text.
    EXPECT_EQ(profile.FindChildByKey("Dect/pari")->GetTypeName(), profile.FindChildByKey("Dect/rfid")->GetTypeName());
    EXPECT_TRUE(profile.FindChildByKey("Dect/pari")->UseDataNotString());
    EXPECT_TRUE(profile.FindChildByKey("Dect/poolname")->IsString());
    // Both flags or neither: no radio section.
    OV5userDeviceProfileBPZ both(true, true);
    // Per the BPZ rows, (true, false) gives the wireless section, (false, true) the radio one, and
    // (true, true) none at all.
    EXPECT_TRUE(both.FindChildByKey("Dect")->IsEmpty());
}

TEST(DeviceProfileSections, PortDefaultsAndLevelControls) {
    OV5userDeviceProfileRDZ rdz;
    struct Case {
        const char* path;
        int value;
        int minimum;
        int maximum;
    };
    // Each case checks the initial value and both bounds of a RadioPort control. The bounds differ
    // per control; for example, Gain runs from -6 to 12 while OutputAdjust runs from -100 to 12.
    const Case cases[] = {
        {"RadioPort/Gain", 0, -6, 12},         {"RadioPort/Compressor", 2, 0, INT_MAX},
        {"RadioPort/GateHold", 1, 0, INT_MAX}, {"RadioPort/OutputAdjust", 0, -100, 12},
        {"RadioPort/TxMode", 1, 0, INT_MAX},   {"RadioPort/OutputLimiter", 0, -100, INT_MAX},
    };
    for (const Case& c : cases) {
        auto* value = static_cast<jsValue*>(rdz.FindChildByKey(c.path));
        EXPECT_EQ(value->Get(), c.value) << c.path;
        EXPECT_EQ(value->GetMin(), c.minimum) << c.path;
        EXPECT_EQ(value->GetMax(), c.maximum) << c.path;
    }
    EXPECT_EQ(rdz.FindChildByKey("RadioPort/Gain")->GetTypeName(), _jsTYPE_OV5audioLevelControl);

    OV5userDeviceProfile2WR twoWire;
    for (const char* path : {"TwoWirePort/ToTwoWireAdjust", "TwoWirePort/FromTwoWireAdjust"}) {
        auto* control = static_cast<jsValue*>(twoWire.FindChildByKey(path));
        EXPECT_EQ(control->GetTypeName(), _jsTYPE_OV5audioLevelControl) << path;
        EXPECT_EQ(control->GetMin(), -20);
        EXPECT_EQ(control->GetMax(), 20);
        // -63 is below the -20 minimum, and the control reads back -99, which the test names the
        // off value.
        control->SetInt(-63);
        EXPECT_EQ(control->Get(), -99) << "off value";
    }
    // The preset's minimum is the only bound checked here.
    EXPECT_EQ(static_cast<jsValue*>(twoWire.FindChildByKey("TwoWirePort/TwoWirePreset"))->GetMin(), -18);
}

// ---------------------------------------------------------------------------
// GPIO

TEST(UserGpio, UserProfilesHaveNoDeviceValues) {
    OV5userDeviceProfilePSZ profile;
    // PSZ creates its GPIO set at construction, so no Create call is needed.
    OV5userGpioSet* gpio = profile.Gpio();
    ASSERT_NE(gpio, nullptr);
    EXPECT_EQ(gpio->GetTypeName(), _jsTYPE_OV5userGpioSet);
    EXPECT_EQ(gpio->GetPropertyRange(), 1600);
    // Child order (inputs first) differs from address order, where Output1 at 0x808 comes before
    // Input2 at 0x810.
    EXPECT_EQ(ChildKeys(gpio), (std::vector<std::string>{"Input1", "Input2", "Output1", "Output2"}));
    for (jsObject* io = gpio->GetFirstChild(); io; io = io->GetNext()) {
        EXPECT_EQ(io->GetTypeName(), _jsTYPE_OV5userGpio);
        // Function, Value and Nc use offsets 0 to 2 of each 8-address block, which leaves offset 3
        // for the device value checked in the next test.
        EXPECT_EQ(io->GetPropertyRange(), 8);
        EXPECT_EQ(ChildKeys(io), (std::vector<std::string>{"Function", "Value", "Nc"}));
    }
    // Function is the only bound checked, and its minimum is -99.
    EXPECT_EQ(gpio->Input1()->Function()->GetMin(), -99);
}

// Profiles of devices carry an input's "status" and an output's "Test"; each
// stays inside its own 8-address block, so every GPIO address names one node.
TEST(UserGpio, DeviceProfilesAddStatusAndTestInsideTheirBlocks) {
    static const char* const kDeviceProfileType = "OV5deviceProfile";
    // The same class, built with a different key and type name, becomes a device profile and gains
    // a device value on each GPIO.
    OV5userDeviceProfilePSZ profile("DeviceProfile", kDeviceProfileType);
    OV5userGpioSet* gpio = profile.Gpio();
    struct Case {
        OV5userGpio* io;
        const char* key;
        unsigned address;
    };
    // Offset 3 of each block: 0x800 + 3, 0x808 + 3, 0x810 + 3 and 0x818 + 3.
    const Case cases[] = {{gpio->Input1(), "status", 0x803},
                          {gpio->Output1(), "Test", 0x80B},
                          {gpio->Input2(), "status", 0x813},
                          {gpio->Output2(), "Test", 0x81B}};
    // Collects the addresses, so a duplicate would leave fewer than four.
    std::set<unsigned> seen;
    for (const Case& c : cases) {
        ASSERT_NE(c.io->DeviceValue(), nullptr);
        EXPECT_STREQ(c.io->DeviceValue()->GetKey(), c.key);
        EXPECT_EQ(c.io->DeviceValue()->GetPropertyAddress(), c.address);
        EXPECT_EQ(profile.GetObjectByPropertyAddress(c.address), c.io->DeviceValue());
        seen.insert(c.address);
    }
    EXPECT_EQ(seen.size(), 4u);
}

// ---------------------------------------------------------------------------
// Script settings

TEST(UserScript, IdAndStatusAtTheScriptBlockAndReload) {
    OV5userDeviceProfileMRK profile;
    // MRK creates its script section at construction.
    OV5userScript* script = profile.Script();
    ASSERT_NE(script, nullptr);
    EXPECT_STREQ(script->GetKey(), "ScriptSettings");
    EXPECT_EQ(script->GetTypeName(), _jsTYPE_OV5userScript);
    EXPECT_EQ(script->GetPropertyAddress(), 1280u);
    EXPECT_EQ(script->GetPropertyRange(), 256);
    EXPECT_EQ(ChildKeys(script), (std::vector<std::string>{"Id", "status"}));
    // Id and status are the first two addresses of the block, 1280 and 1281.
    EXPECT_EQ(profile.GetObjectByPropertyAddress(1280), script->Id());
    EXPECT_EQ(profile.GetObjectByPropertyAddress(1281), script->Status());

    // Status starts unassigned like every other profile value, and Reload assigns it the value 1.
    EXPECT_TRUE(script->Status()->IsUnassigned());
    script->Reload();
    EXPECT_FALSE(script->Status()->IsUnassigned());
    EXPECT_EQ(script->Status()->Get(), 1);
}

// ---------------------------------------------------------------------------
// UnassignAll

TEST(UnassignAll, WithdrawsAddressedValuesAtAnyDepthButNotLiveLevels) {
    jsObject root("root");
    jsObject* block = root.AddChild(new jsObject("block"));
    // The block has address 16 and range 16. The values below get address and range pairs with
    // range 0.
    block->SetPropertyAddress(16, 16);
    jsObject* plain = block->AddChild(new jsObject("plain"));  // no address: still descended
    jsValue* deep = plain->AddChild(new jsValue("deep"));
    // Lies two levels down, under a child that has no address, so withdrawing must reach any
    // depth.
    deep->SetPropertyAddress(3, 0);
    jsValue* top = root.AddChild(new jsValue("top"));
    top->SetPropertyAddress(1, 0);
    // A string value: withdrawing it must also empty its text.
    jsString* text = root.AddChild(new jsString("text"));
    text->SetPropertyAddress(2, 0);
    text->SetString("abc");
    // No address is set, so it must keep its value.
    jsValue* unaddressed = root.AddChild(new jsValue("unaddressed"));
    // A live level inside an addressed block must stay assigned.
    auto* level = block->AddChild(new OV5audioLevel("audioLevel", nullptr, nullptr));

    OV5userDeviceProfile::UnassignAll(&root);
    EXPECT_TRUE(deep->IsUnassigned());
    EXPECT_TRUE(top->IsUnassigned());
    EXPECT_TRUE(text->IsUnassigned());
    EXPECT_STREQ(text->c_str(), "");
    EXPECT_FALSE(unaddressed->IsUnassigned());
    EXPECT_FALSE(level->IsUnassigned());
    // Containers are descended but are not withdrawn themselves.
    EXPECT_FALSE(block->IsUnassigned());

    // Withdrawal is not permanent: any later write assigns the value again.
    deep->SetInt(5);
    EXPECT_FALSE(deep->IsUnassigned()) << "a new value assigns it again";
}

TEST(DeviceProfileOwner, OnlyADeviceParentIsTheDevice) {
    OV5userDeviceProfileMRK profile;
    EXPECT_EQ(profile.getDevice(), nullptr);
    // A parent whose type is not the device type, here "OV5user", does not count as the device.
    jsObject user("5", nullptr, "OV5user");
    user.AddChild(&profile);
    EXPECT_EQ(profile.getDevice(), nullptr);
    jsObject device("12", nullptr, _jsTYPE_OV5device);
    device.AddChild(&profile);
    // Only a parent of type _jsTYPE_OV5device is returned.
    EXPECT_EQ(profile.getDevice(), &device);
    device.RemoveChild(&profile);
}

}  // namespace
