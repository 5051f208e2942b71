/*
 * Keeps counter snapshots by minute in a ring, plus the one that opened the local day, and reports
 * growth against them. The constructor, the thread and Read all record through Mark under one
 * lock, so whichever comes first after midnight opens the new day.
 */
#include "StatusSampler.h"
#include "base/Mutex.h"

#include <chrono>
#include <ctime>

namespace {

int64_t LocalDay(int64_t at)
{
    const time_t when = static_cast<time_t>(at);
    tm local{};
    localtime_r(&when, &local);
    return (local.tm_year + 1900) * 10000LL + (local.tm_mon + 1) * 100 + local.tm_mday;
}

// Minutes since the epoch, rounded down also before it.
int64_t MinuteOf(int64_t at)
{
    // Division truncates toward zero; taking off 59 first makes -1 fall in minute -1, not 0.
    return at >= 0 ? at / 60 : (at - 59) / 60;
}

}  // namespace

StatusSampler::StatusSampler(const RK_Counters& counters_) : counters(counters_)
{
    {
        MutexLock hold(lock);
        Mark(static_cast<int64_t>(time(nullptr)), CounterSnapshot::Of(counters));
    }
    thread = std::thread([this] { Run(); });
}

StatusSampler::~StatusSampler()
{
    {
        MutexLock hold(lock);
        // Set under the lock so that Run cannot miss the notify between its check and its wait.
        // The join follows the release, as Run needs the lock to leave the wait.
        stopping = true;
    }
    wake.notify_all();
    thread.join();
}

void StatusSampler::Mark(int64_t now, const CounterSnapshot& snapshot)
{
    ring.Mark(MinuteOf(now), snapshot);
    const int64_t today = LocalDay(now);
    if (today != day) {
        day = today;
        dayStart = snapshot;
        dayStartedAt = now;
    }
}

void StatusSampler::Run()
{
    // Once a minute, just after it starts (local midnight is on such a start).
    MutexLock hold(lock);
    while (!stopping) {
        const int64_t now = static_cast<int64_t>(time(nullptr));
        // At 125 s the target is 180.02 s. An early wake just marks and works out the target
        // again.
        const auto next = std::chrono::system_clock::from_time_t(static_cast<time_t>((MinuteOf(now) + 1) * 60)) +
                          std::chrono::milliseconds(20);
        wake.wait_until(hold.Native(), next);
        if (stopping)
            break;
        Mark(static_cast<int64_t>(time(nullptr)), CounterSnapshot::Of(counters));
    }
}

StatusSampler::Reading StatusSampler::Read()
{
    MutexLock hold(lock);
    Reading reading;
    reading.now = static_cast<int64_t>(time(nullptr));
    const CounterSnapshot now = CounterSnapshot::Of(counters);
    // Must precede the day's figures: a read just after midnight then counts from the new day's
    // snapshot, not yesterday's.
    Mark(reading.now, now);
    const int64_t minute = MinuteOf(reading.now);
    reading.minutes = ring.Series(minute, now);
    reading.lastHour = ring.LastHour(minute, now);
    reading.today.start = dayStartedAt;
    reading.today.running = true;
    reading.today.grew = now.Since(dayStart);
    ReadAnswerTimes(reading.today);
    return reading;
}
