// The pure pieces: configuration paths, line taking, device classification,
// request bytes.
#include "base/BoundedLine.h"
#include "base/Config.h"
#include "control/TelnetInput.h"
#include "db/BridgeWatch.h"
#include "db/DBconnect.h"
#include "device/Device.h"
#include "device/LineBudget.h"
#include "net/AllowList.h"
#include "net/HttpGet.h"
#include "net/RefusalLog.h"
#include "protocol/Protocol.h"

#include <gtest/gtest.h>

#include <ctime>

#include <cstdio>

TEST(ConfigPathTest, NamesAndGroupsAreNormalised)
{
    struct Case {
        const char* name;
        const char* group;
        const char* defaultName;
        const char* expectName;
        const char* expectPath;
    } const cases[] = {
        {"", "", "SocketServer", "SocketServer", "/SocketServer/"},
        {"", "", "Socket", "Socket", "/Socket/"},
        {"Connection_Manager", "/ConnectManager/", "SocketServer", "Connection_Manager", "/ConnectManager/"},
        {"DB_Server", "DBServer", "SocketServer", "DB_Server", "/DBServer/"},
        {"DB_Server", "DBServer/", "SocketServer", "DB_Server", "/DBServer/"},
        {"x", "/", "SocketServer", "x", "/"},
        {"x", "/a/b", "SocketServer", "x", "/a/b/"},
    };
    for (const Case& c : cases) {
        std::string name = "old";
        EXPECT_EQ(NormaliseConfigPath(name, c.name, c.group, c.defaultName), c.expectPath) << c.group;
        EXPECT_EQ(name, c.expectName);
    }
}

TEST(BoundedLineTest, LinesEndWhereTheOwnerSaysAndAnOverlongOneIsDroppedToItsEnd)
{
    // Fed as a device feeds it: CR and LF end a line; '~' discards the line
    // typed so far and '^' erases its last byte (as a console's telnet does).
    const auto lines = [](const std::string& bytes, size_t bound) {
        BoundedLine line(bound);
        std::vector<std::string> out;
        std::string taken;
        for (const char c : bytes) {
            if (c == '~')
                line.Discard();
            else if (c == '^')
                line.EraseLast();
            else if (c == '\r' || c == '\n')
                out.push_back(line.End(taken) ? taken : "(dropped)");
            else if (!line.Add(c))
                out.push_back("(too long)");
        }
        return out;
    };
    using Lines = std::vector<std::string>;
    struct Case {
        std::string bytes;
        Lines expected;
    } const cases[] = {
        {"123\r\n", Lines{"123", ""}},
        {"12", Lines{}},
        {"1234\r", Lines{"1234"}},                                  // at the bound: whole
        {"12345\r6\r", Lines{"(too long)", "(dropped)", "6"}},     // over it: dropped to its end
        {"123456789\n12\n", Lines{"(too long)", "(dropped)", "12"}},
        {"12345~6\r", Lines{"(too long)", "6"}},                   // a discard ends the dropping too
        {"12^3\r", Lines{"13"}},
        {std::string("a\0b\xff\r", 5), Lines{std::string("a\0b\xff", 4)}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lines(c.bytes, 4), c.expected) << c.bytes;
}

TEST(ClassifyReplyTest, TokensAreTestedInOrder)
{
    struct Case {
        const char* reply;
        int type;
    } const cases[] = {
        {"", DEVICE_NONE},
        {"VX310 fw 2", DEVICE_VX310},
        {"VX310 term", DEVICE_VX310},
        {"PRD term", DEVICE_RT8},
        {"SA0A", DEVICE_RT8},
        {"xprdx", DEVICE_RT8},
        {"RT8", DEVICE_RT8},
        {"vt100 term", DEVICE_TERMINAL},
        {"Terminal", DEVICE_UNKNOWN},
        {"vx310", DEVICE_UNKNOWN},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RK_Device::ClassifyReply(c.reply), c.type) << c.reply;
    EXPECT_EQ(RK_Device::TypeName(DEVICE_TERMINAL), "TERMINAL");
    EXPECT_EQ(RK_Device::TypeName(7), "");
}

TEST(BuildRequestTest, OptionsOnlyWhenNotEmpty)
{
    EXPECT_EQ(RK_DBconnect::BuildRequest("123", "10.0.0.7:3120", "TERMINAL"),
              "<request id=10.0.0.7:3120 type=TERMINAL>123</request>");
    EXPECT_EQ(RK_DBconnect::BuildRequest("123", "", "NONE"), "<request type=NONE>123</request>");
    EXPECT_EQ(RK_DBconnect::BuildRequest("123", "10.0.0.7:3120", ""), "<request id=10.0.0.7:3120>123</request>");
    EXPECT_EQ(RK_DBconnect::BuildRequest("123", "", ""), "123");
    EXPECT_EQ(RK_DBconnect::BuildRequest("123", "10.0.0.7:3120", "VX310", "aisle-5"),
              "<request id=10.0.0.7:3120 type=VX310 name=aisle-5>123</request>");
}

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

namespace {

// What TelnetInput makes of bytes, written out: data bytes as they are,
// <DL> a discarded line, <EC> an erased character, <A:..> an answer (hex).
class Transcript : public TelnetInput::Sink {
public:
    void Byte(char c) override { text += c; }
    void DiscardLine() override { text += "<DL>"; }
    void EraseCharacter() override { text += "<EC>"; }
    void Answer(const std::string& bytes) override
    {
        text += "<A:";
        for (const char c : bytes) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(c));
            text += hex;
        }
        text += ">";
    }
    std::string text;
};

}  // namespace

TEST(LineBudgetTest, EachAddressItsOwnMinuteTheRestCountedAndToldOnceItIsOver)
{
    LineBudget budget;
    const auto start = LineBudget::Clock::now();
    std::vector<std::string> told;
    size_t taken = 0;
    for (int i = 0; i < 100; ++i)
        taken += budget.Take("10.0.0.1", start + std::chrono::milliseconds(i), told);
    EXPECT_EQ(taken, LineBudget::perMinute);
    EXPECT_TRUE(budget.Take("10.0.0.2", start + std::chrono::seconds(2), told));  // its own budget
    EXPECT_TRUE(told.empty());
    // The minute is over: the count is told, and the address starts again.
    EXPECT_TRUE(budget.Take("10.0.0.1", start + std::chrono::seconds(61), told));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], "70 lines of connections from 10.0.0.1 that never said their model, or left right after, were not logged in a minute");
    told.clear();
    EXPECT_TRUE(budget.Take("10.0.0.3", start + std::chrono::seconds(200), told));
    EXPECT_TRUE(told.empty());  // nothing was held back since
}

TEST(TelnetInputTest, CommandsNegotiationsAndSubnegotiationsAreTakenApartHoweverTheBytesAreCut)
{
    const struct {
        std::string in, out;
    } cases[] = {
        {"status\r\n", "status\r\n"},
        {"a\xFF\xFF" "b", "a\xFF" "b"},                                  // IAC IAC: byte 255, nothing eaten
        {"a\xFF\xF1" "b", "ab"},                                          // NOP
        {"ab\xFF\xF4\xFF\xFD\x06" "c", "ab<DL><A:FFFB06>c"},            // ^C: IP, DO TIMING-MARK
        {"ab\xFF\xF5" "c", "ab<DL>c"},                                    // AO
        {"ab\xFF\xF8" "c", "ab<DL>c"},                                    // EL
        {"ab\xFF\xF7" "c", "ab<EC>c"},                                    // EC
        {"\xFF\xFB\x18\xFF\xFC\x01\xFF\xFE\xFF" "x", "x"},              // WILL, WONT, DONT (of option 255)
        {"\xFF\xFD\x01" "x", "x"},                                        // DO ECHO: let be
        {std::string("\xFF\xFA\x18\x00VT100\xFF\xFF\xFF\xF0" "x", 14), "x"},  // SB ... IAC IAC ... IAC SE
        {"\xFF\xFA\x18\xFF\xF4\xFF\xF0" "x", "x"},                        // a command inside SB is part of it
        {std::string("a\r\0" "b\r\n", 6), "a\rb\r\n"},                   // CR NUL is CR
        {std::string("a\0" "b", 3), std::string("a\0" "b", 3)},           // a NUL elsewhere is data
        {"\xFF\xF0\xFF\xF2\xFF\xF3\xFF\xF6\xFF\xF9" "x", "x"},          // SE, DM, BRK, AYT, GA
    };
    for (const auto& c : cases) {
        // Whole, and cut before every byte.
        TelnetInput whole;
        Transcript all;
        whole.Feed(c.in, all);
        EXPECT_EQ(all.text, c.out) << "whole: " << Readable(c.in);
        TelnetInput pieces;
        Transcript each;
        for (const char b : c.in)
            pieces.Feed(std::string(1, b), each);
        EXPECT_EQ(each.text, c.out) << "byte by byte: " << Readable(c.in);
    }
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

TEST(PriceDatabaseStatusTest, TheBridgesTextIsReadAndAnythingElseIsUnknownWithWhy)
{
    PriceDatabaseReport report;
    std::string why;
    ASSERT_TRUE(ParsePriceDatabaseStatus(
        R"({"price_database":{"engine":"postgresql","address":"postgresql://kestrel@db/shop","up":false,)"
        R"("down_since":1797844362,"answering":"last-known prices"},"kestrel_connected":true,)"
        R"("lookups":{"today":{"found":7,"not_found":2,"error":1,"cached":3,"fallback":0,"total":13},)"
        R"("last_hour":{"found":1},"since_start":{"found":70,"not_found":20,"error":10,"cached":3,"fallback":4}},)"
        R"("answer_ms":{"median":0.5,"p99":null}})",
        report, why))
        << why;
    EXPECT_TRUE(report.known);
    EXPECT_FALSE(report.up);
    EXPECT_EQ(report.engine, "postgresql");
    EXPECT_EQ(report.downSince, 1797844362);
    EXPECT_EQ(report.today.found, 7u);
    EXPECT_EQ(report.today.cached, 3u);
    EXPECT_EQ(report.lastHour.found, 1u);
    EXPECT_EQ(report.lastHour.notFound, 0u);  // what is not there counts nothing
    EXPECT_EQ(report.sinceStart.fallback, 4u);
    EXPECT_EQ(report.answerMedianMs, 0.5);
    EXPECT_LT(report.answer99Ms, 0);
    EXPECT_EQ(PriceDatabaseWords(report, "09:12"), "unreachable since 09:12, answering with last-known prices");
    report.up = true;
    EXPECT_EQ(PriceDatabaseWords(report, ""), "up (postgresql postgresql://kestrel@db/shop)");

    // A time that cannot be true is no time: not shown as "since 1970-01-01".
    for (const std::string& since :
         {std::string("1"), std::string("-5"), std::string("0"), std::to_string(time(nullptr) + 10 * 86400)}) {
        PriceDatabaseReport odd;
        ASSERT_TRUE(ParsePriceDatabaseStatus(R"({"price_database":{"up":false,"down_since":)" + since + "}}", odd, why));
        EXPECT_EQ(odd.downSince, 0) << since;
    }

    for (const char* broken : {"", "<html>502</html>", "[]", R"({"price_database":{"up":"yes"}})",
                               R"({"lookups":{}})", R"({"price_database":{"up":tru)"}) {
        PriceDatabaseReport unread;
        std::string reason;
        EXPECT_FALSE(ParsePriceDatabaseStatus(broken, unread, reason)) << broken;
        EXPECT_FALSE(reason.empty());
        EXPECT_FALSE(unread.known);
        unread.reason = reason;
        EXPECT_EQ(PriceDatabaseWords(unread, ""), "unknown (the bridge's status cannot be read: " + reason + ")");
    }
}
