// What the configuration asks of its device list and tells it: the device
// count, a new image due once there are devices, the configuration
// information a new name or identity brings, and a script's new image.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConfigFixture.h"
#include "Devices/DeviceFixture.h"
#include "FakeDeviceCarrier.h"
#include "OV5configState.h"
#include "OV5userScript.h"

namespace {

class DeviceTest : public DeviceFixtureOn<ConfigFixture> {};

class DevicesTest : public DeviceFixtureOn<ConfigFixture> {
protected:
    std::vector<std::string> DeviceKeys() {
        std::vector<std::string> keys;
        for (jsObject* child = Devices().GetFirstChild(); child; child = child->GetNext())
            if (jsCast<OV5device>(child) != nullptr && !child->IsDeleted()) keys.push_back(child->GetKey());
        return keys;
    }
};

// An image that always differs from the one sent.
class ChangedImage : public OV5imageHooks {
public:
    bool GetSentImage(OV5config&, std::vector<unsigned char>& image) override {
        image = {1};
        return true;
    }
    bool CompileImage(OV5config&, std::vector<unsigned char>& image) override {
        image = {2};
        return true;
    }
};

TEST_F(DevicesTest, NewImageIsDueOnlyOnceThereAreDevices) {
    ChangedImage image;
    ScopedConfigHook<OV5imageHooks> imageHook{config->Hooks(), &image};
    config->State()->CheckForUpdate();
    EXPECT_EQ(Int("State/newBinary"), 0);
    Create(0x10);
    config->State()->CheckForUpdate();
    EXPECT_EQ(Int("State/newBinary"), 1);
}

TEST_F(DevicesTest, ConfigurationReachesTheDevicesThroughItsHooks) {
    OV5device* first = Create(0x10);
    Create(0x11);
    EXPECT_EQ(config->Hooks().Get<OV5deviceHooks>().DeviceCount(*config), 2);

    // A new configuration name goes to every device as configuration information.
    Update(R"({"Settings":{"Name":"Show"}})");
    std::vector<unsigned char> information;
    ASSERT_TRUE(config->GetConfigInformation(information));
    EXPECT_EQ(Bytes(first->Stream().Data(), first->Stream().Data() + first->Stream().Length()),
              StreamBuilder().Command(0xF0FE, information).Get());

    // A new sample rate gives the configuration a new identity: its devices go.
    FakeDeviceCarrier carrier;
    first->SetCarrier(&carrier);
    Update(R"({"Settings":{"SampleRate":16000}})");
    EXPECT_TRUE(DeviceKeys().empty());
    EXPECT_EQ(first->Carrier(), nullptr);
    EXPECT_EQ(config->Hooks().Get<OV5deviceHooks>().DeviceCount(*config), 0);
}

TEST_F(DeviceTest, ScriptUpdateReloadsTheScriptOfTheDeviceProfile) {
    OV5device* device = Create(0x50);
    jsObject* profile = device->AddChild(new jsObject("DeviceProfile"));
    auto* script = profile->AddChild(new OV5userScript());
    script->Id()->SetInt(3);
    Devices().SendScriptUpdate(4, nullptr, 0);
    EXPECT_EQ(script->Status()->Get(), 0);
    config->SendScriptUpdate(3, nullptr, 0);
    EXPECT_EQ(script->Status()->Get(), 1);
}

}  // namespace
