// kestrel: the console server daemon for price-checker terminals.
#include "app/Application.h"
#include "app/Error.h"

#include <csignal>

int main()
{
    // A log reader that goes away (kestrel | logger) costs log lines, never the process.
    signal(SIGPIPE, SIG_IGN);
    RK_Application* application = nullptr;
    try {
        application = new RK_Application;
        application->Init();
        Detach();
        application->StartControlServer();
        application->StartDBServer();
        application->StartConnectManager();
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
