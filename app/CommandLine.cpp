#include "app/CommandLine.h"

#include <wx/cmdline.h>
#include <wx/msgout.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

const char* const versionLine = "kestrel 1.01";

namespace {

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
         "service mode: stay in the foreground, stop in order on SIGTERM or SIGINT, reopen the log on SIGHUP, "
         "tell systemd when ready",
         wxCMD_LINE_VAL_NONE, 0},
        {wxCMD_LINE_OPTION, "C", "directory", "work in this directory, as if started there (kestrel.ini, pclog.txt, relative paths)",
         wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_OPTION, "P", "pidfile", "write the daemon's process ID to this file while it runs",
         wxCMD_LINE_VAL_STRING, 0},
        {wxCMD_LINE_SWITCH, "t", "check-config",
         "check kestrel.ini: one line per value that is not valid; exit 0 when all are, 1 when not", wxCMD_LINE_VAL_NONE,
         0},
        {wxCMD_LINE_NONE, nullptr, nullptr, nullptr, wxCMD_LINE_VAL_NONE, 0},
    };
    wxCmdLineParser parser(entries, argc, argv);
    parser.SetLogo("kestrel: the console server for price-checker terminals.\n"
                   "With no options it detaches and runs as designed; stop it with \"quit\" on its console.");
    // Errors and usage are ours to print, on the right stream.
    wxMessageOutput* const previous = wxMessageOutput::Set(new wxMessageOutputStderr(stderr));
    const int result = parser.Parse(false);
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
    if (parser.Found("version")) {
        std::printf("%s\n", versionLine);
        return 0;
    }
    wxString value;
    options.foreground = parser.Found("foreground");
    options.checkConfig = parser.Found("check-config");
    if (parser.Found("directory", &value))
        options.directory = Bytes(value);
    if (parser.Found("pidfile", &value))
        options.pidFile = Bytes(value);
    return -1;
}

bool EnterDirectory(const RunOptions& options)
{
    if (options.directory.empty() || chdir(options.directory.c_str()) == 0)
        return true;
    std::fprintf(stderr, "kestrel: cannot work in %s: %s\n", options.directory.c_str(), std::strerror(errno));
    return false;
}

bool CheckPidFile(const RunOptions& options)
{
    if (options.pidFile.empty())
        return true;
    std::ifstream in(options.pidFile);
    long pid = 0;
    if (!(in >> pid) || pid <= 0 || pid == getpid())
        return true;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name != "kestrel")
        return true;  // a stale file: the process is gone, or it is not ours
    std::fprintf(stderr, "kestrel: %s names kestrel process %ld, which is running; not starting\n",
                 options.pidFile.c_str(), pid);
    return false;
}
