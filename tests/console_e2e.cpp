// The operator console over raw TCP, and the program's orderly quit.
#include "tests/support/Kestrel.h"
#include "tests/support/Sim.h"
#include "tests/support/Tcp.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The telnet option bytes sent ahead of the greeting: IAC WILL 34 (LINEMODE), then IAC WONT 1
// (ECHO). Open() expects exactly these six bytes, so they must stay raw and in this order.
const std::string negotiation = "\xFF\xFB\x22\xFF\xFC\x01";
// It closes each reply that leaves the connection open, so the tests read up to it. After close or
// quit no prompt follows, and a read bounded by time is used instead.
const std::string prompt = "rk-telnet> ";
const std::string banner = "Telnet Server Socket for the ZO_RUR ethernet driver\r\n\tTARNWELL\r\n\tversion 0.1\r\n";
const std::string help =
    "Telnet help:\r\n==========\r\necho   : echo's the text that follows this command.(only in debugmode)\r\n"
    "version: version information.\r\nhelp/? : this text.\r\nclose  : closes the connection.\r\n"
    "quit   : quits the entire application.\r\n"
    "status : the database application, the devices and what they did.\r\n"
    "devices: every connected device.\r\n"
    "send   : send ID TEXT: TEXT to device ID (<ESC>, \\n and \\r as in kestrel.ini).\r\n"
    "broadcast: broadcast TEXT: TEXT to every device.\r\n"
    "disconnect: disconnect ID: closes device ID's connection.\r\n==========\r\n";

class ConsoleTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test talks to a program
    // that did not come up.
    void SetUp() override { ASSERT_TRUE(run.StartAndWaitReady()); }

    // A console client past its greeting and first prompt.
    TcpClient Open()
    {
        // EXPECT rather than ASSERT below: the ASSERT macros return without a value and do not
        // compile in a function that returns a client.
        TcpClient console(run.controlPort);
        EXPECT_EQ(console.ReadUntil(prompt), negotiation + "Socket: Control_Server is connected\r\n" + prompt);
        return console;
    }

    // GoogleTest builds a new fixture for each test, so a test may quit its program without
    // disturbing the next one.
    KestrelRun run;
};

}  // namespace

TEST_F(ConsoleTest, CommandsAndLineCollection)
{
    // Text holding a NUL is built with an explicit length, as a plain literal would end at the
    // NUL: "version\r\0" is 7 + 1 + 1 = 9 bytes. In the subnegotiation case the 11 bytes end with
    // a lone IAC, whose SE is the first byte of the next send.
    struct Case {
        const char* title;
        std::vector<std::string> sends;  // sent one after another
        // Empty means that only a new prompt comes back, which is how the console answers a line
        // it does not know.
        std::string reply;               // what comes back before the next prompt
    } const cases[] = {
        {"capitals", {"VERSION\r\n"}, banner},
        {"longer word", {"versionx\r\n"}, banner},
        {"leading blank", {" version\r\n"}, ""},
        {"question mark", {"?\r\n"}, help},
        {"help with text", {"help me\r\n"}, help},
        {"trailing blanks", {"help \t \r\n"}, help},
        {"empty line", {"\r\n"}, ""},
        {"no echo command", {"echo hi\r\n"}, ""},
        {"two reads", {"ver", "sion\r"}, banner},
        {"negotiation answers", {"\xFF\xFD\x22\xFF\xFE\x01vers", "\xFF\xFB\x18ion\r\n"}, banner},
        {"command cut between reads", {"ver\xFF\xFD", "\x03sion\r\n"}, banner},
        // Telnet as RFC 854 and 855 have it.
        {"two-byte command", {"ver\xFF\xF1sion\r\n"}, banner},                      // NOP
        {"^C as a telnet client sends it", {"quit\xFF\xF4\xFF\xFD\x06", "version\r\n"},  // IP, DO TIMING-MARK
         "\xFF\xFB\x06" + banner},                                                     // WILL TIMING-MARK
        {"abort output", {"quit\xFF\xF5version\r\n"}, banner},
        {"erase line", {"quit\xFF\xF8help\r\n"}, help},
        {"erase character", {"hx\xFF\xF7" "elp\r\n"}, help},
        {"subnegotiation skipped to IAC SE",
         {std::string("\xFF\xFA\x18\x00quit\xFF\xFF\xFF", 11), "\xF0version\r\n"}, banner},
        {"IAC IAC is a byte of the line", {"\xFF\xFFversion\r\n"}, ""},
        {"CR NUL ends a line", {std::string("version\r\0", 9)}, banner},
        {"and the NUL is not the next line's", {"help\r\n"}, help},
    };
    // One connection serves all the cases, so their order matters: bytes left over from one case
    // would spoil the next. The last case relies on this, as its "help" follows directly on the
    // NUL that ended the line before.
    TcpClient console = Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // TCP may still join the pieces into one read; the expected reply is the same either way.
        for (const std::string& bytes : c.sends)
            ASSERT_TRUE(console.Send(bytes));
        EXPECT_EQ(console.ReadUntil(prompt), c.reply + prompt);
    }
    // This measures the expected text itself; the help cases above tie the program's reply to it.
    EXPECT_EQ(help.size(), 525u);  // the designed 235 bytes and the operator's commands

    // A line ended by LF alone is answered only once a CR arrives.
    console.Send("version\n");
    // There is no prompt to wait for here, so silence is shown by reading for a fixed time.
    EXPECT_EQ(console.ReadFor(300), "");
    console.Send("\r");
    EXPECT_EQ(console.ReadUntil(prompt), banner + prompt);
}

TEST_F(ConsoleTest, CloseEndsOnlyTheConnection)
{
    TcpClient console = Open();
    const std::string peer = "from 127.0.0.1";
    console.Send("close\r\n");
    // The exact comparison also shows that no prompt follows the closing text.
    EXPECT_EQ(console.ReadFor(2000), "Closing Socket\r\n");
    EXPECT_TRUE(console.WaitClosed());
    // Waited for, because the log line may be written after the client sees the connection end.
    // The accepted line is older than this one, so a plain search finds it below.
    EXPECT_TRUE(run.WaitForLog("Server 'Control_Server' (port " + std::to_string(run.controlPort) +
                               "): connection from 127.0.0.1 closed"));
    EXPECT_NE(run.Log().find("Server 'Control_Server' (port " + std::to_string(run.controlPort) +
                             "): accepted connection from 127.0.0.1"),
              std::string::npos);
    EXPECT_TRUE(run.IsRunning());
    TcpClient next = Open();
    // Both lines go out in one send: the quit behind the close is still carried out, and both
    // replies arrive on the same connection.
    next.Send("close\r\nquit\r\n");
    EXPECT_EQ(next.ReadFor(2000), "Closing Socket\r\nQuiting Application\r\n");
    EXPECT_EQ(run.WaitForExit(), 0);
    // Read after the exit, when the program can add nothing more to its log.
    EXPECT_NE(LastLine(run.Log()).find("Kestrel: finished"), std::string::npos);
}

TEST_F(ConsoleTest, OneClientAtATime)
{
    TcpClient first = Open();
    TcpClient second(run.controlPort);
    // The connection itself succeeds, but the second client gets not even the negotiation bytes
    // until the first has left.
    EXPECT_EQ(second.ReadFor(500), "");
    first.Close();
    EXPECT_EQ(second.ReadUntil(prompt), negotiation + "Socket: Control_Server is connected\r\n" + prompt);
    second.Send("quit\r\n");
    EXPECT_EQ(second.ReadFor(2000), "Quiting Application\r\n");
    EXPECT_EQ(run.WaitForExit(), 0);
    // No database or device connects in this test, so both lines belong to the console clients.
    EXPECT_EQ(CountOf(run.Log(), "accepted connection from 127.0.0.1"), 2u);
}

TEST_F(ConsoleTest, AClientThatResetsMidLineDoesNotTakeTheConsoleAway)
{
    TcpClient first = Open();
    first.Send("vers");
    first.Reset();
    ASSERT_TRUE(run.WaitForLog("): connection from 127.0.0.1 closed"));
    TcpClient second = Open();
    // The unfinished "vers" must have gone with its connection. Carried over, it would make this
    // line "versquit", which is no command, and the program would not exit.
    second.Send("quit\r\n");
    EXPECT_EQ(run.WaitForExit(), 0);
    const std::string log = run.Log();
    // A reset by the client is logged as an ordinary close, not as an error.
    EXPECT_EQ(log.find("Error"), std::string::npos) << log;
    EXPECT_NE(LastLine(log).find("Kestrel: finished"), std::string::npos);
}

TEST(ConsoleStartTest, PortIsCutToSixteenBitsAndReusePortParses)
{
    const int port = FreeLoopbackPort();
    for (const char* reuse : {"0", "yes"}) {
        SCOPED_TRACE(reuse);
        // Adding 65536 leaves the low sixteen bits alone: with port 40000 the setting reads
        // 105536, and the program listens on 40000.
        KestrelRun run({{"ControlServer", {{"port", std::to_string(65536 + port)}, {"reuseport", reuse}}}});
        ASSERT_TRUE(run.StartAndWaitReady());
        EXPECT_TRUE(run.WaitForLog("socketserver Control_Server (port " + std::to_string(port) + ")"));
        EXPECT_EQ(run.Quit(), 0);
        const std::string ini = run.Ini();
        // The file holds the switch as 0 or 1, so "yes" reads back as 1, while the port below
        // keeps its uncut value.
        EXPECT_NE(ini.find("reuseport=" + std::string(reuse[0] == '0' ? "0" : "1")), std::string::npos) << ini;
        EXPECT_NE(ini.find("port=" + std::to_string(65536 + port)), std::string::npos);
    }
}

TEST(ConsoleStartTest, APortInUseEndsTheProgramWithTheFatalLine)
{
    // Something else listens on the database port.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero from the initialisation, so the system picks a free one; getsockname
    // then tells which.
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 5), 0);
    socklen_t size = sizeof address;
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &size);
    const int port = ntohs(address.sin_port);

    KestrelRun run({{"DBServer", {{"port", std::to_string(port)}}}});
    // Kept to show that a failed start leaves the settings file as it was.
    const std::string before = run.Ini();
    EXPECT_EQ(run.Start(), 1);  // the starting process waits for the daemon's outcome
    EXPECT_NE(run.Stderr().find("Fatal Error: in DB_Server (SocketServer): Fatal Error -  Creation of Server-Socket "
                                "(address:127.0.0.1) failed, aborting...\n"),
              std::string::npos)
        << run.Stderr();
    // The fatal line goes to standard error alone, whereas the reason checked next must be in both
    // places.
    EXPECT_EQ(run.Log().find("Fatal"), std::string::npos);
    // Ahead of it, on standard error and in the log: the group, the address
    // with its port, and the system's reason.
    const std::string reason =
        "Error: [DBServer] cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use\n";
    EXPECT_NE(run.Stderr().find(reason), std::string::npos) << run.Stderr();
    EXPECT_NE(run.Log().find(reason), std::string::npos) << run.Log();
    EXPECT_EQ(run.Ini(), before);
    close(holder);
}

TEST_F(ConsoleTest, AByte255TypedAsIacIacReachesTheDevices)
{
    SimDevice device(run.devicePort, "VX310");
    // A broadcast reaches the devices connected at that moment, so the device must be registered
    // before the console sends.
    ASSERT_TRUE(run.WaitForLog("Connected PC_Device type: VX310, ID: " + device.Id()));
    TcpClient console = Open();
    // Between a and z the bytes FF FF stand for a single FF, so three bytes reach the display.
    console.Send("broadcast a\xFF\xFFz\r\n");
    EXPECT_TRUE(device.WaitForDisplay("a\xFFz"));
    EXPECT_EQ(device.Display(), "a\xFFz");
}

// With StrictCommands=1 a command is a whole word and the console says what
// it did not understand; without it, the same lines get the designed replies.
TEST(StrictConsoleTest, WholeWordsAndUnknownLinesSaidWithAndWithoutTheSetting)
{
    const std::string versionBanner = banner;
    const struct {
        const char* line;
        std::string strict;    // the reply with StrictCommands=1 (before the prompt)
        std::string designed;  // and without
    } cases[] = {
        {"stat", "unknown command 'stat' (did you mean status?)\r\n", ""},
        {"dev", "unknown command 'dev' (did you mean devices?)\r\n", ""},
        {"frobnicate", "unknown command 'frobnicate' (help lists the commands)\r\n", ""},
        {"statsu", "unknown command 'statsu' (did you mean status?)\r\n", ""},
        {"versionx", "unknown command 'versionx' (did you mean version?)\r\n", versionBanner},
        {"VERSION", versionBanner, versionBanner},
        {"", "", ""},
        {"disconnect nobody", "no device nobody\r\n", "no device nobody\r\n"},
        // Last: without the setting it quits kestrel, as designed.
        {"quitting time?", "unknown command 'quitting' (did you mean quit?)\r\n", "Quiting Application\r\n"},
    };
    // Each setting needs its own program, since it is given at the start and the last case may end
    // the run.
    for (const bool strict : {true, false}) {
        SCOPED_TRACE(strict ? "StrictCommands=1" : "designed");
        KestrelRun run({{"ControlServer", {{"StrictCommands", strict ? "1" : "0"}}}});
        ASSERT_TRUE(run.StartAndWaitReady());
        TcpClient console(run.controlPort);
        // Takes the greeting and the first prompt off the stream, so that each later read starts
        // at its own reply.
        ASSERT_FALSE(console.ReadUntil(prompt).empty());
        for (const auto& c : cases) {
            SCOPED_TRACE(c.line);
            console.Send(std::string(c.line) + "\r\n");
            const std::string& expected = strict ? c.strict : c.designed;
            // Without the setting, "quitting time?" counts as quit because it starts with that
            // word. No prompt comes after it and the program is ending, so the loop stops here.
            if (!strict && expected == "Quiting Application\r\n") {
                EXPECT_EQ(console.ReadFor(2000), expected);
                break;
            }
            EXPECT_EQ(console.ReadUntil(prompt), expected + prompt);
        }
        if (strict) {
            // Help lists every command, reload and the operator's among them.
            console.Send("help\r\n");
            const std::string listed = console.ReadUntil(prompt);
            // The line break before and the blank after make this match a command at the start of
            // its own line, not a mention inside a description. The help text at the top would not
            // pass, having "help/?" and "broadcast:" without the blank.
            for (const char* command : {"status", "devices", "send", "broadcast", "disconnect", "reload", "version",
                                        "help", "close", "quit"})
                EXPECT_NE(listed.find(std::string("\r\n") + command + " "), std::string::npos) << command << listed;
            // In strict mode the last case was refused, so the program is still running and has to
            // be told to quit before its exit is awaited.
            console.Send("quit\r\n");
        }
        EXPECT_EQ(run.WaitForExit(), 0);
    }
}
