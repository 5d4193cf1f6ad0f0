#include "BaseThread.h"

#include "ManualClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Records every hook call; OnTimer returns `quick` and may move a manual clock
// on the first tick, as a hook that takes that long would.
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
        if (clock != nullptr && Deltas().size() == 1) clock->Advance(firstTickTakes);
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
    ManualClock* clock = nullptr;
    std::chrono::milliseconds firstTickTakes{0};

private:
    std::mutex mutex;
    std::vector<unsigned> deltas;
};

}  // namespace

TEST(TimerDeltaMs, MeasuresWholeMillisecondsAndKeepsTheFractionForTheNextCall) {
    ManualClock clock;
    TimerDeltaMs delta(clock);
    clock.Advance(30ms);
    EXPECT_EQ(delta.Delta(), 30u);
    EXPECT_EQ(delta.Delta(), 0u);
    clock.Advance(1999us);
    EXPECT_EQ(delta.Delta(), 1u);
    clock.Advance(1us);
    EXPECT_EQ(delta.Delta(), 1u) << "the 0.999 ms left over counts";
    clock.Advance(700us);
    delta.Restart();
    clock.Advance(500us);
    EXPECT_EQ(delta.Delta(), 0u) << "a restart drops the fraction";
}

// A fast timer's ticks are seldom whole milliseconds apart: the hook must see
// the real time in sum, or its countdowns run slow by the fractions.
TEST(TimerTicker, TicksOfFractionalMillisecondsAddUpToTheRealTime) {
    ManualClock clock;
    RecordingTimer timer;
    TimerTicker ticker(timer, 100, clock);
    for (int i = 0; i < 100; ++i) {
        clock.Advance(1200us);
        ticker.Tick();
    }
    unsigned seen = 0;
    for (unsigned delta : timer.Deltas()) seen += delta;
    EXPECT_EQ(seen, 120u);
}

// A 32-bit millisecond count wraps after 49.7 days: near that point, and for a
// suspension longer than that, the timer must still see the real time.
TEST(TimerTicker, MeasuresTimeAcrossTheThirtyTwoBitWrapOfMilliseconds) {
    constexpr std::chrono::milliseconds kWrap{1ull << 32};
    const struct {
        std::chrono::milliseconds advance;
        int hookSees;  // -1: the hook is not called
    } ticks[] = {
        {100ms, 100},
        {100ms, 100},        // crosses the wrap point
        {kWrap + 50ms, -1},  // suspended for longer than the wrap: skipped, not taken for 50 ms
        {100ms, 100},
    };
    ManualClock clock(kWrap - 150ms);
    TimerDeltaMs delta(clock);
    clock.Advance(kWrap + 50ms);
    EXPECT_EQ(delta.Delta(), (1ull << 32) + 50);

    RecordingTimer timer;
    TimerTicker ticker(timer, 100, clock);
    std::vector<unsigned> expected;
    for (const auto& tick : ticks) {
        SCOPED_TRACE(testing::Message() << "advance " << tick.advance.count() << " ms");
        clock.Advance(tick.advance);
        ticker.Tick();
        if (tick.hookSees >= 0) expected.push_back(static_cast<unsigned>(tick.hookSees));
        EXPECT_EQ(timer.Deltas(), expected);
    }
}

// The one test that lets a timer run on real time: its thread really sleeps a
// period between ticks and hands the hook what it measured.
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

TEST(TimerTicker, DecidesFromTheMeasuredTimeWhichTicksReachTheHook) {
    // One tick each, in order, on a 100 ms timer.
    const struct {
        int advanceMs;
        int hookReturns;
        int hookSees;  // -1: the hook is not called
        unsigned nextSleepMs;
        const char* printed;
    } ticks[] = {
        {100, 0, 100, 100, ""},
        {130, 5, 130, 5, ""},  // more work: back after 5 ms
        {5, 5, 5, 5, ""},
        {0, 0, -1, 5, "Skipped ontimer function because delta was: 0\n"},  // keeps asking quickly
        {5, 2, 5, 2, ""},                                                  // sooner still when it asks for that
        {2, 9, 2, 5, ""},                                                  // but never later than the quick tick
        {999, 0, 999, 100, ""},
        {1000, 1, -1, 100, ""},  // ten periods: the process was suspended; skipped silently
        {1, 0, 1, 100, ""},
    };
    ManualClock clock;
    RecordingTimer timer;
    TimerTicker ticker(timer, 100, clock);
    EXPECT_EQ(ticker.NextSleepMs(), 100u);
    std::vector<unsigned> expected;
    for (const auto& tick : ticks) {
        SCOPED_TRACE(testing::Message() << "advance " << tick.advanceMs << " ms");
        clock.Advance(std::chrono::milliseconds(tick.advanceMs));
        timer.quick = tick.hookReturns;
        testing::internal::CaptureStdout();
        EXPECT_EQ(ticker.Tick(), tick.nextSleepMs);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), tick.printed);
        if (tick.hookSees >= 0) expected.push_back(static_cast<unsigned>(tick.hookSees));
        EXPECT_EQ(timer.Deltas(), expected);
        // Skipped or not, the tick shows the thread is alive.
        EXPECT_EQ(timer.LastTick(), clock.Now());
    }
}

TEST(TimerTicker, SlowHookIsReportedAndTheSuspendedTickAfterItIsSkipped) {
    const struct {
        int hookTakesMs;
        const char* printed;
    } cases[] = {
        {800, ""},
        {801, "Delta of ontimer fn: 801\n"},
        {850, "Delta of ontimer fn: 850\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "hook takes " << c.hookTakesMs << " ms");
        ManualClock clock;
        RecordingTimer timer;
        timer.clock = &clock;
        timer.firstTickTakes = std::chrono::milliseconds(c.hookTakesMs);
        TimerTicker ticker(timer, 20, clock);

        testing::internal::CaptureStdout();
        clock.Advance(20ms);
        ticker.Tick();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);

        // The tick after the blocked hook spans far more than ten periods and
        // never reaches the hook; the next ordinary one does.
        testing::internal::CaptureStdout();
        clock.Advance(20ms);
        ticker.Tick();
        clock.Advance(20ms);
        ticker.Tick();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(timer.Deltas(), (std::vector<unsigned>{20, 20}));
    }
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

namespace {

size_t ThreadsOfThisProcess() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

}  // namespace

TEST(ThreadWithTimer, RunsOnOneThreadOfItsOwn) {
    const size_t before = ThreadsOfThisProcess();
    RecordingTimer timer;
    timer.Start(10);
    timer.WaitForTicks(1, 2000ms);
    EXPECT_EQ(ThreadsOfThisProcess(), before + 1) << "a timer keeps no idle thread beside its own";
    timer.Stop();
    EXPECT_EQ(ThreadsOfThisProcess(), before);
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

// A hook that works for most of its period.
class BusyTimer : public RecordingTimer {
public:
    ~BusyTimer() override { Stop(); }
    int OnTimer(unsigned deltaMs) override {
        RecordingTimer::OnTimer(deltaMs);
        std::this_thread::sleep_for(60ms);
        return 0;
    }
};

}  // namespace

TEST(ThreadWithTimer, ThePeriodRunsFromTickToTickNotFromTheHooksEnd) {
    BusyTimer timer;
    timer.Start(100);
    timer.WaitForTicks(5, 5000ms);
    timer.Stop();
    const auto deltas = timer.Deltas();
    ASSERT_GE(deltas.size(), 5u);
    unsigned sum = 0;
    for (size_t i = 1; i < 5; ++i) sum += deltas[i];
    // 100 ms apart; a period counted from the hook's end would make it 160.
    EXPECT_LT(sum / 4, 130u);
}

TEST(ThreadWithTimer, WakeUpRunsTheNextTickWithoutWaitingOutThePeriod) {
    RecordingTimer timer;
    timer.Start(10000);
    std::this_thread::sleep_for(20ms);
    const auto start = std::chrono::steady_clock::now();
    timer.WakeUp();
    timer.WaitForTicks(1, 5000ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    ASSERT_EQ(timer.Deltas().size(), 1u);
    EXPECT_GE(timer.Deltas()[0], 1u) << "the woken tick measures time, so it is not skipped";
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
