// kestrel as a service: the command line, the foreground mode with its
// signals and readiness, the pid file, the configuration check, and a
// configuration file that the operator edits while kestrel runs.
#include "tests/support/KestrelTest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <poll.h>
#include <sstream>
#include <thread>
#include <atomic>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Files in a directory, less the test's own captures.
std::vector<std::string> FilesIn(const std::string& path)
{
    // A directory that cannot be opened gives an empty list, just as an empty one does. readdir
    // promises no order, so callers compare the result only with an empty list or with a single
    // name; a comparison with several names would need a sort first.
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != ".." && name != "stdout.txt" && name != "stderr.txt")
                names.push_back(name);
        }
        closedir(dir);
    }
    return names;
}

// A datagram socket given to the program as NOTIFY_SOCKET, as systemd does.
class NotifySocket {
public:
    // A constructor cannot return a failure, so the outcome of bind is left in bound for the test
    // to assert. The path has to fit in sun_path with its terminating null, and the object has to
    // exist before the program starts, or the first datagram would have nowhere to go.
    explicit NotifySocket(const std::string& path_) : path(path_)
    {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~NotifySocket()
    {
        close(fd);
        unlink(path.c_str());
    }
    // The next datagram within ms, or empty.
    std::string Next(int ms)
    {
        // A timeout (0) and a poll error (-1) both come back as an empty string, so a test that
        // expects a message fails on the comparison instead of hanging.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return std::string();
        char buffer[512];
        // One recv takes exactly one datagram, so two messages that are already queued still come
        // out of two calls, in the order they were sent. A datagram longer than the buffer would
        // be cut at 512 bytes.
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
    }
    // Public because a test hands it to the program in the environment; the destructor also needs
    // it to remove the socket's name from the directory.
    std::string path;
    bool bound = false;

private:
    int fd = -1;
};

// Runs the program in a fresh directory with args and waits for its end.
struct Ended {
    int status;
    std::string out;
    std::string err;
    std::vector<std::string> files;
};

// With an empty ini no configuration file is made at all, so the files member then lists nothing
// but what the program itself created. That is how a test can tell that a command line started
// nothing.
Ended RunToEnd(const std::vector<std::string>& args, const std::string& ini = "")
{
    KestrelRun run({}, false);
    if (!ini.empty())
        WriteFile(run.Dir() + "/kestrel.ini", ini);
    run.args = args;
    run.StartForeground();  // (with --foreground first: these never get that far)
    // The order of these initialisers matters, and braces guarantee evaluation from left to right:
    // the exit is awaited first, and the captures and the directory are read after it, when the
    // program can no longer add to them.
    Ended ended{run.WaitForExit(10000), run.Stdout(), run.Stderr(), FilesIn(run.Dir())};
    return ended;
}

}  // namespace

// The exit status separates the cases: 0 for a request that was answered, 2 for a command line
// that was not understood. An empty directory afterwards shows that no log, pid file or
// configuration was written on the way.
TEST(CommandLineTest, HelpVersionAndUnknownOptionsStartNothing)
{
    const Ended help = RunToEnd({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* option : {"--help", "--version", "--foreground", "--directory", "--pidfile", "--check-config"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    EXPECT_TRUE(help.files.empty());

    const Ended version = RunToEnd({"-V"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "kestrel 1.01\n");
    EXPECT_TRUE(version.files.empty());

    // The usage text for a mistake belongs on standard error, and standard output has to stay
    // empty, so that a script that captures the output does not take the complaint for an answer.
    const Ended unknown = RunToEnd({"--no-such-option"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("Usage: kestrel"), std::string::npos) << unknown.err;
    EXPECT_TRUE(unknown.out.empty());
    EXPECT_TRUE(unknown.files.empty());
}

TEST(ServiceTest, SignalsEndTheForegroundModeInOrderAfterItSaidReady)
{
    // Both signals must lead to the same orderly end, so each gets its own process, directory and
    // notification socket, and nothing is left over from the round before.
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        KestrelRun run;
        // Bound before the start: READY=1 is sent once the program is up, and a socket made later
        // could miss it.
        NotifySocket notify(run.Dir() + "/notify");
        ASSERT_TRUE(notify.bound);
        run.env = {"NOTIFY_SOCKET=" + notify.path};
        ASSERT_TRUE(run.StartForeground());
        ASSERT_EQ(notify.Next(10000), "READY=1");
        // Ready means all three ports take connections now.
        for (const int port : {run.controlPort, run.dbPort, run.devicePort}) {
            TcpClient client;
            EXPECT_TRUE(client.Connect(port, 1000)) << port;
        }
        EXPECT_TRUE(run.IsRunning());  // never detached: the started process is the daemon
        kill(run.Pid(), signal);
        // The next datagram after READY=1 has to be this one, so any other notification in between
        // would fail the comparison. It is read before the exit is awaited, which shows that the
        // stop was announced as well as carried out.
        EXPECT_EQ(notify.Next(5000), "STOPPING=1");
        EXPECT_EQ(run.WaitForExit(), 0);
        // Looking at the last line, not just anywhere in the log, also proves that nothing was
        // logged after the shutdown had reported its end.
        EXPECT_NE(LastLine(run.Log()).find("Kestrel: finished"), std::string::npos) << run.Log();
        EXPECT_NE(run.Ini().find("DbReceiveSize=1000"), std::string::npos);  // written back
    }
}

TEST(ServiceTest, AStopIsTakenBeforeTheReloadsThatWaitAndAStreamOfThemIsOneReloadAtATime)
{
    // A large [Devices] makes each reload take a while, and SIGHUPs come
    // faster than that: they pile up, and the SIGTERM among them must still
    // end kestrel at once rather than after every one of them.
    IniKeys keys;
    for (int i = 0; i < 5000; ++i)
        keys["Devices"]["10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1"] = "till-" + std::to_string(i);
    KestrelRun run(keys);
    ASSERT_TRUE(run.StartForeground());
    ASSERT_TRUE(run.WaitForLog("socketserver Connection_Manager (port"));
    // The thread works with this copy and the atomic flag, so it does not touch the KestrelRun
    // object while the main thread is using it.
    const pid_t pid = run.Pid();
    std::atomic<bool> storming{true};
    std::thread storm([&] {
        while (storming) {
            kill(pid, SIGHUP);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // Three finished reloads show that the signals are really being handled, and that the storm is
    // under way, before the SIGTERM is sent into it.
    ASSERT_TRUE(run.WaitForLogCount("reload: nothing changed", 3, 10000));
    kill(pid, SIGTERM);
    // The storm goes on during this wait on purpose; stopping it first would let the queue drain
    // and hide a stop that has to wait its turn. The flag is cleared only after the wait has
    // returned, whether or not the process ended.
    const int status = run.WaitForExit(5000);
    storming = false;
    storm.join();
    EXPECT_EQ(status, 0) << "still running while SIGHUPs came";
    EXPECT_NE(LastLine(run.Log()).find("Kestrel: finished"), std::string::npos);
}

TEST(ServiceTest, AFatalStartUpErrorInTheForegroundIsTheExitStatus)
{
    KestrelRun first;
    ASSERT_TRUE(first.StartForeground());
    // The first process has to hold its ports before the second one is started, or the second
    // could win the port and the failure would show up in the wrong process.
    ASSERT_TRUE(first.WaitForLog("socketserver Connection_Manager (port"));
    KestrelRun second({{"DBServer", {{"port", std::to_string(first.dbPort)}}}});
    // Starting succeeds because the process itself does run; the clash over the port comes later
    // and is visible only in its exit status and on standard error.
    ASSERT_TRUE(second.StartForeground());
    EXPECT_EQ(second.WaitForExit(), 1);
    EXPECT_NE(second.Stderr().find("Fatal Error: "), std::string::npos);
    // The first kestrel must have been left unharmed by the failed rival, so it still has to stop
    // normally with status 0.
    kill(first.Pid(), SIGTERM);
    EXPECT_EQ(first.WaitForExit(), 0);
}

// Detached, as an administrator starts it from a shell: logrotate's SIGUSR1
// only reopens the log, SIGHUP (kill -HUP, a terminal's hang-up) reopens it
// and reloads, and a signal that would end the process is logged first.
TEST(ServiceTest, SignalsInTheDetachedModeReopenReloadAndStopInOrder)
{
    KestrelRun run({{"Socket", {{"AliveTimeout", "3600"}}}});
    ASSERT_TRUE(run.StartAndWaitReady());
    SimDevice device(run.devicePort, "VX310");
    ASSERT_TRUE(run.WaitForLog("Connected PC_Device type: VX310, ID: " + device.Id()));
    // An open file follows its inode, not its name, so after the rename the process keeps writing
    // to pclog.txt.1 until it reopens the log. The connection line therefore has to be in the old
    // file, and the message about the reopening in the new one.
    ASSERT_EQ(rename((run.Dir() + "/pclog.txt").c_str(), (run.Dir() + "/pclog.txt.1").c_str()), 0);
    std::string ini = run.Ini();
    // The 9 is the length of "[Socket]" with its newline, so the header is replaced by itself plus
    // the new key. The group is certain to be there because the run was created with a key in it;
    // without it replace would throw.
    ini.replace(ini.find("[Socket]\n"), 9, "[Socket]\nDBOfflineText=Closed for stocktaking\n");
    WriteFile(run.Dir() + "/kestrel.ini", ini);
    // The edited file is already in place when this signal arrives. The old text on the display
    // after the next scan therefore proves that SIGUSR1 left the settings alone, not that there
    // was nothing new to read.
    kill(run.Pid(), SIGUSR1);
    ASSERT_TRUE(run.WaitForLog("SIGUSR1: reopened logfile 'pclog.txt'"));
    const std::string old = ReadFile(run.Dir() + "/pclog.txt.1");
    EXPECT_NE(old.find("Connected PC_Device"), std::string::npos);
    device.Scan("1\r");
    EXPECT_TRUE(device.WaitForDisplay("Database Offline")) << device.Display();  // not reloaded
    EXPECT_EQ(run.Log().find("reload"), std::string::npos) << run.Log();

    kill(run.Pid(), SIGHUP);
    ASSERT_TRUE(run.WaitForLog("reload: [Socket] DBOfflineText: changed"));
    EXPECT_NE(run.Log().find("SIGHUP: reopened logfile 'pclog.txt'"), std::string::npos);
    // The display keeps what it showed earlier, so its present length is passed as the place to
    // search from, and the answer to the first scan cannot be taken for the answer to the second.
    const size_t before = device.Display().size();
    device.Scan("2\r");
    EXPECT_TRUE(device.WaitForDisplay("Closed for stocktaking", 5000, before)) << device.Display();
    EXPECT_TRUE(run.IsRunning());

    // By default SIGQUIT kills a process with a core dump. Exit status 0 and the closing log lines
    // show that it was caught and turned into an ordinary stop.
    kill(run.Pid(), SIGQUIT);
    EXPECT_EQ(run.WaitForExit(), 0);
    const std::string log = run.Log();
    EXPECT_NE(log.find("SIGQUIT: stopping"), std::string::npos) << log;
    EXPECT_NE(LastLine(log).find("Kestrel: finished"), std::string::npos) << log;
}

// Detached, the starting process waits for the daemon, as daemon(7) asks:
// it exits 0 once the daemon is ready (its pid file written), and 1 with the
// reason when the daemon cannot start, here for want of its console's port.
TEST(ServiceTest, ADetachedStartExitsWithTheDaemonsOutcome)
{
    {
        KestrelRun run;
        ReleaseHeldPort(run.controlPort);
        const int taken = BindLoopback(run.controlPort, false);
        ASSERT_GE(taken, 0);
        ASSERT_EQ(listen(taken, 1), 0);
        EXPECT_EQ(run.Start(), 1);
        EXPECT_NE(run.Stderr().find("cannot listen on 127.0.0.1:" + std::to_string(run.controlPort)), std::string::npos)
            << run.Stderr();
        EXPECT_NE(run.Stderr().find("kestrel: the daemon ended before it was ready"), std::string::npos)
            << run.Stderr();
        close(taken);
    }
    KestrelRun run;
    run.args = {"--pidfile", "kestrel.pid"};
    EXPECT_EQ(run.Start(), 0);
    // Ready when the starter has gone: the pid file names the daemon, the console answers.
    EXPECT_EQ(ReadFile(run.Dir() + "/kestrel.pid"), std::to_string(run.Pid()) + "\n");
    TcpClient console(run.controlPort);
    EXPECT_FALSE(console.ReadUntil("rk-telnet> ").empty());
    console.Close();
    EXPECT_EQ(run.Quit(), 0);
}

TEST(ServiceTest, DirectoryAndPidFileInBothModes)
{
    for (const bool foreground : {false, true}) {
        SCOPED_TRACE(foreground ? "foreground" : "detached");
        KestrelRun run;
        // The launch directory differs from the one given with --directory, and the pid file has a
        // relative name. It can turn up in run.Dir() only if the change of directory takes effect
        // before the name is resolved.
        run.launchDir = "/";
        run.args = {"--directory", run.Dir(), "--pidfile", "kestrel.pid"};
        // In the foreground the started process stays, so there is only a successful start to
        // check. Detached, Start returns the exit status of the command that was launched, which
        // has to be 0 while the daemon lives on.
        if (foreground)
            ASSERT_TRUE(run.StartForeground());
        else
            ASSERT_EQ(run.Start(), 0);
        ASSERT_TRUE(run.WaitForLog("socketserver Connection_Manager (port"));
        ASSERT_GT(run.Pid(), 0);
        const std::string pidFile = run.Dir() + "/kestrel.pid";
        // The file may appear a moment after the log line, so it is polled up to 200 times with a
        // pause of 10 ms, about two seconds. A poll without descriptors is simply a sleep.
        for (int i = 0; i < 200 && ReadFile(pidFile).empty(); ++i)
            poll(nullptr, 0, 10);
        EXPECT_EQ(ReadFile(pidFile), std::to_string(run.Pid()) + "\n");

        // A second kestrel with the same pid file refuses to start.
        KestrelRun second;
        second.launchDir = "/";
        // The second run uses the first one's directory, so the same relative name leads to the
        // same file. The refusal has to give the process number found there, which tells the
        // operator what to stop.
        second.args = {"--directory", run.Dir(), "--pidfile", "kestrel.pid"};
        ASSERT_TRUE(second.StartForeground());
        EXPECT_EQ(second.WaitForExit(), 1);
        EXPECT_NE(second.Stderr().find("names kestrel process " + std::to_string(run.Pid()) + ", which is running"),
                  std::string::npos)
            << second.Stderr();

        EXPECT_EQ(run.Quit(), 0);
        // Empty content alone would also fit a file that was merely truncated; the access check
        // below settles that the name itself is gone.
        EXPECT_TRUE(ReadFile(pidFile).empty());
        EXPECT_NE(access(pidFile.c_str(), F_OK), 0);  // removed
    }
}

TEST(ServiceTest, OnePidFileOneKestrelEvenWhenTwoStartTogether)
{
    TempDir shared;
    const std::string pidFile = shared.Path() + "/kestrel.pid";
    // The collision depends on timing, so one round could pass by luck. Ten rounds, with the two
    // starts directly after one another, give the processes more chances to meet between looking
    // for the file and claiming it.
    for (int attempt = 0; attempt < 10; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        KestrelRun a, b;
        a.args = b.args = {"--pidfile", pidFile};
        ASSERT_TRUE(a.StartForeground());
        ASSERT_TRUE(b.StartForeground());
        // Exactly one of them refuses, at once; the other serves.
        const auto refused = [](KestrelRun& run) {
            // A short wait per call lets the loop below alternate between the two runs without
            // knowing which will refuse. With 100 rounds of two waits of 200 ms, it gives up after
            // about 40 seconds.
            return run.WaitForCount(KestrelRun::STDERR, "not starting", 1, 200) ;
        };
        bool aRefused = false, bRefused = false;
        for (int i = 0; i < 100 && !aRefused && !bRefused; ++i) {
            aRefused = refused(a);
            bRefused = refused(b);
        }
        // Both runs are asked in the same round, even when the first has already refused. This one
        // comparison therefore catches both failures: two refusals, and two kestrels that both
        // believe they own the file.
        ASSERT_NE(aRefused, bRefused) << a.Stderr() << b.Stderr();
        KestrelRun& running = aRefused ? b : a;
        KestrelRun& other = aRefused ? a : b;
        EXPECT_EQ(other.WaitForExit(), 1);
        ASSERT_TRUE(running.WaitForLogCount("server-thread started", 3));
        EXPECT_EQ(running.Quit(), 0);
        // The winner has to clean up after itself, also because the next attempt uses the same
        // path and must begin without a pid file.
        EXPECT_NE(access(pidFile.c_str(), F_OK), 0);
    }
}

TEST(ServiceTest, APidFileIsRemovedOnlyByTheProcessItNames)
{
    TempDir shared;
    const std::string pidFile = shared.Path() + "/kestrel.pid";
    KestrelRun first, second;
    first.args = second.args = {"--pidfile", pidFile};
    ASSERT_TRUE(first.StartForeground());
    ASSERT_TRUE(first.WaitForLogCount("server-thread started", 3));
    // Someone removes it; a second kestrel makes its own in its place.
    ASSERT_EQ(unlink(pidFile.c_str()), 0);
    ASSERT_TRUE(second.StartForeground());
    ASSERT_TRUE(second.WaitForLogCount("server-thread started", 3));
    const std::string named = std::to_string(second.Pid()) + "\n";
    // Waits for the exact content and not just for any, so a file that is still being written does
    // not end the loop early.
    for (int i = 0; i < 200 && ReadFile(pidFile) != named; ++i)
        poll(nullptr, 0, 10);
    ASSERT_EQ(ReadFile(pidFile), named);
    // The first kestrel stops while the file at its path names the second. It must notice that the
    // number is not its own and leave the file, or the second would run on without the protection
    // of a pid file.
    EXPECT_EQ(first.Quit(), 0);
    EXPECT_EQ(ReadFile(pidFile), named) << "the first kestrel removed the second's pid file";
    EXPECT_EQ(second.Quit(), 0);
    EXPECT_NE(access(pidFile.c_str(), F_OK), 0);
}

TEST(ServiceTest, APidFileThatCannotBeMadeOrAnEmptyDirectoryStopsTheStart)
{
    for (const bool foreground : {false, true}) {
        SCOPED_TRACE(foreground ? "foreground" : "detached");
        KestrelRun run;
        run.args = {"--pidfile", run.Dir() + "/missing/kestrel.pid"};
        // The two modes report the failure by different routes: in the foreground it is the exit
        // status of the process, detached it has to come back through the launching command
        // itself. The -1 stands for a process that did not start and cannot match the expected 1.
        const int status = foreground ? (run.StartForeground() ? run.WaitForExit() : -1) : run.Start();
        EXPECT_EQ(status, 1);
        EXPECT_NE(run.Stderr().find("cannot use the pid file " + run.Dir() + "/missing/kestrel.pid: No such file or directory"),
                  std::string::npos) << run.Stderr();
        EXPECT_FALSE(run.IsRunning());
    }
    const Ended empty = RunToEnd({"-C", ""});
    EXPECT_EQ(empty.status, 2);
    EXPECT_NE(empty.err.find("--directory needs a directory"), std::string::npos) << empty.err;
}

TEST(ConfigCheckTest, EveryValueThatIsNotValidIsNamedAndNothingIsWritten)
{
    const std::string bad =
        "[ControlServer]\nport=24700 ; console\naddress=::1\nIdleTimeout=-1\nallow=127.0.0.1, 10.0.0.0/40\n"
        "[DBServer]\nTagTimeout=0\nDbReceiveSize=abc\nreuseport=yes\nport=70000\n"
        "[TagDefinitions]\nTagStart=\n"
        "[Socket]\nAliveTimeout=0\nStartTime=-2\nAnswerTimeout=x\nAliveTimout=5\n"
        "[Metric]\nport=9\n";
    KestrelRun run({}, false);
    WriteFile(run.Dir() + "/kestrel.ini", bad);
    run.args = {"--check-config"};
    ASSERT_EQ(run.Start(), 1);
    const std::string out = run.Stdout();
    const char* const expected[] = {
        "kestrel.ini: [ControlServer] port = '24700 ; console': not a number; 4700 would be used\n",
        "kestrel.ini: [ControlServer] address = '::1': not an IPv4 address",
        "kestrel.ini: [ControlServer] IdleTimeout = '-1': below 0; 600 would be used\n",
        "kestrel.ini: [ControlServer] allow = '127.0.0.1, 10.0.0.0/40': holds '10.0.0.0/40', not an IPv4 address or block",
        "kestrel.ini: [DBServer] TagTimeout = '0': below 1; 5000 would be used\n",
        "kestrel.ini: [DBServer] DbReceiveSize = 'abc': not a number; 1000 would be used\n",
        "kestrel.ini: [DBServer] reuseport = 'yes': not a number; 1 would be used\n",
        "kestrel.ini: [DBServer] port = '70000': outside 1 to 65535; kestrel would listen on port 4464\n",
        "kestrel.ini: [TagDefinitions] TagStart = '': empty",
        "kestrel.ini: [Socket] AliveTimeout = '0': below 1; 30 would be used\n",
        "kestrel.ini: [Socket] StartTime = '-2': below 0; 5 would be used\n",
        "kestrel.ini: [Socket] AnswerTimeout = 'x': not a number; 0 would be used\n",
        // misspelt names: their values would be unused without a word
        "kestrel.ini line 17: AliveTimout is not a key kestrel reads in [Socket] (did you mean AliveTimeout?); it is not used\n",
        "kestrel.ini line 18: [Metric] is not a group kestrel reads (did you mean [Metrics]?); its keys are not used\n",
    };
    for (const char* line : expected)
        EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;
    EXPECT_EQ(CountOf(out, "\n"), sizeof expected / sizeof *expected);
    EXPECT_EQ(run.Ini(), bad);
    EXPECT_EQ(FilesIn(run.Dir()), std::vector<std::string>{"kestrel.ini"});

    // A good file passes quietly; no file at all fails the check (kestrel
    // would run on its defaults), though a start without one runs as ever.
    KestrelRun good;
    good.args = {"-t"};
    EXPECT_EQ(good.Start(), 0);
    EXPECT_EQ(good.Stdout(), "");
    KestrelRun none({}, false);
    none.args = {"-t"};
    EXPECT_EQ(none.Start(), 1);
    EXPECT_NE(none.Stdout().find("kestrel.ini cannot be read: No such file or directory\n"
                                 "kestrel.ini: without it kestrel runs on its defaults"),
              std::string::npos)
        << none.Stdout();
    EXPECT_TRUE(FilesIn(none.Dir()).empty());

    // One that cannot be read fails the check, and a start.
    KestrelRun unreadable({}, false);
    ASSERT_EQ(mkdir((unreadable.Dir() + "/kestrel.ini").c_str(), 0755), 0);
    unreadable.args = {"-t"};
    EXPECT_EQ(unreadable.Start(), 1);
    EXPECT_NE(unreadable.Stdout().find("kestrel.ini cannot be read: Is a directory"), std::string::npos);
    unreadable.args.clear();
    EXPECT_EQ(unreadable.Start(), 1);
    EXPECT_NE(unreadable.Stderr().find("cannot be read: Is a directory"), std::string::npos) << unreadable.Stderr();

    // What is not a regular file is refused before a byte is read from it:
    // a device that never ends, a FIFO that nobody writes.
    KestrelRun special({}, false);
    const std::string fifo = special.Dir() + "/fifo.ini";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& file : {std::string("/dev/zero"), fifo}) {
        SCOPED_TRACE(file);
        // (-t for both; a start, which is slow to tell here, for the FIFO)
        for (const char* check : {"-t", file == fifo ? "" : "-t"}) {
            special.args = {"--config", file};
            if (*check)
                special.args.push_back(check);
            EXPECT_EQ(special.Start(), 1);
            EXPECT_NE((*check ? special.Stdout() : special.Stderr()).find(file + " cannot be read: not a regular file"),
                      std::string::npos)
                << special.Stdout() << special.Stderr();
        }
    }
}

TEST(ConfigFileTest, BadValuesAreLoggedOnceAndTheDefaultUsed)
{
    KestrelRun run({{"Socket", {{"AliveTimeout", "abc"}, {"StartTime", "-1"}}},
                    {"DBServer", {{"TagTimeout", "-5"}}}});
    ASSERT_TRUE(run.StartAndWaitReady());
    {
        SimDevice a(run.devicePort, "VX310");
        SimDevice b(run.devicePort, "VX310");
        ASSERT_TRUE(run.WaitForLogCount("Connected PC_Device type: VX310", 2));
    }
    EXPECT_EQ(run.Quit(), 0);
    const std::string log = run.Log();
    EXPECT_EQ(CountOf(log, "Warning: kestrel.ini: [Socket] AliveTimeout = 'abc': not a number; using 30\n"), 1u);
    EXPECT_EQ(CountOf(log, "Warning: kestrel.ini: [Socket] StartTime = '-1': below 0; using 5\n"), 1u);
    EXPECT_EQ(CountOf(log, "Warning: kestrel.ini: [DBServer] TagTimeout = '-5': below 1; using 5000\n"), 1u);
}

TEST(ConfigFileTest, WhatTheOperatorEditsWhileKestrelRunsSurvivesTheWriteBack)
{
    KestrelRun run({{"ControlServer", {{"Prompt", "old> "}}}});
    // Taken before the start, so the later edit is based on a file without the defaults that
    // kestrel adds, and their presence at the end can come only from the write-back.
    const std::string written = run.Ini();
    ASSERT_TRUE(run.StartAndWaitReady());
    // The operator adds a comment and changes a value while kestrel runs.
    std::string edited = "; the shop's console settings\n" + written;
    // The 12 is the length of "Prompt=old> " including its trailing space. The running kestrel has
    // already loaded the old value, so writing its own copy of the settings over the file would
    // bring that value back.
    edited.replace(edited.find("Prompt=old> "), 12, "Prompt=new> ");
    WriteFile(run.Dir() + "/kestrel.ini", edited);
    EXPECT_EQ(run.Quit(), 0);
    const std::string after = run.Ini();
    // (root entries that were missing go ahead of it: that is where the file keeps them)
    EXPECT_NE(after.find("; the shop's console settings\n[ConnectManager]\n"), std::string::npos) << after;
    EXPECT_NE(after.find("Prompt=new> \n"), std::string::npos) << after;
    EXPECT_EQ(after.find("old> "), std::string::npos) << after;
    // And the defaults that were missing are added.
    EXPECT_NE(after.find("DbReceiveSize=1000\n"), std::string::npos) << after;
    EXPECT_NE(after.find("SocketOpenText="), std::string::npos) << after;
}

TEST(ConfigFileTest, AByteOrderMarkHidesNothingAndLinesThatDoNotParseAreNamed)
{
    KestrelRun run;
    const std::string good = run.Ini();
    // The check of a file as it stands: its exit status and what it printed.
    const auto checked = [](const std::string& ini, std::string& out) {
        KestrelRun check({}, false);
        WriteFile(check.Dir() + "/kestrel.ini", ini);
        check.args = {"--check-config"};
        const int status = check.Start();
        out = check.Stdout() + check.Stderr();
        return status;
    };
    // An editor's byte order mark ahead of the first group: the group is read.
    std::string out;
    EXPECT_EQ(checked("\xEF\xBB\xBF" + good, out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(checked("\xEF\xBB\xBF[ControlServer]\nport=99999\n", out), 1);
    EXPECT_NE(out.find("[ControlServer] port = '99999': outside 1 to 65535"), std::string::npos) << out;

    // Lines that are no setting, groups and keys given twice: each named with its line.
    const std::string bad = good + "port 23210\n[Socket\n[DBServer]\nTagTimeout=1000\nTagTimeout = 2000\n";
    EXPECT_EQ(checked(bad, out), 1);
    const int after = static_cast<int>(CountOf(good, "\n"));
    for (const std::string& line : {
             "kestrel.ini line " + std::to_string(after + 1) + ": 'port 23210' is neither a [group] nor a key=value line",
             "kestrel.ini line " + std::to_string(after + 2) + ": '[Socket' is a group header without its ']'",
             "kestrel.ini line " + std::to_string(after + 3) + ": [DBServer] appears again",
             "kestrel.ini line " + std::to_string(after + 5) + ": [DBServer] TagTimeout is set again (first at line " +
                 std::to_string(after + 4) + "); the last one is used"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;
    EXPECT_EQ(out.find("assert"), std::string::npos) << out;  // nothing of the library's own

    // The start goes on, with a warning for each.
    KestrelRun started;
    WriteFile(started.Dir() + "/kestrel.ini", "\xEF\xBB\xBF" + started.Ini() + "port 23210\n");
    ASSERT_TRUE(started.StartAndWaitReady());
    EXPECT_TRUE(started.WaitForLog("Warning: kestrel.ini line " + std::to_string(after + 1) +
                                   ": 'port 23210' is neither a [group] nor a key=value line"));
    EXPECT_EQ(started.Quit(), 0);
}

TEST(ConfigFileTest, TheWriteBackReplacesTheFileAtOnceThroughALinkKeepingModeAndOwner)
{
    KestrelRun run;
    const std::string written = run.Ini();
    // The settings live elsewhere; kestrel.ini links to them.
    const std::string real = run.Dir() + "/settings/kestrel.ini";
    ASSERT_EQ(mkdir((run.Dir() + "/settings").c_str(), 0755), 0);
    WriteFile(real, "\xEF\xBB\xBF; the shop's settings\n" + written);
    // A mode that a newly created file would not usually get, so a replacement that forgot to copy
    // it would be noticed below.
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    ASSERT_EQ(unlink((run.Dir() + "/kestrel.ini").c_str()), 0);
    ASSERT_EQ(symlink("settings/kestrel.ini", (run.Dir() + "/kestrel.ini").c_str()), 0);
    struct stat before {};
    ASSERT_EQ(stat(real.c_str(), &before), 0);
    ASSERT_TRUE(run.StartAndWaitReady());
    EXPECT_EQ(run.Quit(), 0);

    // readlink does not terminate what it writes; the zeroed buffer and the byte held back make
    // the result a proper string. On a regular file the call fails, which is how a replaced link
    // is detected.
    char link[256] = {};
    ASSERT_GT(readlink((run.Dir() + "/kestrel.ini").c_str(), link, sizeof link - 1), 0) << "the link was replaced";
    EXPECT_STREQ(link, "settings/kestrel.ini");
    const std::string after = ReadFile(real);
    EXPECT_EQ(after.compare(0, 3, "\xEF\xBB\xBF"), 0) << after;  // the editor's mark kept
    EXPECT_NE(after.find("; the shop's settings\n"), std::string::npos) << after;
    EXPECT_NE(after.find("DbReceiveSize=1000\n"), std::string::npos) << after;  // the defaults were written back
    struct stat now {};
    ASSERT_EQ(stat(real.c_str(), &now), 0);
    // st_mode also holds the file type, so the mask keeps just the permission and special bits for
    // the comparison.
    EXPECT_EQ(now.st_mode & 07777, 0640u);
    EXPECT_EQ(now.st_uid, before.st_uid);
    EXPECT_EQ(now.st_gid, before.st_gid);
    // A new file that is renamed over the old one exists beside it for a moment, so the two must
    // have different inode numbers. An equal number would mean that the old file was opened and
    // overwritten, and a crash in between could leave half of it.
    EXPECT_NE(now.st_ino, before.st_ino) << "written in place, not replaced at once";
    // No temporary file is left behind.
    EXPECT_EQ(FilesIn(run.Dir() + "/settings"), std::vector<std::string>{"kestrel.ini"});
}

TEST(ServiceTest, LinesToTheJournalCarryTheirPriority)
{
    // Standard error is "the journal" when JOURNAL_STREAM names its device and inode.
    const auto journalOf = [](const std::string& path) {
        // The file that will capture standard error is created here, ahead of the start, because
        // its inode has to be known when the environment is built. The start must then open this
        // same file and not put another in its place.
        WriteFile(path, "");
        struct stat info {};
        stat(path.c_str(), &info);
        return "JOURNAL_STREAM=" + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    };
    // The empty group name holds the keys ahead of the first header. With logpath empty the log
    // goes to standard error, which is why the waits below look there.
    KestrelRun run({{"", {{"logpath", ""}}}, {"Socket", {{"AliveTimeout", "abc"}}}});
    run.env = {journalOf(run.Dir() + "/stderr.txt")};
    ASSERT_TRUE(run.StartForeground());
    ASSERT_TRUE(run.WaitForCount(KestrelRun::STDERR, "server-thread started", 3));
    SimDevice device(run.devicePort, "VX310");  // reads [Socket]: the warning
    ASSERT_TRUE(run.WaitForCount(KestrelRun::STDERR, "AliveTimeout", 1));
    EXPECT_EQ(run.Quit(), 0);
    std::istringstream lines(run.Stderr());
    size_t warnings = 0;
    for (std::string line; std::getline(lines, line);) {
        // The prefixes are syslog priorities: 6 is informational and 4 is a warning. A line with
        // no prefix fails too, so continuation or stray output cannot slip through.
        EXPECT_TRUE(line.compare(0, 3, "<6>") == 0 || line.compare(0, 3, "<4>") == 0) << line;
        warnings += line.compare(0, 3, "<4>") == 0;
        if (line.find("Warning: ") != std::string::npos) {
            EXPECT_EQ(line.compare(0, 3, "<4>"), 0) << line;
        }
    }
    // Together with the check in the loop this works in both directions: warnings carry <4>, and
    // nothing but the one expected warning does.
    EXPECT_EQ(warnings, 1u) << run.Stderr();

    // A fatal error, at the priority of one.
    KestrelRun fatal({{"ConnectManager", {{"allow", "10.0.0.300"}}}});
    fatal.env = {journalOf(fatal.Dir() + "/stderr.txt")};
    ASSERT_TRUE(fatal.StartForeground());
    EXPECT_EQ(fatal.WaitForExit(), 1);
    EXPECT_NE(fatal.Stderr().find("<2>Fatal Error: "), std::string::npos) << fatal.Stderr();

    // Elsewhere (the variable names another stream), no priorities.
    KestrelRun plain({{"", {{"logpath", ""}}}});
    // The variable is set but does not match the device and inode of the captured stream, so its
    // mere presence must not switch the prefixes on.
    plain.env = {"JOURNAL_STREAM=1:1"};
    ASSERT_TRUE(plain.StartForeground());
    ASSERT_TRUE(plain.WaitForCount(KestrelRun::STDERR, "server-thread started", 3));
    EXPECT_EQ(plain.Quit(), 0);
    EXPECT_EQ(plain.Stderr().find("<6>"), std::string::npos) << plain.Stderr();
}

TEST(ServiceTest, SettingsFromAConfigFileAreReadAndTheFileIsNeverWritten)
{
    for (const bool relative : {false, true}) {
        SCOPED_TRACE(relative ? "relative" : "absolute");
        KestrelRun run;
        const std::string file = run.Dir() + "/shop.ini";
        const std::string settings = "; the shop's settings, as configuration management wrote them\n" + run.Ini() +
                                     "[ControlServer]\nPrompt=shop> \n";
        WriteFile(file, settings);
        // Removed before the start, so a kestrel.ini found at the end could only have been created
        // by the program.
        ASSERT_EQ(unlink((run.Dir() + "/kestrel.ini").c_str()), 0);
        ASSERT_EQ(chmod(file.c_str(), 0444), 0);
        struct stat before {};
        ASSERT_EQ(stat(file.c_str(), &before), 0);
        run.args = {"--config", relative ? std::string("shop.ini") : file};
        ASSERT_TRUE(run.StartForeground());
        ASSERT_TRUE(run.WaitForLogCount("server-thread started", 3));
        // The name is reported in full even when it was given as a relative one. The line may come
        // out before the log file is in use, so standard error is accepted as well.
        EXPECT_TRUE(run.WaitForLog("cfgfile is  :  " + file) || run.Stderr().find("cfgfile is  :  " + file) != std::string::npos)
            << run.Stderr();
        SimDevice device(run.devicePort, "VX310");  // reads the [Socket] defaults a write-back would add
        ASSERT_TRUE(run.WaitForLog("Connected PC_Device type: VX310, ID: " + device.Id()));
        {
            TcpClient console(run.controlPort);
            EXPECT_FALSE(console.ReadUntil("shop> ").empty());  // its settings are the ones used
        }
        // Warnings name the file that was read ([ControlServer] is there twice).
        EXPECT_TRUE(run.WaitForLog("Warning: shop.ini line ")) << run.Log();
        EXPECT_EQ(run.Log().find("kestrel.ini line"), std::string::npos) << run.Log();
        // A regular stop is what triggers the write-back of kestrel.ini in the other tests, so
        // this is the moment when a file given with --config has to be left alone.
        kill(run.Pid(), SIGTERM);
        EXPECT_EQ(run.WaitForExit(), 0);
        EXPECT_NE(LastLine(run.Log()).find("Kestrel: finished"), std::string::npos);
        // Byte for byte as it was, not even touched; and no kestrel.ini beside it.
        EXPECT_EQ(ReadFile(file), settings);
        struct stat after {};
        ASSERT_EQ(stat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_mtime, before.st_mtime);
        // The write-back replaces a file by a new one, which would show here as a different inode
        // even if the content were the same.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_NE(access((run.Dir() + "/kestrel.ini").c_str(), F_OK), 0);
    }
    // A file that was named must be there, for the start and for the check.
    for (const char* check : {"", "--check-config"}) {
        KestrelRun missing;
        missing.args = {"--config", missing.Dir() + "/nowhere.ini"};
        if (*check)
            missing.args = {check, "--config", missing.Dir() + "/nowhere.ini"};
        ASSERT_TRUE(missing.StartForeground());
        EXPECT_EQ(missing.WaitForExit(), 1) << check;
        // The check and the start report on different streams, so both are searched for the one
        // message.
        EXPECT_NE((missing.Stdout() + missing.Stderr()).find("nowhere.ini cannot be read: No such file or directory"),
                  std::string::npos)
            << missing.Stdout() << missing.Stderr();
    }
}

TEST(ConfigCheckTest, DeviceNamesAndModelsThatCannotBeUsedAreNamed)
{
    KestrelRun run({}, false);
    WriteFile(run.Dir() + "/kestrel.ini",
              "[Devices]\n10.0.0.300=till-1\n10.0.1.5=bad!name\n10.0.1.6=till-2 By the exit\n"
              "[Models]\nMX 9=MX9000\nMX=,\nRT9=RT9000, rt9\n");
    run.args = {"--check-config"};
    ASSERT_EQ(run.Start(), 1);
    const std::string out = run.Stdout();
    const char* const expected[] = {
        "kestrel.ini: [Devices] 10.0.0.300 = 'till-1': not keyed by one IPv4 address; the name would not be used\n",
        "kestrel.ini: [Devices] 10.0.1.5 = 'bad!name': does not start with a name",
        "kestrel.ini: [Models] MX 9 = 'MX9000': not a model name",
        "kestrel.ini: [Models] MX = ',': holds no text to find in a reply; it would not be used\n",
    };
    for (const char* line : expected)
        EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;
    EXPECT_EQ(CountOf(out, "\n"), sizeof expected / sizeof *expected) << out;
}
