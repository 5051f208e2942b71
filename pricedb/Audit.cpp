#include "pricedb/Audit.h"
#include "base/Mutex.h"

#include <cstdio>
#include <ctime>

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string UtcText(int64_t ms)
{
    const time_t seconds = static_cast<time_t>(ms / 1000);
    tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
    return text;
}

AuditSchema AuditSchema::For(Engine engine)
{
    AuditSchema schema;
    const char* const columns = "(at, device, device_name, model, code, outcome, shown, ms, store)";
    schema.insert = std::string("INSERT INTO kestrel_lookups ") + columns + " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
    // A chain's stores in one table: by store and time for the reports.
    const std::string storeIndex = "CREATE INDEX IF NOT EXISTS kestrel_lookups_store ON kestrel_lookups (store, at)";
    schema.insertRun = "INSERT INTO kestrel_bridge_runs (at, event, store) VALUES (?, ?, ?)";
    schema.deleteRunsBefore = "DELETE FROM kestrel_bridge_runs WHERE at < ?@STORE@";
    switch (engine) {
    case Engine::Sqlite:
        schema.createRuns = "CREATE TABLE IF NOT EXISTS kestrel_bridge_runs (at TEXT NOT NULL, event TEXT NOT NULL, "
                            "store TEXT NOT NULL DEFAULT '')";
        // Times as text in UTC ("YYYY-MM-DD HH:MM:SS.mmm"), which sorts as time does.
        schema.create = {"CREATE TABLE IF NOT EXISTS kestrel_lookups (at TEXT NOT NULL, device TEXT NOT NULL, "
                         "device_name TEXT NOT NULL, model TEXT NOT NULL, code TEXT NOT NULL, outcome TEXT NOT NULL, "
                         "shown TEXT NOT NULL, ms REAL NOT NULL, store TEXT NOT NULL DEFAULT '')",
                         "CREATE INDEX IF NOT EXISTS kestrel_lookups_at ON kestrel_lookups (at)",
                         "CREATE INDEX IF NOT EXISTS kestrel_lookups_code ON kestrel_lookups (code, at)",
                         "CREATE INDEX IF NOT EXISTS kestrel_lookups_outcome ON kestrel_lookups (outcome, at)", storeIndex};
        schema.hasStore = "SELECT 1 FROM pragma_table_info('kestrel_lookups') WHERE name = 'store'";
        schema.hasTable = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?";
        schema.addStore = "ALTER TABLE kestrel_lookups ADD COLUMN store TEXT NOT NULL DEFAULT ''";
        schema.deleteBefore = "DELETE FROM kestrel_lookups WHERE rowid IN "
                              "(SELECT rowid FROM kestrel_lookups WHERE at < ?@STORE@ LIMIT @LIMIT@)";
        break;
    case Engine::Postgresql:
        schema.createRuns = "CREATE TABLE IF NOT EXISTS kestrel_bridge_runs (at timestamp(3) NOT NULL, "
                            "event text NOT NULL, store text NOT NULL DEFAULT '')";
        // bytea for what comes from outside: any byte, whatever the database's encoding.
        schema.create = {"CREATE TABLE IF NOT EXISTS kestrel_lookups (at timestamp(3) NOT NULL, device bytea NOT NULL, "
                         "device_name bytea NOT NULL, model bytea NOT NULL, code bytea NOT NULL, outcome text NOT NULL, "
                         "shown bytea NOT NULL, ms double precision NOT NULL, store text NOT NULL DEFAULT '')",
                         "CREATE INDEX IF NOT EXISTS kestrel_lookups_at ON kestrel_lookups (at)",
                         "CREATE INDEX IF NOT EXISTS kestrel_lookups_code ON kestrel_lookups (code, at)",
                         "CREATE INDEX IF NOT EXISTS kestrel_lookups_outcome ON kestrel_lookups (outcome, at)", storeIndex};
        schema.hasStore = "SELECT 1 FROM information_schema.columns WHERE table_schema = current_schema() "
                          "AND table_name = 'kestrel_lookups' AND column_name = 'store'";
        schema.addStore = "ALTER TABLE kestrel_lookups ADD COLUMN IF NOT EXISTS store text NOT NULL DEFAULT ''";
        schema.hasTable = "SELECT 1 WHERE to_regclass(?::text) IS NOT NULL";
        schema.deleteBefore = "DELETE FROM kestrel_lookups WHERE ctid IN "
                              "(SELECT ctid FROM kestrel_lookups WHERE at < ?::timestamp@STORE@ LIMIT @LIMIT@)";
        break;
    case Engine::Mysql:
        schema.createRuns = "CREATE TABLE IF NOT EXISTS kestrel_bridge_runs (at DATETIME(3) NOT NULL, "
                            "event VARCHAR(16) NOT NULL, store VARCHAR(64) NOT NULL DEFAULT '', INDEX (at))";
        schema.create = {"CREATE TABLE IF NOT EXISTS kestrel_lookups (at DATETIME(3) NOT NULL, "
                         "device VARBINARY(255) NOT NULL, device_name VARBINARY(1024) NOT NULL, "
                         "model VARBINARY(255) NOT NULL, code BLOB NOT NULL, outcome VARCHAR(16) NOT NULL, "
                         "shown MEDIUMBLOB NOT NULL, ms DOUBLE NOT NULL, store VARCHAR(64) NOT NULL DEFAULT '', "
                         "INDEX kestrel_lookups_at (at), "
                         "INDEX kestrel_lookups_code (code(64), at), INDEX kestrel_lookups_outcome (outcome, at))",
                         storeIndex};
        schema.hasStore = "SELECT 1 FROM information_schema.columns WHERE table_schema = DATABASE() "
                          "AND table_name = 'kestrel_lookups' AND column_name = 'store'";
        schema.addStore = "ALTER TABLE kestrel_lookups ADD COLUMN IF NOT EXISTS store VARCHAR(64) NOT NULL DEFAULT ''";
        // (information_schema shows a table to a role with any right on it.)
        schema.hasTable = "SELECT 1 FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = ?";
        schema.deleteBefore = "DELETE FROM kestrel_lookups WHERE at < ?@STORE@ LIMIT @LIMIT@";
        break;
    }
    return schema;
}

std::vector<SqlStore::Value> AuditValues(const LookupRecord& record)
{
    char ms[32];
    std::snprintf(ms, sizeof ms, "%.3f", record.ms);
    return {{UtcText(record.atMs), false}, {record.device, true}, {record.name, true},   {record.model, true},
            {record.code, true},           {record.outcome, false}, {record.shown, true}, {ms, false},
            {record.store, false}};
}

std::string MultiRowInsert(const std::string& insert, size_t rows)
{
    const size_t values = insert.rfind(" VALUES ");
    if (values == std::string::npos || rows == 0)
        return insert;
    const std::string one = insert.substr(values + 8);
    std::string sql = insert.substr(0, values + 8);
    sql.reserve(sql.size() + rows * (one.size() + 2));
    for (size_t i = 0; i < rows; ++i) {
        if (i)
            sql += ", ";
        sql += one;
    }
    return sql;
}

AuditTrail::AuditTrail(AuditSettings chosen, Log logger)
    : settings(std::move(chosen)), log(std::move(logger)), schema(AuditSchema::For(settings.address.engine))
{
}

AuditTrail::~AuditTrail() { Stop(); }

void AuditTrail::Start()
{
    std::string error;
    store = MakeSqlStore(settings.address, error);
    nextDelete = Clock::now();
    thread = std::thread([this] { Run(); });
}

void AuditTrail::Add(LookupRecord record)
{
    {
        MutexLock hold(lock);
        if (queue.size() >= settings.queueRows) {
            ++dropped;
            if (!dropLogged) {
                dropLogged = true;
                log(LogLevel::Warning, "audit: " + std::to_string(queue.size()) + " rows wait for " + settings.address.Shown() +
                    "; further lookups are not audited until it takes them (they are counted)");
            }
            return;
        }
        queue.push_back(std::move(record));
        if (queue.size() != settings.batchRows)
            return;  // the thread writes what waits within a second anyway; a full batch wakes it
    }
    wake.notify_one();
}

void AuditTrail::RecordRun(const char* event)
{
    {
        MutexLock hold(lock);
        runs.emplace_back(NowMs(), event);
    }
    wake.notify_one();
}

bool AuditTrail::WriteRuns()
{
    std::vector<std::pair<int64_t, std::string>> waiting;
    {
        MutexLock hold(lock);
        waiting.assign(runs.begin(), runs.end());
    }
    if (waiting.empty())
        return true;
    std::string error;
    if (!Connect(error)) {
        NoteDown(error);
        return false;
    }
    for (const auto& run : waiting) {
        if (runsTable && !store->Execute(schema.insertRun, {{UtcText(run.first), false}, {run.second, false}, {settings.store, false}},
                            error)) {
            if (!store->IsOpen()) {
                NoteDown(error);
                return false;
            }
            log(LogLevel::Warning, "audit: " + settings.address.Shown() + " refused the bridge's " + run.second +
                " row: " + Redact(error, settings.address.password));
        }
        MutexLock hold(lock);
        runs.pop_front();
    }
    return true;
}

size_t AuditTrail::Waiting()
{
    MutexLock hold(lock);
    return queue.size();
}

void AuditTrail::Stop(int ms)
{
    {
        MutexLock hold(lock);
        if (!thread.joinable())
            return;
        stopping = true;
        stopBy = Clock::now() + std::chrono::milliseconds(ms);
    }
    wake.notify_all();
    thread.join();
    const size_t left = Waiting();
    if (left)
        log(LogLevel::Warning, "audit: " + std::to_string(left) + " rows could not be written to " + settings.address.Shown() +
            " before the end; they are lost");
    else
        log(LogLevel::Info, "audit: every row is written (" + std::to_string(written.load()) + " since the start)");
}

bool AuditTrail::Connect(std::string& error)
{
    if (!store) {
        error = "no store";
        return false;
    }
    if (store->IsOpen())
        return true;
    if (!store->Open(3000, error))
        return false;
    // At each opening: a store opened anew may be a new file (the old one
    // deleted), without the table. A table that is there (made by a DBA, or
    // by an earlier start) is used as it is: a role that may only insert
    // into it needs no right to make anything.
    const auto exists = [&](const char* table) {
        std::string ignored;
        bool found = false;
        return store->Select(schema.hasTable, {{table, false}}, [&](const SqlStore::Row&) { found = true; }, ignored) &&
               found;
    };
    if (!exists("kestrel_lookups")) {
        for (const std::string& statement : schema.create) {
            if (!store->Execute(statement, {}, error)) {
                error = "cannot make the table kestrel_lookups: " + error;
                store->Close();
                return false;
            }
        }
    } else {
        // A table an earlier bridge made has no store column yet: it is
        // added, and then the store's index (the last statement of create).
        bool hasStore = false;
        if (!store->Select(schema.hasStore, {}, [&](const SqlStore::Row&) { hasStore = true; }, error) ||
            (!hasStore && !store->Execute(schema.addStore, {}, error))) {
            error = "cannot add the store column to kestrel_lookups: " + error;
            store->Close();
            return false;
        }
        if (!hasStore && !store->Execute(schema.create.back(), {}, error)) {
            error = "cannot make the table kestrel_lookups: " + error;
            store->Close();
            return false;
        }
    }
    // Without it (a role that may write the lookups' table but make no
    // other) the lookups are audited all the same; the starts and stops are not.
    std::string why;
    runsTable = exists("kestrel_bridge_runs") || store->Execute(schema.createRuns, {}, why);
    if (!runsTable && !runsTableLogged) {
        runsTableLogged = true;
        log(LogLevel::Warning, "audit: cannot make the table kestrel_bridge_runs: " + Redact(why, settings.address.password) +
            "; the report's outages do not show when the bridge was not running");
    }
    return true;
}

void AuditTrail::NoteDown(const std::string& why)
{
    up = false;
    if (downLogged)
        return;
    downLogged = true;
    log(LogLevel::Warning, "audit: cannot write to " + settings.address.Shown() + ": " + Redact(why, settings.address.password) +
        "; rows wait (up to " + std::to_string(settings.queueRows) + ") and are written when it is back");
}

bool AuditTrail::WriteBatch()
{
    std::vector<std::vector<SqlStore::Value>> rows;
    size_t taken;
    {
        MutexLock hold(lock);
        taken = std::min(queue.size(), settings.batchRows);
        for (size_t i = 0; i < taken; ++i)
            rows.push_back(AuditValues(queue[i]));
    }
    if (rows.empty())
        return true;
    std::string error;
    if (!Connect(error)) {
        NoteDown(error);
        return false;
    }
    // One statement for the batch where a server is asked (a round trip per
    // row would bound a central database's rows a second by its latency);
    // all or nothing either way. 500 rows of 9 values stay far below the
    // engines' 65 535 parameters.
    bool fine;
    if (settings.oneStatementPerBatch && settings.address.engine != Engine::Sqlite) {
        std::vector<SqlStore::Value> values;
        values.reserve(rows.size() * rows.front().size());
        for (auto& row : rows)
            for (auto& value : row)
                values.push_back(std::move(value));
        fine = store->Execute(MultiRowInsert(schema.insert, rows.size()), values, error);
    } else {
        fine = store->ExecuteBatch(schema.insert, rows, error);
    }
    if (!fine) {
        if (!store->IsOpen()) {
            NoteDown(error);
            return false;  // the rows stay queued, in order
        }
        // The store answers but refuses these rows: keeping them would stop every later one.
        log(LogLevel::Warning, "audit: " + settings.address.Shown() + " refused " + std::to_string(taken) +
            " rows; they are dropped: " + Redact(error, settings.address.password));
        dropped += taken;
    } else {
        written += taken;
    }
    {
        MutexLock hold(lock);
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(taken));
        if (queue.size() < settings.queueRows / 2 || queue.empty())
            dropLogged = false;
    }
    if (downLogged) {
        downLogged = false;
        log(LogLevel::Info, "audit: writing to " + settings.address.Shown() + " again");
    }
    up = true;
    return true;
}

void AuditTrail::DeleteOld()
{
    if (settings.keepDays <= 0 || Clock::now() < nextDelete)
        return;
    std::string error;
    if (!Connect(error))
        return;
    const std::string before = UtcText(NowMs() - static_cast<int64_t>(settings.keepDays) * 86400000);
    uint64_t deleted = 0;
    // A chain's stores share the trail: a store's bridge deletes its own rows only.
    const bool ownOnly = !settings.store.empty();
    std::vector<SqlStore::Value> values = {{before, false}};
    if (ownOnly)
        values.push_back({settings.store, false});
    const auto forStore = [&](std::string sql) {
        sql.replace(sql.find("@STORE@"), 7, ownOnly ? " AND store = ?" : "");
        return sql;
    };
    std::string sql = forStore(schema.deleteBefore);
    sql.replace(sql.find("@LIMIT@"), 7, std::to_string(settings.deleteRows));  // a number of ours, not a value from outside
    if (!store->Execute(sql, values, error, &deleted)) {
        log(LogLevel::Warning, "audit: cannot delete old rows: " + Redact(error, settings.address.password));
        nextDelete = Clock::now() + std::chrono::minutes(10);
        return;
    }
    if (runsTable && !store->Execute(forStore(schema.deleteRunsBefore), values, error))
        log(LogLevel::Warning, "audit: cannot delete old rows of kestrel_bridge_runs: " + Redact(error, settings.address.password));
    // A full batch: there may be more, deleted after the next write; otherwise in an hour.
    nextDelete = Clock::now() + (deleted >= settings.deleteRows ? std::chrono::milliseconds(200)
                                                               : std::chrono::milliseconds(3600 * 1000));
}

void AuditTrail::Run()
{
    // The table is made at the start, and a store that is away is said at once.
    std::string error;
    if (Connect(error))
        up = true;
    else
        NoteDown(error);
    if (settings.intervalSeconds > 1 && store && store->IsOpen())
        store->Close();
    auto backoff = std::chrono::milliseconds(500);
    MutexLock hold(lock);
    for (;;) {
        if (!stopping)
            wake.wait_for(hold.Native(), std::chrono::seconds(settings.intervalSeconds),
                          [&]() REQUIRES(lock) { return stopping || !runs.empty() || queue.size() >= settings.batchRows; });
        const bool ending = stopping;
        const auto endBy = stopBy;
        const bool any = !queue.empty() || !runs.empty();
        if (ending && !any)
            return;
        hold.Unlock();
        const bool fine = !any || (WriteRuns() && WriteBatch());
        if (fine && !ending)
            DeleteOld();
        // Between writes apart, no connection is held: a chain's head office
        // serves its stores' writes, not their idle sessions.
        if (settings.intervalSeconds > 1 && store && store->IsOpen() && !Waiting())
            store->Close();
        hold.Lock();
        if (fine) {
            backoff = std::chrono::milliseconds(500);
            continue;
        }
        // Away: try again later, every 200 ms while stopping, until the stop's time is up.
        if (ending && Clock::now() >= endBy)
            return;
        wake.wait_for(hold.Native(), ending ? std::chrono::milliseconds(200) : backoff, [&]() REQUIRES(lock) { return stopping && !ending; });
        backoff = std::min(backoff * 2, std::chrono::milliseconds(8000));
    }
}
