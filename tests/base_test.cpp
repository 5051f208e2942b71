// The ground's pure pieces: configuration paths and line taking.
#include "base/BoundedLine.h"
#include "base/Config.h"

#include <gtest/gtest.h>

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
