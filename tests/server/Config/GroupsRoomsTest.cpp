// Groups and rooms, and what users, groups and rooms share: member creation
// and limits, deletion, unique names, text data and the text lookups of the
// root, badges; the membership records of groups and rooms.
#include <algorithm>
#include <string>
#include <vector>

#include "OV5audioLevels.h"
#include "ConfigFixture.h"
#include "User/UserFixture.h"

namespace {

// One numbered collection: its key under the root, its largest member number, and the name given
// to a member whose name is emptied.
struct CollectionCase {
    const char* key;
    unsigned limit;
    const char* defaultName;  // what an emptied name becomes
};
// Users are numbered up to 3000, groups up to 400 and rooms up to 100. Each test loops over all
// three collections.
const CollectionCase kCollections[] = {{"Users", 3000, "User"}, {"Groups", 400, "Group"}, {"Rooms", 100, "Room"}};

// Turns a buffer and the length a text call returned into a string. A negative length gives an
// empty string instead of a huge size_t.
std::string AsText(const unsigned char* data, int length) {
    return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(std::max(length, 0)));
}

class CollectionsTest : public UserFixtureOn<ConfigFixture> {
protected:
    // Looks the collection up by its path. The static cast relies on that node being an
    // OV5numberedCollection.
    OV5numberedCollection& Collection(const char* key) { return *static_cast<OV5numberedCollection*>(Node(key)); }
    void UpdateMember(const char* collection, const char* member, const char* json) {
        // Wraps one member in its collection and applies the result. For example, ("Groups", "4",
        // "{}") gives {"Groups":{"4":{}}}.
        Update(("{\"" + std::string(collection) + "\":{\"" + member + "\":" + json + "}}").c_str());
    }
};

TEST_F(CollectionsTest, MembersAreCreatedUpToTheLimitAndANumberAboveItIsErrorSeven) {
    for (const CollectionCase& c : kCollections) {
        SCOPED_TRACE(c.key);
        // Clears the texts seen so far, so that Errors() reports only this collection's updates.
        sink.texts.clear();
        const std::string limit = std::to_string(c.limit), above = std::to_string(c.limit + 1);
        UpdateMember(c.key, limit.c_str(), "{}");
        UpdateMember(c.key, above.c_str(), "{}");
        // FindById without creation finds the member at the limit. At limit + 1 no child exists,
        // and even FindById with creation returns an empty object.
        EXPECT_FALSE(Collection(c.key).FindById(c.limit, false)->IsEmpty());
        EXPECT_EQ(FindDirectChild(&Collection(c.key), above.c_str()), nullptr);
        EXPECT_TRUE(Collection(c.key).FindById(c.limit + 1, true)->IsEmpty());
        // Only the member above the limit fails. It gives exactly one error: code 7, the
        // collection's key as path, and an empty message.
        EXPECT_EQ(Errors(),
                  std::vector<std::string>{"{\"errorCode\":7,\"path\":\"" + std::string(c.key) + "\",\"msg\":\"\"}"});
    }
}

TEST_F(CollectionsTest, NullDeletesAMemberSoftlyAndLeavesKeysAndBadgeAlone) {
    Update(R"({"Groups":{"3":{"Name":"Stage"},"4":{}}})");
    // Member 9 does not exist, and null for keys or badge does not remove those structural
    // children.
    Update(R"({"Groups":{"3":null,"keys":null,"badge":null,"9":null}})");
    jsObject* group = FindDirectChild(&Groups(), "4");
    ASSERT_NE(group, nullptr);
    EXPECT_TRUE(Groups().FindById(3, false)->IsEmpty());
    // The deletion is soft: the collection's JSON still writes member 3, as null.
    EXPECT_NE(Json(&Groups()).find("\"3\":null"), std::string::npos);
    EXPECT_FALSE(Node("Groups/keys")->IsEmpty());
    EXPECT_FALSE(Node("Groups/badge")->IsEmpty());
    // A new member of that number is a fresh one, with a fresh name.
    Update(R"({"Groups":{"3":{}}})");
    // The new member 3 has the default name followed by its number, not the Stage of the deleted
    // one.
    EXPECT_EQ(static_cast<OV5group*>(Groups().FindById(3, false))->Name()->Value(), "Group 3");
}

TEST_F(CollectionsTest, FindByIdCreatesOnlyWhenAskedAndOnlyUpToTheLimit) {
    // Without creation, a missing member gives an empty object, not a null pointer.
    EXPECT_TRUE(Rooms().FindById(7, false)->IsEmpty());
    jsObject* room = Rooms().FindById(7, true);
    EXPECT_EQ(room->GetTypeName(), _jsTYPE_OV5room);
    EXPECT_EQ(Rooms().FindById(7, false), room);
    EXPECT_EQ(room->Index(), 7);
    // Numbers 0 and 101 lie outside the rooms' range of 1 to 100, so even FindById with creation
    // returns an empty object.
    EXPECT_TRUE(Rooms().FindById(0, true)->IsEmpty());
    EXPECT_TRUE(Rooms().FindById(101, true)->IsEmpty());
    // With exactly one room made, the list count asked for with 500 is 1.
    EXPECT_EQ(config->GetListCount(500), 1);
}

TEST_F(CollectionsTest, ADuplicateNameGetsTheMemberKeyAppendedAndTheOtherKeepsItsName) {
    for (const CollectionCase& c : kCollections) {
        SCOPED_TRACE(c.key);
        UpdateMember(c.key, "4", R"({"Name":"Camera"})");
        UpdateMember(c.key, "17", R"({"Name":"Camera"})");
        EXPECT_EQ(Node((std::string(c.key) + "/4/Name").c_str())->Value(), "Camera");
        // The member that comes second with a taken name gets a space and its own key appended.
        // Member 4 keeps the plain name.
        EXPECT_EQ(Node((std::string(c.key) + "/17/Name").c_str())->Value(), "Camera 17");
    }
}

TEST_F(CollectionsTest, AnEmptiedNameIsReplacedAndTheReplacementIsMadeUniqueToo) {
    for (const CollectionCase& c : kCollections) {
        SCOPED_TRACE(c.key);
        UpdateMember(c.key, "3", R"({"Name":""})");
        UpdateMember(c.key, "5", R"({"Name":""})");
        EXPECT_EQ(Node((std::string(c.key) + "/3/Name").c_str())->Value(), c.defaultName);
        // The default name is made unique like any other name: member 3 takes the plain default
        // and member 5 gets its key appended.
        EXPECT_EQ(Node((std::string(c.key) + "/5/Name").c_str())->Value(), std::string(c.defaultName) + " 5");
    }
}

TEST_F(CollectionsTest, TextDataIsTheColourByteAndTheDisplayNameOrName) {
    struct Case {
        int color;
        const char* name;
        const char* displayName;
        std::string expected;
    };
    // A colour c is written as one byte 0x10 + c ahead of the text, so 5 gives 0x15 and 15 gives
    // 0x1F. Colour 0 writes no byte, and a non-empty display name replaces the name.
    const Case cases[] = {
        {5, "Stage", "", "\x15Stage"},
        {5, "Stage", "Stg", "\x15Stg"},
        {0, "Stage", "", "Stage"},
        {15, "Quote \"q\"", "", "\x1fQuote \"q\""},  // devices get the text, not its JSON form
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        OV5group* group = Group(9);
        group->Color()->SetInt(c.color);
        group->Name()->SetString(c.name);
        group->DisplayName()->SetString(c.displayName);
        unsigned char buffer[80];
        EXPECT_EQ(AsText(buffer, group->GetDataString(buffer, sizeof buffer)), c.expected);
        // Asked for id 9, the root's GetTextAtId returns the same bytes as group 9's own
        // GetDataString.
        EXPECT_EQ(AsText(buffer, config->GetTextAtId(9, buffer, sizeof buffer)), c.expected);
    }
    // Only what fits is written.
    unsigned char small[3];
    // A buffer of three bytes gets the colour byte and the first two characters. The text is cut
    // short, not refused.
    EXPECT_EQ(AsText(small, Group(9)->GetDataString(small, sizeof small)), "\x1fQu");
    EXPECT_EQ(Group(9)->GetDataString(small, 0), 0);
}

TEST_F(CollectionsTest, TextLookupsOfTheRootGiveIdentifierAndText) {
    Room(7);
    Room(3);
    User(2)->Color()->SetInt(1);
    Group(12);
    unsigned char buffer[64];
    // Index 501 gives the first room in number order and 502 the second. Each result starts with
    // two bytes holding the member's object id, high byte first: 0x01F7 is 503 for room 3, just as
    // room 4 is 504 below.
    EXPECT_EQ(AsText(buffer, config->GetTextAtIndex(501, buffer, sizeof buffer)), std::string("\x01\xF7Room 3"));
    EXPECT_EQ(AsText(buffer, config->GetTextAtIndex(502, buffer, sizeof buffer)), std::string("\x01\xFBRoom 7"));
    // Only two rooms exist, so index 503 returns length 0.
    EXPECT_EQ(config->GetTextAtIndex(503, buffer, sizeof buffer), 0);
    EXPECT_EQ(AsText(buffer, config->GetTextAtIndex(1025, buffer, sizeof buffer)), std::string("\x04\x02\x11User 2"));
    // The group result is built with an explicit length of 10 because its id's high byte is 0,
    // which would otherwise end the literal.
    EXPECT_EQ(AsText(buffer, config->GetTextAtIndex(1, buffer, sizeof buffer)), std::string("\x00\x0CGroup 12", 10));
    // GetTextAtId takes the object id and returns only the text data, with no id bytes ahead of
    // it.
    EXPECT_EQ(AsText(buffer, config->GetTextAtId(1026, buffer, sizeof buffer)), "\x11User 2");
    EXPECT_EQ(config->GetTextAtId(1027, buffer, sizeof buffer), 0);
    // A one-byte buffer is too small for an indexed entry, and the result is 0 rather than a cut
    // entry.
    EXPECT_EQ(config->GetTextAtIndex(1025, buffer, 1), 0);
    EXPECT_EQ(config->GetListCount(1024), 1);
    EXPECT_EQ(config->GetListCount(0), 1);
}

TEST(TextData, ReadingBackTakesColourBytesAndNames) {
    struct Case {
        std::string bytes;
        std::string name;
        int color;
    };
    // A first byte from 0x10 to 0x1F is a colour byte, and the colour is the byte minus 0x10.
    // Bytes from 2 to 0x10 are dropped with colour 0, and a byte below 2 stays part of the text.
    // No name reads as "-", a NUL ends the name, and at most 63 characters are kept.
    const Case cases[] = {
        {"", "-", 0},
        {"\x15Stage", "Stage", 5},
        {"\x1F"
         "A",
         "A", 15},
        {"\x11"
         "B",
         "B", 1},
        {"\x15", "-", 5},                        // a colour without a name
        {std::string("\x10Stage"), "Stage", 0},  // 2..16: a colour byte without a colour
        {std::string("\x02Stage"), "Stage", 0},
        {std::string("\x01Stage"), "\x01Stage", 0},  // below 2: part of the text
        {"Stage", "Stage", 0},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", 0},  // a multi-byte character begins the name
        {std::string("ab\0cd", 5), "ab", 0},
        {std::string(70, 'x'), std::string(63, 'x'), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const OV5textData data = OV5readTextData(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                                 static_cast<unsigned>(c.bytes.size()));
        EXPECT_EQ(data.name, c.name);
        EXPECT_EQ(data.color, c.color);
    }
    // A null pointer reads as no name, whatever length is given.
    EXPECT_EQ(OV5readTextData(nullptr, 10).name, "-");
}

TEST(TextData, WrittenTextReadsBack) {
    for (int color : {0, 1, 7, 15}) {
        unsigned char buffer[kMaxTextData];
        // kMaxTextData is enough room for the colour byte and the name. The returned length is
        // passed straight back to the reader.
        const int length = OV5writeTextData(color, "Camera 4", buffer, sizeof buffer);
        const OV5textData data = OV5readTextData(buffer, static_cast<unsigned>(length));
        EXPECT_EQ(data.color, color);
        EXPECT_EQ(data.name, "Camera 4");
    }
}

TEST_F(CollectionsTest, CollectionBadgeIsTheLargestMemberBadge) {
    User(3)->Badge()->SetInt(2);
    User(5)->Badge()->SetInt(1);
    // The collection's badge follows its largest member badge: clearing user 3's badge of 2 leaves
    // user 5's badge of 1.
    EXPECT_EQ(Users().Badge()->Get(), 2);
    User(3)->Badge()->SetInt(0);
    EXPECT_EQ(Users().Badge()->Get(), 1);
    Group(4)->Badge()->SetInt(7);
    EXPECT_EQ(Groups().Badge()->Get(), 7);
}

TEST_F(CollectionsTest, AGroupsStatusRefusesJsonARoomsTakesIt) {
    Update(R"({"Groups":{"3":{"status":5}},"Rooms":{"3":{"status":5}}})");
    // The same status value reaches group 3 and room 3, but only the room takes it.
    EXPECT_EQ(Group(3)->Status()->Get(), 0);
    EXPECT_EQ(Room(3)->Status()->Get(), 5);
}

TEST_F(CollectionsTest, GroupsAndRoomsHaveTheirChildrenInOrder) {
    // Both kinds create the same children in this order. Name is sent in the configuration and
    // live masks, badge only live, and colours run up to 15.
    const std::vector<std::string> expected{"myId",        "Name",  "badge",   "status",    "DisplayName",
                                            "Description", "Color", "members", "audioLevel"};
    for (OV5groupRoom* owner : {static_cast<OV5groupRoom*>(Group(4)), static_cast<OV5groupRoom*>(Room(4))}) {
        std::vector<std::string> keys;
        for (jsObject* child = owner->GetFirstChild(); child; child = child->GetNext()) keys.push_back(child->GetKey());
        EXPECT_EQ(keys, expected);
        EXPECT_EQ(owner->Name()->GetMask(), kMaskConfig | kMaskLive);
        EXPECT_EQ(owner->Badge()->GetMask(), kMaskLive);
        EXPECT_EQ(owner->Color()->GetMax(), 15);
    }
    EXPECT_EQ(Group(4)->ObjectId(), 4u);
    // Object ids separate the kinds: group 4 is 4 and room 4 is 504.
    EXPECT_EQ(Room(4)->ObjectId(), 504u);
}

// ---------------------------------------------------------------------------
// Membership records

class MembersTest : public ::testing::Test {
protected:
    MembersTest() {
        // The owner's status accepts -100 up to the largest int. OV5members is given this value so
        // that it can write the owner status from its records.
        status = group.AddChild(new jsValue("status", nullptr, nullptr, -100, 2147483647));
        members = group.AddChild(new OV5members(status));
        level = group.AddChild(new OV5audioLevel("audioLevel", nullptr, nullptr));
        // group is a fixture member attached to root, and the destructor detaches it again.
        root.AddChild(&group);
    }
    // Takes group out of root before the fixture members are destroyed, so root holds no pointer
    // to it by then.
    ~MembersTest() override { root.RemoveChild(&group); }

    jsObject root{""};
    jsObject group{"3"};
    jsValue* status;
    OV5members* members;
    OV5audioLevel* level;
    jsObject ownerA{"A"}, ownerB{"B"};
};

TEST_F(MembersTest, ARecordIsFoundByItsOwnerAndMadeOnlyWhenAsked) {
    // Looking up without creation finds nothing and returns null.
    EXPECT_EQ(members->FindMember(0, "17", 3, &ownerA, false), nullptr);
    OV5member* a = members->FindMember(0, "17", 3, &ownerA, true);
    ASSERT_NE(a, nullptr);
    // The key joins the first three arguments with underscores.
    EXPECT_STREQ(a->GetKey(), "0_17_3");
    // Without a status argument, a new record starts at kInitialStatus.
    EXPECT_EQ(a->Status()->Get(), OV5member::kInitialStatus);
    // The record's audio level forwards to the owning group's level.
    EXPECT_EQ(a->AudioLevel()->ForwardTarget(), level);
    EXPECT_EQ(members->FindMember(0, "17", 3, &ownerA, true), a);
    // Another owner gets a record of its own, even with the same identity.
    OV5member* b = members->FindMember(1, "17", 3, &ownerB, true, 0);
    EXPECT_NE(b, a);
    EXPECT_EQ(b->Status()->Get(), 0);
    // FindMemberById finds a record by its three identifying arguments alone, without the owner.
    EXPECT_EQ(members->FindMemberById(1, "17", 3), b);
    EXPECT_EQ(members->MemberCount(), 2);
}

TEST_F(MembersTest, OwnerStatusIsTheLargestRecordStatusOrZero) {
    OV5member* a = members->FindMember(0, "1", 1, &ownerA, true, 1);
    OV5member* b = members->FindMember(0, "2", 1, &ownerB, true, 1);
    const struct {
        OV5member* member;
        int value;
        int owner;
    } steps[] = {{a, 8, 8}, {b, 13, 13}, {b, 2, 8}, {a, -5, 2}, {b, -3, 0}, {a, 9, 9}};
    for (const auto& step : steps) {
        step.member->Status()->SetInt(step.value);
        EXPECT_EQ(status->Get(), step.owner) << step.value;
    }
    a->Delete();
    EXPECT_EQ(status->Get(), 0);  // a deleted record no longer counts
    // Removing deleted children drops a for good, and b's -3 still counts as 0.
    group.RemoveDeletedChildren();
    EXPECT_EQ(members->MemberCount(), 1);
    EXPECT_EQ(status->Get(), 0);
}

TEST_F(MembersTest, ARecordWhoseOwnerGoesAwayIsDeleted) {
    auto* owner = new jsObject("C");
    OV5member* c = members->FindMember(0, "5", 2, owner, true, 6);
    EXPECT_EQ(status->Get(), 6);
    // Deleting the owner marks its record deleted and clears the record's owner. The record's
    // status of 6 then no longer counts.
    delete owner;
    EXPECT_TRUE(c->IsDeleted());
    EXPECT_EQ(c->Owner(), nullptr);
    EXPECT_EQ(status->Get(), 0);
}

TEST_F(MembersTest, OnAudioLevelReachesEveryRecordButTheOneNamed) {
    OV5member* a = members->FindMember(0, "1", 1, &ownerA, true);
    OV5member* b = members->FindMember(0, "2", 1, &ownerB, true);
    // The second argument names the record that is skipped: a keeps level 0 while b gets the
    // level.
    members->OnAudioLevel(-20, a);
    EXPECT_EQ(a->AudioLevel()->Level(), 0u);
    EXPECT_EQ(b->AudioLevel()->Level(), OV5audioLevel::FixedLevel(-20));
    EXPECT_EQ(level->Level(), OV5audioLevel::FixedLevel(-20));  // the group hears it through the record
}

}  // namespace
