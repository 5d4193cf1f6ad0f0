// Templates and dashboards: numbering, names, content updates, the item list
// of the live view and the built-in "Home" dashboard.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "ConfigFixture.h"
#include "OV5dashboards.h"
#include "OV5templates.h"
#include "jsValues.h"

namespace {

// Fixture for the template and dashboard collections, with helpers to list member keys and to
// sweep soft-deleted children.
class TemplatesTest : public ConfigFixture {
protected:
    OV5templates& Templates() { return *config->Templates(); }
    OV5dashboards& Dashboards() { return *config->Dashboards(); }
    // Returns the collection's child keys in their stored order, minus the fixed "keys" and
    // "badge" children that sit beside the numbered members. Templates have both fixed children
    // and Dashboards have only "keys", so the result holds just the members.
    std::vector<std::string> MemberKeys(const char* collection) {
        std::vector<std::string> keys;
        for (const std::string& key : ChildKeys(collection))
            if (key != "keys" && key != "badge") keys.push_back(key);
        return keys;
    }
    // A null in an Update leaves the child as a deleted entry, still printed as null, until this
    // runs. The tests sweep before they check next numbers or child lists.
    void Sweep() { config->RemoveDeletedChildren(); }
};

// The server ignores the key a client sends for a new member and gives it the next number instead.
// With existing members 1 and 3 that is 4, and with none it is 1. The number also becomes the
// member's myId.
TEST_F(TemplatesTest, NewMembersTakeTheNextNumberNotTheirOwnName) {
    struct Case {
        const char* collection;
        const char* existing;
        const char* created;
    };
    const Case cases[] = {
        {"Templates", R"({"Templates":{"1":{},"3":{}}})", "4"},
        {"Dashboards", R"({"Dashboards":{"1":{},"3":{}}})", "4"},
        {"Templates", R"({"Templates":{}})", "1"},
        {"Dashboards", R"({"Dashboards":{}})", "1"},
    };
    // Each case starts from a cleared configuration, so numbers from the previous case do not
    // carry over.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.existing);
        config->Clear();
        // Merge keeps the keys it is given, here 1 and 3 with a gap, so the numbering rule has a
        // gap to work against.
        Merge(c.existing);
        const std::string collection = c.collection;
        Update(("{\"" + collection + "\":{\"42\":{\"Name\":\"First\"}}}").c_str());
        // No member exists under the key that was sent, 42.
        EXPECT_TRUE(Node((collection + "/42").c_str())->IsEmpty());
        EXPECT_EQ(Text((collection + "/" + c.created + "/Name").c_str()), "First");
        EXPECT_EQ(Text((collection + "/" + c.created + "/myId").c_str()), c.created);
        // Naming the new number changes that member.
        Update(("{\"" + collection + "\":{\"" + c.created + "\":{\"Name\":\"Second\"}}}").c_str());
        EXPECT_EQ(Text((collection + "/" + c.created + "/Name").c_str()), "Second");
        EXPECT_EQ(MemberKeys(c.collection).back(), c.created);
    }
}

TEST_F(TemplatesTest, NextIdIsOneAboveTheLargestNumberAndDeletedNumbersAreFreed) {
    Merge(R"({"Templates":{"1":{},"2":{},"9":{}},"Dashboards":{"2":{},"9":{}}})");
    // Templates 1, 2, 9 and Dashboards 2, 9 both give 9 + 1 = 10.
    EXPECT_EQ(Templates().GetNextId(), 10);
    EXPECT_EQ(Dashboards().GetNextId(), 10);
    Update(R"({"Templates":{"9":null},"Dashboards":{"9":null}})");
    // Before the sweep, the soft-deleted member still appears as "9":null in the configuration
    // view.
    EXPECT_EQ(Json(Node("Templates"), 1).find("\"9\":null") != std::string::npos, true);
    Sweep();
    // Once 9 is swept, the largest number is 2, so the next is 3. A freed top number is therefore
    // reused.
    EXPECT_EQ(Templates().GetNextId(), 3);
    EXPECT_EQ(Dashboards().GetNextId(), 3);
    // The "keys" child lists the remaining member numbers in order.
    EXPECT_EQ(Json(Node("Templates/keys"), kMaskAll), R"("keys":["1","2"])");
    // Numbers compare unsigned: a merged key "-1" is the largest there is, and
    // the next number wraps to 0. Even then no two members share a key.
    Merge(R"({"Templates":{"-1":{},"abc":{}}})");
    EXPECT_EQ(Templates().GetNextId(), 0);
    // The first new member takes 0. The wrapped number 0 is then taken, and the second member
    // lands on 3, the first number from 0 upward that is not in use.
    Update(R"({"Templates":{"new":{"Name":"A"}}})");
    Update(R"({"Templates":{"new":{"Name":"B"}}})");
    EXPECT_EQ(MemberKeys("Templates"), (std::vector<std::string>{"1", "2", "-1", "abc", "0", "3"}));
    EXPECT_EQ(Text("Templates/3/Name"), "B");
}

// A member's array content is rebuilt. Non-object elements such as 7 are dropped, and the
// remaining objects are re-keyed 0, 1, 2 by position. An element with Type 3 comes out as Type 0,
// Id 0.
TEST_F(TemplatesTest, ArraysBecomeIdentifierListsKeyedByPosition) {
    Update(R"({"Templates":{"1":{"Members":[{"Type":2,"Id":5},7,{"Type":1,"Id":3},{"Type":3,"Id":1}],"Audio":{}}}})");
    jsObject* members = Node("Templates/1/Members");
    ASSERT_STREQ(members->GetTypeName(), _jsTYPE_jsArray);
    EXPECT_EQ(ChildKeys("Templates/1/Members"), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(Json(members, 1), R"("Members":[{"Type":2,"Id":5},{"Type":1,"Id":3},{"Type":0,"Id":0}])");

    // A second list replaces the first and ends up last.
    Update(R"({"Templates":{"1":{"Members":[{"Type":1,"Id":9}]}}})");
    // The fixed children myId, Name, badge and items come first, then content in arrival order.
    // The replacement Members list is appended after Audio.
    EXPECT_EQ(ChildKeys("Templates/1"),
              (std::vector<std::string>{"myId", "Name", "badge", "items", "Audio", "Members"}));
    EXPECT_EQ(Json(Node("Templates/1/Members"), 1), R"("Members":[{"Type":1,"Id":9}])");
}

// Updating a template content object replaces it whole, so {"a","b"} plus {"c"} gives {"c"}. A
// dashboard content object is merged key by key: a:1 and b:2, merged with c:3 and a:5, gives a:5,
// b:2, c:3.
TEST_F(TemplatesTest, TemplateContentIsReplacedButDashboardContentIsMerged) {
    Update(R"({"Templates":{"1":{"Audio":{"a":1,"b":2}}},"Dashboards":{"1":{"Layout":{"a":1,"b":2}}}})");
    Update(R"({"Templates":{"1":{"Audio":{"c":3}}},"Dashboards":{"1":{"Layout":{"c":3,"a":5}}}})");
    EXPECT_EQ(Json(Node("Templates/1/Audio"), 1), R"("Audio":{"c":3})");
    EXPECT_EQ(Json(Node("Dashboards/1/Layout"), 1), R"("Layout":{"a":5,"b":2,"c":3})");

    // null deletes content softly; other plain values are ignored.
    Update(R"({"Templates":{"1":{"Audio":null,"x":1,"y":"s","z":true}},"Dashboards":{"1":{"Layout":null,"w":[1]}}})");
    // Name appears although no update sent one, because new members are named by default. The
    // ignored plain values, and the array sent to the dashboard, add no children.
    Sweep();
    EXPECT_EQ(ChildKeys("Templates/1"), (std::vector<std::string>{"myId", "Name", "badge", "items"}));
    EXPECT_EQ(ChildKeys("Dashboards/1"), (std::vector<std::string>{"myId", "Name"}));
}

TEST_F(TemplatesTest, FixedChildrenSurviveEveryUpdate) {
    Update(R"({"Templates":{"1":{"Name":"T"}},"Dashboards":{"1":{"Name":"D"}}})");
    // Every fixed child gets a null or a wrong-typed value here, at both member and collection
    // level, and none of them takes effect.
    Update(R"({"Templates":{"1":{"Name":null,"myId":"7","badge":{},"items":[1],"keys":null},"keys":null,"badge":null},
               "Dashboards":{"1":{"Name":5,"myId":null},"keys":null}})");
    Sweep();
    EXPECT_EQ(Text("Templates/1/Name"), "T");
    // myId stays the member's own number even when "7" is sent.
    EXPECT_EQ(Text("Templates/1/myId"), "1");
    EXPECT_EQ(Text("Dashboards/1/Name"), "D");
    EXPECT_EQ(Text("Dashboards/1/myId"), "1");
    // At collection level the fixed children come before the members, in this order.
    EXPECT_EQ(ChildKeys("Templates"), (std::vector<std::string>{"keys", "badge", "1"}));
    EXPECT_EQ(ChildKeys("Dashboards"), (std::vector<std::string>{"keys", "1"}));
    EXPECT_FALSE(Node("Templates/1/items")->IsEmpty());
    // A null for a part of a member reached by path leaves the member alone.
    Update(R"({"Templates":{"1/Name":null}})");
    Sweep();
    EXPECT_EQ(Text("Templates/1/Name"), "T");
}

// An empty name falls back to "Template" or "Dashboard".
TEST_F(TemplatesTest, EmptyNamesFallBackToTheDefaults) {
    Update(R"({"Templates":{"1":{"Name":"T"}},"Dashboards":{"1":{"Name":"D"}}})");
    Update(R"({"Templates":{"1":{"Name":""}},"Dashboards":{"1":{"Name":""}}})");
    EXPECT_EQ(Text("Templates/1/Name"), "Template");
    EXPECT_EQ(Text("Dashboards/1/Name"), "Dashboard");
    // A dashboard made without a name is named at once.
    Update(R"({"Dashboards":{"new":{"Layout":{}}}})");
    // The "new" dashboard takes number 2 because 1 exists.
    EXPECT_EQ(Text("Dashboards/2/Name"), "Dashboard");
}

TEST_F(TemplatesTest, TemplateNamesStayUniqueDashboardNamesNeedNot) {
    Merge(R"({"Templates":{"2":{"Name":"Studio"},"7":{"Name":"Desk"},"8":{"Name":"Studio 7"}}})");
    // A clashing template name gets a space and the member's own number appended, so "Studio"
    // becomes "Studio 7".
    Update(R"({"Templates":{"7":{"Name":"Studio"}}})");
    EXPECT_EQ(Text("Templates/2/Name"), "Studio");
    // "Studio 7" is taken as well, so the check runs again on the new name.
    EXPECT_EQ(Text("Templates/7/Name"), "Studio 7 7");
    // Renaming member 8 frees "Studio 7". The dashboards are given the same name on purpose, to
    // show that dashboards are not checked.
    Update(R"({"Templates":{"8":{"Name":"Stage"}},"Dashboards":{"1":{"Name":"Same"},"2":{"Name":"Same"}}})");
    Update(R"({"Templates":{"7":{"Name":"Studio"}}})");
    EXPECT_EQ(Text("Templates/7/Name"), "Studio 7");
    EXPECT_EQ(Text("Dashboards/1/Name"), "Same");
    EXPECT_EQ(Text("Dashboards/2/Name"), "Same");
}

// In the live view, which Json prints at level 4, a template shows Name, badge and items. items
// lists each object-valued content child as "template-<key>"; the Members array is not listed.
TEST_F(TemplatesTest, ItemsListTheContentObjectsInTheLiveView) {
    Update(R"({"Templates":{"1":{"Name":"T","A":{"x":1},"Members":[{"Type":1,"Id":1}],"B":{}},"2":{"Name":"U"}}})");
    EXPECT_EQ(Json(Node("Templates/1"), 4), R"("1":{"Name":"T","badge":0,"items":["template-A","template-B"]})");
    EXPECT_EQ(Json(Node("Templates/2"), 4), R"("2":{"Name":"U","badge":0,"items":[]})");
    // A content object deleted a moment ago is no longer listed.
    Update(R"({"Templates":{"1":{"A":null}}})");
    // The list updates at once, before any sweep.
    EXPECT_EQ(Json(Node("Templates/1/items"), 4), R"("items":["template-B"])");
    // The configuration view has the content but not the live members.
    EXPECT_EQ(Json(Node("Templates/2"), 1), R"("2":{"myId":"2","Name":"U"})");
}

TEST_F(TemplatesTest, ChangesMarkTheFileChangedButLiveValuesDoNot) {
    Update(R"({"Templates":{"1":{"Name":"T"}},"Dashboards":{"1":{"Name":"D"}}})");
    struct Case {
        const char* path;
        bool marks;
    };
    // A per-member badge is a live value and does not mark the file. The collection-level badge
    // and the names do mark it.
    const Case cases[] = {{"Templates/1/badge", false},
                          {"Templates/badge", true},
                          {"Templates/1/Name", true},
                          {"Dashboards/1/Name", true}};
    for (const Case& c : cases) {
        // The flag is read with true before each case, so each case starts from a cleared flag.
        config->GetFileChanged(true);
        Node(c.path)->SetString("42");
        EXPECT_EQ(config->GetFileChanged(true), c.marks) << c.path;
    }
}

// Members created as a, b, c are numbered 1, 2, 3. Removing 2 leaves 1 and 3, and dashboard 1 is
// removed, leaving 2. Loading must keep these numbers rather than renumber them.
TEST_F(TemplatesTest, ASavedConfigurationLoadsBackWithItsNumbers) {
    Update(R"({"Templates":{"a":{"Name":"One","Audio":{"x":1},"Members":[{"Type":2,"Id":4}]},"b":{"Name":"Two"},
                             "c":{"Name":"Three"}},
               "Dashboards":{"a":{"Name":"D1","Layout":{"1":{"Type":2}}},"b":{"Name":"D2"}}})");
    Update(R"({"Templates":{"2":null},"Dashboards":{"1":null}})");
    Sweep();

    OV5config loaded;
    LoadSavedInto(loaded);
    for (const char* collection : {"Templates", "Dashboards"}) {
        EXPECT_EQ(Json(loaded.FindChildByKey(collection), kMaskAll), Json(Node(collection), kMaskAll)) << collection;
    }
    // The gap survives the load: "keys" is still 1 and 3, not 1 and 2.
    EXPECT_EQ(Json(loaded.FindChildByKey("Templates/keys"), kMaskAll), R"("keys":["1","3"])");
    // Outside loading, the server numbers new members again.
    jsonHandler edit;
    // Parse returns 0 on success.
    ASSERT_EQ(edit.Parse(R"({"Templates":{"7":{"Name":"New"}}})"), 0);
    loaded.Update(edit, false);
    // Key 7 is ignored and the member takes 3 + 1 = 4.
    EXPECT_EQ(loaded.FindChildByKey("Templates/4/Name")->Value(), "New");
}

// ---------------------------------------------------------------------------
// The built-in dashboard

class DefaultDashboardTest : public TemplatesTest {
protected:
    // Each test gets a directory in the temp path, named with the process id so concurrent test
    // processes do not share one. The default path points into it, but no file is written unless a
    // test writes it.
    DefaultDashboardTest() {
        directory = std::filesystem::temp_directory_path() / ("ov5-dashboards-" + std::to_string(getpid()));
        std::filesystem::create_directories(directory);
        config->SetDefaultConfigPath((directory / "default.ov5").string());
    }
    // The directory is removed together with any default file a test wrote.
    ~DefaultDashboardTest() override { std::filesystem::remove_all(directory); }
    std::filesystem::path directory;
};

// With a default path set but no file there, Clear builds the built-in Home dashboard as member 1.
TEST_F(DefaultDashboardTest, WithoutADefaultFileANewConfigurationHasTheHomeDashboard) {
    config->GetFileChanged(true);
    config->Clear();
    // Adding Home during Clear does not mark the configuration as changed.
    EXPECT_FALSE(config->GetFileChanged(false));
    EXPECT_EQ(MemberKeys("Dashboards"), std::vector<std::string>{"1"});
    // The exact built-in dashboard as the configuration view prints it, including its three layout
    // entries.
    EXPECT_EQ(
        Json(Node("Dashboards/1"), 1),
        R"("1":{"myId":"1","Name":"Home","Layout":{)"
        R"("1":{)"
        R"("1":{"Type":2,"Width":1,"Height":3,"Columns":{"Status":{"Enabled":1},"Id":{"Enabled":1},)"
        R"("Name":{"Enabled":1},"InputLevel":{"Enabled":1},"ActiveChannels":{"Enabled":0,"Threshold":7}},)"
        R"("Name":"Users","Filters":"[*]","Settings":{"Scale":0}},)"
        R"("2":{"Type":4,"Width":1,"Height":3,"Name":"Groups","Columns":{"Status":{"Enabled":1},"Id":{"Enabled":0},)"
        R"("Name":{"Enabled":1},"InputLevel":{"Enabled":1},"ActiveMembers":{"Enabled":0}},"Filters":"[*]"},)"
        R"("3":{"Type":8,"Width":1,"Height":3,"Name":"Device Graphics","Settings":{"IconSize":1,"Scale":0},)"
        R"("Columns":{"Status":{"Enabled":1},"Id":{"Enabled":0},"Name":{"Enabled":1},"InputLevel":{"Enabled":1},)"
        R"("ActiveMembers":{"Enabled":1}},"Filters":"sort_by(sort_by(@, &deviceType), &Name)[*]"}},)"
        R"("2":{"1":{"Type":1},"2":{"Type":1},"3":{"Type":1}},)"
        R"("3":{"1":{"Type":1},"2":{"Type":1},"3":{"Type":1}}}})");

    // The unnamed configuration of a first start is not reported as unsaved either.
    config->CreateIfEmpty();
    EXPECT_FALSE(config->GetFileChanged(false));
    EXPECT_EQ(Text("Dashboards/1/Name"), "Home");

    // Editing it is a change like any other.
    Update(R"({"Dashboards":{"1":{"Name":"Main"}}})");
    EXPECT_TRUE(config->GetFileChanged(false));
    // Home holds number 1, so the next dashboard number is 2.
    EXPECT_EQ(Dashboards().GetNextId(), 2);
}

// When the default file exists, its dashboards are loaded in place of Home. Its key 5 comes back
// as number 1.
TEST_F(DefaultDashboardTest, ADefaultFileBringsItsOwnDashboardsInstead) {
    {
        // The inner scope writes and closes the file before Clear reads it.
        std::FILE* file = std::fopen((directory / "default.ov5").c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs(R"({"Dashboards":{"5":{"Name":"Custom"}}})", file);
        std::fclose(file);
    }
    config->Clear();
    EXPECT_EQ(MemberKeys("Dashboards"), std::vector<std::string>{"1"});
    EXPECT_EQ(Text("Dashboards/1/Name"), "Custom");
}

// An empty default path means neither a file nor Home is used, so no dashboard exists.
TEST_F(DefaultDashboardTest, WithoutADefaultPathNothingIsCreated) {
    config->SetDefaultConfigPath("");
    config->Clear();
    EXPECT_TRUE(MemberKeys("Dashboards").empty());
}

}  // namespace
