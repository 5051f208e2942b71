// The HTTP listeners' web configuration end to end ([Metrics] WebConfig for
// kestrel, --web-config for the bridge): scrapes over TLS with the right
// and a wrong password, client certificates required, asked for and
// missing, plain HTTP told it reached HTTPS, the status page behind the same
// rules, users and certificates read again on a reload, and the mistakes a
// file can hold stopping the start and --check-config with their line.
#include "tests/support/Browser.h"
#include "tests/support/Https.h"
#include "tests/support/Http.h"
#include "tests/support/KestrelTest.h"
#include "tests/support/Tcp.h"
#include "tests/support/TestCa.h"
#include "tests/support/Tool.h"
#include "tests/support/Within.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <crypt.h>

#include <atomic>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>
#include <sstream>
#include <sys/resource.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A bcrypt hash of password (a low cost: the tests make several).
std::string Bcrypt(const std::string& password)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE] = {};
    crypt_gensalt_rn("$2b$", 5, nullptr, 0, salt, sizeof salt);
    std::unique_ptr<crypt_data> work(new crypt_data());
    return crypt_r(password.c_str(), salt, work.get());
}

// A web configuration with TLS (the CA's server certificate), one user and
// more lines for tls_server_config.
std::string TlsConfig(const TestCa& ca, const std::string& user, const std::string& password,
                      const std::string& moreTls = "")
{
    return "# the metrics listener's TLS and users\n"
           "tls_server_config:\n"
           "  cert_file: " + ca.cert + "\n"
           "  key_file: " + ca.key + "\n" + moreTls +
           "basic_auth_users:\n"
           "  " + user + ": '" + Bcrypt(password) + "'\n"
           "http_server_config:\n"
           "  headers:\n"
           "    Strict-Transport-Security: max-age=31536000\n";
}

// The CA in a folder of the test's own, for the test's whole run.
class WebConfigTest : public QuietKestrelTest {
protected:
    void SetUp() override
    {
        dir.reset(new TempDir());
        ca.reset(new TestCa(dir->Path()));
        ASSERT_TRUE(ca->made) << ReadFile(dir->Path() + "/openssl.log");
        webConfig = dir->Path() + "/web.yml";
        trusting.ca = ca->ca;
    }
    void StartWithWebConfig(const std::string& text, IniKeys keys = {})
    {
        WriteFile(webConfig, text);
        metricsPort = FreeLoopbackPort();
        keys["Metrics"]["port"] = std::to_string(metricsPort);
        keys["Metrics"]["WebConfig"] = webConfig;
        Start(keys);
        ASSERT_TRUE(run->WaitForLog("metrics: https://127.0.0.1:" + std::to_string(metricsPort) + "/metrics"));
    }
    std::string Reload(const std::string& command = "reload")
    {
        TcpClient console(run->controlPort);
        console.ReadUntil("rk-telnet> ");
        console.Send(command + "\r\n");
        return console.ReadUntil("rk-telnet> ", 10000);
    }
    // The ports kestrel listens on beside its designed ones: the listener behind TLS.
    std::vector<int> InnerPorts() const
    {
        std::vector<int> inner;
        for (const int port : ListeningPortsOf(run->Pid()))
            if (port != run->devicePort && port != run->dbPort && port != run->controlPort && port != metricsPort)
                inner.push_back(port);
        return inner;
    }
    std::unique_ptr<TempDir> dir;
    std::unique_ptr<TestCa> ca;
    std::string webConfig;
    TlsClientFiles trusting;
    int metricsPort = 0;
};

}  // namespace

TEST_F(WebConfigTest, ScrapesNeedTlsAndTheRightPasswordAndThePageIsBehindTheSameRules)
{
    StartWithWebConfig(TlsConfig(*ca, "prometheus", "scrape-only"));
    std::string why;
    const std::string scrape = HttpsGet(metricsPort, "/metrics", trusting, "prometheus", "scrape-only", &why);
    EXPECT_EQ(HttpStatus(scrape), 200) << why << scrape;
    EXPECT_NE(scrape.find("\nkestrel_scans_total 0"), std::string::npos) << scrape;
    EXPECT_EQ(HttpHeader(scrape, "Strict-Transport-Security"), "max-age=31536000") << scrape;
    // Every path, each refused alike without the password.
    const struct {
        const char* path;
        const char* user;
        const char* password;
    } refused[] = {{"/metrics", "prometheus", "wrong"}, {"/metrics", "", ""}, {"/metrics", "nobody", "scrape-only"},
                   {"/", "prometheus", "Scrape-only"}, {"/status.json", "", ""}, {"/nothing-here", "", ""}};
    for (const auto& c : refused) {
        SCOPED_TRACE(std::string(c.path) + " as '" + c.user + "'");
        const std::string reply = HttpsGet(metricsPort, c.path, trusting, c.user, c.password, &why);
        EXPECT_EQ(HttpStatus(reply), 401) << why << reply;
        EXPECT_EQ(HttpHeader(reply, "WWW-Authenticate"), "Basic realm=\"kestrel\", charset=\"UTF-8\"") << reply;
        EXPECT_EQ(reply.find("kestrel_"), std::string::npos) << reply;
    }
    const std::string page = HttpsGet(metricsPort, "/", trusting, "prometheus", "scrape-only");
    EXPECT_EQ(HttpStatus(page), 200) << page;
    EXPECT_NE(HttpHeader(page, "Content-Security-Policy").find("default-src 'none'"), std::string::npos) << page;
    EXPECT_EQ(HttpStatus(HttpsGet(metricsPort, "/status.json", trusting, "prometheus", "scrape-only")), 200);
    // Plain HTTP on the TLS port is told so, and reads nothing.
    const std::string plain = Http(metricsPort, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(HttpStatus(plain), 400) << plain;
    EXPECT_NE(plain.find("Client sent an HTTP request to an HTTPS server."), std::string::npos) << plain;
    // A client that trusts another CA does not take this listener's certificate.
    TlsClientFiles other;
    other.ca = ca->otherCa;
    EXPECT_EQ(HttpsGet(metricsPort, "/metrics", other, "prometheus", "scrape-only", &why), "");
    EXPECT_NE(why.find("certificate verify failed"), std::string::npos) << why;
}

// The listener behind the TLS port is a plain one on loopback, which any
// local user could reach: it serves nothing that did not come through TLS,
// however right the password.
TEST_F(WebConfigTest, ThePlainListenerBehindTlsServesNothingThatDidNotComeThroughIt)
{
    StartWithWebConfig(TlsConfig(*ca, "prometheus", "scrape-only"));
    EXPECT_EQ(HttpStatus(HttpsGet(metricsPort, "/metrics", trusting, "prometheus", "scrape-only")), 200);
    const std::vector<int> inner = InnerPorts();
    ASSERT_FALSE(inner.empty());
    for (const int port : inner)
        for (const char* path : {"/metrics", "/status.json", "/"}) {
            SCOPED_TRACE(std::to_string(port) + path);
            const std::string reply = Http(port, std::string("GET ") + path +
                                                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic "
                                                     "cHJvbWV0aGV1czpzY3JhcGUtb25seQ==\r\nConnection: close\r\n\r\n");
            EXPECT_EQ(HttpStatus(reply), 403) << reply;
            EXPECT_EQ(reply.find("kestrel_"), std::string::npos) << reply;
            EXPECT_EQ(reply.find("\"devices\""), std::string::npos) << reply;
        }
}

// One client address cannot fill the TLS listener: its silent connections
// beyond a few are closed at once, a handshake trickled a byte at a time is
// closed when its time is up however steadily the bytes come, and scrapes
// from elsewhere go on being answered meanwhile.
TEST_F(WebConfigTest, OneSlowOrSilentClientKeepsNoScrapeFromTheTlsListener)
{
    StartWithWebConfig(TlsConfig(*ca, "prometheus", "scrape-only"));
    std::vector<TcpClient> silent(128);
    for (TcpClient& client : silent)
        ASSERT_TRUE(client.ConnectFrom(metricsPort, 0, 3000, "127.0.0.2"));
    // Those beyond its share are closed at once.
    EXPECT_TRUE(silent.back().WaitClosed(1000));
    // The start of a ClientHello, then a byte every 300 ms: closed within
    // the handshake's two seconds, not after the whole record.
    TcpClient trickle;
    ASSERT_TRUE(trickle.ConnectFrom(metricsPort, 0, 3000, "127.0.0.3"));
    ASSERT_TRUE(trickle.Send(std::string("\x16\x03\x01\x02\x00", 5)));
    bool closed = false;
    for (int i = 0; i < 30 && !closed; ++i)
        closed = !trickle.Send(std::string(1, '\x01')) || trickle.WaitClosed(300);
    EXPECT_TRUE(closed) << "a handshake trickled over 9 s was still open";
    for (int i = 0; i < 10; ++i) {
        std::string why;
        EXPECT_EQ(HttpStatus(HttpsGet(metricsPort, "/metrics", trusting, "prometheus", "scrape-only", &why)), 200)
            << i << ": " << why;
    }
}

// Wrong passwords cost bcrypt's time: an address whose checks keep failing
// gets no more of them for a while (429), while a password it was let in
// with is still let in at once and other addresses are not held back.
TEST_F(WebConfigTest, WrongPasswordsFromOneAddressAreThrottledAndAKnownOneStillGetsIn)
{
    StartWithWebConfig("tls_server_config:\n  cert_file: " + ca->cert + "\n  key_file: " + ca->key +
                       "\nbasic_auth_users:\n  prometheus: '" + Bcrypt("scrape-only") + "'\n  manager: '" +
                       Bcrypt("page-pass") + "'\n");
    TlsClientFiles guesser = trusting;
    guesser.source = "127.0.0.4";
    ASSERT_EQ(HttpStatus(HttpsGet(metricsPort, "/metrics", guesser, "prometheus", "scrape-only")), 200);
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(HttpStatus(HttpsGet(metricsPort, "/metrics", guesser, "prometheus", "guess" + std::to_string(i))), 401)
            << i;
    const std::string throttled = HttpsGet(metricsPort, "/metrics", guesser, "prometheus", "one-more");
    EXPECT_EQ(HttpStatus(throttled), 429) << throttled;
    EXPECT_FALSE(HttpHeader(throttled, "Retry-After").empty()) << throttled;
    // Known: at once. Right but never checked: not from this address for now.
    EXPECT_EQ(HttpStatus(HttpsGet(metricsPort, "/metrics", guesser, "prometheus", "scrape-only")), 200);
    EXPECT_EQ(HttpStatus(HttpsGet(metricsPort, "/metrics", guesser, "manager", "page-pass")), 429);
    TlsClientFiles other = trusting;
    other.source = "127.0.0.5";
    EXPECT_EQ(HttpStatus(HttpsGet(metricsPort, "/metrics", other, "manager", "page-pass")), 200);
    EXPECT_EQ(HttpStatus(HttpsGet(metricsPort, "/metrics", other, "manager", "wrong")), 401);
}

// With no descriptor left, a client of the TLS listener waits in its queue:
// the listener pauses between tries rather than trying again at once (which
// kept a core busy), and takes the client once a descriptor is free.
TEST_F(WebConfigTest, OutOfDescriptorsTheTlsListenerWaitsAndDoesNotSpin)
{
    StartWithWebConfig(TlsConfig(*ca, "prometheus", "scrape-only"));
    const std::string proc = "/proc/" + std::to_string(run->Pid());
    rlim_t lowestFree = 0;
    while (access((proc + "/fd/" + std::to_string(lowestFree)).c_str(), F_OK) == 0)
        ++lowestFree;
    rlimit old{};
    ASSERT_EQ(prlimit(run->Pid(), RLIMIT_NOFILE, nullptr, &old), 0);
    const rlimit tight{lowestFree, old.rlim_max};
    ASSERT_EQ(prlimit(run->Pid(), RLIMIT_NOFILE, &tight, nullptr), 0);
    TcpClient waiting;
    ASSERT_TRUE(waiting.Connect(metricsPort));
    // The process's CPU time (user and system, in clock ticks) over a second.
    const auto cpu = [&] {
        std::string stat = ReadFile(proc + "/stat");
        stat.erase(0, stat.rfind(')') + 2);
        std::istringstream fields(stat);
        std::string field;
        long long ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i >= 14)
                ticks += std::stoll(field);
        return ticks;
    };
    const long long before = cpu();
    EXPECT_FALSE(waiting.WaitClosed(1000));  // one second with the client waiting
    const long long spent = cpu() - before;
    EXPECT_LT(spent, sysconf(_SC_CLK_TCK) / 4) << spent << " ticks of CPU in a second";
    ASSERT_EQ(prlimit(run->Pid(), RLIMIT_NOFILE, &old, nullptr), 0);
    std::string why;
    EXPECT_EQ(HttpStatus(HttpsGet(metricsPort, "/metrics", trusting, "prometheus", "scrape-only", &why)), 200) << why;
}

// A reload of a web configuration that lost the login, the check of client
// certificates or TLS is refused, and the listener keeps what it had; a
// forced reload applies it.
TEST_F(WebConfigTest, AReloadThatWouldTakeTheLoginOrTheCertificateCheckAwayIsRefusedUnlessForced)
{
    const std::string verified = "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: " + ca->ca + "\n";
    StartWithWebConfig(TlsConfig(*ca, "prometheus", "scrape-only", verified));
    const std::string tlsOnly = "tls_server_config:\n  cert_file: " + ca->cert + "\n  key_file: " + ca->key + "\n";
    const struct {
        std::string text;
        const char* lost;
    } weaker[] = {
        {TlsConfig(*ca, "prometheus", "scrape-only"), "its check of client certificates"},
        {tlsOnly + verified, "its login (basic_auth_users is gone)"},
        {"basic_auth_users:\n  prometheus: '" + Bcrypt("scrape-only") + "'\n", "TLS (tls_server_config is gone)"},
    };
    for (const auto& c : weaker) {
        SCOPED_TRACE(c.lost);
        WriteFile(webConfig, c.text);
        const std::string reply = Reload();
        EXPECT_NE(reply.find("reload refused: the web configuration takes protection away; nothing changed"),
                  std::string::npos) << reply;
        EXPECT_NE(reply.find(c.lost), std::string::npos) << reply;
    }
    TlsClientFiles withCertificate = trusting;
    withCertificate.cert = ca->clientCert;
    withCertificate.key = ca->clientKey;
    std::string why;
    EXPECT_EQ(HttpStatus(HttpsGet(metricsPort, "/metrics", withCertificate, "", "", &why)), 401) << why;
    EXPECT_EQ(HttpsGet(metricsPort, "/metrics", trusting, "prometheus", "scrape-only"), "");  // no certificate
    WriteFile(webConfig, tlsOnly);
    const std::string forced = Reload("reload force");
    EXPECT_NE(forced.find("reload: 1 applied"), std::string::npos) << forced;
    EXPECT_EQ(HttpStatus(HttpsGet(metricsPort, "/metrics", trusting, "", "", &why)), 200) << why;
}

// A person's browser: the page over HTTPS (the test's certificate trusted by
// its key alone), refused without the user's password, and with it the page
// and the page's own requests for its data let in.
TEST_F(WebConfigTest, ABrowserOpensTheStatusPageOverHttpsWithBasicAuthentication)
{
    StartWithWebConfig(TlsConfig(*ca, "manager", "page-pass"),
                       {{"Devices", {{"127.0.0.2", "lane-7"}}}, {"Shop", {{"Hours", "00:00-24:00"}}},
                        {"Groups", {{"front", "lane-7"}}}});
    SimDevice device(run->devicePort, "VX310", "127.0.0.2");
    ASSERT_TRUE(run->WaitForLog("Connected PC_Device type: VX310, ID: " + device.Id() + ", name: lane-7"));
    const std::string spki = SpkiHash(ca->cert);
    ASSERT_FALSE(spki.empty());
    Browser browser(1280, 1000, {"--ignore-certificate-errors-spki-list=" + spki});
    if (!browser.Ready())
        GTEST_SKIP() << browser.Problem();
    // Without the password the browser is asked for it, and shown nothing else.
    const std::string url = "https://127.0.0.1:" + std::to_string(metricsPort) + "/";
    ASSERT_TRUE(browser.Open(url)) << browser.Problem();
    EXPECT_EQ(browser.Run("return document.querySelector('#devices') === null && "
                          "!document.documentElement.innerHTML.includes('kestrel_');"),
              true);
    // With it (what the login prompt gives the page and its own requests).
    ASSERT_TRUE(browser.SendHeader("Authorization", "Basic bWFuYWdlcjpwYWdlLXBhc3M="))  // manager:page-pass
        << browser.Problem();
    ASSERT_TRUE(browser.Open(url)) << browser.Problem();
    const nlohmann::json shown = browser.WaitFor(R"(
        const cells = [...document.querySelectorAll('#devices tbody tr td')].map(cell => cell.textContent);
        const shop = document.getElementById('shop-state');
        return cells.includes('lane-7') ? {protocol: location.protocol, cells: cells,
                                           shop: shop.hidden ? null : shop.textContent,
                                           groups: document.getElementById('group-summary').textContent} : null;)");
    ASSERT_TRUE(shown.is_object()) << browser.Run("return location.href + ' ' + document.title + ' ' + "
                                                  "document.body.innerText.slice(0, 400);").dump()
                                   << browser.Problem() << "\n" << browser.ConsoleLog();
    EXPECT_EQ(shown["protocol"], "https:");
    EXPECT_EQ(shown["shop"], "Shop open (hours: 00:00-24:00)");  // [Shop] Hours, every day all day
    EXPECT_EQ(shown["groups"], "front: 1 connected");             // [Groups], and the device's own
    EXPECT_EQ(shown["cells"].back(), "front") << shown.dump();
}

TEST_F(WebConfigTest, ClientCertificatesRequiredAskedForOrVerifiedIfGiven)
{
    const struct {
        const char* type;
        bool withCa;
        bool none, ours, others;  // whether a client with no certificate, the CA's or another CA's gets in
    } cases[] = {
        {"RequireAndVerifyClientCert", true, false, true, false},
        {"VerifyClientCertIfGiven", true, true, true, false},
        {"RequireAnyClientCert", false, false, true, true},
        {"RequestClientCert", false, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const std::string more = std::string("  client_auth_type: ") + c.type + "\n" +
                                 (c.withCa ? "  client_ca_file: " + ca->ca + "\n" : std::string());
        StartWithWebConfig(TlsConfig(*ca, "prometheus", "pw", more));
        TlsClientFiles ours = trusting, others = trusting;
        ours.cert = ca->clientCert;
        ours.key = ca->clientKey;
        others.cert = ca->otherClientCert;
        others.key = ca->otherClientKey;
        std::string why;
        for (const auto& client : {std::make_pair(trusting, c.none), std::make_pair(ours, c.ours),
                                   std::make_pair(others, c.others)}) {
            SCOPED_TRACE(client.first.cert.empty() ? "no certificate" : client.first.cert);
            const std::string reply = HttpsGet(metricsPort, "/metrics", client.first, "prometheus", "pw", &why);
            if (client.second)
                EXPECT_EQ(HttpStatus(reply), 200) << why << reply;
            else
                EXPECT_EQ(reply, "") << reply;
        }
        EXPECT_EQ(run->Quit(), 0);
    }
}

TEST_F(WebConfigTest, AReloadReadsTheUsersAndTheCertificateAgainAndKeepsThemWhenTheFileIsBad)
{
    StartWithWebConfig(TlsConfig(*ca, "prometheus", "first"));
    EXPECT_EQ(HttpStatus(HttpsGet(metricsPort, "/metrics", trusting, "prometheus", "first")), 200);
    EXPECT_EQ(ServerCertificateName(metricsPort, trusting), "localhost");
    // A new password and the second certificate.
    TestCa replaced = *ca;
    replaced.cert = ca->cert2;
    replaced.key = ca->key2;
    WriteFile(webConfig, TlsConfig(replaced, "prometheus", "second"));
    const std::string reply = Reload();
    EXPECT_NE(reply.find("[Metrics] WebConfig " + webConfig + ": changed"), std::string::npos) << reply;
    EXPECT_EQ(HttpStatus(HttpsGet(metricsPort, "/metrics", trusting, "prometheus", "first")), 401);
    EXPECT_EQ(HttpStatus(HttpsGet(metricsPort, "/metrics", trusting, "prometheus", "second")), 200);
    EXPECT_EQ(ServerCertificateName(metricsPort, trusting), "localhost-2");
    // A file with a mistake: the reload is refused, the running rules stay.
    WriteFile(webConfig, "basic_auth_users:\n  prometheus: not-a-hash\n");
    const std::string refused = Reload();
    EXPECT_NE(refused.find("reload refused"), std::string::npos) << refused;
    EXPECT_NE(run->Log().find(webConfig + " line 2: the password of prometheus is not a bcrypt hash"), std::string::npos)
        << run->Log();
    EXPECT_EQ(HttpStatus(HttpsGet(metricsPort, "/metrics", trusting, "prometheus", "second")), 200);
}

TEST_F(WebConfigTest, MistakesInTheFileStopTheStartAndTheCheckOfBothDaemonsWithTheirLine)
{
    const std::string hash = Bcrypt("pw");
    const std::string tls = "tls_server_config:\n  cert_file: " + ca->cert + "\n  key_file: " + ca->key + "\n";
    const struct {
        std::string text;
        std::string says;
    } bad[] = {
        {"tls_server_config:\n  cert_file: " + ca->cert + "\n", "line 1: tls_server_config needs both cert_file and key_file"},
        {"tls_server_config:\n  cert_file: " + ca->cert + "\n  key_file: " + ca->key2 + "\n",
         "cannot use the key " + ca->key2 + ": "},
        {"basic_auth_users:\n  prometheus: secret\n", "line 2: the password of prometheus is not a bcrypt hash"},
        {"basic_auth_users:\n  prometheus: '$2b$05$short'\n", "line 2: the password of prometheus is not a bcrypt hash"},
        {"web_server_config:\n  http2: true\n", "line 1: unknown key web_server_config"},
        {tls + "  client_auth_type: RequireAndVerifyClientCert\n", "needs client_ca_file"},
        {tls + "  client_auth_type: Always\n", "line 4: client_auth_type \"Always\" is none of"},
        {tls + "  min_version: TLS14\n", "line 4: min_version \"TLS14\" is none of"},
        {tls + "  cipher_suites: [TLS_AES_128_GCM_SHA256]\n", "line 4: tls_server_config.cipher_suites is not supported"},
        {"http_server_config:\n  headers:\n    Set-Cookie: a=b\n", "line 3: the header Set-Cookie cannot be set here"},
        {"basic_auth_users:\n\tprometheus: '" + hash + "'\n", "line 2: a tab in the indentation"},
        {"basic_auth_users:\n  a: '" + hash + "'\n  a: '" + hash + "'\n", "line 3: \"a\" given twice"},
        {"basic_auth_users:\n  - prometheus\n", "line 2: a list"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.text);
        WriteFile(webConfig, c.text);
        const IniKeys keys = {{"Metrics", {{"port", std::to_string(FreeLoopbackPort())}, {"WebConfig", webConfig}}}};
        KestrelRun check(keys);
        check.args = {"--check-config"};
        EXPECT_EQ(check.Start(), 1);
        EXPECT_NE(check.Stdout().find("[Metrics] WebConfig = '" + webConfig + "': "), std::string::npos) << check.Stdout();
        EXPECT_NE(check.Stdout().find(c.says), std::string::npos) << check.Stdout();
        KestrelRun start(keys);
        start.args = {"--foreground"};
        ASSERT_TRUE(start.StartForeground());
        EXPECT_NE(start.WaitForExit(), 0);
        EXPECT_NE(start.Stderr().find(c.says), std::string::npos) << start.Stderr();
        Background bridge("kestrel-pricedb", {"--check-config", "/dev/null", "--web-config", webConfig},
                          dir->Path() + "/check.out");
        EXPECT_EQ(bridge.Wait(), 2);
        EXPECT_NE(bridge.Output().find("--web-config: " + webConfig), std::string::npos) << bridge.Output();
        EXPECT_NE(bridge.Output().find(c.says), std::string::npos) << bridge.Output();
    }
    // A file that is right passes both checks.
    WriteFile(webConfig, TlsConfig(*ca, "prometheus", "pw"));
    Background good("kestrel-pricedb",
                    {"--check-config", "/dev/null", "--database", "postgresql://kestrel@127.0.0.1/shop", "--web-config",
                     webConfig},
                    dir->Path() + "/good.out");
    EXPECT_EQ(good.Wait(), 0) << good.Output();
}

// A FIFO or a device where a file should be, a file too large or nested
// too deep: each refused at once by both checks, never waited on or read
// for ever; a password file that is a FIFO is told in the console's status
// and keeps no thread from ending.
TEST_F(WebConfigTest, AFileThatIsNotARegularOneOrTooLargeOrTooDeepIsRefusedAtOnce)
{
    const std::string fifo = dir->Path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string deep = dir->Path() + "/deep.yml";
    std::string nested;
    for (int level = 0; level < 8000; ++level)
        nested += std::string(static_cast<size_t>(level), ' ') + "k" + std::to_string(level) + ":\n";
    WriteFile(deep, nested.substr(0, 60000));
    const std::string large = dir->Path() + "/large.yml";
    WriteFile(large, "# " + std::string(70000, 'x') + "\n");
    const std::string fifoCert = dir->Path() + "/fifo-cert.yml";
    WriteFile(fifoCert, "tls_server_config:\n  cert_file: " + fifo + "\n  key_file: " + ca->key + "\n");
    const struct {
        std::string path;
        std::string says;
    } bad[] = {
        {fifo, "not a regular file"},
        {"/dev/zero", "not a regular file"},
        {large, "larger than 64 KiB"},
        {deep, "nested deeper than 8 levels"},
        {fifoCert, "cannot read " + fifo},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.path);
        KestrelRun check({{"Metrics", {{"port", std::to_string(FreeLoopbackPort())}, {"WebConfig", c.path}}}});
        check.args = {"--check-config"};
        EXPECT_EQ(check.Start(), 1);
        EXPECT_NE(check.Stdout().find(c.says), std::string::npos) << check.Stdout();
        Background bridge("kestrel-pricedb", {"--check-config", "/dev/null", "--web-config", c.path},
                          dir->Path() + "/check.out");
        EXPECT_EQ(bridge.Wait(5000), 2);
        EXPECT_NE(bridge.Output().find(c.says), std::string::npos) << bridge.Output();
    }
    Background password("kestrel-pricedb",
                        {"--check-config", "/dev/null", "--database", "postgresql://kestrel@127.0.0.1/shop",
                         "--password-file", fifo},
                        dir->Path() + "/password.out");
    EXPECT_EQ(password.Wait(5000), 2);
    EXPECT_NE(password.Output().find("not a regular file"), std::string::npos) << password.Output();

    Start({{"DBServer", {{"BridgeStatusURL", "http://127.0.0.1:9/status.json"}, {"BridgeStatusPasswordFile", fifo}}}});
    EXPECT_TRUE(Within(10000, [&] {
        TcpClient console(run->controlPort);
        console.ReadUntil("rk-telnet> ");
        console.Send("status\r\n");
        return console.ReadUntil("uptime: ").find("not a regular file") != std::string::npos;
    }));
    EXPECT_EQ(run->Quit(), 0);
}

// The bridge's listener under the same rules, its file read again on SIGHUP.
TEST_F(WebConfigTest, TheBridgesMetricsAndStateNeedTlsAndAPasswordReadAgainOnSighup)
{
    Start();
    WriteFile(webConfig, TlsConfig(*ca, "kestrel", "status-reader"));
    const int bridgeMetrics = FreeLoopbackPort();
    const std::string config = dir->Path() + "/pricedb.conf";
    WriteFile(config, "web-config = " + webConfig + "\n");
    Background bridge("kestrel-pricedb",
                      {"--config", config, "--port", std::to_string(run->dbPort), "--database",
                       "sqlite:" + run->Dir() + "/prices.db", "--demo", "--metrics-port", std::to_string(bridgeMetrics)},
                      run->Dir() + "/pricedb.out");
    ASSERT_TRUE(bridge.WaitFor("metrics: https://127.0.0.1:" + std::to_string(bridgeMetrics) + "/metrics"))
        << bridge.Output();
    for (const char* path : {"/metrics", "/status.json"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(HttpStatus(HttpsGet(bridgeMetrics, path, trusting, "kestrel", "status-reader")), 200);
        const std::string refused = HttpsGet(bridgeMetrics, path, trusting, "kestrel", "wrong");
        EXPECT_EQ(HttpStatus(refused), 401) << refused;
        EXPECT_EQ(HttpHeader(refused, "WWW-Authenticate"), "Basic realm=\"kestrel\", charset=\"UTF-8\"");
    }
    const std::string scrape = HttpsGet(bridgeMetrics, "/metrics", trusting, "kestrel", "status-reader");
    EXPECT_NE(scrape.find("\nkestrel_pricedb_database_up 1"), std::string::npos) << scrape;
    EXPECT_EQ(HttpHeader(scrape, "Strict-Transport-Security"), "max-age=31536000") << scrape;
    EXPECT_EQ(HttpStatus(Http(bridgeMetrics, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")), 400);

    // Nothing plain behind the TLS port, even with the password.
    int inner = 0;
    for (const int port : ListeningPortsOf(bridge.Pid()))
        if (port != bridgeMetrics)
            inner = port;
    ASSERT_NE(inner, 0);
    const std::string plain = Http(inner, "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic "
                                          "a2VzdHJlbDpzdGF0dXMtcmVhZGVy\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(HttpStatus(plain), 403) << plain;

    WriteFile(webConfig, TlsConfig(*ca, "kestrel", "changed"));
    kill(bridge.Pid(), SIGHUP);
    ASSERT_TRUE(bridge.WaitFor("reloaded " + config + ": changed web-config")) << bridge.Output();
    EXPECT_EQ(HttpStatus(HttpsGet(bridgeMetrics, "/metrics", trusting, "kestrel", "status-reader")), 401);
    EXPECT_EQ(HttpStatus(HttpsGet(bridgeMetrics, "/metrics", trusting, "kestrel", "changed")), 200);

    // A file that lost the login is refused, and the login stays.
    WriteFile(webConfig, "tls_server_config:\n  cert_file: " + ca->cert + "\n  key_file: " + ca->key + "\n");
    kill(bridge.Pid(), SIGHUP);
    ASSERT_TRUE(bridge.WaitFor("reload refused: ")) << bridge.Output();
    EXPECT_NE(bridge.Output().find("the metrics listener would lose its login (basic_auth_users is gone)"),
              std::string::npos) << bridge.Output();
    EXPECT_EQ(HttpStatus(HttpsGet(bridgeMetrics, "/status.json", trusting)), 401);
}

// kestrel reading the bridge's state (BridgeStatusURL) from a listener with
// TLS and a login: verified against the CA it is given, with the user and
// password of its password file; a wrong password, a CA that did not sign
// the bridge's certificate and a password file anyone can read are each
// told in the console's status.
TEST_F(WebConfigTest, KestrelReadsTheBridgesStateOverHttpsWithItsLoginAndSaysWhyNot)
{
    const int bridgeMetrics = FreeLoopbackPort();
    const int kestrelMetrics = FreeLoopbackPort();
    const std::string passwords = dir->Path() + "/bridge-status.password";
    WriteFile(passwords, "kestrel:status-reader\n");
    chmod(passwords.c_str(), 0600);
    const std::string url = "https://127.0.0.1:" + std::to_string(bridgeMetrics) + "/status.json";
    const IniKeys keys = {{"DBServer", {{"BridgeStatusURL", url}, {"BridgeStatusCA", ca->ca}, {"BridgeStatusPasswordFile", passwords}}},
                    {"Metrics", {{"port", std::to_string(kestrelMetrics)}}}};
    Start(keys);
    WriteFile(webConfig, TlsConfig(*ca, "kestrel", "status-reader"));
    Background bridge("kestrel-pricedb",
                      {"--web-config", webConfig, "--port", std::to_string(run->dbPort), "--database",
                       "sqlite:" + run->Dir() + "/prices.db", "--demo", "--metrics-port", std::to_string(bridgeMetrics)},
                      run->Dir() + "/pricedb.out");
    const auto status = [&] {
        TcpClient console(run->controlPort);
        console.ReadUntil("rk-telnet> ");
        console.Send("status\r\n");
        return console.ReadUntil("uptime: ");
    };
    EXPECT_TRUE(Within(15000, [&] { return Sample(Scrape(kestrelMetrics), "kestrel_price_database_up") == 1; }))
        << status() << bridge.Output();
    EXPECT_NE(status().find("price database: up"), std::string::npos) << status();

    const struct {
        const char* what;
        std::string passwordLine;
        int mode;
        std::string ca;
        const char* says;
    } refused[] = {
        {"a wrong password", "kestrel:guess", 0600, ca->ca, "it answers HTTP status 401"},
        {"another CA", "kestrel:status-reader", 0600, ca->otherCa, "the certificate is not trusted"},
        {"a password anyone can read", "kestrel:status-reader", 0644, ca->ca, "can be read by anyone: not used"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        WriteFile(passwords, c.passwordLine + "\n");
        chmod(passwords.c_str(), static_cast<mode_t>(c.mode));
        run->SetKeys({{"DBServer", {{"BridgeStatusCA", c.ca}}}});
        {
            TcpClient console(run->controlPort);  // the console takes one operator at a time
            console.ReadUntil("rk-telnet> ");
            console.Send("reload\r\n");
            console.ReadUntil("rk-telnet> ", 10000);
        }
        std::string said;
        EXPECT_TRUE(Within(15000, [&] { return (said = status()).find(c.says) != std::string::npos; }))
            << said;
    }
}
