// Device families: the node shape each type creates, multi-port devices with
// their port ids, names and combined badges, bridges and their ports,
// Polystation companions, profile following, the antenna, and what goes with
// a device when it is deleted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DeviceFixture.h"
#include "FakeDeviceCarrier.h"
#include "OV5deviceFamilies.h"
#include "OV5audioLevels.h"
#include "OV5deviceTypes.h"
#include "OV5userDeviceProfiles.h"
#include "OV5userLineInOut.h"
#include "OV5userScript.h"
#include "OV5users.h"
#include "OVtlv.h"
#include "jsValues.h"

namespace {

class DeviceFamiliesTest : public DeviceFixture {
protected:
    OV5device* CreateType(unsigned type, unsigned id, OVtlv* nameData = nullptr) {
        return Devices().CreateDeviceByType(type, id, nameData);
    }
    std::vector<std::string> DeviceKeys() {
        std::vector<std::string> keys;
        for (jsObject* child = Devices().GetFirstChild(); child; child = child->GetNext())
            if (jsCast<OV5device>(child) != nullptr && !child->IsDeleted()) keys.push_back(child->GetKey());
        return keys;
    }
    static void Tick(OV5device* device, unsigned ms) { device->OnDeviceTimer(ms); }
};

// Name data with a name (tag 3) and, optionally, a companion id (tag 21) and
// port ids (tag 22, a nested record per port).
class NameData {
public:
    NameData& Name(const std::string& name) {
        EXPECT_TRUE(m_Writer.WriteBlock(3, reinterpret_cast<const unsigned char*>(name.data()),
                                        static_cast<unsigned>(name.size())));
        return *this;
    }
    NameData& Companion(int id) {
        EXPECT_TRUE(m_Writer.WriteInt(21, id));
        return *this;
    }
    NameData& PortIds(std::initializer_list<std::pair<unsigned, int>> ids) {
        {
            OVtlv ports(22, &m_Writer);
            for (const auto& [port, id] : ids) EXPECT_TRUE(ports.WriteInt(port, id));
        }
        return *this;
    }
    OVtlv* Get() {
        EXPECT_TRUE(m_Writer.WriteEnd());
        m_Reader = std::make_unique<OVtlv>(m_Buffer, m_Writer.Position());
        return m_Reader.get();
    }

private:
    unsigned char m_Buffer[256] = {};
    OVtlv m_Writer{m_Buffer, sizeof m_Buffer, true};
    std::unique_ptr<OVtlv> m_Reader;
};

TEST_F(DeviceFamiliesTest, EachTypeCreatesItsNodeShape) {
    enum : unsigned { kLine = 1, kExt = 2, kMulti = 4, kBridge = 8 };
    struct Case {
        unsigned type;
        unsigned channels;  // 0: not a device user
        int profile;        // type of the "DeviceProfile" (0: none, -1: the settings section of a multi-port device)
        std::vector<const char*> extras;
        unsigned traits;
        unsigned mask;
    };
    const Case cases[] = {
        {257, 32, kProfileBPY, {}, 0, 5},
        {258, 32, kProfileBPZ, {}, 0, 5},
        {259, 32, kProfileBPZ, {}, 0, 5},
        {321, 32, kProfileBPZ, {"Battery", "Wireless"}, 0, 5},
        {325, 32, kProfileBPZ, {"Battery", "Wireless"}, 0, 5},
        {326, 32, kProfileBPZ, {"Battery", "Wireless"}, 0, 5},
        {385, 32, kProfileWP, {}, 0, 5},
        {386, 32, kProfileWP, {}, 0, 5},
        {387, 32, kProfileWP, {}, 0, 5},
        {388, 32, kProfileWPZ, {}, 0, 5},
        {513, 32, kProfilePSD, {}, 0, 5},
        {514, 32, kProfilePSD, {}, 0, 5},
        {515, 32, kProfilePSD, {}, 0, 5},
        {516, 32, kProfilePSD, {}, 0, 5},
        {518, 248, kProfilePSZ, {}, kExt, 5},
        {520, 248, kProfilePSZ, {}, kExt, 5},
        {644, 0, -1, {"children", "audioLevel"}, kMulti, 5},
        {769, 0, -1, {"children", "audioLevel"}, kMulti, 5},
        {770, 0, -1, {"children", "audioLevel"}, kMulti, 5},
        {771, 0, -1, {"BridgePorts", "children", "audioLevel"}, kBridge, 5},
        {772, 0, -1, {"children", "audioLevel"}, kMulti, 5},
        {773, 0, -1, {"children", "audioLevel"}, kMulti, 5},
        {774, 0, -1, {"BridgePorts", "children", "audioLevel"}, kBridge, 5},
        {775, 0, -1, {"BridgePorts", "children", "audioLevel"}, kBridge, 5},
        {776, 0, -1, {"children", "audioLevel"}, kMulti, 5},
        {777, 0, -1, {"children", "audioLevel"}, kMulti, 5},
        {897, 32, kProfileMRK, {}, 0, 5},
        {898, 0, 0, {"Dect"}, 0, 0},
        {899, 32, kProfileRDZ, {}, 0, 5},
        {900, 32, kProfile4WR, {}, kLine, 5},
        {901, 32, kProfile2WR, {}, 0, 5},
        {902, 0, -1, {"BridgePorts", "children", "audioLevel"}, kBridge, 5},
        {4353, 0, -1, {"children", "audioLevel"}, kMulti, 5},
        {8835, 32, kProfileTWC, {}, 0, 5},
        {8969, 32, kProfile4WR, {}, kLine, 5},
        {9092, 32, kProfile4WR, {}, kLine, 5},
        {9093, 32, kProfile2WR, {}, 0, 5},
    };
    unsigned id = 0x100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        OV5device* device = CreateType(c.type, id++);
        ASSERT_NE(device, nullptr);
        auto* user = dynamic_cast<OV5deviceUser*>(device);
        EXPECT_EQ(user != nullptr, c.channels != 0);
        if (user != nullptr) {
            EXPECT_EQ(user->Channels()->Count(), c.channels);
        }
        jsObject* profile = device->FindChildByKey("DeviceProfile");
        if (c.profile > 0) {
            auto* typed = dynamic_cast<OV5userDeviceProfile*>(profile);
            ASSERT_NE(typed, nullptr);
            EXPECT_EQ(typed->Type(), c.profile);
        } else if (c.profile < 0) {
            EXPECT_EQ(profile->GetPropertyAddress(), 0x3000u);
            EXPECT_FALSE(profile->FindChildByKey("DeviceSettings/ScreenTime")->IsEmpty());
        } else {
            EXPECT_TRUE(profile->IsEmpty());
        }
        for (const char* extra : {"Battery", "Wireless", "BridgePorts", "children", "audioLevel", "Dect"}) {
            bool wanted = false;
            for (const char* e : c.extras) wanted = wanted || std::string(e) == extra;
            // Every device user has its own level.
            if (user != nullptr && std::string(extra) == "audioLevel") wanted = true;
            EXPECT_EQ(!device->FindChildByKey(extra)->IsEmpty(), wanted) << extra;
        }
        EXPECT_EQ(device->IsLineInOutDevice(), (c.traits & kLine) != 0);
        EXPECT_EQ(device->IsExtendable(), (c.traits & kExt) != 0);
        EXPECT_EQ(device->IsMultiDevice(), (c.traits & kMulti) != 0);
        EXPECT_EQ(device->IsBridgeDevice(), (c.traits & kBridge) != 0);
        EXPECT_EQ(device->GetMask(), c.mask);
    }
}

TEST_F(DeviceFamiliesTest, PortsGetTheirIdsNamesAndParent) {
    OV5device* tetra = CreateType(776, 5);
    ASSERT_NE(tetra, nullptr);
    EXPECT_EQ(DeviceKeys(), (std::vector<std::string>{"00000005", "01000005", "02000005", "03000005", "04000005"}));
    for (unsigned n = 1; n <= 4; ++n) {
        SCOPED_TRACE(n);
        OV5device* port = Devices().FindDeviceByDeviceId(5 + (n << 24));
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(port->DeviceType(), 66312);
        EXPECT_STREQ(port->TypeNameText(), "Tetra 4 wire interface");
        EXPECT_EQ(port->NameText(), "Device 00000005 - Port " + std::to_string(n));
        EXPECT_EQ(Json(port->FindChildByKey("parent"), 1),
                  R"("parent":{"id":"00000005","port":)" + std::to_string(n) + R"(,"deviceType":776})");
        EXPECT_EQ(port->GetMask(), 1u);
        EXPECT_EQ(port->ParentDevice(), tetra);
        EXPECT_TRUE(port->IsInitialized());
        EXPECT_EQ(tetra->FindChildByKey(("children/" + std::to_string(n) + "/id").c_str())->Value(), port->GetKey());
    }

    // Tag 22 gives port 2 of a twin console the id 7; a name longer than 32 characters is cut in the port names.
    NameData data;
    const std::string longName(40, 'n');
    OV5device* twin = CreateType(4353, 0x20, data.Name(longName).PortIds({{2, 7}}).Get());
    ASSERT_NE(twin, nullptr);
    EXPECT_EQ(twin->NameText(), longName);
    ASSERT_NE(Devices().FindDeviceByDeviceId(0x01000020), nullptr);
    OV5device* second = Devices().FindDeviceByDeviceId(7);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->DeviceType(), 262788);
    EXPECT_EQ(second->NameText(), std::string(32, 'n') + " - Port 2");
    EXPECT_EQ(Int("Devices/00000007/parent/deviceType"), 644);

    // A port's rename through its device reaches every port.
    twin->SetName("Desk");
    EXPECT_EQ(second->NameText(), "Desk - Port 2");
}

TEST_F(DeviceFamiliesTest, CombinedBadgeShowsTheWorstPortWhereTheFamilyHasOne) {
    OV5device* twin = CreateType(644, 0x20);
    OV5device* legacy = CreateType(769, 0x30);
    auto port = [&](unsigned device, unsigned n) { return Devices().FindDeviceByDeviceId(device + (n << 24)); };
    struct Step {
        int first, second, expected;
    };
    for (const Step& step : {Step{2, 0, 2}, Step{2, 1, 1}, Step{1, 2, 1}, Step{0, 0, 0}}) {
        SCOPED_TRACE(std::to_string(step.first) + "," + std::to_string(step.second));
        for (unsigned device : {0x20u, 0x30u}) {
            port(device, 1)->Badge()->SetInt(step.first);
            port(device, 2)->Badge()->SetInt(step.second);
        }
        // A port whose connection changes asks its device to look again.
        port(0x20, 1)->UpdateConnectionStatus();
        port(0x30, 1)->UpdateConnectionStatus();
        for (unsigned device : {0x20u, 0x30u}) {
            port(device, 1)->Badge()->SetInt(step.first);
            twin->CheckChildBadges();
            legacy->CheckChildBadges();
        }
        EXPECT_EQ(twin->Badge()->Get(), step.expected);
        EXPECT_EQ(legacy->Badge()->Get(), 0);
    }
}

TEST_F(DeviceFamiliesTest, PortsAndCompanionsGoWithTheirOwner) {
    CreateType(770, 0x40);
    NameData data;
    OV5device* station = CreateType(518, 0x50, data.Companion(0x99).Get());
    ASSERT_NE(station, nullptr);
    FakeDeviceCarrier carrier;
    Devices().FindDeviceByDeviceId(0x01000040)->SetCarrier(&carrier);
    EXPECT_EQ(DeviceKeys(), (std::vector<std::string>{"00000040", "01000040", "02000040", "00000050", "00000099"}));

    Update(R"({"Devices":{"00000040":null,"00000050":null}})");
    EXPECT_TRUE(DeviceKeys().empty());
    // A port that went with its device lets go of its carrier too.
    EXPECT_EQ(carrier.GetFirstRef(), nullptr);

    // A companion deleted on its own is no longer the station's to delete.
    NameData other;
    auto* second = static_cast<OV5devicePolystation*>(CreateType(520, 0x60, other.Companion(0x98).Get()));
    ASSERT_NE(second->Companion(), nullptr);
    Update(R"({"Devices":{"00000098":null}})");
    EXPECT_EQ(second->Companion(), nullptr);
    Update(R"({"Devices":{"00000060":null}})");
    EXPECT_TRUE(DeviceKeys().empty());
}

TEST_F(DeviceFamiliesTest, PolystationCompanions) {
    // A desk station always has one, as its child, with the next id unless tag 21 names another.
    OV5device* desk = CreateType(513, 0x10);
    jsObject* companion = desk->FindChildByKey("00000011");
    ASSERT_FALSE(companion->IsEmpty());
    EXPECT_EQ(companion->GetMask(), 0u);
    EXPECT_STREQ(static_cast<OV5device*>(companion)->TypeNameText(), "lineInOut");
    EXPECT_EQ(Json(desk, 1).find("lineInOut"), std::string::npos);
    // Its level reaches the station profile's line input, which knows the station as its owner.
    auto* lineInOut = static_cast<OV5userDeviceProfile*>(desk->FindChildByKey("DeviceProfile"))->LineInOut();
    ASSERT_NE(lineInOut, nullptr);
    EXPECT_EQ(lineInOut->ParentId(), "00000010");
    const unsigned before = lineInOut->InputAudioLevel()->Level();
    static_cast<OV5device*>(companion)->HandleAudioLevel(-6);
    EXPECT_GT(lineInOut->InputAudioLevel()->Level(), before);
    NameData named;
    EXPECT_FALSE(CreateType(514, 0x20, named.Companion(0x77).Get())->FindChildByKey("00000077")->IsEmpty());

    // A Polystation Z has one only when tag 21 names a non-zero id, and then beside it.
    CreateType(518, 0x30);
    NameData zero;
    CreateType(518, 0x40, zero.Companion(0).Get());
    EXPECT_EQ(DeviceKeys(), (std::vector<std::string>{"00000010", "00000020", "00000030", "00000040"}));
    NameData other;
    CreateType(520, 0x50, other.Companion(0x66).Get());
    EXPECT_EQ(DeviceKeys().back(), "00000066");
    EXPECT_EQ(Json(Node("Devices"), 1).find("00000066"), std::string::npos);
}

TEST_F(DeviceFamiliesTest, BridgePortsLinkTheirDevicesAndDropThemWhenTheBridgeIsGone) {
    OV5device* bridge = CreateType(775, 0x2002);
    OV5device* behind = CreateType(258, 0x30);
    // Ports report while the bridge is connected; the devices behind it are connected too.
    Connect(bridge);
    behind->HandleAudioLevel(-10);
    Connect(behind);
    // Port 1 reports device 0x30 (address 0x2000 + 10), port 2 reports 0x31, which does not exist yet.
    bridge->OnPropertyReceived(0x200A, 0x30, nullptr);
    bridge->OnPropertyReceived(0x202A, 0x31, nullptr);
    EXPECT_EQ(Json(behind->FindChildByKey("bridgeConnection"), 1),
              R"("bridgeConnection":{"id":"00002002","port":1,"deviceType":775})");

    OV5device* later = CreateType(258, 0x31);
    later->HandleAudioLevel(-10);
    Connect(later);
    EXPECT_TRUE(later->FindChildByKey("bridgeConnection")->IsEmpty());
    Tick(bridge, 2000);
    EXPECT_TRUE(later->FindChildByKey("bridgeConnection")->IsEmpty());
    Tick(bridge, 1);
    EXPECT_EQ(Int("Devices/00000031/bridgeConnection/port"), 2);

    // The bridge goes: its ports report nothing and the devices behind it lose their connection.
    Tick(bridge, OV5device::kAliveMs);
    EXPECT_EQ(Int("Devices/00002002/BridgePorts/1/deviceId"), 0);
    EXPECT_EQ(Int("Devices/00002002/BridgePorts/2/deviceId"), 0);
    EXPECT_TRUE(behind->FindChildByKey("bridgeConnection")->IsEmpty());
    EXPECT_TRUE(later->FindChildByKey("bridgeConnection")->IsEmpty());
}

TEST_F(DeviceFamiliesTest, ProfilesFollowTheUsersProfileOfTheirType) {
    Update(R"({"Users":{"6":{"Mode":-1},"7":{}}})");
    OV5user* lineUser = jsCast<OV5user>(Node("Users/6"));
    OV5user* plainUser = jsCast<OV5user>(Node("Users/7"));
    CreateType(769, 0x10);  // legacy 4 wire: its ports follow the four-wire profile whatever the mode
    CreateType(772, 0x20);  // Interface Z: its four-wire ports follow the line-in/out profile of such a user
    CreateType(901, 0x30);
    Update(R"({"Devices":{"01000010":{"UserId":1030},"01000020":{"UserId":1030},"00000030":{"UserId":1031}}})");
    auto followed = [&](const char* key) {
        return Node(("Devices/" + std::string(key) + "/DeviceProfile").c_str())->GetFollowRef().Get();
    };
    EXPECT_EQ(followed("01000010"), lineUser->FindDeviceProfile(kProfile4WR));
    EXPECT_EQ(followed("01000020"), lineUser->FindDeviceProfile(kProfileLineInOut));
    EXPECT_EQ(followed("00000030"), plainUser->FindDeviceProfile(kProfile2WR));
    // The Micro interfaces' own settings: no counterpart in the user's profile.
    for (const char* key : {"ScreenTime", "LedIntensity", "LedTime"})
        EXPECT_FALSE(Node(("Devices/00000030/DeviceProfile/DeviceSettings/" + std::string(key)).c_str())->IsEmpty());
    EXPECT_EQ(Node("Devices/00000030/DeviceProfile/DeviceSettings/LedTime")->GetPropertyAddress(), 0x3000u + 17);

    Update(R"({"Devices":{"00000030":{"UserId":0}}})");
    EXPECT_EQ(followed("00000030"), nullptr);
}

TEST_F(DeviceFamiliesTest, AntennaIsHiddenAndAnswersNoRequests) {
    Update(R"({"Groups":{"1":{},"2":{}}})");
    OV5device* antenna = CreateType(898, 0x70);
    EXPECT_EQ(Json(Node("Devices"), 1).find("00000070"), std::string::npos);
    antenna->OnCommandReceived(0x1000, nullptr, 0);
    antenna->OnCommandReceived(0x0001, nullptr, 0);
    EXPECT_EQ(antenna->Stream().Length(), 0u);
}

}  // namespace
