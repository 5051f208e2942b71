// The console's operator commands alone: a line in, the reply out, against
// fakes of the database link and the devices (no listener, no socket).
#include "base/Counters.h"
#include "control/Commands.h"
#include "control/TelnetInput.h"
#include "protocol/Protocol.h"
#include "tests/support/Fakes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

class ConsoleCommandsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        devices.devices = {
            {"10.0.1.21:40630", "VX310", 1, 3, 0, "till-1", "Checkout 1"},
            {"10.0.1.30:5000", "RT8", 1, 0, 0, "", ""},
            {"10.0.1.30:5001", "RT8", 1, 0, 0, "", ""},
        };
        DeviceSide::NamedStatus missing;
        missing.name = "till-3";
        missing.address = "10.0.1.23";
        missing.up = false;
        missing.missingSince = 0;
        devices.named = {missing};
        devices.knownIds = {"10.0.1.21:40630", "10.0.1.30:5000", "10.0.1.30:5001"};
        commands.SetReloader([this](bool force) {
            reloads += force ? "F" : "r";
            return std::string("reload: nothing changed\r\n");
        });
    }
    std::string Run(const std::string& line, bool strict = false)
    {
        std::string reply;
        EXPECT_TRUE(commands.Run(line, strict, reply)) << line;
        return reply;
    }

    RK_Counters counters;
    FakeDatabaseLink link;
    FakeDevices devices;
    ConsoleCommands commands{&link, &devices, counters, 0};
    std::string reloads;
};

}  // namespace

TEST_F(ConsoleCommandsTest, EachCommandRepliesAsAnOperatorReadsIt)
{
    const struct {
        const char* line;
        const char* reply;  // the whole reply, or (ending in '*') its start
    } cases[] = {
        {"send 10.0.1.21:40630 hello", "sent to 10.0.1.21:40630\r\n"},
        {"send till-1 hello", "sent to till-1\r\n"},  // a name: every device from its address
        {"send till-3 hello", "no device till-3: till-3 (10.0.1.23) is missing since never\r\n"},
        {"send 10.0.1.30 hello", "no device 10.0.1.30: 2 devices are connected from it (10.0.1.30:5000, 10.0.1.30:5001); name one by its ID\r\n"},
        {"send 10.0.1.21 hello", "sent to 10.0.1.21\r\n"},  // the one device from that address
        {"send nobody hello", "no device nobody\r\n"},
        {"broadcast hello", "sent to 3 devices\r\n"},
        {"disconnect till-3", "no device till-3: till-3 (10.0.1.23) is missing since never\r\n"},
        {"devices till-3", "till-3 10.0.1.23 missing since never\r\ndevices: 0\r\n"},
        {"devices nobody", "no device nobody\r\n"},
        {"devices", "10.0.1.21:40630 VX310 connected *"},
        {"reload", "reload: nothing changed\r\n"},
        {"RELOAD force", "reload: nothing changed\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string expected = c.reply;
        const std::string reply = Run(c.line);
        if (!expected.empty() && expected.back() == '*')
            EXPECT_EQ(reply.compare(0, expected.size() - 1, expected, 0, expected.size() - 1), 0) << reply;
        else
            EXPECT_EQ(reply, expected);
    }
    EXPECT_EQ(reloads, "rF");
    // What the devices were asked: a named device's address is found, a text's escapes made bytes.
    const auto sent = devices.Sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], std::make_pair(std::string("10.0.1.21:40630"), std::string("hello")));
}

TEST_F(ConsoleCommandsTest, OnlyTheOperatorsCommandsAreTheirsAndStrictMatchingTakesWholeWords)
{
    std::string reply;
    for (const char* other : {"quit", "close", "help", "version", "hello"})
        EXPECT_FALSE(commands.Run(other, false, reply)) << other;
    EXPECT_TRUE(commands.Run("statuses", false, reply));  // a word that starts with the command, as designed
    EXPECT_FALSE(commands.Run("statuses", true, reply));
    EXPECT_TRUE(commands.Run("status", true, reply));
    EXPECT_NE(reply.find("database"), std::string::npos) << reply;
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
