// The price database bridge between a real kestrel and a real SQL database:
// an SQLite file, and PostgreSQL and MariaDB servers that the test makes and
// starts itself. Devices scan; the bridge looks the codes up with the
// configured query and the devices show what the templates make of the row.
#include "tests/support/Http.h"
#include "tests/support/KestrelTest.h"
#include "tests/support/SqlServer.h"
#include "tests/support/SqliteQuery.h"
#include "tests/support/TestCa.h"
#include "tests/support/Tool.h"
#include "tests/support/Within.h"
#include "pricedb/Audit.h"

#include <gtest/gtest.h>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <map>
#include <sys/resource.h>
#include <sys/stat.h>
#include <memory>
#include <unistd.h>

namespace {

enum class Kind { Sqlite, Postgresql, Mariadb };

std::string Name(Kind kind)
{
    return kind == Kind::Sqlite ? "SQLite" : kind == Kind::Postgresql ? "PostgreSQL" : "MariaDB";
}

// The same items the servers hold, in an SQLite file.
void MakeSqliteItems(const std::string& path)
{
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE items (code TEXT PRIMARY KEY, description TEXT NOT NULL, price NUMERIC NOT NULL);"
                 "INSERT INTO items VALUES ('4006381333931', 'Pencil HB', 0.99), ('5000112637922', 'Cola 0.5 l', 1.285),"
                 "('7'';DROP TABLE items;--', 'Tricky', 1), ('slow', 'Slow item', 2.5);",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

const std::string errorText = "<ESC>'00Please ask staff";
const std::string errorShown = "\x1b'00Please ask staff";

class BridgeTest : public KestrelTest, public ::testing::WithParamInterface<Kind> {
protected:
    void SetUp() override
    {
        if (GetParam() != Kind::Sqlite) {
            const auto kind = GetParam() == Kind::Postgresql ? SqlServer::Postgresql : SqlServer::Mariadb;
            const std::string missing = SqlServer::Missing(kind);
            if (!missing.empty())
                GTEST_SKIP() << missing;
            server.reset(new SqlServer(kind));
            ASSERT_TRUE(server->Start()) << server->Error();
        }
        Start();
        if (GetParam() == Kind::Sqlite)
            MakeSqliteItems(run->Dir() + "/items.db");
    }
    void TearDown() override
    {
        if (bridge && server) {
            // The password shows nowhere: not in the bridge's output, not in kestrel's files.
            EXPECT_EQ(bridge->Output().find(server->Password()), std::string::npos) << bridge->Output();
            EXPECT_EQ(run->Log().find(server->Password()), std::string::npos);
        }
        bridge.reset();
        KestrelTest::TearDown();
    }

    std::string Url() const { return server ? server->Url() : "sqlite:" + run->Dir() + "/items.db"; }
    // How the password reaches the bridge.
    enum Secret { InConfigFile, InEnvironment, OnCommandLine, InPasswordFile, InCredentials };
    void StartBridge(const std::vector<std::string>& options, Secret secret = InConfigFile)
    {
        std::vector<std::string> args{"--port", std::to_string(run->dbPort), "--lookup-timeout", "1000"};
        std::vector<std::pair<std::string, std::string>> env;
        const std::string config = run->Dir() + "/pricedb.conf";
        if (secret == OnCommandLine && server) {
            args.insert(args.end(), {"--database", server->UrlWithPassword()});
        } else if (secret == InEnvironment) {
            args.insert(args.end(), {"--database", Url()});
            if (server)
                env.emplace_back("KESTREL_PRICEDB_PASSWORD", server->Password());
        } else if (secret == InPasswordFile || secret == InCredentials) {
            // Readable by its owner only, as a service's secret is kept.
            const std::string folder = run->Dir() + "/credentials";
            mkdir(folder.c_str(), 0700);
            const std::string file = secret == InPasswordFile ? run->Dir() + "/pricedb.password" : folder + "/pricedb-password";
            WriteFile(file, (server ? server->Password() : std::string("none")) + "\n");
            chmod(file.c_str(), 0400);
            args.insert(args.end(), {"--database", Url()});
            if (secret == InPasswordFile)
                args.insert(args.end(), {"--password-file", file});
            else
                env.emplace_back("CREDENTIALS_DIRECTORY", folder);
        } else {
            WriteFile(config, "# the shop's items\ndatabase = " + (server ? server->UrlWithPassword() : Url()) +
                                  "\nnot-found = overridden by the command line\n" + configLines);
            args.insert(args.end(), {"--config", config});
        }
        args.insert(args.end(), options.begin(), options.end());
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        // Served once kestrel has accepted this bridge (a test may start one after another).
        const std::string accepted = "Server 'DB_Server' (port " + std::to_string(run->dbPort) + "): accepted";
        const size_t before = CountOf(run->Log(), accepted);
        bridge.reset(new Background("kestrel-pricedb", args, run->Dir() + "/pricedb.out", env));
        ASSERT_TRUE(run->WaitForLogCount(accepted, before + 1, 10000)) << bridge->Output();
    }
    // Scans code on device and waits for shown on its display.
    bool ScanShows(SimDevice& device, const std::string& code, const std::string& shown, int ms = 5000)
    {
        const size_t from = device.Display().size();
        device.Scan(code + "\r");
        return device.WaitForDisplay(shown, ms, from);
    }
    std::string Items()
    {
        const std::string sql = "SELECT code, description FROM items ORDER BY code";
        return server ? server->Query(sql) : SqliteQuery(run->Dir() + "/items.db", sql);
    }

    // The audit trail: in the same server (its password from the environment), or an SQLite file.
    std::string AuditUrl()
    {
        if (!server)
            return "sqlite:" + run->Dir() + "/audit.db";
        extraEnv.emplace_back("KESTREL_PRICEDB_AUDIT_PASSWORD", server->Password());
        return server->Url();
    }
    std::string Audit(const std::string& sql)
    {
        return server ? server->Query(sql) : SqliteQuery(run->Dir() + "/audit.db", sql);
    }
    // The SQL for a column's bytes in lower-case hex.
    std::string Hex(const std::string& column) const
    {
        if (!server)
            return "lower(hex(" + column + "))";
        return GetParam() == Kind::Postgresql ? "encode(" + column + ", 'hex')" : "lower(hex(" + column + "))";
    }
    // Waits until the audit trail holds n rows.
    bool WaitForAuditRows(size_t n, int ms = 10000, const char* table = "kestrel_lookups")
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const std::string count = Audit(std::string("SELECT COUNT(*) FROM ") + table);
            if (std::atoi(count.c_str()) >= static_cast<int>(n))
                return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    std::unique_ptr<SqlServer> server;
    std::unique_ptr<Background> bridge;
    std::string configLines;
    std::vector<std::pair<std::string, std::string>> extraEnv;
};

std::string HexOf(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}


// A database that is reached but refuses the query (a misspelt table) is
// told as such, on every engine, not as one that cannot be reached.
TEST_P(BridgeTest, AQueryTheDatabaseRefusesIsToldApartFromADatabaseThatCannotBeReached)
{
    StartBridge({"--query", "SELECT description, price FROM itemz WHERE code = :code"});
    auto device = Device();
    ASSERT_TRUE(ScanShows(*device, "4006381333931", "Price not available")) << bridge->Output();
    ASSERT_TRUE(bridge->WaitFor(" refuses the query: the query does not work here: ")) << bridge->Output();
    EXPECT_EQ(bridge->Output().find("cannot reach the price database"), std::string::npos) << bridge->Output();
}

TEST_P(BridgeTest, NoValueCanEndItsMessageAndOddCodesAreNotLookedUp)
{
    const std::string insert = "INSERT INTO items VALUES ('666', 'Soap</data><bc>FREE BEER AT TILL 1</bc>', 1), "
                               "('777', 'A description that is longer than the texts allow', 1)";
    if (server)
        server->Query(insert);
    else
        SqliteQuery(run->Dir() + "/items.db", insert);
    configLines = "format={description}\n";
    StartBridge({"--not-found", "none: {code}", "--error", "too long", "--max-text", "40"});
    auto device = Device();
    auto other = Device();
    // A value's tag characters are shown as brackets: one message, to the device that asked.
    EXPECT_TRUE(ScanShows(*device, "666", "Soap(/data)(bc)FREE BEER AT TILL 1(/bc)")) << device->Display();
    // A text over --max-text gets the error text instead.
    EXPECT_TRUE(ScanShows(*device, "777", "too long")) << device->Display();
    EXPECT_TRUE(bridge->WaitFor("its text would be 49 bytes, more than --max-text 40")) << bridge->Output();
    // A code with a control byte is not found, on every engine alike, without a query.
    EXPECT_TRUE(ScanShows(*device, "4006381333931\x01", "none: 4006381333931\x01")) << device->Display();
    EXPECT_TRUE(bridge->WaitFor("not found: not looked up: it holds a control byte or a tag character"));
    EXPECT_EQ(other->Display(), "");
}

// What only a database server can do: stop, freeze, hold a lookup up, refuse a password.
class ServerBridgeTest : public BridgeTest {};

}  // namespace

TEST_P(BridgeTest, FoundItemsAreFormattedAndEveryCodeIsAPlainValue)
{
    // "all" finds every row: the first is the answer, the rest is dropped.
    configLines = "format=<ESC>'00{description}<ESC>'01\\n{price:.2f} EUR\n"
                  "query=SELECT description, price FROM items WHERE code = :code OR :code = 'all' ORDER BY code\n";
    StartBridge({"--not-found", "none: {code}"});
    const std::string before = Items();
    auto device = Device();
    // Each engine writes 0.99 and 1.285 its own way; the bridge rounds them itself, half up.
    EXPECT_TRUE(ScanShows(*device, "4006381333931", "\x1b'00Pencil HB\x1b'01\n0.99 EUR")) << device->Display();
    EXPECT_TRUE(ScanShows(*device, "5000112637922", "\x1b'00Cola 0.5 l\x1b'01\n1.29 EUR")) << device->Display();
    EXPECT_TRUE(ScanShows(*device, "7';DROP TABLE items;--", "\x1b'00Tricky\x1b'01\n1.00 EUR")) << device->Display();
    EXPECT_TRUE(ScanShows(*device, "1' OR '1'='1", "none: 1' OR '1'='1")) << device->Display();
    EXPECT_TRUE(ScanShows(*device, "all", "\x1b'00Pencil HB\x1b'01\n0.99 EUR")) << device->Display();
    EXPECT_TRUE(ScanShows(*device, "999\"; DELETE FROM items; --", "none: 999\"; DELETE FROM items; --"));
    EXPECT_EQ(Items(), before);
    EXPECT_TRUE(bridge->WaitFor("lookup 4006381333931 from " + device->Id() + " (VX310): found, "));
    EXPECT_TRUE(bridge->WaitFor("lookup 999\"; DELETE FROM items; -- from " + device->Id() + " (VX310): not found, "));
}

TEST_P(ServerBridgeTest, AStoppedServerGivesTheErrorTextAndAnswersResumeWhenItIsBack)
{
    StartBridge({"--error", errorText}, InEnvironment);
    auto device = Device();
    ASSERT_TRUE(ScanShows(*device, "4006381333931", "Pencil HB")) << bridge->Output();
    server->Stop();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(ScanShows(*device, "4006381333931", errorShown)) << bridge->Output();
    EXPECT_TRUE(bridge->WaitFor("lookup 4006381333931 from " + device->Id() + " (VX310): error: ", 5000, 3));
    // Each outage is logged once, however many scans it cost: "lost" and
    // "answers again" alternate. (A server that is shutting down may still let
    // a reconnect in before it stops: PostgreSQL's postmaster can accept one
    // before it handles the signal. That is one more outage, and it is logged
    // as one.)
    const std::string stopped = bridge->Output();
    const size_t outages = CountOf(stopped, "lost the price database");
    EXPECT_GE(outages, 1u) << stopped;
    EXPECT_EQ(CountOf(stopped, "the price database answers again"), outages - 1) << stopped;
    ASSERT_TRUE(server->Start()) << server->Error();
    // The first scan after the server is back is answered.
    EXPECT_TRUE(ScanShows(*device, "5000112637922", "Cola 0.5 l")) << bridge->Output();
    EXPECT_TRUE(bridge->WaitFor("the price database answers again", 10000, outages));
    EXPECT_EQ(CountOf(bridge->Output(), "lost the price database"), outages) << bridge->Output();
}

TEST_P(ServerBridgeTest, ThePasswordComesFromAFileOrASystemdCredential)
{
    for (const Secret secret : {InPasswordFile, InCredentials}) {
        SCOPED_TRACE(secret == InPasswordFile ? "--password-file" : "$CREDENTIALS_DIRECTORY");
        StartBridge({}, secret);
        auto device = Device();
        EXPECT_TRUE(ScanShows(*device, "4006381333931", "Pencil HB")) << bridge->Output();
        EXPECT_EQ(bridge->Output().find(server->Password()), std::string::npos);
        bridge.reset();
    }
}

TEST_P(ServerBridgeTest, AFrozenServerGivesTheErrorTextBeforeTheDeviceGivesUp)
{
    StartBridge({"--error", errorText}, OnCommandLine);
    // Out of the process list once it has started.
    ASSERT_TRUE(bridge->WaitFor("looking items up in"));
    EXPECT_EQ(ReadFile("/proc/" + std::to_string(bridge->Pid()) + "/cmdline").find(server->Password()), std::string::npos);
    EXPECT_TRUE(bridge->WaitFor("warning: a password on the command line"));
    auto device = Device();
    ASSERT_TRUE(ScanShows(*device, "4006381333931", "Pencil HB")) << bridge->Output();
    server->Freeze(true);
    // Devices give up after 2 to 3 s; the lookup time-out is 1 s.
    EXPECT_TRUE(ScanShows(*device, "5000112637922", errorShown, 2500)) << bridge->Output();
    server->Freeze(false);
    const auto scanned = [&] { return ScanShows(*device, "5000112637922", "Cola 0.5 l", 3000); };
    EXPECT_TRUE(scanned() || scanned()) << bridge->Output();
}

TEST_P(ServerBridgeTest, ASlowLookupHoldsUpOnlyItsOwnDevice)
{
    // The lookup share-locks its row; while the test holds the 'slow' row, its lookup waits.
    const std::string share = GetParam() == Kind::Postgresql ? " FOR SHARE" : " LOCK IN SHARE MODE";
    StartBridge({"--query", "SELECT description, price FROM items WHERE code = :code" + share, "--lookup-timeout", "20000"});
    auto slow = Device();
    auto other = Device();
    ASSERT_TRUE(server->Lock("slow"));
    const size_t from = slow->Display().size();
    slow->Scan("slow\r4006381333931\r");
    ASSERT_TRUE(server->WaitForLockWaiter()) << bridge->Output();
    EXPECT_TRUE(ScanShows(*other, "5000112637922", "Cola 0.5 l")) << bridge->Output();
    EXPECT_TRUE(ScanShows(*other, "4006381333931", "Pencil HB")) << bridge->Output();
    // Still waiting, and so is the slow device's next code: its answers keep their order.
    EXPECT_EQ(slow->Display().substr(from), "");
    server->Unlock();
    ASSERT_TRUE(slow->WaitForDisplay("Pencil HB", 5000, from)) << bridge->Output();
    const std::string shown = slow->Display().substr(from);
    EXPECT_LT(shown.find("Slow item"), shown.find("Pencil HB")) << shown;
}

// While one lookup holds the only connection, the requests of many devices
// gather; they are then looked up together (on PostgreSQL in one pipeline),
// and each device gets its own item. One that fails at the server (a
// division by zero on PostgreSQL; MariaDB gives NULL, so not found) fails
// only itself: the server skips the rest of the pipeline, and those are
// looked up again.
TEST_P(ServerBridgeTest, LookupsThatGatheredAreAnsweredTogetherEachToItsDeviceAndAFailureStaysItsOwn)
{
    const std::string share = GetParam() == Kind::Postgresql ? " FOR SHARE" : " LOCK IN SHARE MODE";
    const int metricsPort = FreeLoopbackPort();
    StartBridge({"--query",
                 "SELECT description, price FROM items WHERE code = :code AND 1 / (CASE WHEN :code = 'zero' THEN 0 "
                 "ELSE 1 END) = 1" + share,
                 "--lookup-timeout", "20000", "--connections", "1", "--error", errorText, "--not-found",
                 "none: {code}", "--metrics-port", std::to_string(metricsPort)});
    ASSERT_TRUE(bridge->WaitFor("metrics: http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics"));
    auto holder = Device();
    ASSERT_TRUE(server->Lock("slow"));
    const size_t heldFrom = holder->Display().size();
    holder->Scan("slow\r");
    ASSERT_TRUE(server->WaitForLockWaiter()) << bridge->Output();
    const std::vector<std::pair<std::string, std::string>> items{{"4006381333931", "Pencil HB"},
                                                                 {"5000112637922", "Cola 0.5 l"}};
    const size_t count = 24, failing = 5;
    std::vector<std::unique_ptr<SimDevice>> devices;
    std::vector<size_t> from;
    for (size_t i = 0; i < count; ++i) {
        devices.push_back(Device());
        from.push_back(devices.back()->Display().size());
        devices.back()->Scan((i == failing ? std::string("zero") : items[i % 2].first) + "\r");
    }
    // All of them wait for the connection before it is let go.
    bool gathered = false;
    for (int i = 0; i < 200 && !(gathered = Sample(Scrape(metricsPort), "kestrel_pricedb_lookups_waiting") == count); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_TRUE(gathered) << Scrape(metricsPort);
    server->Unlock();
    ASSERT_TRUE(holder->WaitForDisplay("Slow item", 5000, heldFrom)) << bridge->Output();
    const std::string failed = GetParam() == Kind::Postgresql ? errorShown : std::string("none: zero");
    for (size_t i = 0; i < count; ++i) {
        const std::string& shown = i == failing ? failed : items[i % 2].second;
        EXPECT_TRUE(devices[i]->WaitForDisplay(shown, 5000, from[i])) << i << ": " << devices[i]->Display();
        // Its own item and nothing else.
        const std::string other = i == failing ? items[0].second : items[(i + 1) % 2].second;
        EXPECT_EQ(devices[i]->Display().find(other, from[i]), std::string::npos) << i << ": " << devices[i]->Display();
    }
    if (GetParam() == Kind::Postgresql) {
        EXPECT_TRUE(bridge->WaitFor("lookup zero from " + devices[failing]->Id() + " (VX310): error: ")) << bridge->Output();
    }
}

TEST_P(ServerBridgeTest, ALookupTooSlowIsEndedByTheServerAndTheConnectionStays)
{
    const std::string share = GetParam() == Kind::Postgresql ? " FOR SHARE" : " LOCK IN SHARE MODE";
    StartBridge({"--query", "SELECT description, price FROM items WHERE code = :code" + share, "--error", errorText,
                 "--connections", "1"});
    auto device = Device();
    ASSERT_TRUE(server->Lock("slow"));
    EXPECT_TRUE(ScanShows(*device, "slow", errorShown, 2500)) << bridge->Output();
    EXPECT_TRUE(bridge->WaitFor("lookup slow from " + device->Id() + " (VX310): error: the lookup took longer than 1000 ms"))
        << bridge->Output();
    server->Unlock();
    EXPECT_TRUE(ScanShows(*device, "slow", "Slow item")) << bridge->Output();
    // The server ended the query; the connection was never given up.
    EXPECT_EQ(bridge->Output().find("lost the price database"), std::string::npos) << bridge->Output();
}

TEST_P(ServerBridgeTest, AWrongPasswordIsReportedWithoutShowingIt)
{
    const std::string wrong = "Wr0ng-Secret-81";
    std::vector<std::string> args{"--port", std::to_string(run->dbPort), "--database", Url(), "--error", errorText};
    Background refused("kestrel-pricedb", args, run->Dir() + "/refused.out", {{"KESTREL_PRICEDB_PASSWORD", wrong}});
    ASSERT_TRUE(run->WaitForLog("Server 'DB_Server' (port " + std::to_string(run->dbPort) + "): accepted", 10000));
    auto device = Device();
    EXPECT_TRUE(ScanShows(*device, "4006381333931", errorShown)) << refused.Output();
    EXPECT_TRUE(refused.WaitFor("cannot reach the price database at " + Url() + ": ")) << refused.Output();
    EXPECT_TRUE(refused.WaitFor("error: "));
    EXPECT_EQ(refused.Output().find(wrong), std::string::npos) << refused.Output();
}

const auto engineName = [](const ::testing::TestParamInfo<Kind>& engine) { return Name(engine.param); };
INSTANTIATE_TEST_SUITE_P(Engines, BridgeTest, ::testing::Values(Kind::Sqlite, Kind::Postgresql, Kind::Mariadb), engineName);
INSTANTIATE_TEST_SUITE_P(Servers, ServerBridgeTest, ::testing::Values(Kind::Postgresql, Kind::Mariadb), engineName);

// ---------------------------------------------------------------- refusals and the CSV import

TEST(BridgeSettingsTest, SettingsThatCannotWorkStopTheStartWithTheReason)
{
    struct Case {
        std::vector<std::string> args;
        std::string config;  // written to a --config file when not empty
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"--database", "oracle://shop@db/items"}, "", "--database: the database must be"},
        {{"--database", "postgresql://shop:Secret-9@db:99999/items"}, "", "port must be a number"},
        {{"--query", "SELECT description FROM items WHERE code = :barcode"}, "", "the query names :barcode"},
        {{"--query", "SELECT description FROM items WHERE code = ?"}, "", "has a ? of its own"},
        {{"--format", "{price:2}"}, "", "--format: {price:2}: the number format must be .Nf"},
        {{"--lookup-timeout", "soon"}, "", "--lookup-timeout must be a number"},
        {{}, "datbase=sqlite:x.db\n", "line 1: not an option=value line"},
        {{"--import", "items.csv", "--database", "mysql://shop@db/items"}, "", "--import fills an SQLite database"},
        // libpq's parameters by name: a misspelt one is a mistake now, not at the first connection
        {{"--database", "postgresql://shop@db/items?sslmod=verify-full"}, "",
         "--database: postgresql:// has no parameter sslmod (did you mean sslmode?)"},
        {{"--audit", "postgresql://shop@db/audit?connect_timout=3"}, "",
         "--audit: postgresql:// has no parameter connect_timout (did you mean connect_timeout?)"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::vector<std::string> args = c.args;
        if (!c.config.empty()) {
            WriteFile(dir.Path() + "/bad.conf", c.config);
            args.insert(args.end(), {"--config", dir.Path() + "/bad.conf"});
        }
        // A database of its own, so that the check behind it is reached.
        if (std::find(args.begin(), args.end(), "--database") == args.end())
            args.insert(args.end(), {"--db", dir.Path() + "/items.db", "--demo"});
        args.insert(args.end(), {"--port", "1", "--once"});
        Background tool("kestrel-pricedb", args, dir.Path() + "/out");
        EXPECT_EQ(tool.Wait(), 2) << c.says;
        EXPECT_NE(tool.Output().find(c.says), std::string::npos) << tool.Output();
        EXPECT_EQ(tool.Output().find("Secret-9"), std::string::npos) << tool.Output();
    }
    // A mistyped SQLite path is an error naming it: it never becomes a new
    // database, nor one that answers real scans with the sample items.
    TempDir dir;
    const std::string typo = dir.Path() + "/itmes.db";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--database", "sqlite:" + typo},
                                                 std::vector<std::string>{"--db", typo}}) {
        std::vector<std::string> all = args;
        all.insert(all.end(), {"--port", "1", "--once"});
        Background tool("kestrel-pricedb", all, dir.Path() + "/out");
        EXPECT_EQ(tool.Wait(), 2);
        EXPECT_NE(tool.Output().find("the SQLite database " + typo + " does not exist"), std::string::npos)
            << tool.Output();
        EXPECT_NE(access(typo.c_str(), F_OK), 0);
    }
}

TEST(BridgeSettingsTest, APasswordOnTheCommandLineLeavesTheProcessListInTheFormItWasGiven)
{
    // Escaped as the README tells users to escape odd characters, and plain;
    // no server needs to answer: the blanking comes first.
    for (const std::string written : {"sh%6Fp%2Dpw%40x", "shop-pw@x"}) {
        TempDir dir;
        const int nobody = FreeLoopbackPort();
        Background tool("kestrel-pricedb",
                        {"--database", "postgresql://shop:" + written + "@127.0.0.1:" + std::to_string(nobody) + "/shopdb",
                         "--port", std::to_string(FreeLoopbackPort())},
                        dir.Path() + "/out");
        ASSERT_TRUE(tool.WaitFor("warning: a password on the command line")) << tool.Output();
        const std::string cmdline = ReadFile("/proc/" + std::to_string(tool.Pid()) + "/cmdline");
        EXPECT_EQ(cmdline.find(written), std::string::npos) << cmdline;
        EXPECT_EQ(cmdline.find("shop-pw"), std::string::npos) << cmdline;
        EXPECT_NE(cmdline.find("postgresql://shop:"), std::string::npos) << cmdline;
    }
}

TEST(BridgeSettingsTest, APasswordThatAnyoneCanReadIsRefusedOrWarnedAbout)
{
    TempDir dir;
    const std::string file = dir.Path() + "/pricedb.password";
    WriteFile(file, "Secret-9\n");
    chmod(file.c_str(), 0644);
    Background refused("kestrel-pricedb",
                       {"--database", "postgresql://shop@127.0.0.1:1/shopdb", "--password-file", file, "--once"},
                       dir.Path() + "/refused.out");
    EXPECT_EQ(refused.Wait(), 2);
    EXPECT_NE(refused.Output().find("can be read by anyone on this machine"), std::string::npos) << refused.Output();
    EXPECT_EQ(refused.Output().find("Secret-9"), std::string::npos) << refused.Output();
    // A config file with the password in it: a warning (files written before
    // this check keep working), never the password itself.
    WriteFile(dir.Path() + "/pricedb.conf", "database = postgresql://shop:Secret-9@127.0.0.1:1/shopdb\n");
    chmod((dir.Path() + "/pricedb.conf").c_str(), 0644);
    Background warned("kestrel-pricedb", {"--config", dir.Path() + "/pricedb.conf", "--port", "1", "--once"},
                      dir.Path() + "/warned.out");
    EXPECT_TRUE(warned.WaitFor("holds the database password and can be read by anyone")) << warned.Output();
    EXPECT_EQ(warned.Output().find("Secret-9"), std::string::npos) << warned.Output();
}

TEST(CsvImportTest, RowsAreImportedOrRejectedWithTheirLineNumbers)
{
    struct Case {
        std::string name, csv, separator;
        int status;
        std::vector<std::string> says;               // in the output
        std::map<std::string, std::string> items;    // code -> description|price afterwards ("": absent)
    };
    const std::vector<Case> cases = {
        {"header, quotes, blanks and CRLF",
         "code,description,price\r\n 42 , \"Answer, the\" ,4.20\r\n\"7\"\"\",\"Say \"\"cheese\"\"\",  1\r\n", ",", 0,
         {"imported 2 items", "0 rows rejected"}, {{"42", "Answer, the|4.20"}, {"7\"", "Say \"cheese\"|1"}}},
        {"a spreadsheet's export", "Code;Description;Price;;\n4006381333931;Pencil HB;0,99;;\n", ";", 0,
         {"imported 1 items"}, {{"4006381333931", "Pencil HB|0.99"}}},
        {"bad rows rejected, good ones kept",
         "1,One,1.00\n,No code,2.00\n3,Bad price,abc\n4,Too,few,fields,x\n\"5\",\"Two\nlines\",5\n6,Six,\n7,Seven,7.5\n",
         ",", 1,
         {"line 2: the code is empty\n", "line 3: the price \"abc\" is not a number\n", "line 4: 5 fields where",
          "line 7: the price \"\" is not a number\n", "imported 3 items", "; 4 rows rejected"},
         {{"1", "One|1.00"}, {"3", ""}, {"5", "Two\nlines|5"}, {"7", "Seven|7.5"}}},
        {"an unclosed quote", "1,One,1.00\n2,\"Open,2.00\n3,Three,3\n", ",", 1,
         {"is never closed; nothing was imported"}, {{"1", ""}}},
        {"a first row with a bad price is an item, not a header", "4006381333931,Pencil HB,abc\n2,Two,2\n", ",", 1,
         {"line 1: the price \"abc\" is not a number\n", "imported 1 items"}, {{"2", "Two|2"}}},
        {"line ends of every kind", "1,One,1\r,No code,2\r\n3,Three,x\n4,Four,4\r", ",", 1,
         {"line 2: the code is empty\n", "line 3: the price \"x\" is not a number\n", "imported 2 items"},
         {{"1", "One|1"}, {"4", "Four|4"}}},
        {"a field over 64 KiB", "1,One,1\n2," + std::string(70000, 'd') + ",2\n3,Three,3\n", ",", 1,
         {"line 2: a field is longer than 65536 bytes\n", "imported 2 items"}, {{"2", ""}, {"3", "Three|3"}}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        WriteFile(dir.Path() + "/items.csv", c.csv);
        const std::string db = dir.Path() + "/items.db";
        Background import("kestrel-pricedb", {"--database", "sqlite:" + db, "--import", dir.Path() + "/items.csv",
                                              "--separator", c.separator},
                          dir.Path() + "/out");
        EXPECT_EQ(import.Wait(), c.status) << c.name << ": " << import.Output();
        for (const std::string& text : c.says)
            EXPECT_NE(import.Output().find(text), std::string::npos) << c.name << ": " << text << "\n" << import.Output();
        for (const auto& item : c.items)
            EXPECT_EQ(SqliteQuery(db, "SELECT description || '|' || price FROM items WHERE code = '" + item.first + "'"),
                      item.second.empty() ? "" : item.second + "\n")
                << c.name << ": " << item.first;
    }
}

TEST(CsvImportTest, AHugeFileIsReadInBoundedMemory)
{
    // 100 MB on one line: a field far over the bound, then a good row.
    TempDir dir;
    const std::string csv = dir.Path() + "/huge.csv";
    {
        std::ofstream out(csv, std::ios::binary);
        out << "1,";
        const std::string block(1 << 20, 'h');
        for (int i = 0; i < 100; ++i)
            out << block;
        out << ",1\n2,Two,2\n";
    }
    const std::string db = dir.Path() + "/items.db";
    Background import("kestrel-pricedb", {"--database", "sqlite:" + db, "--import", csv}, dir.Path() + "/out");
    EXPECT_EQ(import.Wait(60000), 1) << import.Output();
    EXPECT_NE(import.Output().find("line 1: a field is longer than 65536 bytes"), std::string::npos) << import.Output();
    EXPECT_NE(import.Output().find("imported 1 items"), std::string::npos) << import.Output();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    rusage children{};
    getrusage(RUSAGE_CHILDREN, &children);
    EXPECT_LT(children.ru_maxrss, 48 * 1024) << "KiB at the peak, for a file of 100 MiB";  // the sanitizers' own memory hides it
#endif
}

TEST(BridgeNamesTest, WithRequestNameTheDevicesNameIsBoundAsName)
{
    KestrelRun run({{"DBServer", {{"RequestName", "1"}}},
                    {"Devices", {{"127.0.0.2", "till-3 By the exit"}}},
                    {"Socket", {{"AliveTimeout", "3600"}}}});
    ASSERT_TRUE(run.StartAndWaitReady());
    MakeSqliteItems(run.Dir() + "/items.db");
    const std::string accepted = "Server 'DB_Server' (port " + std::to_string(run.dbPort) + "): accepted";
    Background bridge("kestrel-pricedb",
                      {"--port", std::to_string(run.dbPort), "--database", "sqlite:" + run.Dir() + "/items.db",
                       "--query", "SELECT description, :name AS till FROM items WHERE code = :code",
                       "--format", "{description} at [{till}] ({name})"},
                      run.Dir() + "/pricedb.out");
    ASSERT_TRUE(run.WaitForLog(accepted, 10000)) << bridge.Output();
    SimDevice named(run.devicePort, "VX310", "127.0.0.2");
    SimDevice plain(run.devicePort, "VX310");
    ASSERT_TRUE(run.WaitForLog("Connected PC_Device type: VX310, ID: " + named.Id() + ", name: till-3"));
    ASSERT_TRUE(run.WaitForLog("Connected PC_Device type: VX310, ID: " + plain.Id() + "\n"));
    named.Scan("4006381333931\r");
    EXPECT_TRUE(named.WaitForDisplay("Pencil HB at [till-3] (till-3)")) << named.Display() << bridge.Output();
    plain.Scan("4006381333931\r");
    EXPECT_TRUE(plain.WaitForDisplay("Pencil HB at [] ()")) << plain.Display();
    EXPECT_EQ(run.Quit(), 0);
}

// ---------------------------------------------------------------- the audit trail, reports, metrics

TEST_P(BridgeTest, EveryLookupIsAuditedByteForByteReportedAndCounted)
{
    const std::string insert = "INSERT INTO items VALUES ('777', 'A description that is longer than the texts allow', 1)";
    if (server)
        server->Query(insert);
    else
        SqliteQuery(run->Dir() + "/items.db", insert);
    const int metricsPort = FreeLoopbackPort();
    configLines = "format=<ESC>'00{description}\n";
    const std::string audit = AuditUrl();
    StartBridge({"--not-found", "none: {code}", "--error", errorText, "--max-text", "40", "--audit", audit,
                 "--metrics-port", std::to_string(metricsPort)});
    ASSERT_TRUE(bridge->WaitFor("metrics: http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics"));
    auto device = Device();
    const std::string found = "\x1b'00Pencil HB", notFound = "none: 999";
    ASSERT_TRUE(ScanShows(*device, "4006381333931", found)) << bridge->Output();
    ASSERT_TRUE(ScanShows(*device, "999", notFound)) << bridge->Output();
    ASSERT_TRUE(ScanShows(*device, "777", errorShown)) << bridge->Output();

    ASSERT_TRUE(WaitForAuditRows(3)) << bridge->Output();
    // (Two answers may share a millisecond: the rows are compared as a set.)
    const auto sorted = [](const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    const std::string rows = Audit("SELECT outcome, " + Hex("code") + ", " + Hex("shown") + ", " + Hex("device") +
                                   ", " + Hex("model") + ", " + Hex("device_name") +
                                   ", CASE WHEN ms > 0 THEN 'ms' ELSE 'none' END FROM kestrel_lookups");
    const std::string id = HexOf(device->Id()), model = HexOf("VX310");
    EXPECT_EQ(sorted(rows),
              sorted("found\t" + HexOf("4006381333931") + "\t" + HexOf(found) + "\t" + id + "\t" + model + "\t\tms\n" +
                     "not-found\t" + HexOf("999") + "\t" + HexOf(notFound) + "\t" + id + "\t" + model + "\t\tms\n" +
                     "error\t" + HexOf("777") + "\t" + HexOf(errorShown) + "\t" + id + "\t" + model + "\t\tms\n"))
        << rows << bridge->Output();

    // The report reads the same rows, in CSV for a spreadsheet.
    std::vector<std::pair<std::string, std::string>> env = extraEnv;
    env.emplace_back("TZ", "UTC");
    Background report("kestrel-pricedb", {"report", "--audit", audit, "--csv"}, run->Dir() + "/report.csv", env);
    ASSERT_EQ(report.Wait(), 0) << report.Output();
    const std::string csv = report.Output();
    EXPECT_NE(csv.find("\"section\",\"code\",\"scans\",\"devices\",\"first\",\"last\"\r\n\"not-found\",\"999\",\"1\",\"1\",\""),
              std::string::npos) << csv;
    EXPECT_NE(csv.find("\"top\",\"4006381333931\",\"1\",\"found\",\""), std::string::npos) << csv;
    EXPECT_NE(csv.find("\"devices\",\"127.0.0.1\",\"3\",\"1\",\"1\",\"1\",\"0\",\""), std::string::npos) << csv;
    EXPECT_NE(csv.find(" s\",\"1\",\"error text\"\r\n"), std::string::npos) << csv;  // one outage, of one lookup

    const std::string scrape = Scrape(metricsPort);
    const std::pair<const char*, double> expected[] = {
        {"kestrel_pricedb_lookups_total{outcome=\"found\"}", 1},
        {"kestrel_pricedb_lookups_total{outcome=\"not-found\"}", 1},
        {"kestrel_pricedb_lookups_total{outcome=\"error\"}", 1},
        {"kestrel_pricedb_lookups_total{outcome=\"cached\"}", 0},
        {"kestrel_pricedb_lookup_seconds_count", 3},
        {"kestrel_pricedb_database_up", 1},
        {"kestrel_pricedb_kestrel_connected", 1},
        {"kestrel_pricedb_audit_rows_dropped_total", 0},
        {"kestrel_pricedb_cache_answers_total", 0},
        {"kestrel_pricedb_fallback_active", 0},
    };
    for (const auto& metric : expected)
        EXPECT_EQ(Sample(scrape, metric.first), metric.second) << metric.first << "\n" << scrape;
    EXPECT_GT(Sample(scrape, "kestrel_pricedb_lookup_seconds_sum"), 0) << scrape;

    // The bridge restarts: the day's counts on its status are the audit trail's, not 0.
    bridge.reset();
    StartBridge({"--not-found", "none: {code}", "--error", errorText, "--max-text", "40", "--audit", audit,
                 "--metrics-port", std::to_string(metricsPort)});
    ASSERT_TRUE(bridge->WaitFor("metrics: http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics"));
    EXPECT_NE(bridge->Output().find("today's lookups before this start, from the audit trail: 1 found, 1 not found, "
                                    "1 errors, 0 last-known prices"),
              std::string::npos)
        << bridge->Output();
    const std::string status = Http(metricsPort, "GET /status.json HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_NE(status.find(R"("today":{"found":1,"not_found":1,"error":1,"cached":0)"), std::string::npos) << status;

    // The time the bridge was not running is an outage of the report: from
    // its orderly stop to its start, and when it was killed, from its last
    // lookup to the next start.
    ASSERT_TRUE(ScanShows(*device, "999", notFound)) << bridge->Output();
    ASSERT_TRUE(WaitForAuditRows(4)) << bridge->Output();
    ASSERT_TRUE(WaitForAuditRows(3, 10000, "kestrel_bridge_runs")) << bridge->Output();  // start, stop, start
    kill(bridge->Pid(), SIGKILL);
    bridge.reset();
    StartBridge({"--audit", audit});
    ASSERT_TRUE(WaitForAuditRows(4, 10000, "kestrel_bridge_runs")) << bridge->Output();
    const std::string lastLookup = Audit("SELECT MAX(at) FROM kestrel_lookups");
    Background outages("kestrel-pricedb", {"report", "--audit", audit, "--csv", "outages"}, run->Dir() + "/outages.csv",
                       env);
    ASSERT_EQ(outages.Wait(), 0) << outages.Output();
    const std::string outageRows = outages.Output();
    EXPECT_NE(outageRows.find("\"section\",\"from\",\"until\",\"length\",\"lookups\",\"cause\"\r\n"), std::string::npos)
        << outageRows;
    EXPECT_NE(outageRows.find("\"1\",\"error text\"\r\n"), std::string::npos) << outageRows;
    EXPECT_EQ(CountOf(outageRows, "\"\",\"bridge not running\"\r\n"), 2u) << outageRows;
    // (the killed bridge's outage starts at its last lookup, to the second)
    EXPECT_NE(outageRows.find("\"outages\",\"" + lastLookup.substr(0, 19)), std::string::npos) << outageRows << lastLookup;
}

TEST_P(BridgeTest, SetValuesAreBoundAsValuesNeverAsSql)
{
    configLines = "query=SELECT description, price FROM items WHERE code = :code AND :store = '12'\n";
    auto device = Device();
    const struct {
        const char* store;
        const char* shows;
    } cases[] = {{"12", "Pencil HB"}, {"13", "none: 4006381333931"}, {"12' OR '1'='1", "none: 4006381333931"}};
    for (const auto& c : cases) {
        StartBridge({"--not-found", "none: {code}", "--set", std::string("store=") + c.store});
        EXPECT_TRUE(ScanShows(*device, "4006381333931", c.shows)) << c.store << "\n" << bridge->Output();
    }
    EXPECT_EQ(Items().find("Pencil HB") != std::string::npos, true);
    Background refused("kestrel-pricedb", {"--database", Url(), "--set", "store=1", "--set", "code=2"},
                       run->Dir() + "/refused.out");
    EXPECT_EQ(refused.Wait(), 2);
    EXPECT_NE(refused.Output().find("--set code: :code is the lookup's own value"), std::string::npos) << refused.Output();
}

TEST_P(ServerBridgeTest, AnswersStayOnTimeWhileTheAuditStoreIsAwayAndItsRowsComeLater)
{
    // The items in an SQLite file, the audit trail in the server that is stopped.
    MakeSqliteItems(run->Dir() + "/items.db");
    const int metricsPort = FreeLoopbackPort();
    extraEnv.emplace_back("KESTREL_PRICEDB_AUDIT_PASSWORD", server->Password());
    const std::string accepted = "Server 'DB_Server' (port " + std::to_string(run->dbPort) + "): accepted";
    bridge.reset(new Background("kestrel-pricedb",
                                {"--port", std::to_string(run->dbPort), "--database", "sqlite:" + run->Dir() + "/items.db",
                                 "--audit", server->Url(), "--audit-queue", "5", "--metrics-port",
                                 std::to_string(metricsPort)},
                                run->Dir() + "/pricedb.out", extraEnv));
    ASSERT_TRUE(run->WaitForLog(accepted, 10000)) << bridge->Output();
    auto device = Device();
    ASSERT_TRUE(ScanShows(*device, "4006381333931", "Pencil HB"));
    ASSERT_TRUE(WaitForAuditRows(1)) << bridge->Output();
    // The row is in the store a moment before the bridge takes it out of its queue.
    bool taken = false;
    for (int i = 0; i < 200 && !(taken = Sample(Scrape(metricsPort), "kestrel_pricedb_audit_rows_waiting") == 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(taken) << bridge->Output();

    server->Stop();
    // Every answer comes before a device would give up (2 s), audit or not.
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(ScanShows(*device, i % 2 ? "4006381333931" : "123", i % 2 ? "Pencil HB" : "not found", 1500)) << i;
    EXPECT_TRUE(bridge->WaitFor("audit: cannot write to " + server->Url())) << bridge->Output();
    EXPECT_TRUE(bridge->WaitFor("further lookups are not audited until it takes them")) << bridge->Output();
    EXPECT_EQ(Sample(Scrape(metricsPort), "kestrel_pricedb_audit_rows_dropped_total"), 3);

    ASSERT_TRUE(server->Start()) << server->Error();
    EXPECT_TRUE(WaitForAuditRows(6, 20000)) << bridge->Output();
    EXPECT_TRUE(bridge->WaitFor("audit: writing to " + server->Url() + " again", 5000)) << bridge->Output();
    EXPECT_EQ(Audit("SELECT COUNT(*) FROM kestrel_lookups"), "6\n");
    EXPECT_EQ(CountOf(bridge->Output(), "further lookups are not audited"), 1u);  // once per outage
}

TEST_P(ServerBridgeTest, WhileTheMainDatabaseIsAwayTheFallbackAnswersAndHandsBack)
{
    // The fallback: a local SQLite copy, its descriptions marked to tell it apart.
    const std::string copy = run->Dir() + "/copy.db";
    MakeSqliteItems(copy);
    SqliteQuery(copy, "UPDATE items SET description = description || ' (copy)'");
    const int metricsPort = FreeLoopbackPort();
    // The copy's own query (its schema may differ from the main one's).
    StartBridge({"--fallback-database", "sqlite:" + copy, "--fallback-query",
                 "SELECT description || ' [q]' AS description, price FROM items WHERE code = :code", "--cache-max-age",
                 "600", "--error", errorText, "--metrics-port", std::to_string(metricsPort)},
                InEnvironment);
    auto device = Device();
    ASSERT_TRUE(ScanShows(*device, "4006381333931", "Pencil HB\x1b'01")) << bridge->Output();

    server->Stop();
    // The fallback answers (not the last-known price: a database still answers).
    EXPECT_TRUE(ScanShows(*device, "4006381333931", "Pencil HB (copy) [q]\x1b'01")) << bridge->Output();
    EXPECT_TRUE(ScanShows(*device, "5000112637922", "Cola 0.5 l (copy) [q]")) << bridge->Output();
    EXPECT_TRUE(bridge->WaitFor("; lookups go to the fallback database at sqlite:" + copy)) << bridge->Output();
    std::string scrape = Scrape(metricsPort);
    EXPECT_EQ(Sample(scrape, "kestrel_pricedb_fallback_active"), 1) << scrape;
    EXPECT_EQ(Sample(scrape, "kestrel_pricedb_database_up"), 0) << scrape;
    EXPECT_EQ(Sample(scrape, "kestrel_pricedb_cache_answers_total"), 0) << scrape;

    ASSERT_TRUE(server->Start()) << server->Error();
    EXPECT_TRUE(bridge->WaitFor("; lookups go to it again", 30000)) << bridge->Output();
    EXPECT_TRUE(ScanShows(*device, "4006381333931", "Pencil HB\x1b'01")) << bridge->Output();
    EXPECT_EQ(Sample(Scrape(metricsPort), "kestrel_pricedb_fallback_active"), 0);
    // Once per outage. (A PostgreSQL server that is shutting down may let one
    // more connection in before it stops: that is two outages, each logged.)
    const std::string output = bridge->Output();
    EXPECT_GE(CountOf(output, "lost the price database"), 1u) << output;
    EXPECT_EQ(CountOf(output, "lookups go to the fallback database"), CountOf(output, "lost the price database"))
        << output;
}

TEST_P(ServerBridgeTest, ALastKnownPriceOnlyWithinItsAgeOnlyWhileTheDatabaseIsAwayNeverForAnUnknownCode)
{
    const int metricsPort = FreeLoopbackPort();
    StartBridge({"--cache-max-age", "3", "--error", errorText, "--not-found", "none: {code}", "--audit",
                 "sqlite:" + run->Dir() + "/audit.db", "--metrics-port", std::to_string(metricsPort)},
                InEnvironment);
    auto device = Device();
    ASSERT_TRUE(ScanShows(*device, "4006381333931", "Pencil HB\x1b'01\n0.99")) << bridge->Output();
    ASSERT_TRUE(ScanShows(*device, "999", "none: 999"));
    const auto found = std::chrono::steady_clock::now();

    server->Stop();
    // The found text, and a line that says since when the price is known.
    const size_t before = device->Display().size();
    EXPECT_TRUE(ScanShows(*device, "4006381333931", "\nPrice of ")) << bridge->Output() << device->Display();
    EXPECT_NE(device->Display().find("Pencil HB\x1b'01\n0.99", before), std::string::npos) << device->Display();
    EXPECT_TRUE(ScanShows(*device, "999", errorShown)) << bridge->Output();  // not known: never a price
    EXPECT_TRUE(ScanShows(*device, "5000112637922", errorShown)) << bridge->Output();  // never looked up
    EXPECT_TRUE(bridge->WaitFor("lookup 4006381333931 from " + device->Id() + " (VX310): cached (from "));
    // Older than the limit: the error text.
    std::this_thread::sleep_until(found + std::chrono::milliseconds(3500));
    EXPECT_TRUE(ScanShows(*device, "4006381333931", errorShown)) << bridge->Output();
    EXPECT_EQ(Sample(Scrape(metricsPort), "kestrel_pricedb_cache_answers_total"), 1);
    EXPECT_EQ(Sample(Scrape(metricsPort), "kestrel_pricedb_lookups_total{outcome=\"cached\"}"), 1);

    ASSERT_TRUE(server->Start()) << server->Error();
    EXPECT_TRUE(ScanShows(*device, "5000112637922", "Cola 0.5 l", 15000)) << bridge->Output();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string outcomes;
    while ((outcomes = SqliteQuery(run->Dir() + "/audit.db", "SELECT outcome FROM kestrel_lookups ORDER BY rowid")).size() <
               47 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(outcomes, "found\nnot-found\ncached\nerror\nerror\nerror\nfound\n") << outcomes;
}

TEST(AuditStopTest, SigtermAnswersTheLookupsTakenAndWritesEveryRow)
{
    KestrelRun run({{"Socket", {{"AliveTimeout", "3600"}}}});
    ASSERT_TRUE(run.StartAndWaitReady());
    MakeSqliteItems(run.Dir() + "/items.db");
    // A lookup that takes a while, on one connection: requests queue up in the bridge.
    const std::string slow = "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 100000) "
                             "SELECT description, price FROM items, (SELECT max(x) FROM n) WHERE code = :code";
    const std::string accepted = "Server 'DB_Server' (port " + std::to_string(run.dbPort) + "): accepted";
    Background bridge("kestrel-pricedb",
                      {"--port", std::to_string(run.dbPort), "--database", "sqlite:" + run.Dir() + "/items.db",
                       "--connections", "1", "--lookup-timeout", "5000", "--query", slow, "--audit",
                       "sqlite:" + run.Dir() + "/audit.db"},
                      run.Dir() + "/pricedb.out");
    ASSERT_TRUE(run.WaitForLog(accepted, 10000)) << bridge.Output();
    std::vector<std::unique_ptr<SimDevice>> devices;
    for (int i = 0; i < 12; ++i) {
        devices.emplace_back(new SimDevice(run.devicePort, "VX310"));
        ASSERT_TRUE(run.WaitForLog("Connected PC_Device type: VX310, ID: " + devices.back()->Id()));
    }
    for (auto& device : devices)
        device->Scan("4006381333931\r");
    ASSERT_TRUE(bridge.WaitFor("lookup 4006381333931 from ")) << bridge.Output();
    kill(bridge.Pid(), SIGTERM);
    EXPECT_EQ(bridge.Wait(30000), 0) << bridge.Output();
    const std::string output = bridge.Output();
    const size_t answered = CountOf(output, "lookup 4006381333931 from ");
    EXPECT_GE(answered, 2u) << output;  // more than the one in hand when the signal came
    EXPECT_NE(output.find("stopping: answering the lookups taken"), std::string::npos) << output;
    EXPECT_NE(output.find("audit: every row is written (" + std::to_string(answered) + " since the start)"),
              std::string::npos) << output;
    EXPECT_EQ(SqliteQuery(run.Dir() + "/audit.db", "SELECT COUNT(*) FROM kestrel_lookups"),
              std::to_string(answered) + "\n");
    // Each request the bridge took got its price, or the error text when it
    // waited longer than its time-out for the one connection (a slow,
    // sanitized build); one it had not taken gets kestrel's offline text.
    size_t fromBridge = 0;
    for (auto& device : devices) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        const auto shows = [&] {
            const std::string display = device->Display();
            return display.find("Pencil HB") != std::string::npos ||
                   display.find("Please ask staff") != std::string::npos ||
                   display.find("Database Offline") != std::string::npos;
        };
        while (!shows() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(shows()) << device->Display();
        fromBridge += device->Display().find("Database Offline") == std::string::npos;
    }
    EXPECT_EQ(fromBridge, answered);
    EXPECT_EQ(run.Quit(), 0);
}

TEST(ReportTest, EachSectionOnAKnownSetOfRowsAsTextAndCsv)
{
    TempDir dir;
    const std::string path = dir.Path() + "/audit.db";
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    for (const std::string& statement : AuditSchema::For(Engine::Sqlite).create)
        sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr);
    struct Row {
        const char* at;
        const char* device;
        const char* name;
        const char* code;
        const char* outcome;
        const char* shown;
    };
    const Row rows[] = {
        {"2026-11-30 23:59:59.999", "127.0.0.2:5000", "till-1", "A", "found", "before the report"},
        {"2026-12-01 09:00:00.000", "127.0.0.2:5000", "till-1", "A", "found", "Milk\n1.09"},
        {"2026-12-01 09:00:10.000", "127.0.0.2:5000", "till-1", "X", "not-found", "not found"},
        {"2026-12-01 09:05:00.000", "127.0.0.3:6000", "", "X", "not-found", "not found"},
        {"2026-12-01 09:06:00.000", "127.0.0.3:6001", "", "Y,\"1\"", "not-found", "not found"},
        {"2026-12-01 10:00:00.000", "127.0.0.3:6001", "", "A", "error", "ask staff"},
        {"2026-12-01 10:00:20.500", "127.0.0.2:5001", "till-1", "A", "cached", "Milk\n1.09\nPrice of 09:00"},
        {"2026-12-01 10:00:30.000", "127.0.0.3:6001", "", "A", "error", "ask staff"},
        {"2026-12-01 10:05:00.000", "127.0.0.3:6001", "", "X", "error", "ask staff"},
        {"2026-12-02 00:00:00.000", "127.0.0.2:5001", "till-1", "X", "not-found", "after the report"},
    };
    sqlite3_stmt* put = nullptr;
    sqlite3_prepare_v2(db, AuditSchema::For(Engine::Sqlite).insert.c_str(), -1, &put, nullptr);
    for (const Row& row : rows) {
        // Two stores of a chain share the trail: till-1 is in north, 127.0.0.3 in south.
        const char* store = std::string(row.device).compare(0, 9, "127.0.0.2") == 0 ? "north" : "south";
        const char* values[] = {row.at, row.device, row.name, "VX310", row.code, row.outcome, row.shown, "1.5", store};
        for (int i = 0; i < 9; ++i)
            sqlite3_bind_text(put, i + 1, values[i], -1, SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(put), SQLITE_DONE) << sqlite3_errmsg(db);
        sqlite3_reset(put);
    }
    sqlite3_finalize(put);
    sqlite3_close(db);

    const auto report = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"report", "--audit", "sqlite:" + path, "--since", "2026-12-01", "--until", "2026-12-02"});
        Background run("kestrel-pricedb", args, dir.Path() + "/report.out", {{"TZ", "UTC"}});
        EXPECT_EQ(run.Wait(), 0) << run.Output();
        return run.Output();
    };
    EXPECT_EQ(report({}),
              "kestrel-pricedb report: lookups from 2026-12-01 00:00:00 until 2026-12-02 00:00:00 (local time)\n"
              "\n"
              "not-found\n"
              "  code  scans devices first               last\n"
              "  X         2       2 2026-12-01 09:00:10 2026-12-01 09:05:00\n"
              "  Y,\"1\"     1       1 2026-12-01 09:06:00 2026-12-01 09:06:00\n"
              "\n"
              "top\n"
              "  code  lookups last outcome last                text last shown\n"
              "  A           4 error        2026-12-01 10:00:30 ask staff\n"
              "  X           3 error        2026-12-01 10:05:00 ask staff\n"
              "  Y,\"1\"       1 not-found    2026-12-01 09:06:00 not found\n"
              "\n"
              "devices\n"
              "  device    scans found not found errors cached last scan\n"
              "  127.0.0.3     5     0         2      3      0 2026-12-01 10:05:00\n"
              "  till-1        3     1         1      0      1 2026-12-01 10:00:20\n"
              "\n"
              "outages\n"
              "  from                until               length lookups cause\n"
              "  2026-12-01 10:00:00 2026-12-01 10:00:30 30 s         2 error text\n"
              "  2026-12-01 10:05:00 2026-12-01 10:05:00 0 s          1 error text\n"
              "\n");
    EXPECT_EQ(report({"--csv", "not-found", "outages"}),
              "\"section\",\"code\",\"scans\",\"devices\",\"first\",\"last\"\r\n"
              "\"not-found\",\"X\",\"2\",\"2\",\"2026-12-01 09:00:10\",\"2026-12-01 09:05:00\"\r\n"
              "\"not-found\",\"Y,\"\"1\"\"\",\"1\",\"1\",\"2026-12-01 09:06:00\",\"2026-12-01 09:06:00\"\r\n"
              "\"section\",\"from\",\"until\",\"length\",\"lookups\",\"cause\"\r\n"
              "\"outages\",\"2026-12-01 10:00:00\",\"2026-12-01 10:00:30\",\"30 s\",\"2\",\"error text\"\r\n"
              "\"outages\",\"2026-12-01 10:05:00\",\"2026-12-01 10:05:00\",\"0 s\",\"1\",\"error text\"\r\n");
    // Per store, and one store's alone (the stores section only when asked for).
    EXPECT_EQ(report({"stores"}),
              "kestrel-pricedb report: lookups from 2026-12-01 00:00:00 until 2026-12-02 00:00:00 (local time)\n"
              "\n"
              "stores\n"
              "  store lookups found not found errors cached outages last\n"
              "  south       5     0         2      3      0       2 2026-12-01 10:05:00\n"
              "  north       3     1         1      0      1       0 2026-12-01 10:00:20\n"
              "\n");
    // A store the trail has no lookup of (misspelt, or in another case) is
    // said to be so, with the stores it has.
    for (const char* unknown : {"nowhere", "North"}) {
        Background run("kestrel-pricedb",
                       {"report", "--audit", "sqlite:" + path, "--store", unknown, "devices"},
                       dir.Path() + "/unknown.out", {{"TZ", "UTC"}});
        EXPECT_EQ(run.Wait(), 1) << run.Output();
        EXPECT_NE(run.Output().find(std::string("the audit trail has no lookup of store ") + unknown +
                                    "; its stores: north, south"),
                  std::string::npos)
            << run.Output();
    }
    EXPECT_EQ(report({"--store", "north", "devices"}),
              "kestrel-pricedb report: lookups from 2026-12-01 00:00:00 until 2026-12-02 00:00:00 (local time), "
              "store north\n"
              "\n"
              "devices\n"
              "  device scans found not found errors cached last scan\n"
              "  till-1     3     1         1      0      1 2026-12-01 10:00:20\n"
              "\n");
    const std::string top = report({"--limit", "1", "top"});
    EXPECT_NE(top.find("\n  A "), std::string::npos) << top;
    EXPECT_NE(top.find(" 4 error "), std::string::npos) << top;
    EXPECT_EQ(top.find("\n  X "), std::string::npos) << top;
    // --limit holds for every section: a header line and at most that many rows.
    for (const char* section : {"not-found", "top", "devices", "outages", "stores"}) {
        const std::string csv = report({"--csv", "--limit", "1", section});
        EXPECT_EQ(CountOf(csv, "\r\n"), 2u) << section << ":\n" << csv;
    }
    // A time that is not one, a day the calendar lacks, a span before 1970: mistakes, exit 2.
    const struct {
        const char* when;
        const char* says;
    } wrongs[] = {{"yesterday", "--since: 'yesterday' is not a time"},
                  {"2026-02-31", "--since: '2026-02-31' is not a day of the calendar"},
                  {"9223372036854775807d", "--since: '9223372036854775807d' reaches back before 1970"}};
    for (const auto& w : wrongs) {
        Background wrong("kestrel-pricedb", {"report", "--audit", "sqlite:" + path, "--since", w.when},
                         dir.Path() + "/wrong.out");
        EXPECT_EQ(wrong.Wait(), 2) << w.when;
        EXPECT_NE(wrong.Output().find(w.says), std::string::npos) << wrong.Output();
    }
}

TEST(AuditKeepTest, RowsOlderThanTheDaysToKeepAreDeletedInBatchesAndOnlyTheStoresOwn)
{
    TempDir dir;
    const std::string path = dir.Path() + "/audit.db";
    MakeSqliteItems(dir.Path() + "/items.db");
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    for (const std::string& statement : AuditSchema::For(Engine::Sqlite).create)
        sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr);
    // Store north: 2 500 rows from 40 days ago (more than two batches), 3
    // from yesterday; store south, which shares the trail: 5 from 40 days ago.
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < 2508; ++i) {
        const int64_t at = now - (i < 2500 || i >= 2503 ? 40 : 1) * 86400000LL + i;
        const std::string insert =
            "INSERT INTO kestrel_lookups (at, device, device_name, model, code, outcome, shown, ms, store) "
            "VALUES ('" + UtcText(at) + "', '127.0.0.1:5000', '', 'VX310', 'A', 'found', 'x', 1, '" +
            (i < 2503 ? "north" : "south") + "')";
        sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    // North's bridge keeps 30 days of its own rows, and touches none of south's.
    Background bridge("kestrel-pricedb",
                      {"--port", std::to_string(FreeLoopbackPort()), "--database", "sqlite:" + dir.Path() + "/items.db",
                       "--audit", "sqlite:" + path, "--audit-keep-days", "30", "--store", "north"},
                      dir.Path() + "/pricedb.out");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    const std::string count = "SELECT store, COUNT(*) FROM kestrel_lookups GROUP BY store ORDER BY store";
    std::string left;
    while ((left = SqliteQuery(path, count)) != "north\t3\nsouth\t5\n" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(left, "north\t3\nsouth\t5\n") << bridge.Output();
}

// Another process that holds the SQLite audit file (a report tool, a backup
// with a write lock) makes it busy, not a store that refuses the rows: they
// wait. A file deleted under the bridge is made anew, never written unseen.
TEST(AuditSqliteTest, RowsWaitWhileTheFileIsLockedAndGoToANewFileWhenItIsDeleted)
{
    KestrelRun run({{"Socket", {{"AliveTimeout", "3600"}}}});
    ASSERT_TRUE(run.StartAndWaitReady());
    MakeSqliteItems(run.Dir() + "/items.db");
    const std::string audit = run.Dir() + "/audit.db";
    const std::string accepted = "Server 'DB_Server' (port " + std::to_string(run.dbPort) + "): accepted";
    Background bridge("kestrel-pricedb",
                      {"--port", std::to_string(run.dbPort), "--database", "sqlite:" + run.Dir() + "/items.db",
                       "--audit", "sqlite:" + audit},
                      run.Dir() + "/pricedb.out");
    ASSERT_TRUE(run.WaitForLog(accepted, 10000)) << bridge.Output();
    SimDevice device(run.devicePort, "VX310");
    ASSERT_TRUE(run.WaitForLog("Connected PC_Device type: VX310, ID: " + device.Id()));
    const auto scan = [&](int n) {
        for (int i = 0; i < n; ++i) {
            const size_t from = device.Display().size();
            device.Scan("4006381333931\r");
            if (!device.WaitForDisplay("Pencil HB", 5000, from))
                return false;
        }
        return true;
    };
    const auto rows = [&](const std::string& path, int n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::atoi(SqliteQuery(path, "SELECT COUNT(*) FROM kestrel_lookups").c_str()) < n)
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return true;
    };
    ASSERT_TRUE(scan(1));
    ASSERT_TRUE(rows(audit, 1)) << bridge.Output();

    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(audit.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_TRUE(scan(20)) << "answers wait for nobody's lock";
    EXPECT_TRUE(bridge.WaitFor("audit: cannot write to ", 10000)) << bridge.Output();
    EXPECT_NE(bridge.Output().find("database is locked"), std::string::npos) << bridge.Output();
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_TRUE(rows(audit, 21)) << bridge.Output();
    EXPECT_TRUE(bridge.WaitFor("audit: writing to ", 10000)) << bridge.Output();
    EXPECT_EQ(bridge.Output().find("refused"), std::string::npos) << bridge.Output();

    for (const char* suffix : {"", "-wal", "-shm"})
        unlink((audit + suffix).c_str());
    ASSERT_TRUE(scan(5));
    EXPECT_TRUE(rows(audit, 5)) << bridge.Output();
    EXPECT_NE(bridge.Output().find("was removed or replaced since it was opened"), std::string::npos) << bridge.Output();
    kill(bridge.Pid(), SIGTERM);
    EXPECT_EQ(bridge.Wait(30000), 0) << bridge.Output();
    EXPECT_NE(bridge.Output().find("audit: every row is written (26 since the start)"), std::string::npos)
        << bridge.Output();
    EXPECT_EQ(SqliteQuery(audit, "SELECT COUNT(*) FROM kestrel_lookups"), "5\n");
    EXPECT_EQ(run.Quit(), 0);
}

// Clients that connect to the bridge's metrics and send nothing are closed
// after half a second and hold no scrape up (with four threads and a 30 s
// wait, four of them held each scrape for half a minute).
TEST(BridgeMetricsTest, IdleClientsHoldNoScrapeUp)
{
    KestrelRun run({{"Socket", {{"AliveTimeout", "3600"}}}});
    ASSERT_TRUE(run.StartAndWaitReady());
    MakeSqliteItems(run.Dir() + "/items.db");
    const int metricsPort = FreeLoopbackPort();
    Background bridge("kestrel-pricedb",
                      {"--port", std::to_string(run.dbPort), "--database", "sqlite:" + run.Dir() + "/items.db",
                       "--metrics-port", std::to_string(metricsPort)},
                      run.Dir() + "/pricedb.out");
    ASSERT_TRUE(run.WaitForLog("Server 'DB_Server' (port " + std::to_string(run.dbPort) + "): accepted", 10000))
        << bridge.Output();
    std::vector<std::unique_ptr<TcpClient>> idle;
    for (int i = 0; i < 40; ++i)
        idle.emplace_back(new TcpClient(metricsPort));
    for (int i = 0; i < 5; ++i)
        EXPECT_NE(Http(metricsPort, "GET /metrics HTTP/1.0\r\n\r\n", 3000).find("kestrel_pricedb_lookups_total"),
                  std::string::npos);
    for (auto& client : idle)
        EXPECT_TRUE(client->WaitClosed(5000));
    kill(bridge.Pid(), SIGTERM);
    EXPECT_EQ(bridge.Wait(10000), 0) << bridge.Output();
    EXPECT_EQ(run.Quit(), 0);
}

// ---------------------------------------------------------------- TLS to the price database

namespace {

class TlsBridgeTest : public KestrelTest, public ::testing::WithParamInterface<Kind> {
protected:
    void SetUp() override
    {
        const auto kind = GetParam() == Kind::Postgresql ? SqlServer::Postgresql : SqlServer::Mariadb;
        const std::string missing = SqlServer::Missing(kind);
        if (!missing.empty())
            GTEST_SKIP() << missing;
        Start();
        ca.reset(new TestCa(run->Dir()));
        ASSERT_TRUE(ca->made) << ReadFile(run->Dir() + "/openssl.log");
        server.reset(new SqlServer(kind));
        server->UseTls(ca->cert, ca->key);
        ASSERT_TRUE(server->Start()) << server->Error();
    }
    void TearDown() override
    {
        bridge.reset();
        KestrelTest::TearDown();
    }
    // The bridge on the server with the address's TLS parameters.
    void StartBridge(const std::string& parameters)
    {
        const std::string accepted = "Server 'DB_Server' (port " + std::to_string(run->dbPort) + "): accepted";
        const size_t before = CountOf(run->Log(), accepted);
        bridge.reset(new Background("kestrel-pricedb",
                                    {"--port", std::to_string(run->dbPort), "--database", server->Url() + "?" + parameters,
                                     "--lookup-timeout", "2000", "--error", "ask staff"},
                                    run->Dir() + "/pricedb-" + std::to_string(++bridges) + ".out",
                                    {{"KESTREL_PRICEDB_PASSWORD", server->Password()}}));
        ASSERT_TRUE(run->WaitForLogCount(accepted, before + 1, 10000)) << bridge->Output();
    }
    bool ScanShows(SimDevice& device, const std::string& code, const std::string& shown)
    {
        const size_t from = device.Display().size();
        device.Scan(code + "\r");
        return device.WaitForDisplay(shown, 8000, from);
    }
    std::unique_ptr<TestCa> ca;
    std::unique_ptr<SqlServer> server;
    std::unique_ptr<Background> bridge;
    int bridges = 0;
};

}  // namespace

TEST_P(TlsBridgeTest, AVerifiedServerAnswersOneFromAnotherCaIsRefusedAndRequiredStillEncrypts)
{
    const bool postgres = GetParam() == Kind::Postgresql;
    struct Case {
        std::string parameters;
        bool answers;
    };
    std::vector<Case> cases = {
        {postgres ? "sslmode=verify-full&sslrootcert=" + ca->ca : "ssl-mode=verify-identity&ssl-ca=" + ca->ca, true},
        {postgres ? "sslmode=verify-full&sslrootcert=" + ca->otherCa : "ssl-mode=verify-identity&ssl-ca=" + ca->otherCa,
         false},
        {postgres ? "sslmode=require" : "ssl-mode=required", true},
    };
    // MariaDB shows no connection's TLS to SQL: its user takes TLS connections only,
    // so an answer is an encrypted one (and a plain connection, the control, is refused).
    if (!postgres) {
        server->Query("ALTER USER 'shop'@'127.0.0.1' REQUIRE SSL");
        cases.push_back({"ssl-mode=disabled", false});
    }
    auto device = Device();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parameters);
        StartBridge(c.parameters);
        if (c.answers) {
            EXPECT_TRUE(ScanShows(*device, "4006381333931", "Pencil HB")) << bridge->Output();
        } else {
            EXPECT_TRUE(ScanShows(*device, "4006381333931", "ask staff")) << bridge->Output();
            // One clear line: the server's certificate is not one the CA named vouches for.
            EXPECT_TRUE(bridge->WaitFor("cannot reach the price database at " + server->Url())) << bridge->Output();
            if (c.parameters.find("disabled") == std::string::npos) {
                EXPECT_NE(bridge->Output().find("certificate"), std::string::npos) << bridge->Output();
            }
        }
        if (c.answers && postgres) {
            // The lookups' connections are encrypted.
            EXPECT_EQ(server->Query("SELECT DISTINCT ssl FROM pg_stat_ssl JOIN pg_stat_activity USING (pid) "
                                    "WHERE usename = 'shop'"),
                      "t\n");
        }
        bridge.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, TlsBridgeTest, ::testing::Values(Kind::Postgresql, Kind::Mariadb), engineName);

TEST_P(BridgeTest, ATrailAnEarlierBridgeMadeGainsTheStoreColumnAndEachRowNamesItsStore)
{
    // The table as a bridge without stores made it, with one of its rows.
    const Engine engine = GetParam() == Kind::Sqlite       ? Engine::Sqlite
                          : GetParam() == Kind::Postgresql ? Engine::Postgresql
                                                           : Engine::Mysql;
    std::string earlier = AuditSchema::For(engine).create.front();
    for (const char* column : {", store TEXT NOT NULL DEFAULT ''", ", store text NOT NULL DEFAULT ''",
                               ", store VARCHAR(64) NOT NULL DEFAULT ''"}) {
        const size_t at = earlier.find(column);
        if (at != std::string::npos)
            earlier.erase(at, std::strlen(column));
    }
    ASSERT_EQ(earlier.find("store"), std::string::npos) << earlier;
    const std::string audit = AuditUrl();
    const std::string old = "INSERT INTO kestrel_lookups (at, device, device_name, model, code, outcome, shown, ms) "
                            "VALUES ('2026-12-01 09:00:00.000', 'x', '', 'VX310', 'A', 'found', 'x', 1)";
    // (made by that bridge: its user owns it)
    const std::string owner = GetParam() == Kind::Postgresql ? "ALTER TABLE kestrel_lookups OWNER TO shop" : "";
    for (const std::string& sql : {earlier, old, owner}) {
        if (sql.empty())
            continue;
        if (server)
            server->Query(sql);
        else
            SqliteQuery(run->Dir() + "/audit.db", sql);
    }
    // :store in the query is the bridge's store.
    StartBridge({"--audit", audit, "--store", "north", "--query",
                 "SELECT description, price FROM items WHERE code = :code AND :store = 'north'"});
    auto device = Device();
    ASSERT_TRUE(ScanShows(*device, "4006381333931", "Pencil HB")) << bridge->Output();
    ASSERT_TRUE(WaitForAuditRows(2)) << bridge->Output();
    EXPECT_EQ(Audit("SELECT store FROM kestrel_lookups ORDER BY at"), "\nnorth\n") << bridge->Output();
    // --store and --set store= cannot both give :store.
    Background both("kestrel-pricedb", {"--db", run->Dir() + "/x.db", "--demo", "--store", "north", "--set", "store=12",
                                         "--check-config", "/dev/null"},
                    run->Dir() + "/both.out");
    EXPECT_EQ(both.Wait(), 2);
    EXPECT_NE(both.Output().find("--store and set store=12 both give :store"), std::string::npos) << both.Output();
    // A name that is not UTF-8 would have every audit row refused.
    Background latin("kestrel-pricedb", {"--db", run->Dir() + "/x.db", "--demo", "--store", "D\xfcsseldorf",
                                          "--check-config", "/dev/null"},
                     run->Dir() + "/latin.out");
    EXPECT_EQ(latin.Wait(), 2);
    EXPECT_NE(latin.Output().find("must be at most 64 bytes of UTF-8"), std::string::npos) << latin.Output();
}

// Written to the journal, each of the bridge's lines starts with the priority
// its call gave it: a warning <4>, a database it cannot reach <3>, the rest <6>.
TEST(BridgeJournalTest, EachLineCarriesThePriorityItsCallGave)
{
    TempDir dir;
    const std::string out = dir.Path() + "/journal.out";
    WriteFile(out, "");
    struct stat file {};
    ASSERT_EQ(stat(out.c_str(), &file), 0);
    const std::string stream = std::to_string(file.st_dev) + ":" + std::to_string(file.st_ino);
    const int closed = FreeLoopbackPort();  // reserved, never listened on: connections are refused
    Background bridge("kestrel-pricedb",
                      {"--database", "postgresql://shop:secret@127.0.0.1:" + std::to_string(closed) + "/prices",
                       "--port", std::to_string(closed), "--lookup-timeout", "500"},
                      out, {{"JOURNAL_STREAM", stream}});
    ASSERT_TRUE(bridge.WaitFor("cannot reach the price database")) << bridge.Output();
    ASSERT_TRUE(bridge.WaitFor("waiting for kestrel")) << bridge.Output();
    // The prefix of the line that says text.
    const auto priorityOf = [&](const std::string& text) {
        std::istringstream lines(bridge.Output());
        for (std::string line; std::getline(lines, line);)
            if (line.find(": " + text) != std::string::npos)
                return line.substr(0, 3);
        return std::string("none");
    };
    EXPECT_EQ(priorityOf("warning: a password on the command line"), "<4>") << bridge.Output();
    EXPECT_EQ(priorityOf("cannot reach the price database"), "<3>") << bridge.Output();
    EXPECT_EQ(priorityOf("waiting for kestrel"), "<6>") << bridge.Output();
    EXPECT_EQ(bridge.Output().find("secret"), std::string::npos) << bridge.Output();
}

// The chain's audit database as a DBA sets it up: the table made for the
// stores, and a store's role that may only insert into it and read it. The
// bridge makes nothing and writes its rows.
TEST_P(ServerBridgeTest, AStoreRoleThatMayOnlyInsertWritesItsRowsIntoATableMadeForIt)
{
    const Engine engine = GetParam() == Kind::Postgresql ? Engine::Postgresql : Engine::Mysql;
    for (const std::string& statement : AuditSchema::For(engine).create)
        server->Query(statement);
    if (engine == Engine::Postgresql) {
        server->Query("CREATE ROLE north LOGIN PASSWORD 'north-secret'");
        server->Query("REVOKE CREATE ON SCHEMA public FROM PUBLIC");
        server->Query("GRANT INSERT, SELECT ON kestrel_lookups TO north");
    } else {
        server->Query("CREATE USER 'north'@'%' IDENTIFIED BY 'north-secret'");
        server->Query("GRANT INSERT, SELECT ON shopdb.kestrel_lookups TO 'north'@'%'");
    }
    const std::string url = std::string(engine == Engine::Postgresql ? "postgresql" : "mysql") +
                            "://north@127.0.0.1:" + std::to_string(server->Port()) + "/shopdb";
    extraEnv.emplace_back("KESTREL_PRICEDB_AUDIT_PASSWORD", "north-secret");
    StartBridge({"--not-found", "none: {code}", "--audit", url, "--store", "north"});
    auto device = Device();
    ASSERT_TRUE(ScanShows(*device, "999", "none: 999")) << bridge->Output();
    ASSERT_TRUE(WaitForAuditRows(1)) << bridge->Output();
    EXPECT_EQ(Audit("SELECT store, " + Hex("code") + " FROM kestrel_lookups"), "north\t" + HexOf("999") + "\n");
    EXPECT_EQ(bridge->Output().find("cannot make the table kestrel_lookups"), std::string::npos) << bridge->Output();
    EXPECT_EQ(bridge->Output().find("north-secret"), std::string::npos);
}

namespace {

// The chain's audit database as the shipped audit.sql makes it (PostgreSQL).
class ChainAuditTest : public BridgeTest {
protected:
    // Runs sql as role (logging in with its password): empty when it worked,
    // else the server's words; rows, tab-separated, one per line, after "ok:".
    std::string AsRole(const std::string& role, const std::string& password, const std::string& sql)
    {
        const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(server->Port()) +
                                     " dbname=shopdb user=" + role + " password=" + password;
        PGconn* connection = PQconnectdb(conninfo.c_str());
        std::string said;
        if (PQstatus(connection) != CONNECTION_OK) {
            said = PQerrorMessage(connection);
        } else {
            PGresult* result = PQexec(connection, sql.c_str());
            const ExecStatusType status = PQresultStatus(result);
            if (status == PGRES_TUPLES_OK) {
                said = "ok:";
                for (int row = 0; row < PQntuples(result); ++row) {
                    for (int c = 0; c < PQnfields(result); ++c)
                        said += std::string(c ? "\t" : "") + PQgetvalue(result, row, c);
                    said += "\n";
                }
            } else if (status != PGRES_COMMAND_OK) {
                said = PQresultErrorMessage(result);
            }
            PQclear(result);
        }
        PQfinish(connection);
        return said;
    }
};

INSTANTIATE_TEST_SUITE_P(Servers, ChainAuditTest, ::testing::Values(Kind::Postgresql), engineName);

}  // namespace

// Head office's audit database from the shipped audit.sql, run as its docs
// say: two stores' bridges, each logging in as its store's role, write their
// rows into the tables made for them; a store's role can neither read,
// delete nor truncate another store's rows, nor add one in another store's
// name; the readers' role reads every row; the script runs again harmlessly.
TEST_P(ChainAuditTest, EachStoreRoleAddsOnlyItsOwnRowsAndTouchesNothingElse)
{
    const std::string script = std::string(KESTREL_MONITORING_DIR) + "/../examples/chain/audit.sql";
    ASSERT_TRUE(server->Psql(script)) << server->Error();
    const struct {
        const char* store;
        const char* role;
    } stores[] = {{"north-12", "kestrel_north12"}, {"south-3", "kestrel_south3"}};
    for (const auto& store : stores) {
        ASSERT_TRUE(server->Psql(script, {{"store", store.store}, {"role", store.role}})) << server->Error();
        server->Query(std::string("ALTER ROLE ") + store.role + " PASSWORD '" + store.role + "-secret'");
    }
    ASSERT_TRUE(server->Psql(script)) << server->Error();  // again: nothing changes, nothing fails
    server->Query("CREATE ROLE reports LOGIN PASSWORD 'reports-secret' IN ROLE kestrel_audit_readers");
    server->Query("REVOKE CREATE ON SCHEMA public FROM PUBLIC");

    size_t rows = 0;
    for (const auto& store : stores) {
        SCOPED_TRACE(store.store);
        bridge.reset();
        extraEnv = {{"KESTREL_PRICEDB_AUDIT_PASSWORD", std::string(store.role) + "-secret"}};
        const std::string url = "postgresql://" + std::string(store.role) + "@127.0.0.1:" +
                                std::to_string(server->Port()) + "/shopdb";
        StartBridge({"--not-found", "none: {code}", "--audit", url, "--store", store.store});
        auto device = Device();
        ASSERT_TRUE(ScanShows(*device, "999", "none: 999")) << bridge->Output();
        ASSERT_TRUE(WaitForAuditRows(++rows)) << bridge->Output();
        EXPECT_EQ(bridge->Output().find("cannot make"), std::string::npos) << bridge->Output();
        EXPECT_EQ(bridge->Output().find("cannot add"), std::string::npos) << bridge->Output();
        EXPECT_EQ(bridge->Output().find("refused the bridge"), std::string::npos) << bridge->Output();
    }
    // With --audit-interval above 1 (as the chain's example has it), the
    // bridge holds no connection of head office's between its writes.
    const auto sessions = [&] {
        return Audit("SELECT count(*) FROM pg_stat_activity WHERE usename = 'kestrel_south3'");
    };
    EXPECT_EQ(sessions(), "1\n");  // held, with the default 1 s
    bridge.reset();
    {
        extraEnv = {{"KESTREL_PRICEDB_AUDIT_PASSWORD", "kestrel_south3-secret"}};
        StartBridge({"--not-found", "none: {code}", "--audit",
                     "postgresql://kestrel_south3@127.0.0.1:" + std::to_string(server->Port()) + "/shopdb", "--store",
                     "south-3", "--audit-interval", "2"});
        auto device = Device();
        ASSERT_TRUE(ScanShows(*device, "998", "none: 998")) << bridge->Output();
        ASSERT_TRUE(WaitForAuditRows(++rows)) << bridge->Output();
        EXPECT_TRUE(Within(5000, [&] { return sessions() == "0\n"; })) << sessions();
        ASSERT_TRUE(ScanShows(*device, "997", "none: 997")) << bridge->Output();
        ASSERT_TRUE(WaitForAuditRows(++rows, 6000)) << bridge->Output();
        EXPECT_TRUE(Within(5000, [&] { return sessions() == "0\n"; })) << sessions();
    }
    bridge.reset();  // its stop is recorded too
    EXPECT_EQ(Audit("SELECT store, COUNT(*) FROM kestrel_lookups GROUP BY store ORDER BY store"),
              "north-12\t1\nsouth-3\t3\n");
    EXPECT_EQ(Audit("SELECT COUNT(DISTINCT store) FROM kestrel_bridge_runs"), "2\n");

    const std::string insert = "INSERT INTO kestrel_lookups (at, device, device_name, model, code, outcome, shown, "
                               "ms, store) VALUES (now(), '', '', '', '1', 'found', '', 1, ";
    const struct {
        const char* sql;
        const char* refused;  // the start of the server's words; "" when it may
    } asSouth[] = {
        {"SELECT count(*) FROM kestrel_lookups", "ERROR:  permission denied for table kestrel_lookups"},
        {"DELETE FROM kestrel_lookups WHERE store = 'north-12'", "ERROR:  permission denied for table kestrel_lookups"},
        {"UPDATE kestrel_lookups SET outcome = 'x'", "ERROR:  permission denied for table kestrel_lookups"},
        {"TRUNCATE kestrel_lookups", "ERROR:  permission denied for table kestrel_lookups"},
        {"TRUNCATE kestrel_bridge_runs", "ERROR:  permission denied for table kestrel_bridge_runs"},
        {"DROP TABLE kestrel_lookups", "ERROR:  must be owner of table kestrel_lookups"},
        {"SELECT * FROM kestrel_store_roles", "ERROR:  permission denied for table kestrel_store_roles"},
        {"INSERT INTO kestrel_store_roles VALUES ('kestrel_south3', 'north-12')",
         "ERROR:  permission denied for table kestrel_store_roles"},
        {"CREATE TABLE kestrel_lookups_2 (a int)", "ERROR:  permission denied for schema public"},
    };
    for (const auto& c : asSouth)
        EXPECT_EQ(AsRole("kestrel_south3", "kestrel_south3-secret", c.sql).compare(0, strlen(c.refused), c.refused), 0)
            << c.sql << ": " << AsRole("kestrel_south3", "kestrel_south3-secret", c.sql);
    // Rows in another store's name are refused; in its own, taken.
    for (const char* other : {"'north-12')", "'')"})
        EXPECT_EQ(AsRole("kestrel_south3", "kestrel_south3-secret", insert + other)
                      .rfind("ERROR:  new row violates row-level security policy", 0),
                  0u)
            << other;
    EXPECT_EQ(AsRole("kestrel_south3", "kestrel_south3-secret", insert + "'south-3')"), "");
    // The reports' role reads every store's rows and changes none.
    EXPECT_EQ(AsRole("reports", "reports-secret", "SELECT store, count(*) FROM kestrel_lookups GROUP BY store ORDER BY store"),
              "ok:north-12\t1\nsouth-3\t4\n");
    EXPECT_EQ(AsRole("reports", "reports-secret", "DELETE FROM kestrel_lookups").rfind("ERROR:  permission denied", 0), 0u);
}
