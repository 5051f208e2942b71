// What the bridge says of itself at /status.json, for kestrel and for a
// person: the price database (its engine, its address without a password,
// whether it answers and since when it does not, what scans get meanwhile),
// the lookups of today and of the last hour by outcome, and their times.
#pragma once

#include "pricedb/Audit.h"
#include "base/Mutex.h"

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

// The bridge's state at one moment.
struct BridgeState {
    std::string engine;   // sqlite, postgresql or mysql
    std::string address;  // as it may be shown: never the password
    bool up = false;
    int64_t downSinceMs = 0;  // while not up: since when (ms since the epoch)
    // While not up, what a scan is answered with: "fallback", "last-known
    // prices" or "error text".
    std::string answering;
    bool kestrelConnected = false;
};

// The lookups counted by outcome, today (local time) and in the last hour
// (a minute at a time), with the last hour's answer times. Any thread.
class LookupTally {
public:
    struct Counts {
        uint64_t found = 0, notFound = 0, error = 0, cached = 0, fallback = 0;
        uint64_t Total() const { return found + notFound + error + cached; }
    };
    // fromFallback: answered by the fallback database (found or not found there).
    void Count(const LookupRecord& record, bool fromFallback);
    Counts Today(int64_t nowMs);
    Counts LastHour(int64_t nowMs);
    // The q-quantile (0 < q < 1) of the last hour's answer times in ms; negative when there are none.
    double AnswerMs(double q, int64_t nowMs);
    // The text of /status.json.
    std::string Json(const BridgeState& state, int64_t nowMs);
    // Today's lookups so far that this run did not count (the audit trail's,
    // at a start): added to today's.
    void AddToToday(const Counts& counts, int64_t nowMs);

private:
    static constexpr int minutes = 60;
    static constexpr size_t mostTimes = 20000;  // the answer times kept for the quantiles
    void Roll(int64_t nowMs) REQUIRES(lock);
    Counts TodayLocked(int64_t nowMs) REQUIRES(lock);
    Counts LastHourLocked(int64_t nowMs) REQUIRES(lock);
    double AnswerMsLocked(double q, int64_t nowMs) REQUIRES(lock);

    Mutex lock;
    std::array<Counts, minutes> perMinute GUARDED_BY(lock){};
    // the minute (since the epoch) a slot counts; 0: none
    std::array<int64_t, minutes> minuteOf GUARDED_BY(lock){};
    Counts today GUARDED_BY(lock);
    Counts sinceStart GUARDED_BY(lock);
    int64_t todayKey GUARDED_BY(lock) = 0;  // the local day today counts, as YYYYMMDD
    std::deque<std::pair<int64_t, double>> times GUARDED_BY(lock);  // (when in ms since the epoch, ms taken), oldest first
};

// Appends text to out as a JSON string, quotes included; bytes above 127
// are read as Latin-1, control bytes escaped.
void AppendJson(std::string& out, const std::string& text);
