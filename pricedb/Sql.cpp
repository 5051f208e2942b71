#include "pricedb/MysqlOptions.h"
#include "pricedb/Sql.h"

#include "pricedb/MysqlRow.h"

#include <libpq-fe.h>

#include "base/Nearest.h"
#include <mysql.h>
#include <errmsg.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <sstream>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// The server's own limit on a lookup: a little under the bridge's, so that
// a slow query ends with the server's error rather than a dropped connection.
int ServerLimitMs(int lookupMs)
{
    return std::max(1, lookupMs - std::max(50, lookupMs / 10));
}

// A lookup ended by its time-out (lookupMs, counted from the request's arrival).
std::string TookTooLong(int lookupMs)
{
    return "the lookup took longer than " + std::to_string(lookupMs) + " ms";
}

// The query with its parameters, and the values of --set.
struct BoundLookup {
    std::string sql;
    std::vector<std::string> names;
    std::map<std::string, std::string> sets;

    // The value of parameter i for key.
    const std::string& Value(const LookupKey& key, size_t i) const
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
};

// ---------------------------------------------------------------- SQLite

class SqliteConnection : public SqlConnection {
public:
    SqliteConnection(std::string file, BoundLookup bound, int lookup)
        : path(std::move(file)), query(std::move(bound)), lookupMs(lookup)
    {
    }
    ~SqliteConnection() override { Close(); }

    bool Open(int ms, std::string& error) override
    {
        queryRefused = false;
        Close();
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
            error = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
            Close();
            return false;
        }
        sqlite3_busy_timeout(db, ms);
        if (sqlite3_prepare_v2(db, query.sql.c_str(), -1, &statement, nullptr) != SQLITE_OK || !statement) {
            error = std::string("the query does not work here: ") + sqlite3_errmsg(db);
            queryRefused = sqlite3_errcode(db) == SQLITE_ERROR;  // not a busy or broken file
            Close();
            return false;
        }
        return true;
    }
    bool IsOpen() const override { return statement != nullptr; }

    LookupResult Find(const LookupKey& key, int ms) override
    {
        LookupResult result;
        deadline = Clock::now() + std::chrono::milliseconds(ms);
        sqlite3_progress_handler(db, 1000, [](void* self) {
            return Clock::now() > static_cast<SqliteConnection*>(self)->deadline ? 1 : 0;
        }, this);
        for (size_t i = 0; i < query.names.size(); ++i) {
            const std::string& value = query.Value(key, i);
            sqlite3_bind_text(statement, static_cast<int>(i + 1), value.data(), static_cast<int>(value.size()),
                              SQLITE_TRANSIENT);
        }
        const int step = sqlite3_step(statement);
        if (step == SQLITE_ROW) {
            result.outcome = LookupResult::Found;
            for (int c = 0; c < sqlite3_column_count(statement); ++c) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
                result.row.emplace_back(sqlite3_column_name(statement, c),
                                        text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, c)))
                                             : std::string());
            }
        } else if (step == SQLITE_DONE) {
            result.outcome = LookupResult::NotFound;
        } else {
            result.error = step == SQLITE_INTERRUPT ? TookTooLong(lookupMs)
                                                    : std::string(sqlite3_errmsg(db));
        }
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        return result;
    }

    std::vector<std::string> Columns() const override
    {
        std::vector<std::string> names;
        for (int c = 0; statement && c < sqlite3_column_count(statement); ++c)
            names.push_back(sqlite3_column_name(statement, c));
        return names;
    }

private:
    void Close()
    {
        sqlite3_finalize(statement);
        statement = nullptr;
        sqlite3_close(db);
        db = nullptr;
    }

    std::string path;
    BoundLookup query;
    int lookupMs;
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    Clock::time_point deadline;
};

// ---------------------------------------------------------------- PostgreSQL

class PostgresConnection : public SqlConnection {
public:
    PostgresConnection(DatabaseAddress where, BoundLookup bound, int lookup)
        : address(std::move(where)), query(std::move(bound)), lookupMs(lookup)
    {
    }
    ~PostgresConnection() override { Close(); }

    bool Open(int ms, std::string& error) override
    {
        queryRefused = false;
        Close();
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        // Only warnings and worse come back: a NOTICE ("relation ... already
        // exists, skipping") is no news for the log.
        const std::string options = "-c statement_timeout=" + std::to_string(ServerLimitMs(lookupMs)) +
                                    " -c client_min_messages=warning";
        const PostgresKeywords keywords(address, {{"dbname", address.dbname},
                                                  {"application_name", "kestrel-pricedb"},
                                                  {"options", options}});
        connection = PQconnectStartParams(keywords.keys.data(), keywords.values.data(), 0);
        if (!connection) {
            error = "out of memory";
            return false;
        }
        for (PostgresPollingStatusType status = PGRES_POLLING_WRITING;;) {
            if (status == PGRES_POLLING_OK)
                break;
            if (status == PGRES_POLLING_FAILED || PQstatus(connection) == CONNECTION_BAD) {
                error = Failure();
                Close();
                return false;
            }
            pollfd wait{PQsocket(connection), static_cast<short>(status == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
            if (poll(&wait, 1, MsLeft(deadline)) <= 0) {
                error = "no answer from the server within " + std::to_string(ms) + " ms";
                Close();
                return false;
            }
            status = PQconnectPoll(connection);
        }
        PQsetnonblocking(connection, 1);
        if (!PQsendPrepare(connection, "lookup", query.sql.c_str(), static_cast<int>(query.names.size()), nullptr) ||
            !Wait(deadline, ms, error) || !Take(PGRES_COMMAND_OK, error)) {
            error = "the query does not work here: " + error;
            // Class 42: the statement itself (a table or column not there, its syntax, no right to it);
            // anything else (the server going away meanwhile) is no refusal.
            queryRefused = lastState.compare(0, 2, "42") == 0;
            Close();
            return false;
        }
        if (!PQsendDescribePrepared(connection, "lookup") || !Wait(deadline, ms, error)) {
            Close();
            return false;
        }
        PGresult* described = PQgetResult(connection);
        columns.clear();
        for (int c = 0; described && c < PQnfields(described); ++c)
            columns.push_back(PQfname(described, c));
        PQclear(described);
        Drain();
        return true;
    }

    bool IsOpen() const override { return connection != nullptr; }

    LookupResult Find(const LookupKey& key, int ms) override
    {
        LookupResult result;
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        std::vector<const char*> values;
        for (size_t i = 0; i < query.names.size(); ++i)
            values.push_back(query.Value(key, i).c_str());
        if (!PQsendQueryPrepared(connection, "lookup", static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0) ||
            !Wait(deadline, lookupMs, result.error)) {
            if (result.error.empty())
                result.error = Failure();
            Close();
            return result;
        }
        PGresult* answer = PQgetResult(connection);
        if (PQresultStatus(answer) == PGRES_TUPLES_OK) {
            if (PQntuples(answer) == 0) {
                result.outcome = LookupResult::NotFound;
            } else {
                result.outcome = LookupResult::Found;
                for (int c = 0; c < PQnfields(answer); ++c)
                    result.row.emplace_back(PQfname(answer, c),
                                            std::string(PQgetvalue(answer, 0, c), static_cast<size_t>(PQgetlength(answer, 0, c))));
            }
        } else {
            const char* state = PQresultErrorField(answer, PG_DIAG_SQLSTATE);
            result.error = state && std::strcmp(state, "57014") == 0
                               ? TookTooLong(lookupMs)
                               : Trim(answer ? PQresultErrorMessage(answer) : PQerrorMessage(connection));
        }
        PQclear(answer);
        Drain();
        if (PQstatus(connection) != CONNECTION_OK)
            Close();
        return result;
    }

    std::vector<std::string> Columns() const override { return columns; }

private:
    std::string lastState;  // the SQLSTATE of the last result taken ("" when none)

    std::string Failure() const { return Trim(connection ? PQerrorMessage(connection) : "no connection"); }

    // Waits until a whole result is there. The server ends a slow lookup
    // itself (statement_timeout, a little sooner); past the deadline the
    // server or the network is silent, and the connection is given up.
    bool Wait(Clock::time_point deadline, int ms, std::string& error)
    {
        for (;;) {
            if (PQflush(connection) < 0 || !PQconsumeInput(connection)) {
                error = Failure();
                return false;
            }
            if (!PQisBusy(connection))
                return true;
            pollfd wait{PQsocket(connection), POLLIN, 0};
            if (poll(&wait, 1, MsLeft(deadline)) <= 0) {
                error = "no answer from the server within " + std::to_string(ms) + " ms";
                return false;
            }
        }
    }

    bool Take(ExecStatusType wanted, std::string& error)
    {
        PGresult* result = PQgetResult(connection);
        const bool fine = PQresultStatus(result) == wanted;
        const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
        lastState = state ? state : "";
        if (!fine)
            error = Trim(result ? PQresultErrorMessage(result) : PQerrorMessage(connection));
        PQclear(result);
        Drain();
        return fine;
    }

    void Drain()
    {
        while (PGresult* rest = PQgetResult(connection))
            PQclear(rest);
    }

    void Close()
    {
        if (connection)
            PQfinish(connection);
        connection = nullptr;
    }

    DatabaseAddress address;
    BoundLookup query;
    int lookupMs;
    PGconn* connection = nullptr;
    std::vector<std::string> columns;
};

// ---------------------------------------------------------------- MariaDB / MySQL

class MysqlConnection : public SqlConnection {
public:
    MysqlConnection(DatabaseAddress where, BoundLookup bound, int lookup)
        : address(std::move(where)), query(std::move(bound)), lookupMs(lookup)
    {
    }
    ~MysqlConnection() override { Close(); }

    // Every call that talks to the server runs through Connector/C's
    // non-blocking interface, waiting on the socket until the deadline, so
    // that a silent server is given up to the millisecond.
    bool Open(int ms, std::string& error) override
    {
        queryRefused = false;
        Close();
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        connection = mysql_init(nullptr);
        if (!connection) {
            error = "out of memory";
            return false;
        }
        mysql_options(connection, MYSQL_OPT_NONBLOCK, nullptr);
        const unsigned int seconds = static_cast<unsigned int>((ms + 999) / 1000);  // a backstop only
        mysql_options(connection, MYSQL_OPT_CONNECT_TIMEOUT, &seconds);
        const std::string socket = ApplyMysqlOptions(connection, address);
        const std::string host = address.host.empty() ? "localhost" : address.host;
        MYSQL* connected = nullptr;
        const bool answered = Await(deadline, [&] {
            return mysql_real_connect_start(&connected, connection, host.c_str(),
                                            address.user.empty() ? nullptr : address.user.c_str(),
                                            address.password.empty() ? nullptr : address.password.c_str(),
                                            address.dbname.c_str(), static_cast<unsigned int>(address.port),
                                            socket.empty() ? nullptr : socket.c_str(), 0);
        }, [&](int happened) { return mysql_real_connect_cont(&connected, connection, happened); });
        if (!answered || !connected) {
            error = answered ? mysql_error(connection) : Silent(ms);
            Close();
            return false;
        }
        // The server ends a lookup that runs too long itself, a little sooner.
        char limit[64];
        std::snprintf(limit, sizeof limit, "SET SESSION max_statement_time = %.3f", ServerLimitMs(lookupMs) / 1000.0);
        int done = 0;
        if (!Await(deadline, [&] { return mysql_real_query_start(&done, connection, limit, std::strlen(limit)); },
                   [&](int happened) { return mysql_real_query_cont(&done, connection, happened); })) {
            error = Silent(ms);
            Close();
            return false;
        }
        // (MySQL's servers lack max_statement_time: then the client's deadline alone holds.)
        statement = mysql_stmt_init(connection);
        if (!statement || !Await(deadline, [&] {
                return mysql_stmt_prepare_start(&done, statement, query.sql.c_str(), query.sql.size());
            }, [&](int happened) { return mysql_stmt_prepare_cont(&done, statement, happened); })) {
            error = statement ? Silent(ms) : "out of memory";
            Close();
            return false;
        }
        if (done != 0) {
            error = "the query does not work here: " + std::string(mysql_stmt_error(statement));
            // The statement itself (a table or column not there, its syntax, no right to it),
            // not the server going away meanwhile.
            const unsigned refusal = mysql_stmt_errno(statement);
            queryRefused = refusal == 1146 || refusal == 1054 || refusal == 1064 || refusal == 1142 || refusal == 1143 ||
                           refusal == 1049;
            Close();
            return false;
        }
        columns.clear();
        if (MYSQL_RES* meta = mysql_stmt_result_metadata(statement)) {
            for (unsigned int c = 0; c < mysql_num_fields(meta); ++c)
                columns.push_back(mysql_fetch_field_direct(meta, c)->name);
            mysql_free_result(meta);
        }
        return true;
    }

    bool IsOpen() const override { return statement != nullptr; }

    LookupResult Find(const LookupKey& key, int ms) override
    {
        LookupResult result;
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        std::vector<MYSQL_BIND> parameters(query.names.size());
        std::vector<unsigned long> lengths(query.names.size());
        for (size_t i = 0; i < query.names.size(); ++i) {
            const std::string& value = query.Value(key, i);
            lengths[i] = value.size();
            parameters[i] = MYSQL_BIND();
            parameters[i].buffer_type = MYSQL_TYPE_STRING;
            parameters[i].buffer = const_cast<char*>(value.data());
            parameters[i].buffer_length = value.size();
            parameters[i].length = &lengths[i];
        }
        if (!parameters.empty() && mysql_stmt_bind_param(statement, parameters.data()) != 0)
            return Failed(result, deadline);
        int done = 0;
        if (!Await(deadline, [&] { return mysql_stmt_execute_start(&done, statement); },
                   [&](int happened) { return mysql_stmt_execute_cont(&done, statement, happened); }))
            return Silent(result, lookupMs);
        if (done != 0)
            return Failed(result, deadline);
        const unsigned int count = mysql_stmt_field_count(statement);
        MysqlRow fetchedRow(count);
        if (!fetchedRow.Bind(statement))
            return Failed(result, deadline);
        int fetched = MYSQL_NO_DATA;
        if (count && !Await(deadline, [&] { return mysql_stmt_fetch_start(&fetched, statement); },
                            [&](int happened) { return mysql_stmt_fetch_cont(&fetched, statement, happened); }))
            return Silent(result, lookupMs);
        if (fetched == 0 || fetched == MYSQL_DATA_TRUNCATED) {
            result.outcome = LookupResult::Found;
            for (unsigned int c = 0; c < count; ++c) {
                std::string value;
                fetchedRow.Take(statement, c, value);
                result.row.emplace_back(c < columns.size() ? columns[c] : std::to_string(c), value);
            }
        } else if (fetched == MYSQL_NO_DATA) {
            result.outcome = LookupResult::NotFound;
        } else {
            return Failed(result, deadline);
        }
        // The rows after the first are read and dropped.
        if (!Reset(deadline)) {
            Close();  // the answer stands; the connection does not
        }
        return result;
    }

    std::vector<std::string> Columns() const override { return columns; }

private:
    // Runs one non-blocking call to its end: start() begins it, resume(what
    // happened) goes on; each returns what it waits for next, 0 when done.
    // False when the deadline comes first.
    template <typename Start, typename Resume>
    bool Await(Clock::time_point deadline, Start start, Resume resume)
    {
        for (int status = start(); status != 0;) {
            pollfd wait{mysql_get_socket(connection), 0, 0};
            if (status & MYSQL_WAIT_READ)
                wait.events |= POLLIN;
            if (status & MYSQL_WAIT_WRITE)
                wait.events |= POLLOUT;
            if (status & MYSQL_WAIT_EXCEPT)
                wait.events |= POLLPRI;
            int timeout = MsLeft(deadline);
            bool libraryTimeout = false;
            if ((status & MYSQL_WAIT_TIMEOUT) && static_cast<int>(mysql_get_timeout_value_ms(connection)) < timeout) {
                timeout = static_cast<int>(mysql_get_timeout_value_ms(connection));
                libraryTimeout = true;
            }
            const int ready = poll(&wait, 1, timeout);
            if (ready < 0)
                continue;  // interrupted: wait again for the same
            if (ready == 0 && !libraryTimeout)
                return false;
            int happened = 0;
            if (ready == 0)
                happened = MYSQL_WAIT_TIMEOUT;
            if (wait.revents & (POLLIN | POLLERR | POLLHUP))
                happened |= MYSQL_WAIT_READ;
            if (wait.revents & POLLOUT)
                happened |= MYSQL_WAIT_WRITE;
            if (wait.revents & POLLPRI)
                happened |= MYSQL_WAIT_EXCEPT;
            status = resume(happened);
        }
        return true;
    }

    static std::string Silent(int ms) { return "no answer from the server within " + std::to_string(ms) + " ms"; }

    // The deadline passed in the middle of a call: the connection is given up.
    LookupResult& Silent(LookupResult& result, int ms)
    {
        result.outcome = LookupResult::Failed;
        result.error = Silent(ms);
        Close();
        return result;
    }

    bool Reset(Clock::time_point deadline)
    {
        my_bool failed = 0;
        return Await(deadline, [&] { return mysql_stmt_reset_start(&failed, statement); },
                     [&](int happened) { return mysql_stmt_reset_cont(&failed, statement, happened); }) &&
               !failed;
    }

    LookupResult& Failed(LookupResult& result, Clock::time_point deadline)
    {
        const unsigned int code = mysql_stmt_errno(statement);
        result.outcome = LookupResult::Failed;
        result.error = code == 1969 ? TookTooLong(lookupMs)
                                    : std::string(mysql_stmt_error(statement));
        // The client's own errors (2000 and up) mean the connection is no good;
        // so does a server that went away after saying why.
        int pinged = 1;
        const auto pingBy = std::max(deadline, Clock::now() + std::chrono::milliseconds(200));
        if ((code >= 2000 && code < 3000) ||
            !Await(pingBy, [&] { return mysql_ping_start(&pinged, connection); },
                   [&](int happened) { return mysql_ping_cont(&pinged, connection, happened); }) ||
            pinged != 0 || !Reset(pingBy))
            Close();
        return result;
    }

    void Close()
    {
        // Cut first, so that closing never waits for a server that went silent.
        if (connection && mysql_get_socket(connection) >= 0)
            shutdown(mysql_get_socket(connection), SHUT_RDWR);
        if (statement)
            mysql_stmt_close(statement);
        statement = nullptr;
        if (connection)
            mysql_close(connection);
        connection = nullptr;
    }

    DatabaseAddress address;
    BoundLookup query;
    int lookupMs;
    MYSQL* connection = nullptr;
    MYSQL_STMT* statement = nullptr;
    std::vector<std::string> columns;
};


const char* const itemsTable =
    "CREATE TABLE IF NOT EXISTS items (code TEXT PRIMARY KEY, description TEXT NOT NULL, price TEXT NOT NULL)";

}  // namespace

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
    for (const auto& setting : settings) {
        keys.push_back(setting.first.c_str());
        values.push_back(setting.second.c_str());
    }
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

std::unique_ptr<SqlConnection> MakeSqlConnection(const DatabaseAddress& address, const std::string& query,
                                                 int lookupMs, std::string& error,
                                                 const std::map<std::string, std::string>& sets)
{
    BoundQuery rewritten;
    const PlaceholderStyle style = address.engine == Engine::Postgresql ? PlaceholderStyle::Dollar
                                   : address.engine == Engine::Mysql    ? PlaceholderStyle::Question
                                                                        : PlaceholderStyle::Numbered;
    std::vector<std::string> extra;
    for (const auto& set : sets)
        extra.push_back(set.first);
    if (!RewritePlaceholders(query, style, rewritten, error, extra))
        return nullptr;
    BoundLookup bound{rewritten.sql, rewritten.names, sets};
    switch (address.engine) {
    case Engine::Sqlite:
        return std::unique_ptr<SqlConnection>(new SqliteConnection(address.path, bound, lookupMs));
    case Engine::Postgresql:
        return std::unique_ptr<SqlConnection>(new PostgresConnection(address, bound, lookupMs));
    case Engine::Mysql:
        break;
    }
    return std::unique_ptr<SqlConnection>(new MysqlConnection(address, bound, lookupMs));
}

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
        sqlite3_close(db);
        return false;
    }
    sqlite3_stmt* put = nullptr;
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
            sqlite3_bind_text(put, 1, item.code.data(), static_cast<int>(item.code.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(put, 2, item.description.data(), static_cast<int>(item.description.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(put, 3, item.price.data(), static_cast<int>(item.price.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(put) == SQLITE_DONE) {
                ++counts.imported;
            } else {
                ++counts.rejected;
                problem("line " + std::to_string(line) + ": " + sqlite3_errmsg(db));
            }
            sqlite3_reset(put);
        }, tooLong, error, maxCsvField);
    } else if (error.empty()) {
        error = sqlite3_errmsg(db);
    }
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
        if (known.empty() || std::find(known.begin(), known.end(), parameter.first) != known.end())
            continue;
        const std::string nearest = NearestName(parameter.first, known);
        return "postgresql:// has no parameter " + parameter.first +
               (nearest.empty() ? std::string() : " (did you mean " + nearest + "?)");
    }
    return std::string();
}
