// Throw-away SQL servers for the bridge's tests: a PostgreSQL cluster or a
// MariaDB server made in a temporary directory, listening on a free loopback
// port only, run as an unprivileged user, with the shop's items table
// filled. Stop and Start again keep the data.
#pragma once

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

class SqlServer {
public:
    enum Kind { Postgresql, Mariadb };
    explicit SqlServer(Kind kind);
    ~SqlServer();
    SqlServer(const SqlServer&) = delete;
    SqlServer& operator=(const SqlServer&) = delete;

    // Before the first Start: the server also speaks TLS, with this
    // certificate and key (PEM files; copied for the server's user).
    void UseTls(const std::string& certFile, const std::string& keyFile);
    // Before Start: a server setting (PostgreSQL's -c NAME=VALUE), e.g.
    // wal_level=logical for a server that publishes.
    void Set(const std::string& name, const std::string& value);

    // Why this machine cannot run the server; empty when it can.
    static std::string Missing(Kind kind);
    // Makes (the first time) and starts the server; false with the reason in Error().
    bool Start();
    // An orderly shutdown.
    void Stop();
    // Freezes or thaws the server's processes (SIGSTOP / SIGCONT).
    void Freeze(bool on);
    // Locks the item with this code for update in a transaction of its own,
    // until Unlock: lookups that share-lock it wait meanwhile.
    bool Lock(const std::string& code);
    void Unlock();
    // Waits until a lookup waits for that lock (MariaDB: is under way; while
    // the lock is held it can only wait).
    bool WaitForLockWaiter(int ms = 10000);
    // Runs sql as the administrator; the rows' values, tab-separated, one row per line.
    std::string Query(const std::string& sql);
    // Runs an SQL script with psql as the administrator, in the shop's
    // database, stopping at its first error, with psql variables (-v
    // NAME=VALUE); false with psql's output in Error().
    bool Psql(const std::string& script, const std::vector<std::pair<std::string, std::string>>& variables = {});
    // A libpq connection string of the administrator's, password included
    // (for a subscription of another test server's).
    std::string AdminConninfo() const;

    // The bridge's address of the items database, without the password.
    std::string Url() const;
    std::string UrlWithPassword() const;
    const std::string& Password() const { return password; }
    const std::string& Error() const { return error; }
    int Port() const { return port; }

private:
    bool Make();
    bool WaitReady(int ms);
    std::vector<std::string> ServerCommand() const;
    std::string Run(const std::string& sql, bool inShopDatabase);
    // The administrator's connections; the MariaDB one is null when it cannot connect.
    struct pg_conn* PostgresAdmin(bool inShopDatabase) const;
    struct st_mysql* MariadbAdmin(bool inShopDatabase) const;
    pid_t RunAsServerUser(const std::vector<std::string>& argv, const std::string& output);

    Kind kind;
    std::string dir, error, password;
    std::string tlsCert, tlsKey;  // the copies in dir; empty: no TLS
    std::vector<std::string> settings;  // NAME=VALUE
    int port = 0;
    pid_t server = -1;
    bool made = false;
    void* holder = nullptr;  // the locking connection (PGconn or MYSQL)
};
