/*
 * Runs a throwaway PostgreSQL or MariaDB server on a loopback port, with its data in a temporary
 * directory and a small items table to look up. The first Start makes the data directory, launches
 * the server, waits until it answers and then creates the shop account, the database and the
 * table; a later Start launches it again on the same data and port. Statements run over a fresh
 * administrator connection each, except in Lock, whose open transaction stays in holder until
 * Unlock. Failures come back as false, as text in error, or both.
 */
#include "tests/support/SqlServer.h"

#include "tests/support/Kestrel.h"
#include "tests/support/Tcp.h"

#include <libpq-fe.h>
#include <mysql.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char* const pgBin = "/usr/lib/postgresql/15/bin";
const char* const mariadbd = "/usr/sbin/mariadbd";
const char* const installDb = "/usr/bin/mariadb-install-db";

// The items every engine's tests look up; prices as exact numerics, so that
// each engine writes them its own way ("0.9900", "0.99") before the bridge formats them.
const char* const itemsSql[] = {
    "CREATE TABLE items (code VARCHAR(64) PRIMARY KEY, description VARCHAR(200) NOT NULL, price NUMERIC(10,4) NOT NULL)",
    "INSERT INTO items VALUES ('4006381333931', 'Pencil HB', 0.99), ('5000112637922', 'Cola 0.5 l', 1.285), "
    "('7'';DROP TABLE items;--', 'Tricky', 1), ('slow', 'Slow item', 2.5)",
};

// The user the servers run as when the tests run as root (both refuse root).
bool ServerUser(uid_t& uid, gid_t& gid)
{
    // When the result is false, uid and gid are left as the caller set them, and RunAsServerUser
    // does not change the user.
    if (geteuid() != 0)
        return false;
    const passwd* nobody = getpwnam("nobody");
    if (!nobody)
        return false;
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
    return true;
}

void Pause() { poll(nullptr, 0, 20); }

}  // namespace

// The password has only letters, digits and hyphens, so it can stand unescaped in a quoted SQL
// string, a conninfo string and a URL.
SqlServer::SqlServer(Kind k) : kind(k), password("pw-" + std::to_string(getpid()) + "-Zq7") {}

SqlServer::~SqlServer()
{
    // The order matters. A stopped process does not act on the signal that Stop sends, and Stop
    // would wait for it without end; Unlock also needs a server that can answer its COMMIT. The
    // directory goes last, when the server no longer uses it.
    Freeze(false);
    Unlock();
    Stop();
    std::error_code ignored;
    if (!dir.empty() && !std::getenv("KESTREL_KEEP_TEST_DIRS"))
        std::filesystem::remove_all(dir, ignored);
}

// An empty string means that nothing is missing. For PostgreSQL only initdb is looked for, for
// MariaDB both the server and its installer.
std::string SqlServer::Missing(Kind kind)
{
    if (kind == Postgresql)
        return access((std::string(pgBin) + "/initdb").c_str(), X_OK) == 0
                   ? std::string()
                   : "PostgreSQL 15's server is not installed (package postgresql-15; ./test.sh installs it)";
    return access(mariadbd, X_OK) == 0 && access(installDb, X_OK) == 0
               ? std::string()
               : "MariaDB's server is not installed (package mariadb-server; ./test.sh installs it)";
}

pid_t SqlServer::RunAsServerUser(const std::vector<std::string>& argv, const std::string& output)
{
    uid_t uid = 0;
    gid_t gid = 0;
    const bool drop = ServerUser(uid, gid);
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);  // a signal to the tests' group does not reach it
        // Opened before the user changes, so the file need not be writable for the server's user.
        // Appending keeps the text of earlier launches, which Start skips by length.
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out, 1);
        dup2(out, 2);
        // The user is changed last, since after setuid the process may no longer change its
        // groups. Exit code 126 stands for a failure here, 127 for a failed execv.
        if (drop && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
            _exit(126);
        // Has to follow setgid and setuid, because Linux clears this setting when the effective
        // ids change. It is bound to the thread that forked: if Start is called on a thread that
        // ends early, the server is killed with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // a test that dies takes its server with it
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

bool SqlServer::Make()
{
    const char* root = std::getenv("KESTREL_TEST_ROOT");
    std::string pattern = std::string(root && *root ? root : "/tmp") + "/sql.XXXXXX";
    if (!mkdtemp(&pattern[0])) {
        error = "cannot make a temporary directory";
        return false;
    }
    // Set as soon as the directory exists, so that the destructor removes it even when a later
    // step fails.
    dir = pattern;
    uid_t uid = 0;
    gid_t gid = 0;
    // mkdtemp makes the directory with mode 0700, so a server running as another user could not
    // enter it without owning it.
    if (ServerUser(uid, gid) && chown(dir.c_str(), uid, gid) != 0) {
        error = "cannot give " + dir + " to the server's user";
        return false;
    }
    port = FreeLoopbackPort();
    if (!tlsCert.empty()) {
        // The server's own copies, its user's only (PostgreSQL insists on that for the key).
        for (const auto& file : {std::make_pair(tlsCert, dir + "/tls.crt"), std::make_pair(tlsKey, dir + "/tls.key")}) {
            WriteFile(file.second, ReadFile(file.first));
            if (chmod(file.second.c_str(), 0600) != 0 || (geteuid() == 0 && chown(file.second.c_str(), uid, gid) != 0)) {
                error = "cannot give " + file.second + " to the server's user";
                return false;
            }
        }
    }
    std::vector<std::string> init;
    if (kind == Postgresql) {
        WriteFile(dir + "/pwfile", password + "\n");
        if (chown((dir + "/pwfile").c_str(), uid, gid) != 0) {
            error = "cannot give " + dir + "/pwfile to the server's user: " + std::strerror(errno);
            return false;
        }
        // The password file sets the password of the postgres superuser, the same one that shop
        // gets later. With scram-sha-256 for all connections, PostgresAdmin and Psql have to send
        // it. Data that is thrown away after the test needs no sync to disk.
        init = {std::string(pgBin) + "/initdb", "-D", dir + "/data", "-U", "postgres", "--auth=scram-sha-256",
                "--pwfile=" + dir + "/pwfile", "-E", "UTF8", "--no-sync", "--no-instructions"};
    } else {
        // A temporary folder of its own: servers made side by side would share /tmp's names.
        mkdir((dir + "/tmp").c_str(), 0700);
        if (chown((dir + "/tmp").c_str(), uid, gid) != 0) {
            error = "cannot give " + dir + "/tmp to the server's user: " + std::strerror(errno);
            return false;
        }
        // The "normal" method gives root an account without a password, which is how MariadbAdmin
        // logs in over the socket.
        init = {installDb, "--no-defaults", "--datadir=" + dir + "/data", "--tmpdir=" + dir + "/tmp",
                "--auth-root-authentication-method=normal", "--skip-test-db", "--skip-name-resolve"};
    }
    const pid_t pid = RunAsServerUser(init, dir + "/init.log");
    int status = 0;
    waitpid(pid, &status, 0);
    // An installer killed by a signal has no exit code to read, so it is ruled out first and
    // counts as a failure.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "making the database failed: " + ReadFile(dir + "/init.log");
        return false;
    }
    return true;
}

bool SqlServer::Start()
{
    if (!made && !Make())
        return false;
    // A port can be lost between its release and the server's bind to a
    // program outside the tests: a new server moves to another port; one
    // started again must keep its port (the bridge has its address), so it
    // waits for the port to be free.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        // Every try appends to the same log. Its length now marks where this try's text begins;
        // otherwise an old "Address already in use" would make a different failure look like a
        // lost port.
        const size_t logged = ReadFile(dir + "/server.log").size();
        // A port held since Stop has to be let go before the server can bind it; doing so right
        // before the launch keeps the gap short.
        ReleaseHeldPort(port);
        server = RunAsServerUser(ServerCommand(), dir + "/server.log");
        if (WaitReady(30000))
            break;
        const std::string log = ReadFile(dir + "/server.log").substr(logged);
        // Only a lost port is worth another try. Any other failure ends Start at once with this
        // try's part of the log, and so does a lost port once the 30 seconds are over.
        if (log.find("Address already in use") == std::string::npos || std::chrono::steady_clock::now() > deadline) {
            error = "the server did not start: " + log;
            return false;
        }
        std::fprintf(stderr, "the test's SQL server could not bind port %d; %s\n", port,
                     made ? "waiting for it to be free" : "moving to another");
        if (made)
            poll(nullptr, 0, 100);
        else
            port = FreeLoopbackPort();
    }
    if (!made) {
        made = true;
        const std::string quoted = "'" + password + "'";
        std::vector<std::string> setup;
        if (kind == Postgresql)
            setup = {"CREATE ROLE shop LOGIN PASSWORD " + quoted, "CREATE DATABASE shopdb OWNER shop"};
        else
            setup = {"CREATE USER 'shop'@'127.0.0.1' IDENTIFIED BY " + quoted, "CREATE DATABASE shopdb",
                     "GRANT ALL ON shopdb.* TO 'shop'@'127.0.0.1'"};
        // false connects outside shopdb, which does not exist until this list has run. Each
        // statement is sent by itself: PostgreSQL refuses CREATE DATABASE in a transaction, and
        // several statements in one PQexec form one.
        for (const std::string& sql : setup)
            Run(sql, false);
        for (const char* sql : itemsSql)
            Run(sql, true);
        // The administrator created the table, and owning the database gives shop no right to it
        // in PostgreSQL. In MariaDB the GRANT on shopdb.* covers it.
        if (kind == Postgresql)
            Run("ALTER TABLE items OWNER TO shop", true);
        // Run reports a failure only by adding to error, so this one test covers all the
        // statements above.
        if (!error.empty())
            return false;
    }
    return true;
}

// To be called before the first Start: Make copies the files into the server's directory, and
// ServerCommand names those copies whenever tlsCert is set.
void SqlServer::UseTls(const std::string& certFile, const std::string& keyFile)
{
    tlsCert = certFile;
    tlsKey = keyFile;
}

// Takes effect at the next launch, when ServerCommand puts the settings on the command line.
void SqlServer::Set(const std::string& name, const std::string& value)
{
    settings.push_back(name + "=" + value);
}

std::string SqlServer::AdminConninfo() const
{
    return "host=127.0.0.1 port=" + std::to_string(port) + " dbname=shopdb user=postgres password=" + password;
}

// For PostgreSQL only: runs a script file as the superuser in shopdb and waits for it to end. A
// failure leaves psql's output in error.
bool SqlServer::Psql(const std::string& script, const std::vector<std::pair<std::string, std::string>>& variables)
{
    const std::string output = dir + "/psql.out";
    // -X keeps a personal psqlrc out of the run. Without ON_ERROR_STOP psql would go on after a
    // failed statement and still exit with 0, and the check below would see success.
    std::vector<std::string> argv{"/usr/bin/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p",
                                  std::to_string(port), "-U", "postgres", "-d", "shopdb", "-f", script};
    // The pair ("n", "5") becomes -v n=5, which the script can read as :n.
    for (const auto& variable : variables)
        argv.insert(argv.end(), {"-v", variable.first + "=" + variable.second});
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out, 1);
        dup2(out, 2);
        // Set in the child only: the password stays off the command line and the tests' own
        // environment is unchanged.
        setenv("PGPASSWORD", password.c_str(), 1);
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return true;
    error = "psql -f " + script + ": " + ReadFile(output);
    return false;
}

// Built anew for each launch, so it takes in a port that Start has moved to and settings added
// since the last one.
std::vector<std::string> SqlServer::ServerCommand() const
{
    std::vector<std::string> command;
    if (kind == Postgresql)
        command = {std::string(pgBin) + "/postgres", "-D", dir + "/data", "-p", std::to_string(port), "-k", dir,
                   "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off", "-c", "synchronous_commit=off",
                   "-c", "full_page_writes=off", "-c", "max_connections=200", "-c", "shared_buffers=16MB"};
    else
        command = {mariadbd, "--no-defaults", "--datadir=" + dir + "/data", "--tmpdir=" + dir + "/tmp",
                   "--socket=" + dir + "/sock", "--port=" + std::to_string(port), "--bind-address=127.0.0.1",
                   "--skip-name-resolve", "--skip-log-bin", "--innodb-buffer-pool-size=16M", "--max-connections=200",
                   "--pid-file=" + dir + "/server.pid"};
    // PostgreSQL uses the last value given for a setting, so these win over the fixed ones above:
    // Set("fsync", "on") undoes fsync=off.
    for (const std::string& setting : settings)
        command.insert(command.end(), {"-c", setting});
    if (!tlsCert.empty() && kind == Postgresql)
        command.insert(command.end(), {"-c", "ssl=on", "-c", "ssl_cert_file=" + dir + "/tls.crt", "-c",
                                       "ssl_key_file=" + dir + "/tls.key"});
    else if (!tlsCert.empty())
        command.insert(command.end(), {"--ssl-cert=" + dir + "/tls.crt", "--ssl-key=" + dir + "/tls.key"});
    return command;
}

bool SqlServer::WaitReady(int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        // With WNOHANG the pid comes back only once the server has ended, which also reaps it.
        // Setting server to -1 keeps Stop and Freeze from signalling a process that has since been
        // given the same pid.
        if (waitpid(server, nullptr, WNOHANG) == server) {
            server = -1;
            return false;
        }
        if (kind == Postgresql) {
            const std::string p = std::to_string(port);
            const char* keys[] = {"host", "port", "dbname", "connect_timeout", nullptr};
            const char* values[] = {"127.0.0.1", p.c_str(), "postgres", "2", nullptr};
            // A ping needs no valid login, so no user or password is passed. A server that is
            // still starting up refuses it and is asked again after the pause. For MariaDB, a real
            // login over the socket is the test.
            if (PQpingParams(keys, values, 0) == PQPING_OK)
                return true;
        } else if (MYSQL* connection = MariadbAdmin(false)) {
            mysql_close(connection);
            return true;
        }
        Pause();
    }
    return false;
}

void SqlServer::Stop()
{
    if (server <= 0)
        return;
    // On SIGTERM PostgreSQL would wait for its clients to leave by themselves, which a bridge that
    // stays connected may never do; SIGINT ends their sessions.
    kill(server, kind == Postgresql ? SIGINT : SIGTERM);  // PostgreSQL's fast shutdown
    waitpid(server, nullptr, 0);
    server = -1;
    HoldPort(port);  // kept from other programs until it starts again, where it can be
}

namespace {

// Whether every thread of process pid is stopped (or gone). A stop signal is
// only sent by kill(): a thread running on another core goes on for a moment.
bool AllThreadsStopped(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* const folder = opendir(tasks.c_str());
    // No folder means that the process is gone, which counts as stopped.
    if (!folder)
        return true;
    bool stopped = true;
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string stat = ReadFile(tasks + "/" + entry->d_name + "/stat");
        // The search runs from the end because a name may itself contain ") ". In "12 (a) b) T 1"
        // the last match is the one before T; the fields after it are numbers.
        const auto after = stat.rfind(") ");  // the state follows the name in parentheses
        // T is a thread stopped by a signal, t one stopped by a tracer. A thread that ended after
        // it was listed has no state to read and does not count as running.
        if (after != std::string::npos && after + 2 < stat.size() && stat[after + 2] != 'T' && stat[after + 2] != 't')
            stopped = false;
    }
    closedir(folder);
    return stopped;
}

}  // namespace

// Does nothing without a server. Thawing one that was never frozen is harmless, since SIGCONT does
// not disturb a running process, so the destructor thaws without asking.
void SqlServer::Freeze(bool on)
{
    if (server <= 0)
        return;
    // The server first, so that it starts no one new; then its children
    // (PostgreSQL's backends, each in a session of its own).
    std::vector<pid_t> frozen{server};
    kill(server, on ? SIGSTOP : SIGCONT);
    for (const ProcessInfo& process : Processes())
        if (process.parent == server) {
            kill(process.pid, on ? SIGSTOP : SIGCONT);
            frozen.push_back(process.pid);
        }
    // Frozen only once every thread has stopped: a request sent after this
    // returns is not answered.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Nothing is waited for when thawing, as on is false. When freezing, all the processes share
    // the 5 seconds.
    for (const pid_t pid : frozen)
        while (on && !AllThreadsStopped(pid) && std::chrono::steady_clock::now() < deadline)
            usleep(1000);
}

std::string SqlServer::Query(const std::string& sql) { return Run(sql, true); }

PGconn* SqlServer::PostgresAdmin(bool inShopDatabase) const
{
    const std::string p = std::to_string(port);
    const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
    const char* values[] = {"127.0.0.1", p.c_str(), inShopDatabase ? "shopdb" : "postgres", "postgres",
                            password.c_str(), nullptr};
    // libpq returns a connection object even when connecting failed, so the caller must pass it to
    // PQfinish in either case. PQexec on such an object fails too, and Run then reports the
    // connection's message.
    return PQconnectdbParams(keys, values, 0);
}

MYSQL* SqlServer::MariadbAdmin(bool inShopDatabase) const
{
    MYSQL* connection = mysql_init(nullptr);
    // The host name "localhost" together with a socket path makes the client use the Unix socket.
    // On failure the handle is still there and must be closed, and the caller gets null.
    if (mysql_real_connect(connection, "localhost", "root", nullptr, inShopDatabase ? "shopdb" : nullptr, 0,
                           (dir + "/sock").c_str(), 0))
        return connection;
    mysql_close(connection);
    return nullptr;
}

// Returns the rows as text, with a tab between columns and a newline after each row: two rows of
// two columns give "a\t1\nb\t2\n". A statement without rows gives an empty string, and a failed
// one also adds to error. items selects shopdb; without it the connection is made outside that
// database.
std::string SqlServer::Run(const std::string& sql, bool items)
{
    std::string rows;
    if (kind == Postgresql) {
        PGconn* connection = PostgresAdmin(items);
        PGresult* result = PQexec(connection, sql.c_str());
        const auto status = PQresultStatus(result);
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
            error += "PostgreSQL: " + sql + ": " + PQerrorMessage(connection);
        for (int r = 0; status == PGRES_TUPLES_OK && r < PQntuples(result); ++r) {
            for (int c = 0; c < PQnfields(result); ++c)
                rows += (c ? "\t" : "") + std::string(PQgetvalue(result, r, c));
            rows += "\n";
        }
        PQclear(result);
        PQfinish(connection);
    } else {
        MYSQL* connection = MariadbAdmin(items);
        if (!connection) {
            error += "MariaDB: " + sql + ": cannot connect";
        } else if (mysql_query(connection, sql.c_str()) != 0) {
            error += "MariaDB: " + sql + ": " + mysql_error(connection);
        } else if (MYSQL_RES* result = mysql_store_result(connection)) {
            while (MYSQL_ROW row = mysql_fetch_row(result)) {
                // A null value becomes an empty column, just as PQgetvalue gives an empty string
                // for one.
                for (unsigned int c = 0; c < mysql_num_fields(result); ++c)
                    rows += (c ? "\t" : "") + std::string(row[c] ? row[c] : "");
                rows += "\n";
            }
            mysql_free_result(result);
        }
        if (connection)
            mysql_close(connection);
    }
    return rows;
}

// Locks one item's row in a transaction that stays open, so that others who want to lock or change
// the row must wait. holder has room for one connection: call Unlock before locking again.
bool SqlServer::Lock(const std::string& code)
{
    const std::string sql = "SELECT code FROM items WHERE code = '" + code + "' FOR UPDATE";
    if (kind == Postgresql) {
        PGconn* connection = PostgresAdmin(true);
        // Kept before the outcome is known, so that Unlock closes the connection even if this
        // returns false.
        holder = connection;
        PQclear(PQexec(connection, "BEGIN"));
        PGresult* result = PQexec(connection, sql.c_str());
        // A code that is not in the table locks nothing although the query succeeds, so exactly
        // one row is required.
        const bool locked = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1;
        PQclear(result);
        return locked;
    }
    MYSQL* connection = MariadbAdmin(true);
    holder = connection;
    if (!connection || mysql_query(connection, "BEGIN") != 0 || mysql_query(connection, sql.c_str()) != 0)
        return false;
    MYSQL_RES* result = mysql_store_result(connection);
    const bool locked = result && mysql_num_rows(result) == 1;
    mysql_free_result(result);
    return locked;
}

bool SqlServer::WaitForLockWaiter(int ms)
{
    // The MariaDB pattern also matches this query's own text, which contains "FROM items". It is
    // left out by command = 'Execute', which stands for prepared statements, while Run sends a
    // plain query.
    const std::string sql = kind == Postgresql
                                ? "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
                                // A lookup by primary key may wait for the row while it is planned,
                                // before InnoDB lists it as waiting: any lookup under way counts.
                                : "SELECT count(*) FROM information_schema.processlist WHERE command = 'Execute' "
                                  "AND info LIKE 'SELECT%FROM items%'";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        // Run ends each row with a newline, so a count of zero reads "0\n".
        if (Run(sql, true) != "0\n")
            return true;
        Pause();
    }
    return false;
}

// May be called with no lock held, as the destructor does. holder does not tell which engine's
// connection it is, so kind decides how to cast and close it.
void SqlServer::Unlock()
{
    if (!holder)
        return;
    if (kind == Postgresql) {
        PQclear(PQexec(static_cast<PGconn*>(holder), "COMMIT"));
        PQfinish(static_cast<PGconn*>(holder));
    } else {
        mysql_query(static_cast<MYSQL*>(holder), "COMMIT");
        mysql_close(static_cast<MYSQL*>(holder));
    }
    holder = nullptr;
}

// Ask for the URL after the first Start has returned, as until then the server may still move to
// another port.
std::string SqlServer::Url() const
{
    return std::string(kind == Postgresql ? "postgresql" : "mysql") + "://shop@127.0.0.1:" + std::to_string(port) + "/shopdb";
}

std::string SqlServer::UrlWithPassword() const
{
    return std::string(kind == Postgresql ? "postgresql" : "mysql") + "://shop:" + password + "@127.0.0.1:" +
           std::to_string(port) + "/shopdb";
}
