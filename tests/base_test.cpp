// The ground's pure pieces: configuration paths and line taking.
#include "base/BoundedLine.h"
#include "base/Config.h"

#include <gtest/gtest.h>
#include <wx/fileconf.h>

#include <algorithm>
#include <memory>
#include <string>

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

// The settings and the check read a file the same way: each odd line is
// either named as a problem and absent from the store, or read as the key
// the check lists, with the value the store gives it.
TEST(ConfigReadingTest, EveryLineIsEitherAProblemOrTheKeyTheStoreReads)
{
    const struct {
        const char* line;
        const char* key;    // the path the store holds; empty: a problem, nothing read
        const char* value;
    } cases[] = {
        {"port=9101", "/Socket/port", "9101"},
        {"  port = 9101", "/Socket/port", "9101"},
        {"name=\"a b\"", "/Socket/name", "a b"},
        {"name=a\\tb", "/Socket/name", "a\tb"},
        {"name==x", "/Socket/name", "=x"},
        {"a b=c", "/Socket/a b", "c"},
        {"=c", "", ""},
        {"a\\=b=c", "", ""},
        {"no equals", "", ""},
        {"[Sock\\]et]\nport=1", "", ""},  // the header refused: port stays in [Socket]
        {"[Other\nport=1", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string file = std::string("[Socket]\nbefore=1\n") + c.line + "\n";
        const std::vector<ConfigLineProblem> problems = ConfigLineProblems(file);
        std::unique_ptr<wxFileConfig> store(NewConfigStoreOf(file));
        std::vector<std::string> keys;
        for (const ConfigEntry& entry : ConfigEntries(file))
            if (!entry.key.empty())
                keys.push_back("/" + entry.group + "/" + entry.key);
        if (*c.key) {
            EXPECT_TRUE(problems.empty()) << problems.front().what;
            ASSERT_EQ(keys.size(), 2u);
            EXPECT_EQ(keys[1], c.key);
            EXPECT_EQ(store->Read(c.key, "").ToStdString(), c.value);
        } else {
            ASSERT_EQ(problems.size(), 1u);
            EXPECT_EQ(problems[0].line, 3);
        }
        // Every key the check lists is in the store, and the store holds no other.
        size_t held = 0;
        wxString group, entry;
        long groups = 0, entries = 0;
        for (bool more = store->GetFirstGroup(group, groups); more; more = store->GetNextGroup(group, groups)) {
            store->SetPath("/" + group);
            for (bool on = store->GetFirstEntry(entry, entries); on; on = store->GetNextEntry(entry, entries)) {
                ++held;
                EXPECT_NE(std::find(keys.begin(), keys.end(), ("/" + group + "/" + entry).ToStdString()), keys.end())
                    << entry;
            }
            store->SetPath("/");
        }
        EXPECT_EQ(held, keys.size());
    }
}
