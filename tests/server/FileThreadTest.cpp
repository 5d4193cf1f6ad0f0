// The file thread against a configuration of its own, its ticks driven by a
// manual clock on the test's thread.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "CapturingSink.h"
#include "TestFiles.h"
#include "FakeConnection.h"
#include "FakeFileWriter.h"
#include "ManualClock.h"
#include "OV5config.h"
#include "OV5hostedConfig.h"
#include "OV5fileIOThread.h"
#include "OV5wholeFile.h"
#include "jsJson.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using testfiles::ReadFile;

// Each test gets a fresh directory as the thread's base, where the marker, save and recovery files
// are placed. The thread is ticked only through TimerTicker on a ManualClock, so time passes only
// when Tick is called.
class FileThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Dir = testfiles::FreshTestDirectory("ov5-files");
        // The base directory must be set before the first tick, because every file path the thread
        // writes is built from it.
        m_Thread.SetBaseDirectory(m_Dir.string());
    }
    void TearDown() override { fs::remove_all(m_Dir); }

    // One period of the file thread passes.
    void Tick() {
        // The clock is advanced by a whole period before the ticker runs, so each Tick call counts
        // as exactly one elapsed period.
        m_Clock.Advance(std::chrono::milliseconds(OV5fileIOThread::kPeriodMs));
        m_Ticks.Tick();
    }

    fs::path m_Dir;
    OV5hostedConfig m_Config;
    // Members are constructed in declaration order: m_Config must come before m_Thread, which
    // holds a reference to it, and m_Thread and m_Clock before m_Ticks.
    OV5fileIOThread m_Thread{m_Config};
    ManualClock m_Clock;
    TimerTicker m_Ticks{m_Thread, OV5fileIOThread::kPeriodMs, m_Clock};
};

TEST_F(FileThreadTest, MarkerAppearsAtTheTickAfterAChangeAndIsNotRewritten) {
    // With the unsaved-changes flag taken down first, a tick has no change to mark.
    m_Config.GetFileChanged(true);
    Tick();
    EXPECT_FALSE(fs::exists(m_Dir / ".changed")) << "no change, no marker";

    m_Config.SetFileChanged(true);
    // SetFileChanged does no file work itself; the marker is written only by the thread's tick.
    EXPECT_FALSE(fs::exists(m_Dir / ".changed")) << "the marker waits for the file thread";
    Tick();
    EXPECT_EQ(ReadFile(m_Dir / ".changed"), "changed");

    // An existing marker is left as it is, even with other content.
    { std::ofstream(m_Dir / ".changed", std::ios::binary) << "x"; }
    // Only the marker's existence is checked, so its content is never rewritten while it is
    // present.
    Tick();
    EXPECT_EQ(ReadFile(m_Dir / ".changed"), "x");

    // Only a new or loaded configuration takes the marker away, at the next tick.
    m_Config.GetFileChanged(true);
    Tick();
    // Clearing the flag alone leaves the marker; only RequestRemoveMarker removes it.
    EXPECT_TRUE(fs::exists(m_Dir / ".changed"));
    m_Thread.RequestRemoveMarker();
    // The request is served at the next tick, not at the call.
    EXPECT_TRUE(fs::exists(m_Dir / ".changed"));
    Tick();
    EXPECT_FALSE(fs::exists(m_Dir / ".changed"));
    Tick();
    EXPECT_FALSE(fs::exists(m_Dir / ".changed")) << "the request is used up";
}

// Removing a marker that does not exist must neither fail nor stop later changes from writing it.
TEST_F(FileThreadTest, RemovingAMissingMarkerIsNoErrorAndChangesStillWriteIt) {
    m_Thread.RequestRemoveMarker();
    Tick();
    EXPECT_FALSE(fs::exists(m_Dir / ".changed"));

    // The flag is looked at before the request is served: with unsaved
    // changes the marker is gone after the removing tick and back at the next.
    m_Config.SetFileChanged(true);
    Tick();
    ASSERT_TRUE(fs::exists(m_Dir / ".changed"));
    m_Thread.RequestRemoveMarker();
    // With the flag still set, this tick checks the flag first (the marker already exists) and
    // then serves the removal, so the marker is gone after the tick.
    Tick();
    EXPECT_FALSE(fs::exists(m_Dir / ".changed"));
    Tick();
    // The next tick sees the set flag and no marker, and writes it again.
    EXPECT_EQ(ReadFile(m_Dir / ".changed"), "changed");
}

TEST_F(FileThreadTest, SaveWritesTheSaveFileAndAcknowledgesAndKeepsTheMarker) {
    m_Config.SetFileChanged(true);
    Tick();
    ASSERT_TRUE(fs::exists(m_Dir / ".changed"));
    FakeConnection connection(m_Config);

    // Save(connection, true) writes the save file and sends the before-quit acknowledgement, but
    // leaves the flag set. Save(connection, false) sends the plain acknowledgement and clears the
    // flag.
    m_Thread.Save(&connection, true);
    EXPECT_EQ(connection.Take(), Envelope("[CONNECTION] save before quit ack", "{}\n"));
    EXPECT_TRUE(m_Config.GetFileChanged(false)) << "saving before quit keeps the flag";

    m_Thread.Save(&connection, false);
    EXPECT_EQ(connection.Take(), Envelope("[CONNECTION] save ack", "{}\n"));
    EXPECT_FALSE(m_Config.GetFileChanged(false));

    jsStringBuffer expected(1024);
    m_Config.ConfigString(expected, false, false, 0xFFFFFFFFu, nullptr);
    // The save file holds exactly the text ConfigString produces with these arguments.
    EXPECT_EQ(ReadFile(m_Dir / ".temp.ov5"), expected.ToString());

    Tick();
    // A save clears the flag but does not request marker removal, so the existing marker stays.
    EXPECT_EQ(ReadFile(m_Dir / ".changed"), "changed") << "a save does not take the marker away";
}

TEST_F(FileThreadTest, ASaveLeavesChangesMadeWhileItWritesMarkedAsUnsaved) {
    m_Config.SetFileChanged(true);
    FakeConnection connection(m_Config);
    // An edit on another thread lands after the text was taken, while the file is written.
    FakeFileWriter files;
    // The callback runs while the text is being written, after it was taken from the
    // configuration, so this edit is not part of the saved text.
    files.during = [&](const std::string&) { m_Config.SetFileChanged(true); };
    m_Thread.SetFileWriter(files.Writer());
    m_Thread.Save(&connection, false);
    EXPECT_EQ(connection.Take(), Envelope("[CONNECTION] save ack", "{}\n"));
    EXPECT_TRUE(m_Config.GetFileChanged(false)) << "the edit made during the save counts as saved";

    // Nothing changes during the next one: now everything is saved.
    m_Thread.SetFileWriter(nullptr);
    m_Thread.Save(&connection, false);
    EXPECT_EQ(connection.Take(), Envelope("[CONNECTION] save ack", "{}\n"));
    EXPECT_FALSE(m_Config.GetFileChanged(false));
}

// A failed save sends no acknowledgement. Instead exactly one error envelope goes through the sink
// to the connection that asked, and one "Not saved:" line is printed. The old file is left intact,
// the flag stays set, the kSave failure count and error 1005 each rise by one, and the saves
// counter is unchanged.
TEST_F(FileThreadTest, ASaveThatCannotBeWrittenIsReportedToTheFrontEndThatAskedInsteadOfAcknowledged) {
    const fs::path saveFile = m_Dir / ".temp.ov5";
    const struct {
        const char* what;
        int error;
        bool beforeQuit;
        const char* reason;
    } cases[] = {
        {"a full disk", ENOSPC, false, "No space left on device"},
        {"a read-only user data directory", EROFS, false, "Read-only file system"},
        // Told it may quit, a front end would drop the unsaved changes.
        {"before quitting, on a full disk", ENOSPC, true, "No space left on device"},
    };
    CapturingSink sink;
    m_Config.SetMessageSink(&sink);
    FakeConnection asking(m_Config);
    FakeFileWriter files;
    m_Thread.SetFileWriter(files.Writer());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testfiles::WriteFile(saveFile, "the last saved text");
        m_Config.SetFileChanged(true);
        files.failWith = c.error;
        sink.texts.clear();
        sink.connections.clear();
        // The counters are taken before each case, so the checks compare differences while the
        // counts build up across the loop.
        const auto failures = m_Config.Counters().FileFailureCounts();
        const auto saves = m_Config.Counters().saves.load();
        const auto errors = m_Config.Counters().Errors();

        // As the command protocol runs it: the front end that asked is the current connection.
        m_Config.SetCurrentConnection(&asking);
        testing::internal::CaptureStdout();
        m_Thread.Save(&asking, c.beforeQuit);
        const std::string printed = testing::internal::GetCapturedStdout();
        m_Config.SetCurrentConnection(nullptr);

        EXPECT_EQ(asking.Take(), "") << "no acknowledgement";
        ASSERT_EQ(sink.texts.size(), 1u);
        EXPECT_EQ(sink.connections[0], &asking) << "the error goes to the front end that asked";
        // The record is matched only up to "time": because the time value differs on each run.
        const std::string record = "{\"errorCode\":1005,\"path\":\"" + saveFile.string() +
                                   "\",\"msg\":\"File could not be written: " + c.reason + "\",\"time\":";
        EXPECT_NE(sink.texts[0].find("\"type\":\"[CONNECTION] error\",\"payload\":" + record), std::string::npos)
            << sink.texts[0];
        EXPECT_EQ(printed, "Not saved: " + saveFile.string() + ": " + c.reason + "\n");
        EXPECT_EQ(ReadFile(saveFile), "the last saved text");
        EXPECT_TRUE(m_Config.GetFileChanged(false)) << "the changes are still unsaved";
        const auto kind = static_cast<size_t>(OV5fileKind::kSave);
        EXPECT_EQ(m_Config.Counters().FileFailureCounts()[kind], failures[kind] + 1);
        EXPECT_EQ(m_Config.Counters().saves.load(), saves) << "not counted as a save";
        // Error code 1005 missing from the map counts as zero, so the first case compares
        // correctly.
        const auto count = [](const std::map<int, std::uint64_t>& map) {
            const auto found = map.find(1005);
            return found == map.end() ? std::uint64_t{0} : found->second;
        };
        EXPECT_EQ(count(m_Config.Counters().Errors()), count(errors) + 1);
    }

    // Once the disk takes it again, the save is acknowledged as before.
    files.failWith = 0;
    m_Config.SetCurrentConnection(&asking);
    m_Thread.Save(&asking, false);
    m_Config.SetCurrentConnection(nullptr);
    EXPECT_EQ(asking.Take(), Envelope("[CONNECTION] save ack", "{}\n"));
    // After a successful save the file no longer holds the text written before each failing case.
    EXPECT_NE(ReadFile(saveFile), "the last saved text");
    // The sink is local to this test, so it is detached before it goes out of scope while m_Config
    // lives on.
    m_Config.SetMessageSink(nullptr);
}

// SaveTo and WriteFile return false on a write error and print lines with different prefixes. The
// fixture's configuration is fresh, so the per-kind failure counts are exactly one, and saves
// stays 0 because neither call is a save.
TEST_F(FileThreadTest, ANamedFileOrImageThatCannotBeWrittenIsPrintedCountedAndNotReportedAsWritten) {
    FakeFileWriter files;
    files.failWith = EROFS;
    m_Thread.SetFileWriter(files.Writer());
    const std::string named = (m_Dir / "backup.json").string();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(m_Thread.SaveTo(named));
    EXPECT_FALSE(m_Thread.WriteFile(OV5fileKind::kImage, named + ".bin", "image", 5));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Not saved: " + named +
                                                          ": Read-only file system\nImage not written: " + named +
                                                          ".bin: Read-only file system\n");
    const auto failures = m_Config.Counters().FileFailureCounts();
    EXPECT_EQ(failures[static_cast<size_t>(OV5fileKind::kNamed)], 1u);
    EXPECT_EQ(failures[static_cast<size_t>(OV5fileKind::kImage)], 1u);
    EXPECT_EQ(m_Config.Counters().saves.load(), 0u);
}

TEST_F(FileThreadTest, AMarkerThatCannotBeWrittenIsPrintedOnceAndTriedAtEveryTickUntilItIsInPlace) {
    const fs::path marker = m_Dir / ".changed";
    FakeFileWriter files;
    files.failWith = ENOSPC;
    // failingPath limits the injected error to the marker, so other files the thread may write
    // still succeed.
    files.failingPath = marker.string();
    m_Thread.SetFileWriter(files.Writer());
    m_Config.SetFileChanged(true);
    testing::internal::CaptureStdout();
    for (int tick = 0; tick < 3; ++tick) Tick();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Marker file could not be written: " + marker.string() + ": No space left on device\n");
    // All three ticks tried to write and each failure was counted, but only the first was printed.
    EXPECT_EQ(files.Writes(marker.string()), 3);
    EXPECT_EQ(m_Config.Counters().FileFailureCounts()[static_cast<size_t>(OV5fileKind::kMarker)], 3u);

    files.failWith = 0;
    Tick();
    EXPECT_EQ(ReadFile(marker), "changed");
    // A later failure is news again.
    fs::remove(marker);
    files.failWith = EROFS;
    testing::internal::CaptureStdout();
    Tick();
    Tick();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Marker file could not be written: " + marker.string() + ": Read-only file system\n");
}

TEST_F(FileThreadTest, TheRecoveryFileFollowsChangesOnceTheyRestOrAtTheLatestBound) {
    // Each step: changes at this many ticks in a row (0: none), then ticks
    // without a change; the tick (counted from the first change) at which
    // the recovery file is written, or 0 when it is not.
    constexpr unsigned kSettleTicks = OV5fileIOThread::kRecoverySettleMs / OV5fileIOThread::kPeriodMs;
    constexpr unsigned kLatestTicks = OV5fileIOThread::kRecoveryLatestMs / OV5fileIOThread::kPeriodMs;
    const struct {
        const char* what;
        unsigned changingTicks;
        unsigned quietTicks;
        unsigned writtenAtTick;
    } steps[] = {
        {"one change, then rest", 1, kSettleTicks + 2, kSettleTicks + 1},
        {"nothing new: no second write", 0, kLatestTicks + 2, 0},
        {"a burst of changes, written once it rests", 5, kSettleTicks + 2, 5 + kSettleTicks},
        {"changes that never rest, written at the latest bound", kLatestTicks + 4, 0, kLatestTicks},
    };
    FakeFileWriter files;
    m_Thread.SetFileWriter(files.Writer());
    const fs::path recovery = m_Dir / ".recovery.ov5";
    // The steps share one thread and configuration, so their order matters: the second step relies
    // on the first having written already.
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        // Clearing the recorded paths makes writes() count only this step's writes.
        files.paths.clear();
        const auto writes = [&] { return files.Writes(recovery.string()); };
        unsigned writtenAt = 0;
        for (unsigned tick = 1; tick <= step.changingTicks + step.quietTicks; ++tick) {
            if (tick <= step.changingTicks) m_Config.SetFileChanged(true);
            Tick();
            // Only the first tick that has a write is kept; the later EXPECT checks that exactly
            // one write happened.
            if (writes() > 0 && writtenAt == 0) writtenAt = tick;
        }
        EXPECT_EQ(writtenAt, step.writtenAtTick);
        EXPECT_EQ(writes(), step.writtenAtTick != 0 ? 1 : 0);
    }
    EXPECT_EQ(m_Thread.RecoveryFilePath(), recovery.string());
    jsStringBuffer expected(1024);
    m_Config.ConfigString(expected, false, false, 0xFFFFFFFFu, nullptr);
    EXPECT_EQ(ReadFile(recovery), expected.ToString());
    // The recovery writes never touch .temp.ov5, which only Save writes.
    EXPECT_FALSE(fs::exists(m_Dir / ".temp.ov5")) << "the save file is the front end's alone";
}

TEST_F(FileThreadTest, AtAStopTheRecoveryFileTakesWhatItLacksAndALoadCountsAsAChange) {
    // A first configuration is a change too: a server killed before any edit
    // comes back with the identifier it had.
    m_Config.CreateIfEmpty();
    // CreateIfEmpty leaves the flag clear, yet WriteRecoveryFile still writes because nothing has
    // been recorded as written yet.
    EXPECT_FALSE(m_Config.GetFileChanged(false));
    ASSERT_TRUE(m_Thread.WriteRecoveryFile());
    const fs::path recovery = m_Dir / ".recovery.ov5";
    const std::string first = ReadFile(recovery);
    EXPECT_NE(first.find("\"Name\":\"Unnamed Config\""), std::string::npos);

    // Written already: a stop without changes writes nothing.
    FakeFileWriter files;
    m_Thread.SetFileWriter(files.Writer());
    EXPECT_TRUE(m_Thread.WriteRecoveryFile());
    // Nothing has changed since the last write, so the call returns true without writing any file.
    EXPECT_EQ(files.paths.size(), 0u);

    // A load leaves the unsaved-changes flag alone, but is what the server holds now.
    const fs::path file = m_Dir / "other.json";
    std::string other = first;
    // 14 is the length of both "Unnamed Config" and "Loaded Config!", so only the name changes.
    other.replace(other.find("Unnamed Config"), 14, "Loaded Config!");
    { std::ofstream(file, std::ios::binary) << other; }
    ASSERT_TRUE(m_Config.LoadWholeFile(file.c_str()));
    EXPECT_FALSE(m_Config.GetFileChanged(false));
    // The load leaves the flag clear but still makes the next recovery write happen, once.
    EXPECT_TRUE(m_Thread.WriteRecoveryFile());
    EXPECT_EQ(files.paths.size(), 1u);
    EXPECT_NE(ReadFile(recovery).find("\"Name\":\"Loaded Config!\""), std::string::npos);

    // One that cannot be written is tried again at the next stop.
    m_Config.SetFileChanged(true);
    files.failWith = ENOSPC;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(m_Thread.WriteRecoveryFile());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Recovery file could not be written: " + recovery.string() + ": No space left on device\n");
    m_Thread.SetFileWriter(nullptr);
    // The failed write is not taken as done, so the default writer writes it on this call.
    EXPECT_TRUE(m_Thread.WriteRecoveryFile());
}

TEST_F(FileThreadTest, ARecoveryFileThatCannotBeWrittenIsPrintedOnceAndTriedAgainAtTheLatestBound) {
    constexpr unsigned kSettleTicks = OV5fileIOThread::kRecoverySettleMs / OV5fileIOThread::kPeriodMs;
    constexpr unsigned kLatestTicks = OV5fileIOThread::kRecoveryLatestMs / OV5fileIOThread::kPeriodMs;
    const std::string recovery = (m_Dir / ".recovery.ov5").string();
    FakeFileWriter files;
    files.failWith = ENOSPC;
    files.failingPath = recovery;
    m_Thread.SetFileWriter(files.Writer());
    // The ticks at which the recovery file is tried.
    const auto triedAt = [&](unsigned ticks) {
        std::vector<unsigned> tried;
        for (unsigned tick = 1; tick <= ticks; ++tick) {
            const int before = files.Writes(recovery);
            Tick();
            if (files.Writes(recovery) > before) tried.push_back(tick);
        }
        return tried;
    };
    m_Config.SetFileChanged(true);
    testing::internal::CaptureStdout();
    // Once changes rest, then only at the latest bound: a full disk must not
    // cost a whole text each time they rest.
    EXPECT_EQ(triedAt(kSettleTicks + 1 + 2 * kLatestTicks),
              (std::vector<unsigned>{kSettleTicks + 1, kSettleTicks + 1 + kLatestTicks,
                                     kSettleTicks + 1 + 2 * kLatestTicks}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Recovery file could not be written: " + recovery + ": No space left on device\n")
        << "printed once while it keeps failing";
    // Each of the three tries counted as a kRecovery failure, although the failure was printed
    // once.
    EXPECT_EQ(m_Config.Counters().FileFailureCounts()[static_cast<size_t>(OV5fileKind::kRecovery)], 3u);
    EXPECT_FALSE(fs::exists(recovery));

    files.failWith = 0;
    testing::internal::CaptureStdout();
    // Once writes succeed, the next try comes at the next latest bound, at tick kLatestTicks of
    // this call, and the recovery is printed as written again.
    EXPECT_EQ(triedAt(kLatestTicks + 2), (std::vector<unsigned>{kLatestTicks}));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Recovery file written again: " + recovery + "\n");
    EXPECT_TRUE(fs::exists(recovery));
}

}  // namespace
