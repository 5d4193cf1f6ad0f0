// The root as the server builds it: every top-level node, the collections of
// the folders above the configuration bounded like its own, the network's hooks.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "HostedFixture.h"
#include "OV5valueBounds.h"
#include "TestFiles.h"
#include "jsJson.h"
#include "jsValues.h"

namespace {

// Adds nothing to the fixture; the tests below use the fixture's root `config`, its `sink` of
// messages and its Update, Merge, Errors and Json helpers.
class ConfigRootTest : public HostedConfigFixture {};

TEST_F(ConfigRootTest, HasTheTwentyOneTopLevelChildrenInOrderWithTypesAndMasks) {
    struct Expected {
        const char* key;
        const char* type;
        unsigned mask;
    };
    // The table's order is the order of the root's child chain. The loop fails at the first key
    // that is out of place, so a node added or moved means editing this table.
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
    // The loop walks the sibling chain in step with the table; ASSERT_NE stops it at a chain that
    // is too short instead of dereferencing null.
    jsObject* child = config->GetFirstChild();
    for (const Expected& e : expected) {
        ASSERT_NE(child, nullptr) << e.key;
        EXPECT_STREQ(child->GetKey(), e.key);
        EXPECT_STREQ(child->GetTypeName(), e.type);
        EXPECT_EQ(child->GetMask(), e.mask) << e.key;
        child = child->GetNext();
    }
    // A chain longer than the table leaves `child` non-null here.
    EXPECT_EQ(child, nullptr);
    // The root itself has every mask bit set and an empty key, unlike its children.
    EXPECT_EQ(config->GetMask(), 0xFFFFFFFFu);
    EXPECT_STREQ(config->GetKey(), "");
}

// The hosted root's network hooks are the attachment's until it lets go of
// the root; then the defaults answer again.
TEST(HostedConfigRoot, TheNetworkAnswersTheRootUntilDetached) {
    // This is a standalone root, not the fixture's. Setting `masterLink` makes it follow a master,
    // and while it does, the network hooks refuse an identity change.
    OV5hostedConfig hosted;
    hosted.NetworkRuntime().masterLink = true;
    EXPECT_TRUE(hosted.FollowsMaster());
    EXPECT_FALSE(hosted.Hooks().Get<OV5networkHooks>().IdentityChangeAllowed(hosted));
    // After Detach, FollowsMaster turns false although `masterLink` is still set, and the hooks
    // answer with the defaults again.
    hosted.NetworkAttachment().Detach();
    EXPECT_FALSE(hosted.FollowsMaster());
    EXPECT_TRUE(hosted.Hooks().Get<OV5networkHooks>().IdentityChangeAllowed(hosted));
    EXPECT_FALSE(hosted.FindChildByKey("Network")->IsEmpty()) << "the node stays in the tree";
}

// A text over its bound would make every whole configuration that much
// larger for every front end: the edit is refused whole, naming the text.
TEST_F(ConfigRootTest, TextsOverTheirBoundsAreRefusedWithErrorTwoAndNoneOfTheEditApplies) {
    // Seeds user 1 and script 3 so the accepted cases have something to change and the refused
    // ones have a tree to leave untouched.
    Update(R"({"Users":{"1":{"Name":"Before"}},"Scripts":{"3":{}}})");
    // `atBound` is exactly kTextBytes long and is accepted; `over` is one byte more and is
    // refused.
    const std::string atBound(OV5valueBounds::kTextBytes, 'a');
    const std::string over = atBound + "a";
    std::string controls;  // each stored as six characters
    // The loop runs kTextBytes / 6 + 1 times, so the stored form passes the bound by less than one
    // escape. If kTextBytes were 600, 101 escapes would store 606 characters but decode to 101
    // bytes, so the bound is measured on the stored form.
    for (size_t i = 0; i <= OV5valueBounds::kTextBytes / 6; ++i) controls += "\\u0001";
    // The script source and the Blockly text sit exactly at their bounds and are accepted
    // together; the image is one byte over.
    const std::string source(OV5valueBounds::kScriptSourceBytes, 'Q');
    const std::string blocks(OV5valueBounds::kScriptBlocksBytes, 'Q');
    const std::string image(OV5valueBounds::kScriptImageBytes + 1, 'Q');
    // Only the second case checks the whole message; the other cases check just the error code and
    // path, because `error` is matched as a prefix.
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
    // Each case takes a snapshot with every mask and clears the sink, so Errors sees only this
    // update and the comparison covers every node.
    for (const auto& c : cases) {
        const std::string before = Json(config.get(), kMaskAll);
        sink.texts.clear();
        Update(c.json.c_str());
        const std::vector<std::string> errors = Errors();
        // An accepted edit must also change the tree, so an edit that is silently dropped still
        // fails the test.
        if (c.error.empty()) {
            EXPECT_TRUE(errors.empty()) << c.json.substr(0, 60);
            EXPECT_NE(Json(config.get(), kMaskAll), before) << c.json.substr(0, 60);
            continue;
        }
        // A refused edit yields exactly one error, and the tree stays byte for byte as it was,
        // including the Settings change sent with the too-long name in the second case.
        ASSERT_EQ(errors.size(), 1u) << c.json.substr(0, 60);
        EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << errors[0].substr(0, 200);
        EXPECT_EQ(Json(config.get(), kMaskAll), before) << c.json.substr(0, 60);
    }

    // Merged and new configurations are bounded alike.
    const std::string before = Json(config.get(), kMaskAll);
    // The sink is cleared once before both calls, so the two errors expected below are one from
    // Merge and one from CreateNew.
    sink.texts.clear();
    Merge((R"({"Users":{"7":{"Name":")" + over + R"("}}})").c_str());
    jsonHandler fresh;
    // Parse returns 0 on success; a parse failure here would make CreateNew's error count
    // meaningless.
    ASSERT_EQ(fresh.Parse((R"({"ConfigName":")" + over + R"("})").c_str()), 0);
    config->CreateNew(fresh);
    EXPECT_EQ(Errors().size(), 2u);
    EXPECT_EQ(Json(config.get(), kMaskAll), before);
}

// An object of texts that a document counts as at most `bytes`, less than a
// text less (each member
// its name, its text and a few bytes for its punctuation); `tag` tells the
// names of one apart from another's.
std::string Content(size_t bytes, char tag = 'k') {
    // Each member counts its name, kMemberBytes and a 1000-byte text. The names grow from two
    // characters ("k0") to three at "k10", so the cost per member grows too.
    constexpr size_t kText = 1000;
    std::string object = "{";
    // The loop has no condition; the break is its only exit.
    for (size_t member = 0, counted = 0;; ++member) {
        const std::string name = tag + std::to_string(member);
        // The test runs before a member is added, so the count never passes `bytes`. A `bytes`
        // smaller than one member gives "{}".
        if (counted + name.size() + OV5valueBounds::kMemberBytes + kText > bytes) break;
        if (member > 0) object += ',';
        object += "\"" + name + "\":\"" + std::string(kText, 'c') + "\"";
        counted += name.size() + OV5valueBounds::kMemberBytes + kText;
    }
    return object + "}";
}

// `count` members of a collection, keyed from `first` on, each `member`.
std::string Members(size_t count, const std::string& member, size_t first = 1) {
    std::string members = "{";
    // Keys run from `first` to `first + count - 1`; for example, Members(2, "{}", 2) gives
    // {"2":{},"3":{}}. A `count` of 0 gives "{}".
    for (size_t key = first; key < first + count; ++key) {
        if (key > first) members += ',';
        members += "\"" + std::to_string(key) + "\":" + member;
    }
    return members + "}";
}

// Device keys (eight hexadecimal digits) with a device of a known type each.
std::string NewDevices(size_t count) {
    std::string devices = "{";
    for (size_t id = 1; id <= count; ++id) {
        char key[9];
        // The `key` array holds eight digits and the terminator. For id 1 this gives 0x1001,
        // written as "00001001".
        std::snprintf(key, sizeof key, "%08zX", id + 0x1000);
        if (id > 1) devices += ',';
        devices += std::string("\"") + key + R"(":{"myId":")" + key + R"(","deviceType":258})";
    }
    return devices + "}";
}

// Templates, dashboards and devices are bounded in size and number like texts
// are in length, whoever brings them: before, one template of 100 MB from a
// front end locked every console out for minutes and came back with every
// start. Each case runs on a configuration with template 1 of 200 KB and
// dashboard 1 of 200 KB; a refused one changes nothing.
TEST_F(ConfigRootTest, TemplatesDashboardsAndDevicesAreBoundedInSizeAndNumberFromEverySource) {
    enum class Via { kFrontEnd, kFile, kMaster };
    // Each document kind has a byte bound and a count bound, both taken from BoundOf, so the cases
    // follow any change to the bounds.
    const size_t templateBound = OV5valueBounds::BoundOf(OV5valueBounds::Document::kTemplate).bytes;
    const size_t templates = OV5valueBounds::BoundOf(OV5valueBounds::Document::kTemplate).count;
    const size_t dashboardBound = OV5valueBounds::BoundOf(OV5valueBounds::Document::kDashboard).bytes;
    const size_t dashboards = OV5valueBounds::BoundOf(OV5valueBounds::Document::kDashboard).count;
    const size_t deviceBound = OV5valueBounds::BoundOf(OV5valueBounds::Document::kDevice).bytes;
    const size_t devices = OV5valueBounds::BoundOf(OV5valueBounds::Document::kDevice).count;
    // Each case starts from this base. The "grown" cases add about templateBound − 150000 bytes to
    // the 200 KB already present, which is under the bound alone but over it together.
    const std::string base = R"({"Templates":{"1":{"Name":"Base","Audio":)" + Content(200000) +
                             R"(}},"Dashboards":{"1":{"Name":"Home","Layout":)" + Content(200000) + "}}}";
    const std::string fileBase = R"({"Settings":{"Name":"From file"},)";
    const struct {
        const char* name;
        Via via;
        std::string json;
        std::string path;  // of the error; empty: applied
        std::string msg;   // the start of its text
    } cases[] = {
        {"template at its bound", Via::kFrontEnd,
         R"({"Templates":{"new":{"Audio":)" + Content(templateBound - 100) + "}}}", "", ""},
        {"template over its bound", Via::kFrontEnd,
         R"({"Templates":{"new":{"Audio":)" + Content(templateBound + 2000) + "}}}", "Templates.new",
         "Template too large (more than " + std::to_string(templateBound) + " bytes)"},
        {"template grown over its bound", Via::kFrontEnd,
         R"({"Templates":{"1":{"Buttons":)" + Content(templateBound - 150000) + "}}}", "Templates.1",
         "Template too large ("},
        {"template content replaced", Via::kFrontEnd,
         R"({"Templates":{"1":{"Audio":)" + Content(templateBound - 1000, 'r') + "}}}", "", ""},
        {"templates up to their number", Via::kFrontEnd, R"({"Templates":)" + Members(templates - 1, "{}", 2) + "}", "",
         ""},
        {"one template too many", Via::kFrontEnd, R"({"Templates":)" + Members(templates, "{}", 2) + "}", "Templates",
         "Too many templates (" + std::to_string(templates + 1) + ", at most " + std::to_string(templates) + ")"},
        {"one deleted, one made", Via::kFrontEnd,
         R"({"Templates":)" + Members(templates, "{}", 2).insert(1, R"("1":null,)") + "}", "", ""},
        {"dashboard over its bound", Via::kFrontEnd,
         R"({"Dashboards":{"new":{"Layout":)" + Content(dashboardBound + 2000) + "}}}", "Dashboards.new",
         "Dashboard too large (more than"},
        {"dashboard merged over its bound", Via::kFrontEnd,
         R"({"Dashboards":{"1":{"Layout":)" + Content(dashboardBound - 150000, 'm') + "}}}", "Dashboards.1",
         "Dashboard too large ("},
        {"dashboard merged with what it holds", Via::kFrontEnd,
         R"({"Dashboards":{"1":{"Name":"Renamed","Layout":)" + Content(200000) + "}}}", "", ""},
        {"one dashboard too many", Via::kFrontEnd, R"({"Dashboards":)" + Members(dashboards, "{}", 2) + "}",
         "Dashboards", "Too many dashboards ("},
        {"device over its bound", Via::kFrontEnd,
         R"({"Devices":{"00000011":{"Name":"x","Junk":)" + Content(deviceBound + 2000) + "}}}", "Devices.00000011",
         "Device too large (more than"},
        {"one device too many", Via::kFrontEnd, R"({"Devices":)" + Members(devices + 1, "{}") + "}", "Devices",
         "Too many devices (" + std::to_string(devices + 1) + ", at most " + std::to_string(devices) + ")"},
        {"file: template over its bound", Via::kFile,
         fileBase + R"("Templates":{"5":{"Audio":)" + Content(templateBound + 2000) + "}}}", "Templates.5",
         "Template too large"},
        {"file: one dashboard too many", Via::kFile,
         fileBase + R"("Dashboards":)" + Members(dashboards + 1, "{}") + "}", "Dashboards", "Too many dashboards"},
        {"file: templates up to their number", Via::kFile,
         fileBase + R"("Templates":)" + Members(templates, R"({"Audio":{"Volume":3}})") + "}", "", ""},
        {"master: template over its bound", Via::kMaster,
         R"({"Templates":{"1":{"Audio":)" + Content(templateBound + 2000) + "}}}", "Templates.1", "Template too large"},
        {"master: template grown over its bound", Via::kMaster,
         R"({"Templates":{"1":{"Buttons":)" + Content(templateBound - 150000) + "}}}", "Templates.1",
         "Template too large ("},
        {"master: one device too many", Via::kMaster, R"({"Devices":)" + NewDevices(devices + 1) + "}", "Devices",
         "Too many devices"},
        {"master: devices it makes", Via::kMaster, R"({"Devices":)" + NewDevices(3) + "}", "", ""},
    };
    // All file cases write to the same path in a fresh directory; the file is overwritten for each
    // case.
    const std::filesystem::path directory = testfiles::FreshTestDirectory("ov5-document-bounds");
    const std::string file = (directory / "config.ov5").string();
    for (const auto& c : cases) {
        // Clearing and re-applying the base makes every case start from the same tree, whatever
        // the case before it left behind.
        config->Clear();
        sink.texts.clear();
        Update(base.c_str());
        ASSERT_TRUE(Errors().empty()) << Errors()[0].substr(0, 200);
        const std::string before = Json(config.get(), kMaskAll);
        sink.texts.clear();
        // Only the file path sets `loaded`; front-end and master edits leave it true.
        bool loaded = true;
        if (c.via == Via::kFrontEnd) {
            Update(c.json.c_str());
        } else if (c.via == Via::kFile) {
            testfiles::WriteFile(file, c.json);
            loaded = config->LoadWholeFile(file.c_str());
        } else {
            // `masterLink` is set only around UpdateFromMaster so the fixture's root does not stay
            // a follower for the next case.
            config->NetworkRuntime().masterLink = true;
            jsonHandler message;
            ASSERT_EQ(message.Parse(c.json.c_str()), 0) << c.name;
            config->UpdateFromMaster(message, false);
            config->NetworkRuntime().masterLink = false;
        }
        const std::vector<std::string> errors = Errors();
        if (c.path.empty()) {
            EXPECT_TRUE(errors.empty()) << c.name << ": " << (errors.empty() ? "" : errors[0].substr(0, 200));
            EXPECT_TRUE(loaded) << c.name;
            EXPECT_TRUE(Json(config.get(), kMaskAll) != before) << c.name;
            continue;
        }
        // A refused file makes LoadWholeFile return false; refused front-end and master edits
        // still report one error and change nothing.
        EXPECT_EQ(loaded, c.via != Via::kFile) << c.name;
        ASSERT_EQ(errors.size(), 1u) << c.name;
        // The expected error is a prefix: code 2, the case's path and the start of its message.
        const std::string expected = R"({"errorCode":2,"path":")" + c.path + R"(","msg":")" + c.msg;
        EXPECT_EQ(errors[0].rfind(expected, 0), 0u) << c.name << ": " << errors[0].substr(0, 200);
        EXPECT_TRUE(Json(config.get(), kMaskAll) == before) << c.name;
    }
    std::filesystem::remove_all(directory);
}

}  // namespace
