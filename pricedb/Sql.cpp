/*
 * Holds what the database engines share: time limits for a lookup, the value behind a placeholder,
 * libpq's keyword arrays, and the choice of engine for an address. MakeSqlConnection rewrites the
 * query's placeholders into the engine's style and hands the result on as a BoundLookup, whose
 * Value is then asked for each position's text. The other half writes the items table of an SQLite
 * file, from a few built-in samples or from a CSV. Both writers open their own handle, create the
 * table when it is missing and close the handle before they return.
 */
#include "pricedb/Sql.h"

#include "base/Nearest.h"
#include "pricedb/Engines.h"

#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>

// A deadline already passed gives 0, not a negative number, so callers can use the result as a
// timeout.
int MsLeft(SqlClock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SqlClock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// The server is to give up a little before the client does, by a tenth of the time but at least 50
// ms: 1000 gives 900, 200 gives 150. For 40 the difference is -10, so the floor of 1 applies.
int ServerLimitMs(int lookupMs)
{
    return std::max(1, lookupMs - std::max(50, lookupMs / 10));
}

std::string TookTooLong(int lookupMs)
{
    return "the lookup took longer than " + std::to_string(lookupMs) + " ms";
}

// The four built-in names are tried first, so a set of the same name is not reached. Any other
// name must be in sets, or at() throws. The reference points into key or sets and lasts only as
// long as they do.
const std::string& BoundLookup::Value(const LookupKey& key, size_t i) const
{
    const std::string& name = names[i];
    if (name == "code")
        return key.code;
    if (name == "device")
        return key.device;
    if (name == "type")
        return key.type;
    if (name == "name")
        return key.name;
    return sets.at(name);
}

namespace {

const char* const itemsTable =
    "CREATE TABLE IF NOT EXISTS items (code TEXT PRIMARY KEY, description TEXT NOT NULL, price TEXT NOT NULL)";

}  // namespace

// Order matters: libpq keeps the last value of a repeated keyword, so the address overrides first,
// and its ?key=value parameters override both.
PostgresKeywords::PostgresKeywords(const DatabaseAddress& address,
                                   std::vector<std::pair<std::string, std::string>> first)
    : settings(std::move(first))
{
    if (!address.host.empty())
        settings.emplace_back("host", address.host);
    if (address.port)
        settings.emplace_back("port", std::to_string(address.port));
    if (!address.user.empty())
        settings.emplace_back("user", address.user);
    if (!address.password.empty())
        settings.emplace_back("password", address.password);
    for (const auto& parameter : address.parameters)
        settings.push_back(parameter);
    // The pointers are taken only once settings is complete, since a later push_back could move
    // the strings and leave them dangling.
    for (const auto& setting : settings) {
        keys.push_back(setting.first.c_str());
        values.push_back(setting.second.c_str());
    }
    // libpq reads the arrays up to the null keyword.
    keys.push_back(nullptr);
    values.push_back(nullptr);
}

bool SqliteExec(sqlite3* db, const char* sql, std::string& error)
{
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    error = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return false;
}

// The keys share one deadline: with 200 ms, a first lookup that takes 150 leaves 50 for the
// second. After the deadline each still gets 1 ms. A result skipped because the connection closed
// keeps its default outcome, Failed.
std::vector<LookupResult> SqlConnection::FindMany(const std::vector<LookupKey>& keys, int ms)
{
    const auto deadline = SqlClock::now() + std::chrono::milliseconds(ms);
    std::vector<LookupResult> results(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        if (IsOpen())
            results[i] = Find(keys[i], std::max(MsLeft(deadline), 1));
        else
            results[i].error = "no connection to the price database";
    }
    return results;
}

std::unique_ptr<SqlConnection> MakeSqlConnection(const DatabaseAddress& address, const std::string& query,
                                                 int lookupMs, std::string& error,
                                                 const std::map<std::string, std::string>& sets)
{
    BoundQuery rewritten;
    const PlaceholderStyle style = address.engine == Engine::Postgresql ? PlaceholderStyle::Dollar
                                   : address.engine == Engine::Mysql    ? PlaceholderStyle::Question
                                                                        : PlaceholderStyle::Numbered;
    // The sets' names are passed along so that the rewriting accepts them as placeholders besides
    // the built-in ones.
    std::vector<std::string> extra;
    for (const auto& set : sets)
        extra.push_back(set.first);
    if (!RewritePlaceholders(query, style, rewritten, error, extra))
        return nullptr;
    BoundLookup bound{rewritten.sql, rewritten.names, sets, lookupMs};
    switch (address.engine) {
    case Engine::Sqlite:
        return SqliteLookups(address.path, std::move(bound));
    case Engine::Postgresql:
        return PostgresLookups(address, std::move(bound));
    case Engine::Mysql:
        break;
    }
    return MysqlLookups(address, std::move(bound));
}

// Running it again is harmless: the table is created only if missing, and OR IGNORE leaves a row
// whose code exists as it is.
bool MakeSampleFile(const std::string& path, std::string& error)
{
    sqlite3* db = nullptr;
    bool fine = sqlite3_open(path.c_str(), &db) == SQLITE_OK;
    if (!fine)
        error = "cannot make " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    fine = fine && SqliteExec(db, itemsTable, error) &&
           SqliteExec(db,
                "INSERT OR IGNORE INTO items (code, description, price) VALUES "
                "('4006381333931', 'Pencil HB', '0.99'), ('5000112637922', 'Cola 0.5 l', '1.29'), "
                "('4311501629120', 'Coffee 500 g', '5.49'), ('8710398501236', 'Tea 20 bags', '2.19'), "
                "('123', 'Demo item', '4.99')",
                error);
    sqlite3_close(db);
    return fine;
}

bool ImportCsvFile(const std::string& database, const std::string& csv, char separator, ImportCounts& counts,
                   const std::function<void(const std::string&)>& problem, std::string& error)
{
    struct stat info {};
    // A directory or a pipe is turned away before it is opened. When stat itself fails, the open
    // below reports the problem.
    if (stat(csv.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        error = "cannot read " + csv + ": not a regular file";
        return false;
    }
    std::ifstream in(csv, std::ios::binary);
    if (!in) {
        error = "cannot read " + csv;
        return false;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) {
        error = "cannot open " + database + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
        // SQLite usually hands out a handle even when opening fails, so it is closed here too;
        // closing null does nothing.
        sqlite3_close(db);
        return false;
    }
    sqlite3_stmt* put = nullptr;
    // The order is needed: the INSERT can only be prepared once the table exists.
    bool fine = SqliteExec(db, itemsTable, error) && SqliteExec(db, "BEGIN", error) &&
                sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO items (code, description, price) VALUES (?1, ?2, ?3)",
                                   -1, &put, nullptr) == SQLITE_OK;
    if (fine) {
        bool first = true;
        const auto tooLong = [&](size_t line) {
            ++counts.rejected;
            problem("line " + std::to_string(line) + ": a field is longer than " + std::to_string(maxCsvField) +
                    " bytes");
        };
        fine = ReadCsv(in, separator, [&](std::vector<std::string>& fields, size_t line) {
            // Only the first row can be a header; a later one that looks like it is treated as
            // data.
            const bool header = first && LooksLikeCsvHeader(fields, separator);
            first = false;
            if (header)  // a header line: its fields are the columns' names
                return;
            CsvItem item;
            std::string why;
            const bool good = CheckCsvRow(fields, separator, item, why);
            if (!good) {
                ++counts.rejected;
                problem("line " + std::to_string(line) + ": " + why);
                return;
            }
            // item ends with this callback while the statement keeps its bindings, so SQLite is
            // told to copy the text.
            sqlite3_bind_text(put, 1, item.code.data(), static_cast<int>(item.code.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(put, 2, item.description.data(), static_cast<int>(item.description.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(put, 3, item.price.data(), static_cast<int>(item.price.size()), SQLITE_TRANSIENT);
            // A row SQLite refuses is counted and the import goes on. A code that comes twice
            // replaces the earlier row, yet both count as imported.
            if (sqlite3_step(put) == SQLITE_DONE) {
                ++counts.imported;
            } else {
                ++counts.rejected;
                problem("line " + std::to_string(line) + ": " + sqlite3_errmsg(db));
            }
            // The statement must be reset before it can be bound again for the next row.
            sqlite3_reset(put);
        }, tooLong, error, maxCsvField);
    } else if (error.empty()) {
        // SqliteExec fills error itself; a failed prepare does not, so its message is fetched
        // here.
        error = sqlite3_errmsg(db);
    }
    // Finalized before the close, which SQLite refuses while a statement is left.
    sqlite3_finalize(put);
    std::string ignored;
    if (fine)
        fine = SqliteExec(db, "COMMIT", error);
    else
        SqliteExec(db, "ROLLBACK", ignored);
    sqlite3_close(db);
    if (!fine)
        counts.imported = 0;
    return fine;
}

// The known keywords come from the libpq in use, not from a list here. Only the first unknown
// parameter is reported.
std::string ParameterProblem(const DatabaseAddress& address)
{
    if (address.engine != Engine::Postgresql || address.parameters.empty())
        return std::string();
    std::vector<std::string> known;
    if (PQconninfoOption* options = PQconndefaults()) {
        for (const PQconninfoOption* option = options; option->keyword; ++option)
            known.emplace_back(option->keyword);
        PQconninfoFree(options);
    }
    for (const auto& parameter : address.parameters) {
        // PQconndefaults returns null when memory runs out; known is then empty and the parameters
        // pass unchecked.
        if (known.empty() || std::find(known.begin(), known.end(), parameter.first) != known.end())
            continue;
        const std::string nearest = NearestName(parameter.first, known);
        return "postgresql:// has no parameter " + parameter.first +
               (nearest.empty() ? std::string() : " (did you mean " + nearest + "?)");
    }
    return std::string();
}
