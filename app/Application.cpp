#include "app/Application.h"

#include "app/Config.h"
#include "app/Log.h"
#include "control/Control.h"
#include "db/DBconnect.h"
#include "device/Connect.h"

#include <wx/fileconf.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/utils.h>

#include <climits>
#include <cstdio>
#include <unistd.h>

RK_Application::RK_Application()
    : logTarget(nullptr),
      config(nullptr),
      connectManager(nullptr),
      controlServer(nullptr),
      dbServer(nullptr),
      connectState(SERVER_NONE),
      controlState(SERVER_NONE),
      dbState(SERVER_NONE),
      consoleTarget(nullptr),
      connectManagerRetired(false)
{
}

RK_Application::~RK_Application()
{
    logFile.Close();
    delete consoleTarget;
}

std::string RK_Application::ConfigFilePath()
{
    // The working directory as the system gives its bytes.
    std::string cwd(PATH_MAX, '\0');
    if (!getcwd(&cwd[0], cwd.size()))
        cwd = ".";
    cwd.resize(cwd.find('\0') == std::string::npos ? cwd.size() : cwd.find('\0'));
    return cwd + "/kestrel.ini";
}

void RK_Application::Init()
{
    wxInitialize();
    // Until the log file is open the log goes to standard error, byte for byte.
    consoleTarget = NewByteLogTarget(stderr);
    wxLog::SetActiveTarget(consoleTarget);
    wxLog::SetRepetitionCounting(false);

    LogStatus("KESTRELGATE version 1.01");

    const std::string path = ConfigFilePath();
    LogStatus("cfgfile is  :  %s", path.c_str());
    config = NewConfigStore(path);
    wxConfigBase::DontCreateOnDemand();
    wxConfigBase::Set(config);
    config->SetRecordDefaults(true);

    OpenLog();
    LogStatus("Starting ...");
}

bool RK_Application::OpenLog()
{
    OpenLogFile(ReadConfigString(config, "/", "logpath", "pclog.txt"));
    return true;
}

bool RK_Application::OpenLogFile(const std::string& path)
{
    if (path.empty())
        return true;
    const wxString name = wxString::From8BitData(path.data(), path.size());
    if (!logFile.Open(name, "a")) {
        LogStatus("Failed to open logfile '%s', using stdout...", path.c_str());
        wxLog* const previous = wxLog::SetActiveTarget(NewByteLogTarget(stdout));
        if (previous == consoleTarget)
            consoleTarget = nullptr;
        delete previous;
        return true;
    }
    LogStatus("Opened logfile '%s', switching output to it...", path.c_str());
    logTarget = NewByteLogTarget(logFile.fp());
    wxLog::SetTimestamp("%a %x %X");
    wxLog::SetActiveTarget(logTarget);
    LogStatus("--starting log--");
    return true;
}

template <class Server>
Server* RK_Application::StartServer(const char* group, int defaultPort, wxSocketFlags initialFlags,
                                    const char* serverName)
{
    wxIPV4address address;
    wxSocketFlags flags = initialFlags;
    const int port = ReadConfigInt(config, group, "port", defaultPort);
    const std::string host = ReadConfigString(config, group, "address", "0.0.0.0");
    const bool reusePort = ReadConfigBool(config, group, "reuseport", true);
    address.Service(static_cast<unsigned short>(port & 0xFFFF));
    // An address the listener cannot take would silently mean every interface.
    if (host.empty() || !address.Hostname(wxString::From8BitData(host.data(), host.size()))) {
        const std::string line = std::string("address '") + host + "' in " + group +
                                 " cannot be used for a listener (key \"address\")";
        LogError("%s", line.c_str());
        throw S_Error(ERR_FATAL, 0, line);
    }
    if (reusePort)
        flags = wxSOCKET_REUSEADDR;  // replaces the initial flags
    return new Server(this, address, serverName, group, flags);
}

void RK_Application::StartControlServer()
{
    controlServer = StartServer<RK_Control>("/ControlServer/", 4700, wxSOCKET_NONE, "Control_Server");
    controlServer->Start();
}

void RK_Application::StartDBServer()
{
    dbServer = StartServer<RK_DBconnect>("/DBServer/", 4701, wxSOCKET_NOWAIT, "DB_Server");
    dbServer->Start();
}

void RK_Application::StartConnectManager()
{
    connectManager = StartServer<RK_Connect>("/ConnectManager/", 9101, wxSOCKET_NONE, "Connection_Manager");
    connectManager->Start();
}

void RK_Application::MainLoop()
{
    do {
        wxMilliSleep(300);
    } while (!controlServer->IsQuitRequested());
}

void RK_Application::Finish()
{
    if (connectManager) {
        // From here no delivery to devices starts, and none is still in progress.
        {
            std::unique_lock<std::shared_mutex> hold(connectGuard);
            connectManagerRetired = true;
        }
        connectManager->Shutdown();
    }
    if (dbServer)
        dbServer->Shutdown();
    if (controlServer)
        controlServer->Shutdown();

    if (config) {
        wxConfigBase::Set(nullptr);
        delete config;
        config = nullptr;
    }
    LogStatus("Kestrel: finished");
    // The dependency deletes the active target, whichever it is.
    if (wxLog::GetActiveTarget() == consoleTarget)
        consoleTarget = nullptr;
    wxUninitialize();
    logTarget = nullptr;
}

void Detach()
{
    const pid_t pid = fork();
    if (pid < 0)
        _exit(-1);
    if (pid > 0)
        _exit(0);
    setsid();
}
