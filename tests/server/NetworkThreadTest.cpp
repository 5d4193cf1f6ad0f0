// The network thread's ticks against a configuration of their own, driven by
// a manual clock on the test's thread.
#include <gtest/gtest.h>

#include <chrono>

#include "ManualClock.h"
#include "OV5config.h"
#include "OV5hostedConfig.h"
#include "OV5configState.h"
#include "OV5network.h"
#include "OV5networkItem.h"
#include "OV5networkThread.h"
#include "jsValues.h"

namespace {

class NetworkThreadTest : public ::testing::Test {
protected:
    // `ms` milliseconds pass before the next tick.
    void Tick(unsigned ms = OV5networkThread::kPeriodMs) {
        m_Clock.Advance(std::chrono::milliseconds(ms));
        m_Ticks.Tick();
    }
    int ConfigChanged() { return m_Config.State()->ConfigChanged()->Get(); }

    OV5hostedConfig m_Config;
    OV5networkThread m_Thread{m_Config};
    ManualClock m_Clock;
    TimerTicker m_Ticks{m_Thread, OV5networkThread::kPeriodMs, m_Clock};
};

TEST_F(NetworkThreadTest, ConfigChangedFollowsTheFileChangedFlagAtTheNextTick) {
    m_Config.CreateNew("Ticks", 48000, "", "");
    m_Config.GetFileChanged(true);
    Tick();
    EXPECT_EQ(ConfigChanged(), 0);

    m_Config.SetFileChanged(true);
    EXPECT_EQ(ConfigChanged(), 0) << "the state waits for the tick";
    Tick();
    EXPECT_EQ(ConfigChanged(), 1);
    m_Config.GetFileChanged(true);  // saved
    Tick();
    EXPECT_EQ(ConfigChanged(), 0);

    // A new configuration brings a new state node; the ticks run that one.
    m_Config.CreateNew("Next", 48000, "", "");
    m_Config.SetFileChanged(true);
    Tick();
    EXPECT_EQ(ConfigChanged(), 1);
}

TEST_F(NetworkThreadTest, TheMeasuredTimeRunsTheStateCountdowns) {
    OV5configState& state = *m_Config.State();
    state.StartSettleCountdown();
    const int check = state.CheckCountdown();
    Tick(100);
    Tick(130);
    EXPECT_EQ(state.SettleCountdown(), OV5configState::kSettleMs - 230);
    EXPECT_EQ(state.CheckCountdown(), check - 230);
    // A tick of ten periods or more (the machine slept) is not counted.
    Tick(10 * OV5networkThread::kPeriodMs);
    EXPECT_EQ(state.SettleCountdown(), OV5configState::kSettleMs - 230);
}

TEST_F(NetworkThreadTest, TheTicksRunTheNetworkItems) {
    OV5network& network = *m_Config.Network();
    auto* item = network.AddChild(
        new OV5networkItem("00-11-22-33-44-55", 0x0A000105, 0, &network, OV5networkItemStatus::Verified));
    for (int ms = 0; ms < OV5networkItem::kAliveMs - 100; ms += 100) Tick();
    EXPECT_EQ(item->Status(), OV5networkItemStatus::Verified);
    Tick();
    EXPECT_EQ(item->Status(), OV5networkItemStatus::Offline) << "nothing heard from the device";
}

}  // namespace
