// The devices with the scripts of the root as the server builds it: a
// script lists the devices whose profile runs it.
#include <gtest/gtest.h>

#include "../Config/Devices/DeviceFixture.h"
#include "HostedFixture.h"
#include "OV5deviceTypes.h"

namespace {

class DeviceFamiliesTest : public DeviceFixtureOn<HostedConfigFixture> {
protected:
    OV5device* CreateType(unsigned type, unsigned id) { return Devices().CreateDeviceByType(type, id, nullptr); }
};

TEST_F(DeviceFamiliesTest, ScriptUsageListsTheDevicesThatRunIt) {
    Update(R"({"Scripts":{"2":{"Name":"Gate"}}})");
    ASSERT_FALSE(Node("Scripts/2")->IsEmpty());
    CreateType(900, 0x10);
    Update(R"({"Devices":{"00000010":{"DeviceProfile":{"ScriptSettings":{"Id":2}}}}})");
    EXPECT_EQ(Json(Node("Scripts/2/usage"), 1), R"("usage":["00000010"])");
    Update(R"({"Devices":{"00000010":{"DeviceProfile":{"ScriptSettings":{"Id":0}}}}})");
    EXPECT_EQ(Json(Node("Scripts/2/usage"), 1), R"("usage":[])");

    // A device whose profile names the script before it joins the configuration is listed once it is built.
    const OV5deviceTypeRow* row = FindDeviceType(900);
    ASSERT_NE(row, nullptr);
    OV5device* device = ConstructDevice(*row, 0x11, nullptr);
    device->FindChildByKey("DeviceProfile/ScriptSettings/Id")->SetInt(2);
    Devices().AddChild(device);
    device->InitializeFlags();
    EXPECT_EQ(Json(Node("Scripts/2/usage"), 1), R"("usage":["00000011"])");
    Update(R"({"Devices":{"00000011":null}})");
    EXPECT_EQ(Json(Node("Scripts/2/usage"), 1), R"("usage":[])");
}

}  // namespace
