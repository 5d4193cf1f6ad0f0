#pragma once
// A clock that stands still until the test moves it. Safe to read from the
// thread under test while the test thread advances it.
#include <chrono>
#include <mutex>

#include "OV5clock.h"

class ManualClock final : public OV5clock {
public:
    // Starts at an arbitrary point well away from zero, like a real clock.
    ManualClock() : m_Now(Monotonic::time_point(std::chrono::hours(1000))), m_Wall(Wall::now()) {}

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
    // Sets the calendar time; the monotonic clock is not affected, as on a real machine.
    void SetWall(Wall::time_point wall) {
        std::lock_guard lock(m_Mutex);
        m_Wall = wall;
    }

private:
    mutable std::mutex m_Mutex;
    Monotonic::time_point m_Now;
    Wall::time_point m_Wall;
};
