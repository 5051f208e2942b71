// The database room's pure pieces: the request's bytes, the bridge's status text.
#include "db/BridgeWatch.h"
#include "db/DBconnect.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

// Checks two text formats without a socket or a running bridge. BuildRequest's output is compared
// byte for byte. ParsePriceDatabaseStatus turns the bridge's JSON into a PriceDatabaseReport or
// gives a reason for refusing it, and PriceDatabaseWords puts either outcome into words.
TEST(BuildRequestTest, OptionsOnlyWhenNotEmpty)
{
    EXPECT_EQ(RK_DBconnect::BuildRequest("123", "10.0.0.7:3120", "TERMINAL"),
              "<request id=10.0.0.7:3120 type=TERMINAL>123</request>");
    EXPECT_EQ(RK_DBconnect::BuildRequest("123", "", "NONE"), "<request type=NONE>123</request>");
    EXPECT_EQ(RK_DBconnect::BuildRequest("123", "10.0.0.7:3120", ""), "<request id=10.0.0.7:3120>123</request>");
    // With neither id nor type the tag goes too, and the code travels bare.
    EXPECT_EQ(RK_DBconnect::BuildRequest("123", "", ""), "123");
    EXPECT_EQ(RK_DBconnect::BuildRequest("123", "10.0.0.7:3120", "VX310", "aisle-5"),
              "<request id=10.0.0.7:3120 type=VX310 name=aisle-5>123</request>");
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
    // The p99 is null in the text; a negative number marks it as absent, so that 0 is not mistaken
    // for a measured time.
    EXPECT_LT(report.answer99Ms, 0);
    EXPECT_EQ(PriceDatabaseWords(report, "09:12"), "unreachable since 09:12, answering with last-known prices");
    // The down time and the "answering" text are still in the report, but once up is true the
    // words leave them out and name the engine and address instead.
    report.up = true;
    EXPECT_EQ(PriceDatabaseWords(report, ""), "up (postgresql postgresql://kestrel@db/shop)");

    // A time that cannot be true is no time: not shown as "since 1970-01-01".
    for (const std::string& since :
         {std::string("1"), std::string("-5"), std::string("0"), std::to_string(time(nullptr) + 10 * 86400)}) {
        PriceDatabaseReport odd;
        ASSERT_TRUE(ParsePriceDatabaseStatus(R"({"price_database":{"up":false,"down_since":)" + since + "}}", odd, why));
        // An impossible time does not spoil the rest: parsing succeeds and only downSince falls
        // back to 0.
        EXPECT_EQ(odd.downSince, 0) << since;
    }

    // Refused whole: no text, not JSON, an array, "up" as a string instead of a boolean, no
    // price_database, and JSON cut short.
    for (const char* broken : {"", "<html>502</html>", "[]", R"({"price_database":{"up":"yes"}})",
                               R"({"lookups":{}})", R"({"price_database":{"up":tru)"}) {
        PriceDatabaseReport unread;
        std::string reason;
        EXPECT_FALSE(ParsePriceDatabaseStatus(broken, unread, reason)) << broken;
        EXPECT_FALSE(reason.empty());
        EXPECT_FALSE(unread.known);
        // The parser hands its reason back separately, while the words are built from the report,
        // so it is copied in first.
        unread.reason = reason;
        EXPECT_EQ(PriceDatabaseWords(unread, ""), "unknown (the bridge's status cannot be read: " + reason + ")");
    }
}
