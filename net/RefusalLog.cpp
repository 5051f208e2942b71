/*
 * Sorts refusals into those logged on their own line and those only counted. Note collects a due
 * summary before it counts anything, so the new refusal falls into the next period. Due hands out
 * the counts and resets them; MillisecondsToSummary tells how long a caller can wait before that.
 */
#include "net/RefusalLog.h"

namespace {

const auto window = std::chrono::minutes(1);

}  // namespace

void RefusalLog::Expire(Clock::time_point now)
{
    while (!order.empty() && now - order.front().first >= window) {
        const auto entry = told.find(order.front().second);
        // An address logged again since has a later entry of its own.
        if (entry != told.end() && entry->second == order.front().first)
            told.erase(entry);
        order.pop_front();
    }
}

bool RefusalLog::Note(const std::string& address, Clock::time_point now, std::string& summary)
{
    summary = Due(now);
    Expire(now);
    // A repeat returns uncounted, so the summary covers only addresses that found no place in
    // told.
    if (told.count(address))
        return false;  // logged within the minute: once a minute per address
    if (told.size() < capacity) {
        told[address] = now;
        order.emplace_back(now, address);
        return true;
    }
    if (untold == 0)
        untoldSince = now;
    ++untold;
    // With a capacity of 1024, 16384 addresses are kept; a further new one only turns the
    // summary's number into "more than 16384".
    if (untoldFrom.size() < 16 * capacity)
        untoldFrom.insert(address);
    else if (!untoldFrom.count(address))
        untoldFromCapped = true;
    return false;
}

std::string RefusalLog::Due(Clock::time_point now)
{
    if (untold == 0 || now - untoldSince < window)
        return std::string();
    const std::string line = std::to_string(untold) + " more refusal" + (untold == 1 ? "" : "s") + " from " +
                             (untoldFromCapped ? "more than " : "") + std::to_string(untoldFrom.size()) + " address" +
                             (untoldFrom.size() == 1 && !untoldFromCapped ? "" : "es") + " in the last minute";
    untold = 0;
    untoldFrom.clear();
    untoldFromCapped = false;
    return line;
}

int RefusalLog::MillisecondsToSummary(Clock::time_point now) const
{
    if (untold == 0)
        return -1;
    // The cast truncates, hence the 1 added: 10.4 ms left gives 11, not 10.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(untoldSince + window - now).count();
    return left > 0 ? static_cast<int>(left) + 1 : 0;
}
