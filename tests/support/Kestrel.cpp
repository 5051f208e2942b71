/*
 * Runs the program under test as a child process in a temporary directory and watches it through
 * its log, its output files and /proc. The constructor settles the ports and writes kestrel.ini;
 * Launch forks and executes the binary. StartForeground keeps that child as the daemon, while
 * Start waits for it to exit and has FindDaemon look for the detached process. WaitForExit reaps
 * the daemon and sets its pid to -1, which IsRunning and Kill go by. The destructor kills what
 * still runs, then searches its standard error for sanitizer reports.
 */
#include "tests/support/Kestrel.h"

#include "tests/support/Tcp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#ifndef KESTREL_BINARY
#error "KESTREL_BINARY must name the program under test"
#endif

namespace {

using Clock = std::chrono::steady_clock;

bool Before(Clock::time_point deadline)
{
    return Clock::now() < deadline;
}

// Every daemon a run of this process has claimed.
std::set<pid_t>& KnownDaemons()
{
    // Shared by the runs of this process, so that FindDaemon does not give one run an ended daemon
    // that another has already claimed.
    static std::set<pid_t> known;
    return known;
}

void Pause()
{
    // No descriptors to watch: this is a plain 5 ms sleep between two looks at a file or process.
    poll(nullptr, 0, 5);
}

}  // namespace

std::string ReadFile(const std::string& path)
{
    // A file that does not exist reads as an empty string, so the waiting loops may start before
    // the daemon has created it.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string LastLine(const std::string& text)
{
    // Trailing line breaks are skipped first: for "a\nb\n" end is 2 and begin is 1, which gives
    // "b". Text of nothing but line breaks gives an empty string.
    std::string::size_type end = text.find_last_not_of("\r\n");
    if (end == std::string::npos)
        return std::string();
    const std::string::size_type begin = text.rfind('\n', end);
    return text.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1) + 1);
}

size_t CountOf(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    // The search moves on by one character, so overlapping matches count: "aa" is found twice in
    // "aaa".
    for (std::string::size_type at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

TempDir::TempDir()
{
    const char* root = std::getenv("KESTREL_TEST_ROOT");
    std::string pattern = std::string(root && *root ? root : "/tmp") + "/run.XXXXXX";
    // mkdtemp replaces the X's in pattern itself, so it then holds the real name. On failure path
    // is empty, and the destructor removes nothing.
    path = mkdtemp(&pattern[0]) ? pattern : std::string();
}

TempDir::~TempDir()
{
    std::error_code ignored;
    if (!path.empty() && !std::getenv("KESTREL_KEEP_TEST_DIRS"))
        std::filesystem::remove_all(path, ignored);
}

namespace {

// The three listeners' groups, their names in the log, and the run's field for each port.
struct Listener {
    const char* group;
    const char* name;
    // A pointer to member, so one loop can set each listener's port through this->*listener.port.
    int KestrelRun::*port;
};
// StartAndWaitReady walks this table with a fixed count of 3 and an array of that size; a new
// entry needs both changed.
const Listener listeners[] = {
    {"ControlServer", "Control_Server", &KestrelRun::controlPort},
    {"DBServer", "DB_Server", &KestrelRun::dbPort},
    {"ConnectManager", "Connection_Manager", &KestrelRun::devicePort},
};

}  // namespace

KestrelRun::KestrelRun(const IniKeys& keys, bool writeIni)
    : controlPort(0), dbPort(0), devicePort(0), ini(keys)
{
    // Makes orphaned descendants children of this process. Without it a detached daemon would go
    // to another parent, and neither FindDaemon nor waitpid could reach it.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    for (const Listener& listener : listeners) {
        auto& group = ini[listener.group];
        if (!group.count("address"))
            group["address"] = "127.0.0.1";
        if (group.count("port")) {
            // Only the low 16 bits are kept here, so 70000 gives 4464, while the ini file still
            // gets the text the test wrote.
            this->*listener.port = std::atoi(group["port"].c_str()) & 0xFFFF;
        } else {
            this->*listener.port = FreeLoopbackPort();
            group["port"] = std::to_string(this->*listener.port);
            // Remembers that the port was picked here and not by the test: only such a port may be
            // exchanged after a failed bind.
            chosenPorts.insert(listener.group);
        }
    }
    // With no file written the run counts on these three fixed ports. Emptying chosenPorts keeps
    // StartAndWaitReady from trying again on others.
    if (!writeIni) {
        controlPort = 4700;
        dbPort = 4701;
        devicePort = 9101;
        chosenPorts.clear();
        return;
    }
    WriteIni();
}

void KestrelRun::WriteIni() const
{
    std::string text;
    // Keys without a group must come before the first heading, or they would be read as part of
    // the group above them.
    if (ini.count(""))
        for (const auto& key : ini.at(""))
            text += key.first + "=" + key.second + "\n";
    for (const auto& group : ini) {
        if (group.first.empty())
            continue;
        text += "[" + group.first + "]\n";
        for (const auto& key : group.second)
            text += key.first + "=" + key.second + "\n";
    }
    WriteFile(dir.Path() + "/kestrel.ini", text);
}

bool KestrelRun::LostChosenPort()
{
    // A daemon that could not bind has ended with the fatal line naming its listener.
    if (IsRunning())
        return false;
    // One listener on a port the test gave decides the answer: it is false even if a chosen port
    // was lost in the same start.
    const std::string err = Stderr();
    bool lost = false;
    for (const Listener& listener : listeners) {
        const std::string line = std::string("Fatal Error: in ") + listener.name + " (SocketServer): Fatal Error -  Creation of Server-Socket";
        if (err.find(line) == std::string::npos)
            continue;
        if (!chosenPorts.count(listener.group))
            return false;  // a port the test gave: its failure is the test's to see
        lost = true;
    }
    return lost;
}

KestrelRun::~KestrelRun()
{
    // Kill waits until the process is gone, so its standard error is complete when it is checked,
    // and the directory still exists at this point.
    Kill();
    CheckSanitizerReports();
}

void ExpectNoSanitizerReport(const std::string& output, const std::string& whose)
{
    for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                             "runtime error:", "SUMMARY: UndefinedBehaviorSanitizer"}) {
        // Each mark is reported at its first place only, with up to 4000 characters from there on.
        // ADD_FAILURE fails the test without ending it.
        const auto at = output.find(mark);
        if (at != std::string::npos)
            ADD_FAILURE() << whose << " holds a sanitizer report:\n" << output.substr(at, 4000);
    }
}

std::string WithoutUncheckableCalls(const std::string& output)
{
    std::string kept;
    size_t from = 0;
    // A report reaches from one "runtime error:" to the next. It is cut only if it holds both the
    // vptr note and the unprintable-memory mark: from the start of its line to the end of that
    // mark. So "a\n", such a report and "\nb" leave "a\n\nb". from is where the text not yet
    // copied begins; a report whose line starts before it is passed over.
    for (size_t at = output.find("runtime error:"); at != std::string::npos; at = output.find("runtime error:", at + 1)) {
        const size_t lineStart = output.rfind('\n', at) == std::string::npos ? 0 : output.rfind('\n', at) + 1;
        const size_t next = output.find("runtime error:", at + 1);
        const std::string report = output.substr(at, next == std::string::npos ? std::string::npos : next - at);
        const size_t mark = report.find("<memory cannot be printed>");
        if (report.find("note: object has invalid vptr") == std::string::npos || mark == std::string::npos ||
            lineStart < from)
            continue;
        kept += output.substr(from, lineStart - from);
        from = at + mark + std::string("<memory cannot be printed>").size();
    }
    return kept + output.substr(from);
}

void KestrelRun::AllowUncheckableCalls()
{
    uncheckableCallsAllowed = true;
    // halt_on_error=0 lets the daemon run on after a report. Launch hands env to the child, so
    // this must be called before the start it is meant for.
    env.push_back("UBSAN_OPTIONS=print_stacktrace=0:halt_on_error=0");
}

void KestrelRun::CheckSanitizerReports() const
{
    ExpectNoSanitizerReport(uncheckableCallsAllowed ? WithoutUncheckableCalls(Stderr()) : Stderr(),
                            "the daemon's standard error");
}

namespace {

long StatusField(pid_t pid, const char* field)
{
    if (pid <= 0)
        return 0;
    const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    // atol skips the blanks after the field's name and stops at the unit. The result is 0 when the
    // process is gone or the field is absent, as it is for one that has ended but is not reaped.
    const auto at = status.find(field);
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + std::strlen(field));
}

}  // namespace

long KestrelRun::PeakRssKiB() const
{
    return StatusField(daemon, "VmHWM:");
}

long KestrelRun::RssKiB() const
{
    return StatusField(daemon, "VmRSS:");
}

pid_t KestrelRun::Launch(const std::vector<std::string>& arguments)
{
    // The program binds the ports this process reserved for it.
    ReleaseHeldPorts();
    ++launches;
    // The parent returns with the child's pid, or -1 when fork failed. The child must leave
    // through execv or _exit, so that it never runs the test program's exit handlers or flushes
    // its buffers a second time.
    const pid_t child = fork();
    if (child != 0)
        return child;
    // The exit codes tell the failed step apart: 120 a directory, 121 the descriptor limit, 122
    // the network, 127 the exec. The output files have relative names, so this comes before they
    // are opened and launchDir after.
    if (chdir(dir.Path().c_str()) != 0)
        _exit(120);
    const int out = stdoutFd >= 0 ? stdoutFd : open("stdout.txt", O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int err = open("stderr.txt", O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (!launchDir.empty() && chdir(launchDir.c_str()) != 0)
        _exit(120);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out, 1);
    dup2(err, 2);
    // putenv keeps the pointer, not a copy; env lives on in the child's memory until execv.
    for (const std::string& entry : env)
        putenv(const_cast<char*>(entry.c_str()));
    if (ownNetwork) {
        // A network of its own, its loopback up: the designed ports are its own there.
        if (unshare(CLONE_NEWNET) != 0)
            _exit(122);
        const int any = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq loopback{};
        std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
        if (any < 0 || ioctl(any, SIOCGIFFLAGS, &loopback) != 0)
            _exit(122);
        // Added to the flags just read, so the interface keeps its others.
        loopback.ifr_flags |= IFF_UP;
        if (ioctl(any, SIOCSIFFLAGS, &loopback) != 0)
            _exit(122);
        close(any);
    }
    // Set after the setup's own descriptors are open, so a low limit cannot make that setup fail.
    // Soft and hard limit are the same, so an unprivileged program cannot raise it again.
    if (descriptorLimit > 0) {
        const rlimit limit{static_cast<rlim_t>(descriptorLimit), static_cast<rlim_t>(descriptorLimit)};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            _exit(121);
    }
    std::vector<char*> argv{const_cast<char*>("kestrel")};
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(KESTREL_BINARY, argv.data());
    _exit(127);
}

bool KestrelRun::StartForeground()
{
    std::vector<std::string> arguments{"--foreground"};
    arguments.insert(arguments.end(), args.begin(), args.end());
    // In the foreground the child is the daemon itself and needs no search. True means only that
    // the fork worked; a failed exec shows later as exit status 127.
    daemon = Launch(arguments);
    daemonStatus = -1;
    return daemon > 0;
}

int KestrelRun::Start()
{
    const pid_t starter = Launch(args);
    if (starter < 0)
        return -1;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    int status = 0;
    // 0 means the starter still runs. After 10 seconds it is killed and reaped, and the start
    // counts as failed.
    while (waitpid(starter, &status, WNOHANG) == 0) {
        if (!Before(deadline)) {
            kill(starter, SIGKILL);
            waitpid(starter, &status, 0);
            return -1;
        }
        Pause();
    }
    daemon = FindDaemon();
    daemonStatus = -1;
    // The starter's status, not the daemon's: a starter ended by signal 11 gives 139. The daemon's
    // pid may still be -1 after a 0 here, if FindDaemon did not find it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

pid_t KestrelRun::FindDaemon()
{
    // The detached process is reparented to us: our child whose working
    // directory is this run's.
    for (int attempt = 0; attempt < 200; ++attempt) {
        for (const ProcessInfo& process : Processes()) {
            // 200 rounds with a 5 ms pause give the daemon about a second to appear among this
            // process's children.
            if (process.parent != getpid())
                continue;
            if (process.state == 'Z' && process.name == "kestrel" && !KnownDaemons().count(process.pid)) {
                // Ended already (its working directory is gone with it): no other run claims it.
                KnownDaemons().insert(process.pid);
                return process.pid;
            }
            if (process.cwd == dir.Path()) {
                KnownDaemons().insert(process.pid);
                return process.pid;
            }
        }
        Pause();
    }
    return -1;
}

bool KestrelRun::WaitForLog(const std::string& text, int ms, size_t from) const
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    do {
        // from is an offset into the log, so a caller can pass over earlier text. The log is
        // looked at once even when ms is 0.
        const std::string log = Log();
        if (log.size() > from && log.find(text, from) != std::string::npos)
            return true;
        Pause();
    } while (Before(deadline));
    return false;
}

bool KestrelRun::WaitForCount(Output output, const std::string& text, size_t count, int ms) const
{
    const auto read = [&] { return output == LOG ? Log() : output == STDOUT ? Stdout() : Stderr(); };
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    do {
        if (CountOf(read(), text) >= count)
            return true;
        Pause();
    } while (Before(deadline));
    return false;
}

bool KestrelRun::StartAndWaitReady(int ms)
{
    // The log is appended to: a restart waits for its own lines, not the last run's.
    const bool first = launches == 0;
    // Counts each listener's ready line before the start: with one line left by an earlier run,
    // before is 1 and the wait ends at the second.
    for (int attempt = 1;; ++attempt) {
        const std::string log = Log();
        size_t before[3];
        for (int i = 0; i < 3; ++i)
            before[i] = CountOf(log, std::string("socketserver ") + listeners[i].name + " (port");
        if (Start() != 0)
            return false;
        // Each listener ready, or the daemon ended (its port taken before it could bind).
        bool ready = true;
        // Each listener gets the full ms for itself. The first one that is not ready ends the
        // loop, and a daemon that has ended cuts the wait short.
        for (int i = 0; i < 3 && ready; ++i) {
            const std::string line = std::string("socketserver ") + listeners[i].name + " (port";
            const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
            while (CountOf(Log(), line) <= before[i] && IsRunning() && Before(deadline))
                Pause();
            ready = CountOf(Log(), line) > before[i];  // (also when it wrote the line just before it ended)
        }
        if (ready)
            return true;
        // Something outside the tests bound one of the ports this run chose in
        // the moment between their release and the daemon's bind: the first
        // start moves to fresh ports, with the failed attempt's files set aside.
        if (!first || attempt >= 5 || !LostChosenPort())
            return false;
        // The output files are opened for appending: if they stayed, LostChosenPort would find
        // this attempt's fatal line again after the next one.
        const std::string aside = dir.Path() + "/attempt-" + std::to_string(attempt);
        mkdir(aside.c_str(), 0755);
        for (const char* file : {"pclog.txt", "stdout.txt", "stderr.txt"})
            rename((dir.Path() + "/" + file).c_str(), (aside + "/" + file).c_str());
        std::fprintf(stderr, "kestrel could not bind a port chosen for it (%s); starting it again on others\n",
                     aside.c_str());
        for (const Listener& listener : listeners) {
            if (!chosenPorts.count(listener.group))
                continue;
            // The field and the ini entry change together, as tests connect by the one and the
            // daemon binds by the other.
            this->*listener.port = FreeLoopbackPort();
            ini[listener.group]["port"] = std::to_string(this->*listener.port);
        }
        WriteIni();
    }
}

int KestrelRun::Quit(int ms)
{
    // The result is the daemon's exit status, or -1 when the console does not answer or the daemon
    // outlives ms.
    TcpClient console(controlPort);
    if (console.ReadExactly(6, ms).size() != 6)  // the option negotiation: the console serves us
        return -1;
    console.Send("quit\r\n");
    return WaitForExit(ms);
}

int KestrelRun::WaitForExit(int ms)
{
    // Once the daemon is reaped, further calls give the remembered status, or -1 if none was
    // recorded.
    if (daemon <= 0)
        return daemonStatus;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(daemon, &status, WNOHANG);
        if (done == daemon) {
            daemon = -1;
            daemonStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return daemonStatus;
        }
        // A negative result means there is no such child to wait for. With ms 0 the daemon is
        // checked once, without a pause, which is how IsRunning uses it.
        if (done < 0 || !Before(deadline))
            return -1;
        Pause();
    }
}

bool KestrelRun::IsRunning()
{
    if (daemon > 0)
        WaitForExit(0);  // reaps it if it has ended
    return daemon > 0;
}

void KestrelRun::Kill()
{
    if (daemon > 0) {
        kill(daemon, SIGKILL);
        // Blocks until the process is gone and reaps it. The status is not kept, so WaitForExit
        // then returns -1.
        waitpid(daemon, nullptr, 0);
        daemon = -1;
    }
}
