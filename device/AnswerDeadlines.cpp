/*
 * Keeps a device's unanswered requests in sending order and matches answers to them by position,
 * since an answer carries no request number here. A request that times out is only marked, so that
 * its late answer is not counted against the next one.
 */
#include "device/AnswerDeadlines.h"

#include <algorithm>
#include <climits>

void AnswerDeadlines::Sent(Clock::time_point due, uint32_t connection)
{
    waiting.push_back(Waiting{due, connection, false});
}

void AnswerDeadlines::Answered(uint32_t current)
{
    // With requests sent on connections 1, 1 and 2, an answer on 2 drops the first two and settles
    // the third.
    while (!waiting.empty() && waiting.front().connection != current)
        waiting.pop_front();
    if (!waiting.empty())
        waiting.pop_front();
}

size_t AnswerDeadlines::TakeTimedOut(Clock::time_point now, uint32_t current)
{
    // A request that timed out and went to an earlier connection will get
    // no late answer either.
    while (!waiting.empty() && waiting.front().timedOut && waiting.front().connection != current)
        waiting.pop_front();
    size_t due = 0;
    for (Waiting& request : waiting) {
        if (!request.timedOut && request.due <= now) {
            request.timedOut = true;
            ++due;
        }
    }
    while (waiting.size() > keptTimedOut && waiting.front().timedOut)
        waiting.pop_front();
    return due;
}

int AnswerDeadlines::MillisecondsToNext(Clock::time_point now) const
{
    for (const Waiting& request : waiting) {
        if (request.timedOut)
            continue;
        // The cast cuts 2.4 ms to 2 and the added 1 makes it 3, so a loop sleeping that long does
        // not wake before the request is due.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(request.due - now).count();
        return static_cast<int>(std::clamp<long long>(left + 1, 0, INT_MAX));
    }
    return -1;
}
