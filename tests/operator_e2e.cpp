// The operator's commands on the console, end to end: status, devices,
// send, broadcast and disconnect, with devices of two models and a database
// application.
#include "tests/support/Http.h"
#include "tests/support/KestrelTest.h"
#include "tests/support/Tool.h"

#include <gtest/gtest.h>

#include <memory>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <deque>
#include <regex>
#include <set>
#include <thread>
#include <atomic>
#include <sys/resource.h>
#include <unistd.h>

namespace {

const std::string prompt = "rk-telnet> ";

// kestrel with the operator's console connected.
class ConsoleKestrelTest : public KestrelTest {
protected:
    void StartWithConsole(const IniKeys& keys)
    {
        Start(keys);
        console.Connect(run->controlPort);
        ASSERT_FALSE(console.ReadUntil(prompt).empty());
    }
    // The reply to one command, without its prompt.
    std::string Ask(const std::string& command)
    {
        console.Send(command + "\r\n");
        const std::string reply = console.ReadUntil(prompt);
        return reply.substr(0, reply.size() - (reply.size() >= prompt.size() ? prompt.size() : 0));
    }
    void TearDown() override
    {
        console.Close();  // the console serves one operator: the fixture's quit needs it
        KestrelTest::TearDown();
    }
    TcpClient console;
};

class OperatorTest : public ConsoleKestrelTest {
protected:
    void SetUp() override { StartWithConsole({{"Socket", {{"AliveTimeout", "3600"}}}}); }
};

}  // namespace

TEST_F(OperatorTest, StatusAndDevicesShowWhatIsConnectedAndWhatItDid)
{
    std::string status = Ask("status");
    EXPECT_NE(status.find("database: not connected\r\n"), std::string::npos) << status;
    EXPECT_NE(status.find("devices: 0\r\n"), std::string::npos) << status;
    EXPECT_NE(status.find("uptime: 0d 00:00:"), std::string::npos) << status;

    auto vx = Device("VX310", "VX310");
    auto rt = Device("PRD term", "RT8");
    vx->Scan("1\r");  // no database: offline
    ASSERT_TRUE(vx->WaitForDisplay("Database Offline"));
    auto db = Database();
    db->AnswerWith([](const SimDatabase::Request& request) { return "p" + request.code; });
    rt->Scan("2\r");
    ASSERT_TRUE(rt->WaitForDisplay("p2"));
    rt->Scan("3\r");
    ASSERT_TRUE(rt->WaitForDisplay("p2p3"));

    status = Ask("STATUS");
    EXPECT_NE(status.find("database: connected since 20"), std::string::npos) << status;
    EXPECT_NE(status.find("devices: 2 (RT8 1, VX310 1)\r\n"), std::string::npos) << status;
    EXPECT_NE(status.find("scans: 3\r\nanswered: 2\r\noffline: 1\r\n"), std::string::npos) << status;

    const std::string devices = Ask("devices");
    const std::string first = std::min(vx->Id(), rt->Id()) == vx->Id() ? vx->Id() : rt->Id();
    EXPECT_NE(devices.find(vx->Id() + " VX310 connected 20"), std::string::npos) << devices;
    EXPECT_NE(devices.find(rt->Id() + " RT8 connected 20"), std::string::npos) << devices;
    EXPECT_NE(devices.find(" scans 2 last scan 20"), std::string::npos) << devices;
    EXPECT_NE(devices.find(" scans 1 last scan 20"), std::string::npos) << devices;
    EXPECT_EQ(devices.compare(0, first.size(), first), 0) << devices;  // in ID order
    EXPECT_EQ(LastLine(devices), "devices: 2");
}

TEST_F(OperatorTest, SendBroadcastAndDisconnect)
{
    auto vx = Device("VX310", "VX310");
    auto term = Device("vt100 term", "TERMINAL");
    // The bytes arrive exactly, escapes made bytes.
    EXPECT_EQ(Ask("send " + vx->Id() + " <ESC>%<ESC>'00Back soon\\nCash desk 2"), "sent to " + vx->Id() + "\r\n");
    const std::string sent = "\x1b%\x1b'00Back soon\nCash desk 2";
    ASSERT_TRUE(vx->WaitForDisplay(sent));
    EXPECT_EQ(vx->Display(), sent);
    EXPECT_EQ(term->Display(), "");
    EXPECT_EQ(Ask("send 10.9.9.9:1 hello"), "no device 10.9.9.9:1\r\n");

    EXPECT_EQ(Ask("Broadcast Closing in 5 minutes\\r"), "sent to 2 devices\r\n");
    ASSERT_TRUE(term->WaitForDisplay("Closing in 5 minutes\r"));
    ASSERT_TRUE(vx->WaitForDisplay(sent + "Closing in 5 minutes\r"));

    EXPECT_EQ(Ask("disconnect " + term->Id()), "disconnected " + term->Id() + "\r\n");
    EXPECT_TRUE(term->WaitClosed());
    EXPECT_TRUE(run->WaitForLog("Removed PC_Device type: TERMINAL, ID: " + term->Id()));
    EXPECT_EQ(Ask("disconnect " + term->Id()), "no device " + term->Id() + "\r\n");
    EXPECT_EQ(LastLine(Ask("devices")), "devices: 1");
}

TEST(MetricsTest, AScrapeShowsTheFiguresAndFollowsTheDatabase)
{
    const int metricsPort = FreeLoopbackPort();
    KestrelRun run({{"Metrics", {{"port", std::to_string(metricsPort)}}},
                    {"ConnectManager", {{"allow", "127.0.0.1"}}},
                    {"Socket", {{"AliveTimeout", "3600"}}}});
    ASSERT_TRUE(run.StartAndWaitReady());
    ASSERT_TRUE(run.WaitForLog("metrics: http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics"));
    SimDevice vx(run.devicePort, "VX310");
    ASSERT_TRUE(run.WaitForLog("Connected PC_Device type: VX310, ID: " + vx.Id()));
    vx.Scan("0\r");  // no database yet: offline
    ASSERT_TRUE(vx.WaitForDisplay("Database Offline"));
    {
        SimDatabase db(run.dbPort);
        db.AnswerWith([](const SimDatabase::Request& request) { return "p" + request.code; });
        ASSERT_TRUE(run.WaitForLog("Server 'DB_Server' (port " + std::to_string(run.dbPort) + "): accepted"));
        for (const char* code : {"1", "2", "3"}) {
            const size_t before = vx.Display().size();
            vx.Scan(std::string(code) + "\r");
            ASSERT_TRUE(vx.WaitForDisplay(std::string("p") + code, 5000, before));
        }
        // A device from outside the allow list.
        const int outsider = ConnectFromAddress("127.0.0.2", run.devicePort);
        ASSERT_GE(outsider, 0);
        ASSERT_TRUE(run.WaitForLog("refused connection from 127.0.0.2"));
        close(outsider);

        const std::string scrape = Scrape(metricsPort);
        EXPECT_EQ(Sample(scrape, "kestrel_devices{type=\"VX310\"}"), 1) << scrape;
        EXPECT_EQ(Sample(scrape, "kestrel_scans_total"), 4);
        EXPECT_EQ(Sample(scrape, "kestrel_requests_total"), 3);
        EXPECT_EQ(Sample(scrape, "kestrel_offline_answers_total"), 1);
        EXPECT_EQ(Sample(scrape, "kestrel_database_connected"), 1);
        EXPECT_EQ(Sample(scrape, "kestrel_database_messages_total{kind=\"data\"}"), 3);
        EXPECT_EQ(Sample(scrape, "kestrel_scan_answer_seconds_count"), 4);
        EXPECT_EQ(Sample(scrape, "kestrel_scan_answer_seconds_bucket{le=\"+Inf\"}"), 4);
        EXPECT_GE(Sample(scrape, "kestrel_scan_answer_seconds_bucket{le=\"5\"}"), 4);
        EXPECT_EQ(Sample(scrape, "kestrel_connections_refused_total{listener=\"Connection_Manager\"}"), 1);
        EXPECT_EQ(Sample(scrape, "kestrel_connections_refused_total{listener=\"Control_Server\"}"), 0);
    }
    // The database application leaves: the gauge falls.
    ASSERT_TRUE(run.WaitForLog("Server 'DB_Server' (port " + std::to_string(run.dbPort) + "): connection from"));
    EXPECT_EQ(Sample(Scrape(metricsPort), "kestrel_database_connected"), 0);
    EXPECT_EQ(run.Quit(), 0);
}

TEST(MetricsTest, IdleClientsHoldNoScrapeUpAndOnlyGetAndHeadAreAnswered)
{
    const int metricsPort = FreeLoopbackPort();
    KestrelRun run({{"Metrics", {{"port", std::to_string(metricsPort)}}}});
    ASSERT_TRUE(run.StartAndWaitReady());
    ASSERT_TRUE(run.WaitForLog("metrics: http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics"));

    // Fifty clients connect and send nothing.
    std::vector<std::unique_ptr<TcpClient>> idle;
    for (int i = 0; i < 50; ++i)
        idle.emplace_back(new TcpClient(metricsPort));
    // A scrape meanwhile is answered at once: well inside the request
    // time-out (1 s) that an idle client could otherwise make it wait for.
    const auto start = std::chrono::steady_clock::now();
    const std::string scrape = Http(metricsPort, "GET /metrics HTTP/1.0\r\n\r\n", 900);
    EXPECT_NE(scrape.find("kestrel_scans_total 0"), std::string::npos) << scrape;
    // Every model at 0 with none connected, and the version.
    for (const char* type : {"VX310", "RT8", "TERMINAL", "UNKNOWN", "NONE"})
        EXPECT_NE(scrape.find("kestrel_devices{type=\"" + std::string(type) + "\"} 0"), std::string::npos) << scrape;
    EXPECT_NE(scrape.find("kestrel_build_info{version=\"1.01\"} 1"), std::string::npos) << scrape;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    // The idle ones are closed once the request time-out has passed.
    for (auto& client : idle)
        EXPECT_TRUE(client->WaitClosed(5000));

    // A stream of them, 150 a second for six seconds, none closed by its
    // client: every scrape meanwhile is still answered (a worker pool they
    // could fill held scrapes up for seconds).
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 2048 && limit.rlim_max >= 2048) {
        limit.rlim_cur = 2048;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::atomic<bool> streaming{true};
    std::thread stream([&] {
        std::deque<std::unique_ptr<TcpClient>> held;
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < 900 && streaming; ++i) {
            held.emplace_back(new TcpClient(metricsPort));
            std::this_thread::sleep_until(begin + std::chrono::microseconds(6667 * (i + 1)));
        }
    });
    size_t answered = 0, scrapes = 0;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
         std::chrono::steady_clock::now() < until; ++scrapes)
        answered += Http(metricsPort, "GET /metrics HTTP/1.0\r\n\r\n", 1500).find("kestrel_scans_total") != std::string::npos;
    streaming = false;
    stream.join();
    EXPECT_EQ(answered, scrapes);

    // HEAD: the headers of a GET, no body; other methods 405; other paths 404.
    const std::string head = Http(metricsPort, "HEAD /metrics HTTP/1.0\r\n\r\n");
    EXPECT_EQ(HttpStatus(head), 200) << head;
    EXPECT_NE(head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Length: "), std::string::npos) << head;
    EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "") << head;
    for (const char* method : {"POST", "OPTIONS", "PUT", "DELETE"}) {
        const std::string reply = Http(metricsPort, std::string(method) + " /metrics HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ(HttpStatus(reply), 405) << method << ": " << reply;
        EXPECT_NE(reply.find("Allow: GET, HEAD"), std::string::npos) << reply;
    }
    EXPECT_EQ(HttpStatus(Http(metricsPort, "GET /other HTTP/1.0\r\n\r\n")), 404);
    EXPECT_EQ(HttpStatus(Http(metricsPort, "HEAD /other HTTP/1.0\r\n\r\n")), 404);
    EXPECT_EQ(run.Quit(), 0);
}

TEST(MetricsTest, TheAllowListAndOneAddressOnly)
{
    const int metricsPort = FreeLoopbackPort();
    KestrelRun run({{"Metrics", {{"port", std::to_string(metricsPort)}, {"allow", "10.0.0.0/8"}}}});
    ASSERT_TRUE(run.StartAndWaitReady());
    ASSERT_TRUE(run.WaitForLog("metrics: http://127.0.0.1:"));
    EXPECT_EQ(Http(metricsPort, "GET /metrics HTTP/1.0\r\n\r\n"), "");  // closed unanswered
    EXPECT_EQ(run.Quit(), 0);

    // Values that would stop the start make --check-config fail, with the same reason.
    const struct {
        const char* key;
        const char* value;
        const char* says;
    } bad[] = {
        {"address", "127.0.0.1,0.0.0.0", "address = '127.0.0.1,0.0.0.0': not one IPv4 address"},
        {"address", "127.0.0.1 ", "address = '127.0.0.1 ': not one IPv4 address"},
        {"address", "::1", "address = '::1': not one IPv4 address"},
        {"port", "88756", "port = '88756': not a port"},
        {"port", "abc", "port = 'abc': not a port"},
        {"allow", ",,,", "allow = ',,,': holds"},
        {"RunbookURL", "file:///usr/share/doc/kestrel/README.md.gz", "RunbookURL = 'file:///usr/share/doc/kestrel/README.md.gz': not an http://"},
        {"RunbookURL", "http://shop/\"><script>", "RunbookURL = 'http://shop/\"><script>': not an http:// or https:// address"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        IniKeys keys = {{"Metrics", {{"port", std::to_string(metricsPort)}}}};
        keys["Metrics"][c.key] = c.value;
        KestrelRun check(keys);
        check.args = {"--check-config"};
        EXPECT_EQ(check.Start(), 1);
        EXPECT_NE(check.Stdout().find(std::string("[Metrics] ") + c.says), std::string::npos) << check.Stdout();
        KestrelRun start(keys);
        start.args = {"--foreground"};
        ASSERT_TRUE(start.StartForeground());
        EXPECT_NE(start.WaitForExit(), 0);
        EXPECT_NE(start.Stderr().find(std::string("[Metrics] ") + c.says), std::string::npos) << start.Stderr();
    }
}

namespace {

// Devices known by name ("[Devices]"), from other loopback addresses, and a
// configured model ("[Models]").
class FleetTest : public ConsoleKestrelTest {
protected:
    void SetUp() override
    {
        metricsPort = FreeLoopbackPort();
        StartWithConsole({{"Socket", {{"AliveTimeout", "3600"}}},
                          {"Metrics", {{"port", std::to_string(metricsPort)}}},
                          {"Devices",
                           {{"127.0.0.2", "aisle-5  Grocery, aisle 5 by the bakery"},
                            {"127.0.0.3", "entrance"},
                            {"127.0.0.9", "bad/name somewhere"}}},
                          {"Models", {{"MX9", "MX9000, mx-9"}}}});
        // The metrics listener starts after the three others.
        ASSERT_TRUE(run->WaitForLog("metrics: http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics"));
    }
    int metricsPort = 0;
};

}  // namespace

TEST_F(FleetTest, NamedDevicesAreNamedEverywhereAndAMissingOneIsSeen)
{
    // A value that cannot be a name is warned about and left out.
    EXPECT_TRUE(run->WaitForLog("Warning: kestrel.ini: [Devices] 127.0.0.9 = 'bad/name somewhere': does not start with a name"));
    SimDevice named(run->devicePort, "VX310", "127.0.0.2");
    SimDevice plain(run->devicePort, "VX310");
    ASSERT_TRUE(run->WaitForLog("Connected PC_Device type: VX310, ID: " + named.Id() + ", name: aisle-5\n"));
    // An unnamed device's line is exactly as ever.
    ASSERT_TRUE(run->WaitForLog("Connected PC_Device type: VX310, ID: " + plain.Id() + "\n"));

    const std::string devices = Ask("devices");
    EXPECT_NE(devices.find(named.Id() + " VX310 connected 20"), std::string::npos) << devices;
    EXPECT_NE(devices.find(" name aisle-5 location Grocery, aisle 5 by the bakery\r\n"), std::string::npos) << devices;
    EXPECT_NE(devices.find("entrance 127.0.0.3 missing since 20"), std::string::npos) << devices;
    EXPECT_EQ(LastLine(devices), "devices: 2");
    EXPECT_NE(Ask("status").find("devices: 2 (VX310 2)\r\nmissing: 1 (entrance)\r\n"), std::string::npos);

    // A name addresses the devices of its address.
    EXPECT_EQ(Ask("send aisle-5 Back soon"), "sent to aisle-5\r\n");
    ASSERT_TRUE(named.WaitForDisplay("Back soon"));
    EXPECT_EQ(plain.Display(), "");
    named.Scan("1\r");
    ASSERT_TRUE(named.WaitForDisplay("Database Offline"));
    std::string scrape = Scrape(metricsPort);
    EXPECT_EQ(Sample(scrape, "kestrel_device_up{name=\"aisle-5\"}"), 1) << scrape;
    EXPECT_EQ(Sample(scrape, "kestrel_device_up{name=\"entrance\"}"), 0) << scrape;
    EXPECT_GT(Sample(scrape, "kestrel_device_last_scan_timestamp_seconds{name=\"aisle-5\"}"), 1.7e9) << scrape;
    EXPECT_EQ(Sample(scrape, "kestrel_device_last_scan_timestamp_seconds{name=\"entrance\"}"), 0) << scrape;
    // Where each is, for the alerts and the dashboard.
    EXPECT_EQ(Sample(scrape, "kestrel_device_info{name=\"aisle-5\",location=\"Grocery, aisle 5 by the bakery\","
                             "address=\"127.0.0.2\"}"),
              1)
        << scrape;
    EXPECT_EQ(Sample(scrape, "kestrel_device_info{name=\"entrance\",location=\"\",address=\"127.0.0.3\"}"), 1) << scrape;
    EXPECT_EQ(scrape.find("bad/name"), std::string::npos);

    // It leaves: missing since then, its last scan kept.
    EXPECT_EQ(Ask("disconnect aisle-5"), "disconnected aisle-5\r\n");
    EXPECT_TRUE(named.WaitClosed());
    ASSERT_TRUE(run->WaitForLog("Removed PC_Device type: VX310, ID: " + named.Id() + ", name: aisle-5\n"));
    EXPECT_NE(Ask("status").find("missing: 2 (aisle-5, entrance)\r\n"), std::string::npos);
    EXPECT_NE(Ask("devices").find("aisle-5 127.0.0.2 missing since 20"), std::string::npos);
    scrape = Scrape(metricsPort);
    EXPECT_EQ(Sample(scrape, "kestrel_device_up{name=\"aisle-5\"}"), 0) << scrape;
    EXPECT_GT(Sample(scrape, "kestrel_device_last_scan_timestamp_seconds{name=\"aisle-5\"}"), 1.7e9) << scrape;
}

// What goes away is a warning in the log, and so is its return: a named
// checker missing for WarnMissingAfter seconds, and the database
// application; kestrel's own stop warns of nothing.
TEST(WarningsTest, ACheckerMissingAndTheDatabaseApplicationGoneAreWarnedOfAndSoIsTheirReturn)
{
    KestrelRun run({{"Socket", {{"AliveTimeout", "3600"}}},
                    {"ConnectManager", {{"WarnMissingAfter", "1"}}},
                    {"Devices", {{"127.0.0.13", "till-03 Aisle 3"}, {"127.0.0.14", "till-04"}}}});
    ASSERT_TRUE(run.StartAndWaitReady());
    auto till = std::make_unique<SimDevice>(run.devicePort, "VX310", "127.0.0.13");
    ASSERT_TRUE(run.WaitForLog("Connected PC_Device type: VX310, ID: " + till->Id()));
    // Never connected since the start: missing once its second has passed.
    ASSERT_TRUE(run.WaitForLog("Warning: checker till-04 (127.0.0.14) is missing\n", 5000)) << run.Log();
    till.reset();
    ASSERT_TRUE(run.WaitForLog("Warning: checker till-03 (Aisle 3, 127.0.0.13) is missing\n", 5000)) << run.Log();
    till = std::make_unique<SimDevice>(run.devicePort, "VX310", "127.0.0.13");
    ASSERT_TRUE(run.WaitForLog("Warning: checker till-03 (Aisle 3, 127.0.0.13) is back after ", 5000)) << run.Log();

    {
        SimDatabase db(run.dbPort);
        ASSERT_TRUE(run.WaitForLog("Server 'DB_Server' (port " + std::to_string(run.dbPort) + "): accepted"));
    }
    ASSERT_TRUE(run.WaitForLog("Warning: the database application at 127.0.0.1 has gone; scans get the offline text"));
    SimDatabase back(run.dbPort);
    ASSERT_TRUE(run.WaitForLog("Warning: the database application at 127.0.0.1 is back after "));
    EXPECT_EQ(run.Quit(), 0);
    const std::string log = run.Log();
    EXPECT_EQ(CountOf(log, "has gone;"), 1u) << log;
    EXPECT_EQ(CountOf(log, "checker till-03 (Aisle 3, 127.0.0.13) is missing"), 1u) << log;
}

namespace {

class HostileLocationTest : public ConsoleKestrelTest {};

}  // namespace

// A location is the settings' bytes, and the console is a terminal: a
// carriage return, an escape sequence or telnet's command byte in it must
// reach the operator as something to read, not something the terminal does.
TEST_F(HostileLocationTest, ControlBytesAreShownEscapedAndByte255Doubled)
{
    const std::string location = std::string("A\broot# \x1b[2J\x07\x7f") + "\xff\xfb\x01 end";
    StartWithConsole({{"Socket", {{"AliveTimeout", "3600"}}}, {"Devices", {{"127.0.0.2", "lane-4 " + location}}}});
    SimDevice device(run->devicePort, "VX310", "127.0.0.2");
    ASSERT_TRUE(run->WaitForLog("Connected PC_Device type: VX310, ID: " + device.Id() + ", name: lane-4\n"));
    const std::string shown = std::string("A\\x08root# \\x1B[2J\\x07\\x7F") + "\xff\xff\xfb\\x01 end";
    const std::string devices = Ask("devices");
    EXPECT_NE(devices.find(" location " + shown + "\r\n"), std::string::npos) << devices << "\n" << run->Ini();
    console.Close();
    // kestrelctl gives the text back as it was shown: one byte 255.
    Background tool(std::string(KESTREL_TOOLS_DIR) + "/kestrelctl", {"--port", std::to_string(run->controlPort), "devices"},
                    run->Dir() + "/ctl.out");
    EXPECT_EQ(tool.Wait(), 0);
    EXPECT_NE(tool.Output().find(" location A\\x08root# \\x1B[2J\\x07\\x7F\xff\xfb\\x01 end\n"), std::string::npos)
        << tool.Output();
}

TEST_F(FleetTest, AConfiguredModelIsIdentifiedRequestedAndCountedAfterTheBuiltInRules)
{
    auto db = Database();
    SimDevice mx(run->devicePort, "XX mx-9 rev 2");
    SimDevice builtIn(run->devicePort, "VX310 MX9000");  // the built-in rules come first
    ASSERT_TRUE(run->WaitForLog("Connected PC_Device type: MX9, ID: " + mx.Id() + "\n"));
    ASSERT_TRUE(run->WaitForLog("Connected PC_Device type: VX310, ID: " + builtIn.Id() + "\n"));
    mx.Scan("4006381333931\r");
    ASSERT_TRUE(db->WaitForReceived("<request id=" + mx.Id() + " type=MX9>4006381333931</request>"));
    const std::string scrape = Scrape(metricsPort);
    EXPECT_EQ(Sample(scrape, "kestrel_devices{type=\"MX9\"}"), 1) << scrape;
    EXPECT_EQ(Sample(scrape, "kestrel_devices{type=\"VX310\"}"), 1) << scrape;
    EXPECT_EQ(Sample(scrape, "kestrel_devices{type=\"UNKNOWN\"}"), 0) << scrape;
    EXPECT_NE(Ask("status").find("devices: 2 (MX9 1, VX310 1)\r\n"), std::string::npos);
}

TEST(FleetRequestTest, WithRequestNameANamedDevicesRequestsCarryItsName)
{
    KestrelRun run({{"DBServer", {{"RequestName", "1"}}},
                    {"Devices", {{"127.0.0.2", "till-3"}}},
                    {"Socket", {{"AliveTimeout", "3600"}}}});
    ASSERT_TRUE(run.StartAndWaitReady());
    SimDatabase db(run.dbPort);
    ASSERT_TRUE(run.WaitForLog("Server 'DB_Server' (port " + std::to_string(run.dbPort) + "): accepted"));
    SimDevice named(run.devicePort, "VX310", "127.0.0.2");
    SimDevice plain(run.devicePort, "VX310");
    ASSERT_TRUE(run.WaitForLog("Connected PC_Device type: VX310, ID: " + named.Id() + ", name: till-3"));
    ASSERT_TRUE(run.WaitForLog("Connected PC_Device type: VX310, ID: " + plain.Id() + "\n"));
    named.Scan("5\r");
    ASSERT_TRUE(db.WaitForReceived("<request id=" + named.Id() + " type=VX310 name=till-3>5</request>"));
    plain.Scan("6\r");
    ASSERT_TRUE(db.WaitForReceived("<request id=" + plain.Id() + " type=VX310>6</request>"));
    EXPECT_EQ(run.Quit(), 0);
}

TEST(MonitoringTest, EveryMetricTheAlertsAndTheDashboardUseIsInARealScrape)
{
    const int metricsPort = FreeLoopbackPort();
    const int bridgePort = FreeLoopbackPort();
    KestrelRun run({{"Metrics", {{"port", std::to_string(metricsPort)}}},
                    {"DBServer", {{"BridgeStatusURL", "http://127.0.0.1:" + std::to_string(bridgePort) + "/status.json"}}},
                    {"Devices", {{"127.0.0.2", "aisle-5"}}},
                    {"Groups", {{"grocery", "aisle-5"}}},
                    {"Socket", {{"AliveTimeout", "3600"}}}});
    ASSERT_TRUE(run.StartAndWaitReady());
    ASSERT_TRUE(run.WaitForLog("metrics: http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics"));
    SimDevice named(run.devicePort, "VX310", "127.0.0.2");
    ASSERT_TRUE(run.WaitForLog("Connected PC_Device type: VX310, ID: " + named.Id() + ", name: aisle-5"));
    named.Scan("1\r");  // offline: the answer-time histogram has a sample
    ASSERT_TRUE(named.WaitForDisplay("Database Offline"));
    // The bridge's figures, from a bridge that has answered a scan.
    Background bridge("kestrel-pricedb",
                      {"--port", std::to_string(run.dbPort), "--database", "sqlite:" + run.Dir() + "/prices.db",
                       "--demo", "--metrics-port", std::to_string(bridgePort)},
                      run.Dir() + "/pricedb.out");
    // Served once kestrel has accepted it as its database application.
    ASSERT_TRUE(run.WaitForLog("Server 'DB_Server' (port " + std::to_string(run.dbPort) + "): accepted", 10000))
        << bridge.Output();
    named.Scan("123\r");
    ASSERT_TRUE(named.WaitForDisplay("Demo item")) << bridge.Output();
    const std::string bridgeScrape = Scrape(bridgePort);
    EXPECT_EQ(Sample(Scrape(metricsPort), "kestrel_shop_open"), 1);  // no [Shop] Hours: always open
    // kestrel's, once it has read what the bridge says of the price database.
    std::string scrape;
    for (int i = 0; i < 100 && Sample(scrape, "kestrel_price_database_up") != 1; ++i) {
        if (i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        scrape = Scrape(metricsPort);
    }
    const std::string monitoring = KESTREL_MONITORING_DIR;
    std::set<std::string> used;
    // (A chain's recorded series, store:kestrel_...:..., are not kestrel's own.)
    for (const char* file : {"/kestrel-rules.yml", "/kestrel-dashboard.json", "/kestrel-chain-rules.yml",
                             "/kestrel-chain-dashboard.json"}) {
        const std::string text = ReadFile(monitoring + file);
        ASSERT_FALSE(text.empty()) << file;
        const std::regex metric("(^|[^:a-z_])(kestrel_[a-z_]+)");
        for (auto at = std::sregex_iterator(text.begin(), text.end(), metric); at != std::sregex_iterator(); ++at)
            used.insert(at->str(2));
    }
    EXPECT_GE(used.size(), 15u);
    // Every rule's runbook is a heading of the README (its anchor as the README's renderers make it),
    // at the address kestrel gives.
    const std::string rules = ReadFile(monitoring + "/kestrel-rules.yml") + ReadFile(monitoring + "/kestrel-chain-rules.yml");
    const std::string readme = ReadFile(monitoring + "/../../README.md");
    std::set<std::string> anchors;
    const std::regex heading("\n#+ ([^\n]+)");
    for (auto at = std::sregex_iterator(readme.begin(), readme.end(), heading); at != std::sregex_iterator(); ++at) {
        std::string anchor;
        for (const char c : at->str(1))
            if (std::isalnum(static_cast<unsigned char>(c)))
                anchor += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            else if (c == ' ' || c == '-')
                anchor += '-';
        anchors.insert(anchor);
    }
    const std::regex runbook("runbook_url: '\\{\\{ with [^']*kestrel_runbooks_info[^']*\\{\\{ end \\}\\}#([a-z0-9-]+)'");
    size_t runbooks = 0;
    for (auto at = std::sregex_iterator(rules.begin(), rules.end(), runbook); at != std::sregex_iterator(); ++at, ++runbooks)
        EXPECT_TRUE(anchors.count(at->str(1))) << at->str(1) << " is no heading of README.md";
    EXPECT_EQ(runbooks, CountOf(rules, "- alert: "));
    for (const std::string& name : used) {
        const std::string& from = name.compare(0, 16, "kestrel_pricedb_") == 0 ? bridgeScrape : scrape;
        EXPECT_NE(("\n" + from).find("\n" + name), std::string::npos) << name << " is not in a scrape:\n" << from;
    }
    EXPECT_EQ(run.Quit(), 0);
}

namespace {

// kestrel.ini with its listeners on the run's ports and the given lines after them.
std::string IniWith(const KestrelRun& run, const std::string& more)
{
    return "[ControlServer]\nport=" + std::to_string(run.controlPort) + "\naddress=127.0.0.1\n[DBServer]\nport=" +
           std::to_string(run.dbPort) + "\naddress=127.0.0.1\n[ConnectManager]\nport=" + std::to_string(run.devicePort) +
           "\naddress=127.0.0.1\n" + more;
}

}  // namespace

TEST(ReloadTest, ChangesReachTheRunningServicesWithoutDroppingAnyone)
{
    KestrelRun run;
    WriteFile(run.Dir() + "/kestrel.ini", IniWith(run, "[Socket]\nAliveTimeout=3600\n"));
    ASSERT_TRUE(run.StartForeground());  // for SIGHUP
    ASSERT_TRUE(run.WaitForLog("socketserver Connection_Manager (port"));
    SimDevice kept(run.devicePort, "VX310", "127.0.0.2");
    SimDevice refused(run.devicePort, "VX310", "127.0.0.3");
    ASSERT_TRUE(run.WaitForLog("Connected PC_Device type: VX310, ID: " + kept.Id()));
    ASSERT_TRUE(run.WaitForLog("Connected PC_Device type: VX310, ID: " + refused.Id()));
    SimDatabase db(run.dbPort);
    ASSERT_TRUE(run.WaitForLog("Server 'DB_Server' (port " + std::to_string(run.dbPort) + "): accepted"));
    const std::string ctl = std::string(KESTREL_TOOLS_DIR) + "/kestrelctl";
    const auto reload = [&](std::string& out) {
        Background tool(ctl, {"--port", std::to_string(run.controlPort), "reload"}, run.Dir() + "/ctl.out");
        const int status = tool.Wait();
        out = tool.Output();
        return status;
    };
    std::string out;

    // A new offline text, a name, an allow list that leaves out 127.0.0.3, a port change.
    const std::string kept_ = "allow=127.0.0.1, 127.0.0.2\n";
    const std::string named = "[Devices]\n127.0.0.2=till-1\n[Metrics]\nport=" + std::to_string(FreeLoopbackPort()) + "\n";
    WriteFile(run.Dir() + "/kestrel.ini",
              IniWith(run, kept_ + "[Socket]\nAliveTimeout=3600\nDBOfflineText=Closed for now\n" + named));
    ASSERT_EQ(reload(out), 0) << out;
    EXPECT_NE(out.find("[Socket] DBOfflineText: changed\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[ConnectManager] allow: changed\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[Devices]: changed\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[Metrics] port 0 -> "), std::string::npos) << out;
    EXPECT_NE(out.find(": needs a restart\n"), std::string::npos) << out;
    EXPECT_NE(out.find("reload: 3 applied, 1 at the next start\n"), std::string::npos) << out;
    // Nobody else was dropped: the database application is still being served.
    EXPECT_EQ(run.Log().find("Server 'DB_Server' (port " + std::to_string(run.dbPort) + "): connection from"),
              std::string::npos);
    // The device the new list refuses is closed; the other stays, with the new text and its name.
    EXPECT_TRUE(refused.WaitClosed());
    EXPECT_TRUE(run.WaitForLog("closing " + refused.Id() + ", which the new allow list refuses"));
    db.Close();  // no database application: the offline text
    ASSERT_TRUE(run.WaitForLog("Server 'DB_Server' (port " + std::to_string(run.dbPort) + "): connection from"));
    kept.Scan("1\r");
    EXPECT_TRUE(kept.WaitForDisplay("Closed for now")) << kept.Display();
    EXPECT_EQ(run.Log().find("Removed PC_Device type: VX310, ID: " + kept.Id()), std::string::npos);

    // A file with a bad value changes nothing, and says why.
    WriteFile(run.Dir() + "/kestrel.ini",
              IniWith(run, kept_ + "[Socket]\nAliveTimeout=soon\nDBOfflineText=Never shown\n" + named));
    EXPECT_EQ(reload(out), 1) << out;
    EXPECT_NE(out.find("reload refused: the settings file has mistakes; nothing changed\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[Socket] AliveTimeout = 'soon': not a number"), std::string::npos) << out;
    const size_t before = kept.Display().size();
    kept.Scan("2\r");
    EXPECT_TRUE(kept.WaitForDisplay("Closed for now", 5000, before)) << kept.Display();

    // SIGHUP reloads as well.
    WriteFile(run.Dir() + "/kestrel.ini",
              IniWith(run, kept_ + "[Socket]\nAliveTimeout=3600\nDBOfflineText=Back at nine\n" + named));
    kill(run.Pid(), SIGHUP);
    ASSERT_TRUE(run.WaitForLogCount("reload: [Socket] DBOfflineText: changed", 2));  // the first was the console's
    const size_t later = kept.Display().size();
    kept.Scan("3\r");
    EXPECT_TRUE(kept.WaitForDisplay("Back at nine", 5000, later)) << kept.Display() << run.Log();
    kill(run.Pid(), SIGTERM);
    EXPECT_EQ(run.WaitForExit(), 0);
}

// An editor that saves in place (truncate, write, write), a file emptied by
// mistake: a reload that came meanwhile would take the allow lists away.
TEST(ReloadTest, AFileThatLostWhatTheRunningSettingsHaveIsRefusedUnlessForced)
{
    KestrelRun run;
    const std::string whole =
        "[ControlServer]\nport=" + std::to_string(run.controlPort) + "\naddress=127.0.0.1\nallow=127.0.0.1\n" +
        "[DBServer]\nport=" + std::to_string(run.dbPort) + "\naddress=127.0.0.1\nallow=127.0.0.1\n" +
        "[ConnectManager]\nport=" + std::to_string(run.devicePort) + "\naddress=127.0.0.1\nallow=127.0.0.1\n" +
        "[Socket]\nAliveTimeout=3600\n";
    WriteFile(run.Dir() + "/kestrel.ini", whole);
    ASSERT_TRUE(run.StartForeground());  // for SIGHUP
    ASSERT_TRUE(run.WaitForLog("socketserver Connection_Manager (port"));
    const std::string ctl = std::string(KESTREL_TOOLS_DIR) + "/kestrelctl";
    const auto reload = [&](const std::vector<std::string>& words, std::string& out) {
        std::vector<std::string> args = {"--port", std::to_string(run.controlPort)};
        args.insert(args.end(), words.begin(), words.end());
        Background tool(ctl, args, run.Dir() + "/ctl.out");
        const int status = tool.Wait();
        out = tool.Output();
        return status;
    };
    // Nobody from 127.0.0.2 gets the console or poses as the database application.
    const auto outsiderRefused = [&] {
        for (int port : {run.controlPort, run.dbPort}) {
            TcpClient outsider;
            if (!outsider.ConnectFrom(port, 0, 3000, "127.0.0.2") || !outsider.WaitClosed(3000) ||
                !outsider.Pending().empty())
                return false;
        }
        return true;
    };
    ASSERT_TRUE(outsiderRefused());
    const std::string cut = whole.substr(0, whole.find("[DBServer]") + 20);  // ends inside [DBServer]
    const struct {
        const char* what;
        std::string bytes;
        const char* told;
    } cases[] = {
        {"empty", "", "kestrel.ini: [ControlServer] is gone"},
        {"written half-way", cut, "kestrel.ini: [DBServer] allow is gone"},
        {"a value cut off", whole.substr(0, whole.find("allow=127.0.0.1\n[ConnectManager]") + 6) + "\n",
         "kestrel.ini: [DBServer] allow lost its value"},
    };
    size_t refusals = 0;
    for (const auto& each : cases) {
        SCOPED_TRACE(each.what);
        WriteFile(run.Dir() + "/kestrel.ini", each.bytes);
        std::string out;
        EXPECT_EQ(reload({"reload"}, out), 1) << out;
        EXPECT_EQ(out.find("reload refused: the settings file lost what the running settings have; nothing changed\n"), 0u)
            << out;
        EXPECT_NE(out.find(std::string(each.told) + "\n"), std::string::npos) << out;
        // SIGHUP (logrotate's, an administrator's) is refused alike.
        kill(run.Pid(), SIGHUP);
        refusals += 2;
        EXPECT_TRUE(run.WaitForLogCount("reload refused: the settings file lost what", refusals)) << run.Log();
        EXPECT_TRUE(outsiderRefused());
    }
    EXPECT_EQ(run.Log().find(" allow: changed"), std::string::npos) << run.Log();

    // The operator means it: the lists go, and the reply says so.
    WriteFile(run.Dir() + "/kestrel.ini", cut + "\n");
    std::string out;
    EXPECT_EQ(reload({"reload", "force"}, out), 0) << out;
    EXPECT_NE(out.find("reload forced: "), std::string::npos) << out;
    EXPECT_NE(out.find("[DBServer] allow: changed\n"), std::string::npos) << out;
    TcpClient outsider;
    ASSERT_TRUE(outsider.ConnectFrom(run.dbPort, 0, 3000, "127.0.0.2"));
    EXPECT_TRUE(run.WaitForLog("Server 'DB_Server' (port " + std::to_string(run.dbPort) + "): accepted"));
    // The forced reading is now the one held against: the same file reloads
    // (the ports it lost wait for a restart).
    EXPECT_EQ(reload({"reload"}, out), 0) << out;
    EXPECT_NE(out.find("reload: 0 applied, "), std::string::npos) << out;
    kill(run.Pid(), SIGTERM);
    EXPECT_EQ(run.WaitForExit(), 0);
}

// One name for two addresses would make two identical series in the
// metrics and leave "send pc01" ambiguous: a mistake everywhere.
TEST(DuplicateNameTest, ANameGivenTwiceIsAMistakeForTheCheckTheStartAndAReload)
{
    const std::string told = "[Devices] 127.0.0.3 = 'pc01 back door': gives the name pc01 that 127.0.0.2 has already";
    const IniKeys keys = {{"Socket", {{"AliveTimeout", "3600"}}},
                          {"Metrics", {{"port", std::to_string(FreeLoopbackPort())}}},
                          {"Devices", {{"127.0.0.2", "pc01 front"}, {"127.0.0.3", "pc01 back door"}}}};
    KestrelRun check(keys);
    check.args = {"--check-config"};
    EXPECT_EQ(check.Start(), 1);
    EXPECT_NE(check.Stdout().find(told), std::string::npos) << check.Stdout();

    // The start warns and leaves the second out.
    KestrelRun run(keys);
    ASSERT_TRUE(run.StartForeground());
    ASSERT_TRUE(run.WaitForLog("socketserver Connection_Manager (port"));
    EXPECT_TRUE(run.WaitForLog("Warning: kestrel.ini: " + told)) << run.Log();
    SimDevice front(run.devicePort, "VX310", "127.0.0.2"), back(run.devicePort, "VX310", "127.0.0.3");
    EXPECT_TRUE(run.WaitForLog("Connected PC_Device type: VX310, ID: " + front.Id() + ", name: pc01\n"));
    EXPECT_TRUE(run.WaitForLog("Connected PC_Device type: VX310, ID: " + back.Id() + "\n"));
    EXPECT_TRUE(run.WaitForLog("metrics: http://"));
    const std::string ini = run.Ini();
    const size_t at = ini.find("port=", ini.find("[Metrics]"));
    const std::string scrape = Scrape(std::atoi(ini.c_str() + at + 5));
    EXPECT_EQ(CountOf(scrape, "kestrel_device_up{name=\"pc01\"}"), 1u) << scrape;

    // A reload with a name given twice is refused, whichever way it comes.
    std::string changed = ini;
    changed.replace(changed.find("127.0.0.3=pc01 back door"), 24, "127.0.0.4=pc02\n127.0.0.5=pc02");
    WriteFile(run.Dir() + "/kestrel.ini", changed);
    Background tool(std::string(KESTREL_TOOLS_DIR) + "/kestrelctl", {"--port", std::to_string(run.controlPort), "reload"},
                    run.Dir() + "/ctl.out");
    EXPECT_EQ(tool.Wait(), 1);
    EXPECT_NE(tool.Output().find("[Devices] 127.0.0.5 = 'pc02': gives the name pc02 that 127.0.0.4 has already"),
              std::string::npos)
        << tool.Output();
    kill(run.Pid(), SIGTERM);
    EXPECT_EQ(run.WaitForExit(), 0);
}

namespace {

// Every day from a moment hours after now (UTC) for spanHours: "HH:MM-HH:MM".
std::string DailySpanFromNow(int fromHours, int spanHours)
{
    const time_t now = time(nullptr);
    tm utc{};
    gmtime_r(&now, &utc);
    const auto clock = [&](int hours) {
        char text[8];
        std::snprintf(text, sizeof text, "%02d:%02d", ((utc.tm_hour + hours) % 24 + 24) % 24, utc.tm_min);
        return std::string(text);
    };
    return clock(fromHours) + "-" + clock(fromHours + spanHours);
}

std::string Console(int port, const std::string& command)
{
    TcpClient console(port);
    console.ReadUntil("rk-telnet> ");
    console.Send(command + "\r\n");
    return console.ReadUntil("rk-telnet> ", 10000);
}

}  // namespace

// "[Shop] Hours" in UTC (the process's TZ): closed in a span that starts in
// two hours, open in one around now; the console, the metrics and the status
// page's data say which, and a reload changes it.
TEST(ShopHoursTest, TheConsoleTheMetricsAndThePageSayOpenOrClosedAndAReloadChangesIt)
{
    const int metricsPort = FreeLoopbackPort();
    const std::string closed = DailySpanFromNow(2, 1);
    KestrelRun run({{"Shop", {{"Hours", closed}}}, {"Metrics", {{"port", std::to_string(metricsPort)}}}});
    run.env = {"TZ=UTC"};
    ASSERT_TRUE(run.StartAndWaitReady());
    ASSERT_TRUE(run.WaitForLog("metrics: http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics"));
    EXPECT_NE(Console(run.controlPort, "status").find("shop: closed (hours: " + closed + ")\r\n"), std::string::npos);
    EXPECT_EQ(Sample(Scrape(metricsPort), "kestrel_shop_open"), 0);
    const std::string json = HttpBody(Http(metricsPort, "GET /status.json HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_NE(json.find("\"shop\":{\"hours_set\":true,\"hours\":\"" + closed + "\",\"open\":false}"), std::string::npos)
        << json;

    const std::string open = DailySpanFromNow(-1, 2);
    run.SetKeys({{"Shop", {{"Hours", open}}}});
    EXPECT_NE(Console(run.controlPort, "reload").find("[Shop] Hours: changed"), std::string::npos);
    EXPECT_NE(Console(run.controlPort, "status").find("shop: open (hours: " + open + ")\r\n"), std::string::npos);
    EXPECT_EQ(Sample(Scrape(metricsPort), "kestrel_shop_open"), 1);

    // Hours that cannot be read: a mistake for the check, and a reload refused.
    run.SetKeys({{"Shop", {{"Hours", "Mon-Sat 07:00-22.00"}}}});
    const std::string refused = Console(run.controlPort, "reload");
    EXPECT_NE(refused.find("reload refused"), std::string::npos) << refused;
    EXPECT_NE(refused.find("Hours"), std::string::npos) << refused;
    EXPECT_EQ(Sample(Scrape(metricsPort), "kestrel_shop_open"), 1);
    EXPECT_EQ(run.Quit(), 0);
}

namespace {

class GroupsTest : public ConsoleKestrelTest {};

}  // namespace

// [Groups]: names from [Devices] in groups (one name in two). send, devices
// and disconnect with @GROUP reach exactly that group's connected devices;
// status counts each group's connected and missing; the metrics name each
// device's groups.
TEST_F(GroupsTest, AGroupsDevicesAreReachedTogetherAndCountedInStatusAndTheMetrics)
{
    const int metricsPort = FreeLoopbackPort();
    StartWithConsole({{"Socket", {{"AliveTimeout", "3600"}}},
                      {"Metrics", {{"port", std::to_string(metricsPort)}}},
                      {"Devices", {{"127.0.0.2", "oven-1"}, {"127.0.0.3", "oven-2"}, {"127.0.0.4", "till-1"},
                                   {"127.0.0.5", "entrance"}}},
                      {"Groups", {{"bakery", "oven-1, oven-2"}, {"front", "till-1 oven-1 entrance"}}}});
    SimDevice oven1(run->devicePort, "VX310", "127.0.0.2");
    SimDevice oven2(run->devicePort, "VX310", "127.0.0.3");
    SimDevice till(run->devicePort, "VX310", "127.0.0.4");
    SimDevice other(run->devicePort, "VX310");  // no name, in no group
    for (SimDevice* device : {&oven1, &oven2, &till, &other})
        ASSERT_TRUE(run->WaitForLog("Connected PC_Device type: VX310, ID: " + device->Id()));

    EXPECT_EQ(Ask("send @bakery fresh bread"), "sent to @bakery: 2 devices\r\n");
    EXPECT_TRUE(oven1.WaitForDisplay("fresh bread"));
    EXPECT_TRUE(oven2.WaitForDisplay("fresh bread"));
    EXPECT_EQ(Ask("send @front doors close at 8"), "sent to @front: 2 devices\r\n");  // entrance is missing
    EXPECT_TRUE(till.WaitForDisplay("doors close at 8"));
    EXPECT_TRUE(oven1.WaitForDisplay("doors close at 8"));
    // Neither text reached a device outside its group.
    EXPECT_EQ(till.Display().find("fresh bread"), std::string::npos);
    EXPECT_EQ(oven2.Display().find("doors close"), std::string::npos);
    EXPECT_EQ(other.Display(), "");
    EXPECT_EQ(Ask("send @nowhere hello"), "no group nowhere\r\n");

    const std::string devices = Ask("devices @front");
    EXPECT_NE(devices.find(oven1.Id() + " "), std::string::npos) << devices;
    EXPECT_NE(devices.find(till.Id() + " "), std::string::npos) << devices;
    EXPECT_NE(devices.find("entrance 127.0.0.5 missing since "), std::string::npos) << devices;
    EXPECT_EQ(devices.find(oven2.Id()), std::string::npos) << devices;
    EXPECT_NE(devices.find("devices: 2\r\n"), std::string::npos) << devices;
    EXPECT_NE(Ask("status").find("groups: bakery 2 connected, 0 missing; front 2 connected, 1 missing\r\n"),
              std::string::npos);
    const std::string scrape = Scrape(metricsPort);
    for (const char* series : {"kestrel_device_group{name=\"oven-1\",group=\"bakery\"}",
                               "kestrel_device_group{name=\"oven-1\",group=\"front\"}",
                               "kestrel_device_group{name=\"entrance\",group=\"front\"}"})
        EXPECT_EQ(Sample(scrape, series), 1) << series << "\n" << scrape;
    EXPECT_EQ(Sample(scrape, "kestrel_device_group{name=\"till-1\",group=\"bakery\"}"), -1);
    // The status page's data: each group's counts, each device's groups.
    const std::string json = HttpBody(Http(metricsPort, "GET /status.json HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_NE(json.find("\"groups\":[{\"name\":\"bakery\",\"connected\":2,\"missing\":0},"
                        "{\"name\":\"front\",\"connected\":2,\"missing\":1}]"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"name\":\"oven-1\",\"location\":\"\",\"groups\":[\"bakery\",\"front\"]"), std::string::npos)
        << json;
    EXPECT_NE(json.find("\"name\":\"entrance\",\"address\":\"127.0.0.5\",\"location\":\"\",\"groups\":[\"front\"]"),
              std::string::npos)
        << json;

    EXPECT_EQ(Ask("disconnect @bakery"), "disconnected @bakery: 2 devices\r\n");
    EXPECT_TRUE(oven1.WaitClosed());
    EXPECT_TRUE(oven2.WaitClosed());
    EXPECT_FALSE(till.WaitClosed(300));
}

// Groups that cannot be used: mistakes for --check-config, and a reload refused
// (the running groups stay); a start uses the others and says why not these.
TEST(GroupsCheckTest, UnknownNamesEmptyGroupsAndBadGroupNamesAreMistakes)
{
    const struct {
        const char* group;
        const char* value;
        const char* says;
    } bad[] = {
        {"bakery", "oven-1, oven-9", "names 'oven-9', which no device in [Devices] has"},
        {"bakery", ",", "names no device"},
        {"bak ery", "oven-1", ": not a group name"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(std::string(c.group) + "=" + c.value);
        const IniKeys keys = {{"Devices", {{"127.0.0.2", "oven-1"}}}, {"Groups", {{c.group, c.value}}}};
        KestrelRun check(keys);
        check.args = {"--check-config"};
        EXPECT_EQ(check.Start(), 1);
        EXPECT_NE(check.Stdout().find(std::string("[Groups] ") + c.group + " = '"), std::string::npos) << check.Stdout();
        EXPECT_NE(check.Stdout().find(c.says), std::string::npos) << check.Stdout();
    }
    // A start leaves a bad group out, saying why, and uses the good one; a
    // reload with a bad one is refused, and the good one stays.
    KestrelRun run({{"Devices", {{"127.0.0.2", "oven-1"}}}, {"Groups", {{"bakery", "oven-1"}, {"broken", "oven-9"}}},
                    {"Socket", {{"AliveTimeout", "3600"}}}});
    ASSERT_TRUE(run.StartAndWaitReady());
    EXPECT_TRUE(run.WaitForLog("names 'oven-9', which no device in [Devices] has; the group is not used")) << run.Log();
    EXPECT_EQ(Console(run.controlPort, "send @broken hello").find("no group broken"), 0u);
    SimDevice oven(run.devicePort, "VX310", "127.0.0.2");
    ASSERT_TRUE(run.WaitForLog("Connected PC_Device type: VX310, ID: " + oven.Id()));
    run.SetKeys({{"Groups", {{"bakery", "oven-1, oven-9"}, {"broken", "oven-1"}}}});
    EXPECT_NE(Console(run.controlPort, "reload").find("reload refused"), std::string::npos);
    EXPECT_NE(Console(run.controlPort, "send @bakery still here").find("sent to @bakery: 1 devices"), std::string::npos);
    EXPECT_TRUE(oven.WaitForDisplay("still here"));
    // A good reload applies a new group.
    run.SetKeys({{"Groups", {{"bakery", "oven-1"}, {"broken", "oven-1"}, {"all-ovens", "oven-1"}}}});
    EXPECT_NE(Console(run.controlPort, "reload").find("[Groups]"), std::string::npos);
    EXPECT_NE(Console(run.controlPort, "send @all-ovens again").find("sent to @all-ovens: 1 devices"), std::string::npos);
    EXPECT_EQ(run.Quit(), 0);
}

// [Idle]: a device without a scan or a text for After seconds gets the first
// message that applies to it (its groups, the local time: TZ=UTC here), then
// the next in turn every Every seconds; an answer restarts its idle time and
// the turn; counted in the metrics, logged once per run of a message, and a
// reload changes a text.
TEST(IdleTextsTest, AnIdleDeviceGetsItsMessagesInTurnNeverWithinAfterOfAnAnswer)
{
    const int metricsPort = FreeLoopbackPort();
    KestrelRun run({{"Socket", {{"AliveTimeout", "3600"}, {"StartTime", "1"}}},
                    {"Metrics", {{"port", std::to_string(metricsPort)}}},
                    {"Devices", {{"127.0.0.2", "oven-1"}, {"127.0.0.3", "till-1"}}},
                    {"Groups", {{"bakery", "oven-1"}}},
                    {"Idle", {{"After", "1"}, {"Every", "1"}}},
                    {"Idle/a-welcome", {{"Text", "<Welcome>"}}},
                    {"Idle/b-bread", {{"Text", "<Fresh bread>"}, {"Groups", "bakery"}}},
                    {"Idle/c-night", {{"Text", "<Night>"}, {"Hours", DailySpanFromNow(2, 1)}}},
                    {"Idle/d-today", {{"Text", "<Today>"}, {"Days", "Mon-Sun"}, {"Hours", DailySpanFromNow(-1, 2)}}}});
    run.env = {"TZ=UTC"};
    ASSERT_TRUE(run.StartAndWaitReady());
    SimDatabase db(run.dbPort);
    db.AnswerWith([](const SimDatabase::Request& request) { return "<data id=" + request.id + ">[price]</data>"; });
    SimDevice oven(run.devicePort, "VX310", "127.0.0.2");
    SimDevice till(run.devicePort, "VX310", "127.0.0.3");
    ASSERT_TRUE(run.WaitForLog("Connected PC_Device type: VX310, ID: " + oven.Id()));
    ASSERT_TRUE(run.WaitForLog("Connected PC_Device type: VX310, ID: " + till.Id()));
    // In the messages' order, each in turn, those outside their hours or
    // groups left out; then from the first again.
    EXPECT_TRUE(oven.WaitForDisplay("<Welcome><Fresh bread><Today><Welcome>", 15000)) << oven.Display();
    EXPECT_TRUE(till.WaitForDisplay("<Welcome><Today><Welcome>", 15000)) << till.Display();
    EXPECT_EQ(till.Display().find("<Fresh bread>"), std::string::npos);
    EXPECT_EQ(oven.Display().find("<Night>"), std::string::npos);
    // A device whose answer names no model kestrel knows gets none (it is
    // asked again every second), while the others go on getting theirs.
    SimDevice unknown(run.devicePort, "ACME-9", "127.0.0.4");
    ASSERT_TRUE(run.WaitForLog("Connected PC_Device type: UNKNOWN, ID: " + unknown.Id()));
    EXPECT_TRUE(till.WaitForDisplay("<Today><Welcome><Today>", 15000, till.Display().size()));
    EXPECT_GE(unknown.Polls(), 3u);
    EXPECT_EQ(unknown.Display(), "");

    // An answer is not replaced within After: the next idle text comes a
    // second after it, and the turn starts again.
    ASSERT_TRUE(oven.Scan("4006381333931\r"));
    const size_t before = oven.Display().size();
    ASSERT_TRUE(oven.WaitForDisplay("[price]", 15000, before)) << oven.Display() << run.Log();
    const auto answered = std::chrono::steady_clock::now();
    const size_t shown = oven.Display().size();
    ASSERT_TRUE(oven.WaitForDisplaySize(shown + 1, 5000));
    EXPECT_GE(std::chrono::steady_clock::now() - answered, std::chrono::milliseconds(950));
    EXPECT_TRUE(oven.WaitForDisplay("<Welcome>", 5000, shown)) << oven.Display();
    EXPECT_EQ(oven.Display().substr(shown, 9), "<Welcome>");

    EXPECT_GT(Sample(Scrape(metricsPort), "kestrel_idle_texts_total{message=\"a-welcome\"}"), 2);
    EXPECT_GT(Sample(Scrape(metricsPort), "kestrel_idle_texts_total{message=\"b-bread\"}"), 0);
    EXPECT_EQ(Sample(Scrape(metricsPort), "kestrel_idle_texts_total{message=\"c-night\"}"), -1);
    EXPECT_EQ(CountOf(run.Log(), "Idle text a-welcome is shown from now on"), 1u) << run.Log();

    // A reload changes a text; the next run of the messages is logged again.
    run.SetKeys({{"Idle/b-bread", {{"Text", "<Rolls>"}}}});
    EXPECT_NE(Console(run.controlPort, "reload").find("[Idle/b-bread]: changed\r\n"), std::string::npos);
    EXPECT_TRUE(oven.WaitForDisplay("<Rolls>", 15000, oven.Display().size())) << oven.Display();
    EXPECT_TRUE(run.WaitForLog("Idle text b-bread is shown from now on (first on " + oven.Id() + ", name: oven-1)"));
    EXPECT_EQ(run.Quit(), 0);
}

// A message that cannot be used: a mistake for the check and a reload; a
// start leaves it out, saying why, and shows the others.
TEST(IdleTextsTest, MessagesThatCannotBeUsedAreMistakes)
{
    const struct {
        IniKeys::value_type message;
        const char* says;
    } bad[] = {
        {{"Idle/x", {{"Text", "hello"}, {"Groups", "nowhere"}}}, "[Idle/x] Groups = 'nowhere': names 'nowhere', which is no group of [Groups]"},
        {{"Idle/x", {{"Groups", "*"}}}, "[Idle/x] Text = '': empty or missing"},
        {{"Idle/x", {{"Text", "hello"}, {"Hours", "7-9"}}}, "[Idle/x] Hours = '7-9'"},
        {{"Idle/x", {{"Text", "hello"}, {"Hours", "Mon 07:00-09:00"}}}, "the days go in Days"},
        {{"Idle/x", {{"Text", "hello"}, {"Days", "Funday"}}}, "[Idle/x] Days = 'Funday'"},
        {{"Idle/x", {{"Text", "hello"}, {"Colour", "red"}}}, "Colour is not a key kestrel reads in [Idle/x]"},
        {{"Idle/no good", {{"Text", "hello"}}}, ": not a message name"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.says);
        KestrelRun check({{"Devices", {{"127.0.0.2", "oven-1"}}}, {"Groups", {{"bakery", "oven-1"}}}, c.message});
        check.args = {"--check-config"};
        EXPECT_EQ(check.Start(), 1);
        EXPECT_NE(check.Stdout().find(c.says), std::string::npos) << check.Stdout();
    }
    KestrelRun run({{"Socket", {{"AliveTimeout", "3600"}}},
                    {"Idle", {{"After", "1"}}},
                    {"Idle/broken", {{"Text", "<broken>"}, {"Groups", "nowhere"}}},
                    {"Idle/fine", {{"Text", "<fine>"}}}});
    ASSERT_TRUE(run.StartAndWaitReady());
    EXPECT_TRUE(run.WaitForLog("[Idle/broken] Groups = 'nowhere': names 'nowhere', which is no group of [Groups]; "
                               "the message is not used"))
        << run.Log();
    SimDevice device(run.devicePort, "VX310");
    EXPECT_TRUE(device.WaitForDisplay("<fine>", 10000));
    EXPECT_EQ(device.Display().find("<broken>"), std::string::npos);
    // A reload that leaves the broken message as it was says nothing of it;
    // one that makes a message bad is refused, naming that one alone.
    const std::string untouched = Console(run.controlPort, "reload");
    EXPECT_NE(untouched.find("reload: nothing changed"), std::string::npos) << untouched;
    EXPECT_EQ(untouched.find("broken"), std::string::npos) << untouched;
    run.SetKeys({{"Idle/fine", {{"Days", "Funday"}}}});
    const std::string refused = Console(run.controlPort, "reload");
    EXPECT_NE(refused.find("reload refused"), std::string::npos) << refused;
    EXPECT_NE(refused.find("[Idle/fine] Days = 'Funday'"), std::string::npos) << refused;
    EXPECT_EQ(refused.find("broken"), std::string::npos) << refused;
    EXPECT_EQ(run.Quit(), 0);
}
