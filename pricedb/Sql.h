// One connection to the shop's SQL database, running the configured lookup.
#pragma once

#include "pricedb/Text.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct LookupKey {
    std::string code, device, type;
    std::string name;  // the device's name when kestrel sends one, else empty
};

struct LookupResult {
    enum Outcome { Found, NotFound, Failed } outcome = Failed;
    // The first row: each column's name as the query returns it, and its value as text (NULL: "").
    std::vector<std::pair<std::string, std::string>> row;
    std::string error;  // Failed: why, without the password
};

class SqlConnection {
public:
    virtual ~SqlConnection() = default;
    // Connects (again), within ms; false with the reason.
    virtual bool Open(int ms, std::string& error) = 0;
    virtual bool IsOpen() const = 0;
    // Runs the lookup within ms. A failure of the connection itself closes it.
    virtual LookupResult Find(const LookupKey& key, int ms) = 0;
    // Runs the lookups of several devices within ms in all, their results in
    // the keys' order; an engine that can send them together (PostgreSQL's
    // pipeline) waits for the server once for all of them, the others run
    // them one after the other. Once the connection fails, the rest are
    // Failed and it is closed.
    virtual std::vector<LookupResult> FindMany(const std::vector<LookupKey>& keys, int ms);
    // The columns the query returns (known once open and prepared).
    virtual std::vector<std::string> Columns() const = 0;
    // After an Open that failed: whether the database was reached and refused
    // the query (a table or column that is not there), not unreachable.
    bool QueryRefused() const { return queryRefused; }

protected:
    bool queryRefused = false;
};

// A connection for address running query (with :code, :device, :type,
// :name and the names of sets, bound to their values), whose server is asked
// to end a lookup that runs for about lookupMs; null with the reason when the
// query cannot be used with that engine.
std::unique_ptr<SqlConnection> MakeSqlConnection(const DatabaseAddress& address, const std::string& query,
                                                 int lookupMs, std::string& error,
                                                 const std::map<std::string, std::string>& sets = {});

// libpq's connection keywords and values for address, after the given ones
// (the caller's own settings), as PQconnectdbParams and PQconnectStartParams take them.
struct PostgresKeywords {
    PostgresKeywords(const DatabaseAddress& address, std::vector<std::pair<std::string, std::string>> first);
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<const char*> keys, values;  // null-terminated, pointing into settings
};

// What is wrong with a postgresql:// address's parameters (?key=value): a
// key libpq does not know, with the one nearest it; empty when nothing is
// (and for the other engines, whose parameters the address's parsing checks).
std::string ParameterProblem(const DatabaseAddress& address);

struct sqlite3;
// Runs SQL statements without values on an SQLite database; false with the reason.
bool SqliteExec(sqlite3* db, const char* sql, std::string& error);

// The demo's items table with a few sample items, made when the file does
// not exist yet; false with the reason.
bool MakeSampleFile(const std::string& path, std::string& error);
struct ImportCounts {
    size_t imported = 0, rejected = 0;
};
// Puts the CSV's items into the SQLite file's items table (one transaction);
// each rejected row is reported through problem.
bool ImportCsvFile(const std::string& database, const std::string& csv, char separator, ImportCounts& counts,
                   const std::function<void(const std::string&)>& problem, std::string& error);
