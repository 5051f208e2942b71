// The lookups between kestrel and the shop's SQL database: a few worker
// threads, each with a connection of its own, take the waiting requests.
// One device's requests are looked up one after another, in the order they
// came; different devices' requests run side by side, so that a slow lookup
// holds up only its own device.
#pragma once

#include "pricedb/LogLine.h"
#include "pricedb/Options.h"
#include "base/Mutex.h"

#include "pricedb/Audit.h"
#include "pricedb/Sql.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <unordered_map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct BridgeSettings {
    DatabaseAddress address;
    std::string query;
    DisplayTemplate format, notFound, error;
    int lookupTimeoutMs = static_cast<int>(OptionDefaultNumber("lookup-timeout"));
    int connections = static_cast<int>(OptionDefaultNumber("connections"));
    // The longest text sent for one lookup; a longer one gets the error text.
    size_t maxTextBytes = static_cast<size_t>(OptionDefaultNumber("max-text"));
    // Values the query names besides the lookup's own (--set NAME=VALUE).
    std::map<std::string, std::string> sets;
    // The store this bridge serves (--store): in every audit row, and :store in the queries.
    std::string store;
    // Where lookups go while the main database cannot be reached (--fallback-database).
    bool hasFallback = false;
    DatabaseAddress fallback;
    std::string fallbackQuery;  // empty: the main query
    // Last-known answers, shown only while neither database answers; 0: off.
    int cacheMaxAgeSeconds = static_cast<int>(OptionDefaultNumber("cache-max-age"));
    size_t cacheSize = static_cast<size_t>(OptionDefaultNumber("cache-size"));
    DisplayTemplate cachedFormat;
};

// The last found text of each lookup, least recently used dropped first.
class PriceCache {
public:
    struct Entry {
        std::string text;
        int64_t atMs;  // when it was found (milliseconds since the epoch)
    };
    explicit PriceCache(size_t most) : capacity(most) {}
    void Put(const std::string& key, const std::string& text, int64_t atMs);
    void Erase(const std::string& key);
    // The entry for key, when there is one.
    bool Get(const std::string& key, Entry& entry);
    size_t Size();

private:
    using Order = std::list<std::pair<std::string, Entry>>;
    const size_t capacity;
    Mutex lock;
    Order order GUARDED_BY(lock);  // the most recently used first
    std::unordered_map<std::string, Order::iterator> index GUARDED_BY(lock);
};

// A value from outside the bridge (a column, the code, the device's ID) as it
// may stand in a display text: the tag protocol has no escape, so '<' and '>'
// are shown as '(' and ')', and a value can never end its message or start
// another.
std::string InText(const std::string& value);
// Whether a scanned code can be looked up: none holds a control byte (NUL
// among them) or a tag character; such a code is not found on every engine alike.
bool LookableCode(const std::string& code);

// The text for a last-known answer: format with {text} (the found text as
// shown then), {cached_at} (its local time, HH:MM) and {cached_date} (YYYY-MM-DD).
bool RenderCached(const DisplayTemplate& format, const PriceCache::Entry& entry, std::string& text, std::string& missing);

class Bridge {
public:
    using Deliver = std::function<void(uint64_t generation, const std::string& reply)>;
    using Log = LogLine;
    // Each lookup once answered: what the audit and the metrics take.
    using Observe = std::function<void(const LookupRecord&)>;

    Bridge(BridgeSettings chosen, Deliver to, Log logger, Observe observer = nullptr);
    ~Bridge();
    // Checks the query against the engine and starts the workers, which
    // connect in the background; false with the reason.
    bool Start(std::string& error);
    void Stop();
    // Waits until every request taken is answered (at most ms), then stops.
    void Finish(int ms);
    // Whether the main database answers (as far as the last lookups tell).
    bool MainUp();
    // Whether lookups go to the fallback database now.
    bool FallbackActive() const { return fallbackActive.load(); }
    // While the main database does not answer: since when (ms since the
    // epoch; the bridge's start when it never answered), and whether the
    // fallback, if there is one, cannot be reached either.
    int64_t DownSinceMs();
    bool FallbackDown();
    const BridgeSettings& Settings() const { return settings; }
    uint64_t CachedAnswers() const { return cachedAnswers.load(); }
    // Requests that wait for a free connection (not those being looked up).
    size_t Waiting();
    // A request that came on kestrel's connection number generation.
    void Submit(uint64_t generation, const LookupKey& key);
    // kestrel's connection ended: what still waits is dropped.
    void Forget();

private:
    struct Job {
        uint64_t generation;
        LookupKey key;
        std::chrono::steady_clock::time_point came;
    };
    void Work(SqlConnection& connection, SqlConnection* fallback);
    // The lookups of jobs (of as many devices) and their answers.
    void LookAll(const std::vector<Job>& jobs, SqlConnection& connection, SqlConnection* fallback);
    // The most lookups a worker sends together.
    static constexpr size_t batchMost = 16;
    // The lookup on the main database, or the fallback while it stands in;
    // unreachable: no database could be asked (not: a query failed).
    // fromFallback: the fallback gave the result.
    LookupResult Look(const Job& job, SqlConnection& connection, SqlConnection* fallback, bool& unreachable,
                      bool& fromFallback);
    // What is left of the job's lookup time-out, in ms.
    int Left(const Job& job) const;
    bool TryOpen(SqlConnection& connection, int ms);
    bool TryOpenFallback(SqlConnection& fallback, int ms);
    void Answer(const Job& job, const LookupResult& result, bool unreachable, bool fromFallback);
    // queryRefused: the database was reached, and refused the query.
    void NoteDown(const std::string& reason, bool queryRefused = false);
    // began: when the connection's opening started.
    void NoteUp(SqlConnection& connection, std::chrono::steady_clock::time_point began);
    // Tries the main database while the fallback stands in.
    void Probe();
    // The cache's key: the values the query names.
    std::string CacheKey(const LookupKey& key) const;

    BridgeSettings settings;
    Deliver deliver;
    Log log;
    Observe observe;
    std::vector<std::string> queryNames;  // the values the main query names
    std::unique_ptr<PriceCache> cache;
    std::atomic<bool> fallbackActive{false};
    std::atomic<uint64_t> cachedAnswers{0};

    // Guards everything below.
    Mutex lock;
    std::condition_variable wake;
    std::map<std::string, std::deque<Job>> waiting GUARDED_BY(lock);  // per device
    std::deque<std::string> ready GUARDED_BY(lock);                   // devices with a request and no worker
    std::set<std::string> busy GUARDED_BY(lock);                      // devices a worker is looking up for
    bool stopping GUARDED_BY(lock) = false;
    bool down GUARDED_BY(lock) = false, everUp GUARDED_BY(lock) = false, columnsChecked GUARDED_BY(lock) = false;
    bool fallbackDown GUARDED_BY(lock) = false;  // the fallback could not be reached either (logged)
    std::chrono::steady_clock::time_point downSince GUARDED_BY(lock);
    int64_t downSinceMs GUARDED_BY(lock) = 0;  // the same, ms since the epoch
    const int64_t startedMs;
    std::condition_variable answered;  // a lookup was answered (for Finish)
    std::condition_variable probeWake;  // the prober's own: lookups go to the fallback, or the stop

    std::vector<std::unique_ptr<SqlConnection>> connections, fallbacks;
    std::unique_ptr<SqlConnection> probe;
    std::vector<std::thread> workers;
    std::thread prober;
};
