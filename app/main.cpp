// kestrel: the console server daemon for price-checker terminals.
#include "app/Application.h"
#include "app/CommandLine.h"
#include "app/ConfigCheck.h"
#include "base/Error.h"

#include "base/Log.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <sstream>
#include <string>

namespace {

// --check-config: the findings on standard output, one a line; to the
// journal (a unit's ExecStartPre= or ExecReload=) each with its priority,
// an error when the file cannot be used.
bool CheckConfig(const RunOptions& options)
{
    const std::string path = RK_Application::ConfigFilePath(options);
    if (!IsJournalStream(stdout))
        return CheckConfigFile(path, !options.configFile.empty(), stdout, options.defaults);
    char* text = nullptr;
    size_t size = 0;
    FILE* findings = open_memstream(&text, &size);
    if (!findings)
        return CheckConfigFile(path, !options.configFile.empty(), stdout, options.defaults);
    const bool valid = CheckConfigFile(path, !options.configFile.empty(), findings, options.defaults);
    std::fclose(findings);
    std::istringstream lines(std::string(text, size));
    std::free(text);
    for (std::string line; std::getline(lines, line);)
        std::printf("<%d>%s\n", valid ? 4 : 3, line.c_str());
    return valid;
}

}  // namespace

int main(int argc, char** argv)
{
    // A log reader that goes away (kestrel | logger) costs log lines, never the process.
    signal(SIGPIPE, SIG_IGN);
    // A dozen threads (the I/O loops, the listeners, the metrics' workers)
    // allocate little each: a few shared heaps serve them, instead of one per
    // core that each keeps memory.
    mallopt(M_ARENA_MAX, 4);

    RunOptions options;
    const int parsed = ParseCommandLine(argc, argv, options);
    if (parsed >= 0)
        return parsed;  // help, version, or a command line that was not understood
    if (!EnterDirectory(options))
        return 1;
    if (options.settingsReference)
        return PrintSettingsReference(stdout) ? 0 : 1;
    if (!options.printSettings.empty())
        return PrintSettings(options.printSettings, stdout) ? 0 : 1;
    if (options.checkConfig)
        return CheckConfig(options) ? 0 : 1;
    if (!TakePidFile(options))
        return 1;

    RK_Application* application = nullptr;
    int starting = -1;  // detached: the starting process waits on it for the word
    try {
        application = new RK_Application(options);
        application->Init();
        if (!options.foreground)
            starting = Detach();
        application->StartControlServer();
        application->StartDBServer();
        application->StartConnectManager();
        application->StartMetrics();
        application->Ready();
        ReportStart(starting, true, "");
        application->MainLoop();
        application->Finish();
        delete application;
        return 0;
    } catch (S_Error& error) {
        error.SetOrigin("MAIN", "");
        error.Log();
        ReportStart(starting, false, error.Line());
        delete application;
        return -1;
    }
}
