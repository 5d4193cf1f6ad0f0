// Key lists, reference lists and the flex list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OV5flexList.h"
#include "OV5keyArray.h"
#include "jsJson.h"

namespace {

// Type names given to test nodes: the key array lists members of kMemberType, and the reference
// array counts only owners of kUserType.
const char* const kMemberType = "TestMember";
const char* const kUserType = "TestUser";

// changedOnly is passed for both change flags, so one call writes only what changed since the last
// changed-only call.
std::string Json(jsObject& root, bool changedOnly = false, int indent = 0) {
    jsStringBuffer buffer;
    root.GetJson(buffer, indent, changedOnly, changedOnly, kMaskConfig, -1);
    return buffer.ToString();
}

void Update(jsObject& root, const char* json) {
    jsonHandler handler;
    ASSERT_EQ(handler.Parse(json), 0) << json;
    root.UpdateFromJson(handler);
}

// ---------------------------------------------------------------------------
// OV5keyArray

// A collection that forwards member additions and removals to its key list.
class Collection : public jsObject {
public:
    // The key array is the first child, so "keys" comes first in the collection's JSON.
    Collection() : jsObject("Items") { m_Keys = AddChild(new OV5keyArray(kMemberType)); }
    void OnChildAddRemove(jsObject* child, bool flag) override {
        // The constructor's AddChild runs before m_Keys is set, and this check keeps the key array
        // from being told about itself.
        if (m_Keys) m_Keys->OnMemberAddRemove(child, flag);
    }
    jsObject* AddMember(const char* key) { return AddChild(new jsObject(key, nullptr, kMemberType)); }

private:
    OV5keyArray* m_Keys = nullptr;
};

TEST(OV5keyArray, ListsTheKeysOfVisibleMembersOfItsType) {
    jsObject root("");
    auto* items = root.AddChild(new Collection());
    items->AddMember("3");
    // A child of another type is written out but not listed.
    items->AddChild(new jsObject("7"))->SetMask(1);  // not a member
    items->AddMember("1");
    // A member with mask 0 is neither listed nor written.
    items->AddMember("9")->SetMask(0);  // not shown anywhere
    items->AddMember("10");
    // Keys are listed in the order the members were added, not in number order.
    EXPECT_EQ(Json(root), R"({"Items":{"keys":["3","1","10"],"3":{},"7":{},"1":{},"10":{}}})");
}

TEST(OV5keyArray, EmptyAndPrettyLists) {
    jsObject root("");
    auto* items = root.AddChild(new Collection());
    EXPECT_EQ(Json(root), R"({"Items":{"keys":[]}})");
    items->AddMember("1");
    items->AddMember("2");
    // In the pretty form the list's entries stand on one unindented line between CRLF line ends.
    EXPECT_NE(Json(root, false, 1).find("  \"keys\":[\r\n\"1\",\"2\"\r\n  ],\r\n"), std::string::npos)
        << Json(root, false, 1);
}

TEST(OV5keyArray, ChangedOnlyOutputRepeatsTheListWhenMembersComeAndGo) {
    jsObject root("");
    auto* items = root.AddChild(new Collection());
    jsObject* first = items->AddMember("1");
    // This first changed-only call uses up the pending changes, so the next one writes "{}".
    Json(root, true);
    ASSERT_EQ(Json(root, true), "{}");

    items->AddMember("2");
    // A new member repeats the whole key list along with the member itself.
    EXPECT_EQ(Json(root, true), R"({"Items":{"keys":["1","2"],"2":{}}})");

    items->AddChild(new jsObject("other"));  // not a member: the list is not repeated
    EXPECT_EQ(Json(root, true), R"({"Items":{"other":{}}})");

    // RemoveChild returns the child, and the test deletes it. The list is written again without
    // it.
    delete items->RemoveChild(first);
    EXPECT_EQ(Json(root, true), R"({"Items":{"keys":["2"]}})");
}

TEST(OV5keyArray, RefusesJsonUpdates) {
    jsObject root("");
    auto* items = root.AddChild(new Collection());
    items->AddMember("1");
    Update(root, R"({"Items":{"keys":["5","6"]}})");
    // The JSON update is refused, and the list still reflects the actual members.
    EXPECT_EQ(Json(root), R"({"Items":{"keys":["1"],"1":{}}})");
}

// ---------------------------------------------------------------------------
// OV5referenceArray

// An object whose "usage" lists the users that refer to it.
class Used : public jsObject {
public:
    Used() : jsObject("script") { m_Usage = AddChild(new OV5referenceArray("usage", kUserType)); }
    // Forwards each reference being added or removed to the usage list.
    void RefSubcribtion(jsObject* owner, bool removed) override {
        if (m_Usage) m_Usage->RefSubcribtion(owner, removed);
    }

private:
    OV5referenceArray* m_Usage = nullptr;
};

// A node of a given type holding one reference.
class Referrer : public jsObject {
public:
    // ref is created with this node as its owner, so the referenced object learns which owner
    // refers to it and of what type.
    Referrer(const char* key, const char* type) : jsObject(key, nullptr, type), ref(this) {}
    jsObjectRef ref;
};

TEST(OV5referenceArray, ListsReferringOwnersOfItsTypeInOrderAndMarksChanges) {
    jsObject root("");
    auto* used = root.AddChild(new Used());
    // Clears the pending changes before any reference is made.
    Json(root, true);

    Referrer a("A1", kUserType), b("B2", kUserType), other("X", kMemberType);
    b.ref.Assign(used);
    a.ref.Assign(used);
    // Owners are listed in the order they assigned their references, so B2 comes before A1.
    EXPECT_EQ(Json(root, true), R"({"script":{"usage":["B2","A1"]}})");

    other.ref.Assign(used);  // another type neither shows nor marks
    // A reference from another type changes neither the list nor the changed-only output.
    EXPECT_EQ(Json(root, true), "{}");
    EXPECT_EQ(Json(root), R"({"script":{"usage":["B2","A1"]}})");

    b.ref.Assign(nullptr);
    EXPECT_EQ(Json(root, true), R"({"script":{"usage":["A1"]}})");
    {
        Referrer c("C3", kUserType);
        c.ref.Assign(used);
        EXPECT_EQ(Json(root), R"({"script":{"usage":["A1","C3"]}})");
    }
    // Destroying c at the end of its scope removes it from the list.
    EXPECT_EQ(Json(root), R"({"script":{"usage":["A1"]}})");

    Update(root, R"({"script":{"usage":["Z"]}})");
    // The list refuses the update and keeps the actual referrers.
    EXPECT_EQ(Json(root), R"({"script":{"usage":["A1"]}})");
}

// ---------------------------------------------------------------------------
// OV5flexList

// Values of the live entries in child order.
std::vector<int> Values(OV5flexList& list) {
    // Reads each live entry with GetInt(0), in child order, and skips softly deleted entries.
    std::vector<int> values;
    for (jsObject* c = list.GetFirstChild(); c; c = c->GetNext())
        if (!c->IsDeleted()) values.push_back(c->GetInt(0));
    return values;
}

std::vector<std::string> Keys(OV5flexList& list) {
    std::vector<std::string> keys;
    for (jsObject* c = list.GetFirstChild(); c; c = c->GetNext())
        if (!c->IsDeleted()) keys.push_back(c->GetKey());
    return keys;
}

// A user-like owner: {"FlexList":[...]} updates go through the generic member rules.
struct Owner {
    jsObject root{""};
    jsObject* user = root.AddChild(new jsObject("User"));
    OV5flexList* list = user->AddChild(new OV5flexList());
    // Wraps the given array or value as the user's FlexList member and applies it to the root.
    void Set(const char* array) { Update(root, (std::string(R"({"User":{"FlexList":)") + array + "}}").c_str()); }
};

TEST(OV5flexList, ArrayUpdateCreatesEntriesAndWritesThemBack) {
    Owner o;
    o.Set(R"([{"Type":1,"Id":17},{"Type":2,"Id":5},"skipped",7,{"Type":1,"Id":3000}])");
    // Type 1 entries are stored as 1024 + Id, so 17 gives 1041 and 3000 gives 4024, while Type 2
    // stores the Id itself. The string and the bare number in between are skipped.
    EXPECT_EQ(Values(*o.list), (std::vector<int>{1041, 5, 4024}));
    // Entries are keyed from "0" in order, and skipped elements take no key.
    EXPECT_EQ(Keys(*o.list), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(o.list->GetCount(), 3u);
    EXPECT_EQ(Json(o.root), R"({"User":{"FlexList":[{"Type":1,"Id":17},{"Type":2,"Id":5},{"Type":1,"Id":3000}]}})");
    // The pretty form has one entry per line, in its Type/Id object form.
    EXPECT_EQ(Json(o.root, false, 1),
              "{\r\n \"User\":{\r\n  \"FlexList\":[\r\n{\"Type\":1,\"Id\":17},\r\n{\"Type\":2,\"Id\":5},\r\n"
              "{\"Type\":1,\"Id\":3000}\r\n  ]\r\n }\r\n}");
}

TEST(OV5flexList, KeepsTheFirstTwentyEntries) {
    Owner o;
    std::string array = "[";
    for (int i = 1; i <= 21; ++i)
        array += (i > 1 ? "," : "") + std::string(R"({"Type":2,"Id":)") + std::to_string(i) + "}";
    o.Set((array + "]").c_str());
    // Of 21 elements only the first 20 are kept, ending with Id 20 under key "19".
    EXPECT_EQ(o.list->GetCount(), 20u);
    ASSERT_EQ(Values(*o.list).size(), 20u);
    EXPECT_EQ(Values(*o.list).back(), 20);
    EXPECT_EQ(Keys(*o.list).back(), "19");
}

TEST(OV5flexList, NullElementsRemoveTheEntriesThatFollow) {
    const struct {
        const char* update;
        std::vector<int> values;
    } cases[] = {
        {R"([{"Type":2,"Id":9},null,null])", {9}},
        {R"([null,{"Type":2,"Id":9},null])", {9}},  // removals apply after the new entries
        {R"([null,null,null,null])", {}},
        {R"([{"Type":2,"Id":9}])", {9, 2, 3}},  // a partial update keeps the order
        {R"([{"Type":2,"Id":7},{"Type":2,"Id":8},{"Type":2,"Id":9},{"Type":2,"Id":10}])", {7, 8, 9, 10}},
    };
    // Each case starts from entries 1, 2 and 3. A null removes the entry at its position once the
    // new entries are in, and the entries after the update's length stay.
    for (const auto& c : cases) {
        Owner o;
        o.Set(R"([{"Type":2,"Id":1},{"Type":2,"Id":2},{"Type":2,"Id":3}])");
        o.Set(c.update);
        EXPECT_EQ(Values(*o.list), c.values) << c.update;
        EXPECT_EQ(o.list->GetCount(), c.values.size()) << c.update;
        // Removed entries are gone for good, not left as soft deletions.
        EXPECT_FALSE(o.list->HasDeletedChildren()) << c.update;
    }
}

TEST(OV5flexList, ObjectFormKeysEntriesFromOne) {
    Owner o;
    // In object form the member keys are ignored and entries are keyed from "1" in order. Type 1
    // with Id 1 gives 1025.
    Update(o.root, R"({"User":{"FlexList":{"a":{"Type":2,"Id":4},"b":{"Type":1,"Id":1}}}})");
    EXPECT_EQ(Keys(*o.list), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(Values(*o.list), (std::vector<int>{4, 1025}));
}

TEST(OV5flexList, AnEntryThatBecomesNoneLeavesTheList) {
    Owner o;
    o.Set(R"([{"Type":2,"Id":1},{"Type":2,"Id":2},{"Type":2,"Id":3}])");
    Json(o.root, true);
    // Setting an entry to 0, meaning none, removes it, and the changed-only output writes the
    // whole list again.
    o.list->FindChildByKey("1")->SetInt(0);
    EXPECT_EQ(Values(*o.list), (std::vector<int>{1, 3}));
    EXPECT_EQ(o.list->GetCount(), 2u);
    EXPECT_EQ(Json(o.root, true), R"({"User":{"FlexList":[{"Type":2,"Id":1},{"Type":2,"Id":3}]}})");
}

TEST(OV5flexList, NullMemberEmptiesTheList) {
    Owner o;
    o.Set(R"([{"Type":2,"Id":1},{"Type":2,"Id":2}])");
    // Null empties a list that held entries, and it is written as [].
    o.Set("null");
    EXPECT_EQ(o.list->GetCount(), 0u);
    EXPECT_EQ(Json(o.root), R"({"User":{"FlexList":[]}})");
    o.Set(R"([{"Type":2,"Id":4}])");
    EXPECT_EQ(Json(o.root), R"({"User":{"FlexList":[{"Type":2,"Id":4}]}})");

    // An empty list is withdrawn as a whole; new entries bring it back.
    Owner empty;
    empty.Set("null");
    // A list that never held entries is written as "--" after null, not as [].
    EXPECT_EQ(Json(empty.root), R"({"User":{"FlexList":"--"}})");
    empty.Set(R"([{"Type":2,"Id":4}])");
    EXPECT_EQ(Json(empty.root), R"({"User":{"FlexList":[{"Type":2,"Id":4}]}})");
}

TEST(OV5flexList, PacksTwelveBitValuesTwoPerThreeBytes) {
    Owner o;
    // Each pair of 12-bit values v0, v1 packs into three bytes: v0's low byte, v1's low byte, then
    // v0's high nibble plus v1's high nibble shifted up four bits. An odd count is padded with a 0
    // value. So 0x411, 0x005 give 11 05 04, and 0xFB8, 0 give B8 00 0F.
    o.Set(R"([{"Type":1,"Id":17},{"Type":2,"Id":5},{"Type":1,"Id":3000}])");  // 0x411, 0x005, 0xFB8
    unsigned char bytes[32];
    ASSERT_EQ(o.list->GetData(bytes, sizeof bytes), 6);
    const unsigned char expected[6] = {0x11, 0x05, 0x04, 0xB8, 0x00, 0x0F};
    EXPECT_EQ(std::string(bytes, bytes + 6), std::string(expected, expected + 6));

    // A short buffer is filled as far as it goes.
    unsigned char small[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    // A four-byte buffer gets the first four packed bytes and returns 4.
    EXPECT_EQ(o.list->GetData(small, 4), 4);
    EXPECT_EQ(std::string(small, small + 4), std::string(expected, expected + 4));

    Owner empty;
    // An empty list packs as a single 0 byte.
    EXPECT_EQ(empty.list->GetData(bytes, sizeof bytes), 1);
    EXPECT_EQ(bytes[0], 0);
}

TEST(OV5flexList, SetDataUnpacksUpToTheFirstNone) {
    const struct {
        std::vector<unsigned char> bytes;
        std::vector<int> values;
    } cases[] = {
        {{0x11, 0x05, 0x04, 0xB8, 0x00, 0x0F}, {1041, 5, 4024}},
        {{0x11, 0x00, 0x04, 0xB8, 0x00, 0x0F}, {1041}},  // stops at the first 0
        {{0x11, 0x05, 0x04, 0xB8}, {1041, 5, 0xB8}},     // missing bytes count as 0
        {{0x11}, {0x11}},
        {{}, {}},
        {std::vector<unsigned char>(45, 0x11), std::vector<int>(20, 0x111)},  // at most twenty
    };
    for (const auto& c : cases) {
        Owner o;
        o.Set(R"([{"Type":2,"Id":1},{"Type":2,"Id":2},{"Type":2,"Id":3},{"Type":2,"Id":4}])");
        o.list->SetData(c.bytes.data(), static_cast<int>(c.bytes.size()));
        EXPECT_EQ(Values(*o.list), c.values);
        EXPECT_EQ(o.list->GetCount(), c.values.size());
        // Every entry that SetData writes is marked as both synced from and checked from the
        // packed data.
        for (jsObject* entry = o.list->GetFirstChild(); entry; entry = entry->GetNext())
            EXPECT_TRUE(entry->GetSyncFrom() && entry->GetCheckFrom());
    }
}

TEST(OV5flexList, PackedFormRoundTrips) {
    Owner a, b;
    a.Set(R"([{"Type":1,"Id":3000},{"Type":2,"Id":400},{"Type":1,"Id":1},{"Type":2,"Id":1},{"Type":1,"Id":255}])");
    unsigned char bytes[OV5flexList::kMaxDataSize];
    const int size = a.list->GetData(bytes, sizeof bytes);
    // Five values make three groups of three bytes, 9 in all, and SetData on another list gives
    // the same values back.
    EXPECT_EQ(size, 9);
    b.list->SetData(bytes, size);
    EXPECT_EQ(Values(*b.list), Values(*a.list));
    EXPECT_TRUE(b.list->CheckFromObject(a.list));
}

// Devices and the image read a list up to its first 0: an entry of none, or
// of an identifier the list's kind refuses, would hide every entry after it.
TEST(OV5flexList, EntriesOfNoneOrOfARefusedKindAreNotCreated) {
    const struct {
        const char* update;
        std::vector<int> values;
    } cases[] = {
        {R"([{"Type":2,"Id":7},{"Type":2,"Id":0},{"Type":2,"Id":8}])", {7, 8, 3}},
        {R"([{"Type":0,"Id":5},{},{"Type":2,"Id":8}])", {8, 2, 3}},
        {R"([{"Type":3,"Id":5},{"Type":4,"Id":1},{"Type":1,"Id":5000}])", {1, 2, 3}},  // room, reserved, no user
        {R"([{"Type":"--","Id":4},{"Type":2,"Id":9},null])", {9, 3}},
        {R"([{"Type":2,"Id":0},null,null,null])", {}},
    };
    for (const auto& c : cases) {
        Owner o;
        o.Set(R"([{"Type":2,"Id":1},{"Type":2,"Id":2},{"Type":2,"Id":3}])");
        o.Set(c.update);
        EXPECT_EQ(Values(*o.list), c.values) << c.update;
        EXPECT_EQ(o.list->GetCount(), c.values.size()) << c.update;
        // What devices read holds every entry.
        unsigned char bytes[OV5flexList::kMaxDataSize];
        Owner device;
        // The packed form, read back by a fresh list, holds every kept entry, since no refused
        // element left a 0 in it.
        device.list->SetData(bytes, o.list->GetData(bytes, sizeof bytes));
        EXPECT_EQ(Values(*device.list), c.values) << c.update;
    }
}

TEST(OV5flexList, AssignmentFollowingAndSyncCopyTheOtherList) {
    Owner user, device;
    user.Set(R"([{"Type":1,"Id":17},{"Type":2,"Id":5}])");
    device.Set(R"([{"Type":2,"Id":9},{"Type":2,"Id":8},{"Type":2,"Id":7}])");
    EXPECT_FALSE(device.list->CheckFromObject(user.list));

    *device.list = user.list;
    EXPECT_EQ(Values(*device.list), (std::vector<int>{1041, 5}));
    EXPECT_TRUE(device.list->CheckFromObject(user.list));

    user.list->FindChildByKey("1")->SetInt(6);
    EXPECT_FALSE(device.list->CheckFromObject(user.list));
    // A changed source fails the check until SyncFromObject copies its values again.
    device.list->SyncFromObject(user.list);
    EXPECT_EQ(Values(*device.list), (std::vector<int>{1041, 6}));

    device.list->FollowObjectChildren(user.list);
    EXPECT_EQ(device.list->GetFollowRef().Get(), user.list);
    // Following null clears the follow reference and empties the list.
    device.list->FollowObjectChildren(nullptr);
    EXPECT_EQ(Values(*device.list), std::vector<int>{});
    EXPECT_FALSE(device.list->GetFollowRef().IsValid());

    jsObject notAList("FlexList");
    *device.list = &notAList;
    EXPECT_FALSE(device.list->CheckFromObject(&notAList));
    EXPECT_FALSE(device.list->CheckFromObject(nullptr));
}

// Inside the configuration, followers take the values of what they follow.
class FollowingRoot : public jsObject {
public:
    FollowingRoot() : jsObject("") {}
    // Returning 1 makes followers under this root take the values of what they follow when it
    // changes.
    int FollowSync() override { return 1; }
};

TEST(OV5flexList, AFollowerTracksChangesOfTheFollowedList) {
    FollowingRoot root;
    auto* userList = root.AddChild(new jsObject("User"))->AddChild(new OV5flexList());
    auto* deviceList = root.AddChild(new jsObject("Device"))->AddChild(new OV5flexList());
    Update(root, R"({"User":{"FlexList":[{"Type":2,"Id":1},{"Type":2,"Id":2}]}})");
    // Following copies the user list's values at once.
    deviceList->FollowObjectChildren(userList);
    EXPECT_EQ(Values(*deviceList), (std::vector<int>{1, 2}));

    Update(root, R"({"User":{"FlexList":[{"Type":2,"Id":3},{"Type":1,"Id":4},{"Type":2,"Id":5}]}})");
    // A later update to the user list reaches the follower, which includes the new third entry.
    EXPECT_EQ(Values(*deviceList), (std::vector<int>{3, 1028, 5}));
    EXPECT_EQ(deviceList->GetCount(), 3u);

    userList->FindChildByKey("0")->SetInt(0);
    // An entry of the followed list set to 0 leaves the follower too, and the two lists still
    // check as equal.
    EXPECT_EQ(Values(*deviceList), (std::vector<int>{1028, 5}));
    EXPECT_TRUE(deviceList->CheckFromObject(userList));
}

}  // namespace
