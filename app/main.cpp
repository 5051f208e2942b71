// kestrel: the console server daemon for price-checker terminals.
#include "app/Application.h"
#include "app/CommandLine.h"
#include "app/ConfigCheck.h"
#include "base/Error.h"

#include <csignal>
#include <cstdio>
#include <malloc.h>

int main(int argc, char** argv)
{
    // A log reader that goes away (kestrel | logger) costs log lines, never the process.
    signal(SIGPIPE, SIG_IGN);
    // Thousands of connection threads allocate little each: a few shared
    // heaps serve them, instead of one per core that each keeps memory.
    mallopt(M_ARENA_MAX, 4);

    RunOptions options;
    const int parsed = ParseCommandLine(argc, argv, options);
    if (parsed >= 0)
        return parsed;  // help, version, or a command line that was not understood
    if (!EnterDirectory(options))
        return 1;
    if (options.checkConfig)
        return CheckConfigFile(RK_Application::ConfigFilePath(options), !options.configFile.empty(), stdout) ? 0 : 1;
    if (!TakePidFile(options))
        return 1;

    RK_Application* application = nullptr;
    try {
        application = new RK_Application(options);
        application->Init();
        if (!options.foreground)
            Detach();
        application->StartControlServer();
        application->StartDBServer();
        application->StartConnectManager();
        application->StartMetrics();
        application->Ready();
        application->MainLoop();
        application->Finish();
        delete application;
        return 0;
    } catch (S_Error& error) {
        error.SetOrigin("MAIN", "");
        error.Log();
        delete application;
        return -1;
    }
}
