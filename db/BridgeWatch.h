// BridgeWatch: reads the bridge's /status.json ("[DBServer]
// BridgeStatusURL") every two seconds on a thread of its own, off every
// scan's way, each reading bounded by a one-second time-out; it logs when
// the price database becomes unreachable and when it answers again (with
// the time it was away), and when the status cannot be read. With no URL
// it reads nothing and its reports say "not watched".
#pragma once

#include "links/PriceDatabase.h"
#include "base/Mutex.h"
#include "net/HttpGet.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

// The bridge's status text as a report (known, or false with why).
bool ParsePriceDatabaseStatus(const std::string& json, PriceDatabaseReport& report, std::string& why);

class BridgeWatch : public PriceDatabase {
public:
    static constexpr int everyMs = 2000;
    static constexpr int timeoutMs = 1000;

    BridgeWatch() = default;
    ~BridgeWatch() override;  // Stop
    BridgeWatch(const BridgeWatch&) = delete;
    BridgeWatch& operator=(const BridgeWatch&) = delete;

    // Main thread: watches url from now on (empty: none); the thread starts
    // with the first URL. The URL has passed ParseHttpUrl (the settings'
    // check); one that does not is taken as none.
    // caFile and passwordFile: as [DBServer] BridgeStatusCA and
    // BridgeStatusPasswordFile (the password file is read at each reading).
    void SetUrl(const std::string& url, const std::string& caFile = "", const std::string& passwordFile = "");
    // Main thread: ends the thread.
    void Stop();

    PriceDatabaseReport Latest() const override;

private:
    void Run();
    // One reading: the report, logged when it differs from the one before.
    void Take(PriceDatabaseReport report) REQUIRES(lock);

    mutable Mutex lock;  // guards everything below
    std::condition_variable wake;
    bool stopping GUARDED_BY(lock) = false;
    bool hasUrl GUARDED_BY(lock) = false;
    HttpUrl url GUARDED_BY(lock);
    std::string urlText GUARDED_BY(lock);
    std::string caFile GUARDED_BY(lock), passwordFile GUARDED_BY(lock);
    uint64_t urlNumber GUARDED_BY(lock) = 0;  // counts the URLs set: a reading of an earlier one is dropped
    PriceDatabaseReport latest GUARDED_BY(lock);
    // the latest reading that was read (for what changed across an unknown one)
    PriceDatabaseReport lastKnown GUARDED_BY(lock);
    // the first of the readings that failed in a row (0: the latest did not)
    int64_t unknownSince GUARDED_BY(lock) = 0;
    bool unknownTold GUARDED_BY(lock) = false;  // that failure is logged
    static constexpr int unknownGraceSeconds = 10;
    std::thread thread;
};
