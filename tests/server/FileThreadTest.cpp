// The file thread against a configuration of its own, its ticks driven by a
// manual clock on the test's thread.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "TestFiles.h"
#include "FakeConnection.h"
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

class FileThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Dir = testfiles::FreshTestDirectory("ov5-files");
        m_Thread.SetBaseDirectory(m_Dir.string());
    }
    void TearDown() override { fs::remove_all(m_Dir); }

    // One period of the file thread passes.
    void Tick() {
        m_Clock.Advance(std::chrono::milliseconds(OV5fileIOThread::kPeriodMs));
        m_Ticks.Tick();
    }

    fs::path m_Dir;
    OV5hostedConfig m_Config;
    OV5fileIOThread m_Thread{m_Config};
    ManualClock m_Clock;
    TimerTicker m_Ticks{m_Thread, OV5fileIOThread::kPeriodMs, m_Clock};
};

TEST_F(FileThreadTest, MarkerAppearsAtTheTickAfterAChangeAndIsNotRewritten) {
    m_Config.GetFileChanged(true);
    Tick();
    EXPECT_FALSE(fs::exists(m_Dir / ".changed")) << "no change, no marker";

    m_Config.SetFileChanged(true);
    EXPECT_FALSE(fs::exists(m_Dir / ".changed")) << "the marker waits for the file thread";
    Tick();
    EXPECT_EQ(ReadFile(m_Dir / ".changed"), "changed");

    // An existing marker is left as it is, even with other content.
    { std::ofstream(m_Dir / ".changed", std::ios::binary) << "x"; }
    Tick();
    EXPECT_EQ(ReadFile(m_Dir / ".changed"), "x");

    // Only a new or loaded configuration takes the marker away, at the next tick.
    m_Config.GetFileChanged(true);
    Tick();
    EXPECT_TRUE(fs::exists(m_Dir / ".changed"));
    m_Thread.RequestRemoveMarker();
    EXPECT_TRUE(fs::exists(m_Dir / ".changed"));
    Tick();
    EXPECT_FALSE(fs::exists(m_Dir / ".changed"));
    Tick();
    EXPECT_FALSE(fs::exists(m_Dir / ".changed")) << "the request is used up";
}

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
    Tick();
    EXPECT_FALSE(fs::exists(m_Dir / ".changed"));
    Tick();
    EXPECT_EQ(ReadFile(m_Dir / ".changed"), "changed");
}

TEST_F(FileThreadTest, SaveWritesTheSaveFileAndAcknowledgesAndKeepsTheMarker) {
    m_Config.SetFileChanged(true);
    Tick();
    ASSERT_TRUE(fs::exists(m_Dir / ".changed"));
    FakeConnection connection(m_Config);

    m_Thread.Save(&connection, true);
    EXPECT_EQ(connection.Take(), Envelope("[CONNECTION] save before quit ack", "{}\n"));
    EXPECT_TRUE(m_Config.GetFileChanged(false)) << "saving before quit keeps the flag";

    m_Thread.Save(&connection, false);
    EXPECT_EQ(connection.Take(), Envelope("[CONNECTION] save ack", "{}\n"));
    EXPECT_FALSE(m_Config.GetFileChanged(false));

    jsStringBuffer expected(1024);
    m_Config.ConfigString(expected, false, false, 0xFFFFFFFFu, nullptr);
    EXPECT_EQ(ReadFile(m_Dir / ".temp.ov5"), expected.ToString());

    Tick();
    EXPECT_EQ(ReadFile(m_Dir / ".changed"), "changed") << "a save does not take the marker away";
}

TEST_F(FileThreadTest, ASaveLeavesChangesMadeWhileItWritesMarkedAsUnsaved) {
    m_Config.SetFileChanged(true);
    FakeConnection connection(m_Config);
    // An edit on another thread lands after the text was taken, while the file is written.
    m_Thread.SetFileWriter([&](const std::string& path, const char* data, size_t length) {
        m_Config.SetFileChanged(true);
        return WriteWholeFile(path, data, length);
    });
    m_Thread.Save(&connection, false);
    EXPECT_EQ(connection.Take(), Envelope("[CONNECTION] save ack", "{}\n"));
    EXPECT_TRUE(m_Config.GetFileChanged(false)) << "the edit made during the save counts as saved";

    // Nothing changes during the next one: now everything is saved.
    m_Thread.SetFileWriter(nullptr);
    m_Thread.Save(&connection, false);
    EXPECT_EQ(connection.Take(), Envelope("[CONNECTION] save ack", "{}\n"));
    EXPECT_FALSE(m_Config.GetFileChanged(false));

    // A save that does not reach the disk is still acknowledged, but saves nothing.
    m_Config.SetFileChanged(true);
    m_Thread.SetFileWriter([](const std::string&, const char*, size_t) { return false; });
    m_Thread.Save(&connection, false);
    EXPECT_EQ(connection.Take(), Envelope("[CONNECTION] save ack", "{}\n"));
    EXPECT_TRUE(m_Config.GetFileChanged(false));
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
    int writes = 0;
    m_Thread.SetFileWriter([&](const std::string& path, const char* data, size_t length) {
        ++writes;
        return WriteWholeFile(path, data, length);
    });
    const fs::path recovery = m_Dir / ".recovery.ov5";
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        writes = 0;
        unsigned writtenAt = 0;
        for (unsigned tick = 1; tick <= step.changingTicks + step.quietTicks; ++tick) {
            if (tick <= step.changingTicks) m_Config.SetFileChanged(true);
            Tick();
            if (writes > 0 && writtenAt == 0) writtenAt = tick;
        }
        EXPECT_EQ(writtenAt, step.writtenAtTick);
        EXPECT_EQ(writes, step.writtenAtTick != 0 ? 1 : 0);
    }
    EXPECT_EQ(m_Thread.RecoveryFilePath(), recovery.string());
    jsStringBuffer expected(1024);
    m_Config.ConfigString(expected, false, false, 0xFFFFFFFFu, nullptr);
    EXPECT_EQ(ReadFile(recovery), expected.ToString());
    EXPECT_FALSE(fs::exists(m_Dir / ".temp.ov5")) << "the save file is the front end's alone";
}

TEST_F(FileThreadTest, AtAStopTheRecoveryFileTakesWhatItLacksAndALoadCountsAsAChange) {
    // A first configuration is a change too: a server killed before any edit
    // comes back with the identifier it had.
    m_Config.CreateIfEmpty();
    EXPECT_FALSE(m_Config.GetFileChanged(false));
    ASSERT_TRUE(m_Thread.WriteRecoveryFile());
    const fs::path recovery = m_Dir / ".recovery.ov5";
    const std::string first = ReadFile(recovery);
    EXPECT_NE(first.find("\"Name\":\"Unnamed Config\""), std::string::npos);

    // Written already: a stop without changes writes nothing.
    int writes = 0;
    m_Thread.SetFileWriter([&](const std::string& path, const char* data, size_t length) {
        ++writes;
        return WriteWholeFile(path, data, length);
    });
    EXPECT_TRUE(m_Thread.WriteRecoveryFile());
    EXPECT_EQ(writes, 0);

    // A load leaves the unsaved-changes flag alone, but is what the server holds now.
    const fs::path file = m_Dir / "other.json";
    std::string other = first;
    other.replace(other.find("Unnamed Config"), 14, "Loaded Config!");
    { std::ofstream(file, std::ios::binary) << other; }
    ASSERT_TRUE(m_Config.LoadWholeFile(file.c_str()));
    EXPECT_FALSE(m_Config.GetFileChanged(false));
    EXPECT_TRUE(m_Thread.WriteRecoveryFile());
    EXPECT_EQ(writes, 1);
    EXPECT_NE(ReadFile(recovery).find("\"Name\":\"Loaded Config!\""), std::string::npos);

    // One that cannot be written is tried again at the next stop.
    m_Config.SetFileChanged(true);
    m_Thread.SetFileWriter([](const std::string&, const char*, size_t) { return false; });
    testing::internal::CaptureStdout();
    EXPECT_FALSE(m_Thread.WriteRecoveryFile());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Recovery file could not be written: " + recovery.string() + "\n");
    m_Thread.SetFileWriter(nullptr);
    EXPECT_TRUE(m_Thread.WriteRecoveryFile());
}

}  // namespace
