// The clock of the daemon's timers: the steady clock, which a test may move
// forward (see MoveDaemonClock in net/IoLoop.h) to see what an hour brings
// without waiting an hour. Nothing in the daemon moves it; unmoved, reading
// it costs one relaxed load beside the steady clock's own reading.
//
// Pure: any thread.
#pragma once

#include <atomic>
#include <chrono>

struct DaemonClock {
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    // The steady clock's own points: times read from either compare, and
    // the types of everything that keeps one stay as they are.
    using time_point = std::chrono::steady_clock::time_point;
    static constexpr bool is_steady = true;

    static time_point now() noexcept
    {
        return std::chrono::steady_clock::now() + duration(ahead.load(std::memory_order_relaxed));
    }

    // How far the clock was moved, in the steady clock's ticks.
    static inline std::atomic<rep> ahead{0};
};
