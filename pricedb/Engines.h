// The adapters of the three engines, one class each in its own file
// (Sqlite.cpp, Postgres.cpp, Mysql.cpp), serving both what the bridge asks
// of a database: the lookups (the configured query, prepared once, run
// within a deadline) and the bridge's own table (the audit trail and its
// reports). An adapter made for the lookups prepares the query as it opens;
// one made for the table does not. Connecting, its options, reading the
// engine's errors and telling a broken connection apart are written once,
// for both. Made by MakeSqlConnection and MakeSqlStore only.
#pragma once

#include "pricedb/Sql.h"
#include "pricedb/Store.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using SqlClock = std::chrono::steady_clock;

// Milliseconds until deadline, 0 when it passed.
int MsLeft(SqlClock::time_point deadline);

// The server's own limit on a lookup: a little under the bridge's, so that
// a slow query ends with the server's error rather than a dropped connection.
int ServerLimitMs(int lookupMs);

// A lookup ended by its time-out (lookupMs, counted from the request's arrival).
std::string TookTooLong(int lookupMs);

// The lookup an adapter runs: the query rewritten for the engine, its
// parameters' names in order, the values of --set, and the time a lookup may take.
struct BoundLookup {
    std::string sql;
    std::vector<std::string> names;
    std::map<std::string, std::string> sets;
    int lookupMs = 0;

    // The value of parameter i for key.
    const std::string& Value(const LookupKey& key, size_t i) const;
};

// A server's adapter (PostgreSQL, MariaDB): made for the lookups (with
// their query) or for the bridge's table (without); opened anew each time,
// connected within the deadline, the lookup prepared when it is one.
class ServerDatabase : public SqlConnection, public SqlStore {
public:
    ServerDatabase(DatabaseAddress where, std::optional<BoundLookup> bound)
        : address(std::move(where)), lookup(std::move(bound))
    {
    }
    bool Open(int ms, std::string& error) final
    {
        queryRefused = false;
        Close();
        const auto deadline = SqlClock::now() + std::chrono::milliseconds(ms);
        return Connect(deadline, ms, error) && (!lookup || Prepare(deadline, ms, error));
    }

protected:
    // Each closes what it made when it fails.
    virtual bool Connect(SqlClock::time_point deadline, int ms, std::string& error) = 0;
    virtual bool Prepare(SqlClock::time_point deadline, int ms, std::string& error) = 0;

    DatabaseAddress address;
    std::optional<BoundLookup> lookup;  // empty: made for the bridge's table
};

std::unique_ptr<SqlConnection> SqliteLookups(const std::string& path, BoundLookup lookup);
std::unique_ptr<SqlStore> SqliteTable(const std::string& path);
std::unique_ptr<SqlConnection> PostgresLookups(const DatabaseAddress& address, BoundLookup lookup);
std::unique_ptr<SqlStore> PostgresTable(const DatabaseAddress& address);
std::unique_ptr<SqlConnection> MysqlLookups(const DatabaseAddress& address, BoundLookup lookup);
std::unique_ptr<SqlStore> MysqlTable(const DatabaseAddress& address);
