#pragma once
// Where the system reads the time. Code that measures intervals or stamps
// events takes a clock instead of asking the machine, so that tests can move
// time forward by hand instead of sleeping.
#include <chrono>

class OV5clock {
public:
    using Monotonic = std::chrono::steady_clock;
    using Wall = std::chrono::system_clock;

    virtual ~OV5clock() = default;

    // For intervals: never goes back, unaffected by setting the date.
    virtual Monotonic::time_point Now() const = 0;
    // Calendar time, for stamps people read.
    virtual Wall::time_point WallNow() const = 0;

    // The machine's clocks, shared by the whole process.
    static const OV5clock& Real();
};

class OV5realClock final : public OV5clock {
public:
    Monotonic::time_point Now() const override { return Monotonic::now(); }
    Wall::time_point WallNow() const override { return Wall::now(); }
};
