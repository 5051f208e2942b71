// StatusSampler: keeps what the status page shows of the past, the last
// hour a minute at a time (MinuteRing) and today since local midnight, by
// reading the counters at the start of every minute on a thread of its own
// (and at every read). It adds nothing to the scan path: the counters are
// the ones every scan already counts.
#pragma once

#include "MinuteRing.h"
#include "base/Mutex.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class StatusSampler {
public:
    // Starts the thread; counters outlive the sampler.
    explicit StatusSampler(const RK_Counters& counters);
    ~StatusSampler();  // ends the thread
    StatusSampler(const StatusSampler&) = delete;
    StatusSampler& operator=(const StatusSampler&) = delete;

    struct Reading {
        int64_t now = 0;                  // seconds since the epoch
        std::vector<SpanFigures> minutes; // the last 60, oldest first, the current one last
        SpanFigures lastHour;
        SpanFigures today;                // since local midnight, or since the start when that was today
    };
    // Any thread.
    Reading Read();

private:
    void Run();
    // With lock held: marks the minute of now and starts a new day past midnight.
    void Mark(int64_t now, const CounterSnapshot& counters) REQUIRES(lock);

    const RK_Counters& counters;
    Mutex lock;
    std::condition_variable wake;
    bool stopping GUARDED_BY(lock) = false;
    MinuteRing ring GUARDED_BY(lock);
    CounterSnapshot dayStart GUARDED_BY(lock);
    int64_t dayStartedAt GUARDED_BY(lock) = 0;
    int64_t day GUARDED_BY(lock) = -1;  // the local date of dayStart, as year * 10000 + month * 100 + day
    std::thread thread;
};
