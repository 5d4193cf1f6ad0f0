// User channels: talk and listen member records, channel status by the status
// table, status from following device channels, the user's status priority,
// membership clean-up, special channels and synchronisation rules.
#include <memory>
#include <string>
#include <vector>

#include "OV5audioLevels.h"
#include "OV5id.h"
#include "OV5userSpecialChannels.h"
#include "UserFixture.h"

namespace {

// Fixture for user channels, with helpers to reach a channel, to update one by JSON and to
// hard-delete.
class ChannelsTest : public UserFixture {
protected:
    OV5userChannel* Channel(unsigned user, int n) { return User(user)->FindChannel(n); }
    // For user 17 and channel 3 this sends {"Users":{"17":{"Channels":{"3":<json>}}}}.
    void SetChannel(unsigned user, int n, const char* json) {
        Update(("{\"Users\":{\"" + std::to_string(user) + "\":{\"Channels\":{\"" + std::to_string(n) + "\":" + json +
                "}}}}")
                   .c_str());
    }
    // A device channel as a device user has one: it follows the user channel.
    std::unique_ptr<OV5userChannel> FollowingDeviceChannel(OV5userChannel* userChannel) {
        // Has the same number as the user channel but the device channel type. The caller owns it,
        // and resetting the pointer ends the following, which the status test relies on.
        auto channel = std::make_unique<OV5userChannel>(userChannel->Number(), _jsTYPE_OV5deviceUserChannel);
        channel->FollowObjectChildren(userChannel);
        return channel;
    }
    // Hard deletion through config->Delete with a parsed list. This differs from a null in Update,
    // which deletes softly.
    void Delete(const char* json) {
        jsonHandler handler;
        ASSERT_EQ(handler.Parse(json), 0);
        config->Delete(handler);
    }
};

// The record key "0_17_3" matches the fields it carries: type 0, id "17", channel 3. Without an
// override, one record serves both talk and listen.
TEST_F(ChannelsTest, AnAssignedChannelHasOneRecordForTalkAndListenInItsGroup) {
    SetChannel(17, 3, R"({"Assign":{"Type":2,"Id":3}})");
    OV5userChannel* channel = Channel(17, 3);
    ASSERT_EQ(MemberKeys(Group(3)), std::vector<std::string>{"0_17_3"});
    OV5member* member = channel->GetTalkGroupMember();
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(channel->GetListenGroupMember(), member);
    EXPECT_EQ(member->Owner(), channel);
    EXPECT_EQ(Json(member),
              R"("0_17_3":{"type":0,"id":"17","myId":"0_17_3","channel":3,"status":1,"parent":"","children":[]})");
    // An assigned channel with no activity has status 1, and its group shows the same.
    EXPECT_EQ(channel->Status()->Get(), 1);
    EXPECT_EQ(Group(3)->Status()->Get(), 1);
    // The channel's level follows the group's level, and the record forwards into the group.
    EXPECT_EQ(channel->AudioLevel()->FollowSource(), Group(3)->AudioLevel());
    EXPECT_EQ(member->AudioLevel()->ForwardTarget(), Group(3)->AudioLevel());
}

TEST_F(ChannelsTest, OverrideMovesOnlyTheListenRecordAndTheTalkRecordStays) {
    SetChannel(17, 3, R"({"Assign":3})");
    OV5userChannel* channel = Channel(17, 3);
    OV5member* talk = channel->GetTalkGroupMember();

    // Override 5 adds a listen record with the same key in group 5 while the talk record stays in
    // group 3. The channel's level then follows group 5.
    SetChannel(17, 3, R"({"Override":5})");
    EXPECT_EQ(channel->GetTalkGroupMember(), talk);
    EXPECT_FALSE(talk->IsDeleted());
    ASSERT_NE(channel->GetListenGroupMember(), nullptr);
    EXPECT_EQ(channel->GetListenGroupMember()->GetParent(), Group(5)->Members());
    EXPECT_EQ(MemberKeys(Group(3)), std::vector<std::string>{"0_17_3"});
    EXPECT_EQ(MemberKeys(Group(5)), std::vector<std::string>{"0_17_3"});
    EXPECT_EQ(channel->AudioLevel()->FollowSource(), Group(5)->AudioLevel());

    SetChannel(17, 3, R"({"Override":0})");
    // Clearing the override makes the talk record serve listen again and empties group 5.
    EXPECT_EQ(channel->GetListenGroupMember(), talk);
    EXPECT_TRUE(MemberKeys(Group(5)).empty());
}

TEST_F(ChannelsTest, AssigningAUserRemovesTheTalkRecordAndCreatesNone) {
    const struct {
        const char* override;
        std::vector<std::string> group5;
    } cases[] = {{"0", {}}, {"5", {"0_17_3"}}};
    // Each case starts with Assign 3, once without and once with an override to group 5. The
    // override record must survive the switch to a user.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.override);
        SetChannel(17, 3, (std::string(R"({"Assign":3,"Override":)") + c.override + "}").c_str());
        SetChannel(17, 3, R"({"Assign":{"Type":1,"Id":6}})");
        OV5userChannel* channel = Channel(17, 3);
        // Assigning user 6 is stored as 1030.
        EXPECT_EQ(channel->Assign()->Get(), 1030);
        EXPECT_EQ(channel->GetTalkGroupMember(), nullptr);
        EXPECT_TRUE(MemberKeys(Group(3)).empty());
        EXPECT_EQ(MemberKeys(Group(5)), c.group5);
        EXPECT_TRUE(Users().FindById(6, false)->IsEmpty());  // a user channel makes no user
        // The channel stays at status 1 while a user is assigned, and drops to 0 once both fields
        // are 0.
        EXPECT_EQ(channel->Status()->Get(), 1);
        SetChannel(17, 3, R"({"Assign":0,"Override":0})");
        EXPECT_EQ(channel->Status()->Get(), 0);
    }
}

// CalculateStatus takes talk, call, cue, member and listen in that order. Call rows win over
// everything else, giving 14 or 13. Cue with talk gives 9, 10 or 11, and talk alone gives 8.
// Otherwise member and listen decide: 5 or 6 for member 2 or 3, 3 or 2 for member 1 or 4, and 1
// for listen alone.
TEST(ChannelStatus, CalculateStatusFollowsTheTableInOrder) {
    const struct {
        int talk, call, cue, member, listen, status;
    } cases[] = {
        {1, 2, 3, 2, 1, 14}, {1, 10, 0, 0, 0, 14},  // call & 7 = 2
        {1, 1, 3, 2, 1, 13}, {0, 9, 0, 0, 0, 13},   // call & 7 = 1
        {1, 0, 2, 0, 0, 9},  {1, 3, 3, 0, 0, 10},  {1, 0, 4, 0, 0, 11}, {0, 0, 12, 0, 0, 11},
        {1, 0, 1, 2, 1, 8},  {3, 0, 5, 0, 0, 8},   {0, 0, 0, 0, 1, 1},  {0, 0, 0, 8, 0, 1},
        {0, 0, 0, 2, 1, 5},  {0, 0, 0, 3, 1, 5},   {0, 0, 0, 2, 0, 6},  {0, 0, 0, 3, 0, 6},
        {0, 0, 0, 1, 1, 3},  {0, 0, 0, 4, 1, 3},   {0, 0, 0, 1, 0, 2},  {0, 0, 0, 7, 0, 2},
    };
    // On failure the inputs of the failing row are printed.
    for (const auto& c : cases)
        EXPECT_EQ(OV5userChannel::CalculateStatus(c.talk, c.call, c.cue, c.member, c.listen), c.status)
            << c.talk << " " << c.call << " " << c.cue << " " << c.member << " " << c.listen;
}

// One following device channel talks and another calls. The channel takes the call status, 13,
// ahead of talk, and still reports TalkState 1. The status spreads to the record, the group and
// the user.
TEST_F(ChannelsTest, StatusComesFromTheDeviceChannelsThatFollowInSync) {
    SetChannel(17, 3, R"({"Assign":3})");
    OV5userChannel* channel = Channel(17, 3);
    auto talking = FollowingDeviceChannel(channel);
    auto calling = FollowingDeviceChannel(channel);
    talking->Talk()->SetInt(1);
    calling->CallState()->SetInt(1);
    channel->UpdateFromDeviceChannels();
    EXPECT_EQ(channel->Status()->Get(), 13);
    EXPECT_EQ(channel->TalkState()->Get(), 1);
    EXPECT_EQ(channel->GetTalkGroupMember()->Status()->Get(), 13);
    EXPECT_EQ(Group(3)->Status()->Get(), 13);
    EXPECT_EQ(User(17)->Status()->Get(), 13);

    // A device channel with an assignment of its own does not count.
    calling->Assign()->SetInt(7);
    channel->UpdateFromDeviceChannels();
    EXPECT_FALSE(calling->IsInSync());
    // With the calling channel out of sync, only talk counts, which gives 8.
    EXPECT_EQ(channel->Status()->Get(), 8);

    // One that stops following is dropped at once.
    talking.reset();
    // No UpdateFromDeviceChannels call is made here, so destroying the follower is enough to
    // recalculate.
    EXPECT_EQ(channel->Status()->Get(), 1);
    EXPECT_EQ(channel->TalkState()->Get(), 0);
}

// The user's status is the most urgent of its channels by rank, not the largest number. Cue on
// channel 4 gives 9, and talk on channel 3 then wins with 8.
TEST_F(ChannelsTest, UserStatusIsTheChannelStatusOfHighestPriority) {
    SetChannel(17, 3, R"({"Assign":3})");
    SetChannel(17, 4, R"({"Assign":4})");
    OV5user* user = User(17);
    EXPECT_EQ(user->Status()->Get(), 1);
    auto cue = FollowingDeviceChannel(Channel(17, 4));
    cue->CueState()->SetInt(2);
    Channel(17, 4)->UpdateFromDeviceChannels();
    EXPECT_EQ(user->Status()->Get(), 9);
    auto talk = FollowingDeviceChannel(Channel(17, 3));
    talk->Talk()->SetInt(1);
    Channel(17, 3)->UpdateFromDeviceChannels();
    EXPECT_EQ(user->Status()->Get(), 8);  // 9 ranks below 8
    SetChannel(17, 3, R"({"Assign":0})");
    SetChannel(17, 4, R"({"Assign":0})");
    // With no assigned channel left, the user returns to 0.
    EXPECT_EQ(user->Status()->Get(), 0);
}

TEST_F(ChannelsTest, StatusPropertiesOfDevicesSetTalkAndMemberState) {
    // Status property 9 sets TalkState and property 8 sets MemberState. Property 4 with value 2
    // leaves CallState at 0.
    OV5userChannel channel(1, _jsTYPE_OV5deviceUserChannel);
    channel.OnStatusProperty(9, 1);
    channel.OnStatusProperty(8, 3);
    channel.OnStatusProperty(4, 2);
    EXPECT_EQ(channel.TalkState()->Get(), 1);
    EXPECT_EQ(channel.MemberState()->Get(), 3);
    EXPECT_EQ(channel.CallState()->Get(), 0);
}

// Group 3 holds records from users 17 and 18. Its status is the largest record status, 8 and 1
// giving 8, and it falls as each record goes.
TEST_F(ChannelsTest, GroupStatusIsTheLargestRecordStatusAndDropsWithTheRecord) {
    SetChannel(17, 3, R"({"Assign":3})");
    SetChannel(18, 1, R"({"Assign":3})");
    auto device = FollowingDeviceChannel(Channel(17, 3));
    device->Talk()->SetInt(1);
    Channel(17, 3)->UpdateFromDeviceChannels();
    EXPECT_EQ(Group(3)->Status()->Get(), 8);
    SetChannel(17, 3, R"({"Assign":0})");
    EXPECT_EQ(Group(3)->Status()->Get(), 1);
    SetChannel(18, 1, R"({"Assign":0})");
    EXPECT_EQ(Group(3)->Status()->Get(), 0);
}

TEST_F(ChannelsTest, DeletingAUserTakesItsRecordsOutOfGroupsAndRooms) {
    for (const char* how : {"soft", "hard"}) {
        SCOPED_TRACE(how);
        // RoomId 502 puts a record "0_17_0" into Room(2), and channel 2's override puts one into
        // group 4.
        Update(R"({"Users":{"17":{"Channels":{"1":{"Assign":3},"2":{"Override":4}},"Settings":{"RoomId":502}}}})");
        EXPECT_EQ(MemberKeys(Group(4)), std::vector<std::string>{"0_17_2"});
        EXPECT_EQ(MemberKeys(Room(2)), std::vector<std::string>{"0_17_0"});
        // Both kinds of deletion must take the records out of groups and rooms at once, before any
        // sweep.
        if (std::string(how) == "soft")
            Update(R"({"Users":{"17":null}})");
        else
            Delete(R"({"Users":["17"]})");
        EXPECT_TRUE(MemberKeys(Group(3)).empty());
        EXPECT_TRUE(MemberKeys(Group(4)).empty());
        EXPECT_TRUE(MemberKeys(Room(2)).empty());
        EXPECT_EQ(Group(3)->Status()->Get(), 0);
        // Sweeping removes the soft-deleted user, so the next round starts over.
        config->RemoveDeletedChildren();
    }
}

TEST_F(ChannelsTest, DestroyingAGroupResetsTheChannelsThatNameIt) {
    // The channel makes group 3; the identifier must learn of it all the same.
    SetChannel(17, 1, R"({"Assign":3,"Override":3})");
    OV5userChannel* channel = Channel(17, 1);
    // Hard-deleting the group resets both fields of every channel that names it and removes the
    // record.
    Delete(R"({"Groups":["3"]})");
    EXPECT_EQ(channel->Assign()->Get(), 0);
    EXPECT_EQ(channel->Override()->Get(), 0);
    EXPECT_EQ(channel->GetTalkGroupMember(), nullptr);
    EXPECT_EQ(channel->Status()->Get(), 0);
    EXPECT_TRUE(Groups().FindById(3, false)->IsEmpty());
}

TEST_F(ChannelsTest, ParentRecordsListTheirChildren) {
    SetChannel(17, 1, R"({"Assign":3})");
    SetChannel(18, 2, R"({"Assign":4})");
    OV5member* parent = Channel(17, 1)->GetTalkGroupMember();
    OV5member* child = Channel(18, 2)->GetTalkGroupMember();
    // The children flags are cleared first, so the check below sees only the change that
    // SetParentMember makes.
    parent->Children()->ClearChangedFlags(kMaskAll);
    child->SetParentMember(parent);
    // The child stores its parent's key as text.
    EXPECT_EQ(child->Parent()->Value(), "0_17_1");
    EXPECT_NE(parent->Children()->GetChangedFlags(), 0u);
    EXPECT_EQ(Json(parent->Children()), R"("children":["0_18_2"])");
    child->SetParentMember(nullptr);
    EXPECT_EQ(Json(parent->Children()), R"("children":[])");
    child->SetParentMember(parent);
    EXPECT_EQ(Json(parent->Children()), R"("children":["0_18_2"])");
    // Removing the parent record also clears the child's link and its stored key.
    SetChannel(17, 1, R"({"Assign":0})");  // the parent record goes
    EXPECT_EQ(child->Parent()->Value(), "");
    EXPECT_EQ(child->ParentMember(), nullptr);
}

TEST_F(ChannelsTest, FindMemberByIdFindsTheLiveRecordOfAKey) {
    SetChannel(17, 1, R"({"Assign":3})");
    OV5members* members = Group(3)->Members();
    // Arguments are type, id and channel, matching the parts of a record key.
    EXPECT_EQ(members->FindMemberById(0, "17", 1), Channel(17, 1)->GetTalkGroupMember());
    EXPECT_EQ(members->FindMemberById(0, "17", 2), nullptr);
    SetChannel(17, 1, R"({"Assign":4})");
    SetChannel(17, 1, R"({"Assign":3})");  // the old record still waits to be swept
    // Going to group 4 and back leaves a deleted record under the same key. The lookup returns the
    // live one, and MemberCount is 1.
    EXPECT_EQ(members->FindMemberById(0, "17", 1), Channel(17, 1)->GetTalkGroupMember());
    EXPECT_EQ(members->MemberCount(), 1);
}

TEST_F(ChannelsTest, AChannelLevelReachesTheGroupAndTheUserButDoesNotEchoBack) {
    SetChannel(17, 1, R"({"Assign":3})");
    SetChannel(18, 1, R"({"Assign":3})");
    OV5userChannel* channel = Channel(17, 1);
    // A level from the channel reaches the group, its record and the user as FixedLevel(-10). The
    // channel's own level stays 0, so it does not hear itself, and SkipOnce is false.
    channel->OnAudioLevel(-10);
    EXPECT_EQ(Group(3)->AudioLevel()->Level(), OV5audioLevel::FixedLevel(-10));
    EXPECT_EQ(channel->GetTalkGroupMember()->AudioLevel()->Level(), OV5audioLevel::FixedLevel(-10));
    EXPECT_EQ(User(17)->AudioLevel()->Level(), OV5audioLevel::FixedLevel(-10));
    EXPECT_EQ(channel->AudioLevel()->Level(), 0u);
    EXPECT_FALSE(channel->AudioLevel()->SkipOnce());
    // The other listener of the group hears it.
    EXPECT_EQ(Channel(18, 1)->AudioLevel()->Level(), OV5audioLevel::FixedLevel(-10));
}

// In ChannelMode 7 a device channel keeps its own Assign when synced, 5 instead of 3. Other fields
// such as Pan are still copied.
TEST_F(ChannelsTest, ChannelModeSevenKeepsTheAssignOfTheFollowingChannel) {
    SetChannel(17, 1, R"({"Assign":3,"Pan":2})");
    OV5userChannel* source = Channel(17, 1);
    const struct {
        int channelMode;
        int assign;
    } cases[] = {{7, 5}, {0, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channelMode);
        OV5userChannel device(1, _jsTYPE_OV5deviceUserChannel);
        device.Assign()->SetInt(5);
        device.ChannelMode()->SetInt(c.channelMode);
        device.SyncFromObject(source);
        EXPECT_EQ(device.Assign()->Get(), c.assign);
        EXPECT_EQ(device.Pan()->Get(), 2);
    }
    OV5userChannel device(1, _jsTYPE_OV5deviceUserChannel);
    device.SyncFromObject(source);
    // CheckFromObject holds right after a sync. In mode 7 on both sides it ignores an Assign
    // difference, but in mode 0 the same difference fails it.
    EXPECT_TRUE(device.CheckFromObject(source));
    source->ChannelMode()->SetInt(7);
    device.ChannelMode()->SetInt(7);
    device.Assign()->SetInt(9);
    EXPECT_TRUE(device.CheckFromObject(source));
    device.ChannelMode()->SetInt(0);
    source->ChannelMode()->SetInt(0);
    EXPECT_FALSE(device.CheckFromObject(source));
}

TEST_F(ChannelsTest, ChannelsJsonUpdatesOnlyExistingChannels) {
    // Only existing channels are updated. A user has channels 1 to 32, so 33, 0, "x" and the
    // non-object value for 2 are ignored.
    Update(R"({"Users":{"17":{"Channels":{"33":{"Pan":1},"0":{"Pan":1},"x":{"Pan":1},"2":5,"1":{"Pan":1}}}}})");
    OV5user* user = User(17);
    EXPECT_EQ(user->Channels()->ChildCount(), 32);
    EXPECT_EQ(user->FindChannel(1)->Pan()->Get(), 1);
    EXPECT_EQ(user->FindChannel(2)->Pan()->Get(), 0);
}

// ---------------------------------------------------------------------------
// Special channels

TEST_F(ChannelsTest, SpecialChannelStatusFollowsMemberState) {
    // The program special channel maps member state to status: 2 and 3 give 5, 1 and 4 give 3, and
    // 0 gives 1.
    OV5userSpecialChannel* program = User(17)->SpecialChannels()->Program();
    const struct { int memberState, status; } cases[] = {{2, 5}, {0, 1}, {3, 5}, {1, 3}, {4, 3}};
    for (const auto& c : cases) {
        program->OnStatusProperty(8, c.memberState);
        EXPECT_EQ(program->Status()->Get(), c.status) << c.memberState;
    }
    // Property 9 with value 0 leaves the program channel's MemberState at 4.
    program->OnStatusProperty(9, 0);
    EXPECT_EQ(program->MemberState()->Get(), 4);
}

TEST_F(ChannelsTest, SpecialChannelAssignFindsOrMakesTheGroup) {
    OV5userSpecialChannels* special = User(17)->SpecialChannels();
    // Announce with Assign 7 finds or creates group 7. Program accepts Type 4, Id 1, stored as
    // 1023, and has no group for it.
    Update(R"({"Users":{"17":{"SpecialChannels":{"Announce":{"Assign":7},"Program":{"Assign":{"Type":4,"Id":1}}}}}})");
    EXPECT_EQ(special->Announce()->Group(), Groups().FindById(7, false));
    EXPECT_NE(special->Announce()->Group(), nullptr);
    EXPECT_EQ(special->Program()->Assign()->Get(), 1023);  // the program channel may take the reserved source
    EXPECT_EQ(special->Program()->Group(), nullptr);
    // The emergency channel refuses 1023 and falls back to 0.
    special->Emergency()->Assign()->SetInt(1023);
    EXPECT_EQ(special->Emergency()->Assign()->Get(), 0);
    // Deleting group 7 resets the announce channel's Assign and its group.
    Delete(R"({"Groups":["7"]})");
    EXPECT_EQ(special->Announce()->Assign()->Get(), 0);
    EXPECT_EQ(special->Announce()->Group(), nullptr);
}

}  // namespace
