// The other configurations heard on the network, on a root of their own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeConfigContext.h"
#include "OV5otherConfigs.h"
#include "jsJson.h"
#include "jsValues.h"

namespace {

class OtherConfigsTest : public ::testing::Test {
protected:
    // root is declared before list, so root exists when the initializer adds the list under it,
    // and list points at that child.
    OtherConfigsTest() : list(root.AddChild(new OV5otherConfigs())) {}

    // Keys of the OV5otherConfig children not marked deleted, in child order.
    std::vector<std::string> Keys() {
        std::vector<std::string> keys;
        for (jsObject* child = list->GetFirstChild(); child != nullptr; child = child->GetNext())
            if (jsCast<OV5otherConfig>(child) != nullptr && !child->IsDeleted()) keys.push_back(child->GetKey());
        return keys;
    }
    // Parses a master's list and applies it. A failed ASSERT returns only from this helper, so the
    // calling test goes on.
    void Update(const char* json) {
        jsonHandler handler;
        ASSERT_EQ(handler.Parse(json), 0) << json;
        list->UpdateFromJson(handler);
    }

    FakeConfigContext root;
    OV5otherConfigs* list;
};

TEST_F(OtherConfigsTest, AnnouncedConfigurationsAreKeptWhileTheyAnnounceAndTheListIsBounded) {
    // With true, a missing entry is created, keyed by the id as two upper-case hex groups.
    OV5otherConfig* heard = list->FindOtherConfigByConfigId(0x123456789ABCDEF0ull, true);
    ASSERT_NE(heard, nullptr);
    EXPECT_STREQ(heard->GetKey(), "12345678-9ABCDEF0");
    EXPECT_EQ(list->FindOtherConfigByConfigId(0x123456789ABCDEF0ull, false), heard);
    EXPECT_EQ(list->FindOtherConfigByConfigId(7, false), nullptr) << "found, not made";

    // Advancing one short of the time to live lets the entry survive, and the announcement then
    // restarts its time.
    list->OnTimer(OV5otherConfig::kTimeToLiveMs - 1, false);
    heard->HandleConfigInformation({0xEF010203, "Stage left", false, true});
    EXPECT_EQ(heard->FindChildByKey("Name")->Value(), "Stage left");
    EXPECT_EQ(heard->FindChildByKey("groupAddress")->Value(), "239.1.2.3");
    EXPECT_EQ(heard->HasConfigPassword()->Get(), 1);
    EXPECT_EQ(heard->TimeToLive(), OV5otherConfig::kTimeToLiveMs) << "an announcement starts the time again";

    // What an announcement leaves out stays; a name ends at its first zero
    // byte and after 63 bytes; a flag not named is a password no longer set.
    heard->HandleConfigInformation({std::nullopt, std::string("Stage\0left", 10), false, false});
    EXPECT_EQ(heard->FindChildByKey("Name")->Value(), "Stage");
    EXPECT_EQ(heard->FindChildByKey("groupAddress")->Value(), "239.1.2.3");
    EXPECT_EQ(heard->HasConfigPassword()->Get(), 0);
    heard->HandleConfigInformation({std::nullopt, std::string(80, 'n'), true, false});
    EXPECT_EQ(heard->FindChildByKey("Name")->Value(), std::string(63, 'n'));
    EXPECT_EQ(heard->HasAdminPassword()->Get(), 1);

    // While this server follows a master, the master's list is not timed out here.
    list->OnTimer(OV5otherConfig::kTimeToLiveMs, true);
    EXPECT_EQ(Keys(), std::vector<std::string>{"12345678-9ABCDEF0"});
    // When not following, a full time to live removes the entry.
    list->OnTimer(OV5otherConfig::kTimeToLiveMs, false);
    EXPECT_TRUE(Keys().empty());

    // The list is empty again here, so ids 1 to kMaxConfigs fill it exactly.
    for (uint64_t id = 1; id <= OV5otherConfigs::kMaxConfigs; ++id) list->FindOtherConfigByConfigId(id, true);
    EXPECT_EQ(list->ConfigCount(), OV5otherConfigs::kMaxConfigs);
    EXPECT_EQ(list->FindOtherConfigByConfigId(1000, true), nullptr) << "a full list takes no new one";
}

// Cases run in order on one list, each starting from what the previous one left. A key that is not
// an identifier, or a value that is not an object, adds nothing.
TEST_F(OtherConfigsTest, AMastersListCreatesMembersOnlyWhileFollowingAndNullDeletes) {
    struct Case {
        const char* name;
        bool following;
        const char* update;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {"not following: nothing is made", false, R"({"00000001-00000002":{"Name":"A"}})", {}},
        {"following: made", true, R"({"00000001-00000002":{"Name":"A"}})", {"00000001-00000002"}},
        {"a key that is no identifier", true, R"({"Main":{"Name":"A"}})", {"00000001-00000002"}},
        {"not an object", true, R"({"00000003-00000004":5})", {"00000001-00000002"}},
        {"null deletes, also when not following", false, R"({"00000001-00000002":null})", {}},
    };
    for (const Case& c : cases) {
        // The list reads following when it takes a master's update.
        root.following = c.following;
        Update(c.update);
        EXPECT_EQ(Keys(), c.keys) << c.name;
    }
    root.following = true;
    Update(R"({"00000005-00000006":{"Name":"Mirrored","hasConfigPassword":1}})");
    // The mirrored entry is found by the same id its key spells.
    OV5otherConfig* mirrored = list->FindOtherConfigByConfigId(0x0000000500000006ull, false);
    ASSERT_NE(mirrored, nullptr);
    EXPECT_EQ(mirrored->FindChildByKey("Name")->Value(), "Mirrored");
    EXPECT_EQ(mirrored->HasConfigPassword()->Get(), 0) << "the flags come from announcements only";
}

}  // namespace
