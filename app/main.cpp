// kestrel: the console server daemon for price-checker terminals.
#include "app/Application.h"
#include "app/Error.h"

int main()
{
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
