// RefusalLog: what a listener logs of the connections its allow list refuses,
// bounded for any number of addresses. Each address is logged once a minute;
// up to a set number of addresses are remembered at a time, each for a minute.
// Refusals beyond that are counted, and one summary line a minute tells them
// ("N more refusals from M addresses in the last minute"). A pure value class;
// the listener's thread owns it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>

class RefusalLog {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t defaultCapacity = 1024;

    explicit RefusalLog(size_t remembered = defaultCapacity) : capacity(remembered) {}

    // A refusal of address at now. True when it is to be logged on its own
    // line; summary gets the summary line when one is due (else it is cleared).
    bool Note(const std::string& address, Clock::time_point now, std::string& summary);
    // The summary line when one is due at now (empty otherwise); the counts start again.
    std::string Due(Clock::time_point now);
    // Milliseconds until a summary is due; -1 when none waits.
    int MillisecondsToSummary(Clock::time_point now) const;

private:
    void Expire(Clock::time_point now);

    size_t capacity;
    std::unordered_map<std::string, Clock::time_point> told;  // address -> when it was last logged
    std::deque<std::pair<Clock::time_point, std::string>> order;  // the same, oldest first
    // Refusals not logged on a line of their own since untoldSince.
    size_t untold = 0;
    std::unordered_set<std::string> untoldFrom;  // at most 16 times the capacity
    bool untoldFromCapped = false;
    Clock::time_point untoldSince;
};
