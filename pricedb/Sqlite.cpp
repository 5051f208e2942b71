// SQLite: the lookups in the shop's file, the bridge's own table in a file
// of its own or the same one.
#include "pricedb/Engines.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

namespace {

class SqliteDatabase final : public SqlConnection, public SqlStore {
public:
    SqliteDatabase(std::string file, std::optional<BoundLookup> bound) : path(std::move(file)), lookup(std::move(bound))
    {
    }
    ~SqliteDatabase() override { Close(); }
    Engine Kind() const override { return Engine::Sqlite; }

    // The lookups take the shop's file as it is (never made here) and
    // prepare the query; the bridge's table may be in a file made for it,
    // in WAL mode, so that reports read while the bridge writes.
    bool Open(int ms, std::string& error) override
    {
        queryRefused = false;
        Close();
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (lookup ? 0 : SQLITE_OPEN_CREATE);
        if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
            error = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
            Close();
            return false;
        }
        if (lookup) {
            sqlite3_busy_timeout(db, ms);
            if (sqlite3_prepare_v2(db, lookup->sql.c_str(), -1, &statement, nullptr) != SQLITE_OK || !statement) {
                error = std::string("the query does not work here: ") + sqlite3_errmsg(db);
                queryRefused = sqlite3_errcode(db) == SQLITE_ERROR;  // not a busy or broken file
                Close();
                return false;
            }
            return true;
        }
        sqlite3_busy_timeout(db, std::max(ms, 1000));
        sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        // The file opened: one removed or replaced later is noticed, not written on unseen.
        struct stat info {};
        opened = stat(path.c_str(), &info) == 0;
        device = info.st_dev;
        inode = info.st_ino;
        return true;
    }
    bool IsOpen() const override { return lookup ? statement != nullptr : db != nullptr; }
    void Close() override
    {
        sqlite3_finalize(statement);
        statement = nullptr;
        sqlite3_close(db);
        db = nullptr;
    }

    // ------------------------------------------------------------ lookups

    LookupResult Find(const LookupKey& key, int ms) override
    {
        LookupResult result;
        deadline = SqlClock::now() + std::chrono::milliseconds(ms);
        sqlite3_progress_handler(db, 1000, [](void* self) {
            return SqlClock::now() > static_cast<SqliteDatabase*>(self)->deadline ? 1 : 0;
        }, this);
        for (size_t i = 0; i < lookup->names.size(); ++i) {
            const std::string& value = lookup->Value(key, i);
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
            result.error = step == SQLITE_INTERRUPT ? TookTooLong(lookup->lookupMs) : std::string(sqlite3_errmsg(db));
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

    // ------------------------------------------------------------ the bridge's table

    bool Execute(const std::string& sql, const std::vector<Value>& values, std::string& error,
                 uint64_t* changed) override
    {
        sqlite3_stmt* prepared = Prepare(sql, error);
        if (!prepared)
            return false;
        const bool fine = Run(prepared, values, nullptr, error);
        sqlite3_finalize(prepared);
        if (fine && changed)
            *changed = static_cast<uint64_t>(sqlite3_changes(db));
        return fine;
    }

    bool ExecuteBatch(const std::string& sql, const std::vector<std::vector<Value>>& rows, std::string& error) override
    {
        if (!SameFile(error))
            return false;
        if (!SqliteExec(db, "BEGIN IMMEDIATE", error)) {
            if (Busy())
                Close();
            return false;
        }
        sqlite3_stmt* prepared = Prepare(sql, error);
        bool fine = prepared != nullptr;
        for (size_t i = 0; fine && i < rows.size(); ++i)
            fine = Run(prepared, rows[i], nullptr, error);
        sqlite3_finalize(prepared);
        std::string ignored;
        if (fine && SqliteExec(db, "COMMIT", error))
            return true;
        const bool busy = Busy();
        SqliteExec(db, "ROLLBACK", ignored);
        if (busy)
            Close();
        return false;
    }

    bool Select(const std::string& sql, const std::vector<Value>& values, const std::function<void(const Row&)>& row,
                std::string& error) override
    {
        sqlite3_stmt* prepared = Prepare(sql, error);
        if (!prepared)
            return false;
        const bool fine = Run(prepared, values, &row, error);
        sqlite3_finalize(prepared);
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

    // Another process holds the file (SQLITE_BUSY, SQLITE_LOCKED): the table
    // is away for now, not refusing what was asked, so it is closed and tried
    // again later.
    bool Busy() const
    {
        const int code = db ? (sqlite3_errcode(db) & 0xFF) : SQLITE_OK;
        return code == SQLITE_BUSY || code == SQLITE_LOCKED;
    }

    sqlite3_stmt* Prepare(const std::string& sql, std::string& error)
    {
        sqlite3_stmt* prepared = nullptr;
        if (!db) {
            error = "not open";
            return nullptr;
        }
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &prepared, nullptr) != SQLITE_OK) {
            error = sqlite3_errmsg(db);
            sqlite3_finalize(prepared);
            return nullptr;
        }
        return prepared;
    }

    // Every value is bound as text: the bytes as they are, compared alike.
    bool Run(sqlite3_stmt* prepared, const std::vector<Value>& values, const std::function<void(const Row&)>* row,
             std::string& error)
    {
        for (size_t i = 0; i < values.size(); ++i)
            sqlite3_bind_text(prepared, static_cast<int>(i + 1), values[i].bytes.data(),
                              static_cast<int>(values[i].bytes.size()), SQLITE_TRANSIENT);
        int step;
        Row columns;
        while ((step = sqlite3_step(prepared)) == SQLITE_ROW) {
            if (!row)
                continue;
            columns.resize(static_cast<size_t>(sqlite3_column_count(prepared)));
            for (int c = 0; c < sqlite3_column_count(prepared); ++c) {
                const void* bytes = sqlite3_column_blob(prepared, c);
                columns[static_cast<size_t>(c)].assign(static_cast<const char*>(bytes ? bytes : ""),
                                                       static_cast<size_t>(sqlite3_column_bytes(prepared, c)));
            }
            (*row)(columns);
        }
        sqlite3_reset(prepared);
        sqlite3_clear_bindings(prepared);
        if (step != SQLITE_DONE) {
            error = sqlite3_errmsg(db);
            return false;
        }
        return true;
    }

    std::string path;
    std::optional<BoundLookup> lookup;  // empty: made for the bridge's table
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;  // the lookup's
    SqlClock::time_point deadline;      // the running lookup's
    bool opened = false;                // the file's identity below is known
    dev_t device = 0;
    ino_t inode = 0;
};

}  // namespace

std::unique_ptr<SqlConnection> SqliteLookups(const std::string& path, BoundLookup lookup)
{
    return std::unique_ptr<SqlConnection>(new SqliteDatabase(path, std::move(lookup)));
}

std::unique_ptr<SqlStore> SqliteTable(const std::string& path)
{
    return std::unique_ptr<SqlStore>(new SqliteDatabase(path, std::nullopt));
}
