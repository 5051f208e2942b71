// PostgreSQL, through libpq: the lookups on a non-blocking connection
// waited on until their deadline, the bridge's table on a blocking one
// whose calls the server and the keep-alives bound.
#include "pricedb/Engines.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

class PostgresDatabase final : public ServerDatabase {
public:
    using ServerDatabase::ServerDatabase;
    ~PostgresDatabase() override { Close(); }
    Engine Kind() const override { return Engine::Postgresql; }
    bool IsOpen() const override { return connection != nullptr; }
    void Close() override
    {
        if (connection)
            PQfinish(connection);
        connection = nullptr;
    }

    // ------------------------------------------------------------ lookups

    LookupResult Find(const LookupKey& key, int ms) override
    {
        LookupResult result;
        const auto deadline = SqlClock::now() + std::chrono::milliseconds(ms);
        if (!SendLookup(key) || !Wait(deadline, lookup->lookupMs, result.error)) {
            if (result.error.empty())
                result.error = Failure();
            Close();
            return result;
        }
        PGresult* answer = PQgetResult(connection);
        Read(answer, result);
        PQclear(answer);
        Drain();
        Check();
        return result;
    }

    // The lookups sent together in one pipeline and one sync: the server is
    // waited for once, not once each. A lookup that fails (the server ended
    // it for its time) makes the server skip the rest up to the sync; those
    // are run again one by one in the time left.
    std::vector<LookupResult> FindMany(const std::vector<LookupKey>& keys, int ms) override
    {
        if (keys.size() < 2 || !connection || !PQenterPipelineMode(connection))
            return SqlConnection::FindMany(keys, ms);
        const auto deadline = SqlClock::now() + std::chrono::milliseconds(ms);
        std::vector<LookupResult> results(keys.size());
        std::vector<bool> skipped(keys.size(), false);
        const auto fail = [&](size_t from, const std::string& why) {
            for (size_t i = from; i < keys.size(); ++i)
                results[i].error = why.empty() ? Failure() : why;
            Close();
            return results;
        };
        for (const LookupKey& key : keys)
            if (!SendLookup(key))
                return fail(0, std::string());
        std::string error;
        if (!PQpipelineSync(connection))
            return fail(0, std::string());
        for (size_t i = 0; i < keys.size(); ++i) {
            if (!Wait(deadline, lookup->lookupMs, error))
                return fail(i, error);
            PGresult* answer = PQgetResult(connection);
            skipped[i] = PQresultStatus(answer) == PGRES_PIPELINE_ABORTED;
            if (!skipped[i])
                Read(answer, results[i]);
            PQclear(answer);
            // Each lookup's results end with a null.
            if (!Wait(deadline, lookup->lookupMs, error))
                return fail(i + 1, error);
            while (PGresult* rest = PQgetResult(connection))
                PQclear(rest);
        }
        if (!Wait(deadline, lookup->lookupMs, error))
            return fail(keys.size(), error);
        PGresult* sync = PQgetResult(connection);
        const bool synced = PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
        PQclear(sync);
        if (!synced || !PQexitPipelineMode(connection))
            return fail(keys.size(), std::string());
        for (size_t i = 0; i < keys.size() && connection; ++i)
            if (skipped[i])
                results[i] = Find(keys[i], std::max(MsLeft(deadline), 1));
        Check();
        return results;
    }

    std::vector<std::string> Columns() const override { return columns; }

    // ------------------------------------------------------------ the bridge's table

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
            error = Failure();
            Check();
            return false;
        }
        PQsetSingleRowMode(connection);  // row by row, never the whole result in memory
        bool fine = true;
        Row columns_;
        while (PGresult* result = PQgetResult(connection)) {
            const ExecStatusType status = PQresultStatus(result);
            if (status == PGRES_SINGLE_TUPLE) {
                columns_.resize(static_cast<size_t>(PQnfields(result)));
                for (int c = 0; c < PQnfields(result); ++c)
                    columns_[static_cast<size_t>(c)] = Text(result, c);
                row(columns_);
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

    // Connects within the deadline, with what each use wants of the session:
    // a lookup is ended by the server a little before the bridge gives it
    // up; a statement on the bridge's table after a minute, and a server
    // that goes silent ends a call after the time-out (or 2 s), not never.
    // Only warnings and worse come back: a NOTICE ("relation ... already
    // exists, skipping") is no news for the log.
    bool Connect(SqlClock::time_point deadline, int ms, std::string& error) override
    {
        const int statementMs = lookup ? ServerLimitMs(lookup->lookupMs) : 60000;
        std::vector<std::pair<std::string, std::string>> session = {
            {"dbname", address.dbname},
            {"application_name", "kestrel-pricedb"},
            {"options", "-c statement_timeout=" + std::to_string(statementMs) + " -c client_min_messages=warning"}};
        if (!lookup) {
            session.emplace_back("connect_timeout", std::to_string(std::max(2, (ms + 999) / 1000)));
            session.emplace_back("tcp_user_timeout", std::to_string(std::max(ms, 2000)));
            session.emplace_back("keepalives_idle", "10");
        }
        const PostgresKeywords keywords(address, session);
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
        return true;
    }

    // The lookup prepared (non-blocking from here on) and its columns known.
    bool Prepare(SqlClock::time_point deadline, int ms, std::string& error) override
    {
        PQsetnonblocking(connection, 1);
        if (!PQsendPrepare(connection, "lookup", lookup->sql.c_str(), static_cast<int>(lookup->names.size()), nullptr) ||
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

    // The connection's last error, without the password.
    std::string Failure() const
    {
        return Redact(Trim(connection ? PQerrorMessage(connection) : "no connection"), address.password);
    }

    // The prepared lookup sent with key's values (not waited for).
    bool SendLookup(const LookupKey& key)
    {
        std::vector<const char*> values;
        for (size_t i = 0; i < lookup->names.size(); ++i)
            values.push_back(lookup->Value(key, i).c_str());
        return PQsendQueryPrepared(connection, "lookup", static_cast<int>(values.size()), values.data(), nullptr,
                                   nullptr, 0) != 0;
    }

    // One lookup's result as the bridge takes it.
    void Read(PGresult* answer, LookupResult& result)
    {
        if (PQresultStatus(answer) == PGRES_TUPLES_OK) {
            if (PQntuples(answer) == 0) {
                result.outcome = LookupResult::NotFound;
            } else {
                result.outcome = LookupResult::Found;
                for (int c = 0; c < PQnfields(answer); ++c)
                    result.row.emplace_back(PQfname(answer, c), std::string(PQgetvalue(answer, 0, c),
                                                                            static_cast<size_t>(PQgetlength(answer, 0, c))));
            }
            return;
        }
        const char* state = PQresultErrorField(answer, PG_DIAG_SQLSTATE);
        result.error = state && std::strcmp(state, "57014") == 0
                           ? TookTooLong(lookup->lookupMs)
                           : Trim(answer ? PQresultErrorMessage(answer) : PQerrorMessage(connection));
    }

    // Waits until a whole result is there. The server ends a slow lookup
    // itself (statement_timeout, a little sooner); past the deadline the
    // server or the network is silent, and the connection is given up.
    bool Wait(SqlClock::time_point deadline, int ms, std::string& error)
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

    // A connection that broke is closed, so that the next call opens a new one.
    void Check()
    {
        if (connection && PQstatus(connection) != CONNECTION_OK)
            Close();
    }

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
        error = result ? Trim(PQresultErrorMessage(result)) : connection ? Failure() : "not open";
        return false;
    }

    PGconn* connection = nullptr;
    std::vector<std::string> columns;   // the lookup's
    std::string lastState;              // the SQLSTATE of the last result taken ("" when none)
};

}  // namespace

std::unique_ptr<SqlConnection> PostgresLookups(const DatabaseAddress& address, BoundLookup lookup)
{
    return std::unique_ptr<SqlConnection>(new PostgresDatabase(address, std::move(lookup)));
}

std::unique_ptr<SqlStore> PostgresTable(const DatabaseAddress& address)
{
    return std::unique_ptr<SqlStore>(new PostgresDatabase(address, std::nullopt));
}
