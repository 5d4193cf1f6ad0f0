/*
 * Tests the audio level meters. An OV5audioLevel holds a level and a peak in fixed point, 65536
 * units per dB above a floor of -80 dB. SetLevel raises it at once, and it falls only when its
 * OV5audioLevels table decays it on OnTimer or Tick. A level may forward its rises to one target
 * and pass them on to followers. Its shown text "[level,peak,0]" reaches subscribed connections
 * through mask bits and changed flags. Tables take in the levels of a tree and drop them as nodes
 * leave, and threads set, decay and edit levels at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FakeConfigContext.h"
#include "OV5audioLevels.h"
#include "jsJson.h"
#include "jsValues.h"

namespace {

// Fixed-point units in one dB.
constexpr unsigned kDb = 65536;

// The -80 dB floor is 0, so 0 dB is 80 * 65536 = 5242880 and the 24 dB ceiling is 104 * 65536 =
// 6815744.
unsigned Fixed(int dB) { return static_cast<unsigned>(dB + 80) * kDb; }

// Writes the node for one mask, holding only pending changes when changedOnly is true; the
// subscription tests use it to read what a connection is sent.
std::string WriteJson(jsObject& node, unsigned mask, bool changedOnly) {
    jsStringBuffer buffer(256);
    node.GetJson(buffer, 0, changedOnly, changedOnly, mask, -1);
    return buffer.ToString();
}

// A small tree: root -> "U" -> "audioLevel", as users and channels hold levels.
struct LevelTree {
    LevelTree() {
        root.SetMask(kMaskAll);
        holder = root.AddChild(new jsObject("U", &root));
        level = holder->AddChild(new OV5audioLevel("audioLevel", holder, nullptr));
    }
    // Forget every pending change so that a test sees only its own.
    void ClearChanges() {
        root.SetChangedFlags(0);
        holder->SetChangedFlags(0);
        level->SetChangedFlags(0);
    }
    jsObject root{""};
    jsObject* holder;
    OV5audioLevel* level;
};

// ---------------------------------------------------------------------------
// Rise and decay

struct DecayCase {
    const char* name;
    // Left empty for a level that is never set, to see where a fresh level starts.
    std::optional<int> setDb;     // level given before the ticks
    std::vector<unsigned> ticks;  // elapsed milliseconds per timer call
    // Compared exactly, in 65536ths of a dB above the floor.
    unsigned level;               // fixed point afterwards
    unsigned peak;
    // Whole dB rounded down: Fixed(24) - 131040 is 102.0005 dB above the floor and shows as 22.
    const char* shown;
};

// Makes gtest name a failing case by its name instead of dumping its bytes.
void PrintTo(const DecayCase& c, std::ostream* out) { *out << c.name; }

class AudioLevelDecay : public ::testing::TestWithParam<DecayCase> {};

TEST_P(AudioLevelDecay, FallsInFixedPointAndShowsWholeDb) {
    const DecayCase& c = GetParam();
    OV5audioLevels levels;
    OV5audioLevel level("audioLevel", nullptr, nullptr);
    // Adopt enters the level into this table so that OnTimer decays it.
    levels.Adopt(&level);
    if (c.setDb) level.SetLevel(*c.setDb);
    for (unsigned ms : c.ticks) levels.OnTimer(ms);
    EXPECT_EQ(level.Level(), c.level);
    EXPECT_EQ(level.Peak(), c.peak);
    EXPECT_EQ(level.Value(), c.shown);
}

// One 1000 ms tick from 0 dB falls exactly 20 dB for the level and 5 dB for the peak. Ten 100 ms
// ticks fall 131040 units each instead of 131072, 320 units short in all, yet still show -20 and
// -5. Starting at 24 dB, 5200 ms takes the level down its whole 104 dB except 24 units, and the
// peak about 26 dB to -2.
INSTANTIATE_TEST_SUITE_P(
    Cases, AudioLevelDecay,
    ::testing::Values(
        DecayCase{"NewLevelShowsTheFloorAfterItsFirstTick", std::nullopt, {100}, 0, 0, "[-80,-80,0]"},
        // 20 dB per second for the level, 5 dB per second for the peak.
        DecayCase{"OneSecondAfterZeroDb", 0, {1000}, Fixed(-20), Fixed(-5), "[-20,-5,0]"},
        DecayCase{"TenTicksOfAHundredMsTruncatePerTick",
                  0,
                  {100, 100, 100, 100, 100, 100, 100, 100, 100, 100},
                  Fixed(0) - 10 * 40 * 3276,
                  Fixed(0) - 10 * 10 * 3276,
                  "[-20,-5,0]"},
        DecayCase{
            "AboveTwentyFourIsTakenAsTwentyFour", 30, {100}, Fixed(24) - 40 * 3276, Fixed(24) - 10 * 3276, "[22,23,0]"},
        DecayCase{"ZeroElapsedTimeChangesNothing", 0, {0}, Fixed(0), Fixed(0), "[0,0,0]"},
        DecayCase{"LevelReachesTheFloorLongBeforeThePeak", 24, {5200}, 24, 5111814, "[-80,-2,0]"},
        DecayCase{"TheLongestGapStillEndsAtTheFloor", 24, {UINT_MAX}, 0, 0, "[-80,-80,0]"},
        DecayCase{"GapsAboveTheSliceLengthFallInSlices", 24, {32768 + 1000}, 0, 0, "[-80,-80,0]"}),
    [](const ::testing::TestParamInfo<DecayCase>& info) { return std::string(info.param.name); });

TEST(AudioLevel, RisesAtOnceAndFallsOnlyByDecay) {
    OV5audioLevels levels;
    OV5audioLevel level("audioLevel", nullptr, nullptr);
    levels.Adopt(&level);
    // -100 is below the floor, where a new level already sits, so it is no rise.
    EXPECT_FALSE(level.SetLevel(-100)) << "below -80 is the floor a new level already has";
    EXPECT_FALSE(level.SetLevel(-80));
    EXPECT_TRUE(level.SetLevel(0));
    EXPECT_FALSE(level.SetLevel(-10)) << "a lower level waits for the decay";
    EXPECT_EQ(level.Level(), Fixed(0));
    EXPECT_FALSE(level.SetLevel(0));
    // After 600 ms the level is about 12 dB down, so -10 is above it and counts as a rise.
    levels.OnTimer(600);  // about -12 dB now
    EXPECT_TRUE(level.SetLevel(-10));
    EXPECT_EQ(level.Level(), Fixed(-10));
    // The peak falls only 5 dB per second, about 3 dB in 600 ms, so it stays above the new -10.
    EXPECT_EQ(level.Peak(), Fixed(0) - 10 * 19660) << "the peak is held above the new level";
}

TEST(AudioLevel, ShownValuesChangeOnlyInTheDecay) {
    OV5audioLevels levels;
    OV5audioLevel level("audioLevel", nullptr, nullptr);
    levels.Adopt(&level);
    // The first tick shows the floor. The rise that follows is stored, but Value keeps showing the
    // floor until the next decay.
    levels.OnTimer(100);
    level.SetLevel(10);
    EXPECT_EQ(level.Value(), "[-80,-80,0]");
    // GetInt reads the underlying jsValue, which stays 0, not the meter.
    EXPECT_EQ(level.GetInt(-1), 0) << "the stored jsValue is not the level";
    EXPECT_TRUE(level.SetInt(20)) << "SetInt sets the level";
    EXPECT_EQ(level.Level(), Fixed(20));
}

TEST(AudioLevel, RefusesJsonAndDefaultsAndIsNotFileData) {
    LevelTree tree;
    // The level is live data only: it refuses JSON, is not saved, has mask 0 until a connection
    // subscribes, takes only direct reference updates and ignores clicks.
    EXPECT_TRUE(tree.level->GetNoUpdateFromJson());
    EXPECT_FALSE(tree.level->IsFileRelevant());
    EXPECT_EQ(tree.level->GetMask(), 0u);
    EXPECT_TRUE(tree.level->OnlyDirectRefUpdate());
    EXPECT_FALSE(tree.level->OnClick(2));
    jsonHandler json;
    ASSERT_EQ(json.Parse(R"({"audioLevel":5})"), 0);
    // The JSON reaches the level through its holder, as a parent update would, and the refusal
    // keeps it at the floor, 0.
    tree.holder->UpdateFromJson(json);
    EXPECT_EQ(tree.level->Level(), 0u);
    // Resetting the owner to its defaults must not look like audio arriving.
    tree.root.SetToDefault();
    EXPECT_EQ(tree.level->Level(), 0u);
}

TEST(AudioLevel, SkipOnceIgnoresExactlyTheNextLevel) {
    OV5audioLevel level("audioLevel", nullptr, nullptr);
    // The next SetLevel is dropped whatever its value, and the flag then clears itself.
    level.SetSkipOnce(true);
    EXPECT_FALSE(level.SetLevel(0));
    EXPECT_FALSE(level.SkipOnce());
    EXPECT_EQ(level.Level(), 0u);
    EXPECT_TRUE(level.SetLevel(0));
    EXPECT_EQ(level.Level(), Fixed(0));

    // Setting the flag and clearing it again before any level leaves nothing to skip.
    level.SetSkipOnce(true);
    level.SetSkipOnce(false);
    EXPECT_TRUE(level.SetLevel(10));
}

// ---------------------------------------------------------------------------
// Forwarding and following

TEST(AudioLevel, ForwardingChainRaisesEachTargetOnlyWhenTheSourceRose) {
    // The third constructor argument is the forward target: member forwards into group, and group
    // into room.
    OV5audioLevel room("audioLevel", nullptr, nullptr);
    OV5audioLevel group("audioLevel", nullptr, &room);
    OV5audioLevel member("audioLevel", nullptr, &group);
    EXPECT_EQ(member.ForwardTarget(), &group);
    EXPECT_EQ(group.ForwardTarget(), &room);

    // 30 dB is limited to 24 dB before it is stored, and that limited value is what travels along
    // the chain.
    EXPECT_TRUE(member.SetLevel(30));
    EXPECT_EQ(group.Level(), Fixed(24)) << "the limited level is passed on";
    EXPECT_EQ(room.Level(), Fixed(24));

    OV5audioLevel quietMember("audioLevel", nullptr, &group);
    OV5audioLevels levels;
    for (OV5audioLevel* level : {&room, &group, &member, &quietMember}) levels.Adopt(level);
    // Below the floor this is no rise, so nothing is forwarded and the chain stays at 24 dB.
    group.SetLevel(-100);  // nothing; keeps the chain as it is
    // 2000 ms at 20 dB per second is 40 dB, so each of the three goes from 24 dB to -16 dB.
    levels.OnTimer(2000);  // member, group and room at -16 dB
    room.SetLevel(0);      // only the room rises
    // -20 is below the member's -16, so it is no rise and the group keeps its level.
    EXPECT_FALSE(member.SetLevel(-20));
    EXPECT_EQ(group.Level(), Fixed(24) - 40 * 65536);
    // The quiet member was at the floor, so -10 is a rise for it. -10 is also above the group's
    // -16, so the group rises, while the room at 0 dB is higher and keeps its own.
    EXPECT_TRUE(quietMember.SetLevel(-10));
    EXPECT_EQ(group.Level(), Fixed(-10));
    EXPECT_EQ(room.Level(), Fixed(0)) << "a target above the forwarded level keeps its own";
}

TEST(AudioLevel, ForwardingOnlyIntoExactLevels) {
    // Only an OV5audioLevel is kept as forward target: a plain value, a level control and the
    // empty object all leave no target.
    jsValue plain("audioLevel");
    OV5audioLevelControl control("Gain", nullptr, -40, 12, false);
    OV5audioLevel a("audioLevel", nullptr, &plain);
    EXPECT_EQ(a.ForwardTarget(), nullptr);
    OV5audioLevel b("audioLevel", nullptr, &control);
    EXPECT_EQ(b.ForwardTarget(), nullptr);
    OV5audioLevel missing("audioLevel", nullptr, &emptyObject);
    EXPECT_EQ(missing.ForwardTarget(), nullptr);

    // ForwardLevel sets the target after construction, and nullptr removes it, so the rise below
    // reaches nothing.
    a.ForwardLevel(&b);
    EXPECT_EQ(a.ForwardTarget(), &b);
    a.ForwardLevel(nullptr);
    EXPECT_EQ(a.ForwardTarget(), nullptr);
    a.SetLevel(0);
    EXPECT_EQ(b.Level(), 0u);

    OV5audioLevel c("audioLevel", nullptr, nullptr);
    a.ForwardLevel(&b);
    // A level has one forward target, so pointing it at c replaces b.
    a.ForwardLevel(&c);  // moves, does not add
    OV5audioLevels levels;
    for (OV5audioLevel* level : {&a, &b, &c}) levels.Adopt(level);
    // UINT_MAX brings all three to the floor, so the 5 dB from a is a rise at c.
    levels.OnTimer(UINT_MAX);
    a.SetLevel(5);
    EXPECT_EQ(b.Level(), 0u);
    EXPECT_EQ(c.Level(), Fixed(5));
}

TEST(AudioLevel, FollowersTakeEveryRiseOfTheirSourceInOrder) {
    OV5audioLevel group("audioLevel", nullptr, nullptr);
    OV5audioLevel channel1("audioLevel", nullptr, nullptr);
    OV5audioLevel channel2("audioLevel", nullptr, nullptr);
    // Both channels take the group as their source; one source can have many followers.
    channel1.FollowLevel(&group);
    channel2.FollowLevel(&group);
    EXPECT_EQ(channel1.FollowSource(), &group);

    EXPECT_TRUE(group.SetLevel(-6));
    EXPECT_EQ(channel1.Level(), Fixed(-6));
    EXPECT_EQ(channel2.Level(), Fixed(-6));

    // A follower's own rise does not travel back to its source.
    EXPECT_TRUE(channel1.SetLevel(0));
    EXPECT_EQ(group.Level(), Fixed(-6)) << "following runs one way";

    // A follower that skips once misses its source's rise; the others do not.
    channel2.SetSkipOnce(true);
    // channel2's skip is spent on its copy of this rise, so it stays at -6 while channel1 takes 3.
    EXPECT_TRUE(group.SetLevel(3));
    EXPECT_EQ(channel2.Level(), Fixed(-6));
    EXPECT_EQ(channel1.Level(), Fixed(3));

    OV5audioLevel other("audioLevel", nullptr, nullptr);
    // A follower has one source, so following other takes channel1 off group's followers.
    channel1.FollowLevel(&other);  // moves, does not add
    channel2.FollowLevel(nullptr);
    EXPECT_EQ(channel2.FollowSource(), nullptr);
    // Neither former follower takes this rise.
    EXPECT_TRUE(group.SetLevel(12));
    EXPECT_EQ(channel1.Level(), Fixed(3));
    EXPECT_EQ(channel2.Level(), Fixed(-6));
}

TEST(AudioLevel, CyclesOfForwardingAndFollowingEnd) {
    // a and b forward into each other and follow each other, and self does both to itself. Each
    // SetLevel below must return through these loops.
    OV5audioLevel a("audioLevel", nullptr, nullptr);
    OV5audioLevel b("audioLevel", nullptr, &a);
    a.ForwardLevel(&b);
    b.FollowLevel(&a);
    a.FollowLevel(&b);
    OV5audioLevel self("audioLevel", nullptr, nullptr);
    self.ForwardLevel(&self);
    self.FollowLevel(&self);

    // The rise goes round the loop and still returns, with b raised to the same 0 dB.
    EXPECT_TRUE(a.SetLevel(0));
    EXPECT_EQ(b.Level(), Fixed(0));
    EXPECT_TRUE(self.SetLevel(0));
}

TEST(AudioLevel, DestroyedLevelsLeaveEveryLink) {
    auto group = std::make_unique<OV5audioLevel>("audioLevel", nullptr, nullptr);
    auto member = std::make_unique<OV5audioLevel>("audioLevel", nullptr, group.get());
    auto channel = std::make_unique<OV5audioLevel>("audioLevel", nullptr, nullptr);
    channel->FollowLevel(group.get());

    // Destroying group clears member's target and channel's source.
    group.reset();
    EXPECT_EQ(member->ForwardTarget(), nullptr);
    EXPECT_EQ(channel->FollowSource(), nullptr);
    EXPECT_TRUE(member->SetLevel(0));  // would touch freed memory if still linked

    auto source = std::make_unique<OV5audioLevel>("audioLevel", nullptr, nullptr);
    auto target = std::make_unique<OV5audioLevel>("audioLevel", nullptr, nullptr);
    member->ForwardLevel(target.get());
    channel->FollowLevel(source.get());
    // Destroying the forwarding and following levels removes them from target and source.
    member.reset();
    channel.reset();
    // source rises without reaching a freed follower, and target's -90 is below the floor, so it
    // is no rise.
    EXPECT_TRUE(source->SetLevel(0));
    EXPECT_FALSE(target->SetLevel(-90));
}

// ---------------------------------------------------------------------------
// The table

// Constructed during static initialisation ahead of every ordinary static
// object (the table node included), as a level of the configuration root may be.
__attribute__((init_priority(101))) OV5audioLevel g_earlyLevel("audioLevel", nullptr, nullptr);

TEST(AudioLevels, LevelsCreatedDuringStaticInitialisationAreDecayed) {
    OV5audioLevels levels;
    levels.Adopt(&g_earlyLevel);
    // UINT_MAX brings the shared static level to the floor, whatever earlier tests left in it.
    levels.OnTimer(UINT_MAX);
    g_earlyLevel.SetLevel(0);
    levels.OnTimer(1000);
    EXPECT_EQ(g_earlyLevel.Value(), "[-20,-5,0]");
}

TEST(AudioLevels, TableHoldsExactlyTheLiveLevels) {
    OV5audioLevels levels;
    EXPECT_STREQ(levels.GetKey(), "audio-level-handler");
    EXPECT_EQ(levels.GetTypeName(), _jsTYPE_OV5audioLevels);
    // Taken first so the counts below hold whatever the table holds when it is built.
    const size_t before = levels.Count();
    {
        LevelTree tree;
        OV5audioLevel loose("audioLevel", nullptr, tree.level);
        // Adopting the root brings in the level below it. loose is adopted alone even though it
        // forwards into tree.level.
        levels.Adopt(&tree.root);
        levels.Adopt(&loose);
        EXPECT_EQ(levels.Count(), before + 2);
        EXPECT_TRUE(levels.Contains(tree.level));
        EXPECT_TRUE(levels.Contains(&loose));
        // Removing and destroying a level takes it out of the table at once.
        delete tree.holder->RemoveChild(tree.level);
        EXPECT_EQ(levels.Count(), before + 1);
    }
    // Leaving the block destroys the tree and loose, and both leave the table.
    EXPECT_EQ(levels.Count(), before);
}

// Two configurations in one process (a master and its slave, the tests): each
// root's table holds the levels of its own tree, however deep they hang and
// wherever they were made, and only those.
TEST(AudioLevels, EachRootDecaysAndUnsubscribesOnlyItsOwnLevels) {
    // Each context owns its own table, AudioLevels(), which takes in the levels of its tree.
    FakeConfigContext first, second;
    auto hang = [](FakeConfigContext& root) {
        // Built apart and linked whole, as a new user with its channels is.
        auto* user = new jsObject("U");
        auto* level = user->AddChild(new OV5audioLevel("audioLevel", user, nullptr));
        root.AddChild(user);
        return level;
    };
    OV5audioLevel* a = hang(first);
    OV5audioLevel* b = hang(second);
    // A member made before it hangs anywhere, forwarding into the first root's level.
    auto* member = new OV5audioLevel("audioLevel", nullptr, a);
    // member hangs in no tree yet, so the first table still counts only a.
    EXPECT_EQ(first.AudioLevels().Count(), 1u);
    second.FindChildByKey("U")->AddChild(member);
    EXPECT_TRUE(second.AudioLevels().Contains(member));
    EXPECT_FALSE(first.AudioLevels().Contains(member));
    EXPECT_FALSE(second.AudioLevels().Contains(a));

    first.AudioLevels().OnTimer(100);
    second.AudioLevels().OnTimer(100);
    for (OV5audioLevel* level : {a, b, member}) {
        // Connection 3, on mask bit 13, subscribes to all three so that their falls are signalled.
        level->Subscribtion(3, true);
        level->SetLevel(0);
    }
    // The first tree's flags are cleared so that any signal from the second root's decay into it
    // would show.
    first.SetChangedFlags(0);
    first.FindChildByKey("U")->SetChangedFlags(0);
    a->SetChangedFlags(0);
    second.AudioLevels().OnTimer(1000);
    // The second table walks b and member, but not a.
    EXPECT_EQ(second.AudioLevels().LastWalkCount(), 2u);
    EXPECT_EQ(b->Value(), "[-20,-5,0]");
    EXPECT_EQ(a->Level(), Fixed(0)) << "the second root's decay leaves the first root's level alone";
    // a still shows the floor from its first tick; its 0 dB rise shows only once its own table
    // decays it.
    EXPECT_EQ(a->Value(), "[-80,-80,0]");
    EXPECT_EQ(first.GetChangedFlags(), 0u) << "and reports nothing into the first tree";
    first.AudioLevels().OnTimer(1000);
    EXPECT_EQ(first.AudioLevels().LastWalkCount(), 1u);
    EXPECT_EQ(a->Value(), "[-20,-5,0]");

    // Unsubscribing on the second table clears bit 13 only from that table's levels.
    second.AudioLevels().UnsubscribeConnection(3);
    EXPECT_EQ(b->GetMask(), 0u);
    EXPECT_EQ(a->GetMask(), 1u << 13) << "a connection closing on one root leaves the other's views";

    // A user moved between the roots takes its level along; one taken out of
    // every tree is in no table and falls no more.
    jsObject* user = first.RemoveChild(first.FindChildByKey("U"));
    EXPECT_EQ(first.AudioLevels().Count(), 0u);
    a->SetLevel(10);
    first.AudioLevels().OnTimer(1000);
    second.AudioLevels().OnTimer(1000);
    EXPECT_EQ(a->Level(), Fixed(10));
    second.AddChild(user);
    EXPECT_TRUE(second.AudioLevels().Contains(a));
    second.AudioLevels().OnTimer(1000);
    // 1000 ms under the second table takes the level from 10 dB to -10 and the peak to 5.
    EXPECT_EQ(a->Value(), "[-10,5,0]");
    // b, member and a.
    EXPECT_EQ(second.AudioLevels().Count(), 3u);
}

// An idle server holds about a hundred thousand levels, all at the floor: the
// decay must walk only the few that rose, and still take each down to the
// floor and show it there.
TEST(AudioLevels, DecayWalksOnlyLevelsThatHaveNotComeToRest) {
    OV5audioLevels levels;
    LevelTree tree;
    std::vector<std::unique_ptr<OV5audioLevel>> quiet;
    for (int i = 0; i < 1000; ++i) quiet.push_back(std::make_unique<OV5audioLevel>("audioLevel", nullptr, nullptr));
    OV5audioLevel group("audioLevel", nullptr, nullptr);
    OV5audioLevel member("audioLevel", nullptr, &group);
    levels.Adopt(&tree.root);
    for (auto& level : quiet) levels.Adopt(level.get());
    levels.Adopt(&group);
    levels.Adopt(&member);

    // The 1000 quiet levels, group, member and tree.level are all new, and each is walked once to
    // show the floor.
    levels.OnTimer(100);
    EXPECT_EQ(levels.LastWalkCount(), 1003u) << "new levels have yet to show the floor";
    EXPECT_EQ(quiet[0]->Value(), "[-80,-80,0]");
    levels.OnTimer(100);
    // None has risen, so none is walked.
    EXPECT_EQ(levels.LastWalkCount(), 0u);

    tree.level->Subscribtion(3, true);
    tree.level->SetLevel(0);
    // member's rise is forwarded to group, so three levels are walked from here on.
    member.SetLevel(-6);  // the group rises with it
    const struct {
        unsigned ms;
        size_t walked;
        const char* shown;  // of the subscribed level
        bool signalled;
    } steps[] = {
        {1000, 3, "[-20,-5,0]", true},
        {15000, 3, "[-80,-80,0]", true},  // the last fall still reaches the subscriber
        {100, 0, "[-80,-80,0]", false},
    };
    // 1000 ms and then 15000 ms make 16 s, in which the peak falls the 80 dB from 0 dB at 5 dB per
    // second and reaches the floor. That last fall is still signalled, and the walk after it is
    // empty.
    for (const auto& step : steps) {
        tree.ClearChanges();
        levels.OnTimer(step.ms);
        EXPECT_EQ(levels.LastWalkCount(), step.walked) << step.ms;
        EXPECT_EQ(tree.level->Value(), step.shown) << step.ms;
        EXPECT_EQ(tree.root.GetChangedFlags() != 0, step.signalled) << step.ms;
    }
    EXPECT_EQ(group.Value(), "[-80,-80,0]");

    // quiet[500] rises, which queues it for the walk, and is then destroyed. The next tick walks
    // nothing, so destruction took it off the walk.
    EXPECT_TRUE(quiet[500]->SetLevel(-40));
    quiet.erase(quiet.begin() + 500);  // a level destroyed while walked leaves the walk
    levels.OnTimer(100);
    EXPECT_EQ(levels.LastWalkCount(), 0u);
    // After the erase, quiet[500] is the former quiet[501], still at the floor, so -40 is a rise.
    EXPECT_TRUE(quiet[500]->SetLevel(-40));
    levels.OnTimer(100);
    EXPECT_EQ(levels.LastWalkCount(), 1u);
    // In 100 ms the level falls 2 dB but truncation leaves it just above -42, so it shows -42; the
    // peak at -40.5 shows as -41.
    EXPECT_EQ(quiet[500]->Value(), "[-42,-41,0]");
}

TEST(AudioLevels, TickIsSkippedWhileTheRootIsBusyAndKeepsTheTime) {
    OV5audioLevels levels;
    OV5audioLevel level("audioLevel", nullptr, nullptr);
    levels.Adopt(&level);
    level.SetLevel(0);
    std::mutex configMutex;
    // While busy, nothing falls and false is returned, but the 600 ms are kept. The next 400 ms
    // make 1000 ms, and the level falls 20 dB.
    EXPECT_FALSE(levels.Tick(600, configMutex, true));
    EXPECT_EQ(level.Level(), Fixed(0));
    EXPECT_TRUE(levels.Tick(400, configMutex, false));
    EXPECT_EQ(level.Value(), "[-20,-5,0]");
}

TEST(AudioLevels, TicksShorterThanOneStepGatherUntilTheLevelsFallByTheirSum) {
    std::mutex configMutex;
    OV5audioLevels levels;
    OV5audioLevel level("audioLevel", nullptr, nullptr);
    levels.Adopt(&level);
    level.SetLevel(0);
    // Each 10 ms tick is shorter than kTickMs and only adds to the gathered time.
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(levels.Tick(10, configMutex, false));
    EXPECT_EQ(level.Level(), Fixed(0)) << "90 ms gathered";
    // This tick brings the sum to kTickMs + 900 ms, past one step, and the levels fall by the
    // whole sum at once.
    EXPECT_TRUE(levels.Tick(OV5audioLevels::kTickMs - 90 + 900, configMutex, false));
    EXPECT_EQ(level.Value(), "[-20,-5,0]") << "fell by the whole second";
}

// ---------------------------------------------------------------------------
// Subscriptions

TEST(AudioLevelSubscription, EachConnectionHasItsOwnMaskBit) {
    LevelTree tree;
    OV5audioLevel other("audioLevel", nullptr, nullptr);
    tree.holder->AddChild(&other);
    OV5audioLevels levels;
    levels.Adopt(&tree.root);
    tree.ClearChanges();

    // Connection n uses mask bit n + 10, so 2 gives 1 << 12 and 3 gives 1 << 13.
    tree.level->Subscribtion(2, true);
    EXPECT_EQ(tree.level->GetMask(), 1u << 12);
    // The bit is also set on the holder, so the path to the level is written for that connection.
    EXPECT_EQ(tree.holder->GetMask() & (1u << 12), 1u << 12);
    EXPECT_EQ(tree.root.GetChangedFlags(), 1u << 12) << "the subscriber is sent the current value";
    // The level has not been ticked yet, so it shows [0,0,0] rather than the floor.
    EXPECT_EQ(WriteJson(tree.root, 1u << 12, true), R"({"U":{"audioLevel":[0,0,0]}})");

    tree.level->Subscribtion(3, true);
    other.Subscribtion(3, true);
    EXPECT_EQ(tree.level->GetMask(), (1u << 12) | (1u << 13));
    // A negative connection is ignored here, and by UnsubscribeConnection below.
    tree.level->Subscribtion(-1, true);
    EXPECT_EQ(tree.level->GetMask(), (1u << 12) | (1u << 13));

    tree.level->Subscribtion(2, false);
    EXPECT_EQ(tree.level->GetMask(), 1u << 13);

    tree.level->Subscribtion(2, true);
    // UnsubscribeConnection clears bit 13 from every level in the table, other included.
    levels.UnsubscribeConnection(3);  // connection 3 closes
    EXPECT_EQ(tree.level->GetMask(), 1u << 12);
    EXPECT_EQ(other.GetMask(), 0u);
    levels.UnsubscribeConnection(-1);
    EXPECT_EQ(tree.level->GetMask(), 1u << 12);

    tree.holder->RemoveChild(&other);  // `other` lives on the stack
}

TEST(AudioLevelSubscription, DecaySignalsSubscribersOnlyWhenAShownValueChanged) {
    LevelTree tree;
    OV5audioLevels levels;
    levels.Adopt(&tree.root);
    tree.level->Subscribtion(4, true);
    // The first tick shows the floor; clearing the changes afterwards leaves the test only its
    // own.
    levels.OnTimer(100);
    tree.ClearChanges();

    levels.OnTimer(100);  // stays at the floor
    EXPECT_EQ(tree.root.GetChangedFlags(), 0u);

    // SetLevel only stores the value. Subscribers hear of a level only when a decay tick changes
    // what is shown.
    tree.level->SetLevel(-3);
    EXPECT_EQ(tree.root.GetChangedFlags(), 0u) << "setting a level signals nothing";
    // 10 ms takes -3 dB down 0.2 dB for the level and 0.05 dB for the peak, and both round down to
    // -4. The shown text changed from the floor, so bit 14 is set.
    levels.OnTimer(10);  // less than a whole dB
    EXPECT_EQ(tree.root.GetChangedFlags(), 1u << 14);
    EXPECT_EQ(WriteJson(tree.root, 1u << 14, true), R"({"U":{"audioLevel":[-4,-4,0]}})");
    EXPECT_EQ(WriteJson(tree.root, 1u << 15, false), R"({})") << "other connections see nothing";
    // The configuration mask is not among the level's bits, so U is written empty.
    EXPECT_EQ(WriteJson(tree.root, kMaskConfig, false), R"({"U":{}})");
}

// A holder whose change hook sets another level, as user channels do.
class LevelSettingHolder : public jsObject {
public:
    LevelSettingHolder(const char* name, OV5audioLevel* target) : jsObject(name), m_Target(target) {}
    void OnChanged(jsObject*) override {
        // Probe from another thread: the level lock must be free while the
        // tree is told about changes.
        bool free = false;
        // The lock is tried from another thread, because try_lock on a std::mutex that the calling
        // thread already holds is undefined.
        std::thread probe([&] {
            free = OV5audioLevels::Mutex().try_lock();
            if (free) OV5audioLevels::Mutex().unlock();
        });
        probe.join();
        // Stays true only if every call found the lock free.
        lockFreeInHook &= free;
        if (free) m_Target->SetLevel(0);
        ++calls;
    }
    bool lockFreeInHook = true;
    int calls = 0;

private:
    OV5audioLevel* m_Target;
};

TEST(AudioLevelSubscription, ChangeHandlersMaySetLevelsDuringDecayAndUnsubscribe) {
    OV5audioLevel target("audioLevel", nullptr, nullptr);
    jsObject root("");
    auto* holder = root.AddChild(new LevelSettingHolder("U", &target));
    auto* level = holder->AddChild(new OV5audioLevel("audioLevel", holder, nullptr));
    level->Subscribtion(1, true);
    level->Subscribtion(2, true);
    level->SetLevel(0);
    holder->calls = 0;
    OV5audioLevels levels;
    levels.Adopt(&root);

    levels.OnTimer(100);
    levels.UnsubscribeConnection(1);
    // The hook runs at least once for the decay and once for the unsubscribe, and each time it
    // sets target.
    EXPECT_GE(holder->calls, 2);
    EXPECT_TRUE(holder->lockFreeInHook);
    EXPECT_EQ(target.Level(), Fixed(0));
}

// A holder that destroys its other level when the first one changes, as an
// edit made by a change handler may.
class LevelDestroyingHolder : public jsObject {
public:
    using jsObject::jsObject;
    // Destroys the victim when any other child changes.
    void OnChanged(jsObject* origin) override {
        if (victim && origin != victim) {
            delete RemoveChild(victim);
            victim = nullptr;
        }
    }
    jsObject* victim = nullptr;
};

TEST(AudioLevelSubscription, ChangeHandlersMayDestroyLevelsWaitingToBeSignalled) {
    for (bool unsubscribe : {false, true}) {
        jsObject root("");
        auto* holder = root.AddChild(new LevelDestroyingHolder("U"));
        auto* first = holder->AddChild(new OV5audioLevel("first", holder, nullptr));
        auto* second = holder->AddChild(new OV5audioLevel("second", holder, nullptr));
        for (OV5audioLevel* level : {first, second}) {
            level->Subscribtion(5, true);
            level->Subscribtion(6, true);  // still shown after 5 leaves, so its change is signalled
        }
        first->SetLevel(0);
        second->SetLevel(0);
        holder->victim = second;
        OV5audioLevels levels;
        levels.Adopt(&root);
        // Leaving connection 5 changes both levels' masks, and connection 6 keeps them shown, so
        // the change is signalled on this path too.
        if (unsubscribe)
            levels.UnsubscribeConnection(5);
        else
            levels.OnTimer(100);  // both changed; the first one's signal destroys the second
        // The second level was destroyed while it waited to be signalled, and signalling went on
        // past it.
        EXPECT_EQ(holder->victim, nullptr);
        EXPECT_EQ(holder->ChildCount(), 1);
    }
}

// ---------------------------------------------------------------------------
// Threads: device receive threads set levels while the web thread decays and
// (un)subscribes and another thread creates and destroys levels, both of the
// latter under the configuration mutex. Run under ThreadSanitizer to see races.

TEST(AudioLevelThreads, SetDecaySubscribeAndLifetimeRunConcurrently) {
    // Guards configuration edits and decay, as the web thread does.
    std::mutex configMutex;
    // Levels linked under this root join its table, and leave it, as the edits go.
    FakeConfigContext root;
    OV5audioLevels& levels = root.AudioLevels();
    const size_t before = levels.Count();
    jsObject* groups = root.AddChild(new jsObject("Groups", &root));
    jsObject* channels = root.AddChild(new jsObject("Channels", &root));
    OV5audioLevel* group = groups->AddChild(new OV5audioLevel("audioLevel", groups, nullptr));
    std::vector<OV5audioLevel*> devices;
    // Four device levels forward into group.
    for (int i = 0; i < 4; ++i)
        devices.push_back(root.AddChild(new OV5audioLevel(std::to_string(i).c_str(), &root, group)));

    constexpr int kRounds = 3000;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                // Levels step by 7 across -80 to 24, modulo 105.
                devices[(i + t) % devices.size()]->SetLevel(-80 + (i * 7 + t) % 105);
                if (i % 64 == 0) devices[t]->SetSkipOnce(true);
            }
        });
    }
    threads.emplace_back([&] {  // web thread
        for (int i = 0; !stop; ++i) {
            std::lock_guard<std::mutex> lock(configMutex);
            levels.OnTimer(7);
            // Connections 0 to 9 subscribe, except every third round, which unsubscribes.
            group->Subscribtion(i % 10, i % 3 != 0);
            if (i % 50 == 0) levels.UnsubscribeConnection(i % 10);
            (void)group->Value();
        }
    });
    for (int i = 0; i < kRounds; ++i) {  // configuration edits
        std::lock_guard<std::mutex> lock(configMutex);
        auto* channel = channels->AddChild(new OV5audioLevel("audioLevel", channels, nullptr));
        channel->FollowLevel(group);
        channel->Subscribtion(i % 10, true);
        // Keeps at most 8 channels, destroying the oldest while it still follows group.
        if (channels->ChildCount() > 8) delete channels->RemoveChild(channels->GetFirstChild());
        // Every 100th round moves a device's forward target, and every 200th round sets it to
        // none.
        if (i % 100 == 0) devices[i % devices.size()]->ForwardLevel(i % 200 == 0 ? nullptr : group);
    }
    stop = true;
    for (std::thread& thread : threads) thread.join();

    // group and the four devices, plus the channels still alive.
    EXPECT_EQ(levels.Count(), before + 5 + channels->ChildCount());
    channels->RemoveAllChildren();
    EXPECT_EQ(levels.Count(), before + 5);
    // UINT_MAX brings everything to the floor, however the race ended.
    levels.OnTimer(UINT_MAX);
    EXPECT_EQ(group->Value(), "[-80,-80,0]");
}

// ---------------------------------------------------------------------------
// Level controls

struct ControlCase {
    const char* name;
    int minimum, maximum;
    bool offAllowed;
    int start;  // value before the write
    int written;
    int stored;
    bool returned;
};

void PrintTo(const ControlCase& c, std::ostream* out) { *out << c.name; }

class AudioLevelControlWrite : public ::testing::TestWithParam<ControlCase> {};

TEST_P(AudioLevelControlWrite, StoresTheBoundedValueOrOff) {
    const ControlCase& c = GetParam();
    OV5audioLevelControl control("Gain", nullptr, c.minimum, c.maximum, c.offAllowed);
    control.SetInt(c.start);
    EXPECT_EQ(control.SetInt(c.written), c.returned);
    EXPECT_EQ(control.Get(), c.stored);
}

// -63 and -99 both mean off when off is allowed, and off is stored as -99 outside the bounds.
// Without off, both are clamped to the minimum. A clamped write returns true even when the stored
// value stays the same; only writing the value already held, or off twice, returns false.
INSTANTIATE_TEST_SUITE_P(
    Cases, AudioLevelControlWrite,
    ::testing::Values(ControlCase{"InRange", -40, 12, true, 0, -6, -6, true},
                      ControlCase{"AboveTheMaximumIsClamped", -40, 12, true, 0, 20, 12, true},
                      ControlCase{"BelowTheMinimumIsClamped", -40, 12, true, 0, -50, -40, true},
                      ControlCase{"ClampedToTheCurrentValueStillTellsTheSender", -40, 12, true, 12, 20, 12, true},
                      ControlCase{"SameValueChangesNothing", -40, 12, true, 5, 5, 5, false},
                      ControlCase{"MinusSixtyThreeMeansOff", -40, 12, true, 0, -63, -99, true},
                      ControlCase{"OffIsStoredOutsideTheBounds", -40, 12, true, 0, -99, -99, true},
                      ControlCase{"OffTwiceChangesNothing", -40, 12, true, -99, -63, -99, false},
                      ControlCase{"FromOffBackIntoRange", -40, 12, true, -99, 3, 3, true},
                      ControlCase{"WithoutOffMinusSixtyThreeIsClamped", -40, 12, false, 0, -63, -40, true},
                      ControlCase{"WithoutOffMinusNinetyNineIsClamped", 30, 60, false, 40, -99, 30, true}),
    [](const ::testing::TestParamInfo<ControlCase>& info) { return std::string(info.param.name); });

TEST(AudioLevelControl, WritesItsRangeAndTypeName) {
    OV5audioLevelControl gain("Gain", nullptr, 30, 60, false);
    EXPECT_EQ(gain.GetTypeName(), _jsTYPE_OV5audioLevelControl);
    gain.SetInt(45);
    // Value writes the value together with its bounds.
    EXPECT_EQ(gain.Value(), R"({"Value":45, "min":30, "max":60})");

    // OV5channelLevel is keyed "Level", with bounds -40 to 12 and off allowed.
    OV5channelLevel level(nullptr);
    EXPECT_STREQ(level.GetKey(), "Level");
    EXPECT_EQ(level.GetTypeName(), _jsTYPE_OV5audioLevelControl);
    level.SetInt(-63);
    EXPECT_EQ(level.Value(), R"({"Value":-99, "min":-40, "max":12})");
    level.SetInt(20);
    EXPECT_EQ(level.Value(), R"({"Value":12, "min":-40, "max":12})");
}

TEST(AudioLevelControl, MuteCanBeSwitchedOffAndOn) {
    OV5channelLevel level(nullptr);
    // With mute disabled, -99 is clamped to -40 instead of meaning off.
    level.EnableMute(false);
    level.SetInt(-99);
    EXPECT_EQ(level.Get(), -40);
    level.EnableMute(true);
    level.SetInt(-99);
    EXPECT_EQ(level.Get(), -99);
}

TEST(AudioLevelControl, OffReassignsAnUnassignedControl) {
    jsObject root("");
    auto* level = root.AddChild(new OV5channelLevel(&root));
    level->SetInt(-99);
    level->Unassign();
    ASSERT_TRUE(level->IsUnassigned());
    root.SetChangedFlags(0);
    // The value was already -99, yet leaving the unassigned state counts as a change and is
    // signalled.
    EXPECT_TRUE(level->SetInt(-63)) << "the node changed from unassigned to off";
    EXPECT_FALSE(level->IsUnassigned());
    EXPECT_NE(root.GetChangedFlags(), 0u);
}

// Devices get a channel level packed into six bits of its record: the bounds
// are the server's. A client's "min" and "max" are ignored; a saved
// configuration brings its own back.
TEST(AudioLevelControl, BoundsComeFromTheServerExceptWhileAConfigurationLoads) {
    // A user's channel level in a configuration that is loading or not.
    FakeConfigContext config;
    auto* level = config.AddChild(new OV5channelLevel(&config));
    auto apply = [&](const char* update, bool load) {
        jsonHandler json;
        ASSERT_EQ(json.Parse(update), 0) << update;
        config.loading = load;
        level->UpdateFromJson(json);
    };
    const struct {
        const char* update;
        bool load;
        const char* text;
    } steps[] = {
        {R"({"Value":40,"max":100})", false, R"({"Value":12, "min":-40, "max":12})"},
        {R"({"min":-90,"Value":-80})", false, R"({"Value":-40, "min":-40, "max":12})"},
        {R"({"Value":-30,"min":"--","max":"--"})", false, R"({"Value":-30, "min":-40, "max":12})"},
        {R"({"Value":-50,"min":-60,"max":10})", true, R"({"Value":-50, "min":-60, "max":10})"},
    };
    // When not loading, 40 is clamped to 12 and max 100 is ignored, -80 is clamped to -40 and min
    // -90 is ignored, and dashes are ignored. While loading, -60 and 10 are taken as the bounds,
    // and -50 lies within them.
    for (const auto& step : steps) {
        apply(step.update, step.load);
        EXPECT_FALSE(level->IsUnassigned()) << step.update;
        EXPECT_EQ(level->Value(), step.text) << step.update;
    }
}

// ---------------------------------------------------------------------------
// Battery

struct CbrsCase {
    int gauge, voltage, expected;
};

void PrintTo(const CbrsCase& c, std::ostream* out) {
    *out << "gauge " << c.gauge << ", voltage " << c.voltage << ": " << c.expected;
}

class CbrsBatteryGauge : public ::testing::TestWithParam<CbrsCase> {};

TEST_P(CbrsBatteryGauge, FromChargeOrVoltage) {
    const CbrsCase& c = GetParam();
    EXPECT_EQ(OV5battery::CalculateCBRSBattery(c.gauge, c.voltage), c.expected)
        << "gauge " << c.gauge << " voltage " << c.voltage;
}

// A positive charge is mapped: 50 gives 57, 1 gives 15, 100 and above give 100. At charge 0 the
// voltage decides: 3400 and above give 15, 3265 gives 7, 3148 gives 1, and 3147 and below give 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, CbrsBatteryGauge,
    ::testing::Values(CbrsCase{50, 0, 57}, CbrsCase{120, 3000, 100}, CbrsCase{100, 0, 100}, CbrsCase{1, 0, 15},
                      CbrsCase{0, 3401, 15}, CbrsCase{0, 3400, 15}, CbrsCase{0, 3265, 7}, CbrsCase{0, 3148, 1},
                      CbrsCase{0, 3147, 0}, CbrsCase{0, 3130, 0}, CbrsCase{0, 0, 0}, CbrsCase{-5, -5000, 0},
                      CbrsCase{-100, 3500, -70}, CbrsCase{0, INT_MIN, 0}, CbrsCase{0, INT_MAX, 15}),
    [](const ::testing::TestParamInfo<CbrsCase>& info) {
        // Test names cannot hold '-', hence "Minus". Widening to long long lets INT_MIN be negated
        // without overflow.
        auto number = [](int value) {
            return value < 0 ? "Minus" + std::to_string(-static_cast<long long>(value)) : std::to_string(value);
        };
        return "Gauge" + number(info.param.gauge) + "_Voltage" + number(info.param.voltage);
    });

TEST(Battery, GaugeFollowsChargeAndVoltageByVariant) {
    jsObject device("");
    auto* z = device.AddChild(new OV5battery("Battery", 0, &device));
    auto* cbrs = device.AddChild(new OV5battery("Battery2", 1, &device));
    EXPECT_EQ(z->GetTypeName(), _jsTYPE_OV5battery);

    std::vector<std::string> keys;
    for (jsObject* child = z->GetFirstChild(); child; child = child->GetNext()) keys.push_back(child->GetKey());
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "status", "gaugeIn", "gauge", "voltage", "current"}));

    // In variant 0 the gauge copies gaugeIn.
    z->FindChildByKey("gaugeIn")->SetInt(42);
    EXPECT_EQ(z->FindChildByKey("gauge")->GetInt(0), 42);

    cbrs->FindChildByKey("gaugeIn")->SetInt(0);
    // In variant 1 the gauge comes from CalculateCBRSBattery of gaugeIn and voltage: charge 0 at
    // 3265 gives 7.
    cbrs->FindChildByKey("voltage")->SetInt(3265);
    EXPECT_EQ(cbrs->FindChildByKey("gauge")->GetInt(0), 7);
    cbrs->FindChildByKey("gaugeIn")->SetInt(50);
    EXPECT_EQ(cbrs->FindChildByKey("gauge")->GetInt(0), 57);
    cbrs->FindChildByKey("gaugeIn")->SetInt(120);  // limited to 100 by the node
    EXPECT_EQ(cbrs->FindChildByKey("gauge")->GetInt(0), 100);
    cbrs->FindChildByKey("current")->SetInt(-300);  // not an input of the gauge
    EXPECT_EQ(cbrs->FindChildByKey("gauge")->GetInt(0), 100);
}

TEST(Battery, ReportedValuesHavePropertyAddressesTheGaugeHasNone) {
    jsObject device("");
    auto* battery = device.AddChild(new OV5battery("Battery", 0, &device));
    // The battery covers 32 property addresses starting at 0xC0. Its five reported values sit at
    // the first five, in key order, without gauge.
    EXPECT_EQ(battery->GetPropertyAddress(), 0xC0u);
    EXPECT_EQ(battery->GetPropertyRange(), 32);
    const char* byAddress[] = {"type", "status", "gaugeIn", "voltage", "current"};
    for (unsigned i = 0; i < 5; ++i)
        EXPECT_STREQ(battery->GetObjectByPropertyAddress(0xC0 + i)->GetKey(), byAddress[i]);
    // Nothing sits at 0xC5, and the computed gauge has no address.
    EXPECT_TRUE(battery->GetObjectByPropertyAddress(0xC5)->IsEmpty());
    EXPECT_FALSE(battery->FindChildByKey("gauge")->HasPropertyAddress());
}

}  // namespace
