// The device base: identity and children, names from name data, flagging of
// changed properties and their encoding, received properties, the carrier
// and the bridge connection.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "DeviceFixture.h"
#include "FakeDeviceCarrier.h"
#include "OV5userScript.h"
#include "OVtlv.h"
#include "jsValues.h"

namespace {

class DeviceTest : public DeviceFixture {};

TEST_F(DeviceTest, NewDeviceHasItsIdentityChildrenMasksAndAddresses) {
    OV5device* device = Create(0x1A);
    ASSERT_NE(device, nullptr);
    // The key is the id as eight upper-case hex digits, zero-padded on the left, so 0x1A becomes
    // "0000001A" and 0xDEADBEEF stays "DEADBEEF".
    EXPECT_STREQ(device->GetKey(), "0000001A");
    EXPECT_EQ(device->GetTypeName(), _jsTYPE_OV5device);
    EXPECT_EQ(OV5device::CreateKey(0xDEADBEEF), "DEADBEEF");

    struct Child {
        const char* key;
        std::string value;
        unsigned mask;
        unsigned address;
    };
    // The children are listed in the exact order the device keeps them, because the loop below
    // walks them one by one with GetNext.
    const Child children[] = {
        {"myId", "0000001A", 1, kNoPropertyAddress},
        {"Name", "Device 0000001A", 5, kNoPropertyAddress},
        {"Mode", "0", 1, 0x20F},
        {"badge", "0", 5, kNoPropertyAddress},
        {"status", "0", 1, kNoPropertyAddress},
        {"deviceType", "257", 5, kNoPropertyAddress},
        {"typeName", "Beltpack Y", 1, kNoPropertyAddress},
        {"Identify", "0", 1, 0x210},
        {"networkItem", "", 4, kNoPropertyAddress},
    };
    jsObject* child = device->GetFirstChild();
    for (const Child& c : children) {
        SCOPED_TRACE(c.key);
        ASSERT_NE(child, nullptr);
        EXPECT_STREQ(child->GetKey(), c.key);
        EXPECT_EQ(child->Value(), c.value);
        EXPECT_EQ(child->GetMask(), c.mask);
        EXPECT_EQ(child->GetPropertyAddress(), c.address);
        child = child->GetNext();
    }
    // Checking for null after the last expected child makes an extra child fail the test, just as
    // a missing one fails the ASSERT inside the loop.
    EXPECT_EQ(child, nullptr);
    // The device is the root of its own address space.
    EXPECT_EQ(device->GetPropertyAddress(), 0u);
    // A range of 0x10000 puts every address from 0 to 0xFFFF under the device, so the lookup of
    // 0x20F below resolves to the Mode child.
    EXPECT_EQ(device->GetPropertyRange(), 0x10000);
    EXPECT_EQ(device->GetObjectByPropertyAddress(0x20F), device->Mode());
    EXPECT_EQ(device->GetMask(), 5u);
}

TEST(DeviceName, ComesFromTagThreeOrTheTypeNameAndSerialNumber) {
    const std::string long70(70, 'x');
    struct Case {
        const char* label;
        bool withTlv;
        const char* name;  // tag 3, null: absent
        int serial;        // tag 6, -1: absent
        std::string expected;
    };
    const Case cases[] = {
        {"no name data", false, nullptr, -1, "Device 00000010"},
        {"name", true, "Stage left", 7, "Stage left"},
        {"empty name, serial 7", true, "", 7, "Beltpack Y 7"},
        {"no name, serial 12", true, nullptr, 12, "Beltpack Y 12"},
        {"serial 65535 counts as 0", true, "", 65535, "Beltpack Y 0"},
        {"neither", true, nullptr, -1, "Beltpack Y 0"},
        {"name cut to 63 bytes", true, long70.c_str(), -1, std::string(63, 'x')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The buffer is zeroed so that any bytes past what the writer fills are defined.
        unsigned char buffer[128] = {};
        OVtlv tlv(buffer, sizeof buffer, true);
        if (c.name != nullptr) {
            ASSERT_TRUE(tlv.WriteBlock(3, reinterpret_cast<const unsigned char*>(c.name),
                                       static_cast<unsigned>(std::strlen(c.name))));
        }
        if (c.serial >= 0) {
            ASSERT_TRUE(tlv.WriteInt(6, c.serial));
        }
        ASSERT_TRUE(tlv.WriteEnd());
        // The reader covers only the bytes written, end marker included, as given by the writer's
        // position.
        OVtlv reader(buffer, tlv.Position());
        OV5device device(0x10, 257, "Beltpack Y");
        // A null reader stands for no name data at all, and the name falls back to "Device " plus
        // the key. Name data with an empty or absent tag 3 uses the type name and the serial
        // instead.
        device.SetNameFromTlv(c.withTlv ? &reader : nullptr);
        EXPECT_EQ(device.NameText(), c.expected);
    }
}

// A device with a settings block (0x700, range 16) holding a value at 3 and
// two texts, attached and initialised like one the registry creates.
class DeviceFlagsTest : public DeviceFixture {
protected:
    DeviceFlagsTest() {
        device = new OV5device(0x20, 257, "Beltpack Y");
        block = device->AddChild(new jsObject("Block"));
        // The block's base of 0x700 is added to the relative address of each child, so the level
        // at 3 is flagged as 0x703.
        block->SetPropertyAddress(0x700, 16);
        level = block->AddChild(new jsValue("Level", block, nullptr, -1000, 1000));
        level->SetPropertyAddress(3, 0);
        for (unsigned i = 0; i < 3; ++i) {
            texts[i] = device->AddChild(new jsString(("Text" + std::to_string(i)).c_str(), device));
            // The three texts sit at 0x220, 0x221 and 0x222 directly under the device.
            texts[i]->SetPropertyAddress(0x220 + i, 0);
        }
        Devices().AddChild(device);
        device->SetCarrier(&carrier);
        // Flags are initialised only after the device is attached and given its carrier; the
        // unattached device in the next test gets no flag map.
        device->InitializeFlags();
    }
    // This copies the bytes the stream holds right now, so tests compare whole records.
    Bytes Stream() { return Bytes(device->Stream().Data(), device->Stream().Data() + device->Stream().Length()); }

    FakeDeviceCarrier carrier;
    OV5device* device;
    jsObject* block;
    jsValue* level;
    jsString* texts[3];
};

TEST_F(DeviceFlagsTest, ChangedPropertiesAreFlaggedButNotBlocksNorBeforeInitialisation) {
    OV5device unattached(0x21, 257, "Beltpack Y");
    unattached.Mode()->SetInt(2);
    EXPECT_FALSE(unattached.Flags().HasMap());

    // A change reported by the block itself sets no flag at its base address and does not kick the
    // carrier.
    block->Changed(block, 0);
    EXPECT_FALSE(device->Flags().IsSet(0x700));
    EXPECT_EQ(carrier.kicks, 0);

    level->SetInt(-7);
    EXPECT_TRUE(device->Flags().IsSet(0x703));
    device->Mode()->SetInt(2);
    EXPECT_TRUE(device->Flags().IsSet(0x20F));
    // Each flagged change kicks the carrier once: two property changes, two kicks.
    EXPECT_EQ(carrier.kicks, 2);
}

TEST_F(DeviceFlagsTest, ReceivedPropertiesAreAppliedWithoutBeingSentBack) {
    // A received value is applied without setting its flag, so it is not streamed back to the
    // device it came from.
    EXPECT_TRUE(device->OnPropertyReceived(0x210, 5, nullptr));
    EXPECT_EQ(device->FindChildByKey("Identify")->GetInt(0), 5);
    EXPECT_FALSE(device->Flags().IsSet(0x210));

    const std::string text(70, 'y');
    std::vector<unsigned char> bytes(text.begin(), text.end());
    EXPECT_TRUE(device->OnPropertyReceived(0x221, 70, bytes.data()));
    // Seventy received bytes are stored as a 63-character text, the same limit names use.
    EXPECT_EQ(texts[1]->Text(), std::string(63, 'y'));
    EXPECT_FALSE(device->Flags().IsSet(0x221));
    // A value node given data takes the byte count.
    EXPECT_TRUE(device->OnPropertyReceived(0x703, 4, bytes.data()));
    EXPECT_EQ(level->Get(), 4);
    // Nothing there: ignored, yet handled.
    EXPECT_TRUE(device->OnPropertyReceived(0x7FF, 1, nullptr));

    // Local changes are flagged again afterwards.
    device->FindChildByKey("Identify")->SetInt(6);
    EXPECT_TRUE(device->Flags().IsSet(0x210));
}

TEST_F(DeviceFlagsTest, FlaggedPropertiesMoveIntoTheStreamUntilItIsFull) {
    device->Mode()->SetInt(2);
    device->FindChildByKey("Identify")->SetInt(-1);
    level->SetInt(300);
    // A true result means every flagged property fitted. The records come out in address order,
    // 0x20F, 0x210 and then 0x703, and their flags are cleared.
    EXPECT_TRUE(device->CheckChangedFlags());
    EXPECT_EQ(Stream(), StreamBuilder().Property(0x20F, 2).Property(0x210, -1).Property(0x703, 300).Get());
    EXPECT_FALSE(device->Flags().IsSet(0x20F));
    EXPECT_FALSE(device->Flags().IsSet(0x703));
}

TEST_F(DeviceFlagsTest, TextsAreCutToSixtyFourCharactersAndWhatDoesNotFitStaysFlagged) {
    for (jsString* text : texts) text->SetString(std::string(70, 'z').c_str());
    // Two records of 2 + 64 bytes fit the 140-byte stream, the third does not.
    EXPECT_FALSE(device->CheckChangedFlags());
    EXPECT_EQ(Stream(), StreamBuilder().Text(0x220, std::string(64, 'z')).Text(0x221, std::string(64, 'z')).Get());
    EXPECT_FALSE(device->Flags().IsSet(0x220));
    EXPECT_FALSE(device->Flags().IsSet(0x221));
    // The text that did not fit keeps its flag, so a later call can send it.
    EXPECT_TRUE(device->Flags().IsSet(0x222));
}

TEST_F(DeviceTest, DeviceGoesWithTheCarrierThatHoldsIt) {
    OV5device* device = Create(0x30);
    auto carrier = std::make_unique<FakeDeviceCarrier>();
    device->SetCarrier(carrier.get());
    EXPECT_EQ(device->Carrier(), carrier.get());
    // Front ends see which item carries the device; a file or a front end cannot say otherwise.
    jsObject* shown = device->FindChildByKey("networkItem");
    // Setting the carrier makes networkItem show the carrier's value, which is "carrier" for this
    // fake.
    EXPECT_EQ(shown->Value(), "carrier");
    Update(R"({"Devices":{"00000030":{"networkItem":"elsewhere"}}})");
    // An update from outside does not overwrite networkItem, because it is tied to the carrier.
    EXPECT_EQ(shown->Value(), "carrier");
    device->SetCarrier(nullptr);
    EXPECT_EQ(shown->Value(), "");
    device->SetCarrier(carrier.get());
    // A change reported by the carrier leaves the device in place; only destroying the carrier
    // deletes the device and clears its carrier pointer.
    carrier->Changed(carrier.get(), 0);
    EXPECT_FALSE(device->IsDeleted());
    carrier.reset();
    EXPECT_TRUE(device->IsDeleted());
    EXPECT_EQ(device->Carrier(), nullptr);
}

// A bridge whose ports list the devices connected through them.
class FakeBridge : public OV5device {
public:
    // The ports are keyed "1" and "2", and connected[n - 1] holds port n's deviceId.
    explicit FakeBridge(unsigned id) : OV5device(id, 774, "Bridge Z LCD") {
        jsObject* ports = AddChild(new jsObject("Ports", nullptr, _jsTYPE_OV5deviceBridgePorts));
        for (int n = 1; n <= 2; ++n) {
            jsObject* port =
                ports->AddChild(new jsObject(std::to_string(n).c_str(), nullptr, _jsTYPE_OV5deviceBridgePort));
            connected[n - 1] = port->AddChild(new jsValue("deviceId", port, nullptr, 0, 2147483647));
        }
    }
    // Reporting itself as a bridge is what lets SetBridgeDevice look through the ports at all.
    bool IsBridgeDevice() override { return true; }
    jsValue* connected[2];
};

TEST_F(DeviceTest, BridgeConnectionFollowsTheBridgePort) {
    auto* bridge = Devices().AddChild(new FakeBridge(0x40));
    bridge->InitializeFlags();
    OV5device* device = Create(0x41);
    // Only devices that are alive keep bridge connections.
    Connect(bridge);
    Connect(device);

    // Port 2 names 0x41, so the connection below records port 2 with the bridge's id and type 774.
    bridge->connected[1]->SetInt(0x41);
    device->SetBridgeDevice(bridge);
    jsObject* connection = device->FindChildByKey("bridgeConnection");
    ASSERT_FALSE(connection->IsEmpty());
    // The connection is removed so that it serialises on its own, and is then added back as the
    // last child.
    EXPECT_EQ(MemberJson(device->RemoveChild(connection)),
              R"({"bridgeConnection":{"id":"00000040","port":2,"deviceType":774}})");
    device->AddChild(connection);

    // The port reports another device: the connection goes.
    bridge->connected[1]->SetInt(0x99);
    EXPECT_TRUE(device->FindChildByKey("bridgeConnection")->IsEmpty());

    // A bridge that is gone forces its ports offline; the devices behind it lose the connection.
    bridge->connected[0]->SetInt(0x41);
    device->SetBridgeDevice(bridge);
    ASSERT_FALSE(device->FindChildByKey("bridgeConnection")->IsEmpty());
    // Running the timer for the full alive time without hearing the bridge sets its badge to 1. It
    // also zeroes both port ids, which takes the device's connection with them.
    bridge->OnDeviceTimer(OV5device::kAliveMs);
    EXPECT_EQ(bridge->Badge()->Get(), 1);
    EXPECT_EQ(bridge->connected[0]->Get(), 0);
    EXPECT_EQ(bridge->connected[1]->Get(), 0);
    EXPECT_TRUE(device->FindChildByKey("bridgeConnection")->IsEmpty());

    // Not a bridge, or no port naming the device: nothing.
    OV5device* other = Create(0x42);
    // The first call passes a device that is not a bridge. The second finds no port naming 0x41,
    // since both ports now read 0, so the connection stays empty.
    device->SetBridgeDevice(other);
    device->SetBridgeDevice(bridge);
    EXPECT_TRUE(device->FindChildByKey("bridgeConnection")->IsEmpty());
}

}  // namespace
