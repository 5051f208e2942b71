/*
 * Turns the command line into RunOptions, then acts on two of them, the working directory and the
 * pid file. EnterDirectory belongs before TakePidFile, because a relative pid file path is
 * resolved in the current directory, and ReleasePidFile looks the same path up again. TakePidFile
 * leaves its locked descriptor in options.pidFileFd; WritePidFile and ReleasePidFile work on that
 * and do nothing while it is below 0.
 */
#include "app/CommandLine.h"

#include <wx/cmdline.h>
#include <wx/msgout.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

const char* const versionLine = "kestrel " KESTREL_VERSION;

namespace {

// Encodes wx's text in the C library's locale, the form in which chdir and open take a path that
// came in through argv.
std::string Bytes(const wxString& text)
{
    const wxCharBuffer bytes = text.mb_str(wxConvLibc);
    return std::string(bytes.data(), bytes.length());
}

}  // namespace

int ParseCommandLine(int argc, char** argv, RunOptions& options)
{
    static const wxCmdLineEntryDesc entries[] = {
        {wxCMD_LINE_SWITCH, "h", "help", "show this text and exit", wxCMD_LINE_VAL_NONE, wxCMD_LINE_OPTION_HELP},
        {wxCMD_LINE_SWITCH, "V", "version", "show the version and exit", wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_SWITCH, "n", "foreground",
         "service mode: stay in the foreground, stop in order on SIGTERM or SIGINT, reopen the log and reload "
         "the settings on SIGHUP, tell systemd when ready",
         wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_OPTION, "C", "directory", "work in this directory, as if started there (kestrel.ini, pclog.txt, relative paths)",
         wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_OPTION, "c", "config",
         "read the settings from this file and never write it (defaults stay in the program); without it, "
         "kestrel.ini in the working directory, written back at an orderly end",
         wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_OPTION, "P", "pidfile", "write the daemon's process ID to this file while it runs",
         wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_SWITCH, "t", "check-config",
         "check the settings file (kestrel.ini, or the --config file): one line per mistake (a value that is "
         "not valid, a group or key kestrel does not read or given twice, no file at all); exit 0 when there "
         "is none, 1 when there is",
         wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_SWITCH, nullptr, "defaults",
         "with --config: take a file that sets no setting (empty, or only comments) as meant, and run on the "
         "defaults; without it such a file is a mistake for the start and --check-config",
         wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_OPTION, nullptr, "print-settings",
         "print every key=value this settings file sets, under its [group], as kestrel reads the file (a byte "
         "order mark and CR line ends taken off, comments left out), and exit: 0, or 1 when it cannot be read",
         wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_SWITCH, nullptr, "settings-reference",
         "print every setting kestrel reads, with its default, what a reload does with it and its meaning, as a "
         "Markdown table, and exit",
         wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0},
    };
    wxCmdLineParser parser(entries, argc, argv);
    parser.SetLogo("kestrel: the console server for price-checker terminals.\n"
                   "With no options it detaches and runs as designed; stop it with \"quit\" on its console.");
    // Errors and usage are ours to print, on the right stream.
    wxMessageOutput* const previous = wxMessageOutput::Set(new wxMessageOutputStderr(stderr));
    // Parse(false) keeps wx from showing the usage itself. It gives -1 when help was asked for, 0
    // for a valid line and a positive number for a mistake, whose message goes to the stderr
    // output set above.
    const int result = parser.Parse(false);
    // Set returns the output it replaces, here the stderr one made above, so this line both puts
    // the earlier output back and frees the temporary one.
    delete wxMessageOutput::Set(previous);
    const std::string usage = Bytes(parser.GetUsageString());
    if (result == -1) {
        std::fputs(usage.c_str(), stdout);
        return 0;
    }
    if (result != 0) {
        std::fputs(usage.c_str(), stderr);
        return 2;
    }
    // Tested after the syntax, so --version beside an unknown option still ends with 2; options is
    // untouched up to here.
    if (parser.Found("version")) {
        std::printf("%s\n", versionLine);
        return 0;
    }
    wxString value;
    options.foreground = parser.Found("foreground");
    options.checkConfig = parser.Found("check-config");
    options.defaults = parser.Found("defaults");
    options.settingsReference = parser.Found("settings-reference");
    if (parser.Found("directory", &value)) {
        options.directory = Bytes(value);
        // An empty directory would pass in EnterDirectory as "not given", and kestrel would go on
        // in the directory it was started in.
        if (options.directory.empty()) {
            std::fprintf(stderr, "kestrel: --directory needs a directory, not an empty name\n%s", usage.c_str());
            return 2;
        }
    }
    if (parser.Found("print-settings", &value))
        options.printSettings = Bytes(value);
    if (parser.Found("pidfile", &value))
        options.pidFile = Bytes(value);
    if (parser.Found("config", &value)) {
        options.configFile = Bytes(value);
        if (options.configFile.empty()) {
            std::fprintf(stderr, "kestrel: --config needs a file, not an empty name\n%s", usage.c_str());
            return 2;
        }
    }
    return -1;
}

bool EnterDirectory(const RunOptions& options)
{
    if (options.directory.empty() || chdir(options.directory.c_str()) == 0)
        return true;
    std::fprintf(stderr, "kestrel: cannot work in %s: %s\n", options.directory.c_str(), std::strerror(errno));
    return false;
}

// The file is opened without O_TRUNC, so a kestrel that does not get the lock leaves the holder's
// number in place and can report it. O_NOFOLLOW refuses a symbolic link as the last part of the
// path; O_CLOEXEC keeps the descriptor, and the lock with it, out of programs started by exec,
// while a fork still shares both.
bool TakePidFile(RunOptions& options)
{
    if (options.pidFile.empty())
        return true;
    // One lock decides between kestrels started together: whoever holds it
    // runs. A file nobody holds is stale, whatever it names.
    const int fd = open(options.pidFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "kestrel: cannot use the pid file %s: %s; not starting\n", options.pidFile.c_str(),
                     std::strerror(errno));
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because pread and close may change errno.
        const int failure = errno;
        char text[32] = {};
        const ssize_t got = pread(fd, text, sizeof text - 1, 0);
        // The last byte of the zeroed buffer is never read into, so atol finds an end. An empty
        // file gives 0: the holder has the lock but has not written its ID yet.
        const long pid = got > 0 ? std::atol(text) : 0;
        close(fd);
        if (failure == EWOULDBLOCK && pid > 0)
            std::fprintf(stderr, "kestrel: %s names kestrel process %ld, which is running; not starting\n",
                         options.pidFile.c_str(), pid);
        else if (failure == EWOULDBLOCK)
            std::fprintf(stderr, "kestrel: %s is held by another kestrel, which is starting; not starting\n",
                         options.pidFile.c_str());
        else
            std::fprintf(stderr, "kestrel: cannot lock the pid file %s: %s; not starting\n", options.pidFile.c_str(),
                         std::strerror(failure));
        return false;
    }
    options.pidFileFd = fd;
    return true;
}

// getpid is asked at the time of the call, so this belongs after the detach: a forked process has
// another ID than its parent.
bool WritePidFile(const RunOptions& options, std::string& why)
{
    if (options.pidFileFd < 0)
        return true;
    const std::string text = std::to_string(static_cast<long>(getpid())) + "\n";
    // Without the truncation a longer old number would leave its tail: "678" written over "12345"
    // gives "678" and then a line "5".
    if (ftruncate(options.pidFileFd, 0) != 0 ||
        pwrite(options.pidFileFd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        why = std::strerror(errno);
        return false;
    }
    return true;
}

void ReleasePidFile(RunOptions& options)
{
    if (options.pidFileFd < 0)
        return;
    // Ours only while the name still leads to the file we hold.
    struct stat held {}, named {};
    // Device and inode together identify a file. lstat looks at the name itself, so a symbolic
    // link put in its place does not match.
    if (fstat(options.pidFileFd, &held) == 0 && lstat(options.pidFile.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        unlink(options.pidFile.c_str());
    // Closed after the unlink: the other way round, another kestrel could lock this file in
    // between and then lose its name.
    close(options.pidFileFd);
    options.pidFileFd = -1;
}
