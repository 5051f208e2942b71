// The framework's pure pieces: allow lists, the refusals' log, HTTP URLs.
#include "net/AllowList.h"
#include "net/HttpGet.h"
#include "net/RefusalLog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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
