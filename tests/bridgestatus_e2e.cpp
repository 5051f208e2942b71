// What kestrel knows of the price database behind the bridge, end to end: a
// real kestrel reading a real kestrel-pricedb's /status.json, the bridge on
// a PostgreSQL server the test makes, stops and starts again; the console,
// the metrics, the log and the status page in a headless Chromium all say
// when the database is unreachable and when it is back. Also the bridge's
// reload under scanning and its dry run (--try).
#include "tests/support/Browser.h"
#include "tests/support/Http.h"
#include "tests/support/KestrelTest.h"
#include "tests/support/SqlServer.h"
#include "tests/support/SqliteQuery.h"
#include "tests/support/Tcp.h"
#include "tests/support/Tool.h"
#include "tests/support/Within.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace {

using json = nlohmann::json;

class BridgeStatusTest : public KestrelTest {
protected:
    // kestrel watching a bridge whose metrics listener is on a port of its own.
    void StartWatching(bool postgres)
    {
        if (postgres) {
            const std::string missing = SqlServer::Missing(SqlServer::Postgresql);
            if (!missing.empty())
                GTEST_SKIP() << missing;
            server.reset(new SqlServer(SqlServer::Postgresql));
            ASSERT_TRUE(server->Start()) << server->Error();
        }
        bridgeMetrics = FreeLoopbackPort();
        kestrelMetrics = FreeLoopbackPort();
        Start({{"DBServer", {{"BridgeStatusURL", "http://127.0.0.1:" + std::to_string(bridgeMetrics) + "/status.json"}}},
               {"Metrics", {{"port", std::to_string(kestrelMetrics)}}}});
    }
    // The bridge with a --config file (as a service runs it) of these lines.
    void StartBridge(const std::string& lines)
    {
        config = run->Dir() + "/pricedb.conf";
        WriteFile(config, lines);
        std::vector<std::pair<std::string, std::string>> env;
        if (server)
            env.emplace_back("KESTREL_PRICEDB_PASSWORD", server->Password());
        const std::string accepted = "Server 'DB_Server' (port " + std::to_string(run->dbPort) + "): accepted";
        bridge.reset(new Background("kestrel-pricedb",
                                    {"--config", config, "--port", std::to_string(run->dbPort), "--metrics-port",
                                     std::to_string(bridgeMetrics)},
                                    run->Dir() + "/pricedb.out", env));
        ASSERT_TRUE(run->WaitForLog(accepted, 10000)) << bridge->Output();
    }
    std::string Status()
    {
        TcpClient console(run->controlPort);
        console.ReadUntil("rk-telnet> ");
        console.Send("status\r\n");
        return console.ReadUntil("uptime: ");
    }
    double Up() { return Sample(Scrape(kestrelMetrics), "kestrel_price_database_up"); }
    std::string PageUrl() const { return "http://127.0.0.1:" + std::to_string(kestrelMetrics) + "/"; }
    bool ScanShows(SimDevice& device, const std::string& code, const std::string& shown, int ms = 5000)
    {
        const size_t from = device.Display().size();
        device.Scan(code + "\r");
        return device.WaitForDisplay(shown, ms, from);
    }
    void TearDown() override
    {
        bridge.reset();
        KestrelTest::TearDown();
    }

    std::unique_ptr<SqlServer> server;
    std::unique_ptr<Background> bridge;
    std::string config;
    int bridgeMetrics = 0, kestrelMetrics = 0;
};

}  // namespace

TEST_F(BridgeStatusTest, AStoppedPriceDatabaseIsSeenEverywhereWithinSecondsAndSoIsItsReturn)
{
    StartWatching(true);
    if (IsSkipped())
        return;
    const std::string audit = run->Dir() + "/audit.db";
    StartBridge("database = " + server->Url() + "\nnot-found = none: {code}\nerror = ask staff\nlookup-timeout = 1000\n" +
                "audit = sqlite:" + audit + "\n");
    auto device = Device();
    ASSERT_TRUE(ScanShows(*device, "4006381333931", "Pencil HB")) << bridge->Output();
    ASSERT_TRUE(ScanShows(*device, "999", "none: 999")) << bridge->Output();
    ASSERT_TRUE(Within(10000, [&] { return Status().find("price database: up (postgresql " + server->Url()) != std::string::npos; }))
        << Status();
    EXPECT_EQ(Up(), 1);
    EXPECT_EQ(Sample(Scrape(kestrelMetrics), "kestrel_price_lookups_answered"), 1);
    EXPECT_TRUE(run->WaitForLog("price database: up (postgresql "));

    server->Stop();
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(ScanShows(*device, "4006381333931", "ask staff")) << bridge->Output();
    EXPECT_TRUE(Within(10000, [&] { return Status().find("price database: unreachable since ") != std::string::npos; }))
        << Status();
    EXPECT_NE(Status().find(", answering with the error text\r\n"), std::string::npos) << Status();
    EXPECT_TRUE(Within(10000, [&] { return Up() == 0; }));
    EXPECT_EQ(Sample(Scrape(kestrelMetrics), "kestrel_price_lookups_answered"), 0);  // the error text: no prices
    EXPECT_TRUE(run->WaitForLog("price database: unreachable since ", 10000)) << run->Log();
    EXPECT_LE(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(10));
    // kestrel's own link to the bridge is fine all along.
    EXPECT_NE(Status().find("database: connected since "), std::string::npos);

    // The page: the card red with the same words, the outcomes as the audit trail has them.
    Browser browser(1280, 1000);
    ASSERT_TRUE(browser.Ready()) << browser.Problem();
    ASSERT_TRUE(browser.Open(PageUrl())) << browser.Problem();
    const json seen = browser.WaitFor(R"(
        const state = document.getElementById('price-database-state');
        if (state.hidden || !state.textContent.includes('unreachable')) return null;
        if (document.getElementById('today-error').textContent !== '1') return null;
        return {state: state.textContent, cls: state.className,
                down: document.getElementById('database').classList.contains('down'),
                rows: !document.getElementById('outcome-rows').hidden,
                found: document.getElementById('today-found').textContent,
                notFound: document.getElementById('today-not-found').textContent,
                errors: document.getElementById('today-error').textContent,
                link: document.getElementById('database-state').textContent,
                linkClass: document.getElementById('database-state').className,
                summary: document.getElementById('summary').textContent,
                color: getComputedStyle(state).color};)");
    ASSERT_TRUE(seen.is_object()) << seen.dump() << browser.Problem();
    EXPECT_EQ(seen["cls"], "bad");
    EXPECT_TRUE(seen["down"].get<bool>());
    EXPECT_EQ(seen["color"], "rgb(179, 38, 30)");
    EXPECT_NE(seen["state"].get<std::string>().find("unreachable since "), std::string::npos) << seen.dump();
    EXPECT_NE(seen["state"].get<std::string>().find("answering with the error text"), std::string::npos);
    // No green "connected" above the red line: the card says one thing.
    EXPECT_EQ(seen["linkClass"], "warn") << seen.dump();
    EXPECT_EQ(seen["link"].get<std::string>().rfind("The bridge is connected (since ", 0), 0u) << seen.dump();
    EXPECT_NE(seen["summary"].get<std::string>().find("the price database behind the bridge does not answer"),
              std::string::npos)
        << seen.dump();
    ASSERT_TRUE(Within(10000, [&] {
        return SqliteQuery(audit, "SELECT COUNT(*) FROM kestrel_lookups") == "3\n";
    })) << bridge->Output();
    const std::string rows = SqliteQuery(audit, "SELECT outcome, COUNT(*) FROM kestrel_lookups GROUP BY outcome");
    EXPECT_EQ(rows, "error\t" + seen["errors"].get<std::string>() + "\nfound\t" + seen["found"].get<std::string>() +
                        "\nnot-found\t" + seen["notFound"].get<std::string>() + "\n");

    ASSERT_TRUE(server->Start()) << server->Error();
    const auto back = std::chrono::steady_clock::now();
    // The bridge finds it again at its next lookup or its own retry.
    ASSERT_TRUE(ScanShows(*device, "4006381333931", "Pencil HB", 10000)) << bridge->Output();
    EXPECT_TRUE(Within(10000, [&] { return Status().find("price database: up (postgresql ") != std::string::npos; }))
        << Status();
    EXPECT_TRUE(Within(10000, [&] { return Up() == 1; }));
    EXPECT_TRUE(run->WaitForLog("price database: up again after ", 10000)) << run->Log();
    EXPECT_LE(std::chrono::steady_clock::now() - back, std::chrono::seconds(10));
    EXPECT_TRUE(browser.WaitFor(R"(
        const state = document.getElementById('price-database-state');
        return state.className === 'good' && !document.getElementById('database').classList.contains('down');)")
                    .get<bool>())
        << browser.Problem();
    // One line for the outage and one for the return.
    EXPECT_EQ(CountOf(run->Log(), "price database: unreachable since "), 1u) << run->Log();
    EXPECT_EQ(CountOf(run->Log(), "price database: up again after "), 1u) << run->Log();
    EXPECT_EQ(run->Log().find(server->Password()), std::string::npos);
}

TEST_F(BridgeStatusTest, ABridgeThatCannotBeReadIsUnknownAndItsFiguresAbsent)
{
    StartWatching(false);
    // Nothing listens at the URL: "unknown", with why; no figure pretends to know.
    ASSERT_TRUE(Within(10000, [&] {
        return Status().find("price database: unknown (the bridge's status cannot be read: cannot connect: ") !=
               std::string::npos;
    })) << Status();
    const std::string scrape = Scrape(kestrelMetrics);
    EXPECT_EQ(Sample(scrape, "kestrel_price_database_up"), -1) << scrape;
    EXPECT_EQ(Sample(scrape, "kestrel_answer_timeouts_total"), 0) << scrape;
    // Said in the log once it has lasted (a bridge may start a little after kestrel), and once only.
    EXPECT_TRUE(run->WaitForLog("Warning: price database: unknown, the bridge's status at http://127.0.0.1:", 15000));
    EXPECT_EQ(CountOf(run->Log(), "price database: unknown"), 1u);
}

TEST_F(BridgeStatusTest, TheBridgeReloadsUnderScanningWithNoScanLostAndRefusesAFileWithAMistake)
{
    StartWatching(false);
    const std::string items = run->Dir() + "/items.db";
    StartBridge("db = " + items + "\ndemo = yes\nnot-found = old: {code}.\n");
    auto device = Device();
    const int scans = 120;
    for (int i = 0; i < scans; ++i) {
        if (i == scans / 3) {
            WriteFile(config, "db = " + items + "\ndemo = yes\nnot-found = new: {code}.\n");
            kill(bridge->Pid(), SIGHUP);
        }
        const std::string code = "c" + std::to_string(i);
        const size_t from = device->Display().size();
        device->Scan(code + "\r");
        ASSERT_TRUE(device->WaitForDisplay(": " + code + ".", 5000, from)) << i << bridge->Output();
    }
    ASSERT_TRUE(bridge->WaitFor("reloaded " + config + ": changed not-found")) << bridge->Output();
    // Each scan answered once, the old text up to the reload and the new one after it.
    const std::string shown = device->Display();
    int firstNew = -1;
    for (int i = 0; i < scans; ++i) {
        const std::string code = "c" + std::to_string(i) + ".";
        const size_t olds = CountOf(shown, "old: " + code), news = CountOf(shown, "new: " + code);
        EXPECT_EQ(olds + news, 1u) << code;
        if (news && firstNew < 0)
            firstNew = i;
        if (firstNew >= 0) {
            EXPECT_EQ(news, 1u) << code << " came after the new text";
        }
    }
    EXPECT_GE(firstNew, scans / 3);
    EXPECT_LT(firstNew, scans);

    // A mistake changes nothing and names its line, in the log and in --check-config's status.
    WriteFile(config, "db = " + items + "\nnot-found = newer: {code}.\nlookup-timeout = soon\n");
    kill(bridge->Pid(), SIGHUP);
    EXPECT_TRUE(bridge->WaitFor("reload refused: " + config +
                                " line 3: lookup-timeout must be a number from 1 to 600000, not soon; nothing changed"))
        << bridge->Output();
    EXPECT_TRUE(ScanShows(*device, "c-after", "new: c-after.")) << device->Display();
    Background check("kestrel-pricedb", {"--check-config", config}, run->Dir() + "/check.out");
    EXPECT_EQ(check.Wait(), 2);
    EXPECT_NE(check.Output().find(config + " line 3: lookup-timeout must be a number"), std::string::npos)
        << check.Output();
    WriteFile(config, "db = " + items + "\nnot-found = newer: {code}.\n");
    Background good("kestrel-pricedb", {"--check-config", config}, run->Dir() + "/good.out");
    EXPECT_EQ(good.Wait(), 0) << good.Output();
}

TEST(BridgeTryTest, ADryRunPrintsTheTextAndTheOutcomeAndSaysItInItsStatus)
{
    TempDir dir;
    const std::string items = dir.Path() + "/items.db";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string shows, outcome;
    };
    const int closed = FreeLoopbackPort();
    const std::vector<Case> cases = {
        {{"--db", items, "--demo", "--try", "4006381333931"}, 0, "<ESC>%<ESC>'00Pencil HB<ESC>'01\n0.99\n", "found in "},
        {{"--db", items, "--try", "nothing-like-it", "--not-found", "none: {code} on {device}", "--device", "till-9"},
         1, "none: nothing-like-it on till-9\n", "not-found in "},
        {{"--database", "postgresql://shop@127.0.0.1:" + std::to_string(closed) + "/shop", "--lookup-timeout", "500",
          "--try", "4006381333931"},
         2, "<ESC>%<ESC>'00Price not available<ESC>'01\nPlease ask staff\n", "error in "},
    };
    for (const Case& c : cases) {
        Background tool("kestrel-pricedb", c.args, dir.Path() + "/try.out");
        EXPECT_EQ(tool.Wait(), c.status) << tool.Output();
        EXPECT_NE(tool.Output().find(c.shows + c.outcome), std::string::npos) << tool.Output();
    }
    // A database that is reached but refuses the query is told apart from one that cannot be reached.
    Background misspelt("kestrel-pricedb",
                        {"--db", items, "--query", "SELECT description, price FROM itemz WHERE code = :code", "--try",
                         "4006381333931"},
                        dir.Path() + "/misspelt.out");
    EXPECT_EQ(misspelt.Wait(), 2);
    EXPECT_NE(misspelt.Output().find("the price database at sqlite:" + items + " refuses the query: "), std::string::npos)
        << misspelt.Output();
    EXPECT_EQ(misspelt.Output().find("cannot reach"), std::string::npos) << misspelt.Output();
    // A dry run writes no audit row and reaches no kestrel: nothing else to see.
}

// --check-config knows what each text can show: a {name} that none of them
// can have is a mistake, with the one it may have meant.
TEST(BridgeTemplateTest, AValueNoTextCanHaveIsAMistakeForTheCheck)
{
    TempDir dir;
    const std::string items = dir.Path() + "/items.db";
    const struct {
        std::vector<std::string> args;
        std::string says;
    } bad[] = {
        {{"--not-found", "none: {nmae}"}, "--not-found: {nmae} is no value of this text (did you mean {name}?)"},
        {{"--error", "{price}"}, "--error: {price} is no value of this text; it has {code}, {device}, {type} and {name}"},
        {{"--format", "{descripton} {price}"}, "--format: {descripton} is no value of this text (did you mean {description}?)"},
        {{"--cached-format", "{txt}"}, "--cached-format: {txt} is no value of this text (did you mean {text}?)"},
    };
    for (const auto& c : bad) {
        std::vector<std::string> args = {"--check-config", "/dev/null", "--db", items, "--demo"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Background check("kestrel-pricedb", args, dir.Path() + "/check.out");
        EXPECT_EQ(check.Wait(), 2) << check.Output();
        EXPECT_NE(check.Output().find(c.says), std::string::npos) << check.Output();
    }
    // The query's columns and a query that selects * pass.
    for (const std::vector<std::string>& good :
         {std::vector<std::string>{"--format", "{description}: {price} for {name} at {device}"},
          std::vector<std::string>{"--format", "{anything}", "--query", "SELECT * FROM items WHERE code = :code"}}) {
        std::vector<std::string> args = {"--check-config", "/dev/null", "--db", items, "--demo"};
        args.insert(args.end(), good.begin(), good.end());
        Background check("kestrel-pricedb", args, dir.Path() + "/good.out");
        EXPECT_EQ(check.Wait(), 0) << check.Output();
    }
}

// The price database down while its fallback answers: no price is missing,
// and the metrics say so apart from an outage of the prices.
TEST_F(BridgeStatusTest, AFallbackThatAnswersIsNoOutageOfThePrices)
{
    StartWatching(true);
    if (IsSkipped())
        return;
    const std::string copy = run->Dir() + "/copy.db";
    SqliteQuery(copy, "CREATE TABLE items (code TEXT PRIMARY KEY, description TEXT, price NUMERIC);"
                      "INSERT INTO items VALUES ('4006381333931', 'Pencil HB (copy)', 0.99)");
    StartBridge("database = " + server->Url() + "\nfallback-database = sqlite:" + copy +
                "\nnot-found = none: {code}\nerror = ask staff\nlookup-timeout = 1000\n");
    auto device = Device();
    ASSERT_TRUE(ScanShows(*device, "4006381333931", "Pencil HB")) << bridge->Output();
    server->Stop();
    ASSERT_TRUE(Within(15000, [&] { return ScanShows(*device, "4006381333931", "Pencil HB (copy)", 1000); }))
        << bridge->Output();
    EXPECT_TRUE(Within(10000, [&] { return Status().find("answering from the fallback") != std::string::npos; }))
        << Status();
    EXPECT_TRUE(Within(10000, [&] { return Up() == 0; }));
    EXPECT_EQ(Sample(Scrape(kestrelMetrics), "kestrel_price_lookups_answered"), 1);
}
