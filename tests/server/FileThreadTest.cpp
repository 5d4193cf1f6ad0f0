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
#include "OV5fileIOThread.h"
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
    OV5config m_Config;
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

}  // namespace
