// AnswerDeadlines: a device's requests that wait for their answer time-out
// ("AnswerTimeout"), oldest first. A pure record of times and database
// connection numbers: the device's loop says when a request went out, when an
// answer came and what time it is.
#pragma once

#include "base/DaemonClock.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>

class AnswerDeadlines {
public:
    using Clock = DaemonClock;

    // A request went to database connection connection; its answer is due by due.
    void Sent(Clock::time_point due, uint32_t connection);
    // An answer came on connection current: it is the oldest request's of
    // that connection (those sent to earlier connections get none now).
    void Answered(uint32_t current);
    // How many requests timed out since the last call, by now (each once; a
    // late answer still counts against the one it belongs to).
    size_t TakeTimedOut(Clock::time_point now, uint32_t current);
    // Milliseconds until the next request times out (rounded up, 0 when
    // overdue); negative when none waits.
    int MillisecondsToNext(Clock::time_point now) const;
    size_t Size() const { return waiting.size(); }

    // The timed-out requests kept for their late answers, at most.
    static constexpr size_t keptTimedOut = 64;

private:
    struct Waiting {
        Clock::time_point due;
        uint32_t connection;
        bool timedOut;
    };
    std::list<Waiting> waiting;  // a list: nothing allocated while empty
};
