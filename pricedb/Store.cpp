#include "pricedb/Store.h"

#include "pricedb/Engines.h"

std::string ForEngine(const std::string& sql, Engine engine)
{
    if (engine != Engine::Postgresql)
        return sql;
    std::string out;
    int number = 0;
    char quote = 0;
    for (const char c : sql) {
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '?') {
            out += "$" + std::to_string(++number);
            continue;
        }
        out += c;
    }
    return out;
}

std::unique_ptr<SqlStore> MakeSqlStore(const DatabaseAddress& address, std::string& error)
{
    switch (address.engine) {
    case Engine::Sqlite:
        if (address.path.empty()) {
            error = "no SQLite file named";
            return nullptr;
        }
        return SqliteTable(address.path);
    case Engine::Postgresql:
        return PostgresTable(address);
    case Engine::Mysql:
        break;
    }
    return MysqlTable(address);
}
