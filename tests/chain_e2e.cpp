// A chain of stores, end to end, with the example settings a head office
// would use (packaging/examples/chain/): prices that travel from head
// office's PostgreSQL to each store's by logical replication and reach the
// store's checkers through its kestrel and bridge, also while the store's
// link to head office is cut; every store's lookups in head office's audit
// trail; and head office's Prometheus reading each store's Prometheus by
// federation, its chain rules naming the store.
#include "tests/support/Http.h"
#include "tests/support/Kestrel.h"
#include "tests/support/Ports.h"
#include "tests/support/Relay.h"
#include "tests/support/Sim.h"
#include "tests/support/SqlServer.h"
#include "tests/support/Tool.h"
#include "tests/support/Within.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::json;

const std::string examples = std::string(KESTREL_MONITORING_DIR) + "/../examples/chain";
const std::string monitoring = KESTREL_MONITORING_DIR;

std::string Replaced(std::string text, const std::vector<std::pair<std::string, std::string>>& changes)
{
    for (const auto& change : changes) {
        size_t at = 0;
        while ((at = text.find(change.first, at)) != std::string::npos) {
            text.replace(at, change.first.size(), change.second);
            at += change.second.size();
        }
    }
    return text;
}

// The program name as found on PATH (.tools/bin when ./test.sh fetched it); empty when it is not there.
std::string OnPath(const std::string& name)
{
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "";
    for (size_t from = 0; from <= dirs.size();) {
        const size_t end = dirs.find(':', from) == std::string::npos ? dirs.size() : dirs.find(':', from);
        const std::string candidate = dirs.substr(from, end - from) + "/" + name;
        if (end > from && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        from = end + 1;
    }
    return std::string();
}

// The settings of a postgresql.conf file of the examples, each set on server.
void SetFromExample(SqlServer& server, const std::string& file)
{
    std::istringstream lines(ReadFile(examples + "/" + file));
    for (std::string line; std::getline(lines, line);) {
        const size_t equals = line.find(" = ");
        if (line.empty() || line[0] == '#' || equals == std::string::npos)
            continue;
        server.Set(line.substr(0, equals), line.substr(equals + 3));
    }
}

// The value of a "name = value" line of a bridge's settings file.
std::string Setting(const std::string& file, const std::string& name)
{
    const std::string text = "\n" + ReadFile(file);
    const size_t at = text.find("\n" + name + " = ");
    if (at == std::string::npos)
        return std::string();
    const size_t from = at + name.size() + 4;
    return text.substr(from, text.find('\n', from) - from);
}

// Scans code and waits for shown on the display; false when something else came.
bool ScanShows(SimDevice& device, const std::string& code, const std::string& shown, int ms = 5000)
{
    const size_t from = device.Display().size();
    device.Scan(code + "\r");
    return device.WaitForDisplay(shown, ms, from);
}

// Scans code until shown comes back (a change on its way), within ms.
bool ScansUntil(SimDevice& device, const std::string& code, const std::string& shown, int ms)
{
    return Within(ms, [&] { return ScanShows(device, code, shown, 1000); });
}

// One store: its kestrel, a checker, and its bridge.
struct Store {
    std::string name;
    std::unique_ptr<KestrelRun> kestrel;
    std::unique_ptr<SimDevice> checker;
    std::unique_ptr<Background> bridge;
    int kestrelMetrics = 0, bridgeMetrics = 0;

    void StartKestrel(const std::string& storeName, IniKeys keys)
    {
        name = storeName;
        keys["Socket"]["AliveTimeout"] = "3600";
        kestrel.reset(new KestrelRun(keys));
        ASSERT_TRUE(kestrel->StartAndWaitReady());
        checker.reset(new SimDevice(kestrel->devicePort, "VX310", "127.0.0.2"));
        ASSERT_TRUE(kestrel->WaitForLog("Connected PC_Device type: VX310, ID: " + checker->Id()));
    }
    void StartBridge(const std::vector<std::string>& options, const std::vector<std::pair<std::string, std::string>>& env)
    {
        std::vector<std::string> args{"--port", std::to_string(kestrel->dbPort), "--store", name, "--lookup-timeout", "2000"};
        args.insert(args.end(), options.begin(), options.end());
        const std::string accepted = "Server 'DB_Server' (port " + std::to_string(kestrel->dbPort) + "): accepted";
        const size_t before = CountOf(kestrel->Log(), accepted);
        bridge.reset(new Background("kestrel-pricedb", args, kestrel->Dir() + "/pricedb.out", env));
        ASSERT_TRUE(kestrel->WaitForLogCount(accepted, before + 1, 10000)) << bridge->Output();
    }
    ~Store()
    {
        bridge.reset();
        checker.reset();
        if (kestrel && kestrel->IsRunning()) {
            EXPECT_EQ(kestrel->Quit(), 0);
        }
    }
};

// Debian's postgres-exporter with the chain's queries, against one of the
// test's servers (its administrator), on a port of its own.
class PostgresExporter {
public:
    static std::string Binary() { return OnPath("prometheus-postgres-exporter"); }
    PostgresExporter(const SqlServer& server, const std::string& output) : port(FreeLoopbackPort())
    {
        exporter.reset(new Background(Binary(),
                                      {"--web.listen-address=127.0.0.1:" + std::to_string(port),
                                       "--extend.query-path=" + examples + "/postgres-exporter-queries.yml",
                                       "--disable-settings-metrics"},
                                      output, {{"DATA_SOURCE_NAME", server.AdminConninfo() + " sslmode=disable"}}));
    }
    // The value of the first sample of metric whose labels hold label ("name=\"value\""); -1: none.
    double Value(const std::string& metric, const std::string& label)
    {
        const std::string scrape = Scrape(port);
        std::istringstream lines(scrape);
        for (std::string line; std::getline(lines, line);)
            if (line.compare(0, metric.size() + 1, metric + "{") == 0 && line.find(label) != std::string::npos)
                return std::atof(line.c_str() + line.rfind(' ') + 1);
        return -1;
    }
    std::string Output() const { return exporter->Output(); }

private:
    int port;
    std::unique_ptr<Background> exporter;
};

bool PostgresMissing(std::string& why)
{
    why = SqlServer::Missing(SqlServer::Postgresql);
    return !why.empty();
}

}  // namespace

// Head office and two stores, each a PostgreSQL server of the test's: the
// store north-12 has a price of its own for the cola, south-3 has the chain's.
TEST(ChainReplicationTest, PricesReachEachStoreByReplicationAndAStoreCutOffAnswersFromItsCopyAndCatchesUp)
{
    std::string missing;
    if (PostgresMissing(missing))
        GTEST_SKIP() << missing;
    SqlServer head(SqlServer::Postgresql);
    SetFromExample(head, "headoffice-postgresql.conf");
    ASSERT_TRUE(head.Start()) << head.Error();
    EXPECT_EQ(head.Query("SHOW max_slot_wal_keep_size"), "10GB\n");
    ASSERT_TRUE(head.Psql(examples + "/prices.sql")) << head.Error();
    head.Query("INSERT INTO prices VALUES ('*', '4006381333931', 'Pencil HB', 0.99), ('*', '5000112637922', 'Cola', 1.29), "
               "('north-12', '5000112637922', 'Cola', 1.19), ('west-7', '5000112637922', 'Cola', 1.09)");
    head.Query("CREATE ROLE chain_replica LOGIN REPLICATION PASSWORD '" + head.Password() + "'");
    head.Query("GRANT SELECT ON prices TO shop");  // the stores' fallback
    ASSERT_TRUE(head.Error().empty()) << head.Error();

    const std::vector<std::string> names{"north-12", "south-3"};
    std::map<std::string, std::unique_ptr<SqlServer>> copies;
    std::map<std::string, std::unique_ptr<Relay>> links;  // each store's WAN link to head office
    for (const std::string& name : names) {
        ASSERT_TRUE(head.Psql(examples + "/headoffice.sql", {{"store", name}})) << head.Error();
        copies[name].reset(new SqlServer(SqlServer::Postgresql));
        SqlServer& copy = *copies[name];
        copy.Set("wal_retrieve_retry_interval", "200ms");  // a lost link is tried again soon
        ASSERT_TRUE(copy.Start()) << copy.Error();
        ASSERT_TRUE(copy.Psql(examples + "/prices.sql")) << copy.Error();
        copy.Query("GRANT SELECT ON prices TO shop");
        links[name].reset(new Relay(head.Port()));
        const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(links[name]->Port()) +
                                     " dbname=shopdb user=chain_replica password=" + head.Password();
        ASSERT_TRUE(copy.Psql(examples + "/store.sql", {{"store", name}, {"headoffice", conninfo}})) << copy.Error();
    }
    // Each store's copy holds its own rows and the chain's, never another store's.
    for (const auto& expected : std::map<std::string, std::string>{{"north-12", "*\n*\nnorth-12\n"}, {"south-3", "*\n*\n"}})
        EXPECT_TRUE(Within(20000, [&] { return copies[expected.first]->Query("SELECT store FROM prices ORDER BY store") == expected.second; }))
            << expected.first << ": " << copies[expected.first]->Query("SELECT store, code FROM prices");

    // Each store's bridge reads its copy with the example's query, head
    // office as its fallback, and writes its lookups into head office's audit trail.
    const std::string query = Setting(examples + "/pricedb.conf", "query");
    ASSERT_NE(query.find(":store"), std::string::npos) << query;
    // The example's display shows the price with two decimals.
    EXPECT_NE(Setting(examples + "/pricedb.conf", "format").find("{price:.2f}"), std::string::npos);
    std::map<std::string, Store> stores;
    for (const std::string& name : names) {
        Store& store = stores[name];
        ASSERT_NO_FATAL_FAILURE(store.StartKestrel(name, {}));
        ASSERT_NO_FATAL_FAILURE(store.StartBridge(
            {"--database", copies[name]->Url(), "--query", query, "--fallback-database", head.Url(), "--audit", head.Url(),
             "--format", "{description}={price:.2f}|", "--error", "price not available|"},
            {{"KESTREL_PRICEDB_PASSWORD", copies[name]->Password()},
             {"KESTREL_PRICEDB_FALLBACK_PASSWORD", head.Password()},
             {"KESTREL_PRICEDB_AUDIT_PASSWORD", head.Password()}}));
    }
    SimDevice& north = *stores["north-12"].checker;
    SimDevice& south = *stores["south-3"].checker;
    EXPECT_TRUE(ScanShows(north, "5000112637922", "Cola=1.19|")) << north.Display();
    EXPECT_TRUE(ScanShows(south, "5000112637922", "Cola=1.29|")) << south.Display();

    // A price changed at head office reaches both stores' checkers within seconds.
    head.Query("UPDATE prices SET price = 0.89 WHERE store = '*' AND code = '4006381333931'");
    EXPECT_TRUE(ScansUntil(north, "4006381333931", "Pencil HB=0.89|", 15000)) << north.Display();
    EXPECT_TRUE(ScansUntil(south, "4006381333931", "Pencil HB=0.89|", 15000)) << south.Display();

    // The replication as head office's and the store's exporters show it
    // (the chain's queries): north-12's slot in use, its subscription running.
    std::unique_ptr<PostgresExporter> headExporter, northExporter;
    const std::string slot = "slot_name=\"prices_north_12\"";
    const std::string subscription = "subname=\"prices_north_12\"";
    if (!PostgresExporter::Binary().empty()) {
        headExporter.reset(new PostgresExporter(head, stores["north-12"].kestrel->Dir() + "/exporter-head.out"));
        northExporter.reset(new PostgresExporter(*copies["north-12"], stores["north-12"].kestrel->Dir() + "/exporter-north.out"));
        EXPECT_TRUE(Within(15000, [&] { return headExporter->Value("chain_replication_slot_active", slot) == 1; }))
            << headExporter->Output();
        EXPECT_EQ(headExporter->Value("chain_replication_slot_lost", slot), 0);
        EXPECT_TRUE(Within(15000, [&] { return northExporter->Value("chain_subscription_hearing", subscription) == 1; }))
            << northExporter->Output();
    }

    // north-12's link is cut: south-3 has the next change, north-12 answers
    // from its copy meanwhile (its bridge never needs head office for it),
    // and has the change once the link is back.
    links["north-12"]->Cut();
    head.Query("UPDATE prices SET price = 0.79 WHERE store = '*' AND code = '4006381333931'");
    if (headExporter) {
        // The slot idle, holding what the store has not had; the store hearing nothing.
        EXPECT_TRUE(Within(15000, [&] {
            return headExporter->Value("chain_replication_slot_active", slot) == 0 &&
                   headExporter->Value("chain_replication_slot_lag_bytes", slot) > 0;
        })) << headExporter->Output();
        EXPECT_TRUE(Within(15000, [&] { return northExporter->Value("chain_subscription_hearing", subscription) == 0; }));
    }
    EXPECT_TRUE(ScansUntil(south, "4006381333931", "Pencil HB=0.79|", 15000)) << south.Display();
    for (int scan = 0; scan < 3; ++scan)
        EXPECT_TRUE(ScanShows(north, "4006381333931", "Pencil HB=0.89|")) << north.Display();
    EXPECT_EQ(stores["north-12"].bridge->Output().find("lookups go to the fallback database"), std::string::npos)
        << stores["north-12"].bridge->Output();
    links["north-12"]->Mend();
    EXPECT_TRUE(ScansUntil(north, "4006381333931", "Pencil HB=0.79|", 30000)) << north.Display();
    if (headExporter) {
        EXPECT_TRUE(Within(15000, [&] { return headExporter->Value("chain_replication_slot_active", slot) == 1; }));
        EXPECT_TRUE(Within(15000, [&] { return northExporter->Value("chain_subscription_hearing", subscription) == 1; }));
    }

    // south-3's own server stops: head office's answers, with the store's prices.
    copies["south-3"]->Stop();
    EXPECT_TRUE(ScanShows(south, "5000112637922", "Cola=1.29|")) << south.Display();
    EXPECT_TRUE(stores["south-3"].bridge->WaitFor("lookups go to the fallback database")) << stores["south-3"].bridge->Output();

    // Every lookup of both stores is in head office's audit trail under its
    // store's name, and the report's stores section counts them per store.
    // (An answer counts once it is on the checker's display: each ends in "|".)
    std::string counted;
    EXPECT_TRUE(Within(10000, [&] {
        counted = "north-12\t" + std::to_string(CountOf(north.Display(), "|")) + "\nsouth-3\t" +
                  std::to_string(CountOf(south.Display(), "|")) + "\n";
        return head.Query("SELECT store, COUNT(*) FROM kestrel_lookups GROUP BY store ORDER BY store") == counted;
    })) << counted << head.Query("SELECT store, COUNT(*) FROM kestrel_lookups GROUP BY store");
    const std::string northScans = std::to_string(CountOf(north.Display(), "|"));
    const std::string southScans = std::to_string(CountOf(south.Display(), "|"));
    Background report("kestrel-pricedb", {"report", "--audit", head.Url(), "--csv", "stores"},
                      stores["north-12"].kestrel->Dir() + "/report.out", {{"KESTREL_PRICEDB_AUDIT_PASSWORD", head.Password()}});
    EXPECT_EQ(report.Wait(), 0) << report.Output();
    EXPECT_NE(report.Output().find("\"stores\",\"north-12\",\"" + northScans + "\","), std::string::npos) << report.Output();
    EXPECT_NE(report.Output().find("\"stores\",\"south-3\",\"" + southScans + "\","), std::string::npos) << report.Output();
}

// Three levels: head office, a regional server that subscribes to every
// price and publishes to its stores as head office would (the example's
// region.sql and headoffice.sql), and a store subscribing to its region. A
// price changed at head office reaches the store's copy through the region;
// the store holds its own rows and the chain's, never another store's.
TEST(ChainRegionTest, PricesReachAStoreThroughItsRegionAndOnlyItsOwnRows)
{
    std::string missing;
    if (PostgresMissing(missing))
        GTEST_SKIP() << missing;
    SqlServer head(SqlServer::Postgresql), region(SqlServer::Postgresql), store(SqlServer::Postgresql);
    SetFromExample(head, "headoffice-postgresql.conf");
    SetFromExample(region, "headoffice-postgresql.conf");  // a region serves its stores as head office does
    store.Set("wal_retrieve_retry_interval", "200ms");
    for (SqlServer* server : {&head, &region, &store}) {
        ASSERT_TRUE(server->Start()) << server->Error();
        ASSERT_TRUE(server->Psql(examples + "/prices.sql")) << server->Error();
    }
    head.Query("CREATE ROLE chain_replica LOGIN REPLICATION PASSWORD '" + head.Password() + "'");
    head.Query("INSERT INTO prices VALUES ('*', '4006381333931', 'Pencil HB', 0.99), "
               "('north-12', '5000112637922', 'Cola', 1.19), ('south-3', '5000112637922', 'Cola', 1.09)");
    ASSERT_TRUE(head.Psql(examples + "/region.sql")) << head.Error();
    const auto conninfo = [](const SqlServer& server) {
        return "host=127.0.0.1 port=" + std::to_string(server.Port()) + " dbname=shopdb user=chain_replica password=" +
               server.Password();
    };
    ASSERT_TRUE(region.Psql(examples + "/region.sql", {{"region", "north"}, {"headoffice", conninfo(head)}}))
        << region.Error();
    region.Query("CREATE ROLE chain_replica LOGIN REPLICATION PASSWORD '" + region.Password() + "'");
    ASSERT_TRUE(region.Psql(examples + "/headoffice.sql", {{"store", "north-12"}})) << region.Error();
    ASSERT_TRUE(store.Psql(examples + "/store.sql", {{"store", "north-12"}, {"headoffice", conninfo(region)}}))
        << store.Error();

    const std::string rows = "SELECT store, code, price FROM prices ORDER BY store, code";
    EXPECT_TRUE(Within(20000, [&] { return region.Query("SELECT count(*) FROM prices") == "3\n"; })) << region.Query(rows);
    EXPECT_TRUE(Within(20000, [&] {
        return store.Query(rows) == "*\t4006381333931\t0.9900\nnorth-12\t5000112637922\t1.1900\n";
    })) << store.Query(rows);
    head.Query("UPDATE prices SET price = 0.89 WHERE store = '*' AND code = '4006381333931'");
    head.Query("INSERT INTO prices VALUES ('south-3', '4311501629120', 'Coffee', 5.49)");
    EXPECT_TRUE(Within(20000, [&] {
        return store.Query(rows) == "*\t4006381333931\t0.8900\nnorth-12\t5000112637922\t1.1900\n";
    })) << store.Query(rows);
    EXPECT_TRUE(Within(20000, [&] { return region.Query("SELECT count(*) FROM prices") == "4\n"; }));
    // Head office serves one subscriber for the region, not one per store.
    EXPECT_EQ(head.Query("SELECT slot_name FROM pg_replication_slots ORDER BY 1"), "prices_region_north\n");
    EXPECT_EQ(region.Query("SELECT slot_name FROM pg_replication_slots ORDER BY 1"), "prices_north_12\n");
}

namespace {

// A query string's value, every byte but letters and digits percent-encoded.
std::string Encoded(const std::string& value)
{
    std::string encoded;
    for (const unsigned char c : value) {
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", c);
        encoded += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(escaped);
    }
    return encoded;
}

// A Prometheus server of the test's (Debian's binary, as test.sh fetches it):
// its configuration, its data and its output in a folder of its own.
class PrometheusServer {
public:
    static std::string Binary() { return OnPath("prometheus"); }
    PrometheusServer(const std::string& folder, const std::string& config) : dir(folder), port(FreeLoopbackPort())
    {
        WriteFile(dir + "/prometheus.yml", config);
        server.reset(new Background(Binary(),
                                    {"--config.file=" + dir + "/prometheus.yml", "--storage.tsdb.path=" + dir + "/data",
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port)},
                                    dir + "/prometheus.out"));
    }
    int Port() const { return port; }
    std::string Output() const { return server->Output(); }
    bool WaitReady() const { return server->WaitFor("Server is ready to receive web requests", 30000); }
    // GET path of the HTTP API: its JSON (null when there is none).
    json Get(const std::string& path) const
    {
        const std::string reply = Http(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        const json parsed = json::parse(HttpBody(reply), nullptr, false);
        return parsed.is_discarded() ? json() : parsed;
    }
    // An instant query's result (a vector), empty when it failed.
    json Query(const std::string& promql) const
    {
        const json answer = Get("/api/v1/query?query=" + Encoded(promql));
        if (!answer.is_object() || answer.value("status", "") != "success")
            return json::array();
        return answer["data"]["result"];
    }
    // The stores an instant query's series name, sorted.
    std::set<std::string> Stores(const std::string& promql) const
    {
        std::set<std::string> stores;
        for (const json& series : Query(promql))
            stores.insert(series["metric"].value("store", ""));
        return stores;
    }

private:
    std::string dir;
    int port;
    std::unique_ptr<Background> server;
};

// Head office's Alertmanager: Debian's build, whose notification templates
// are read from /usr/share/prometheus/alertmanager, so it runs in a mount
// namespace of its own with the copy in .tools/share laid over /usr/share
// (nothing of this machine's changes); no cluster port.
class AlertmanagerServer {
public:
    static std::string Binary() { return OnPath("prometheus-alertmanager"); }
    static std::string Templates()
    {
        const std::string binary = Binary();
        const std::string share = binary.substr(0, binary.rfind("/bin/")) + "/share";
        return access((share + "/prometheus/alertmanager/default.tmpl").c_str(), R_OK) == 0 ? share : std::string();
    }
    AlertmanagerServer(const std::string& folder, const std::string& config) : port(FreeLoopbackPort())
    {
        WriteFile(folder + "/alertmanager.yml", config);
        const std::string command = "mount -t overlay overlay -o lowerdir=" + Templates() +
                                    ":/usr/share /usr/share && exec " + Binary() + " --config.file=" + folder +
                                    "/alertmanager.yml --storage.path=" + folder +
                                    "/alertmanager-data --web.listen-address=127.0.0.1:" + std::to_string(port) +
                                    " --cluster.listen-address=";
        server.reset(new Background("/usr/bin/unshare", {"--mount", "--propagation", "private", "/bin/sh", "-c", command},
                                    folder + "/alertmanager.out"));
    }
    int Port() const { return port; }
    std::string Output() const { return server->Output(); }
    bool WaitReady() const { return server->WaitFor("Listening on", 30000); }

private:
    int port;
    std::unique_ptr<Background> server;
};

// A webhook receiver: takes each POST (Alertmanager's notifications) on a
// port of its own and keeps its path and JSON body.
class Webhook {
public:
    Webhook() : listener(ListenOnLoopback(port)), thread([this] { Serve(); }) {}
    ~Webhook()
    {
        shutdown(listener, SHUT_RDWR);
        thread.join();
        close(listener);
    }
    int Port() const { return port; }
    struct Notification {
        std::string path;
        json body;
    };
    std::vector<Notification> Received()
    {
        std::lock_guard<std::mutex> hold(lock);
        return received;
    }

private:
    void Serve()
    {
        for (;;) {
            const int peer = accept(listener, nullptr, nullptr);
            if (peer < 0)
                return;
            std::string request;
            char bytes[4096];
            size_t need = std::string::npos;
            for (;;) {
                const size_t end = request.find("\r\n\r\n");
                if (end != std::string::npos && need == std::string::npos) {
                    const std::string head = request.substr(0, end);
                    size_t length = 0;
                    const size_t at = head.find("Content-Length: ");
                    if (at != std::string::npos)
                        length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
                    need = end + 4 + length;
                }
                if (need != std::string::npos && request.size() >= need)
                    break;
                const ssize_t got = recv(peer, bytes, sizeof bytes, 0);
                if (got <= 0)
                    break;
                request.append(bytes, static_cast<size_t>(got));
            }
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
            close(peer);
            const size_t space = request.find(' ');
            const size_t end = request.find("\r\n\r\n");
            if (space == std::string::npos || end == std::string::npos)
                continue;
            Notification one{request.substr(space + 1, request.find(' ', space + 1) - space - 1),
                             json::parse(request.substr(end + 4), nullptr, false)};
            std::lock_guard<std::mutex> hold(lock);
            received.push_back(std::move(one));
        }
    }

    int port = 0;
    int listener;
    std::mutex lock;
    std::vector<Notification> received;
    std::thread thread;
};

}  // namespace

// Two stores, each with its kestrel, its bridge and its Prometheus (the
// example's configuration), and head office's Prometheus federating both.
TEST(ChainFederationTest, HeadOfficeSeesEachStoreByNameTheDashboardHasItsSeriesAndARuleNamesTheStore)
{
    if (PrometheusServer::Binary().empty())
        GTEST_SKIP() << "no prometheus on PATH (./test.sh fetches Debian's into .tools/bin)";
    const std::vector<std::string> names{"north-12", "south-3"};
    std::map<std::string, Store> stores;
    std::map<std::string, std::unique_ptr<PrometheusServer>> prometheus;
    for (const std::string& name : names) {
        Store& store = stores[name];
        store.kestrelMetrics = FreeLoopbackPort();
        store.bridgeMetrics = FreeLoopbackPort();
        ASSERT_NO_FATAL_FAILURE(store.StartKestrel(
            name, {{"Metrics", {{"port", std::to_string(store.kestrelMetrics)}}},
                   {"DBServer", {{"BridgeStatusURL", "http://127.0.0.1:" + std::to_string(store.bridgeMetrics) + "/status.json"}}},
                   {"Devices", {{"127.0.0.2", "lane-1"}, {"127.0.0.3", "lane-2"}}}}));
        const std::string dir = store.kestrel->Dir();
        ASSERT_NO_FATAL_FAILURE(store.StartBridge(
            {"--database", "sqlite:" + dir + "/prices.db", "--demo", "--audit", "sqlite:" + dir + "/audit.db",
             "--metrics-port", std::to_string(store.bridgeMetrics)},
            {}));
        EXPECT_TRUE(ScanShows(*store.checker, "123", "Demo item")) << store.bridge->Output();
        // The store's Prometheus: the example's, scraping every second, with the shipped rules.
        const std::string config = Replaced(
            ReadFile(examples + "/prometheus-store.yml"),
            {{"north-12", name}, {"15s", "1s"}, {"127.0.0.1:9102", "127.0.0.1:" + std::to_string(store.kestrelMetrics)},
             {"127.0.0.1:9103", "127.0.0.1:" + std::to_string(store.bridgeMetrics)},
             {"127.0.0.1:9187", "127.0.0.1:" + std::to_string(FreeLoopbackPort())},  // no exporter here
             {"/usr/share/kestrel/prometheus", monitoring}});
        ASSERT_NE(config.find("store: " + name), std::string::npos) << config;
        mkdir((dir + "/prometheus").c_str(), 0700);
        prometheus[name].reset(new PrometheusServer(dir + "/prometheus", config));
    }
    // Head office's: the example's, every second, its rules alerting at once.
    const std::string headDir = stores["north-12"].kestrel->Dir() + "/head-office";
    mkdir(headDir.c_str(), 0700);
    const std::string rules = Replaced(ReadFile(monitoring + "/kestrel-chain-rules.yml"),
                                       {{"for: 1m", "for: 0s"}, {"for: 10m", "for: 0s"}, {"for: 15m", "for: 0s"},
                                        {"for: 30m", "for: 0s"}, {"[5m]", "[20s]"}});
    // Its Alertmanager: the example's, its waits a second, its receivers this test's webhook.
    std::unique_ptr<Webhook> webhook;
    std::unique_ptr<AlertmanagerServer> alertmanager;
    if (!AlertmanagerServer::Templates().empty()) {
        webhook.reset(new Webhook);
        const std::string amConfig =
            Replaced(ReadFile(examples + "/alertmanager.yml"),
                     {{"group_wait: 30s", "group_wait: 1s"}, {"group_interval: 2m", "group_interval: 1s"},
                      {"http://alerts.example.com:9095", "http://127.0.0.1:" + std::to_string(webhook->Port())}});
        alertmanager.reset(new AlertmanagerServer(headDir, amConfig));
        ASSERT_TRUE(alertmanager->WaitReady()) << alertmanager->Output();
    }
    WriteFile(headDir + "/kestrel-chain-rules.yml", rules);
    const std::string headConfig = Replaced(
        ReadFile(examples + "/prometheus-headoffice.yml"),
        {{"30s", "1s"}, {"/usr/share/kestrel/prometheus/kestrel-chain-rules.yml", headDir + "/kestrel-chain-rules.yml"},
         {"north-12.stores.example.com:9090", "127.0.0.1:" + std::to_string(prometheus["north-12"]->Port())},
         {"south-3.stores.example.com:9090", "127.0.0.1:" + std::to_string(prometheus["south-3"]->Port())},
         {"127.0.0.1:9093", "127.0.0.1:" + std::to_string(alertmanager ? alertmanager->Port() : FreeLoopbackPort())},
         {"127.0.0.1:9187", "127.0.0.1:" + std::to_string(FreeLoopbackPort())}});
    PrometheusServer head(headDir, headConfig);
    for (const std::string& name : names)
        ASSERT_TRUE(prometheus[name]->WaitReady()) << prometheus[name]->Output();
    ASSERT_TRUE(head.WaitReady()) << head.Output();

    // Each store's named checkers at head office, under the store's name.
    const std::set<std::string> both(names.begin(), names.end());
    EXPECT_TRUE(Within(30000, [&] { return head.Stores("count by (store) (kestrel_device_up)") == both; }))
        << head.Query("count by (store) (kestrel_device_up)").dump() << "\n" << head.Output();
    const json connected = head.Query("count by (store) (kestrel_device_up == 1)");
    ASSERT_EQ(connected.size(), 2u) << connected.dump();
    for (const json& series : connected)
        EXPECT_EQ(series["value"][1], "1") << series.dump();  // lane-1 is there, lane-2 missing

    // Every query of the chain dashboard is valid at head office; those of
    // its table have a series for each store.
    const json dashboard = json::parse(ReadFile(monitoring + "/kestrel-chain-dashboard.json"));
    size_t queries = 0;
    for (const json& panel : dashboard["panels"]) {
        for (const json& target : panel["targets"]) {
            std::string expr = Replaced(target["expr"].get<std::string>(), {{"$store", ".*"}});
            ++queries;
            const json answer = head.Get("/api/v1/query?query=" + Encoded(expr));
            EXPECT_EQ(answer.value("status", ""), "success") << expr << ": " << answer.dump();
            if (panel["title"] == "Stores") {
                EXPECT_TRUE(Within(20000, [&] { return head.Stores(expr) == both; }))
                    << expr << ": " << head.Query(expr).dump();
            }
        }
    }
    EXPECT_GE(queries, 9u);
    EXPECT_EQ(head.Query("store:kestrel_checkers_missing:count{store=\"south-3\"}").at(0)["value"][1], "1");

    // south-3's bridge stops: head office's rule fires, naming that store only.
    stores["south-3"].bridge.reset();
    const auto firing = [&](const std::string& alert) {
        std::set<std::string> at;
        const json alerts = head.Get("/api/v1/alerts");
        if (alerts.is_object() && alerts["data"].contains("alerts"))
            for (const json& one : alerts["data"]["alerts"])
                if (one["labels"].value("alertname", "") == alert && one.value("state", "") == "firing")
                    at.insert(one["labels"].value("store", ""));
        return at;
    };
    EXPECT_TRUE(Within(30000, [&] { return firing("KestrelChainPricedbDown") == std::set<std::string>{"south-3"}; }))
        << head.Get("/api/v1/alerts").dump();
    EXPECT_TRUE(firing("KestrelChainKestrelDown").empty()) << head.Get("/api/v1/alerts").dump();
    if (!alertmanager)
        return;  // (no Alertmanager here: ./test.sh fetches Debian's into .tools)

    // Alertmanager tells the engineer on call once, naming the store and the
    // alert; what follows from the same outage is held back. Then, with the
    // bridge back, that it is resolved.
    const auto told = [&](const std::string& status) {
        std::vector<std::string> notes;  // "path alertname store" of each alert told with status
        for (const Webhook::Notification& one : webhook->Received())
            if (one.body.is_object() && one.body.contains("alerts"))
                for (const json& alert : one.body["alerts"])
                    if (alert.value("status", "") == status && alert["labels"].value("store", "") == "south-3")
                        notes.push_back(one.path + " " + alert["labels"].value("alertname", "") + " " +
                                        alert["labels"].value("store", ""));
        return notes;
    };
    const std::vector<std::string> outage{"/kestrel/on-call KestrelChainPricedbDown south-3"};
    const auto outageTold = [&] {
        std::vector<std::string> notes;
        for (const std::string& note : told("firing"))
            if (note.find("KestrelChainCheckersMissing") == std::string::npos)  // lane-2, missing from the start
                notes.push_back(note);
        return notes;
    };
    EXPECT_TRUE(Within(30000, [&] { return outageTold() == outage; }))
        << ::testing::PrintToString(told("firing")) << alertmanager->Output();
    ASSERT_NO_FATAL_FAILURE(stores["south-3"].StartBridge(
        {"--database", "sqlite:" + stores["south-3"].kestrel->Dir() + "/prices.db", "--demo", "--audit",
         "sqlite:" + stores["south-3"].kestrel->Dir() + "/audit.db", "--metrics-port",
         std::to_string(stores["south-3"].bridgeMetrics)},
        {}));
    EXPECT_TRUE(Within(30000, [&] { return told("resolved") == outage; }))
        << ::testing::PrintToString(told("resolved")) << alertmanager->Output();
    EXPECT_EQ(outageTold(), outage) << "told again, or something else of the same outage";
}
