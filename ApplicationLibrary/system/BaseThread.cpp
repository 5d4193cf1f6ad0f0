#include "BaseThread.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void ThreadMisuse(const char* what) {
    std::fprintf(stderr, "BaseThread: %s\n", what);
    std::abort();
}

constexpr unsigned kDefaultPeriodMs = 100;
constexpr unsigned kQuickTickMs = 5;
constexpr unsigned kSlowHookMs = 801;
constexpr unsigned kSuspendedPeriods = 10;

}  // namespace

// ---- BaseThread ----

BaseThread::~BaseThread() {
    if (m_Thread.joinable()) ThreadMisuse("thread object destroyed while its thread is still attached");
}

void BaseThread::StartThread() {
    if (m_Thread.joinable()) ThreadMisuse("StartThread called while a thread is still attached");
    m_Thread = std::thread([this] { Worker(); });
}

void BaseThread::JoinThread() {
    if (m_Thread.joinable()) m_Thread.join();
}

bool BaseThread::Joinable() const { return m_Thread.joinable(); }

bool BaseThread::OnOwnThread() const { return m_Thread.get_id() == std::this_thread::get_id(); }

// ---- TimerDeltaMs ----

TimerDeltaMs::TimerDeltaMs(const OV5clock& clock) : m_Clock(&clock), m_Last(clock.Now()) {}

uint64_t TimerDeltaMs::Delta() {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(m_Clock->Now() - m_Last);
    if (elapsed.count() <= 0) return 0;
    m_Last += elapsed;
    return static_cast<uint64_t>(elapsed.count());
}

void TimerDeltaMs::Restart() { m_Last = m_Clock->Now(); }

// ---- TimerThread ----

TimerThread::TimerThread(unsigned periodMs, int /*priority*/) : m_PeriodMs(periodMs) { StartThread(); }

TimerThread::~TimerThread() {
    {
        std::lock_guard lock(m_Mutex);
        m_Stop = true;
    }
    m_Condition.notify_all();
    JoinThread();
}

void TimerThread::Worker() {
    std::unique_lock lock(m_Mutex);
    while (!m_Stop) {
        if (m_PeriodMs != 0)
            m_Condition.wait_for(lock, std::chrono::milliseconds(m_PeriodMs), [this] { return m_Stop; });
        ++m_Ticks;
        m_Condition.notify_all();
    }
}

unsigned TimerThread::Wait(unsigned ms) {
    std::unique_lock lock(m_Mutex);
    if (ms == 0) {
        const auto tick = m_Ticks;
        m_Condition.wait(lock, [&] { return m_Stop || m_Ticks != tick; });
    }
    return m_Stop ? 0 : m_PeriodMs;
}

// ---- ThreadWithTimer ----

ThreadWithTimer::~ThreadWithTimer() { Stop(); }

void ThreadWithTimer::OnInit() {}

int ThreadWithTimer::OnTimer(unsigned /*deltaMs*/) { return 0; }

void ThreadWithTimer::OnClose() {}

int ThreadWithTimer::Start(unsigned periodMs) {
    std::lock_guard control(m_ControlMutex);
    // A thread that stopped itself from a hook has ended but is still attached.
    if (m_Stop && Joinable() && !OnOwnThread()) JoinThread();
    m_PeriodMs = periodMs == 0 ? kDefaultPeriodMs : periodMs;
    m_Stop = false;
    MarkTick(OV5clock::Real().Now());
    StartThread();
    return 0;
}

int ThreadWithTimer::Stop() {
    std::lock_guard control(m_ControlMutex);
    {
        std::lock_guard lock(m_SleepMutex);
        m_Stop = true;
    }
    m_SleepCondition.notify_all();
    // A hook may stop its own thread; it ends after the hook returns and is
    // joined by the next Stop from another thread.
    if (!OnOwnThread()) JoinThread();
    return 0;
}

void ThreadWithTimer::WakeUp() {
    {
        std::lock_guard lock(m_SleepMutex);
        m_WakeUp = true;
    }
    m_SleepCondition.notify_all();
}

void ThreadWithTimer::SleepUnlessStopped(std::chrono::microseconds time) {
    std::unique_lock lock(m_SleepMutex);
    m_SleepCondition.wait_for(lock, time, [this] { return m_Stop.load() || m_WakeUp; });
    if (!m_WakeUp || m_Stop) return;
    m_WakeUp = false;
    // A tick that measures 0 ms is skipped: the woken one waits out a
    // millisecond, still returning at once on Stop.
    m_SleepCondition.wait_for(lock, std::chrono::milliseconds(1), [this] { return m_Stop.load(); });
}

void ThreadWithTimer::Worker() {
    TimerTicker ticker(*this, m_PeriodMs);
    OnInit();

    std::chrono::microseconds sleep = std::chrono::milliseconds(ticker.NextSleepMs());
    while (!m_Stop) {
        if (sleep.count() > 0) SleepUnlessStopped(sleep);
        if (m_Stop) break;
        const auto started = std::chrono::steady_clock::now();
        const unsigned periodMs = ticker.Tick();
        // The period runs from the start of one tick to the next: a hook that
        // works for 3 ms of a 5 ms quick tick is called again after 2 more.
        sleep = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::milliseconds(periodMs) -
                                                                      (std::chrono::steady_clock::now() - started));
    }
    OnClose();
}

// ---- TimerTicker ----

TimerTicker::TimerTicker(ThreadWithTimer& timer, unsigned periodMs, const OV5clock& clock)
    : m_Timer(timer), m_Clock(clock), m_PeriodMs(periodMs), m_Interval(clock), m_Duration(clock) {}

unsigned TimerTicker::NextSleepMs() const {
    if (m_Quick == 0) return m_PeriodMs;
    return m_Quick > 0 ? std::min(static_cast<unsigned>(m_Quick), kQuickTickMs) : kQuickTickMs;
}

unsigned TimerTicker::Tick() {
    m_Timer.MarkTick(m_Clock.Now());
    const uint64_t delta = m_Interval.Delta();
    if (delta == 0) {
        std::printf("Skipped ontimer function because delta was: %i\n", 0);
        std::fflush(stdout);
        return NextSleepMs();
    }
    // The process was suspended or the machine slept.
    if (delta >= uint64_t{kSuspendedPeriods} * m_PeriodMs) return NextSleepMs();

    m_Duration.Restart();
    m_Quick = m_Timer.OnTimer(static_cast<unsigned>(delta));  // below ten periods
    const uint64_t took = m_Duration.Delta();
    if (took >= kSlowHookMs) {
        std::printf("Delta of ontimer fn: %i\n", static_cast<int>(took));
        std::fflush(stdout);
    }
    return NextSleepMs();
}
