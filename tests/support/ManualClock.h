#pragma once
// A clock that stands still until the test moves it. Safe to read from the
// thread under test while the test thread advances it.
#include <chrono>
#include <mutex>

#include "OV5clock.h"

class ManualClock final : public OV5clock {
public:
    // Starts at fixed points, so that every run sees the same times: the
    // monotonic clock well away from zero, like a real one, and the calendar
    // at 1 January 2024, 00:00 UTC.
    ManualClock()
        : m_Now(Monotonic::time_point(std::chrono::hours(1000))),
          m_Wall(std::chrono::sys_days(std::chrono::year(2024) / 1 / 1)) {}
    // The monotonic clock at `sinceStart`, for times a real clock reaches only
    // after long runs.
    explicit ManualClock(Monotonic::duration sinceStart) : ManualClock() { m_Now = Monotonic::time_point(sinceStart); }

    Monotonic::time_point Now() const override {
        std::lock_guard lock(m_Mutex);
        return m_Now;
    }
    Wall::time_point WallNow() const override {
        std::lock_guard lock(m_Mutex);
        return m_Wall;
    }

    // Moves both clocks forward together.
    void Advance(Monotonic::duration by) {
        std::lock_guard lock(m_Mutex);
        m_Now += by;
        m_Wall += by;
    }

private:
    mutable std::mutex m_Mutex;
    Monotonic::time_point m_Now;
    Wall::time_point m_Wall;
};
