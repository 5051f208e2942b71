// A plain connection for the bridge's own table (the audit trail) and the
// reports over it, on SQLite, PostgreSQL or MariaDB: statements written
// with '?' for each value (rewritten for the engine), every value bound,
// never spliced into the SQL. Blocking calls with time limits; used only
// off the lookup path (the audit's thread, the report command).
#pragma once

#include "pricedb/Text.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class SqlStore {
public:
    // A value bound to a '?': text (a time, a name) or bytes (stored as they are).
    struct Value {
        std::string bytes;
        bool binary = false;
    };
    using Row = std::vector<std::string>;

    virtual ~SqlStore() = default;
    virtual Engine Kind() const = 0;
    // Connects (again), giving up after ms; false with the reason (never the password).
    virtual bool Open(int ms, std::string& error) = 0;
    virtual bool IsOpen() const = 0;
    virtual void Close() = 0;
    // Runs a statement without rows; changed: the rows it changed. A failure
    // of the connection itself closes it.
    virtual bool Execute(const std::string& sql, const std::vector<Value>& values, std::string& error,
                         uint64_t* changed = nullptr) = 0;
    // Runs the statement once per row of values, in one transaction; all or nothing.
    virtual bool ExecuteBatch(const std::string& sql, const std::vector<std::vector<Value>>& rows,
                              std::string& error) = 0;
    // Runs a query and hands each row over as it comes (binary columns as
    // their bytes, NULL as empty), without keeping the rows.
    virtual bool Select(const std::string& sql, const std::vector<Value>& values,
                        const std::function<void(const Row&)>& row, std::string& error) = 0;
};

// A store at address (its password included); null with the reason when the engine cannot be used.
std::unique_ptr<SqlStore> MakeSqlStore(const DatabaseAddress& address, std::string& error);

// sql with each '?' (outside quotes) as the engine writes a parameter.
std::string ForEngine(const std::string& sql, Engine engine);
