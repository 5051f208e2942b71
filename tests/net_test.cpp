// The framework's pure pieces: allow lists, the refusals' log, HTTP URLs;
// the HTTP GET against a server in this test that answers well, badly or not.
#include "net/AllowList.h"
#include "net/HttpGet.h"
#include "net/RefusalLog.h"
#include "tests/support/Ports.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

TEST(AllowListTest, AddressesAndBlocks)
{
    struct Case {
        const char* list;
        bool valid;
        const char* admitted;
        const char* refused;
    } const cases[] = {
        {"", true, "8.8.8.8", ""},
        {"127.0.0.1", true, "127.0.0.1", "127.0.0.2"},
        {"10.0.0.0/8", true, "10.255.1.2", "11.0.0.1"},
        {"10.1.2.3/8", true, "10.9.9.9", "9.1.2.3"},  // the host bits of a block do not matter
        {"192.168.1.0/24, 127.0.0.1", true, "192.168.1.77", "192.168.2.1"},
        {" 1.2.3.4\t5.6.7.8 ,", true, "5.6.7.8", "1.2.3.5"},
        {"0.0.0.0/0", true, "203.0.113.9", ""},
        {"1.2.3.4/32", true, "1.2.3.4", "1.2.3.5"},
        {"1.2.3.4/33", false, "", ""},
        {"1.2.3", false, "", ""},
        {"256.1.1.1", false, "", ""},
        {"::1", false, "", ""},
        {"host.example", false, "", ""},
        {"1.2.3.4/", false, "", ""},
        {",,,", false, "", ""},  // separators only: no list, not "anyone"
        {" , \t", false, "", ""},
        {"/-0", false, "", ""},
        {"1.2.3.4/-0", false, "", ""},
        {"1.2.3.4/+8", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        AllowList list;
        std::string bad;
        ASSERT_EQ(list.Parse(c.list, bad), c.valid) << bad;
        if (!c.valid) {
            EXPECT_FALSE(bad.empty());
            continue;
        }
        if (*c.admitted) {
            EXPECT_TRUE(list.Admits(c.admitted));
        }
        if (*c.refused) {
            EXPECT_FALSE(list.Admits(c.refused));
        }
    }
}

TEST(RefusalLogTest, EachAddressOnceAMinuteTheRestInOneSummaryLine)
{
    using namespace std::chrono;
    RefusalLog log(3);
    const RefusalLog::Clock::time_point t0{};
    std::string summary;
    // A step: an address refused at a time, whether it gets a line, and the summary then due.
    const struct {
        const char* address;
        int seconds;
        bool line;
        const char* summary;
    } steps[] = {
        {"10.0.0.1", 0, true, ""},
        {"10.0.0.1", 30, false, ""},  // the same address within the minute
        {"10.0.0.2", 31, true, ""},
        {"10.0.0.3", 32, true, ""},
        {"10.0.0.4", 33, false, ""},  // three remembered: counted, not logged
        {"10.0.0.4", 34, false, ""},
        {"10.0.0.5", 35, false, ""},
        {"10.0.0.1", 60, true, ""},   // its minute is over: logged again, and room for it
        {"10.0.0.6", 93, true, "3 more refusals from 2 addresses in the last minute"},  // 10.0.0.2, .3 expired
        {"10.0.0.7", 94, true, ""},
        {"10.0.0.8", 95, false, ""},  // full again
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.address) + " at " + std::to_string(step.seconds) + " s");
        EXPECT_EQ(log.Note(step.address, t0 + seconds(step.seconds), summary), step.line);
        EXPECT_EQ(summary, step.summary);
    }
    // With no refusal after it, 10.0.0.8's summary is due a minute later, told once.
    EXPECT_EQ(log.MillisecondsToSummary(t0 + seconds(95)), 60001);
    EXPECT_EQ(log.Due(t0 + seconds(154)), "");
    EXPECT_EQ(log.Due(t0 + seconds(155)), "1 more refusal from 1 address in the last minute");
    EXPECT_EQ(log.Due(t0 + seconds(200)), "");
    EXPECT_EQ(log.MillisecondsToSummary(t0 + seconds(200)), -1);
}


TEST(HttpUrlTest, OnlyHttpOrHttpsWithAHostAndAPortThatCanBeUsed)
{
    struct Case {
        std::string text;
        bool usable;
        std::string host;
        int port;
        std::string path;
    };
    const Case cases[] = {
        {"http://127.0.0.1:9103/status.json", true, "127.0.0.1", 9103, "/status.json"},
        {"http://till-1.shop.lan/status.json", true, "till-1.shop.lan", 80, "/status.json"},
        {"http://127.0.0.1:9103", true, "127.0.0.1", 9103, "/"},
        {"https://127.0.0.1:9103/status.json", true, "127.0.0.1", 9103, "/status.json"},
        {"https://bridge.shop.lan/status.json", true, "bridge.shop.lan", 443, "/status.json"},
        {"ftp://127.0.0.1:9103/status.json", false, "", 0, ""},
        {"https://user:secret@127.0.0.1:9103/status.json", false, "", 0, ""},
        {"127.0.0.1:9103/status.json", false, "", 0, ""},
        {"http://:9103/status.json", false, "", 0, ""},
        {"http://127.0.0.1:0/status.json", false, "", 0, ""},
        {"http://127.0.0.1:65536/status.json", false, "", 0, ""},
        {"http://127.0.0.1:9x/status.json", false, "", 0, ""},
        {"http://user:secret@127.0.0.1:9103/status.json", false, "", 0, ""},
        {"http://127.0.0.1:9103/status.json HTTP/1.0\r\nX: y", false, "", 0, ""},
        {"http://127.0.0.1:9103/st\x01tus", false, "", 0, ""},
    };
    for (const Case& c : cases) {
        HttpUrl url;
        std::string why;
        EXPECT_EQ(ParseHttpUrl(c.text, url, why), c.usable) << c.text;
        if (c.usable) {
            EXPECT_EQ(url.host, c.host) << c.text;
            EXPECT_EQ(url.port, c.port) << c.text;
            EXPECT_EQ(url.path, c.path) << c.text;
            EXPECT_EQ(url.tls, c.text.compare(0, 8, "https://") == 0) << c.text;
        } else {
            EXPECT_FALSE(why.empty()) << c.text;
            EXPECT_EQ(why.find("secret"), std::string::npos);
        }
    }
}

// Each way an exchange can end, said in the words the console's status
// shows; the server takes one connection per case and answers as told.
TEST(HttpGetTest, AnAnswerItsStatusAndEveryWayOfFailingAreTold)
{
    std::string everyByte;
    for (int byte = 0; byte < 256; ++byte)
        everyByte += static_cast<char>(byte);
    const struct {
        const char* what;
        std::string answer;  // what the server sends, then it closes; "-" says nothing until the client leaves
        bool got;
        int status;
        std::string said;  // the body, or the start of why
    } cases[] = {
        {"a body", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true, 200, "ok"},
        {"no length, every byte, to the end", "HTTP/1.0 503 Busy\r\n\r\n" + everyByte, true, 503, everyByte},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n", true, 200,
         "abc"},
        {"too long", "HTTP/1.1 200 OK\r\n\r\n" + std::string(3000, 'x'), false, 0, "the answer is longer than 1024 bytes"},
        {"too long, said", "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n", false, 0,
         "the answer is longer than 1024 bytes"},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, 0, "the answer is not HTTP"},
        {"silent", "-", false, 0, "no answer within 300 ms"},
        {"nothing", "", false, 0, "the answer broke off: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int port = 0;
        const int listener = ListenOnLoopback(port);
        ASSERT_GE(listener, 0);
        std::thread server([&] {
            const int peer = accept(listener, nullptr, nullptr);
            char request[4096];
            ssize_t got = recv(peer, request, sizeof request, 0);
            if (c.answer == "-") {
                while (got > 0)
                    got = recv(peer, request, sizeof request, 0);
            } else {
                send(peer, c.answer.data(), c.answer.size(), MSG_NOSIGNAL);
            }
            close(peer);
        });
        HttpUrl url;
        std::string why, body;
        ASSERT_TRUE(ParseHttpUrl("http://127.0.0.1:" + std::to_string(port) + "/status.json", url, why));
        int status = 0;
        const bool got = HttpGet(url, 300, status, body, why, 1024);
        server.join();
        close(listener);
        EXPECT_EQ(got, c.got) << why;
        if (got) {
            EXPECT_EQ(status, c.status);
            EXPECT_EQ(body, c.said);
        } else {
            EXPECT_EQ(why.compare(0, c.said.size(), c.said), 0) << why;
        }
    }
    // Nothing listening, and a name that cannot be found.
    int port = 0;
    close(ListenOnLoopback(port));
    HttpUrl url;
    std::string why, body;
    int status = 0;
    ASSERT_TRUE(ParseHttpUrl("http://127.0.0.1:" + std::to_string(port) + "/", url, why));
    EXPECT_FALSE(HttpGet(url, 300, status, body, why));
    EXPECT_EQ(why, "cannot connect: Connection refused");
    ASSERT_TRUE(ParseHttpUrl("http://no-such-host.invalid/", url, why));
    EXPECT_FALSE(HttpGet(url, 2000, status, body, why));
    EXPECT_NE(why.find("the name no-such-host.invalid") == std::string::npos ? why.find("cannot find no-such-host.invalid: ")
                                                                           : 0,
              std::string::npos)
        << why;  // not found, or no resolver that answers here
}
