#include "pricedb/MysqlOptions.h"
#include "pricedb/Store.h"

#include "pricedb/MysqlRow.h"
#include "pricedb/Sql.h"

#include <libpq-fe.h>
#include <mysql.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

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

namespace {

// ---------------------------------------------------------------- SQLite

class SqliteStore : public SqlStore {
public:
    explicit SqliteStore(std::string file) : path(std::move(file)) {}
    ~SqliteStore() override { Close(); }
    Engine Kind() const override { return Engine::Sqlite; }

    bool Open(int ms, std::string& error) override
    {
        Close();
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            error = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
            Close();
            return false;
        }
        sqlite3_busy_timeout(db, std::max(ms, 1000));
        // Reports read while the bridge writes.
        sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        // The file opened: one removed or replaced later is noticed, not written on unseen.
        struct stat info {};
        opened = stat(path.c_str(), &info) == 0;
        device = info.st_dev;
        inode = info.st_ino;
        return true;
    }
    bool IsOpen() const override { return db != nullptr; }
    void Close() override
    {
        sqlite3_close(db);
        db = nullptr;
    }

    bool Execute(const std::string& sql, const std::vector<Value>& values, std::string& error,
                 uint64_t* changed) override
    {
        sqlite3_stmt* statement = Prepare(sql, error);
        if (!statement)
            return false;
        const bool fine = Run(statement, values, nullptr, error);
        sqlite3_finalize(statement);
        if (fine && changed)
            *changed = static_cast<uint64_t>(sqlite3_changes(db));
        return fine;
    }

    bool ExecuteBatch(const std::string& sql, const std::vector<std::vector<Value>>& rows, std::string& error) override
    {
        if (!SameFile(error))
            return false;
        if (!Plain("BEGIN IMMEDIATE", error)) {
            CloseWhenBusy();
            return false;
        }
        sqlite3_stmt* statement = Prepare(sql, error);
        bool fine = statement != nullptr;
        for (size_t i = 0; fine && i < rows.size(); ++i)
            fine = Run(statement, rows[i], nullptr, error);
        sqlite3_finalize(statement);
        std::string ignored;
        if (fine && Plain("COMMIT", error))
            return true;
        const bool busy = Busy();
        Plain("ROLLBACK", ignored);
        if (busy)
            Close();
        return false;
    }

    bool Select(const std::string& sql, const std::vector<Value>& values, const std::function<void(const Row&)>& row,
                std::string& error) override
    {
        sqlite3_stmt* statement = Prepare(sql, error);
        if (!statement)
            return false;
        const bool fine = Run(statement, values, &row, error);
        sqlite3_finalize(statement);
        return fine;
    }

private:
    // Whether the file opened is still the one at path; closed when not (it
    // was deleted, or another took its place), so that it is opened anew.
    bool SameFile(std::string& error)
    {
        if (!db || !opened)
            return true;
        struct stat info {};
        if (stat(path.c_str(), &info) == 0 && info.st_dev == device && info.st_ino == inode)
            return true;
        error = path + " was removed or replaced since it was opened";
        Close();
        return false;
    }
    // Another process holds the file (SQLITE_BUSY, SQLITE_LOCKED): the store
    // is away for now, not refusing what was asked, so it is closed and tried
    // again later.
    bool Busy() const
    {
        const int code = db ? (sqlite3_errcode(db) & 0xFF) : SQLITE_OK;
        return code == SQLITE_BUSY || code == SQLITE_LOCKED;
    }
    void CloseWhenBusy()
    {
        if (Busy())
            Close();
    }

    sqlite3_stmt* Prepare(const std::string& sql, std::string& error)
    {
        sqlite3_stmt* statement = nullptr;
        if (!db) {
            error = "not open";
            return nullptr;
        }
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            error = sqlite3_errmsg(db);
            sqlite3_finalize(statement);
            return nullptr;
        }
        return statement;
    }

    // Every value is bound as text: the bytes as they are, compared alike.
    bool Run(sqlite3_stmt* statement, const std::vector<Value>& values, const std::function<void(const Row&)>* row,
             std::string& error)
    {
        for (size_t i = 0; i < values.size(); ++i)
            sqlite3_bind_text(statement, static_cast<int>(i + 1), values[i].bytes.data(),
                              static_cast<int>(values[i].bytes.size()), SQLITE_TRANSIENT);
        int step;
        Row values_;
        while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
            if (!row)
                continue;
            values_.resize(static_cast<size_t>(sqlite3_column_count(statement)));
            for (int c = 0; c < sqlite3_column_count(statement); ++c) {
                const void* bytes = sqlite3_column_blob(statement, c);
                values_[static_cast<size_t>(c)].assign(static_cast<const char*>(bytes ? bytes : ""),
                                                       static_cast<size_t>(sqlite3_column_bytes(statement, c)));
            }
            (*row)(values_);
        }
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        if (step != SQLITE_DONE) {
            error = sqlite3_errmsg(db);
            return false;
        }
        return true;
    }

    bool Plain(const char* sql, std::string& error) { return SqliteExec(db, sql, error); }

    std::string path;
    sqlite3* db = nullptr;
    bool opened = false;  // the file's identity below is known
    dev_t device = 0;
    ino_t inode = 0;
};

// ---------------------------------------------------------------- PostgreSQL

class PostgresStore : public SqlStore {
public:
    explicit PostgresStore(DatabaseAddress where) : address(std::move(where)) {}
    ~PostgresStore() override { Close(); }
    Engine Kind() const override { return Engine::Postgresql; }

    bool Open(int ms, std::string& error) override
    {
        Close();
        const std::string seconds = std::to_string(std::max(2, (ms + 999) / 1000));
        const PostgresKeywords keywords(
            address, {{"dbname", address.dbname}, {"application_name", "kestrel-pricedb"}, {"connect_timeout", seconds},
                      // A server that goes silent ends a call after this long, not never.
                      {"tcp_user_timeout", std::to_string(std::max(ms, 2000))}, {"keepalives_idle", "10"},
                      {"options", "-c statement_timeout=60000 -c client_min_messages=warning"}});
        connection = PQconnectdbParams(keywords.keys.data(), keywords.values.data(), 0);
        if (!connection || PQstatus(connection) != CONNECTION_OK) {
            error = Redact(Trim(connection ? PQerrorMessage(connection) : "out of memory"), address.password);
            Close();
            return false;
        }
        return true;
    }
    bool IsOpen() const override { return connection != nullptr; }
    void Close() override
    {
        if (connection)
            PQfinish(connection);
        connection = nullptr;
    }

    bool Execute(const std::string& sql, const std::vector<Value>& values, std::string& error,
                 uint64_t* changed) override
    {
        PGresult* result = Exec(ForEngine(sql, Engine::Postgresql), values);
        const bool fine = Fine(result, error);
        if (fine && changed)
            *changed = std::strtoull(PQcmdTuples(result), nullptr, 10);
        PQclear(result);
        Check();
        return fine;
    }

    bool ExecuteBatch(const std::string& sql, const std::vector<std::vector<Value>>& rows, std::string& error) override
    {
        if (!Execute("BEGIN", {}, error, nullptr))
            return false;
        const std::string rewritten = ForEngine(sql, Engine::Postgresql);
        bool fine = true;
        for (size_t i = 0; fine && connection && i < rows.size(); ++i) {
            PGresult* result = Exec(rewritten, rows[i]);
            fine = Fine(result, error);
            PQclear(result);
        }
        std::string ignored;
        if (fine && connection)
            return Execute("COMMIT", {}, error, nullptr);
        if (connection)
            Execute("ROLLBACK", {}, ignored, nullptr);
        Check();
        return false;
    }

    bool Select(const std::string& sql, const std::vector<Value>& values, const std::function<void(const Row&)>& row,
                std::string& error) override
    {
        if (!connection) {
            error = "not open";
            return false;
        }
        std::vector<const char*> pointers;
        std::vector<int> lengths, formats;
        Parameters(values, pointers, lengths, formats);
        if (!PQsendQueryParams(connection, ForEngine(sql, Engine::Postgresql).c_str(), static_cast<int>(values.size()),
                               nullptr, pointers.data(), lengths.data(), formats.data(), 0)) {
            error = Trim(PQerrorMessage(connection));
            Check();
            return false;
        }
        PQsetSingleRowMode(connection);  // row by row, never the whole result in memory
        bool fine = true;
        Row values_;
        while (PGresult* result = PQgetResult(connection)) {
            const ExecStatusType status = PQresultStatus(result);
            if (status == PGRES_SINGLE_TUPLE) {
                values_.resize(static_cast<size_t>(PQnfields(result)));
                for (int c = 0; c < PQnfields(result); ++c)
                    values_[static_cast<size_t>(c)] = Text(result, c);
                row(values_);
            } else if (status != PGRES_TUPLES_OK && fine) {
                fine = false;
                error = Trim(PQresultErrorMessage(result));
            }
            PQclear(result);
        }
        Check();
        return fine;
    }

private:
    static constexpr Oid byteaOid = 17;

    static std::string Text(PGresult* result, int c)
    {
        const char* value = PQgetvalue(result, 0, c);
        const size_t length = static_cast<size_t>(PQgetlength(result, 0, c));
        if (PQftype(result, c) != byteaOid)
            return std::string(value, length);
        size_t size = 0;
        unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(value), &size);
        std::string decoded(reinterpret_cast<const char*>(bytes ? bytes : reinterpret_cast<const unsigned char*>("")),
                            bytes ? size : 0);
        PQfreemem(bytes);
        return decoded;
    }

    static void Parameters(const std::vector<Value>& values, std::vector<const char*>& pointers,
                           std::vector<int>& lengths, std::vector<int>& formats)
    {
        for (const Value& value : values) {
            pointers.push_back(value.bytes.c_str());
            lengths.push_back(static_cast<int>(value.bytes.size()));
            formats.push_back(value.binary ? 1 : 0);
        }
    }

    PGresult* Exec(const std::string& sql, const std::vector<Value>& values)
    {
        if (!connection)
            return nullptr;
        std::vector<const char*> pointers;
        std::vector<int> lengths, formats;
        Parameters(values, pointers, lengths, formats);
        return PQexecParams(connection, sql.c_str(), static_cast<int>(values.size()), nullptr, pointers.data(),
                            lengths.data(), formats.data(), 0);
    }

    bool Fine(PGresult* result, std::string& error) const
    {
        const ExecStatusType status = PQresultStatus(result);
        if (result && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK))
            return true;
        error = Trim(result ? PQresultErrorMessage(result) : connection ? PQerrorMessage(connection) : "not open");
        return false;
    }

    // A connection that broke is closed, so that the next call opens a new one.
    void Check()
    {
        if (connection && PQstatus(connection) != CONNECTION_OK)
            Close();
    }

    DatabaseAddress address;
    PGconn* connection = nullptr;
};

// ---------------------------------------------------------------- MariaDB / MySQL

class MysqlStore : public SqlStore {
public:
    explicit MysqlStore(DatabaseAddress where) : address(std::move(where)) {}
    ~MysqlStore() override { Close(); }
    Engine Kind() const override { return Engine::Mysql; }

    bool Open(int ms, std::string& error) override
    {
        Close();
        connection = mysql_init(nullptr);
        if (!connection) {
            error = "out of memory";
            return false;
        }
        const unsigned int seconds = static_cast<unsigned int>(std::max(2, (ms + 999) / 1000));
        const unsigned int io = std::max(seconds, 10u);  // a silent server ends a call after this long
        mysql_options(connection, MYSQL_OPT_CONNECT_TIMEOUT, &seconds);
        mysql_options(connection, MYSQL_OPT_READ_TIMEOUT, &io);
        mysql_options(connection, MYSQL_OPT_WRITE_TIMEOUT, &io);
        const std::string socket = ApplyMysqlOptions(connection, address);
        if (!mysql_real_connect(connection, address.host.empty() ? "localhost" : address.host.c_str(),
                                address.user.empty() ? nullptr : address.user.c_str(),
                                address.password.empty() ? nullptr : address.password.c_str(), address.dbname.c_str(),
                                static_cast<unsigned int>(address.port), socket.empty() ? nullptr : socket.c_str(), 0)) {
            error = Redact(mysql_error(connection), address.password);
            Close();
            return false;
        }
        return true;
    }
    bool IsOpen() const override { return connection != nullptr; }
    void Close() override
    {
        if (connection)
            mysql_close(connection);
        connection = nullptr;
    }

    bool Execute(const std::string& sql, const std::vector<Value>& values, std::string& error,
                 uint64_t* changed) override
    {
        MYSQL_STMT* statement = Prepare(sql, error);
        if (!statement)
            return false;
        const bool fine = Run(statement, values, error);
        if (fine && changed)
            *changed = mysql_stmt_affected_rows(statement);
        mysql_stmt_close(statement);
        Check(fine);
        return fine;
    }

    bool ExecuteBatch(const std::string& sql, const std::vector<std::vector<Value>>& rows, std::string& error) override
    {
        if (!connection) {
            error = "not open";
            return false;
        }
        if (mysql_query(connection, "START TRANSACTION") != 0) {
            error = mysql_error(connection);
            Check(false);
            return false;
        }
        MYSQL_STMT* statement = Prepare(sql, error);
        bool fine = statement != nullptr;
        for (size_t i = 0; fine && i < rows.size(); ++i)
            fine = Run(statement, rows[i], error);
        if (statement)
            mysql_stmt_close(statement);
        if (fine && mysql_query(connection, "COMMIT") != 0) {
            error = mysql_error(connection);
            fine = false;
        }
        if (!fine && connection)
            mysql_query(connection, "ROLLBACK");
        Check(fine);
        return fine;
    }

    bool Select(const std::string& sql, const std::vector<Value>& values, const std::function<void(const Row&)>& row,
                std::string& error) override
    {
        MYSQL_STMT* statement = Prepare(sql, error);
        if (!statement)
            return false;
        bool fine = Run(statement, values, error);
        const unsigned int count = fine ? mysql_stmt_field_count(statement) : 0;
        MysqlRow fetchedRow(count);
        if (fine && !fetchedRow.Bind(statement)) {
            error = mysql_stmt_error(statement);
            fine = false;
        }
        Row values_(count);
        while (fine && count) {
            const int fetched = mysql_stmt_fetch(statement);
            if (fetched == MYSQL_NO_DATA)
                break;
            if (fetched != 0 && fetched != MYSQL_DATA_TRUNCATED) {
                error = mysql_stmt_error(statement);
                fine = false;
                break;
            }
            for (unsigned int c = 0; c < count; ++c)
                fetchedRow.Take(statement, c, values_[c]);
            row(values_);
        }
        mysql_stmt_close(statement);
        Check(fine);
        return fine;
    }

private:
    MYSQL_STMT* Prepare(const std::string& sql, std::string& error)
    {
        if (!connection) {
            error = "not open";
            return nullptr;
        }
        MYSQL_STMT* statement = mysql_stmt_init(connection);
        if (!statement) {
            error = "out of memory";
            return nullptr;
        }
        if (mysql_stmt_prepare(statement, sql.c_str(), sql.size()) != 0) {
            error = mysql_stmt_error(statement);
            lastErrno = mysql_stmt_errno(statement);
            mysql_stmt_close(statement);
            Check(false);
            return nullptr;
        }
        return statement;
    }

    bool Run(MYSQL_STMT* statement, const std::vector<Value>& values, std::string& error)
    {
        std::vector<MYSQL_BIND> parameters(values.size());
        std::vector<unsigned long> lengths(values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            lengths[i] = values[i].bytes.size();
            parameters[i] = MYSQL_BIND();
            parameters[i].buffer_type = values[i].binary ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
            parameters[i].buffer = const_cast<char*>(values[i].bytes.data());
            parameters[i].buffer_length = values[i].bytes.size();
            parameters[i].length = &lengths[i];
        }
        if ((!parameters.empty() && mysql_stmt_bind_param(statement, parameters.data()) != 0) ||
            mysql_stmt_execute(statement) != 0) {
            error = mysql_stmt_error(statement);
            lastErrno = mysql_stmt_errno(statement);
            return false;
        }
        lastErrno = 0;
        return true;
    }

    // The client's own errors (2000 and up) mean the connection is no good.
    void Check(bool fine)
    {
        if (!connection || fine)
            return;
        const unsigned int code = lastErrno ? lastErrno : mysql_errno(connection);
        if ((code >= 2000 && code < 3000) || mysql_ping(connection) != 0)
            Close();
    }

    DatabaseAddress address;
    MYSQL* connection = nullptr;
    unsigned int lastErrno = 0;
};

}  // namespace

std::unique_ptr<SqlStore> MakeSqlStore(const DatabaseAddress& address, std::string& error)
{
    switch (address.engine) {
    case Engine::Sqlite:
        if (address.path.empty()) {
            error = "no SQLite file named";
            return nullptr;
        }
        return std::unique_ptr<SqlStore>(new SqliteStore(address.path));
    case Engine::Postgresql:
        return std::unique_ptr<SqlStore>(new PostgresStore(address));
    case Engine::Mysql:
        break;
    }
    return std::unique_ptr<SqlStore>(new MysqlStore(address));
}
