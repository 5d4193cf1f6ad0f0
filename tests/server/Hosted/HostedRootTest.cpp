// The root as the server builds it: every top-level node, the collections of
// the folders above the configuration bounded like its own, the network's hooks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HostedFixture.h"
#include "OV5valueBounds.h"
#include "jsJson.h"
#include "jsValues.h"

namespace {

class ConfigRootTest : public HostedConfigFixture {};

TEST_F(ConfigRootTest, HasTheTwentyOneTopLevelChildrenInOrderWithTypesAndMasks) {
    struct Expected {
        const char* key;
        const char* type;
        unsigned mask;
    };
    const Expected expected[] = {
        {"Settings", "OV5configSettings", kMaskConfig | kMaskRestricted},  // the password hashes
        {"Monitor", "OV5configMonitor", 1},
        {"Users", "OV5users", 5},
        {"Groups", "OV5groups", 5},
        {"Rooms", "OV5rooms", 5},
        {"Templates", "OV5templates", 5},
        {"Devices", "OV5devices", 5},
        {"OtherConfigs", "OV5otherConfigs", 1},
        {"Clients", "OV5clients", 1},
        {"Network", "OV5network", 5},
        {"Binary", "OV5binaryObject", 2},
        {"RemoteConnection", "OV5remoteWebserver", 1},
        {"State", "OV5configState", 1},
        {"VersionInfo", "OV5versionInfo", 1},
        {"Dashboards", "OV5dashboards", 1},
        {"Scripts", "OV5scripts", 5},
        {"UsbDevices", "OV5usbDevices", 1},
        {"WirelessPools", "OV5wirelessPools", 1},
        {"WirelessAccessPoints", "OV5wirelessAccessPoints", 1},
        {"WirelessClients", "OV5wirelessClients", 1},
        {"Footer", "OV5configStatusbar", 1},
    };
    jsObject* child = config->GetFirstChild();
    for (const Expected& e : expected) {
        ASSERT_NE(child, nullptr) << e.key;
        EXPECT_STREQ(child->GetKey(), e.key);
        EXPECT_STREQ(child->GetTypeName(), e.type);
        EXPECT_EQ(child->GetMask(), e.mask) << e.key;
        child = child->GetNext();
    }
    EXPECT_EQ(child, nullptr);
    EXPECT_EQ(config->GetMask(), 0xFFFFFFFFu);
    EXPECT_STREQ(config->GetKey(), "");
}

// The hosted root's network hooks are the attachment's until it lets go of
// the root; then the defaults answer again.
TEST(HostedConfigRoot, TheNetworkAnswersTheRootUntilDetached) {
    OV5hostedConfig hosted;
    hosted.NetworkRuntime().masterLink = true;
    EXPECT_TRUE(hosted.FollowsMaster());
    EXPECT_FALSE(hosted.Hooks().Get<OV5networkHooks>().IdentityChangeAllowed(hosted));
    hosted.NetworkAttachment().Detach();
    EXPECT_FALSE(hosted.FollowsMaster());
    EXPECT_TRUE(hosted.Hooks().Get<OV5networkHooks>().IdentityChangeAllowed(hosted));
    EXPECT_FALSE(hosted.FindChildByKey("Network")->IsEmpty()) << "the node stays in the tree";
}

// A text over its bound would make every whole configuration that much
// larger for every front end: the edit is refused whole, naming the text.
TEST_F(ConfigRootTest, TextsOverTheirBoundsAreRefusedWithErrorTwoAndNoneOfTheEditApplies) {
    Update(R"({"Users":{"1":{"Name":"Before"}},"Scripts":{"3":{}}})");
    const std::string atBound(OV5valueBounds::kTextBytes, 'a');
    const std::string over = atBound + "a";
    std::string controls;  // each stored as six characters
    for (size_t i = 0; i <= OV5valueBounds::kTextBytes / 6; ++i) controls += "\\u0001";
    const std::string source(OV5valueBounds::kScriptSourceBytes, 'Q');
    const std::string blocks(OV5valueBounds::kScriptBlocksBytes, 'Q');
    const std::string image(OV5valueBounds::kScriptImageBytes + 1, 'Q');
    const std::string text = R"(,"msg":"Text too long ()";
    const struct {
        std::string json;
        std::string error;  // empty: applied
    } cases[] = {
        {R"({"Users":{"1":{"Name":")" + atBound + R"("}}})", ""},
        {R"({"Settings":{"Description":"x"},"Users":{"1":{"Name":")" + over + R"("}}})",
         R"({"errorCode":2,"path":"Users.1.Name")" + text + std::to_string(over.size()) + " bytes, at most " +
             std::to_string(atBound.size()) + ")\"}"},
        {R"({"Users":{"1":{"myId":")" + std::string(OV5valueBounds::kShortTextBytes + 1, '1') + R"("}}})",
         R"({"errorCode":2,"path":"Users.1.myId")"},
        {R"({"Users/1/DisplayName":")" + over + R"("})", R"({"errorCode":2,"path":"Users.1.DisplayName")"},
        {R"({"Users":{"1":{"Description":")" + controls + R"("}}})", R"({"errorCode":2,"path":"Users.1.Description")"},
        {R"({"Templates":{"1":{")" + over + R"(":{}}}})",
         R"({"errorCode":2,"path":"Templates.1.)" + std::string(64, 'a') + R"(...")"},
        {R"({"Scripts":{"3":{"Text":")" + source + R"(","Blockly":")" + blocks + R"("}}})", ""},
        {R"({"Scripts":{"3":{"Text":")" + source + R"(Q"}}})", R"({"errorCode":2,"path":"Scripts.3.Text")"},
        {R"({"Scripts/3/Binary":")" + image + R"("})", R"({"errorCode":2,"path":"Scripts.3.Binary")"},
        {R"({"Scripts":{"3":{"Name":")" + source + R"("}}})", R"({"errorCode":2,"path":"Scripts.3.Name")"},
    };
    for (const auto& c : cases) {
        const std::string before = Json(config.get(), kMaskAll);
        sink.texts.clear();
        Update(c.json.c_str());
        const std::vector<std::string> errors = Errors();
        if (c.error.empty()) {
            EXPECT_TRUE(errors.empty()) << c.json.substr(0, 60);
            EXPECT_NE(Json(config.get(), kMaskAll), before) << c.json.substr(0, 60);
            continue;
        }
        ASSERT_EQ(errors.size(), 1u) << c.json.substr(0, 60);
        EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << errors[0].substr(0, 200);
        EXPECT_EQ(Json(config.get(), kMaskAll), before) << c.json.substr(0, 60);
    }

    // Merged and new configurations are bounded alike.
    const std::string before = Json(config.get(), kMaskAll);
    sink.texts.clear();
    Merge((R"({"Users":{"7":{"Name":")" + over + R"("}}})").c_str());
    jsonHandler fresh;
    ASSERT_EQ(fresh.Parse((R"({"ConfigName":")" + over + R"("})").c_str()), 0);
    config->CreateNew(fresh);
    EXPECT_EQ(Errors().size(), 2u);
    EXPECT_EQ(Json(config.get(), kMaskAll), before);
}

}  // namespace
