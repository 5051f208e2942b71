// Runs the real build/kestrel in a temporary directory of its own, as an
// installer would: a kestrel.ini with free loopback ports and the given keys,
// standard output and error captured to files, the log read back from
// pclog.txt. The test process is a child subreaper, so the detached daemon is
// its child and is reaped (or killed) when the run ends.
#pragma once

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <vector>

// group ("" for the root) -> key -> value, written as kestrel.ini.
using IniKeys = std::map<std::string, std::map<std::string, std::string>>;

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path; }

private:
    std::string path;
};

class KestrelRun {
public:
    // keys override and add to the defaults of a test run: loopback address,
    // free ports for the three servers.
    explicit KestrelRun(const IniKeys& keys = {}, bool writeIni = true);
    ~KestrelRun();
    KestrelRun(const KestrelRun&) = delete;
    KestrelRun& operator=(const KestrelRun&) = delete;

    // Starts the program; returns the exit status of the starting process
    // (it detaches and exits 0 at once), -1 when it did not end in time.
    int Start();
    // Waits for text to appear in pclog.txt (from byte offset from on).
    bool WaitForLog(const std::string& text, int ms = 5000, size_t from = 0) const;
    enum Output { LOG, STDOUT, STDERR };
    // Waits for text to appear count times in one of the program's outputs.
    bool WaitForCount(Output output, const std::string& text, size_t count, int ms = 5000) const;
    // Waits for text to appear count times in pclog.txt.
    bool WaitForLogCount(const std::string& text, size_t count, int ms = 5000) const
    {
        return WaitForCount(LOG, text, count, ms);
    }
    // Starts and waits for all three servers' started lines. At the first
    // start, a port this run chose that something else took before the
    // daemon could bind it is replaced and the daemon started again.
    bool StartAndWaitReady(int ms = 5000);
    // Asks for an orderly quit on the console; returns the daemon's exit status.
    int Quit(int ms = 5000);
    // Waits for the daemon to end; its exit status, or -1 on time-out.
    int WaitForExit(int ms = 5000);
    bool IsRunning();
    void Kill();

    std::string Log() const { return ReadFile(dir.Path() + "/pclog.txt"); }
    std::string Stdout() const { return ReadFile(dir.Path() + "/stdout.txt"); }
    std::string Stderr() const { return ReadFile(dir.Path() + "/stderr.txt"); }
    std::string Ini() const { return ReadFile(dir.Path() + "/kestrel.ini"); }
    // Sets these keys in the settings file (the others stay), e.g. before a reload.
    void SetKeys(const IniKeys& keys)
    {
        for (const auto& group : keys)
            for (const auto& key : group.second)
                ini[group.first][key.first] = key.second;
        WriteIni();
    }
    const std::string& Dir() const { return dir.Path(); }
    // The daemon's process ID (after Start), or -1.
    pid_t Pid() const { return daemon; }

    // The daemon's peak and current resident memory in KiB (VmHWM, VmRSS), 0 when unknown.
    long PeakRssKiB() const;
    long RssKiB() const;

    int controlPort;
    int dbPort;
    int devicePort;
    // When set before Start: the program's standard output instead of stdout.txt.
    int stdoutFd = -1;
    // Command-line arguments and extra environment ("NAME=value") of the program.
    std::vector<std::string> args;
    std::vector<std::string> env;
    // When set before Start: the program's descriptor limit (soft and hard).
    int descriptorLimit = 0;
    // When set before Start: the program runs in a network namespace of its
    // own (its loopback up), where no test can reach it but through its files
    // and signals; the start exits 122 where no namespace can be made.
    bool ownNetwork = false;
    // A run that exhausts the program's descriptors: UndefinedBehaviorSanitizer
    // then cannot test an object's memory (through a pipe it cannot open) and
    // reports its vptr as invalid ("<memory cannot be printed>"). Set before
    // Start: the run goes on past those reports, and they alone are let be.
    void AllowUncheckableCalls();
    bool uncheckableCallsAllowed = false;
    // Where the program is started, when not in Dir() (with --directory Dir()).
    std::string launchDir;
    // Starts the program in the foreground mode (--foreground and args): the
    // started process is the daemon. False when it could not be started.
    bool StartForeground();

private:
    pid_t FindDaemon();
    // Forks and runs the program in this run's directory.
    pid_t Launch(const std::vector<std::string>& arguments);
    // Fails the running test when the program's standard error holds a
    // sanitizer's report.
    void CheckSanitizerReports() const;

    void WriteIni() const;
    // Whether the ended daemon could not bind a port this run chose.
    bool LostChosenPort();

    TempDir dir;
    IniKeys ini;
    std::set<std::string> chosenPorts;  // groups whose port this run chose
    int launches = 0;
    pid_t daemon = -1;
    int daemonStatus = -1;
};

// The last non-empty line of text.
std::string LastLine(const std::string& text);
// How often needle occurs in text.
size_t CountOf(const std::string& text, const std::string& needle);
// A test failure when output (whose says what it is) holds a sanitizer's report.
void ExpectNoSanitizerReport(const std::string& output, const std::string& whose);
// The output without the reports of calls the sanitizer could not check for
// want of a descriptor (see AllowUncheckableCalls).
std::string WithoutUncheckableCalls(const std::string& output);
