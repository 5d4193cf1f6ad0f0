// The device list: creation by type, the ids that never make a device,
// creation and updates from JSON, and what the configuration asks of it.
#include <gtest/gtest.h>

#include <string>

#include "DeviceFixture.h"
#include "FakeDeviceCarrier.h"
#include "OV5deviceTypes.h"
#include "OVtlv.h"
#include "jsValues.h"

namespace {

// Adds two helpers to the device fixture: one feeds a JSON text to the list's AddFromJson, the
// other reads back which devices the list now holds.
class DevicesTest : public DeviceFixture {
protected:
    // A parse failure is reported along with the text, but the test goes on: AddFromJson still
    // gets the handler.
    OV5device* FromJson(const char* json) {
        jsonHandler handler;
        EXPECT_EQ(handler.Parse(json), 0) << json;
        return Devices().AddFromJson(handler);
    }
    // Collects, in child order, the keys of children that cast to OV5device and are not deleted.
    // Structural children such as keys or badge are left out, and so are softly deleted devices,
    // so the result shows only live devices.
    std::vector<std::string> DeviceKeys() {
        std::vector<std::string> keys;
        for (jsObject* child = Devices().GetFirstChild(); child; child = child->GetNext())
            if (jsCast<OV5device>(child) != nullptr && !child->IsDeleted()) keys.push_back(child->GetKey());
        return keys;
    }
};

TEST_F(DevicesTest, EveryTypeOfTheTableCreatesItsModel) {
    struct Case {
        unsigned type;
        int deviceType;
        const char* typeName;
    };
    // type is the number passed to CreateDeviceByType and deviceType is what the device reports
    // afterwards. The two differ only for 4353, which is created as the 644 model and has that
    // model's name.
    const Case cases[] = {
        {257, 257, "Beltpack Y"},
        {258, 258, "Beltpack Z"},
        {259, 259, "Beltpack Z field"},
        {321, 321, "Wireless beltpack Z"},
        {325, 325, "Wireless beltpack N CBRS"},
        {326, 326, "Wireless beltpack N CBRS field"},
        {385, 385, "Legacy wallpanel speaker"},
        {386, 386, "Legacy wallpanel headset"},
        {387, 387, "Legacy wallpanel no audio"},
        {388, 388, "Wallpanel Z"},
        {513, 513, "Polystation desk-station 8"},
        {514, 514, "Polystation rack-station 12"},
        {515, 515, "Polystation desk-station 16"},
        {516, 516, "Polystation desk-station 24"},
        {518, 518, "Polystation Z"},
        {520, 520, "Polystation Z desk"},
        {644, 644, "Twin console"},
        {769, 769, "Legacy 4 wire interface"},
        {770, 770, "Legacy 2 wire interface"},
        {771, 771, "Legacy bridge"},
        {772, 772, "Interface Z LCD"},
        {773, 773, "Interface Z TFT"},
        {774, 774, "Bridge Z LCD"},
        {775, 775, "Bridge Z TFT"},
        {776, 776, "Tetra 4 wire interface"},
        {777, 777, "Dante Interface"},
        {897, 897, "Marker"},
        {898, 898, "Antenna"},
        {899, 899, "Micro radio interface"},
        {900, 900, "Micro 4 wire interface"},
        {901, 901, "Micro 2 wire interface"},
        {902, 902, "Micro Bridge 8 N"},
        // The twin console's second number reads as its first.
        {4353, 644, "Twin console"},
        {8835, 8835, "Remote Twin console"},
        {8969, 8969, "Remote Dante port"},
        {9092, 9092, "Remote 4-wire port"},
        {9093, 9093, "Remote 2-wire port"},
    };
    // Ids start at 1 and rise by one for each case, so every device has an id of its own and can
    // be looked up again by it.
    unsigned id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        OV5device* device = Devices().CreateDeviceByType(c.type, id, nullptr);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->GetParent(), &Devices());
        EXPECT_EQ(device->DeviceType(), c.deviceType);
        EXPECT_STREQ(device->TypeNameText(), c.typeName);
        EXPECT_TRUE(device->IsInitialized());
        // Creation also registers the device under its id, so FindDeviceByDeviceId returns this
        // same object.
        EXPECT_EQ(Devices().FindDeviceByDeviceId(id), device);
        ++id;
    }
    // The registry must hold exactly as many entries as this list has cases, so a type added to
    // the table without a case here fails the test.
    EXPECT_EQ(OV5deviceTypeTable().size(), std::size(cases));
}

TEST_F(DevicesTest, UnknownTypesAndUnusableIdsCreateNothing) {
    // Device 0x10 is made first so that the last case asks for an id a device already has.
    ASSERT_NE(Create(0x10), nullptr);
    struct Case {
        unsigned type;
        unsigned id;
    };
    // The first five cases use an unregistered type with an unused id. The last three use a valid
    // type with id 0, id 0xFFFFFFFF and the taken id 0x10.
    const Case cases[] = {
        // types the registry has no entry for, port types included
        {517, 0x20},
        {519, 0x20},
        {322, 0x20},
        {0, 0x20},
        {66305, 0x20},
        // ids: the network item itself, the end of a part list, one a device has
        {257, 0},
        {257, 0xFFFFFFFF},
        {257, 0x10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.id));
        EXPECT_EQ(Devices().CreateDeviceByType(c.type, c.id, nullptr), nullptr);
    }
    // Only the first device remains: no refused case leaves a child behind, and the duplicate id
    // did not replace device 0x10.
    EXPECT_EQ(DeviceKeys(), std::vector<std::string>{"00000010"});
}

TEST_F(DevicesTest, NameDataNamesAllButTheRemotePorts) {
    unsigned char buffer[32] = {};
    // Builds the name data in a zeroed 32-byte buffer: one block with tag 3 holding the four bytes
    // of Desk, followed by an end marker.
    OVtlv tlv(buffer, sizeof buffer, true);
    ASSERT_TRUE(tlv.WriteBlock(3, reinterpret_cast<const unsigned char*>("Desk"), 4));
    ASSERT_TRUE(tlv.WriteEnd());
    // The reader covers only the bytes written, up to the writer's Position().
    OVtlv reader(buffer, tlv.Position());
    EXPECT_EQ(Devices().CreateDeviceByType(257, 1, &reader)->NameText(), "Desk");
    // The same reader is passed again, and the second device still gets the name Desk.
    EXPECT_EQ(Devices().CreateDeviceByType(644, 2, &reader)->NameText(), "Desk");
    // The remote port type does not take the name. It gets the default instead: Device followed by
    // its id as eight hexadecimal digits.
    EXPECT_EQ(Devices().CreateDeviceByType(9092, 3, &reader)->NameText(), "Device 00000003");
}

TEST_F(DevicesTest, AddFromJsonNeedsAHexadecimalIdAndANumericType) {
    struct Case {
        const char* json;
        const char* created;  // key, or null
    };
    // The key is myId as eight upper-case hexadecimal digits, so "2b" becomes 0000002B, and extra
    // members such as Name do not stop creation. Each null case is refused: no type, type 0, id 0,
    // a string type, a fractional type, a numeric id, non-hex digits, an id above 32 bits, an
    // unregistered type, a negative type, and an array instead of an object.
    const Case cases[] = {
        {R"({"myId":"0000002A","deviceType":257})", "0000002A"},
        {R"({"deviceType":258,"myId":"2b","Name":"x"})", "0000002B"},
        {R"({"myId":"0000002C"})", nullptr},
        {R"({"myId":"0000002C","deviceType":0})", nullptr},
        {R"({"myId":"00000000","deviceType":257})", nullptr},
        {R"({"myId":"0000002C","deviceType":"257"})", nullptr},
        {R"({"myId":"0000002C","deviceType":257.5})", nullptr},
        {R"({"myId":44,"deviceType":257})", nullptr},
        {R"({"myId":"zz","deviceType":257})", nullptr},
        {R"({"myId":"1000000000","deviceType":257})", nullptr},
        {R"({"myId":"0000002C","deviceType":517})", nullptr},
        {R"({"myId":"0000002C","deviceType":-1})", nullptr},
        {R"([1,2])", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        OV5device* device = FromJson(c.json);
        if (c.created == nullptr) {
            EXPECT_EQ(device, nullptr);
        } else {
            ASSERT_NE(device, nullptr);
            EXPECT_STREQ(device->GetKey(), c.created);
        }
    }
    // Only the two accepted cases left devices in the list, in the order they were added.
    EXPECT_EQ(DeviceKeys(), (std::vector<std::string>{"0000002A", "0000002B"}));
}

TEST_F(DevicesTest, UpdateFromJsonDeletesUpdatesAndCreatesOnlyForAMasterOrALoad) {
    Create(0x10);
    Create(0x11);

    // One update does three things: null deletes 10, an object renames 11, and a full new member
    // arrives for 12. With neither following nor loading set, 12 is not created.
    Update(
        R"({"Devices":{"00000010":null,"00000011":{"Name":"Renamed"},"00000012":{"myId":"00000012","deviceType":257}}})");
    EXPECT_EQ(DeviceKeys(), std::vector<std::string>{"00000011"});
    EXPECT_EQ(Devices().FindDeviceByDeviceId(0x11)->NameText(), "Renamed");

    // While following, members the list does not yet have are created from their myId and
    // deviceType, and then take the rest of the member, such as Name.
    config->following = true;
    Update(R"({"Devices":{"00000012":{"myId":"00000012","deviceType":258,"Name":"From master"}}})");
    ASSERT_NE(Devices().FindDeviceByDeviceId(0x12), nullptr);
    EXPECT_EQ(Devices().FindDeviceByDeviceId(0x12)->NameText(), "From master");
    EXPECT_EQ(Devices().FindDeviceByDeviceId(0x12)->DeviceType(), 258);

    // A member whose key is not its "myId" creates nothing, nor do the ids that name no device.
    Update(R"({"Devices":{"00000099":{"myId":"00000013","deviceType":257}}})");
    Update(R"({"Devices":{"00000000":{"myId":"00000000","deviceType":257}}})");
    Update(R"({"Devices":{"FFFFFFFF":{"myId":"FFFFFFFF","deviceType":257}}})");
    // Structural children are not devices.
    Update(R"({"Devices":{"keys":null,"badge":null}})");
    // None of the four updates above added a device, and the null for keys or badge removed
    // neither child.
    EXPECT_EQ(DeviceKeys(), (std::vector<std::string>{"00000011", "00000012"}));
    EXPECT_FALSE(Node("Devices/keys")->IsEmpty());
    EXPECT_FALSE(Node("Devices/badge")->IsEmpty());

    // A whole configuration being loaded brings its devices back with their
    // settings, not heard whatever the file says of their link.
    config->following = false;
    // loading is set only around this one update, so the flag affects nothing that comes after it.
    config->loading = true;
    Update(R"({"Devices":{"00000013":{"myId":"00000013","deviceType":258,"Name":"Saved","badge":0}}})");
    config->loading = false;
    OV5device* saved = Devices().FindDeviceByDeviceId(0x13);
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->NameText(), "Saved");
    // The file's badge of 0 is not kept: a device restored by a load is marked kBadgeGone until it
    // is heard.
    EXPECT_EQ(saved->Badge()->Get(), OV5device::kBadgeGone);
    EXPECT_TRUE(saved->HasSavedSettings());
    // Only a device brought in by a load has saved settings; device 11, created earlier, has none.
    EXPECT_FALSE(Devices().FindDeviceByDeviceId(0x11)->HasSavedSettings());
}

TEST_F(DevicesTest, AReportedDeviceOfAnotherModelReplacesTheOneUnderItsIdKeepingItsName) {
    struct Case {
        unsigned saved;
        unsigned reported;
        int type;  // of the device afterwards
    };
    // Same model (4353 is a 644), another plain model, another multi-port model, a type nothing is made for.
    const Case cases[] = {{644, 4353, 644}, {257, 258, 258}, {769, 770, 770}, {257, 7777, 257}};
    unsigned id = 0x100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reported);
        // Each case has its own id, 0x200 to 0x500, so devices from earlier cases stay in the list
        // and are checked again by the loop below.
        id += 0x100;
        OV5device* before = Devices().CreateDeviceByType(c.saved, id, nullptr);
        ASSERT_NE(before, nullptr);
        before->SetName("Desk");
        OV5device* after = Devices().TakeReportedDevice(c.reported, id, nullptr);
        ASSERT_NE(after, nullptr);
        // The same object comes back only when the model stays the saved one. That happens for
        // 4353 on a 644 and for 7777, which makes nothing. In the other cases a new object takes
        // the place of the old one.
        EXPECT_EQ(after == before, c.type == static_cast<int>(c.saved));
        EXPECT_EQ(after->DeviceType(), c.type);
        // A replacement inherits the name set on the device it replaced.
        EXPECT_EQ(after->NameText(), "Desk");
        EXPECT_EQ(Node(("Devices/" + OV5device::CreateKey(id)).c_str()), after) << "found by its key";
        // Every live device must still be found under its own key, so a replacement leaves no
        // stale entry in the key lookup.
        for (jsObject* child = Devices().GetFirstChild(); child; child = child->GetNext()) {
            OV5device* device = jsCast<OV5device>(child);
            if (device == nullptr || device->IsDeleted()) continue;
            EXPECT_EQ(Node(("Devices/" + std::string(device->GetKey())).c_str()), device) << device->GetKey();
        }
    }
    // With no saved device under the id and a type that makes nothing, the result is null.
    EXPECT_EQ(Devices().TakeReportedDevice(7777, 0x9999, nullptr), nullptr) << "nothing made, nothing saved";
}

TEST_F(DevicesTest, TestDevicesAreOneOfMostModelsAndMakeUpTheirLevels) {
    const std::pair<unsigned, int> expected[] = {
        {17, 258},  {23, 259},  {4625, 321}, {18, 518},   {19, 513},   {20, 514},    {21, 515},     {22, 516},
        {337, 257}, {338, 776}, {339, 897},  {340, 901},  {341, 900},  {342, 899},   {326, 772},    {327, 769},
        {328, 770}, {329, 386}, {330, 388},  {331, 777},  {343, 258},  {344, 258},   {345, 258},    {346, 258},
        {347, 518}, {348, 518}, {349, 773},  {8193, 902}, {8194, 775}, {12291, 644}, {12292, 8835},
    };
    // CreateDummyDevices returns how many devices it made, one for each expected pair.
    EXPECT_EQ(Devices().CreateDummyDevices(), static_cast<int>(std::size(expected)));
    for (const auto& [id, type] : expected) {
        SCOPED_TRACE(id);
        OV5device* device = Devices().FindDeviceByDeviceId(id);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->DeviceType(), type);
    }
    // Ports come with their devices: 2 + 2 + 3 + 4 + 4 + 3 + 2.
    EXPECT_EQ(DeviceKeys().size(), std::size(expected) + 20);
    // A second call makes nothing new.
    EXPECT_EQ(Devices().CreateDummyDevices(), 0);

    // Test device users are heard once they made up their first level.
    OV5device* beltpack = Devices().FindDeviceByDeviceId(17);
    // A test device is not detected until its timer has run once; OnDeviceTimer(100) makes it
    // detected.
    EXPECT_FALSE(beltpack->IsDetected());
    beltpack->OnDeviceTimer(100);
    EXPECT_TRUE(beltpack->IsDetected());
}

}  // namespace
