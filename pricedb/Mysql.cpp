// MariaDB and MySQL, through Connector/C: the lookups through its
// non-blocking interface, waited on until their deadline; the bridge's
// table through blocking calls bounded by the connection's read and write
// time-outs.
#include "pricedb/Engines.h"
#include "pricedb/MysqlOptions.h"
#include "pricedb/MysqlRow.h"

#include <errmsg.h>
#include <mysql.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {

class MysqlDatabase final : public ServerDatabase {
public:
    using ServerDatabase::ServerDatabase;
    ~MysqlDatabase() override { Close(); }
    Engine Kind() const override { return Engine::Mysql; }
    bool IsOpen() const override { return lookup ? statement != nullptr : connection != nullptr; }
    void Close() override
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

    // ------------------------------------------------------------ lookups

    LookupResult Find(const LookupKey& key, int ms) override
    {
        LookupResult result;
        const auto deadline = SqlClock::now() + std::chrono::milliseconds(ms);
        std::vector<MYSQL_BIND> parameters(lookup->names.size());
        std::vector<unsigned long> lengths(lookup->names.size());
        for (size_t i = 0; i < lookup->names.size(); ++i) {
            const std::string& value = lookup->Value(key, i);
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
            return Silent(result, lookup->lookupMs);
        if (done != 0)
            return Failed(result, deadline);
        const unsigned int count = mysql_stmt_field_count(statement);
        MysqlRow fetchedRow(count);
        if (!fetchedRow.Bind(statement))
            return Failed(result, deadline);
        int fetched = MYSQL_NO_DATA;
        if (count && !Await(deadline, [&] { return mysql_stmt_fetch_start(&fetched, statement); },
                            [&](int happened) { return mysql_stmt_fetch_cont(&fetched, statement, happened); }))
            return Silent(result, lookup->lookupMs);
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
        if (!Reset(deadline))
            Close();  // the answer stands; the connection does not
        return result;
    }

    std::vector<std::string> Columns() const override { return columns; }

    // ------------------------------------------------------------ the bridge's table

    bool Execute(const std::string& sql, const std::vector<Value>& values, std::string& error,
                 uint64_t* changed) override
    {
        MYSQL_STMT* prepared = PrepareStatement(sql, error);
        if (!prepared)
            return false;
        const bool fine = Run(prepared, values, error);
        if (fine && changed)
            *changed = mysql_stmt_affected_rows(prepared);
        mysql_stmt_close(prepared);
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
        MYSQL_STMT* prepared = PrepareStatement(sql, error);
        bool fine = prepared != nullptr;
        for (size_t i = 0; fine && i < rows.size(); ++i)
            fine = Run(prepared, rows[i], error);
        if (prepared)
            mysql_stmt_close(prepared);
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
        MYSQL_STMT* prepared = PrepareStatement(sql, error);
        if (!prepared)
            return false;
        bool fine = Run(prepared, values, error);
        const unsigned int count = fine ? mysql_stmt_field_count(prepared) : 0;
        MysqlRow fetchedRow(count);
        if (fine && !fetchedRow.Bind(prepared)) {
            error = mysql_stmt_error(prepared);
            fine = false;
        }
        Row columns_(count);
        while (fine && count) {
            const int fetched = mysql_stmt_fetch(prepared);
            if (fetched == MYSQL_NO_DATA)
                break;
            if (fetched != 0 && fetched != MYSQL_DATA_TRUNCATED) {
                error = mysql_stmt_error(prepared);
                fine = false;
                break;
            }
            for (unsigned int c = 0; c < count; ++c)
                fetchedRow.Take(prepared, c, columns_[c]);
            row(columns_);
        }
        mysql_stmt_close(prepared);
        Check(fine);
        return fine;
    }

private:
    // Connects within the deadline. The lookups' connection runs every call
    // that talks to the server through the non-blocking interface, waiting
    // on the socket until the deadline, so that a silent server is given up
    // to the millisecond; the table's is blocking, and a silent server ends
    // a call after its read or write time-out.
    bool Connect(SqlClock::time_point deadline, int ms, std::string& error) override
    {
        connection = mysql_init(nullptr);
        if (!connection) {
            error = "out of memory";
            return false;
        }
        const unsigned int seconds = static_cast<unsigned int>(std::max(lookup ? 1 : 2, (ms + 999) / 1000));
        mysql_options(connection, MYSQL_OPT_CONNECT_TIMEOUT, &seconds);  // for the lookups, a backstop only
        if (lookup) {
            mysql_options(connection, MYSQL_OPT_NONBLOCK, nullptr);
        } else {
            const unsigned int io = std::max(seconds, 10u);
            mysql_options(connection, MYSQL_OPT_READ_TIMEOUT, &io);
            mysql_options(connection, MYSQL_OPT_WRITE_TIMEOUT, &io);
        }
        const std::string socket = ApplyMysqlOptions(connection, address);
        const std::string host = address.host.empty() ? "localhost" : address.host;
        const char* const user = address.user.empty() ? nullptr : address.user.c_str();
        const char* const password = address.password.empty() ? nullptr : address.password.c_str();
        const char* const path = socket.empty() ? nullptr : socket.c_str();
        const unsigned int port = static_cast<unsigned int>(address.port);
        MYSQL* connected = nullptr;
        bool answered = true;
        if (lookup) {
            answered = Await(deadline, [&] {
                return mysql_real_connect_start(&connected, connection, host.c_str(), user, password,
                                                address.dbname.c_str(), port, path, 0);
            }, [&](int happened) { return mysql_real_connect_cont(&connected, connection, happened); });
        } else {
            connected = mysql_real_connect(connection, host.c_str(), user, password, address.dbname.c_str(), port, path, 0);
        }
        if (!answered || !connected) {
            error = answered ? Redact(mysql_error(connection), address.password) : Silent(ms);
            Close();
            return false;
        }
        return true;
    }

    // The server's limit on a lookup set, the lookup prepared and its columns known.
    bool Prepare(SqlClock::time_point deadline, int ms, std::string& error) override
    {
        // The server ends a lookup that runs too long itself, a little sooner.
        char limit[64];
        std::snprintf(limit, sizeof limit, "SET SESSION max_statement_time = %.3f",
                      ServerLimitMs(lookup->lookupMs) / 1000.0);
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
                return mysql_stmt_prepare_start(&done, statement, lookup->sql.c_str(), lookup->sql.size());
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

    // Runs one non-blocking call to its end: start() begins it, resume(what
    // happened) goes on; each returns what it waits for next, 0 when done.
    // False when the deadline comes first.
    template <typename Start, typename Resume>
    bool Await(SqlClock::time_point deadline, Start start, Resume resume)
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

    bool Reset(SqlClock::time_point deadline)
    {
        my_bool failed = 0;
        return Await(deadline, [&] { return mysql_stmt_reset_start(&failed, statement); },
                     [&](int happened) { return mysql_stmt_reset_cont(&failed, statement, happened); }) &&
               !failed;
    }

    LookupResult& Failed(LookupResult& result, SqlClock::time_point deadline)
    {
        const unsigned int code = mysql_stmt_errno(statement);
        result.outcome = LookupResult::Failed;
        result.error = code == 1969 ? TookTooLong(lookup->lookupMs) : std::string(mysql_stmt_error(statement));
        // The client's own errors (2000 and up) mean the connection is no good;
        // so does a server that went away after saying why.
        int pinged = 1;
        const auto pingBy = std::max(deadline, SqlClock::now() + std::chrono::milliseconds(200));
        if ((code >= 2000 && code < 3000) ||
            !Await(pingBy, [&] { return mysql_ping_start(&pinged, connection); },
                   [&](int happened) { return mysql_ping_cont(&pinged, connection, happened); }) ||
            pinged != 0 || !Reset(pingBy))
            Close();
        return result;
    }

    MYSQL_STMT* PrepareStatement(const std::string& sql, std::string& error)
    {
        if (!connection) {
            error = "not open";
            return nullptr;
        }
        MYSQL_STMT* prepared = mysql_stmt_init(connection);
        if (!prepared) {
            error = "out of memory";
            return nullptr;
        }
        if (mysql_stmt_prepare(prepared, sql.c_str(), sql.size()) != 0) {
            error = mysql_stmt_error(prepared);
            lastErrno = mysql_stmt_errno(prepared);
            mysql_stmt_close(prepared);
            Check(false);
            return nullptr;
        }
        return prepared;
    }

    bool Run(MYSQL_STMT* prepared, const std::vector<Value>& values, std::string& error)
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
        if ((!parameters.empty() && mysql_stmt_bind_param(prepared, parameters.data()) != 0) ||
            mysql_stmt_execute(prepared) != 0) {
            error = mysql_stmt_error(prepared);
            lastErrno = mysql_stmt_errno(prepared);
            return false;
        }
        lastErrno = 0;
        return true;
    }

    // After a call on the table: the client's own errors (2000 and up), or a
    // server that no longer answers a ping, mean the connection is no good.
    void Check(bool fine)
    {
        if (!connection || fine)
            return;
        const unsigned int code = lastErrno ? lastErrno : mysql_errno(connection);
        if ((code >= 2000 && code < 3000) || mysql_ping(connection) != 0)
            Close();
    }

    MYSQL* connection = nullptr;
    MYSQL_STMT* statement = nullptr;    // the lookup's
    std::vector<std::string> columns;   // the lookup's
    unsigned int lastErrno = 0;         // the table's last call
};

}  // namespace

std::unique_ptr<SqlConnection> MysqlLookups(const DatabaseAddress& address, BoundLookup lookup)
{
    return std::unique_ptr<SqlConnection>(new MysqlDatabase(address, std::move(lookup)));
}

std::unique_ptr<SqlStore> MysqlTable(const DatabaseAddress& address)
{
    return std::unique_ptr<SqlStore>(new MysqlDatabase(address, std::nullopt));
}
