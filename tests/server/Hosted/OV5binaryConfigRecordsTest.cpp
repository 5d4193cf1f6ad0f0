// The configuration's parts in the binary image: the settings, group, user
// and room records, the users' pools, and an image that loads back into an
// empty configuration and compiles to the same bytes.
//
// The tests work on the global root: identifiers resolve what they name
// through it.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "OV5binaryImage.h"
#include "OV5binaryRecords.h"
#include "HostedFixture.h"
#include "OV5config.h"
#include "OV5configSettings.h"
#include "OV5userChannels.h"
#include "OV5userDeviceProfiles.h"
#include "OV5users.h"
#include "OVtlv.h"
#include "jsJson.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Records = std::map<unsigned, Bytes>;

// The records of a TLV by tag (the first of each tag).
Records RecordsOf(const Bytes& data) {
    Records records;
    OVtlv reader(data.data(), static_cast<unsigned>(data.size()));
    while (reader.Next()) records.emplace(reader.Tag(), Bytes(reader.Data(), reader.Data() + reader.Length()));
    return records;
}

int IntOf(const Bytes& data) {
    if (data.empty()) return 0;
    std::uint32_t bits = (data[0] & 0x80) ? 0xFFFFFFFFu : 0;
    for (unsigned char byte : data) bits = bits << 8 | byte;
    return static_cast<int>(bits);
}

Bytes TextBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

class ConfigImage : public HostedConfigFixture {
protected:
    void Update(const std::string& json) { HostedConfigFixture::Update(json.c_str()); }

    void BuildFullConfiguration();

    Bytes OwnImage() {
        const OV5binaryInfo& info = config->BinaryInfo();
        return info.buffer ? Bytes(info.buffer.get(), info.buffer.get() + info.length) : Bytes();
    }
    Bytes Compile() {
        config->UpdateBinary(nullptr, false);
        return OwnImage();
    }
    // The records of the image's first section.
    static Records FirstSection(const Bytes& image) {
        return RecordsOf(Bytes(image.begin() + kBinaryHeaderSize, image.end()));
    }
    // The users' pool store: destination number -> its records.
    static std::map<unsigned, Records> Pools(const Bytes& image) {
        std::map<unsigned, Records> pools;
        for (const auto& [destination, items] : RecordsOf(FirstSection(image)[3]))
            pools[destination] = RecordsOf(items);
        return pools;
    }
};

// ---------------------------------------------------------------- round trip

// A configuration with every kind of part the image carries.
const char* const kGroupsAndRooms = R"({
  "Groups":{"3":{"Color":3,"DisplayName":"Front"},"4":{"Name":"A","DisplayName":"Same"},
            "5":{"Name":"B","DisplayName":"Same"}},
  "Rooms":{"2":{"Name":"Hall","Color":15}},
  "Scripts":{"1":{"Name":"Door"}}})";

const char* const kChannelsAndSettings =
    R"("Channels":{"1":{"Assign":3,"Override":5,"Level":-99,"Priority":-1,"Listen":-1,"Pan":2},)"
    R"("2":{"Assign":1030,"TalkMode":1},"5":{"Assign":12,"Level":-10,"Pan":1}},)"
    R"("SpecialChannels":{"Program":{"Assign":7,"Level":-10,"Dim":-55},"Announce":{"Assign":8},)"
    R"("Direct":{"Level":5,"Priority":1,"CueMode":2,"Pan":1}},)"
    R"("Settings":{"ToneLevel":-3,"AlertTone":2,"RoomId":{"Type":3,"Id":2},"RoomDim":0},)"
    R"("Security":{"Pincode":"0042","MenuAccess":0,"Device":2})";

const char* const kEveryProfile = R"({"Users":{"1":{"DeviceProfiles":{
  "BPZ":{"DeviceSettings":{"Buzzer":1,"EncoderLeft":-5},"AudioProfile":{"1":{"Source":0,"Gain":40}},
         "ScriptSettings":{"Id":1}},
  "BPY":{"DeviceSettings":{"BacklightColor":3},"AudioProfile":{"1":{"Source":0,"Gain":{"Value":"--"},"MainLevel":-6}}},
  "PSZ":{"DeviceSettings":{"Page":2},"ButtonFunctions":{"1":{"3":7},"2":{"18":-100}},
         "AudioProfile":{"2":{"Source":1,"Gain":30}},"Gpio":{"Input1":{"Function":-99},"Output2":{"Nc":1}},
         "LineInOut":{"Input":{"Assign":4,"Gain":-3},"Output":{"Level":-63}},"ScriptSettings":{"Id":1}},
  "PS":{"ButtonFunctions":{"PS":{"Call":{"2":5}}},"AudioProfile":{"1":{"MicPower":1}},"Gpio":{"Output1":{"Value":1}}},
  "2WR":{"ScriptSettings":{"Id":3},"TwoWirePort":{"Reserved29":-20}},
  "4WR":{"AudioProfile":{"1":{"Source":2,"Gain":20}},"Gpio":{"Input2":{"Nc":1}}},
  "MRK":{"DeviceSettings":{"ChannelColor":9}},
  "WP":{"DeviceSettings":{"ScreenTime":30}},
  "WPZ":{"ButtonFunctions":{"1":{"6":1}},"DeviceSettings":{"Encoder":-5}},
  "RDZ":{"ScriptSettings":{"Id":4},"RadioPort":{"Gain":-4}},
  "TWC":{"DeviceSettings":{"ScreenMode":2},"ButtonFunctions":{"1":{"1":2}}}}}}})";

void ConfigImage::BuildFullConfiguration() {
    config->CreateNew("Show", 48000, "cfg", "adm");
    Update(kGroupsAndRooms);
    Update(std::string(R"({"Users":{"1":{"Name":"Anna","Color":5,)") + kChannelsAndSettings +
           R"(,"FlexList":[{"Type":1,"Id":2},{"Type":2,"Id":3}]},)" + R"("2":{"Name":"Bert",)" + kChannelsAndSettings +
           R"(},)" + R"("3":{"Mode":3,"Channels":{"100":{"Assign":9}}},)" +
           R"("17":{"Name":"Zed","DisplayName":"Anna"},"3000":{}}})");
    Update(kEveryProfile);
    // A line in/out user whose beltpack profile came before its line in/out profile.
    Update(R"({"Users":{"4":{"DeviceProfiles":{"BPZ":{"DeviceSettings":{"Flip":1}}}}}})");
    Update(R"({"Users":{"4":{"Mode":-1}}})");
    Update(R"({"Users":{"4":{"LineInOut":{"Input":{"Assign":7,"Source":1,"Gain":12},)"
           R"("Output":{"Assign":9,"Loopback":-40}}}}})");
}

TEST_F(ConfigImage, LoadsIntoAnEmptyConfigurationAndCompilesToTheSameBytes) {
    BuildFullConfiguration();
    ASSERT_EQ(Int("Users/3/Channels/100/Assign"), 9);
    ASSERT_EQ(Int("Users/4/Channels/1/Assign"), 7);
    const Bytes image = Compile();
    const unsigned size = static_cast<unsigned>(image.size());
    ASSERT_GT(size, 32u);

    ASSERT_EQ(config->LoadBinary(image.data(), size), size);
    config->UpdateBinary(nullptr, true);
    EXPECT_EQ(OwnImage(), image);

    // What the image carries came back.
    EXPECT_TRUE(config->Settings()->CheckConfigPassword("cfg"));
    EXPECT_TRUE(config->Settings()->CheckAdminPassword("adm"));
    EXPECT_EQ(Node("Users/1/Name")->Value(), "Anna");
    EXPECT_EQ(Int("Users/1/Color"), 5);
    EXPECT_EQ(Node("Users/1/Security/Pincode")->Value(), "0042");
    EXPECT_EQ(Int("Users/1/Channels/1/Priority"), -1);
    EXPECT_EQ(Int("Users/1/SpecialChannels/Program/Dim"), -49);
    EXPECT_EQ(Int("Users/1/Settings/RoomDim"), 0);
    EXPECT_EQ(Int("Users/2/Settings/RoomDim"), 0);
    EXPECT_EQ(Int("Users/3000/Settings/RoomDim"), -12);
    EXPECT_EQ(Int("Users/1/FlexList/1"), 3);
    EXPECT_EQ(Int("Users/1/DeviceProfiles/PSZ/ButtonFunctions/2/18"), -100);
    EXPECT_EQ(Int("Users/1/DeviceProfiles/TWC/ButtonFunctions/1/1"), 2);
    EXPECT_TRUE(Node("Users/1/DeviceProfiles/BPY/AudioProfile/1/Gain")->IsUnassigned());
    EXPECT_FALSE(Node("Users/1/DeviceProfiles/BPY/AudioProfile/1/Source")->IsUnassigned());
    // The channels above 32 need a larger Mode: the smallest that holds them.
    EXPECT_EQ(Int("Users/3/Mode"), 3);
    EXPECT_EQ(Int("Users/3/Channels/100/Assign"), 9);
    // The line in/out user, its node taken back from its channels and profile.
    EXPECT_EQ(Int("Users/4/Mode"), -1);
    EXPECT_EQ(Int("Users/4/DeviceProfiles/BPZ/DeviceSettings/Flip"), 1);
    EXPECT_EQ(Int("Users/4/LineInOut/Input/Assign"), 7);
    EXPECT_EQ(Int("Users/4/LineInOut/Output/Assign"), 9);
    EXPECT_EQ(Int("Users/4/LineInOut/Input/Gain"), 12);
    EXPECT_EQ(Int("Users/4/LineInOut/Output/Loopback"), -40);
    // A name that another member holds already stays what the devices show.
    EXPECT_EQ(Node("Users/17/Name")->Value(), "Anna 17");
    EXPECT_EQ(Node("Users/17/DisplayName")->Value(), "Anna");
    EXPECT_EQ(Node("Groups/5/DisplayName")->Value(), "Same");
    EXPECT_EQ(Node("Scripts/1/Name")->Value(), "Door");

    // Changing the line in/out node afterwards keeps the loaded values.
    Update(R"({"Users":{"4":{"LineInOut":{"Output":{"Limiter":-10}}}}})");
    EXPECT_EQ(Int("Users/4/Channels/2/Assign"), 9);
    EXPECT_EQ(Int("Users/4/DeviceProfiles/LineInOut/AudioProfile/1/Gain"), 12);

    // The same image with a spoiled digest is refused.
    Bytes spoiled = image;
    spoiled[kBinaryHeaderSize + 5] ^= 0x01;
    EXPECT_FALSE(config->SetConfigBinaryData(spoiled.data(), size));
    EXPECT_EQ(OwnImage(), image);
    EXPECT_TRUE(config->SetConfigBinaryData(image.data(), size));
}

TEST_F(ConfigImage, SpoiledRecordsLoadWithoutHarm) {
    BuildFullConfiguration();
    const Bytes image = Compile();
    const unsigned size = static_cast<unsigned>(image.size());
    // Every byte of the first section in turn, at a stride, changed in a few
    // ways; also the image cut short at those points.
    std::mt19937 random(7);
    for (unsigned at = kBinaryHeaderSize; at < size; at += 1 + random() % 61) {
        for (unsigned char flip : {0x01, 0xFF}) {
            Bytes spoiled = image;
            spoiled[at] ^= flip;
            config->LoadBinary(spoiled.data(), size);
            config->UpdateBinary(nullptr, true);
        }
        config->LoadBinary(image.data(), at);
    }
    ASSERT_EQ(config->LoadBinary(image.data(), size), size);
    config->UpdateBinary(nullptr, true);
    EXPECT_EQ(OwnImage(), image);
}

// ---------------------------------------------------------------- records

TEST_F(ConfigImage, UsersWithEqualChannelsShareTheirPooledRecords) {
    config->CreateNew("Show", 0, "", "");
    Update(R"({"Users":{"1":{"Channels":{"1":{"Assign":12,"Level":-10,"Pan":1},"3":{"Assign":2}}},)"
           R"("2":{"Channels":{"1":{"Assign":12,"Level":-10,"Pan":1},"3":{"Assign":2}}},)"
           R"("3":{"Channels":{"3":{"Assign":12,"Level":-10,"Pan":1}}}}})");
    auto pools = Pools(Compile());
    const Records one = RecordsOf(RecordsOf(pools[1][1])[3]);
    const Records two = RecordsOf(RecordsOf(pools[1][2])[3]);
    const Records three = RecordsOf(RecordsOf(pools[1][3])[3]);
    EXPECT_EQ(one, two);
    // A channel without "Assign" has no entry.
    EXPECT_EQ(one.size(), 2u);
    EXPECT_EQ(one.count(2), 0u);
    EXPECT_EQ(IntOf(three.at(3)), IntOf(one.at(1)));
    EXPECT_EQ(pools[3].size(), 2u);
    // 12 in bits 0..11, Listen 1 in bit 13, TalkMode 3, Level -10 + 50 = 40, Pan 1, CallMode 3.
    EXPECT_EQ(pools[3].at(static_cast<unsigned>(IntOf(one.at(1)))), Bytes({0x0C, 0xE0, 0x68, 0x03}));
}

TEST_F(ConfigImage, SettingsRecordsHoldOnlyWhatDiffersFromTheirDefaults) {
    config->CreateNew("Show", 0, "", "");
    Update(R"({"Users":{)"
           R"("1":{"Settings":{"ActiveTime":5,"ToneLevel":-12,"ReplyMode":0,"RoomDim":0}},)"
           R"("2":{"Settings":{"RoomDim":0},"Security":{"MenuAccess":0}},)"
           R"("3":{},)"
           R"("4":{"Settings":{"ActiveTime":5,"ReplyMode":0,"RoomDim":0}}}})");
    auto pools = Pools(Compile());
    const Records one = RecordsOf(pools[1][1]);
    const Records two = RecordsOf(pools[1][2]);
    const Records three = RecordsOf(pools[1][3]);
    const Records four = RecordsOf(pools[1][4]);

    // Tag 9 would come before tag 4; here tags rise: 2 then 4.
    EXPECT_EQ(RecordsOf(pools[5].at(static_cast<unsigned>(IntOf(one.at(5))))), (Records{{2, {5}}, {4, {0}}}));
    EXPECT_EQ(four.at(5), one.at(5));
    // Every value at its record default (RoomDim 0): no settings record.
    EXPECT_EQ(two.count(5), 0u);
    EXPECT_EQ(RecordsOf(pools[6].at(static_cast<unsigned>(IntOf(two.at(6))))), (Records{{3, {0}}}));
    EXPECT_EQ(one.count(6), 0u);
    // A new user's RoomDim is -12, which the record carries.
    EXPECT_EQ(RecordsOf(pools[5].at(static_cast<unsigned>(IntOf(three.at(5))))),
              (Records{{13, {static_cast<unsigned char>(-12)}}}));
}

TEST_F(ConfigImage, TextDataOfGroupsRoomsAndUsers) {
    config->CreateNew("Show", 0, "", "");
    Update(R"({"Groups":{"3":{"Color":3,"DisplayName":"Front"},"9":{"Name":"Nine"}},)"
           R"("Rooms":{"2":{"Name":"Hall","Color":15}},)"
           R"("Users":{"7":{"Name":"Stage","Color":5,"Security":{"Pincode":"12"}}}})");
    const Bytes image = Compile();
    const Records first = FirstSection(image);
    const Records groups = RecordsOf(first.at(2));
    EXPECT_EQ(RecordsOf(groups.at(3)), (Records{{1, Bytes{0x13, 'F', 'r', 'o', 'n', 't'}}}));
    EXPECT_EQ(RecordsOf(groups.at(9)), (Records{{1, TextBytes("Nine")}}));
    EXPECT_EQ(RecordsOf(RecordsOf(first.at(4)).at(2)), (Records{{1, Bytes{31, 'H', 'a', 'l', 'l'}}}));
    const Records user = RecordsOf(Pools(image)[1].at(7));
    EXPECT_EQ(user.at(1), (Bytes{21, 'S', 't', 'a', 'g', 'e'}));
    EXPECT_EQ(IntOf(user.at(2)), 12);
    // The settings record: the name, the identity and the time stamp.
    const Records settings = RecordsOf(first.at(1));
    EXPECT_EQ(settings.at(1), TextBytes("Show"));
    EXPECT_EQ(static_cast<std::uint32_t>(IntOf(settings.at(3))), config->BinaryInfo().timeStamp);
}

// The name follows the rule of every text of the image; whatever the name,
// the settings after it are all there.
TEST_F(ConfigImage, TheSettingsRecordLeavesOutANameTooLongAndKeepsTheRest) {
    struct Case {
        size_t length;
        bool nameWritten;
    } cases[] = {
        {400, true}, {401, false}, {1100000, false},  // longer than the whole image
    };
    for (const Case& c : cases) {
        config->CreateNew("Show", 48000, "cfg", "adm");
        const std::string name(c.length, 'n');
        config->Settings()->FindChildByKey("Name")->SetString(name.c_str());
        const Records settings = RecordsOf(FirstSection(Compile()).at(1));
        std::vector<unsigned> tags;
        for (const auto& [tag, data] : settings) tags.push_back(tag);
        std::vector<unsigned> expected = {2, 3, 4, 5, 6, 7, 8, 9};
        if (c.nameWritten) expected.insert(expected.begin(), 1);
        EXPECT_EQ(tags, expected) << c.length;
        if (c.nameWritten) {
            EXPECT_EQ(settings.at(1), TextBytes(name));
        }
        EXPECT_EQ(IntOf(settings.at(4)), 48000) << c.length;
    }
}

TEST_F(ConfigImage, ALineInOutUserCarriesItsModeChannelsAndProfilesOnly) {
    config->CreateNew("Show", 0, "", "");
    Update(R"({"Users":{"4":{"Mode":-1,"Security":{"Pincode":"7"},"Settings":{"ToneLevel":0}}}})");
    Update(R"({"Users":{"4":{"LineInOut":{"Input":{"Assign":7,"Gain":12}}}}})");
    const Records user = RecordsOf(Pools(Compile())[1].at(4));
    std::vector<unsigned> tags;
    for (const auto& [tag, data] : user) tags.push_back(tag);
    EXPECT_EQ(tags, (std::vector<unsigned>{1, 2, 3, 7, 15}));
    EXPECT_EQ(user.at(15), Bytes{0xFF});
    // The line in/out profile, type 12, with its audio profile.
    const Records profiles = RecordsOf(user.at(7));
    ASSERT_EQ(profiles.count(12), 1u);
    EXPECT_EQ(RecordsOf(profiles.at(12)).count(9), 1u);
}

TEST_F(ConfigImage, ProfilesWithoutAssignedValuesPoolNothing) {
    config->CreateNew("Show", 0, "", "");
    Update(R"({"Users":{"1":{"DeviceProfiles":{"BPZ":{"DeviceSettings":{"Buzzer":1}},"MRK":{}}}}})");
    auto pools = Pools(Compile());
    const Records profiles = RecordsOf(RecordsOf(pools[1].at(1)).at(7));
    EXPECT_EQ(RecordsOf(profiles.at(1)), (Records{{8, {1}}}));
    EXPECT_TRUE(profiles.at(7).empty());
    // Buzzer is DeviceSettings address 6: tag 7.
    EXPECT_EQ(RecordsOf(pools[8].at(1)), (Records{{7, {1}}}));
    EXPECT_EQ(pools.count(9), 0u);
}

TEST_F(ConfigImage, GivesNoPieceAtTheEndOfTheImage) {
    config->CreateNew("Show", 0, "", "");
    const Bytes image = Compile();
    unsigned char piece[64];
    const unsigned length = static_cast<unsigned>(image.size());
    EXPECT_EQ(config->GetConfigBinaryData(length, piece, 64), 0);
    EXPECT_EQ(config->GetConfigBinaryData(length - 1, piece, 64), 1);
}

// Users with long names, enough for an image the devices cannot fetch.
std::string ManyNamedUsers(unsigned count) {
    std::string json = "{\"Users\":{";
    for (unsigned user = 1; user <= count; ++user) {
        if (user > 1) json += ",";
        const std::string number = std::to_string(user);
        json += "\"" + number + "\":{\"Name\":\"" + std::string(58, 'u') + number + "\"}";
    }
    return json + "}}";
}

TEST_F(ConfigImage, AnImageTooLargeForTheDevicesIsReportedWithItsSize) {
    config->CreateNew("Show", 0, "", "");
    Compile();
    EXPECT_TRUE(Errors().empty());

    Update(ManyNamedUsers(3000));
    const Bytes image = Compile();
    ASSERT_GT(image.size(), kBinaryMaxServedLength);
    EXPECT_EQ(Errors(), std::vector<std::string>{"{\"errorCode\":1004,\"path\":\"Binary\",\"msg\":\"Binary image too "
                                                 "large for the devices (" +
                                                 std::to_string(image.size()) + " bytes)\"}"});
    // The devices are still offered nothing.
    EXPECT_EQ(config->GetConfigBinaryData(0, nullptr, 0), 0);
    // Images compiled only to compare with the one sent say nothing.
    OV5binaryInfo scratch;
    config->UpdateBinary(&scratch, false);
    EXPECT_EQ(Errors().size(), 1u);
}

}  // namespace
