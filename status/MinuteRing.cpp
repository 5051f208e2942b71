/*
 * Turns counters that only grow into figures per minute by subtracting snapshots. Mark stores the
 * snapshot with which a minute began in the slot for that minute modulo 60, StartOf finds it
 * again, and Series and LastHour subtract such starts with Since and let ReadAnswerTimes derive
 * the median and 99th percentile. The current minute has to be marked before it is read, or its
 * span has no start.
 */
#include "MinuteRing.h"

#include <algorithm>

CounterSnapshot CounterSnapshot::Of(const RK_Counters& counters)
{
    CounterSnapshot now;
    now.scans = counters.scans.load();
    now.answered = counters.answered.load();
    now.offline = counters.offline.load();
    now.answerTimeouts = counters.answerTimeouts.load();
    for (size_t i = 0; i < now.answerBuckets.size(); ++i)
        now.answerBuckets[i] = counters.answerTimes.buckets[i].load();
    return now;
}

CounterSnapshot CounterSnapshot::Since(const CounterSnapshot& earlier) const
{
    // Counters only grow; a smaller one (read in another order) counts as none.
    const auto grew = [](uint64_t later, uint64_t before) { return later > before ? later - before : 0; };
    CounterSnapshot span;
    span.scans = grew(scans, earlier.scans);
    span.answered = grew(answered, earlier.answered);
    span.offline = grew(offline, earlier.offline);
    span.answerTimeouts = grew(answerTimeouts, earlier.answerTimeouts);
    for (size_t i = 0; i < span.answerBuckets.size(); ++i)
        span.answerBuckets[i] = grew(answerBuckets[i], earlier.answerBuckets[i]);
    return span;
}

double BucketQuantile(double q, const std::array<uint64_t, RK_AnswerTimes::bucketCount + 1>& buckets)
{
    uint64_t total = 0;
    for (const uint64_t count : buckets)
        total += count;
    if (total == 0)
        return -1;
    // With q 0.5 and counts 2, 6, 2 the rank is 5. The first bucket reaches only 2 and the second
    // reaches 8, so the answer lies (5 - 2) / 6, half of the way, between the first and second
    // bounds.
    const double rank = q * static_cast<double>(total);
    uint64_t below = 0;
    for (int i = 0; i < RK_AnswerTimes::bucketCount; ++i) {
        if (static_cast<double>(below + buckets[i]) >= rank && buckets[i] > 0) {
            const double lower = i == 0 ? 0 : RK_AnswerTimes::bounds[i - 1];
            const double upper = RK_AnswerTimes::bounds[i];
            return lower + (upper - lower) * (rank - static_cast<double>(below)) / static_cast<double>(buckets[i]);
        }
        below += buckets[i];
    }
    // The rank falls in the last bucket, which has no upper bound to interpolate to.
    return RK_AnswerTimes::bounds[RK_AnswerTimes::bucketCount - 1];
}

void ReadAnswerTimes(SpanFigures& span)
{
    span.answerMedianMs = BucketQuantile(0.5, span.grew.answerBuckets);
    span.answer99Ms = BucketQuantile(0.99, span.grew.answerBuckets);
    // Both figures come from the same buckets, so they are negative together; -1 is left unscaled
    // as the mark for no answers.
    if (span.answerMedianMs >= 0) {
        span.answerMedianMs *= 1000;
        span.answer99Ms *= 1000;
    }
}

namespace {

size_t SlotOf(int64_t minute)
{
    // The remainder of a negative minute is negative, so 60 is added: -1 gives -1, then 59.
    return static_cast<size_t>(((minute % MinuteRing::minutes) + MinuteRing::minutes) % MinuteRing::minutes);
}

}  // namespace

void MinuteRing::Mark(int64_t minute, const CounterSnapshot& counters)
{
    if (any && minute < latest)
        any = false;  // the clock went back: the old minutes say nothing about the new ones
    if (!any) {
        startMinute.fill(-1);
        starts[SlotOf(minute)] = counters;
        startMinute[SlotOf(minute)] = minute;
        latest = minute;
        any = true;
        return;
    }
    // The first snapshot of a minute stays its start.
    if (minute == latest)
        return;
    // Minutes skipped (the sampler held up, the clock moved on) counted nothing.
    for (int64_t skipped = std::max(latest + 1, minute - minutes + 1); skipped <= minute; ++skipped) {
        // At most 60 slots are filled however long the gap: with latest 100 and minute 300 the
        // loop runs from 241 to 300.
        starts[SlotOf(skipped)] = counters;
        startMinute[SlotOf(skipped)] = skipped;
    }
    latest = minute;
}

const CounterSnapshot* MinuteRing::StartOf(int64_t minute) const
{
    if (!any || minute > latest || minute <= latest - minutes)
        return nullptr;
    const size_t slot = SlotOf(minute);
    // The slot may hold -1 instead, for a minute before the first Mark.
    return startMinute[slot] == minute ? &starts[slot] : nullptr;
}

std::vector<SpanFigures> MinuteRing::Series(int64_t minute, const CounterSnapshot& now) const
{
    std::vector<SpanFigures> series(minutes);
    for (int i = 0; i < minutes; ++i) {
        const int64_t at = minute - (minutes - 1) + i;
        SpanFigures& span = series[static_cast<size_t>(i)];
        span.start = at * 60;
        const CounterSnapshot* begin = StartOf(at);
        if (!begin)
            continue;
        const CounterSnapshot* end = at == minute ? &now : StartOf(at + 1);
        if (!end)
            end = &now;  // the ring's latest minute, read before the current one was marked
        span.running = true;
        span.grew = end->Since(*begin);
        ReadAnswerTimes(span);
    }
    return series;
}

SpanFigures MinuteRing::LastHour(int64_t minute, const CounterSnapshot& now) const
{
    SpanFigures hour;
    for (int64_t at = minute - (minutes - 1); at <= minute; ++at) {
        if (const CounterSnapshot* begin = StartOf(at)) {
            hour.start = at * 60;
            hour.running = true;
            // One subtraction from the oldest start covers all later minutes, so the loop ends
            // here.
            hour.grew = now.Since(*begin);
            ReadAnswerTimes(hour);
            break;
        }
    }
    return hour;
}
