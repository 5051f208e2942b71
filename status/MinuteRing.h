// MinuteRing: the last hour of kestrel's counters, a minute at a time, in
// a fixed number of slots (no growth with uptime). It holds the counters as
// they stood at the start of each of the last 60 minutes; a minute's figures
// are what the counters grew by until the next start (the current minute:
// until now). The answer times of a minute are its share of the answer-time
// histogram, and its median and 99th percentile are read from those buckets
// as Prometheus' histogram_quantile reads them.
//
// Not thread-safe: its owner (StatusSampler) guards it.
#pragma once

#include "base/Counters.h"

#include <array>
#include <cstdint>
#include <vector>

// The counters at one moment.
struct CounterSnapshot {
    uint64_t scans = 0;
    uint64_t answered = 0;
    uint64_t offline = 0;
    uint64_t answerTimeouts = 0;
    std::array<uint64_t, RK_AnswerTimes::bucketCount + 1> answerBuckets{};

    static CounterSnapshot Of(const RK_Counters& counters);
    // What grew from earlier to this one.
    CounterSnapshot Since(const CounterSnapshot& earlier) const;
};

// One minute (or a longer span) of figures.
struct SpanFigures {
    int64_t start = 0;     // seconds since the epoch
    bool running = false;  // false: kestrel was not running then (nothing below counts)
    CounterSnapshot grew;
    // Answer times in milliseconds; negative when no answer fell in the span.
    double answerMedianMs = -1;
    double answer99Ms = -1;
};

// The q-quantile (0 < q < 1) of the times counted in buckets (the last one
// above every bound), in seconds; negative when there are none. Within a
// bucket it interpolates linearly; in the last one it says the highest bound.
double BucketQuantile(double q, const std::array<uint64_t, RK_AnswerTimes::bucketCount + 1>& buckets);

// Sets span's answer times (median, 99th percentile) from what it grew by.
void ReadAnswerTimes(SpanFigures& span);

class MinuteRing {
public:
    static constexpr int minutes = 60;

    // Notes the counters at minute (minutes since the epoch): the first call
    // in a minute records its start; minutes skipped since the last call
    // start with the same counters (they count nothing). A minute before the
    // latest one (the clock set back) starts the ring again.
    void Mark(int64_t minute, const CounterSnapshot& counters);

    // The 60 minutes up to and including the current one, oldest first, the
    // current one counted until now.
    std::vector<SpanFigures> Series(int64_t minute, const CounterSnapshot& now) const;
    // All of those minutes together: from the oldest start the ring holds
    // (within the hour) until now; start 0 and not running when it holds none.
    SpanFigures LastHour(int64_t minute, const CounterSnapshot& now) const;

private:
    const CounterSnapshot* StartOf(int64_t minute) const;

    std::array<CounterSnapshot, minutes> starts{};
    std::array<int64_t, minutes> startMinute{};  // the minute each slot holds; -1: none
    int64_t latest = -1;
    bool any = false;
};
