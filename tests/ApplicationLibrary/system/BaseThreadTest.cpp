#include "BaseThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Records every hook call; OnTimer returns `quick` and may block on the first tick.
class RecordingTimer : public ThreadWithTimer {
public:
    ~RecordingTimer() override { Stop(); }

    void OnInit() override {
        ++inits;
        initOnOtherThread = std::this_thread::get_id() != testThread;
    }
    int OnTimer(unsigned deltaMs) override {
        {
            std::lock_guard lock(mutex);
            deltas.push_back(deltaMs);
        }
        if (blockFirstTickMs != 0 && Deltas().size() == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(blockFirstTickMs));
        return quick;
    }
    void OnClose() override { ++closes; }

    std::vector<unsigned> Deltas() {
        std::lock_guard lock(mutex);
        return deltas;
    }
    void WaitForTicks(size_t count, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (Deltas().size() < count && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
    }

    std::thread::id testThread = std::this_thread::get_id();
    std::atomic<int> inits{0};
    std::atomic<int> closes{0};
    std::atomic<bool> initOnOtherThread{false};
    int quick = 0;
    unsigned blockFirstTickMs = 0;

private:
    std::mutex mutex;
    std::vector<unsigned> deltas;
};

}  // namespace

TEST(TimerDeltaMs, MeasuresElapsedMillisecondsAndMovesTheReference) {
    TimerDeltaMs delta;
    std::this_thread::sleep_for(30ms);
    const unsigned first = delta.Delta();
    EXPECT_GE(first, 30u);
    EXPECT_LT(first, 1000u);
    EXPECT_LT(delta.Delta(), 30u);
}

TEST(ThreadWithTimer, StartWithZeroUsesAHundredMillisecondPeriod) {
    RecordingTimer timer;
    EXPECT_EQ(timer.Start(0), 0);
    EXPECT_EQ(timer.PeriodMs(), 100u);
    timer.WaitForTicks(2, 2000ms);
    timer.Stop();
    const auto deltas = timer.Deltas();
    ASSERT_GE(deltas.size(), 2u);
    for (unsigned d : deltas) {
        EXPECT_GE(d, 95u);
        EXPECT_LT(d, 1000u);
    }
}

TEST(ThreadWithTimer, HookAskingForMoreWorkIsCalledAboutEveryFiveMilliseconds) {
    RecordingTimer timer;
    timer.quick = 1;
    timer.Start(200);
    timer.WaitForTicks(12, 3000ms);
    timer.Stop();
    auto deltas = timer.Deltas();
    ASSERT_GE(deltas.size(), 12u);
    EXPECT_GE(deltas[0], 200u);  // the first tick waits a full period
    deltas.erase(deltas.begin());
    std::sort(deltas.begin(), deltas.end());
    const unsigned median = deltas[deltas.size() / 2];
    EXPECT_GE(median, 5u);
    EXPECT_LT(median, 100u);
}

TEST(ThreadWithTimer, SlowHookIsReportedAndTheSuspendedTickAfterItIsSkipped) {
    RecordingTimer timer;
    timer.blockFirstTickMs = 850;
    testing::internal::CaptureStdout();
    timer.Start(20);
    timer.WaitForTicks(3, 3000ms);
    timer.Stop();
    const std::string out = testing::internal::GetCapturedStdout();

    const std::string prefix = "Delta of ontimer fn: ";
    const auto at = out.find(prefix);
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find(prefix, at + 1), std::string::npos) << "reported once";
    const int reported = std::stoi(out.substr(at + prefix.size()));
    EXPECT_GE(reported, 850);
    EXPECT_LT(reported, 2000);
    EXPECT_EQ(out.find("Skipped"), std::string::npos) << "a suspended tick is skipped silently";

    // The tick measured after the blocked hook spans far more than ten periods
    // and never reaches the hook.
    const auto deltas = timer.Deltas();
    ASSERT_GE(deltas.size(), 2u);
    for (unsigned d : deltas) EXPECT_LT(d, 200u);
}

TEST(ThreadWithTimer, StopAndRestartRunTheHooksAgain) {
    RecordingTimer timer;
    EXPECT_EQ(timer.Stop(), 0);  // stopped: nothing happens
    EXPECT_FALSE(timer.IsRunning());

    timer.Start(10);
    EXPECT_TRUE(timer.IsRunning());
    timer.WaitForTicks(1, 2000ms);
    EXPECT_EQ(timer.Stop(), 0);
    EXPECT_EQ(timer.inits, 1);
    EXPECT_EQ(timer.closes, 1);  // Stop returns after OnClose
    EXPECT_TRUE(timer.initOnOtherThread);
    EXPECT_FALSE(timer.Joinable());

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(timer.Stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);

    timer.Start(10);
    timer.WaitForTicks(2, 2000ms);
    timer.Stop();
    EXPECT_EQ(timer.inits, 2);
    EXPECT_EQ(timer.closes, 2);
}

TEST(ThreadWithTimer, StopDoesNotWaitOutALongPeriod) {
    RecordingTimer timer;
    timer.Start(10000);
    std::this_thread::sleep_for(20ms);
    const auto start = std::chrono::steady_clock::now();
    timer.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    EXPECT_TRUE(timer.Deltas().empty());
    EXPECT_EQ(timer.closes, 1);
}

namespace {

class SelfStoppingTimer : public ThreadWithTimer {
public:
    ~SelfStoppingTimer() override { Stop(); }
    int OnTimer(unsigned) override {
        ++ticks;
        Stop();
        return 0;
    }
    std::atomic<int> ticks{0};
};

}  // namespace

TEST(ThreadWithTimer, HookMayStopItsOwnThreadAndTheTimerCanBeStartedAgain) {
    SelfStoppingTimer timer;
    timer.Start(5);
    const auto end = std::chrono::steady_clock::now() + 2s;
    while (timer.ticks < 1 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(timer.ticks, 1);
    EXPECT_FALSE(timer.IsRunning());
    timer.Start(5);
    while (timer.ticks < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
    timer.Stop();
    EXPECT_EQ(timer.ticks, 2);
}

TEST(TimerThread, WaitBlocksUntilTheNextTickOnlyWhenAskedTo) {
    TimerThread ticks(20, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ticks.Wait(0), 20u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);

    start = std::chrono::steady_clock::now();
    EXPECT_EQ(ticks.Wait(7), 20u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15ms);
}

namespace {

class ParkedThread : public BaseThread {
public:
    void Worker() override {
        while (!release) std::this_thread::sleep_for(1ms);
    }
    std::atomic<bool> release{false};
};

}  // namespace

TEST(BaseThreadDeathTest, StartingWhileAttachedIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ParkedThread thread;
            thread.StartThread();
            thread.StartThread();
        },
        "still attached");
}

TEST(BaseThread, JoinDetachesTheHandleAndAllowsAnotherStart) {
    ParkedThread thread;
    EXPECT_FALSE(thread.Joinable());
    thread.StartThread();
    EXPECT_TRUE(thread.Joinable());
    thread.release = true;
    thread.JoinThread();
    EXPECT_FALSE(thread.Joinable());
    thread.StartThread();
    thread.JoinThread();
    EXPECT_FALSE(thread.Joinable());
}
