// The web configuration's pure pieces: the file's YAML as the exporters
// write it, basic authentication against bcrypt hashes, and the headers an
// answer gets.
#include "web/BasicAuth.h"
#include "web/WebConfig.h"

#include <gtest/gtest.h>

#include <crypt.h>

#include <cstring>

#include <memory>
#include <string>

namespace {

std::string Bcrypt(const std::string& password)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE] = {};
    crypt_gensalt_rn("$2y$", 4, nullptr, 0, salt, sizeof salt);
    std::unique_ptr<crypt_data> work(new crypt_data());
    return crypt_r(password.c_str(), salt, work.get());
}

}  // namespace

TEST(WebConfigFileTest, TheExportersFormsOfKeysValuesQuotesAndCommentsAreRead)
{
    const std::string hash = Bcrypt("pw");
    const std::string text = "---\n"
                             "# users who may scrape\n"
                             "basic_auth_users:   # bcrypt only\n"
                             "  \"alice\": '" + hash + "'\n"
                             "  bob: \"" + hash + "\"\n"
                             "  carol: " + hash + "\n"
                             "\n"
                             "http_server_config:\n"
                             "    headers:\n"
                             "        X-Frame-Options: SAMEORIGIN  # not DENY\n"
                             "        content-security-policy: \"default-src 'self'\"\n";
    WebConfig config;
    std::string error;
    ASSERT_TRUE(ParseWebConfig(text, "web.yml", config, error)) << error;
    EXPECT_FALSE(config.tls);
    ASSERT_EQ(config.users.size(), 3u);
    for (const char* user : {"alice", "bob", "carol"})
        EXPECT_EQ(config.users[user], hash) << user;
    ASSERT_EQ(config.headers.size(), 2u);
    EXPECT_EQ(config.headers[0], std::make_pair(std::string("X-Frame-Options"), std::string("SAMEORIGIN")));
    EXPECT_EQ(config.headers[1],
              std::make_pair(std::string("Content-Security-Policy"), std::string("default-src 'self'")));
    // An empty file: nothing asked for.
    WebConfig empty;
    EXPECT_TRUE(ParseWebConfig("# nothing yet\n", "web.yml", empty, error)) << error;
    EXPECT_TRUE(empty.users.empty());
}

// YAML's further forms: a flow mapping reads as a block one; an alias (which
// could make a small file large in memory), a key that is not text and a
// second document are refused with their line.
TEST(WebConfigFileTest, FlowMappingsAreReadAndAliasesOddKeysAndSecondDocumentsAreRefused)
{
    WebConfig config;
    std::string error;
    ASSERT_TRUE(ParseWebConfig("http_server_config: {headers: {X-Frame-Options: DENY}}\n", "web.yml", config, error))
        << error;
    ASSERT_EQ(config.headers.size(), 1u);
    EXPECT_EQ(config.headers[0].second, "DENY");
    const struct {
        const char* text;
        const char* says;
    } bad[] = {
        {"http_server_config:\n  headers: &h\n    X-Frame-Options: DENY\nbasic_auth_users: *h\n",
         "web.yml line 4: an alias"},
        {"? [a, b]\n: c\n", "web.yml line 1: a key that is not plain text"},
        {"basic_auth_users: {}\n---\nbasic_auth_users: {}\n", "web.yml line 3: more than one document"},
        {"just text\n", "web.yml line 1: expected \"key: value\""},
        {"http_server_config:\n  headers:\n    X-Frame-Options: [DENY]\n", "web.yml line 3: "},
        {"basic_auth_users: {a: 'x'\n", "web.yml line "},
    };
    for (const auto& c : bad) {
        WebConfig untouched;
        EXPECT_FALSE(ParseWebConfig(c.text, "web.yml", untouched, error)) << c.text;
        EXPECT_EQ(error.compare(0, strlen(c.says), c.says), 0) << c.text << " -> " << error;
    }
}

TEST(BasicAuthTest, OnlyTheRightUserAndPasswordInAWellFormedHeaderGetIn)
{
    const BasicAuth auth({{"prometheus", Bcrypt("scrape")}, {"manager", Bcrypt("colon:in:it")}});
    const struct {
        const char* header;
        bool in;
    } cases[] = {
        {"Basic cHJvbWV0aGV1czpzY3JhcGU=", true},        // prometheus:scrape
        {"basic  cHJvbWV0aGV1czpzY3JhcGU= ", true},      // any case, blanks around
        {"Basic cHJvbWV0aGV1czpzY3JhcGU=", true},        // again: from the digest of a verified one
        {"Basic bWFuYWdlcjpjb2xvbjppbjppdA==", true},    // manager:colon:in:it (the password may hold colons)
        {"Basic cHJvbWV0aGV1czpTY3JhcGU=", false},       // prometheus:Scrape
        {"Basic cHJvbWV0aGV1czo=", false},               // prometheus: (empty)
        {"Basic bm9ib2R5OnNjcmFwZQ==", false},           // nobody:scrape
        {"Basic cHJvbWV0aGV1cw==", false},               // prometheus (no colon)
        {"Basic cHJvbWV0aGV1czpzY3JhcGU", false},        // unpadded
        {"Basic !!!!", false},
        {"Bearer cHJvbWV0aGV1czpzY3JhcGU=", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(auth.Admits(c.header, "192.0.2.1"), c.in) << c.header;
    EXPECT_FALSE(auth.Admits(nullptr, "192.0.2.1"));
    EXPECT_TRUE(BasicAuth({}).Admits(nullptr, "192.0.2.1"));  // no users: everyone
}

TEST(WithHeadersTest, AConfiguredHeaderReplacesOneOfTheSameNameAndTheOthersAreAdded)
{
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nx-frame-options: DENY\r\n"
                               "Connection: close\r\n\r\nbody\r\n\r\nmore";
    EXPECT_EQ(WithHeaders(answer, {{"X-Frame-Options", "SAMEORIGIN"}, {"Strict-Transport-Security", "max-age=60"}}),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n"
              "X-Frame-Options: SAMEORIGIN\r\nStrict-Transport-Security: max-age=60\r\n\r\nbody\r\n\r\nmore");
    EXPECT_EQ(WithHeaders(answer, {}), answer);
}
