// The audit trail: one row per lookup in the table kestrel_lookups of a
// store of its own (SQLite, PostgreSQL or MariaDB), written by a thread of
// its own in batches, never on the lookup path. Rows wait in a bounded
// queue while the store is away and are written when it is back; beyond
// the bound they are dropped and counted (logged once per outage). Rows
// older than the days to keep are deleted now and then, a small batch at a
// time.
#pragma once

#include "pricedb/LogLine.h"
#include "pricedb/Options.h"
#include "base/Mutex.h"

#include "pricedb/Store.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// One lookup as the audit trail keeps it.
struct LookupRecord {
    int64_t atMs = 0;  // milliseconds since the epoch (UTC)
    std::string device, name, model, code;
    std::string store;    // the store the lookup was for (--store); empty: none named
    std::string outcome;  // found, not-found, error or cached
    std::string shown;    // the text sent to the device, byte for byte
    double ms = 0;        // from the request's arrival to the answer
    bool fromFallback = false;  // answered by the fallback database (not kept in the table)
};

// "YYYY-MM-DD HH:MM:SS.mmm" in UTC, as the table holds times.
std::string UtcText(int64_t ms);

// The table's statements for an engine.
struct AuditSchema {
    std::vector<std::string> create;  // the table and its indexes, each when missing; the store's index last
    // The store column for a table an earlier bridge made without it: a
    // query whose row says it is there, and the statement that adds it (run
    // only when it is missing: an ALTER TABLE locks a busy central table).
    std::string hasStore;
    std::string addStore;
    // A row when the table named by its one value is there, whatever the
    // role may do with it (a store's role may have no right but INSERT).
    std::string hasTable;
    std::string insert;               // the nine values of a record, in order
    // at most one batch of rows older than a time (@STORE@: where a store's own rows alone are meant)
    std::string deleteBefore;
    // The bridge's own starts and stops (kestrel_bridge_runs: at, event, store),
    // for the report's outages: the time it was not running.
    std::string createRuns, insertRun, deleteRunsBefore;
    static AuditSchema For(Engine engine);
};
// A record as the insert's values.
std::vector<SqlStore::Value> AuditValues(const LookupRecord& record);
// The insert of one row made an insert of rows rows: its VALUES list repeated.
std::string MultiRowInsert(const std::string& insert, size_t rows);

struct AuditSettings {
    DatabaseAddress address;
    // rows kept waiting while the store is away
    size_t queueRows = static_cast<size_t>(OptionDefaultNumber("audit-queue"));
    int keepDays = static_cast<int>(OptionDefaultNumber("audit-keep-days"));  // 0: keep everything
    size_t batchRows = 500;     // rows written in one transaction
    // PostgreSQL and MariaDB: a batch is one INSERT of all its rows (one
    // round trip); false: one INSERT per row in the batch's transaction (SQLite always).
    bool oneStatementPerBatch = true;
    size_t deleteRows = 1000;   // rows deleted in one statement
    // Seconds between writes; above 1 the store is connected for each write
    // and closed after it (a chain's stores then hold none of head office's
    // connections between their writes).
    int intervalSeconds = static_cast<int>(OptionDefaultNumber("audit-interval"));
    std::string store;          // the store its starts and stops are of
};

class AuditTrail {
public:
    using Log = LogLine;
    AuditTrail(AuditSettings settings, Log log);
    ~AuditTrail();  // Stop
    AuditTrail(const AuditTrail&) = delete;
    AuditTrail& operator=(const AuditTrail&) = delete;

    void Start();
    // Any thread, never waits: queues the record, or drops it when the queue is full.
    void Add(LookupRecord record);
    // The bridge started, or stops in order: a row of kestrel_bridge_runs,
    // written before the lookups queued after it (a reload that moves the
    // trail records neither).
    void RecordRun(const char* event);
    // Writes what is queued (trying for at most ms while the store is away),
    // then ends the thread; logs what could not be written.
    void Stop(int ms = 10000);

    uint64_t Dropped() const { return dropped.load(); }
    uint64_t Written() const { return written.load(); }
    size_t Waiting();
    bool StoreUp() const { return up.load(); }

private:
    void Run();
    bool Connect(std::string& error);
    // Writes up to one batch from the queue; false when the store is away.
    bool WriteBatch();
    // Writes the runs waiting; false when the store is away.
    bool WriteRuns();
    void DeleteOld();
    void NoteDown(const std::string& why);

    AuditSettings settings;
    Log log;
    AuditSchema schema;
    std::unique_ptr<SqlStore> store;

    Mutex lock;
    std::condition_variable wake;
    std::deque<LookupRecord> queue GUARDED_BY(lock);
    std::deque<std::pair<int64_t, std::string>> runs GUARDED_BY(lock);  // at (ms), "start" or "stop"
    bool stopping GUARDED_BY(lock) = false;
    std::chrono::steady_clock::time_point stopBy GUARDED_BY(lock);
    bool dropLogged GUARDED_BY(lock) = false;  // the drops of this outage are logged

    std::atomic<uint64_t> dropped{0}, written{0};
    std::atomic<bool> up{false};
    bool downLogged = false;
    bool runsTable = false, runsTableLogged = false;  // kestrel_bridge_runs is there; its absence is logged
    std::chrono::steady_clock::time_point nextDelete;
    std::thread thread;
};
