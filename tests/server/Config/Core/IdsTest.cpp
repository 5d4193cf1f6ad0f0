// Identifiers of users, groups and rooms: kinds, JSON forms, live references.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "FakeConfigContext.h"
#include "OV5groups.h"
#include "OV5id.h"
#include "TreeJson.h"
#include "jsJson.h"

namespace {

// An ASSERT inside a void helper returns from the helper only. The parse failure is still recorded
// with its JSON text, and the test carries on.
void UpdateFrom(jsObject* node, const char* json) {
    jsonHandler handler;
    ASSERT_EQ(handler.Parse(json), 0) << json;
    node->UpdateFromJson(handler);
}

// Gives tests a handle on the reference, to point it at a stand-in target.
class ProbedId : public OV5id {
public:
    using OV5id::OV5id;
    // m_Ref is protected in OV5id. This accessor lets a test point the reference at any jsObject
    // directly, without going through SetInt.
    jsObjectRef& Ref() { return m_Ref; }
};

// One row per SetInt call: the id's kind, the value written, and whether that kind takes it.
struct KindCase {
    unsigned kind;
    int value;
    bool accepted;
};

TEST(OV5id, SetIntAcceptsOnlyIdentifiersOfItsKind) {
    // Per the rows, kIdNoneGroupUser takes 0, 1 to 400 and 1025 to 4024, and refuses the gaps,
    // 4025 and negatives. kIdNoneRoom takes 501 to 900, and kIdKindUser refuses even 0.
    const KindCase cases[] = {
        {kIdNoneGroupUser, 0, true},
        {kIdNoneGroupUser, 1, true},
        {kIdNoneGroupUser, 400, true},
        {kIdNoneGroupUser, 401, false},
        {kIdNoneGroupUser, 505, false},
        {kIdNoneGroupUser, 1023, false},
        {kIdNoneGroupUser, 1024, false},
        {kIdNoneGroupUser, 1025, true},
        {kIdNoneGroupUser, 4024, true},
        {kIdNoneGroupUser, 4025, false},
        {kIdNoneGroupUser, -1, false},
        {kIdNoneUser, 17, false},
        {kIdNoneUser, 1041, true},
        {kIdNoneRoom, 500, false},
        {kIdNoneRoom, 501, true},
        {kIdNoneRoom, 900, true},
        {kIdNoneRoom, 901, false},
        {kIdNoneRoom, 1041, false},
        {kIdNoneGroup, 400, true},
        {kIdNoneGroup, 1025, false},
        {kIdNoneGroupReserved, 1023, true},
        {kIdNoneGroupReserved, 1041, false},
        {kIdKindUser, 0, false},
    };
    for (const KindCase& c : cases) {
        OV5id id("Assign", nullptr, c.kind);
        // SetFromBinary skips the kind check, so 450 can be planted and stays visible when SetInt
        // refuses a value.
        id.SetFromBinary(450);  // a value no kind accepts, to see whether SetInt replaced it
        EXPECT_EQ(id.SetInt(c.value), c.accepted) << "kind " << c.kind << " value " << c.value;
        EXPECT_EQ(id.GetInt(0), c.accepted ? c.value : 450) << "kind " << c.kind << " value " << c.value;
        // Is(kind) agrees with acceptance: a refused write leaves 450, which matches no kind.
        EXPECT_EQ(id.Is(c.kind), c.accepted) << "kind " << c.kind << " value " << c.value;
    }
}

TEST(OV5id, ValueWritesTypeAndNumberOfTheIdentifierSpace) {
    // Per the rows, 17 and 400 write Type 2 with the number itself; 505 writes Type 3, Id 5 (505 -
    // 500); 1023 writes Type 4, Id 1; 1041 writes Type 1, Id 17 (1041 - 1024); 4024 writes Id
    // 3000. Both 0 and 450 write Type 0, Id 0.
    const struct {
        int value;
        const char* json;
    } cases[] = {
        {0, R"({"id":{"Type":0,"Id":0}})"},       {17, R"({"id":{"Type":2,"Id":17}})"},
        {400, R"({"id":{"Type":2,"Id":400}})"},   {505, R"({"id":{"Type":3,"Id":5}})"},
        {1023, R"({"id":{"Type":4,"Id":1}})"},    {1041, R"({"id":{"Type":1,"Id":17}})"},
        {4024, R"({"id":{"Type":1,"Id":3000}})"}, {450, R"({"id":{"Type":0,"Id":0}})"},
    };
    for (const auto& c : cases) {
        auto* id = new OV5id("id", nullptr, kIdNoneGroupUser);
        id->SetFromBinary(c.value);
        EXPECT_EQ(MemberJson(id), c.json) << c.value;
        delete id;
    }
}

TEST(OV5id, UpdateFromJsonComposesTheObjectFormAndDropsWhatTheKindRefuses) {
    // Each row starts the id at before, applies the JSON and expects after. Type and Id are
    // combined back into one number, so {"Type":3,"Id":5} becomes 505 for a room kind. A kind that
    // takes no rooms keeps its old value.
    const struct {
        unsigned kind;
        int before;
        const char* json;
        int after;
    } cases[] = {
        {kIdNoneGroupUser, 1041, R"({"Type":3,"Id":5})", 1041},  // a room is not of kind 7
        {kIdNoneRoom, 0, R"({"Type":3,"Id":5})", 505},
        {kIdNoneGroupUser, 1041, R"({"Type":1,"Id":0})", 0},
        {kIdNoneGroupUser, 1041, R"({"Id":18})", 1042},            // the type is kept
        {kIdNoneGroupUser, 17, R"({"Type":1})", 1041},             // the number is kept
        {kIdNoneGroupUser, 0, R"({"Type":"1","Id":"17"})", 1041},  // texts read as decimal numbers
        {kIdNoneGroupUser, 0, R"({"Type":2,"Id":17,"Other":3})", 17},
        {kIdNoneGroupUser, 5, R"({"Type":9,"Id":5})", 0},  // unknown type gives none
        {kIdNoneGroupReserved, 0, R"({"Type":4,"Id":7})", 1023},
        {kIdNoneGroupReserved, 1023, R"({"Type":4,"Id":0})", 0},
        {kIdNoneGroupUser, 5, R"({"Type":1,"Id":2147483647})", 5},  // far outside the space
        {kIdNoneGroupUser, 5, R"({"Type":3,"Id":-2147483648})", 5},
        {kIdNoneGroupUser, 5, R"({"Type":1,"Id":"99999999999999"})", 5},
        {kIdNoneGroupUser, 5, "1041", 1041},  // a bare number is the identifier
        {kIdNoneGroupUser, 5, "1.5", 5},
        {kIdNoneGroupUser, 5, R"("1041")", 5},  // strings, booleans and arrays are ignored
        {kIdNoneGroupUser, 5, "true", 5},
        {kIdNoneGroupUser, 5, "[1041]", 5},
    };
    for (const auto& c : cases) {
        OV5id id("id", nullptr, c.kind);
        id.SetFromBinary(c.before);
        UpdateFrom(&id, c.json);
        EXPECT_EQ(id.GetInt(0), c.after) << c.json;
        // None of these inputs withdraws the id; only dashes do, as the next test shows.
        EXPECT_FALSE(id.IsUnassigned()) << c.json;
    }
}

TEST(OV5id, DashesWithdrawTheIdentifierAndALaterValueRestoresIt) {
    // A dash text in either member, with or without the other member present, withdraws the whole
    // identifier.
    for (const char* json : {R"({"Type":"--","Id":"--"})", R"({"Type":"--"})", R"({"Id":"--","Type":2})"}) {
        auto* id = new OV5id("id", nullptr, kIdNoneGroupUser);
        id->SetInt(17);
        UpdateFrom(id, json);
        EXPECT_TRUE(id->IsUnassigned()) << json;
        // A withdrawn id writes dashes for both members, whichever one the input named.
        EXPECT_EQ(MemberJson(id), R"({"id":{"Type":"--", "Id":"--"}})") << json;

        // A full Type and Id pair assigns the id again: Type 1, Id 3 is user 3, written back just
        // as given.
        UpdateFrom(id, R"({"Type":1,"Id":3})");
        EXPECT_FALSE(id->IsUnassigned()) << json;
        EXPECT_EQ(MemberJson(id), R"({"id":{"Type":1,"Id":3}})") << json;
        delete id;
    }
}

// JSON null marks the node deleted rather than resetting its value, and the node is then written
// as null.
TEST(OV5id, JsonNullDeletesTheNode) {
    auto* id = new OV5id("id", nullptr, kIdNoneGroupUser);
    id->SetInt(17);
    UpdateFrom(id, "null");
    EXPECT_TRUE(id->IsDeleted());
    EXPECT_EQ(MemberJson(id), R"({"id":null})");
    delete id;
}

TEST(OV5id, RefusesJsonWhenItsNoUpdateFlagIsSet) {
    OV5id id("id", nullptr, kIdNoneGroupUser);
    id.SetNoUpdateFromJson(true);
    // With the flag set, neither an ordinary value nor null reaches the id: it stays 0 and is not
    // deleted.
    UpdateFrom(&id, R"({"Type":2,"Id":3})");
    UpdateFrom(&id, "null");
    EXPECT_EQ(id.GetInt(0), 0);
    EXPECT_FALSE(id.IsDeleted());
}

TEST(OV5id, FallsBackToNoneWhenTheDesignatedObjectGoesAway) {
    // The target goes away in two ways: destroyed by delete, or marked with Delete() while its
    // memory lives on.
    for (const bool destroy : {true, false}) {
        jsObject holder("holder");
        auto* target = new jsObject("17");
        auto* id = holder.AddChild(new ProbedId("Assign", nullptr, kIdNoneGroupUser));
        id->SetFromBinary(1041);
        // The target is assigned straight through the reference, skipping any lookup. The stored
        // 1041 was set separately by SetFromBinary.
        id->Ref().Assign(target);
        ASSERT_EQ(id->GetObject(), target);

        target->Changed(target, 0);  // an ordinary change of the target keeps the id
        EXPECT_EQ(id->GetInt(0), 1041);

        // The holder's flags are cleared so the check below sees only the change that the reset
        // signals.
        holder.SetChangedFlags(0);
        if (destroy)
            delete target;
        else
            target->Delete();
        EXPECT_EQ(id->GetInt(0), 0) << destroy;
        EXPECT_EQ(id->GetObject(), jsEmpty) << destroy;
        EXPECT_NE(holder.GetChangedFlags(), 0u) << "the reset is signalled";
        // The id is detached from the holder before its JSON is written; the reset left Type 0, Id
        // 0.
        EXPECT_EQ(MemberJson(holder.RemoveChild(id)), R"({"Assign":{"Type":0,"Id":0}})");
        delete id;
        // After Delete() the target is still allocated, so it is freed here, after the id that
        // referred to it.
        if (!destroy) delete target;
    }
}

TEST(OV5id, DestroyedIdLeavesTheTargetsReferenceList) {
    jsObject target("5");
    auto* id = new ProbedId("Assign", nullptr, kIdNoneGroupUser);
    id->Ref().Assign(&target);
    // The reference enters the id into the target's list, counted per type. Destroying the id
    // removes that entry, leaving no reference of any type.
    EXPECT_EQ(target.RefCount(_jsTYPE_OV5id), 1);
    delete id;
    EXPECT_EQ(target.RefCount(nullptr), 0);
}

// An id below a device brings the group it names into being; elsewhere it only
// finds what exists.
TEST(OV5id, CreatesTheDesignatedObjectOnlyBelowADevice) {
    // A configuration context holding a groups collection, in which the ids below resolve their
    // numbers.
    FakeConfigContext config;
    OV5groups* groups = config.AddChild(new OV5groups());
    ASSERT_TRUE(groups->FindById(397, false)->IsEmpty());
    ASSERT_TRUE(groups->FindById(398, false)->IsEmpty());

    // Identifiers resolve in the configuration they belong to.
    jsObject* plain = config.AddChild(new jsObject("channel"));
    auto* plainId = plain->AddChild(new OV5id("Assign", nullptr, kIdNoneGroup));
    EXPECT_TRUE(plainId->SetInt(398));
    EXPECT_TRUE(groups->FindById(398, false)->IsEmpty());
    EXPECT_EQ(plainId->GetObject(), jsEmpty);

    // The type _jsTYPE_OV5device is what makes an id below this node create the group it names.
    jsObject* device = config.AddChild(new jsObject("device", nullptr, _jsTYPE_OV5device));
    auto* deviceId = device->AddChild(new OV5id("GroupId", nullptr, kIdNoneGroup));
    EXPECT_TRUE(deviceId->SetInt(397));
    jsObject* group = groups->FindById(397, false);
    ASSERT_FALSE(group->IsEmpty());
    EXPECT_EQ(deviceId->GetObject(), group);

    // Now it exists, the plain id finds it too.
    EXPECT_TRUE(plainId->SetInt(397));
    EXPECT_EQ(plainId->GetObject(), group);
    // Both ids are now in the group's reference list.
    EXPECT_EQ(group->RefCount(_jsTYPE_OV5id), 2);

    // Pointing elsewhere leaves the group's list; destroying the group resets the rest.
    EXPECT_TRUE(plainId->SetInt(0));
    EXPECT_EQ(group->RefCount(_jsTYPE_OV5id), 1);
    // Destroying the group resets the remaining id to none, as in the fall-back test, and the
    // group can no longer be found.
    delete groups->RemoveChild(group);
    EXPECT_EQ(deviceId->GetInt(0), 0);
    EXPECT_TRUE(groups->FindById(397, false)->IsEmpty());
}

TEST(OV5id, FollowingAndAssignmentCopyTheIdentifierThroughTheKind) {
    // A plain value with the range 0 to INT_MAX, so it can hold any identifier.
    jsValue source("Assign", nullptr, nullptr, 0, INT_MAX);
    source.SetInt(1041);

    OV5id follower("Assign", nullptr, kIdNoneGroupUser);
    // Following copies the source's current value, 1041, and keeps a reference to the source.
    follower.FollowObjectChildren(&source);
    EXPECT_EQ(follower.GetInt(0), 1041);
    EXPECT_EQ(follower.GetFollowRef().Get(), &source);

    OV5id rooms("RoomId", nullptr, kIdNoneRoom);
    rooms.SetInt(505);
    // Assigning from a value pointer goes through the kind check: 1041 is a user and a room kind
    // refuses it, while 506 is taken.
    rooms = &source;  // a user is no room: dropped
    EXPECT_EQ(rooms.GetInt(0), 505);
    source.SetInt(506);
    rooms = &source;
    EXPECT_EQ(rooms.GetInt(0), 506);

    // Following the empty object drops the follow reference.
    follower.FollowObjectChildren(jsEmpty);
    EXPECT_FALSE(follower.GetFollowRef().IsValid());
}

TEST(OV5sourceId, WritesEightUpperCaseHexDigitsOrAnEmptyText) {
    const struct {
        int value;
        const char* json;
    } cases[] = {
        {0, R"({"deviceId":""})"}, {0x1a2b, R"({"deviceId":"00001A2B"})"}, {INT_MAX, R"({"deviceId":"7FFFFFFF"})"}};
    // Zero writes an empty text; any other value is padded with zeros to eight digits, so 0x1a2b
    // becomes "00001A2B".
    for (const auto& c : cases) {
        auto* id = new OV5sourceId("deviceId");
        id->SetInt(c.value);
        EXPECT_EQ(MemberJson(id), c.json);
        delete id;
    }
}

}  // namespace
