// The application shell end to end: start-up, detaching, configuration file,
// log targets and the orderly finish.
#include "tests/support/Kestrel.h"
#include "tests/support/Tcp.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <regex>

namespace {

// Cuts one group out of the file's text, from its header through the newline that ends its last
// line, so callers can compare a whole group at once. A group that is not there gives an empty
// string, while a group without keys still gives its header line.
std::string Section(const std::string& ini, const std::string& name)
{
    const auto begin = ini.find("[" + name + "]\n");
    if (begin == std::string::npos)
        return std::string();
    // The search needs a newline before the bracket, so a bracket inside a value does not end the
    // group. The + 1 below keeps that newline: in "[A]\n[B]\n" the match is at 3, and four
    // characters, "[A]\n", are returned. The last group has no match and runs to the end of the
    // text.
    const auto end = ini.find("\n[", begin + 1);
    return ini.substr(begin, end == std::string::npos ? std::string::npos : end - begin + 1);
}

}  // namespace

TEST(ShellTest, EmptyDirectoryRunWritesEveryKeyReadBack)
{
    // The designed ports, in a network of its own: nothing else on the
    // machine holds them there, and it holds none of the machine's.
    KestrelRun run({}, false);
    run.ownNetwork = true;
    const int started = run.Start();
    // This status has to be tested before the assertion below, or a machine that cannot make the
    // namespace would fail the test instead of skipping it.
    if (started == 122)
        GTEST_SKIP() << "no network namespace can be made here";
    ASSERT_EQ(started, 0);
    ASSERT_TRUE(run.WaitForLog("socketserver Connection_Manager (port 9101): server-thread started"));
    ASSERT_TRUE(run.WaitForLog("socketserver DB_Server (port 4701)"));
    ASSERT_TRUE(run.WaitForLog("socketserver Control_Server (port 4700)"));
    kill(run.Pid(), SIGQUIT);  // an orderly end, as the console's quit
    // The file is read only after the process has ended, so no write can still be under way.
    EXPECT_EQ(run.WaitForExit(), 0);

    const std::string ini = run.Ini();
    // Position 0, not merely found: logpath belongs to no group, so it has to stand above the
    // first header.
    EXPECT_EQ(ini.find("logpath=pclog.txt\n"), 0u) << ini;
    // Comparing the whole group also fixes the order of the keys and catches an extra one. The
    // \\r\\n is four plain characters in the file, the escaped form of the line end; only the \n
    // after it is a real newline.
    EXPECT_EQ(Section(ini, "ControlServer"),
              "[ControlServer]\nport=4700\naddress=0.0.0.0\nreuseport=1\nPrompt=rk-telnet> \n"
              "SocketOpenText=Socket: Control_Server is connected\\r\\n\n");
    EXPECT_EQ(Section(ini, "DBServer"),
              "[DBServer]\nport=4701\naddress=0.0.0.0\nreuseport=1\nDbReplyTime=1\nDbReceiveSize=1000\nTagTimeout=5000\n");
    EXPECT_EQ(Section(ini, "TagDefinitions"), "[TagDefinitions]\nTagStart=<\nTagClose=>\nClosingTagSep=/\nOptionSep==\n");
    EXPECT_EQ(Section(ini, "ConnectManager"), "[ConnectManager]\nport=9101\naddress=0.0.0.0\nreuseport=1\n");
    EXPECT_EQ(Section(ini, "Socket"), "");
    // The stamp's own colons have no space after them, so the first ": " is where the stamp ends;
    // in "Jan 02/03/04 10:11:12: Kestrel: finished" the cut leaves "Kestrel: finished".
    EXPECT_EQ(LastLine(run.Log()).substr(LastLine(run.Log()).find(": ") + 2), "Kestrel: finished");
}

// A file named with --config that sets nothing (empty, comments only, only
// groups kestrel does not read) is most likely not the one meant: the check
// and a start refuse it, unless --defaults says the defaults are meant.
TEST(ShellTest, AConfigFileThatSetsNothingIsAMistakeUnlessTheDefaultsAreMeant)
{
    TempDir dir;
    const struct {
        const char* name;
        const char* text;
    } files[] = {{"empty.ini", ""}, {"comments.ini", "; nothing yet\n# still nothing\n"},
                 {"elsewhere.ini", "[Nothing]\nkey=1\n"}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const std::string path = dir.Path() + "/" + f.name;
        WriteFile(path, f.text);
        KestrelRun check({}, false);
        check.args = {"--check-config", "--config", path};
        EXPECT_EQ(check.Start(), 1);
        // The check reports on standard output, the refused start below on standard error; both
        // end with status 1.
        EXPECT_NE(check.Stdout().find(path + " sets no setting"), std::string::npos) << check.Stdout();
        KestrelRun start({}, false);
        start.args = {"--config", path};
        EXPECT_EQ(start.Start(), 1);
        EXPECT_NE(start.Stderr().find("the configuration file " + path + " sets no setting"), std::string::npos)
            << start.Stderr();
    }
    // Meant: the check passes and the start runs on the defaults (in a network of its own: they are the designed ports).
    KestrelRun check({}, false);
    // Uses the empty.ini that the loop above wrote, the same file that was refused without
    // --defaults.
    check.args = {"--check-config", "--defaults", "--config", dir.Path() + "/empty.ini"};
    EXPECT_EQ(check.Start(), 0) << check.Stdout();
    KestrelRun run({}, false);
    run.ownNetwork = true;
    run.args = {"--defaults", "--config", dir.Path() + "/empty.ini"};
    const int started = run.Start();
    if (started == 122)
        GTEST_SKIP() << "no network namespace can be made here";
    ASSERT_EQ(started, 0) << run.Stderr();
    ASSERT_TRUE(run.WaitForLog("socketserver Control_Server (port 4700)"));
    kill(run.Pid(), SIGQUIT);
    EXPECT_EQ(run.WaitForExit(), 0);
    EXPECT_EQ(ReadFile(dir.Path() + "/empty.ini"), "");  // a --config file is never written
}

TEST(ShellTest, StartupLinesGoToStandardErrorThenToTheAppendedFile)
{
    KestrelRun run;
    // A steady clock, so a change of the system time cannot upset the measurement. The limit
    // covers Start() alone, not the waits on the log.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(run.Start(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    // Once this line is in the log file, output has already been switched to it, so standard error
    // holds all it will get of the start-up lines.
    ASSERT_TRUE(run.WaitForLog("server-thread started"));

    const std::string time = "\\d\\d:\\d\\d:\\d\\d";
    const std::regex console("^" + time + ": KESTRELGATE version 1\\.01\n" + time + ": cfgfile is  :  " + run.Dir() +
                             "/kestrel\\.ini\n" + time +
                             ": Opened logfile 'pclog\\.txt', switching output to it\\.\\.\\.\n$");
    EXPECT_TRUE(std::regex_match(run.Stderr(), console)) << run.Stderr();

    // Lines logged on the server threads are in the file while the program runs.
    const std::string stamp = "[A-Z][a-z][a-z] \\d\\d/\\d\\d/\\d\\d " + time + ": ";
    // The three listeners may report in any order, so the pattern takes any name and port, but
    // exactly three such lines and nothing after them.
    const std::regex file("^" + stamp + "--starting log--\n" + stamp + "Starting \\.\\.\\.\n(" + stamp +
                          "socketserver \\S+ \\(port \\d+\\): server-thread started\n){3}$");
    // The earlier wait is satisfied by the first listener; without this one the match could run
    // before the other two have logged.
    ASSERT_TRUE(run.WaitForLogCount("server-thread started", 3));
    EXPECT_TRUE(std::regex_match(run.Log(), file)) << run.Log();
    EXPECT_EQ(run.Quit(), 0);
    EXPECT_TRUE(std::regex_search(LastLine(run.Log()), std::regex("^" + stamp + "Kestrel: finished$")));

    // A second run appends to the same file.
    ASSERT_EQ(run.Start(), 0);
    // A count of 2 can be reached only if the first run's lines are still in the file.
    ASSERT_TRUE(run.WaitForLogCount("--starting log--", 2));
    EXPECT_EQ(run.Quit(), 0);
    EXPECT_EQ(CountOf(run.Log(), "Kestrel: finished"), 2u);
}

TEST(ShellTest, TwoDirectoriesUseTheirOwnFiles)
{
    KestrelRun first({{"ControlServer", {{"Prompt", "first> "}}}});
    KestrelRun second({{"ControlServer", {{"Prompt", "second> "}}}});
    ASSERT_TRUE(first.StartAndWaitReady());
    ASSERT_TRUE(second.StartAndWaitReady());
    // Both programs are running at this point, so the prompt shows which one's settings answer on
    // this port.
    TcpClient console(second.controlPort);
    EXPECT_FALSE(console.ReadUntil("second> ").empty());
    console.Close();
    EXPECT_EQ(first.Quit(), 0);
    EXPECT_EQ(second.Quit(), 0);
    EXPECT_NE(first.Ini().find("Prompt=first> "), std::string::npos);
    EXPECT_NE(second.Ini().find("Prompt=second> "), std::string::npos);
    EXPECT_EQ(CountOf(first.Log(), "--starting log--"), 1u);
    EXPECT_EQ(CountOf(second.Log(), "--starting log--"), 1u);
}

TEST(ShellTest, UnparsableValuesAreReplacedByTheirDefaults)
{
    KestrelRun run({{"DBServer", {{"reuseport", "yes"}, {"DbReplyTime", "abc"}}}});
    ASSERT_TRUE(run.StartAndWaitReady());
    EXPECT_EQ(run.Quit(), 0);
    const std::string ini = run.Ini();
    // Shows that there is a written group to look at; on an empty text the two searches for the
    // bad values would pass without proving anything.
    EXPECT_NE(ini.find("[DBServer]\n"), std::string::npos);
    EXPECT_NE(ini.find("DbReplyTime=1\n"), std::string::npos) << ini;
    EXPECT_EQ(ini.find("yes"), std::string::npos) << ini;
    EXPECT_EQ(ini.find("abc"), std::string::npos) << ini;
}

TEST(ShellTest, ValuesAreExpandedUnescapedAndKeptByteForByte)
{
    // A lone E9 is not valid UTF-8, while C3 A9 is, so a conversion to or from either character
    // set would alter one of the two.
    const std::string latin1 = "caf\xE9";
    const std::string utf8 = "caf\xC3\xA9";
    KestrelRun run({{"ControlServer",
                     {{"Prompt", "$HOME> "}, {"SocketOpenText", latin1 + "\\n" + utf8 + " \xFF\x01\\r\\n"}}}});
    ASSERT_TRUE(run.StartAndWaitReady());
    TcpClient console(run.controlPort);
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    const std::string greeting = console.ReadUntil(home + "> ");
    // The first six bytes are Telnet negotiation: WILL LINEMODE, then WONT ECHO. After them the
    // escapes have become real line ends and $HOME its value, while the FF within the text is
    // expected once, not doubled.
    EXPECT_EQ(greeting, "\xFF\xFB\x22\xFF\xFC\x01" + latin1 + "\n" + utf8 + " \xFF\x01\r\n" + home + "> ");
    console.Close();
    EXPECT_EQ(run.Quit(), 0);
    // The file was written back (defaults were added) with the bytes unchanged.
    const std::string ini = run.Ini();
    // Unlike on the socket, the escapes are still backslash and letter here: the file keeps the
    // text as written, not as expanded.
    EXPECT_NE(ini.find("SocketOpenText=" + latin1 + "\\n" + utf8 + " \xFF\x01\\r\\n\n"), std::string::npos) << ini;
    // A key the test did not set, so finding it proves the file was rewritten and the bytes above
    // are not just the input left alone.
    EXPECT_NE(ini.find("DbReceiveSize=1000"), std::string::npos);
}

TEST(ShellTest, LogFileInAMissingDirectorySendsTheRunToStandardOutput)
{
    KestrelRun run({{"", {{"logpath", "missing/dir/k.log"}}}});
    ASSERT_EQ(run.Start(), 0);
    // The result is not checked here; the count below fails with the output shown if the lines
    // never came.
    run.WaitForCount(KestrelRun::STDOUT, "server-thread started", 3);
    const std::string err = run.Stderr();
    EXPECT_NE(err.find("Error: can't open file 'missing/dir/k.log'"), std::string::npos) << err;
    EXPECT_NE(err.find("Failed to open logfile 'missing/dir/k.log', using stdout..."), std::string::npos) << err;
    const std::string out = run.Stdout();
    EXPECT_EQ(CountOf(out, "server-thread started"), 3u) << out;
    // Lines on standard output carry the time without the date, and the first is "Starting ...",
    // with no "--starting log--" before it as in a log file.
    EXPECT_TRUE(std::regex_search(out, std::regex("^\\d\\d:\\d\\d:\\d\\d: Starting \\.\\.\\.\n"))) << out;
    EXPECT_EQ(run.Quit(), 0);
    EXPECT_NE(LastLine(run.Stdout()).find(": Kestrel: finished"), std::string::npos);
}

TEST(ShellTest, EmptyLogPathKeepsEverythingOnStandardError)
{
    // An empty value counts as set: it is not replaced by the default log file name, as the empty
    // log at the end confirms.
    KestrelRun run({{"", {{"logpath", ""}}}});
    ASSERT_EQ(run.Start(), 0);
    run.WaitForCount(KestrelRun::STDERR, "server-thread started", 3);
    EXPECT_EQ(CountOf(run.Stderr(), "server-thread started"), 3u) << run.Stderr();
    EXPECT_EQ(run.Quit(), 0);
    EXPECT_NE(LastLine(run.Stderr()).find(": Kestrel: finished"), std::string::npos);
    EXPECT_EQ(run.Stdout(), "");
    EXPECT_EQ(run.Log(), "");
}
