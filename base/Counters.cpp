#include "base/Counters.h"
#include "base/Mutex.h"

#include <algorithm>

const double RK_AnswerTimes::bounds[RK_AnswerTimes::bucketCount] = {
    0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};

void RK_AnswerTimes::Observe(std::chrono::nanoseconds took)
{
    const double seconds = std::chrono::duration<double>(took).count();
    int bucket = 0;
    // A time equal to a bound stays in that bound's bucket: 3 ms passes 0.0025 and stops at 0.005,
    // bucket 4. Above 5 s the loop ends at bucketCount, the extra last slot.
    while (bucket < bucketCount && seconds > bounds[bucket])
        ++bucket;
    ++buckets[bucket];
    ++count;
    // A negative duration adds 0; cast unclamped, it would wrap to a huge sum.
    sumNanoseconds += static_cast<uint64_t>(std::max<int64_t>(took.count(), 0));
}

bool RK_IdleTally::Shown(const std::string& message, Clock::time_point now, Clock::duration quiet)
{
    MutexLock hold(lock);
    Entry& entry = entries[message];
    const bool starts = !entry.running || now - entry.last > quiet;
    ++entry.count;
    entry.last = now;
    entry.running = true;
    return starts;
}

void RK_IdleTally::Restart()
{
    MutexLock hold(lock);
    for (auto& entry : entries)
        entry.second.running = false;
}

std::vector<std::pair<std::string, uint64_t>> RK_IdleTally::Counts() const
{
    MutexLock hold(lock);
    std::vector<std::pair<std::string, uint64_t>> counts;
    for (const auto& entry : entries)
        counts.emplace_back(entry.first, entry.second.count);
    return counts;
}
