// The status page and /status.json on the metrics listener, as a shop's
// browser and a script see them.
#include "tests/support/Browser.h"
#include "tests/support/Http.h"
#include "tests/support/KestrelTest.h"
#include "tests/support/Tcp.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <dirent.h>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using nlohmann::json;

// A text shorter than start compares as unequal, so an empty or cut-off answer gives false instead
// of throwing; an empty start matches any text.
bool StartsWith(const std::string& text, const std::string& start)
{
    return text.compare(0, start.size(), start) == 0;
}

// The false turns off the parser's exceptions: a body that is not JSON comes back as a discarded
// value, so callers check is_discarded() before they read a field. The request sends no Host
// header, which the listener answers like one of its own names.
json StatusJson(int port)
{
    return json::parse(HttpBody(Http(port, "GET /status.json HTTP/1.0\r\n\r\n")), nullptr, false);
}

// kestrel with the metrics listener, two named devices (one of them with a
// hostile location) and the offline, answer and time-out paths in reach.
class StatusTest : public KestrelTest {
protected:
    // Runs before each test of the fixture. A failed ASSERT in here keeps the test body from
    // running, so the tests can rely on a listening metrics port.
    void SetUp() override
    {
        // The port has to be known before the start, since it goes into the configuration and
        // later into each request and URL.
        metricsPort = FreeLoopbackPort();
        Start({{"Socket", {{"AliveTimeout", "3600"}, {"AnswerTimeout", "300"}, {"AnswerTimeoutText", "Ask staff"}}},
               {"Metrics", {{"port", std::to_string(metricsPort)}, {"hosts", "checkout-pc.shop.lan, status"}}},
               {"Devices", {{"127.0.0.2", "till-1  Checkout 1"}, {"127.0.0.3", "entrance  <script>alert(1)</script>"}}}});
        // The log line tells that the metrics listener is up; a request sent earlier could be
        // refused.
        ASSERT_TRUE(run->WaitForLog("metrics: http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics"));
    }
    std::string Url(const std::string& path = "/") const
    {
        return "http://127.0.0.1:" + std::to_string(metricsPort) + path;
    }
    int metricsPort = 0;
};

}  // namespace

// Takes one device through the three outcomes of a scan, offline, answered and timed out, and then
// checks that the device's entry, the spans and the minutes agree on them. The order matters: the
// offline scan has to come before Database() connects.
TEST_F(StatusTest, TheJsonHoldsEveryFieldAndCountsWhatHappened)
{
    SimDevice named(run->devicePort, "VX310", "127.0.0.2");
    ASSERT_TRUE(run->WaitForLog("Connected PC_Device type: VX310, ID: " + named.Id() + ", name: till-1\n"));
    named.Scan("1\r");  // no database yet: the offline text
    ASSERT_TRUE(named.WaitForDisplay("Database Offline"));
    // Read while no database has connected yet: since must hold a time even then, no earlier than
    // the start.
    json status = StatusJson(metricsPort);
    ASSERT_FALSE(status.is_discarded());
    EXPECT_FALSE(status["database"]["connected"].get<bool>());
    EXPECT_GE(status["database"]["since"].get<int64_t>(), status["kestrel"]["started_at"].get<int64_t>());

    auto db = Database();
    db->AnswerWith([](const SimDatabase::Request&) { return "Milk 1.09"; });
    named.Scan("2\r");
    ASSERT_TRUE(named.WaitForDisplay("Milk 1.09"));
    // Without a handler the simulated database leaves the next request unanswered.
    db->AnswerWith(nullptr);
    named.Scan("3\r");  // no answer in time: the time-out text
    ASSERT_TRUE(named.WaitForDisplay("Ask staff"));

    status = StatusJson(metricsPort);
    ASSERT_FALSE(status.is_discarded());
    // This and the references below point into status, so status must not be assigned again while
    // they are in use.
    const json& kestrel = status["kestrel"];
    EXPECT_EQ(kestrel["version"], KESTREL_VERSION);
    EXPECT_GE(kestrel["now"].get<int64_t>(), kestrel["started_at"].get<int64_t>());
    EXPECT_EQ(kestrel["refresh_seconds"], 5);

    const json& database = status["database"];
    EXPECT_TRUE(database["connected"].get<bool>());
    EXPECT_GE(database["since"].get<int64_t>(), kestrel["started_at"].get<int64_t>());
    // One connection, though the state has changed: having been offline at the start does not
    // count as one.
    EXPECT_EQ(database["connections"], 1);

    // Fatal on purpose, because the next line takes element 0. Only the connected device belongs
    // here; the configured but absent one is listed under missing.
    ASSERT_EQ(status["devices"].size(), 1u) << status.dump();
    const json& device = status["devices"][0];
    EXPECT_EQ(device["id"], named.Id());
    EXPECT_EQ(device["name"], "till-1");
    EXPECT_EQ(device["location"], "Checkout 1");
    EXPECT_EQ(device["model"], "VX310");
    EXPECT_GE(device["connected_since"].get<int64_t>(), kestrel["started_at"].get<int64_t>());
    // The device's own count takes in the offline and the timed-out scan as well as the answered
    // one.
    EXPECT_EQ(device["scans"], 3);
    EXPECT_GE(device["last_scan"].get<int64_t>(), device["connected_since"].get<int64_t>());

    ASSERT_EQ(status["missing"].size(), 1u);
    const json& missing = status["missing"][0];
    EXPECT_EQ(missing["name"], "entrance");
    EXPECT_EQ(missing["address"], "127.0.0.3");
    EXPECT_EQ(missing["location"], "<script>alert(1)</script>");
    EXPECT_GE(missing["since"].get<int64_t>(), kestrel["started_at"].get<int64_t>());  // missing since the start
    // entrance has been missing from the start, and till-1 connected only after that, so this
    // order holds.
    EXPECT_LE(missing["since"].get<int64_t>(), device["connected_since"].get<int64_t>());
    // Zero stands for no scan so far.
    EXPECT_EQ(missing["last_scan"], 0);

    // Everything happened within this run, so both spans must show the same figures.
    for (const char* span : {"today", "last_hour"}) {
        const json& counts = status[span];
        SCOPED_TRACE(span);
        EXPECT_EQ(counts["scans"], 3);
        EXPECT_EQ(counts["answered"], 1);
        EXPECT_EQ(counts["offline"], 1);
        // Scan 3's, and scan 2's too on a machine so busy that its answer
        // came after the time-out: one for each time the device was told.
        EXPECT_EQ(counts["answer_timeouts"], CountOf(named.Display(), "Ask staff"));
        EXPECT_GE(counts["answer_timeouts"], 1);
        // A span may begin before kestrel did, as it can start on a whole minute, but by less than
        // 60 seconds: with a start 59 seconds into a minute, since lies 59 seconds earlier and
        // passes, while 60 would fail.
        EXPECT_GT(counts["since"].get<int64_t>(), kestrel["started_at"].get<int64_t>() - 60);
        EXPECT_GT(counts["answer_ms_median"].get<double>(), 0);
        EXPECT_GE(counts["answer_ms_p99"].get<double>(), counts["answer_ms_median"].get<double>());
    }

    // Sixty minutes a minute apart, the last one now; together they hold every scan.
    const json& minutes = status["minutes"];
    ASSERT_EQ(minutes.size(), 60u);
    uint64_t scans = 0, offline = 0;
    for (size_t i = 0; i < minutes.size(); ++i) {
        // Starts are in seconds and lie on whole minutes.
        EXPECT_EQ(minutes[i]["start"].get<int64_t>() % 60, 0);
        if (i > 0) {
            EXPECT_EQ(minutes[i]["start"].get<int64_t>() - minutes[i - 1]["start"].get<int64_t>(), 60);
        }
        // The keys must be there in every minute, also in those before the start, so that a reader
        // need not test for them.
        EXPECT_TRUE(minutes[i].contains("answered") && minutes[i].contains("answer_timeouts") &&
                    minutes[i].contains("answer_ms_median") && minutes[i].contains("answer_ms_p99"));
        scans += minutes[i]["scans"].get<uint64_t>();
        offline += minutes[i]["offline"].get<uint64_t>();
    }
    // With this line and the next, now lies inside the last minute: for a now of 125 the start
    // must be 120, since 120 <= 125 < 180.
    EXPECT_LE(minutes.back()["start"].get<int64_t>(), kestrel["now"].get<int64_t>());
    EXPECT_GT(minutes.back()["start"].get<int64_t>() + 60, kestrel["now"].get<int64_t>());
    EXPECT_TRUE(minutes.back()["running"].get<bool>());
    EXPECT_FALSE(minutes.front()["running"].get<bool>());  // an hour before the start
    EXPECT_EQ(scans, 3u);
    EXPECT_EQ(offline, 1u);
}

// A page on another site whose name was made to resolve to this listener
// (DNS rebinding) sends its own name as Host: it reads nothing. The
// listener's addresses, localhost, this machine's name and the names in
// [Metrics] hosts are answered, each with the headers every answer carries.
TEST_F(StatusTest, OnlyItsOwnAddressesAndNamesAreAnsweredWithTheSameHeadersEverywhere)
{
    const std::string port = std::to_string(metricsPort);
    const struct {
        const char* host;
        int status;
    } cases[] = {{"", 200}, {"127.0.0.1", 200}, {"localhost:", 200}, {"LOCALHOST.", 200}, {"[::1]:", 200},
                 {"Checkout-PC.shop.lan:", 200}, {"status", 200}, {"shop.lan", 421},
                 {"evil.example", 421}, {"evil.example:", 421}, {"127.0.0.1.evil.example", 421}, {"localhost.evil", 421}};
    for (const auto& c : cases)
        for (const char* path : {"/metrics", "/status.json", "/", "/runbooks"}) {
            SCOPED_TRACE(std::string(c.host) + " " + path);
            std::string host = c.host;
            // The port is known only at run time: with port 9100, "[::1]:" becomes "[::1]:9100".
            // The empty test comes first because back() on an empty string is undefined.
            if (!host.empty() && host.back() == ':')
                host += port;
            // HTTP/1.1 keeps connections open by default, so the request asks for a close after
            // this one answer.
            const std::string answer = Http(metricsPort, std::string("GET ") + path + " HTTP/1.1\r\n" +
                                                             (host.empty() ? "" : "Host: " + host + "\r\n") +
                                                             "Connection: close\r\n\r\n");
            EXPECT_EQ(HttpStatus(answer), c.status) << answer;
            EXPECT_EQ(HttpHeader(answer, "Cache-Control"), "no-store");
            EXPECT_EQ(HttpHeader(answer, "X-Content-Type-Options"), "nosniff");
            EXPECT_EQ(HttpHeader(answer, "X-Frame-Options"), "DENY");
            if (c.status == 421) {
                // Metric names begin with kestrel_, so a refusal that carried any metrics would
                // show here.
                EXPECT_EQ(HttpBody(answer).find("kestrel_"), std::string::npos);
            }
        }
}

// A reload applies [Metrics] hosts, and says so.
TEST_F(StatusTest, AReloadAppliesTheHostsAndSaysSo)
{
    // Each call sends a fresh request, so it meets the host list in force at that moment.
    const auto status = [&](const std::string& host) {
        return HttpStatus(Http(metricsPort, "GET /metrics HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n"));
    };
    // Both names are tried before the reload as well, so that the swapped results at the end can
    // only come from it.
    ASSERT_EQ(status("status"), 200);
    ASSERT_EQ(status("second.shop.lan"), 421);
    std::string ini = run->Ini();
    // The searched text must match the file as written, key=value without spaces around the sign:
    // were it not found, find() would give npos and replace() would throw.
    ini.replace(ini.find("hosts=checkout-pc.shop.lan, status"), std::string("hosts=checkout-pc.shop.lan, status").size(),
                "hosts=second.shop.lan");
    WriteFile(run->Dir() + "/kestrel.ini", ini);
    TcpClient console(run->controlPort);
    // Takes the first prompt off the connection; otherwise the next ReadUntil would stop at it and
    // return before the reload has replied.
    console.ReadUntil("rk-telnet> ");
    console.Send("reload\r\n");
    // The prompt after the reply marks the end of the command, so the requests below come after
    // the reload.
    const std::string reply = console.ReadUntil("rk-telnet> ", 10000);
    EXPECT_NE(reply.find("[Metrics] hosts: changed"), std::string::npos) << reply;
    EXPECT_NE(reply.find("reload: 1 applied"), std::string::npos) << reply;
    EXPECT_EQ(status("second.shop.lan"), 200);
    // The new list replaces the old one rather than adding to it.
    EXPECT_EQ(status("status"), 421);
}

// Checks the headers of the page and of its data, then which methods and paths are answered. The
// page fetched first also serves as the measure for the HEAD answer.
TEST_F(StatusTest, OnlyGetAndHeadOfItsOwnPathsWithHeadersThatKeepThePageToItself)
{
    const std::string page = Http(metricsPort, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(metricsPort) +
                                                   "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(StartsWith(page, "HTTP/1.1 200 OK")) << page;
    EXPECT_EQ(HttpHeader(page, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(HttpHeader(page, "Content-Length"), std::to_string(HttpBody(page).size()));
    EXPECT_EQ(HttpHeader(page, "Cache-Control"), "no-store");
    EXPECT_EQ(HttpHeader(page, "X-Content-Type-Options"), "nosniff");
    // Nothing may load by default, and a script runs only if its hash is the one named. The hash
    // itself is left open, as it changes with the script.
    EXPECT_TRUE(StartsWith(HttpHeader(page, "Content-Security-Policy"), "default-src 'none'; script-src 'sha256-"));
    EXPECT_TRUE(StartsWith(HttpBody(page), "<!DOCTYPE html>"));

    const std::string head = Http(metricsPort, "HEAD / HTTP/1.0\r\n\r\n");
    // HEAD must announce the length that GET would send, yet send no body.
    EXPECT_EQ(HttpHeader(head, "Content-Length"), HttpHeader(page, "Content-Length"));
    EXPECT_EQ(HttpBody(head), "");
    // The query is no part of the path match: ?x=1 still gets the data.
    const std::string data = Http(metricsPort, "GET /status.json?x=1 HTTP/1.0\r\n\r\n");
    EXPECT_EQ(HttpHeader(data, "Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(HttpHeader(data, "Content-Length"), std::to_string(HttpBody(data).size()));
    EXPECT_EQ(HttpHeader(data, "Cache-Control"), "no-store");
    EXPECT_EQ(HttpHeader(data, "X-Content-Type-Options"), "nosniff");
    // The hostile location is never markup in the data.
    EXPECT_EQ(HttpBody(data).find("<script>"), std::string::npos);
    EXPECT_NE(HttpBody(data).find("\\u003cscript\\u003ealert(1)\\u003c/script\\u003e"), std::string::npos);

    // A method other than GET and HEAD gets 405 and an unknown path gets 404. HEAD is allowed, so
    // on an unknown path it ends in 404 too. Paths match whole: /status.json/x is not
    // /status.json.
    const struct {
        const char* request;
        const char* status;
    } cases[] = {
        {"POST / HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405"},
        {"PUT /status.json HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405"},
        {"DELETE / HTTP/1.0\r\n\r\n", "HTTP/1.1 405"},
        {"OPTIONS / HTTP/1.0\r\n\r\n", "HTTP/1.1 405"},
        {"GET /index.html HTTP/1.0\r\n\r\n", "HTTP/1.1 404"},
        {"GET /status.json/x HTTP/1.0\r\n\r\n", "HTTP/1.1 404"},
        {"GET /../../etc/passwd HTTP/1.0\r\n\r\n", "HTTP/1.1 404"},
        {"HEAD /nothing HTTP/1.0\r\n\r\n", "HTTP/1.1 404"},
        {"GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 200"},
    };
    for (const auto& c : cases) {
        const std::string reply = Http(metricsPort, c.request);
        EXPECT_TRUE(StartsWith(reply, c.status)) << c.request << reply;
        // The std::string makes this a comparison of text; two const char pointers would compare
        // addresses.
        if (std::string(c.status) == "HTTP/1.1 405") {
            EXPECT_EQ(HttpHeader(reply, "Allow"), "GET, HEAD") << c.request;
        }
        if (std::string(c.status) == "HTTP/1.1 404") {
            EXPECT_EQ(HttpHeader(reply, "X-Content-Type-Options"), "nosniff") << c.request;
        }
    }
}

// What to do for each alert the shipped rules can raise, on this listener,
// plain: each alert's heading is the anchor its runbook_url names, and the
// metrics say where a browser finds the page.
TEST_F(StatusTest, TheRunbooksNameEveryShippedAlertAndTheMetricsSayWhereTheyAre)
{
    const std::string page = Http(metricsPort, "GET /runbooks HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(StartsWith(page, "HTTP/1.1 200 OK")) << page;
    EXPECT_EQ(HttpHeader(page, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(StartsWith(HttpHeader(page, "Content-Security-Policy"), "default-src 'none';"));
    const std::string body = HttpBody(page);
    EXPECT_TRUE(StartsWith(body, "<!DOCTYPE html>"));
    // The page may refer to nothing at all, so that it can be read without any other server.
    for (const char* outside : {"<script", "<link", "<img", "<iframe", "src=", "href="})
        EXPECT_EQ(body.find(outside), std::string::npos) << outside;
    EXPECT_NE(body.find("<code>kestrelctl status</code>"), std::string::npos) << body;
    for (const char* rules : {"/kestrel-rules.yml", "/kestrel-chain-rules.yml"}) {
        // Read as plain lines, not as YAML: the rest of the line after the marker is taken as the
        // alert's name, so in the rules files nothing else may follow the name there.
        std::istringstream file(ReadFile(std::string(KESTREL_MONITORING_DIR) + rules));
        size_t alerts = 0;
        for (std::string line; std::getline(file, line);) {
            const size_t at = line.find("- alert: ");
            if (at == std::string::npos)
                continue;
            // The marker "- alert: " is 9 characters long. In "  - alert: KestrelDown" it is found
            // at 2, so the name starts at 11 and the anchor becomes kestreldown.
            std::string name = line.substr(at + 9), anchor;
            // The cast to unsigned char is needed because tolower is undefined for negative
            // values, which a plain char can hold.
            for (const char c : name)
                anchor += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            ++alerts;
            EXPECT_NE(body.find("<h2 id=\"" + anchor + "\">" + name + "</h2>"), std::string::npos) << name;
            // The brace and hash before the anchor and the quote after it pin down the whole
            // anchor, so a longer one that merely begins the same does not count.
            EXPECT_NE(ReadFile(std::string(KESTREL_MONITORING_DIR) + rules).find("}#" + anchor + "'"), std::string::npos)
                << name << "'s runbook_url";
        }
        // Without this the loop would pass on a file in which it found no alert at all.
        EXPECT_GT(alerts, 5u) << rules;
    }
    char host[256] = {};
    // One byte less than the zeroed buffer, so the name stays terminated even when it is cut.
    gethostname(host, sizeof host - 1);
    // With no RunbookURL set, the address is built from this machine's name and the metrics port.
    EXPECT_EQ(Sample(Scrape(metricsPort), std::string("kestrel_runbooks_info{url=\"http://") + host + ":" +
                                              std::to_string(metricsPort) + "/runbooks\"}"),
              1);
    const int otherPort = FreeLoopbackPort();
    // A second kestrel beside the fixture's, on its own metrics port: a configured RunbookURL must
    // appear as given, with nothing of the host name or port put in.
    KestrelRun set({{"Metrics", {{"port", std::to_string(otherPort)},
                                 {"RunbookURL", "https://shop-12.example:9100/runbooks"}}}});
    ASSERT_TRUE(set.StartAndWaitReady());
    ASSERT_TRUE(set.WaitForLog("metrics: http://127.0.0.1:" + std::to_string(otherPort) + "/metrics"));
    EXPECT_EQ(Sample(Scrape(otherPort), "kestrel_runbooks_info{url=\"https://shop-12.example:9100/runbooks\"}"), 1);
    EXPECT_EQ(set.Quit(), 0);
}

// Loads the metrics listener in two ways, with stalled requests and with a steady flood, while a
// device scans. Each scan must still get its price, and afterwards the listener must still answer.
TEST_F(StatusTest, SlowAndFloodingClientsNeverHoldUpTheScans)
{
    auto db = Database();
    // The answer repeats the code, so each display can be matched to its own scan and not to an
    // earlier one.
    db->AnswerWith([](const SimDatabase::Request& request) { return "price of " + request.code; });
    SimDevice device(run->devicePort, "VX310");
    ASSERT_TRUE(run->WaitForLog("Connected PC_Device type: VX310, ID: " + device.Id()));

    // Clients that start a request and never finish it, more than the listener has threads...
    std::vector<std::unique_ptr<TcpClient>> slow;
    for (int i = 0; i < 100; ++i) {
        slow.emplace_back(new TcpClient(metricsPort));
        // Stops in the middle of a header name, without the blank line that would complete the
        // request.
        slow.back()->Send("GET /status.json HTTP/1.1\r\nHo");
    }
    // ...and clients asking for the page and its data as fast as they can.
    std::atomic<bool> flooding{true};
    std::atomic<uint64_t> asked{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < 4; ++i)
        flood.emplace_back([&] {
            while (flooding) {
                // The shared counter makes the requests alternate between the page and the data,
                // though not strictly, as four threads read and raise it.
                Http(metricsPort, asked % 2 ? "GET / HTTP/1.0\r\n\r\n" : "GET /status.json HTTP/1.0\r\n\r\n", 2000);
                ++asked;
            }
        });
    for (int i = 0; i < 100; ++i) {
        const std::string code = std::to_string(4000000 + i);
        device.Scan(code + "\r");
        ASSERT_TRUE(device.WaitForDisplay("price of " + code)) << i;
    }
    // Must come before the joins: the threads leave their loops only once they see it false.
    flooding = false;
    for (std::thread& thread : flood)
        thread.join();
    slow.clear();
    // Shows that the flood really ran; otherwise the scans would have proved little.
    EXPECT_GT(asked.load(), 0u);
    // And the listener still answers once they are gone.
    const json status = StatusJson(metricsPort);
    ASSERT_FALSE(status.is_discarded());
    // Exactly the device's scans: the requests for the page and its data add nothing.
    EXPECT_EQ(status["today"]["scans"], 100);
}

namespace {

// Saves into KESTREL_SCREENSHOT_DIR, or into the current directory if that is unset or empty. The
// first 8 bytes must be the PNG signature; a mismatch fails the test but the file is still
// written, for a look at what came back.
void SaveScreenshot(Browser& browser, const std::string& name)
{
    const char* folder = getenv("KESTREL_SCREENSHOT_DIR");
    const std::string png = browser.Screenshot();
    EXPECT_EQ(png.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0) << browser.Problem();
    WriteFile(std::string(folder && *folder ? folder : ".") + "/" + name, png);
}

}  // namespace

// Follows one open page through the life of the shop: running with a checker missing, then without
// a database, then without kestrel. The page is opened once and never reloaded by the test, so
// each later state has to reach it through its own refresh.
TEST_F(StatusTest, ABrowserSeesTheShopAtAGlanceAndFollowsItUntilKestrelIsGone)
{
    auto db = Database();
    db->AnswerWith([](const SimDatabase::Request& request) { return "Item " + request.code + "  2.49"; });
    SimDevice named(run->devicePort, "VX310", "127.0.0.2");
    // No entry in [Devices] fits this one, so its row has an empty name.
    SimDevice plain(run->devicePort, "RT8");
    ASSERT_TRUE(run->WaitForLog("Connected PC_Device type: VX310, ID: " + named.Id() + ", name: till-1\n"));
    ASSERT_TRUE(run->WaitForLog("Connected PC_Device type: RT8, ID: " + plain.Id() + "\n"));
    // Twenty scans, each awaited, so the page must show exactly 20 scanned and 20 answered.
    for (int i = 0; i < 20; ++i) {
        const std::string code = std::to_string(4006381333900 + i);
        named.Scan(code + "\r");
        ASSERT_TRUE(named.WaitForDisplay("Item " + code));
    }

    Browser browser(1280, 1000);
    ASSERT_TRUE(browser.Ready()) << browser.Problem();
    ASSERT_TRUE(browser.Open(Url())) << browser.Problem();
    // What a person sees once the page has its data: the rows, missing first.
    const json rows = browser.WaitFor(R"(
        const rows = [...document.querySelectorAll('#devices tbody tr')];
        if (rows.length < 3) return null;
        return rows.map(row => ({cls: row.className, cells: [...row.cells].map(cell => cell.textContent),
                                 color: getComputedStyle(row.cells[0]).color}));)");
    ASSERT_EQ(rows.size(), 3u) << rows.dump() << browser.Problem();
    EXPECT_EQ(rows[0]["cls"], "missing");
    EXPECT_EQ(rows[0]["cells"][0], "entrance");
    EXPECT_EQ(rows[0]["cells"][1], "<script>alert(1)</script>");  // shown as text, not run
    EXPECT_TRUE(StartsWith(rows[0]["cells"][4], "Missing since ")) << rows[0];
    EXPECT_EQ(rows[0]["cells"][2], "127.0.0.3");  // a missing checker's ID: its configured address
    EXPECT_EQ(rows[0]["color"], "rgb(179, 38, 30)");  // red: the page's style applies under its policy
    EXPECT_EQ(rows[1]["cells"][0], "till-1");
    EXPECT_EQ(rows[1]["cells"][1], "Checkout 1");
    EXPECT_EQ(rows[1]["cells"][2], named.Id());
    EXPECT_EQ(rows[1]["cells"][3], "VX310");
    EXPECT_EQ(rows[1]["cells"][5], "20");
    EXPECT_EQ(rows[2]["cells"][0], "");
    EXPECT_EQ(rows[2]["cells"][2], plain.Id());
    EXPECT_EQ(rows[2]["cells"][3], "RT8");
    // The red is for the missing row alone.
    EXPECT_NE(rows[1]["color"], rows[0]["color"]);

    // The chart's points are a list of x,y pairs; the script splits them and keeps the smallest y
    // and that of the first, oldest minute.
    const json seen = browser.Run(R"(
        const points = document.getElementById('chart-scans').getAttribute('points').trim().split(/\s+/);
        return {database: document.getElementById('database-state').textContent,
                databaseClass: document.getElementById('database-state').className,
                scans: document.getElementById('today-scans').textContent,
                hourScans: document.getElementById('hour-scans').textContent,
                answered: document.getElementById('today-answered').textContent,
                median: document.getElementById('today-median').textContent,
                points: points.length, topY: Math.min(...points.map(p => Number(p.split(',')[1]))),
                firstY: Number(points[0].split(',')[1]),
                scripts: document.querySelectorAll('#devices script').length,
                summary: document.getElementById('summary').textContent,
                summaryClass: document.getElementById('summary').className,
                stale: document.body.classList.contains('stale')};)");
    EXPECT_EQ(seen["databaseClass"], "good") << seen.dump();
    EXPECT_TRUE(StartsWith(seen["database"], "Connected since ")) << seen.dump();
    EXPECT_EQ(seen["scans"], "20");
    EXPECT_EQ(seen["hourScans"], "20");
    EXPECT_EQ(seen["answered"], "20");
    // The dash is not a figure; with 20 answers there has to be a median.
    EXPECT_NE(seen["median"], "\u2013");
    EXPECT_EQ(seen["points"], 60);
    // The minute of the scans (this one, or the last when a minute began meanwhile) stands above the empty hour.
    EXPECT_LT(seen["topY"].get<double>(), seen["firstY"].get<double>());
    EXPECT_EQ(seen["scripts"], 0);
    EXPECT_EQ(seen["summary"], "Needs attention: 1 price checker is missing (entrance).") << seen.dump();
    EXPECT_EQ(seen["summaryClass"], "bad");
    EXPECT_FALSE(seen["stale"].get<bool>());
    SaveScreenshot(browser, "status-page-1280.png");

    // On a phone: nothing wider than the screen.
    ASSERT_TRUE(browser.Resize(360, 800)) << browser.Problem();
    // Up to 400 is accepted, as the window's inner width may not come down to the 360 asked for.
    const json narrow = browser.WaitFor("return window.innerWidth <= 400 && "
                                        "document.documentElement.scrollWidth <= window.innerWidth;", 5000);
    // The type is checked first because get<bool>() throws on a value that is not a boolean, such
    // as null.
    EXPECT_TRUE(narrow.is_boolean() && narrow.get<bool>()) << browser.Run(
        "return [window.innerWidth, document.documentElement.scrollWidth];").dump();
    SaveScreenshot(browser, "status-page-360.png");
    // And on a wide screen: nothing wider than the window either, the chart drawn at its width.
    ASSERT_TRUE(browser.Resize(1920, 1080)) << browser.Problem();
    // The third number of a viewBox is its width; above 1000 it shows that the chart was drawn
    // anew for the wide window.
    const json wide = browser.WaitFor("return window.innerWidth >= 1800 && "
                                      "document.documentElement.scrollWidth <= window.innerWidth && "
                                      "Number(document.getElementById('chart').getAttribute('viewBox').split(' ')[2]) > 1000;",
                                      5000);
    EXPECT_TRUE(wide.is_boolean() && wide.get<bool>()) << browser.Run(
        "return [window.innerWidth, document.documentElement.scrollWidth, "
        "document.getElementById('chart').getAttribute('viewBox')];").dump();
    ASSERT_TRUE(browser.Resize(1280, 1000)) << browser.Problem();

    // The database application goes: the page says so within its refresh.
    db->Close();
    const json gone = browser.WaitFor("const state = document.getElementById('database-state');"
                                      "return state.className === 'bad' ? state.textContent : null;", 15000);
    ASSERT_TRUE(gone.is_string()) << browser.Problem();
    EXPECT_TRUE(StartsWith(gone, "Not connected: gone since ")) << gone;
    // With two problems the wording turns to a count, and the database comes before the missing
    // checker.
    EXPECT_EQ(browser.Run("return document.getElementById('summary').textContent;"),
              "2 things need attention: no price database application is connected: scans get the offline text; "
              "1 price checker is missing (entrance).");

    // kestrel goes: the figures stay, marked stale.
    EXPECT_EQ(run->Quit(), 0);
    // Both signs are needed, the class on the body and the notice itself no longer hidden; only
    // then is its text returned.
    const json stale = browser.WaitFor("return document.body.classList.contains('stale') && "
                                       "!document.getElementById('stale').hidden ? "
                                       "document.getElementById('stale').textContent : null;", 15000);
    ASSERT_TRUE(stale.is_string()) << browser.Problem();
    EXPECT_TRUE(StartsWith(stale, "No answer from kestrel since ")) << stale;
    // The rows of the last good answer stay: one missing and two connected.
    EXPECT_EQ(browser.Run("return document.querySelectorAll('#devices tbody tr').length;"), 3);

    // Nothing the page did broke its policy or threw.
    const std::string console = browser.ConsoleLog();
    EXPECT_EQ(console.find("Content Security Policy"), std::string::npos) << console;
    EXPECT_EQ(console.find("Uncaught"), std::string::npos) << console;
}


// Uses a KestrelRun of its own, because the StatusTest fixture always sets a metrics port.
TEST(StatusOffTest, WithoutAMetricsPortOnlyTheThreeListenersListen)
{
    KestrelRun run;
    ASSERT_TRUE(run.StartAndWaitReady());
    const std::vector<int> listening = ListeningPortsOf(run.Pid());
    // As sets, a port listed more than once counts once and the order does not matter, while any
    // further port would break the equality.
    EXPECT_EQ(std::set<int>(listening.begin(), listening.end()), (std::set<int>{run.controlPort, run.dbPort, run.devicePort}));
    EXPECT_EQ(run.Log().find("metrics:"), std::string::npos);
    EXPECT_EQ(run.Quit(), 0);
}
