// The status page's pure pieces: the minute ring, the quantiles read from
// buckets, the JSON strings, the page's own bytes.
#include "status/MinuteRing.h"
#include "status/Runbooks.h"
#include "status/StatusJson.h"
#include "status/StatusPage.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

CounterSnapshot Scans(uint64_t scans)
{
    CounterSnapshot counters;
    counters.scans = scans;
    return counters;
}

std::vector<uint64_t> ScansOf(const std::vector<SpanFigures>& series)
{
    std::vector<uint64_t> scans;
    for (const SpanFigures& minute : series)
        scans.push_back(minute.running ? minute.grew.scans : 999);
    return scans;
}

}  // namespace

TEST(MinuteRingTest, EachMinuteCountsWhatGrewUntilTheNextAndTheCurrentOneUntilNow)
{
    MinuteRing ring;
    ring.Mark(1000, Scans(0));
    ring.Mark(1000, Scans(4));  // later in the same minute: the start stays
    ring.Mark(1001, Scans(5));
    ring.Mark(1004, Scans(9));  // 1002 and 1003 skipped: they counted nothing, 1001 counted 4
    const std::vector<SpanFigures> series = ring.Series(1004, Scans(12));
    ASSERT_EQ(series.size(), 60u);
    EXPECT_EQ(series.back().start, 1004 * 60);
    EXPECT_EQ(series.front().start, 945 * 60);
    std::vector<uint64_t> expected(55, 999);  // before the first minute: not running
    expected.insert(expected.end(), {5, 4, 0, 0, 3});
    EXPECT_EQ(ScansOf(series), expected);
    EXPECT_EQ(ring.LastHour(1004, Scans(12)).grew.scans, 12u);
    EXPECT_EQ(ring.LastHour(1004, Scans(12)).start, 1000 * 60);

    // An hour on, the first minutes have left the window.
    for (int64_t minute = 1005; minute <= 1070; ++minute)
        ring.Mark(minute, Scans(static_cast<uint64_t>(minute - 1005 + 20)));
    const SpanFigures hour = ring.LastHour(1070, Scans(90));
    EXPECT_EQ(hour.start, 1011 * 60);
    EXPECT_EQ(hour.grew.scans, 90u - 26u);
    EXPECT_EQ(ScansOf(ring.Series(1070, Scans(90))).front(), 1u);

    // The clock set back: the ring starts again from there.
    ring.Mark(500, Scans(100));
    const std::vector<uint64_t> again = ScansOf(ring.Series(500, Scans(101)));
    EXPECT_EQ(again.back(), 1u);
    EXPECT_EQ(again[58], 999u);
}

TEST(MinuteRingTest, QuantilesAreReadFromTheBuckets)
{
    std::array<uint64_t, RK_AnswerTimes::bucketCount + 1> buckets{};
    EXPECT_LT(BucketQuantile(0.5, buckets), 0);  // none
    buckets[0] = 4;  // four at or below 0.25 ms
    EXPECT_DOUBLE_EQ(BucketQuantile(0.5, buckets), 0.000125);
    buckets[2] = 4;  // and four in (0.5 ms, 1 ms]
    EXPECT_DOUBLE_EQ(BucketQuantile(0.5, buckets), 0.00025);
    EXPECT_NEAR(BucketQuantile(0.99, buckets), 0.0005 + 0.0005 * (7.92 - 4) / 4, 1e-12);
    buckets[RK_AnswerTimes::bucketCount] = 100;  // above every bound: the highest bound
    EXPECT_DOUBLE_EQ(BucketQuantile(0.99, buckets), 5.0);
}

TEST(StatusJsonTest, StringsAreValidJsonAndInertInAPage)
{
    const struct {
        std::string bytes;
        std::string json;
    } cases[] = {
        {"till-1", "\"till-1\""},
        {"say \"hi\" \\ now", "\"say \\\"hi\\\" \\\\ now\""},
        {"<script>&", "\"\\u003cscript\\u003e\\u0026\""},
        {std::string("a\0b\r\n\x1b\x7f", 7), "\"a\\u0000b\\u000d\\u000a\\u001b\\u007f\""},
        {"B\xc3\xa4" "ckerei \xe2\x82\xac", "\"B\xc3\xa4" "ckerei \xe2\x82\xac\""},  // UTF-8 kept
        {"B\xe4" "ckerei", "\"B\\u00e4ckerei\""},                                  // Latin-1 read as such
        {"\xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x82", "\"\\u00c0\\u00af \\u00ed\\u00a0\\u0080 \\u00f4\\u0090\\u0080\\u0080 \\u00e2\\u0082\""},
        {"a\xe2\x80\xa8" "b\xe2\x80\xa9", "\"a\\u2028b\\u2029\""},
    };
    for (const auto& c : cases) {
        std::string out;
        AppendJsonString(out, c.bytes);
        EXPECT_EQ(out, c.json) << c.bytes;
    }
    // Every byte value comes out as JSON text without a raw control or markup byte.
    std::string all;
    for (int byte = 0; byte < 256; ++byte)
        all += static_cast<char>(byte);
    std::string out;
    AppendJsonString(out, all);
    EXPECT_TRUE(std::regex_search(out, std::regex("^\"[^<>&\\x00-\\x1f]*\"$"))) << out;
}

TEST(StatusPageTest, ThePageLoadsNothingFromElsewhereAndItsPolicyNamesItsOwnParts)
{
    EXPECT_EQ(HexToBase64("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
              "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");  // SHA-256 of nothing
    EXPECT_EQ(HexToBase64("6162"), "YWI=");
    const std::string& page = StatusPage::Html();
    EXPECT_EQ(page.find("src="), std::string::npos);
    EXPECT_EQ(page.find("url("), std::string::npos);
    EXPECT_EQ(page.find("@import"), std::string::npos);
    EXPECT_EQ(page.find("<form"), std::string::npos);
    EXPECT_EQ(std::regex_replace(page, std::regex("href=\"status.json\""), "").find("href="), std::string::npos);
    EXPECT_EQ(page.find("@STYLE@"), std::string::npos);
    EXPECT_EQ(page.find("@SCRIPT@"), std::string::npos);
    const std::string& policy = StatusPage::SecurityPolicy();
    EXPECT_TRUE(std::regex_search(policy, std::regex("^default-src 'none'; script-src 'sha256-[A-Za-z0-9+/]{43}='; "
                                                     "style-src 'sha256-[A-Za-z0-9+/]{43}='; connect-src 'self'")))
        << policy;
}

// The runbooks' Markdown as HTML: the README's marks, and every other byte
// that HTML would take as markup escaped.
TEST(RunbooksTest, MarkdownBecomesPlainHtmlWithEverythingElseEscaped)
{
    const struct {
        const char* markdown;
        const char* html;
    } cases[] = {
        {"### KestrelDown\n", "<h2 id=\"kestreldown\">KestrelDown</h2>\n"},
        {"## When an alert fires\n", "<h1 id=\"when-an-alert-fires\">When an alert fires</h1>\n"},
        {"one\ntwo\n\nthree\n", "<p>one two</p>\n<p>three</p>\n"},
        {"run `kestrelctl status` now", "<p>run <code>kestrelctl status</code> now</p>\n"},
        {"see *Setting up a shop*", "<p>see <em>Setting up a shop</em></p>\n"},
        {"- a\n  b\n- c\n", "<ul><li>a b</li><li>c</li></ul>\n"},
        {"[the page](http://elsewhere.example/)", "<p>the page</p>\n"},
        {"<script>alert(1)</script> & \"x\"", "<p>&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;x&quot;</p>\n"},
        {"`<ESC>%`", "<p><code>&lt;ESC&gt;%</code></p>\n"},
        {"```\n<b>\n```\n", "<pre>&lt;b&gt;\n</pre>\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MarkdownToHtml(c.markdown), c.html) << c.markdown;
}
