#include "BaseThread.h"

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
    if (thread_.joinable()) ThreadMisuse("thread object destroyed while its thread is still attached");
}

void BaseThread::StartThread() {
    if (thread_.joinable()) ThreadMisuse("StartThread called while a thread is still attached");
    thread_ = std::thread([this] { Worker(); });
}

void BaseThread::JoinThread() {
    if (thread_.joinable()) thread_.join();
}

bool BaseThread::Joinable() const { return thread_.joinable(); }

bool BaseThread::OnOwnThread() const { return thread_.get_id() == std::this_thread::get_id(); }

// ---- TimerDeltaMs ----

TimerDeltaMs::TimerDeltaMs(const OV5clock& clock) : clock_(&clock), last_(clock.Now()) {}

unsigned TimerDeltaMs::Delta() {
    const auto now = clock_->Now();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count();
    last_ = now;
    return static_cast<unsigned>(elapsed);
}

// ---- TimerThread ----

TimerThread::TimerThread(unsigned periodMs, int /*priority*/) : periodMs_(periodMs) { StartThread(); }

TimerThread::~TimerThread() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    condition_.notify_all();
    JoinThread();
}

void TimerThread::Worker() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
        if (periodMs_ != 0) condition_.wait_for(lock, std::chrono::milliseconds(periodMs_), [this] { return stop_; });
        ++ticks_;
        condition_.notify_all();
    }
}

unsigned TimerThread::Wait(unsigned ms) {
    std::unique_lock lock(mutex_);
    if (ms == 0) {
        const auto tick = ticks_;
        condition_.wait(lock, [&] { return stop_ || ticks_ != tick; });
    }
    return stop_ ? 0 : periodMs_;
}

// ---- ThreadWithTimer ----

ThreadWithTimer::~ThreadWithTimer() { Stop(); }

void ThreadWithTimer::OnInit() {}

int ThreadWithTimer::OnTimer(unsigned /*deltaMs*/) { return 0; }

void ThreadWithTimer::OnClose() {}

int ThreadWithTimer::Start(unsigned periodMs) {
    std::lock_guard control(controlMutex_);
    // A thread that stopped itself from a hook has ended but is still attached.
    if (stop_ && Joinable() && !OnOwnThread()) JoinThread();
    periodMs_ = periodMs == 0 ? kDefaultPeriodMs : periodMs;
    if (!tickSource_) tickSource_ = std::make_unique<TimerThread>(periodMs_, 0);
    stop_ = false;
    StartThread();
    return 0;
}

int ThreadWithTimer::Stop() {
    std::lock_guard control(controlMutex_);
    {
        std::lock_guard lock(sleepMutex_);
        stop_ = true;
    }
    sleepCondition_.notify_all();
    // A hook may stop its own thread; it ends after the hook returns and is
    // joined by the next Stop from another thread.
    if (!OnOwnThread()) JoinThread();
    return 0;
}

void ThreadWithTimer::SleepUnlessStopped(unsigned ms) {
    std::unique_lock lock(sleepMutex_);
    sleepCondition_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stop_.load(); });
}

void ThreadWithTimer::Worker() {
    TimerTicker ticker(*this, periodMs_);
    OnInit();

    unsigned sleepMs = ticker.NextSleepMs();
    while (!stop_) {
        if (sleepMs != 0) SleepUnlessStopped(sleepMs);
        if (stop_) break;
        sleepMs = ticker.Tick();
    }
    OnClose();
}

// ---- TimerTicker ----

TimerTicker::TimerTicker(ThreadWithTimer& timer, unsigned periodMs, const OV5clock& clock)
    : timer_(timer), periodMs_(periodMs), interval_(clock), duration_(clock) {}

unsigned TimerTicker::NextSleepMs() const { return quick_ != 0 ? kQuickTickMs : periodMs_; }

unsigned TimerTicker::Tick() {
    const unsigned delta = interval_.Delta();
    if (delta == 0) {
        std::printf("Skipped ontimer function because delta was: %i\n", 0);
        std::fflush(stdout);
        return NextSleepMs();
    }
    // The process was suspended or the machine slept.
    if (delta >= kSuspendedPeriods * periodMs_) return NextSleepMs();

    duration_.Delta();
    quick_ = timer_.OnTimer(delta);
    const unsigned took = duration_.Delta();
    if (took >= kSlowHookMs) {
        std::printf("Delta of ontimer fn: %i\n", static_cast<int>(took));
        std::fflush(stdout);
    }
    return NextSleepMs();
}
