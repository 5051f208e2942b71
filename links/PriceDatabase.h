// PriceDatabase: what kestrel knows of the price database behind the
// database application, as the bridge (kestrel-pricedb) reports it at its
// /status.json ("[DBServer] BridgeStatusURL"). kestrel's own link to the
// bridge says only that the bridge is there; this says whether the shop's
// SQL database answers it. The console, the metrics and the status page
// read it; BridgeWatch is the one.
#pragma once

#include <cstdint>
#include <string>

// The bridge's lookups by outcome.
struct LookupOutcomes {
    uint64_t found = 0, notFound = 0, error = 0, cached = 0, fallback = 0;
};

// One reading of the bridge's state.
struct PriceDatabaseReport {
    bool watched = false;  // BridgeStatusURL is set
    bool known = false;    // the bridge's status was read (the latest try)
    std::string reason;    // when not known: why it could not be read
    int64_t readAt = 0;    // seconds since the epoch of the latest reading (0: none yet)
    bool up = false;
    std::string engine, address;  // the database, as the bridge shows it (no password)
    int64_t downSince = 0;        // while not up: since when (seconds since the epoch)
    std::string answering;        // while not up: "fallback", "last-known prices" or "error text"
    LookupOutcomes today, lastHour;
    LookupOutcomes sinceStart;    // the bridge's own counts since it started
    double answerMedianMs = -1, answer99Ms = -1;  // the last hour's; negative: none
};

class PriceDatabase {
public:
    virtual ~PriceDatabase() = default;
    // Any thread: the latest reading.
    virtual PriceDatabaseReport Latest() const = 0;
};

// The words for a reading, as the console and the log say them: "up
// (ENGINE ADDRESS)", "unreachable since TIME, answering from the fallback"
// (or "with last-known prices", "with the error text"), "unknown (the
// bridge's status cannot be read: REASON)"; since is downSince as a time.
inline std::string PriceDatabaseWords(const PriceDatabaseReport& report, const std::string& since)
{
    if (!report.known)
        return "unknown (the bridge's status cannot be read: " + report.reason + ")";
    if (report.up)
        return "up (" + report.engine + " " + report.address + ")";
    const std::string how = report.answering == "fallback"            ? "from the fallback"
                            : report.answering == "last-known prices" ? "with last-known prices"
                                                                      : "with the error text";
    return "unreachable since " + since + ", answering " + how;
}
