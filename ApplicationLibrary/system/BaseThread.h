#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "OV5clock.h"

// A thread object: subclasses write the thread body in Worker().
// Destroying the object while its thread is still attached is a programming
// error and stops the process with a message, as does starting it twice.
class BaseThread {
public:
    BaseThread() = default;
    BaseThread(const BaseThread&) = delete;
    BaseThread& operator=(const BaseThread&) = delete;
    virtual ~BaseThread();

    virtual void Worker() = 0;

    void StartThread();
    void JoinThread();
    bool Joinable() const;

protected:
    // True when called on this object's own thread.
    bool OnOwnThread() const;

private:
    std::thread m_Thread;
};

// Milliseconds between successive readings of a monotonic clock. The count is
// 64 bits wide: a 32-bit one wraps after 49.7 days, and a server runs for months.
class TimerDeltaMs {
public:
    explicit TimerDeltaMs(const OV5clock& clock = OV5clock::Real());
    // Whole milliseconds since the reference (construction, or what the
    // previous calls counted). The reference moves on by the milliseconds
    // counted, not to now: the fraction left over counts in the next call, so
    // ticks of 1.2 ms add up to the real time instead of 1 ms each.
    uint64_t Delta();
    // Makes now the reference, dropping any fraction left over.
    void Restart();

private:
    const OV5clock* m_Clock;
    OV5clock::Monotonic::time_point m_Last;
};

// A tick source: wakes every waiter once per period until destroyed. Timers do
// not own one: nothing waits on it, and each would be a thread that wakes for
// nothing.
class TimerThread final : public BaseThread {
public:
    // The priority number is accepted for callers that pass one; ticks run at
    // the normal scheduling priority.
    TimerThread(unsigned periodMs, int priority);
    ~TimerThread() override;

    void Worker() override;
    // ms == 0 blocks until the next tick; any other value returns at once.
    // Returns the period, or 0 when the tick source is stopping.
    unsigned Wait(unsigned ms);

private:
    bool m_Stop = false;
    unsigned m_PeriodMs;
    unsigned long long m_Ticks = 0;
    std::mutex m_Mutex;
    std::condition_variable m_Condition;
};

// Calls OnTimer at a fixed period on its own thread with the measured elapsed
// milliseconds. Ticks that measure 0 ms or ten periods or more (the process
// was suspended) are skipped; hooks taking 801 ms or more are reported.
//
// Subclasses that override hooks must call Stop() in their own destructor:
// by the time this base destructor runs, the overriding hooks are gone.
class ThreadWithTimer : public BaseThread {
public:
    ThreadWithTimer() = default;
    ~ThreadWithTimer() override;

    void Worker() override;
    virtual void OnInit();
    // Returns non-zero to ask for the next tick sooner than a full period:
    // after that many milliseconds, at most 5.
    virtual int OnTimer(unsigned deltaMs);
    virtual void OnClose();
    // Period 0 means 100 ms. Always returns 0.
    virtual int Start(unsigned periodMs);
    // Returns after the current tick and OnClose have finished; 0.
    virtual int Stop();

    // Runs the next tick soon (about a millisecond from now) instead of at
    // the end of the period: for work another thread hands over, which should
    // not wait up to a period. Any thread.
    void WakeUp();

    bool IsRunning() const { return !m_Stop; }
    unsigned PeriodMs() const { return m_PeriodMs; }
    // When the thread last began a tick, on its ticker's clock (the start
    // counts as one), so that monitoring can tell a thread that hangs in a
    // hook. Any thread.
    OV5clock::Monotonic::time_point LastTick() const {
        return OV5clock::Monotonic::time_point(OV5clock::Monotonic::duration(m_LastTick.load()));
    }
    void MarkTick(OV5clock::Monotonic::time_point when) { m_LastTick = when.time_since_epoch().count(); }

protected:
    std::atomic<bool> m_Stop{true};
    unsigned m_PeriodMs = 0;

private:
    // Sleeps up to `time`, returning early when Stop or WakeUp is requested.
    void SleepUnlessStopped(std::chrono::microseconds time);

    std::atomic<OV5clock::Monotonic::rep> m_LastTick{0};
    std::mutex m_ControlMutex;  // serialises Start and Stop
    std::mutex m_SleepMutex;
    std::condition_variable m_SleepCondition;
    bool m_WakeUp = false;  // under m_SleepMutex
};

// What the timer thread does between its sleeps: measures the elapsed time,
// decides whether the tick reaches the hook and how long to sleep next. Kept
// apart from the sleeping so that a test can run a timer's ticks on the test's
// own thread, with a clock it advances by hand. The timer thread makes one of
// these each time it starts.
class TimerTicker {
public:
    TimerTicker(ThreadWithTimer& timer, unsigned periodMs, const OV5clock& clock = OV5clock::Real());

    // One tick: calls the timer's OnTimer with the milliseconds since the
    // previous tick (or construction) unless that is 0 or ten periods or more.
    // Returns the milliseconds to sleep before the next tick.
    unsigned Tick();
    // The sleep before the next tick: 5 ms after a hook asked for more work, else the period.
    unsigned NextSleepMs() const;

private:
    ThreadWithTimer& m_Timer;
    const OV5clock& m_Clock;
    unsigned m_PeriodMs;
    TimerDeltaMs m_Interval;
    TimerDeltaMs m_Duration;
    int m_Quick = 0;
};
