#pragma once

#include <chrono>
#include <thread>

// Sleeps until the monotonic clock, which Qt's timers count on, is phaseMs past a whole second. A
// timer started right after is due at a known phase, where a coarse timer would be rounded down
// to a whole 100, 500 or 1000 ms, that is early.
inline void alignToPhase(int phaseMs)
{
    using namespace std::chrono;
    const auto now = steady_clock::now();
    const auto second = duration_cast<milliseconds>(now.time_since_epoch()).count() / 1000;
    auto target = steady_clock::time_point(milliseconds((second + 1) * 1000 + phaseMs));
    std::this_thread::sleep_until(target);
}
