// The price database bridge's pure pieces: database addresses, the query's
// placeholders, display templates, number formats and CSV rows.
#include "pricedb/Audit.h"
#include "pricedb/Bridge.h"
#include "pricedb/Options.h"
#include "pricedb/Report.h"
#include "pricedb/Status.h"
#include "pricedb/Text.h"
#include "protocol/Protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

TEST(DatabaseAddressTest, AddressesAreTakenApartAndShownWithoutThePassword)
{
    struct Case {
        std::string url;
        Engine engine;
        std::string user, password, host;
        int port;
        std::string dbname, shown;
    };
    const std::vector<Case> cases = {
        {"sqlite:prices.db", Engine::Sqlite, "", "", "", 0, "", "sqlite:prices.db"},
        {"postgresql://shop:s%40cr%3At@db.lan:5433/items?sslmode=require", Engine::Postgresql, "shop", "s@cr:t", "db.lan",
         5433, "items", "postgresql://shop@db.lan:5433/items"},
        {"postgres://shop:p@ss@10.0.0.5/items", Engine::Postgresql, "shop", "p@ss", "10.0.0.5", 0, "items",
         "postgresql://shop@10.0.0.5/items"},
        {"mysql://pos@[::1]:3307/shop%20items", Engine::Mysql, "pos", "", "::1", 3307, "shop items",
         "mysql://pos@::1:3307/shop items"},
        {"mariadb://pos:x@localhost/shop?socket=/run/mysqld/mysqld.sock", Engine::Mysql, "pos", "x", "localhost", 0,
         "shop", "mysql://pos@localhost/shop"},
    };
    for (const Case& c : cases) {
        DatabaseAddress address;
        std::string error;
        ASSERT_TRUE(ParseDatabaseAddress(c.url, address, error)) << c.url << ": " << error;
        EXPECT_EQ(address.engine, c.engine) << c.url;
        EXPECT_EQ(address.user, c.user) << c.url;
        EXPECT_EQ(address.password, c.password) << c.url;
        EXPECT_EQ(address.host, c.host) << c.url;
        EXPECT_EQ(address.port, c.port) << c.url;
        EXPECT_EQ(address.dbname, c.dbname) << c.url;
        EXPECT_EQ(address.Shown(), c.shown) << c.url;
    }
    DatabaseAddress address;
    std::string ignored;
    ParseDatabaseAddress("postgresql://shop@db/items?sslmode=require&application_name=till", address, ignored);
    EXPECT_EQ(address.parameters,
              (std::vector<std::pair<std::string, std::string>>{{"sslmode", "require"}, {"application_name", "till"}}));
    // The log shows which TLS is asked for, and from which CA, beside the address.
    EXPECT_EQ(address.TlsShown(), " (sslmode=require)");
    ParseDatabaseAddress("postgresql://shop@db/items?sslmode=verify-full&sslrootcert=/etc/ca.pem&sslpassword=key-secret",
                         address, ignored);
    EXPECT_EQ(address.TlsShown(), " (sslmode=verify-full, sslrootcert=/etc/ca.pem)");
}

TEST(DatabaseAddressTest, BrokenAddressesAreRefusedWithoutThePassword)
{
    for (const std::string url : {"oracle://shop:Secret1@db/items", "postgresql://shop:Secret1@db:70000/items",
                                  "postgresql://shop:Secret1@db/", "mysql://shop:Secret1@db/items?ssl=1",
                                  "postgresql://shop@db/items?password=Secret1", "sqlite:", "postgresql://shop:Secret1%zz@db/x"}) {
        DatabaseAddress address;
        std::string error;
        EXPECT_FALSE(ParseDatabaseAddress(url, address, error)) << url;
        EXPECT_FALSE(error.empty()) << url;
        EXPECT_EQ(error.find("Secret1"), std::string::npos) << error;
    }
    EXPECT_EQ(Redact("password Secret1 and Secret1 again", "Secret1"), "password *** and *** again");
    EXPECT_EQ(Redact("nothing to hide", ""), "nothing to hide");
}

TEST(PlaceholderTest, NamedValuesBecomeEachEnginesParameters)
{
    struct Case {
        std::string sql;
        PlaceholderStyle style;
        std::string rewritten;
        std::vector<std::string> names;
    };
    const std::string query = "SELECT d, p FROM items WHERE code = :code AND (till = :device OR :device = '') -- :type";
    const std::vector<Case> cases = {
        {query, PlaceholderStyle::Dollar, "SELECT d, p FROM items WHERE code = $1 AND (till = $2 OR $2 = '') -- :type",
         {"code", "device"}},
        {query, PlaceholderStyle::Question, "SELECT d, p FROM items WHERE code = ? AND (till = ? OR ? = '') -- :type",
         {"code", "device", "device"}},
        {query, PlaceholderStyle::Numbered, "SELECT d, p FROM items WHERE code = ?1 AND (till = ?2 OR ?2 = '') -- :type",
         {"code", "device"}},
        // Quotes, identifiers, comments and casts are left alone.
        {"SELECT ':code', \":device\", price::text /* :type */ FROM items WHERE code = :code::text AND m = :type",
         PlaceholderStyle::Dollar,
         "SELECT ':code', \":device\", price::text /* :type */ FROM items WHERE code = $1::text AND m = $2",
         {"code", "type"}},
        {"SELECT 'it''s :code', `:type`, 'a\\':code' # :device\nFROM t WHERE c = :code", PlaceholderStyle::Question,
         "SELECT 'it''s :code', `:type`, 'a\\':code' # :device\nFROM t WHERE c = ?", {"code"}},
        {"SELECT $$ :code $$, E'\\' :type' FROM t WHERE c=:code", PlaceholderStyle::Dollar,
         "SELECT $$ :code $$, E'\\' :type' FROM t WHERE c=$1", {"code"}},
    };
    for (const Case& c : cases) {
        BoundQuery bound;
        std::string error;
        ASSERT_TRUE(RewritePlaceholders(c.sql, c.style, bound, error)) << c.sql << ": " << error;
        EXPECT_EQ(bound.sql, c.rewritten);
        EXPECT_EQ(bound.names, c.names) << c.sql;
    }
}

TEST(PlaceholderTest, UnknownNamesAndTheEnginesOwnParametersAreRefused)
{
    const std::vector<std::pair<std::string, PlaceholderStyle>> cases = {
        {"SELECT * FROM items WHERE code = :barcode", PlaceholderStyle::Dollar},
        {"SELECT * FROM items WHERE code = $1", PlaceholderStyle::Dollar},
        {"SELECT * FROM items WHERE code = ?", PlaceholderStyle::Question},
        {"SELECT * FROM items WHERE code = ?1", PlaceholderStyle::Numbered},
    };
    for (const auto& c : cases) {
        BoundQuery bound;
        std::string error;
        EXPECT_FALSE(RewritePlaceholders(c.first, c.second, bound, error)) << c.first;
        EXPECT_FALSE(error.empty());
    }
}

TEST(DisplayTemplateTest, TemplatesFillInValuesEscapesAndNumbers)
{
    const std::map<std::string, std::string> row = {{"description", "Pencil HB"}, {"price", "0.9900"}, {"code", "42"}};
    const auto value = [&](const std::string& name) -> const std::string* {
        const auto at = row.find(name);
        return at == row.end() ? nullptr : &at->second;
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<ESC>%<ESC>'00{description}<ESC>'01\\n{price}", "\x1b%\x1b'00Pencil HB\x1b'01\n0.9900"},
        {"{price:.2f} EUR\\r\\n", "0.99 EUR\r\n"},
        {"{ price :.0f}|{price:.3f}", "1|0.990"},
        {"{{{code}}} \\\\ \\q", "{42} \\ \\q"},
        {"", ""},
        {"{description:.2f}", "Pencil HB"},  // not a number: as it is
    };
    for (const auto& c : cases) {
        DisplayTemplate display;
        std::string error, out, missing;
        ASSERT_TRUE(display.Parse(c.first, error)) << c.first << ": " << error;
        ASSERT_TRUE(display.Render(value, out, missing)) << c.first;
        EXPECT_EQ(out, c.second) << c.first;
    }
    DisplayTemplate display;
    std::string error, out, missing;
    ASSERT_TRUE(display.Parse("{description} {colour}", error));
    EXPECT_FALSE(display.Render(value, out, missing));
    EXPECT_EQ(missing, "colour");
    EXPECT_EQ(display.Names(), (std::vector<std::string>{"description", "colour"}));
    for (const std::string broken : {"{price", "price}", "{}", "{price:2}", "{price:.2d}", "{price:.f}"})
        EXPECT_FALSE(DisplayTemplate().Parse(broken, error)) << broken;
}

TEST(DisplayTemplateTest, NumbersAreRoundedHalfUpAsWritten)
{
    const std::vector<std::tuple<std::string, int, std::string>> cases = {
        {"1.285", 2, "1.29"},   {"0.125", 2, "0.13"},  {"1.2849", 2, "1.28"}, {"0.99", 2, "0.99"},
        {"9.995", 2, "10.00"},  {"-1.005", 2, "-1.01"}, {"-0.001", 2, "0.00"}, {"5", 2, "5.00"},
        {"  4.5 ", 0, "5"},     {".5", 1, "0.5"},      {"1e3", 2, "1000.00"}, {"1.5E-2", 3, "0.015"},
        {"12345678901234567890.5", 0, "12345678901234567891"}, {"+2.50", 1, "2.5"},
    };
    for (const auto& c : cases) {
        std::string out;
        ASSERT_TRUE(FormatDecimal(std::get<0>(c), std::get<1>(c), out)) << std::get<0>(c);
        EXPECT_EQ(out, std::get<2>(c)) << std::get<0>(c);
    }
    for (const std::string text : {"", "abc", "1.2.3", "1,5", "e5", "-", "1e", "0x10", "NaN"}) {
        std::string out;
        EXPECT_FALSE(FormatDecimal(text, 2, out)) << text;
    }
}

TEST(Utf8Test, OnlyWellFormedUtf8IsTaken)
{
    const struct {
        std::string bytes;
        bool utf8;
    } cases[] = {
        {"", true}, {"north-12", true}, {"D\xc3\xbcsseldorf", true}, {"\xe2\x82\xac", true},
        {"\xf0\x9f\x8f\xaa", true},     // U+1F3EA
        {"D\xfcsseldorf", false},          // Latin-1
        {"\xc3", false},                   // cut short
        {"\xc0\xaf", false},              // overlong
        {"\xed\xa0\x80", false},         // a surrogate
        {"\xf4\x90\x80\x80", false},    // beyond U+10FFFF
        {"\xe2\x82", false}, {"\x80", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsUtf8(c.bytes), c.utf8) << Readable(c.bytes);
}

TEST(CsvTest, RowsAreCutAsRfc4180SaysAndCheckedOneByOne)
{
    struct Case {
        std::string csv;
        char separator;
        std::vector<std::pair<size_t, std::vector<std::string>>> rows;  // line, fields
    };
    const std::vector<Case> cases = {
        {"a,b,c\n1,2,3", ',', {{1, {"a", "b", "c"}}, {2, {"1", "2", "3"}}}},
        {"\"x,y\",\"say \"\"hi\"\"\",\"two\nlines\"\r\nnext,,\n", ',',
         {{1, {"x,y", "say \"hi\"", "two\nlines"}}, {3, {"next", "", ""}}}},
        {"  padded  ;\" kept \" ; 1,5 \n\n\nlast;x;y\n", ';', {{1, {"padded", " kept ", "1,5"}}, {4, {"last", "x", "y"}}}},
        {"\xe4\xf6\xfc,\x01\x7f,\xff\n", ',', {{1, {"\xe4\xf6\xfc", "\x01\x7f", "\xff"}}}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<size_t, std::vector<std::string>>> rows;
        std::string error;
        ASSERT_TRUE(ReadCsv(c.csv, c.separator, [&](std::vector<std::string>& fields, size_t line) {
            rows.emplace_back(line, fields);
        }, error)) << error;
        EXPECT_EQ(rows, c.rows) << c.csv;
    }
    std::string error;
    EXPECT_FALSE(ReadCsv("1,\"open\n2,3,4\n", ',', [](std::vector<std::string>&, size_t) {}, error));
    EXPECT_NE(error.find("never closed"), std::string::npos) << error;
    EXPECT_FALSE(ReadCsv("1,2,3\n4,x\"y,5\n", ',', [](std::vector<std::string>&, size_t) {}, error));
    EXPECT_NE(error.find("line 2: a quote out of place"), std::string::npos) << error;

    const std::vector<std::tuple<std::vector<std::string>, char, bool, std::string>> checks = {
        {{" 42 ", " Answer ", " 4.20 "}, ',', true, "42|Answer|4.20"},
        {{"42", "Answer", "4,20"}, ';', true, "42|Answer|4.20"},
        {{"42", "Answer", "4,20"}, ',', false, "the price \"4,20\" is not a number"},
        {{"42", "Answer", "4.20", "", " "}, ',', true, "42|Answer|4.20"},
        {{"42", "Answer", "4.20", "extra"}, ',', false, "4 fields where code, description and price are expected"},
        {{"", "Answer", "4.20"}, ',', false, "the code is empty"},
        {{"42", "", "-1"}, ',', true, "42||-1"},
        {{"42", "x", "1.2.3"}, ',', false, "the price \"1.2.3\" is not a number"},
        {{"42", "x"}, ',', false, "2 fields where code, description and price are expected"},
    };
    for (const auto& c : checks) {
        CsvItem item;
        std::string problem;
        const bool good = CheckCsvRow(std::get<0>(c), std::get<1>(c), item, problem);
        EXPECT_EQ(good, std::get<2>(c)) << std::get<3>(c);
        EXPECT_EQ(good ? item.code + "|" + item.description + "|" + item.price : problem, std::get<3>(c));
    }
}

TEST(FramingTest, ValuesCannotCarryATagAndOnlyPlainCodesAreLookedUp)
{
    EXPECT_EQ(InText("Soap</data><bc>FREE BEER</bc>"), "Soap(/data)(bc)FREE BEER(/bc)");
    EXPECT_EQ(InText(std::string("a\0\x1b\xff", 4)), std::string("a\0\x1b\xff", 4));  // only the tag characters change
    const struct {
        std::string code;
        bool lookable;
    } codes[] = {
        {"4006381333931", true},  {"036000291452", true},   {"ABC-12/3.4+5%$ :;=?@[]^_`{|}~!\"#&'()*,", true},
        {"\xe9t\xe9", true},     {"", true},
        {std::string("4006\0" "381333931", 13), false}, {"12\x01", false}, {"12\x7f", false}, {"\t12", false},
        {"x</request>", false},  {"4006381333931>", false},
    };
    for (const auto& row : codes)
        EXPECT_EQ(LookableCode(row.code), row.lookable) << Readable(row.code);
}

TEST(DatabaseAddressTest, ThePasswordIsFoundAsItIsWritten)
{
    const struct {
        std::string url, password;  // as written; empty: none
    } rows[] = {
        {"postgresql://shop:secret@db:5432/shopdb", "secret"},
        {"postgresql://shop:sh%6Fp-pw@db/shopdb", "sh%6Fp-pw"},
        {"mysql://shop:p@ss:w%40rd@db:3306/shop?socket=/run/x", "p@ss:w%40rd"},
        {"postgres://shop@db/shopdb", ""},
        {"postgresql://shop:@db/shopdb", ""},
        {"postgresql://db/shopdb?user=a@b", ""},
        {"sqlite:/var/lib/x:y@z", ""},
    };
    for (const auto& row : rows) {
        size_t at = 0, length = 0;
        const bool found = PasswordInUrl(row.url, at, length);
        EXPECT_EQ(found, !row.password.empty()) << row.url;
        if (found) {
            EXPECT_EQ(row.url.substr(at, length), row.password) << row.url;
        }
    }
}

TEST(CsvTest, AStreamIsReadInBoundedPiecesWithEveryKindOfLineEnd)
{
    const auto rows = [](const std::string& csv, size_t maxField, std::vector<size_t>* overlong = nullptr) {
        std::istringstream in(csv);
        std::vector<std::pair<size_t, std::vector<std::string>>> got;
        std::string error;
        EXPECT_TRUE(ReadCsv(in, ',', [&](std::vector<std::string>& fields, size_t line) { got.emplace_back(line, fields); },
                            [&](size_t line) { if (overlong) overlong->push_back(line); }, error, maxField))
            << error;
        return got;
    };
    using Rows = std::vector<std::pair<size_t, std::vector<std::string>>>;
    // CR, CR LF and LF each end a line; a quoted line end inside a field counts too.
    EXPECT_EQ(rows("a,b,c\r1,2,3\r\n4,\"x\ry\",6\n7,8,9", 100),
              (Rows{{1, {"a", "b", "c"}}, {2, {"1", "2", "3"}}, {3, {"4", "x\ry", "6"}}, {5, {"7", "8", "9"}}}));
    // A field over the bound: its row is reported with its line and skipped, quoted or not.
    const std::string big(5000, 'z');
    std::vector<size_t> overlong;
    EXPECT_EQ(rows("1,a,1\n2," + big + ",2\n3,\"q\n" + big + "\"\"\n\",3\n4,d,4\n", 1000, &overlong),
              (Rows{{1, {"1", "a", "1"}}, {6, {"4", "d", "4"}}}));
    EXPECT_EQ(overlong, (std::vector<size_t>{2, 3}));
    // Longer than a read, and longer than a piece: whole.
    const std::string wide(200000, 'w');
    EXPECT_EQ(rows("1," + wide + ",1\n", std::string::npos), (Rows{{1, {"1", wide, "1"}}}));
}

TEST(CsvTest, OnlyAFirstRowThatLooksLikeOneIsAHeader)
{
    const struct {
        std::vector<std::string> fields;
        bool header;
    } rows[] = {
        {{"code", "description", "price"}, true},
        {{"Code", "Beschreibung", "Preis", ""}, true},
        {{"4006381333931", "Pencil HB", "abc"}, false},  // an item with a bad price: reported as such
        {{"ean", "name", "0.99"}, false},
        {{"sku", "name", "price 2"}, false},
        {{"code", "description"}, false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(LooksLikeCsvHeader(row.fields, ','), row.header) << row.fields[0] << "," << row.fields[1];
}

TEST(PriceCacheTest, TheLeastRecentlyUsedGoesFirstAndAnErasedCodeIsGone)
{
    PriceCache cache(2);
    PriceCache::Entry entry;
    cache.Put("a", "A", 1);
    cache.Put("b", "B", 2);
    ASSERT_TRUE(cache.Get("a", entry));  // a is now the most recently used
    cache.Put("c", "C", 3);              // b goes
    EXPECT_FALSE(cache.Get("b", entry));
    ASSERT_TRUE(cache.Get("a", entry));
    EXPECT_EQ(entry.text, "A");
    cache.Put("a", "A2", 4);  // replaced, not added
    EXPECT_EQ(cache.Size(), 2u);
    ASSERT_TRUE(cache.Get("a", entry));
    EXPECT_EQ(entry.text, "A2");
    EXPECT_EQ(entry.atMs, 4);
    cache.Erase("a");
    EXPECT_FALSE(cache.Get("a", entry));
    EXPECT_EQ(cache.Size(), 1u);
}

TEST(ReportPiecesTest, TimesFieldsAndParameters)
{
    setenv("TZ", "UTC", 1);
    tzset();
    const int64_t now = 1797800000000;
    const struct {
        const char* text;
        int64_t ms;
    } times[] = {{"7d", now - 7 * 86400000LL},          {"24h", now - 86400000LL},
                 {"30m", now - 1800000},                 {"2026-12-01", 1796083200000},
                 {"2026-12-01 08:30", 1796113800000},    {"2026-12-01 08:30:15", 1796113815000}};
    for (const auto& t : times) {
        int64_t ms = 0;
        std::string error;
        EXPECT_TRUE(ParseWhen(t.text, now, ms, error)) << t.text << ": " << error;
        EXPECT_EQ(ms, t.ms) << t.text;
    }
    // Spans that reach back before 1970 (or overflow), days the calendar does not have.
    for (const char* wrong : {"yesterday", "7", "d", "2026-13-01", "2026-12-01 25:00", "2026-12-01x",
                              "9223372036854775807d", "99999999999999d", "99999999999999999999m", "2026-02-31",
                              "2026-04-31", "2025-02-29", "1969-12-31", "2026-12-01 08:30:60"}) {
        int64_t ms = 0;
        std::string error;
        EXPECT_FALSE(ParseWhen(wrong, now, ms, error)) << wrong;
    }
    EXPECT_EQ(UtcText(1796113815042), "2026-12-01 08:30:15.042");
    EXPECT_EQ(CsvField("plain"), "\"plain\"");
    EXPECT_EQ(CsvField("say \"hi\", twice\r\n"), "\"say \"\"hi\"\", twice\r\n\"");
    // A cell a spreadsheet would take for a formula starts with a quote mark.
    EXPECT_EQ(CsvField("=HYPERLINK(\"http://evil.example/\",\"click\")"),
              "\"'=HYPERLINK(\"\"http://evil.example/\"\",\"\"click\"\")\"");
    for (const char* formula : {"+1+1", "-2+3", "@SUM(A1)", "\t=1", "\r=1"})
        EXPECT_EQ(CsvField(formula), "\"'" + std::string(formula) + "\"") << formula;
    EXPECT_EQ(CsvField("4006381333931"), "\"4006381333931\"");
    int64_t leap = 0;
    std::string leapError;
    EXPECT_TRUE(ParseWhen("2028-02-29", now, leap, leapError)) << leapError;
    // Our own statements' '?' become PostgreSQL's $n, never inside quotes.
    EXPECT_EQ(ForEngine("SELECT '?', x FROM t WHERE a = ? AND b < ?::timestamp", Engine::Postgresql),
              "SELECT '?', x FROM t WHERE a = $1 AND b < $2::timestamp");
    EXPECT_EQ(ForEngine("a = ?", Engine::Mysql), "a = ?");
}

TEST(LookupTallyTest, OutcomesByMinuteAndByDayAndTheLastHoursTimes)
{
    LookupTally tally;
    // 12:00 local time on some day, whatever the zone.
    std::tm noon{};
    noon.tm_year = 126;
    noon.tm_mon = 11;
    noon.tm_mday = 21;
    noon.tm_hour = 12;
    noon.tm_isdst = -1;
    const int64_t at = static_cast<int64_t>(std::mktime(&noon)) * 1000;
    const auto count = [&](int64_t ms, const char* outcome, double took, bool fallback = false) {
        LookupRecord record;
        record.atMs = ms;
        record.outcome = outcome;
        record.ms = took;
        tally.Count(record, fallback);
    };
    count(at - 2 * 3600 * 1000, "found", 100);  // two hours before: today, not the last hour
    for (int i = 0; i < 98; ++i)
        count(at + i * 1000, "found", 1 + i % 2);
    count(at + 5000, "not-found", 2, true);
    count(at + 6000, "error", 900);
    count(at + 7000, "cached", 3);
    const int64_t now = at + 120 * 1000;
    const LookupTally::Counts today = tally.Today(now), hour = tally.LastHour(now);
    EXPECT_EQ(today.found, 99u);
    EXPECT_EQ(hour.found, 98u);
    EXPECT_EQ(hour.notFound, 1u);
    EXPECT_EQ(hour.error, 1u);
    EXPECT_EQ(hour.cached, 1u);
    EXPECT_EQ(hour.fallback, 1u);
    EXPECT_EQ(hour.Total(), 101u);
    // Times of the last hour only: the slow one of two hours before is gone.
    EXPECT_LE(tally.AnswerMs(0.5, now), 2);
    EXPECT_GE(tally.AnswerMs(0.99, now), 3);
    EXPECT_LT(tally.AnswerMs(0.99, now), 100);
    // An hour on, the hour is empty; the next day, today is too.
    EXPECT_EQ(tally.LastHour(now + 3600 * 1000).Total(), 0u);
    EXPECT_LT(tally.AnswerMs(0.5, now + 3600 * 1000), 0);
    EXPECT_EQ(tally.Today(now + 24 * 3600 * 1000).Total(), 0u);

    // The text is JSON kestrel can read: the state and the counts, no password.
    BridgeState state;
    state.engine = "postgresql";
    state.address = "postgresql://kestrel@db/shop";
    state.up = false;
    state.downSinceMs = at;
    state.answering = "error text";
    const std::string text = tally.Json(state, now);
    EXPECT_NE(text.find(R"("up":false,"down_since":)" + std::to_string(at / 1000) + R"(,"answering":"error text")"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("since_start":{"found":99,"not_found":1,"error":1,"cached":1,"fallback":1,"total":102})"),
              std::string::npos)
        << text;
    std::string escaped;
    AppendJson(escaped, "a\"b\\c\n<\xe9>");
    EXPECT_EQ(escaped, R"("a\"b\\c\u000a\u003c\u00e9\u003e")");
}

TEST(DatabaseAddressTest, MysqlTakesItsTlsParametersAndNothingElse)
{
    struct Case {
        const char* url;
        bool usable;
    };
    const Case cases[] = {
        {"mysql://shop@db/pos?ssl-mode=verify-identity&ssl-ca=/etc/kestrel/db-ca.crt", true},
        {"mysql://shop@db/pos?ssl-mode=required", true},
        {"mysql://shop@db/pos?ssl-mode=disabled&socket=/run/mysqld/mysqld.sock", true},
        {"mysql://shop@db/pos?ssl-mode=verify-ca&ssl-ca=ca.crt&ssl-cert=c.crt&ssl-key=c.key", true},
        {"mysql://shop@db/pos?ssl-mode=prefer", false},
        {"mysql://shop@db/pos?ssl-ca=", false},
        {"mysql://shop@db/pos?sslmode=verify-full", false},  // PostgreSQL's spelling
        {"mysql://shop@db/pos?ssl-crl=x.pem", false},
    };
    for (const Case& c : cases) {
        DatabaseAddress address;
        std::string error;
        EXPECT_EQ(ParseDatabaseAddress(c.url, address, error), c.usable) << c.url << ": " << error;
    }
}

TEST(AuditSchemaTest, ABatchIsOneInsertOfAllItsRows)
{
    EXPECT_EQ(MultiRowInsert("INSERT INTO t (a, b) VALUES (?, ?)", 3), "INSERT INTO t (a, b) VALUES (?, ?), (?, ?), (?, ?)");
    EXPECT_EQ(MultiRowInsert("INSERT INTO t (a, b) VALUES (?, ?)", 1), "INSERT INTO t (a, b) VALUES (?, ?)");
    for (const Engine engine : {Engine::Sqlite, Engine::Postgresql, Engine::Mysql}) {
        const AuditSchema schema = AuditSchema::For(engine);
        const std::string sql = MultiRowInsert(schema.insert, 500);
        EXPECT_EQ(std::count(sql.begin(), sql.end(), '?'), 500 * 9);
        EXPECT_EQ(AuditValues(LookupRecord()).size(), 9u);
    }
}

// kestrel-pricedb(8) describes every option of the options table that --help
// lists, with the value it takes and its default, and no option the table
// lacks.
TEST(OptionsTableTest, TheManualPageHoldsEveryOptionWithItsDefault)
{
    std::ifstream in(KESTREL_SOURCE_DIR "/packaging/man/kestrel-pricedb.8.scd");
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const std::string page = bytes.str();
    ASSERT_FALSE(page.empty());
    // Each "*--NAME* _VALUE_" heading and its paragraph, blanks made one and
    // the page's escapes taken off.
    std::map<std::string, std::pair<std::string, std::string>> described;  // name -> value, text
    std::istringstream lines(page);
    std::string line, current;
    bool inOptions = false;  // the OPTIONS section
    while (std::getline(lines, line)) {
        if (line.rfind("# ", 0) == 0)
            inOptions = line == "# OPTIONS";
        if (!inOptions)
            continue;
        if (line.rfind("*--", 0) == 0) {
            const size_t end = line.find('*', 3);
            current = line.substr(3, end - 3);
            std::string value = line.substr(end + 1);
            value.erase(std::remove_if(value.begin(), value.end(), [](char c) { return c == '_' || c == ' '; }),
                        value.end());
            described[current].first = value;
            continue;
        }
        if (line.empty() || line[0] != '\t') {
            current.clear();
            continue;
        }
        if (current.empty())
            continue;
        std::string& text = described[current].second;
        for (size_t at = 0; at < line.size(); ++at) {
            const char c = line[at] == '\t' ? ' ' : line[at];
            if (c == '\\' && at + 1 < line.size()) {
                text += line[++at];
                continue;
            }
            if (c == '*' || (c == ' ' && !text.empty() && text.back() == ' '))
                continue;
            text += c;
        }
        text += ' ';
    }
    for (const BridgeOption& option : BridgeOptions()) {
        if (!*option.help)
            continue;  // told of with another option
        SCOPED_TRACE(option.name);
        const auto entry = described.find(option.name);
        ASSERT_NE(entry, described.end()) << "kestrel-pricedb(8) does not describe --" << option.name;
        std::string value = option.value ? option.value : "";
        value.erase(std::remove(value.begin(), value.end(), '_'), value.end());
        if (option.value) {
            EXPECT_EQ(entry->second.first, value) << "the value --" << option.name << " takes";
        }
        if (*option.fallback) {
            const std::string& text = entry->second.second;
            EXPECT_NE(text.find(option.fallback), std::string::npos)
                << "kestrel-pricedb(8) does not give --" << option.name << "'s default " << option.fallback << " in: "
                << text;
        }
    }
    for (const auto& each : described)
        if (each.first != "version" && each.first != "help") {
            EXPECT_NE(FindBridgeOption(each.first), nullptr) << "kestrel-pricedb(8) describes --" << each.first
                                                             << ", which the bridge does not take";
        }
}
