#include "app/Application.h"
#include "base/Mutex.h"

#include "base/Config.h"
#include "app/ConfigCheck.h"
#include "base/Log.h"
#include "app/Metrics.h"
#include "control/Control.h"
#include "db/DBconnect.h"
#include "device/Connect.h"
#include "web/WebConfig.h"

#include <wx/fileconf.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/utils.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>
#include <vector>

RK_Application::RK_Application(const RunOptions& options_)
    : options(options_),
      startedAt(static_cast<int64_t>(time(nullptr))),
      logTarget(nullptr),
      config(nullptr),
      connectManager(nullptr),
      controlServer(nullptr),
      dbServer(nullptr),
      connectState(SERVER_NONE),
      dbState(SERVER_NONE),
      consoleTarget(nullptr),
      connectManagerRetired(false)
{
}

RK_Application::~RK_Application()
{
    ReleasePidFile(options);  // (after a fatal start-up error; Finish has let go otherwise)
    if (signalFd >= 0)
        close(signalFd);
    logFile.Close();
    delete consoleTarget;
}

std::string RK_Application::ConfigFilePath(const RunOptions& options)
{
    if (!options.configFile.empty() && options.configFile[0] == '/')
        return options.configFile;
    // The working directory as the system gives its bytes.
    std::string cwd(PATH_MAX, '\0');
    if (!getcwd(&cwd[0], cwd.size()))
        cwd = ".";
    cwd.resize(cwd.find('\0') == std::string::npos ? cwd.size() : cwd.find('\0'));
    return cwd + "/" + (options.configFile.empty() ? std::string("kestrel.ini") : options.configFile);
}

namespace {

// The signals that would end the process by default, beside SIGTERM and
// SIGINT: they end it in order too, and are logged first.
const int otherEnding[] = {SIGQUIT, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGPWR, SIGPOLL};

const char* SignalName(int signal)
{
    switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    case SIGUSR1: return "SIGUSR1";
    case SIGQUIT: return "SIGQUIT";
    case SIGUSR2: return "SIGUSR2";
    case SIGALRM: return "SIGALRM";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGPWR: return "SIGPWR";
    case SIGPOLL: return "SIGPOLL";
    default: return "a signal";
    }
}

}  // namespace

void RK_Application::TakeSignals()
{
    // Blocked before any thread starts (and before the detach, whose child
    // keeps the mask and the descriptor), so every thread inherits the mask
    // and the signals wait for the main loop's signalfd, in every mode.
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1})
        sigaddset(&signals, signal);
    for (const int signal : otherEnding)
        sigaddset(&signals, signal);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signalFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
}

void RK_Application::RaiseDescriptorLimit()
{
    // Each device takes one descriptor, its socket (its bell has none): as
    // many devices as the hard limit allows.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) == 0)
        LogStatus("descriptor limit raised from %llu to %llu", static_cast<unsigned long long>(before),
                  static_cast<unsigned long long>(limit.rlim_max));
}

void RK_Application::Init()
{
    TakeSignals();
    wxInitialize();
    // Until the log file is open the log goes to standard error, byte for byte.
    consoleTarget = NewByteLogTarget(stderr);
    wxLog::SetActiveTarget(consoleTarget);
    wxLog::SetRepetitionCounting(false);

    LogStatus("KESTRELGATE version 1.01");

    const std::string path = ConfigFilePath(options);
    configPath = path;
    SetSettingsFileName(path);
    LogStatus("cfgfile is  :  %s", path.c_str());
    // One reading of the file: what is read is what is used and, for a
    // reload, what a later reading is held against.
    std::string why, bytes;
    if (!ReadConfigFile(path, !options.configFile.empty(), bytes, why)) {
        // Running on defaults the operator did not ask for is no way to start.
        const std::string line = "the configuration file " + path + " cannot be read: " + why;
        LogError("%s", line.c_str());
        if (OpenLogFile("pclog.txt") && logTarget)
            LogError("%s", line.c_str());
        throw S_Error(ERR_FATAL, 0, line);
    }
    if (!options.configFile.empty() && !options.defaults && SetsNoSetting(bytes)) {
        const std::string line = "the configuration file " + path + " " + noSettingLine;
        LogError("%s", line.c_str());
        throw S_Error(ERR_FATAL, 0, line);
    }
    appliedBytes = bytes;
    config = NewConfigStoreOf(bytes);
    wxConfigBase::DontCreateOnDemand();
    wxConfigBase::Set(config);
    config->SetRecordDefaults(true);
    // Every setting, read once; each service takes its part as it starts.
    settings = ReadSettings(config);
    shop.Set(settings.shopHours);

    OpenLog();
    for (const ConfigLineProblem& problem : ConfigLineProblems(bytes))
        LogWarning("%s line %d: %s", SettingsFileName().c_str(), problem.line, problem.what.c_str());
    RaiseDescriptorLimit();
    // Read now, while this is the only thread: the store is not for two at once.
    metricsReadable = ReadMetricsSettings(config, metricsSettings, metricsProblem);
    LogStatus("Starting ...");
}

bool RK_Application::OpenLog()
{
    settings.logPart.Taken();
    logPath = settings.logPath;
    OpenLogFile(logPath);
    return true;
}

void RK_Application::ReopenLog(const char* why)
{
    if (!logFile.IsOpened()) {
        LogStatus("%s: there is no log file to reopen", why);
        return;
    }
    // The new file takes the place of the old one under the same stream, so
    // no thread ever writes to a stream that is gone.
    const int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        LogError("%s: cannot reopen logfile '%s': %s; logging on to the old one", why, logPath.c_str(),
                 strerror(errno));
        return;
    }
    fflush(logFile.fp());
    dup2(fd, fileno(logFile.fp()));
    close(fd);
    LogStatus("%s: reopened logfile '%s'", why, logPath.c_str());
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

void RK_Application::ListenerAddress(const char* group, const ::ListenerSettings& listener,
                                     wxSocketFlags initialFlags, wxIPV4address& address, wxSocketFlags& flags)
{
    flags = initialFlags;
    const std::string& host = listener.address;
    const bool reusePort = listener.reusePort;
    address.Service(static_cast<unsigned short>(listener.port & 0xFFFF));
    // An address the listener cannot take would silently mean every interface.
    if (!UsableListenerAddress(host) || !address.Hostname(wxString::From8BitData(host.data(), host.size()))) {
        const std::string line = std::string("address '") + host + "' in " + group +
                                 " cannot be used for a listener (key \"address\")";
        LogError("%s", line.c_str());
        throw S_Error(ERR_FATAL, 0, line);
    }
    if (reusePort)
        flags = wxSOCKET_REUSEADDR;  // replaces the initial flags
}

void RK_Application::StartControlServer()
{
    wxIPV4address address;
    wxSocketFlags flags;
    settings.controlPart.Taken();
    ListenerAddress("/ControlServer/", settings.control, wxSOCKET_NONE, address, flags);
    // The database link exists only from the next step on: the console asks for it when it is used.
    controlServer = new RK_Control(&database, &devices, counters, startedAt, address, "Control_Server",
                                   "/ControlServer/", flags, settings.console, settings.control.allow);
    controlServer->SetReloader([this](bool force) { return RequestReload(force); });
    controlServer->SetPriceDatabase(&bridgeWatch);
    controlServer->SetShopHours(&shop);
    controlServer->SetKeepAlive(settings.control.keepAliveIdle, settings.control.keepAliveInterval,
                                settings.control.keepAliveProbes);
    controlServer->Start();
}

void RK_Application::StartDBServer()
{
    wxIPV4address address;
    wxSocketFlags flags;
    settings.dbPart.Taken();
    ListenerAddress("/DBServer/", settings.db, wxSOCKET_NOWAIT, address, flags);
    dbServer = new RK_DBconnect(dbState, counters, &devices, address, "DB_Server", "/DBServer/", flags,
                                settings.dbLink, settings.tags, settings.db.allow, &Loops());
    database.Set(dbServer);
    dbServer->SetKeepAlive(settings.db.keepAliveIdle, settings.db.keepAliveInterval, settings.db.keepAliveProbes);
    dbServer->Start();
    bridgeWatch.SetUrl(settings.dbLink.bridgeStatusUrl, settings.dbLink.bridgeStatusCa,
                       settings.dbLink.bridgeStatusPasswordFile);
}

void RK_Application::StartConnectManager()
{
    wxIPV4address address;
    wxSocketFlags flags;
    settings.devicesPart.Taken();
    ListenerAddress("/ConnectManager/", settings.devices, wxSOCKET_NONE, address, flags);
    connectManager = new RK_Connect(connectState, counters, dbServer, address, "Connection_Manager",
                                    "/ConnectManager/", flags, settings.device, settings.devicePart,
                                    settings.devices.allow, &Loops());
    connectManager->Start();
}

IoLoops& RK_Application::Loops()
{
    // A failure to start them shows where each connection is started. The
    // devices gather on the loop that carries the database link while the
    // load is light and spread over the others in a burst.
    if (ioLoops.Count() == 0)
        ioLoops.Start(IoLoops::DefaultCount(), true);
    return ioLoops;
}

void RK_Application::SetDBServer(RK_DBconnect* server)
{
    dbServer = server;
    database.Set(server);
}

void RK_Application::GuardedDevices::DeliverBatch(std::vector<RoutedText>&& batch)
{
    application.WithConnectManager([&](RK_Connect& manager) { manager.Route(std::move(batch)); });
}

std::vector<DeviceSide::DeviceInfo> RK_Application::GuardedDevices::ListDevices()
{
    std::vector<DeviceInfo> list;
    application.WithConnectManager([&](RK_Connect& manager) { list = manager.ListDevices(); });
    return list;
}

std::vector<DeviceSide::NamedStatus> RK_Application::GuardedDevices::ListNamed()
{
    std::vector<NamedStatus> list;
    application.WithConnectManager([&](RK_Connect& manager) { list = manager.ListNamed(); });
    return list;
}

bool RK_Application::GuardedDevices::SendToDevice(const std::string& id, const std::string& text)
{
    // Only to an identified device, as the console lists them.
    bool sent = false;
    application.WithConnectManager([&](RK_Connect& manager) {
        for (const DeviceInfo& device : manager.ListDevices())
            if (device.id == id)
                sent = manager.SendToId(id, text);
    });
    return sent;
}

size_t RK_Application::GuardedDevices::SendToAllDevices(const std::string& text)
{
    size_t count = 0;
    application.WithConnectManager([&](RK_Connect& manager) {
        count = manager.ListDevices().size();
        if (!manager.SendToAll(text))
            count = 0;
    });
    return count;
}

bool RK_Application::GuardedDevices::DisconnectDevice(const std::string& id)
{
    bool done = false;
    application.WithConnectManager([&](RK_Connect& manager) { done = manager.Disconnect(id); });
    return done;
}

bool RK_Application::LaterDatabase::IsConnected() const
{
    const DatabaseLink* const made = link.load();
    return made && made->IsConnected();
}

DatabaseLink::Offer RK_Application::LaterDatabase::OfferRequest(const std::string& code, const std::string& id,
                                                                const std::string& typeName, const std::string& name,
                                                                uint64_t connection)
{
    DatabaseLink* const made = link.load();
    return made ? made->OfferRequest(code, id, typeName, name, connection) : OFFER_CLOSED;
}

void RK_Application::LaterDatabase::Withdraw(uint64_t connection)
{
    if (DatabaseLink* const made = link.load())
        made->Withdraw(connection);
}

std::chrono::milliseconds RK_Application::LaterDatabase::RequestWaitLimit() const
{
    const DatabaseLink* const made = link.load();
    return made ? made->RequestWaitLimit() : std::chrono::milliseconds(0);
}

uint32_t RK_Application::LaterDatabase::GetConnectionNumber() const
{
    const DatabaseLink* const made = link.load();
    return made ? made->GetConnectionNumber() : 0;
}

int64_t RK_Application::LaterDatabase::ConnectedSince() const
{
    const DatabaseLink* const made = link.load();
    return made ? made->ConnectedSince() : 0;
}

int64_t RK_Application::LaterDatabase::GoneSince() const
{
    const DatabaseLink* const made = link.load();
    return made ? made->GoneSince() : 0;
}

void RK_Application::StartMetrics()
{
    const MetricsSettings& wanted = metricsSettings;
    if (!metricsReadable) {
        const std::string line = metricsProblem + "; not starting";
        LogError("%s", line.c_str());
        throw S_Error(ERR_FATAL, 0, line);
    }
    if (wanted.port == 0)
        return;
    std::string error;
    MetricsSources sources;
    sources.counters = &counters;
    sources.database = &database;
    sources.devices = &devices;
    sources.priceDatabase = &bridgeWatch;
    sources.shop = &shop;
    sources.startedAt = startedAt;
    sources.runbooks = wanted.runbookUrl;
    if (sources.runbooks.empty()) {
        char name[256] = {};
        gethostname(name, sizeof name - 1);
        sources.runbooks = std::string(wanted.web.tls ? "https://" : "http://") + name + ":" +
                           std::to_string(wanted.port) + "/runbooks";
    }
    for (const ConfiguredModel& model : *settings.device.models)
        sources.models.push_back(model.name);
    sources.console = [this](std::string& client, int64_t& since) {
        return controlServer && controlServer->ServedClient(client, since);
    };
    sources.refusals = [this] {
        std::vector<std::pair<std::string, uint64_t>> refused;
        const S_SocketServer* const listeners[] = {controlServer, dbServer, connectManager};
        for (const S_SocketServer* listener : listeners)
            if (listener)
                refused.emplace_back(listener->GetName(), listener->RefusedCount());
        return refused;
    };
    metrics.reset(RK_Metrics::Start(sources, wanted, error));
    if (!metrics) {
        const std::string line = "metrics on " + wanted.host + ":" + std::to_string(wanted.port) +
                                 " (group [Metrics]) cannot start: " + error;
        LogError("%s", line.c_str());
        throw S_Error(ERR_FATAL, 0, line);
    }
    LogStatus("metrics: %s://%s:%d/metrics", wanted.web.tls ? "https" : "http", wanted.host.c_str(), wanted.port);
}

void RK_Application::Ready()
{
    std::string why;
    if (!WritePidFile(options, why)) {
        const std::string line = "cannot write the pid file '" + options.pidFile + "': " + why;
        LogError("%s", line.c_str());
        if (options.foreground)  // a service manager that reads it would lose the daemon
            throw S_Error(ERR_FATAL, 0, line);
    }
    if (options.foreground)
        sd_notify(0, "READY=1");
}

void RK_Application::MainLoop()
{
    // Sleeps until the console's "quit" rings its bell (or, in the
    // foreground mode, a signal arrives).
    for (;;) {
        pollfd waits[3] = {{controlServer->QuitBell().Fd(), POLLIN, 0}, {signalFd, POLLIN, 0},
                           {reloadBell.Fd(), POLLIN, 0}};
        if (poll(waits, 3, -1) < 0 && errno != EINTR)
            wxMilliSleep(300);  // cannot wait on the bell: look now and then
        // Every signal that waits is taken first: a stop is carried out before
        // any reload, and the SIGHUPs that piled up are one reload.
        bool hangups = false;
        bool reopen = false;
        int stopSignal = 0;
        signalfd_siginfo info{};
        while (signalFd >= 0 && read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo == SIGHUP)
                hangups = true;
            else if (info.ssi_signo == SIGUSR1)
                reopen = true;
            else if (stopSignal == 0)
                stopSignal = static_cast<int>(info.ssi_signo);
        }
        if (stopSignal != 0) {
            LogStatus("%s: stopping", SignalName(stopSignal));
            AnswerWaitingReload("reload: not done, kestrel is stopping\r\n");
            return;
        }
        if (controlServer->IsQuitRequested()) {
            AnswerWaitingReload("reload: not done, kestrel is stopping\r\n");
            return;
        }
        // SIGUSR1 (logrotate's) only reopens the log; SIGHUP reopens it and reloads.
        if (hangups || reopen)
            ReopenLog(hangups ? "SIGHUP" : "SIGUSR1");
        if (hangups)
            Reload(false);
        if (waits[2].revents) {
            reloadBell.Clear();
            bool wanted = false;
            bool force = false;
            {
                MutexLock hold(reloadLock);
                wanted = reloadWanted;
                force = reloadForced;
                reloadWanted = reloadForced = false;
                reloadRunning = wanted;
            }
            if (wanted) {
                const std::string reply = Reload(force);
                MutexLock hold(reloadLock);
                reloadReply = reply;
                reloadRunning = false;
                ++reloadsDone;
                reloadDone.notify_all();
            }
        }
    }
}

void RK_Application::AnswerWaitingReload(const std::string& reply)
{
    MutexLock hold(reloadLock);
    if (!reloadWanted)
        return;
    reloadWanted = reloadForced = false;
    reloadReply = reply;
    ++reloadsDone;
    reloadDone.notify_all();
}

std::string RK_Application::RequestReload(bool force)
{
    MutexLock hold(reloadLock);
    const uint64_t before = reloadsDone;
    reloadWanted = true;
    reloadForced = reloadForced || force;
    reloadBell.Ring();
    const auto done = [&]() REQUIRES(reloadLock) { return reloadsDone != before; };
    // The main thread takes it up between its waits; once it has, the reply
    // is waited for however long the reload takes (a large [Devices]).
    if (!reloadDone.wait_for(hold.Native(), std::chrono::seconds(10), [&]() REQUIRES(reloadLock) { return done() || reloadRunning; }))
        return "reload: the main thread did not take it up within 10 s\r\n";
    reloadDone.wait(hold.Native(), done);
    return reloadReply;
}

namespace {

std::string ChangesSummary(const SettingChanges& changes)
{
    if (!changes.Any())
        return "reload: nothing changed";
    return "reload: " + std::to_string(changes.applied.size()) + " applied, " + std::to_string(changes.restart.size()) +
           " at the next start";
}

}  // namespace

std::string RK_Application::Reload(bool force)
{
    const auto refused = [](const std::string& first, const std::string& lines) {
        std::string reply = first + "\r\n";
        LogWarning("%s", first.c_str());
        std::istringstream each(lines);
        for (std::string line; std::getline(each, line);) {
            LogWarning("reload refused: %s", line.c_str());
            reply += line + "\r\n";
        }
        return reply;
    };
    // The file is read once: the check, the comparison and the settings
    // applied are all of this one reading.
    std::string bytes, why;
    if (!ReadSettingsFile(configPath, bytes, why))
        return refused("reload refused: the settings file cannot be read; nothing changed",
                       configPath + ": " + why + "\n");
    const std::string label = configPath.substr(configPath.find_last_of('/') + 1);
    std::string problems;
    if (!CheckConfigBytes(bytes, label, problems, &appliedBytes))
        return refused("reload refused: the settings file has mistakes; nothing changed", problems);
    // A file that lost what the running settings came from is most likely
    // being written (an editor saving in place) or was emptied by mistake:
    // applying it would take allow lists and names away. Only a forced
    // reload applies it.
    const std::vector<std::string> lost = SettingsLost(appliedBytes, bytes);
    if (!force && !lost.empty()) {
        std::string lines;
        for (const std::string& line : lost)
            lines += label + ": " + line + "\n";
        lines += "(\"reload force\" applies the file as it is)\n";
        return refused("reload refused: the settings file lost what the running settings have; nothing changed",
                       lines);
    }
    std::unique_ptr<wxFileConfig> store(NewConfigStoreOf(bytes));
    // Read as at a start, but nothing noted for the write-back nor warned about:
    // the file passed the check.
    const Settings fresh = ReadSettings(store.get());
    MetricsSettings metricsFresh;
    std::string metricsWhy;
    ReadMetricsSettings(store.get(), metricsFresh, metricsWhy);

    // A web configuration that lost the listener's login, its client
    // certificates' check or its TLS most likely lost them by mistake: only
    // a forced reload applies it (and a start).
    const std::vector<std::string> weaker =
        metricsFresh.webConfigPath.empty() && metricsSettings.webConfigPath.empty()
            ? std::vector<std::string>()
            : WebConfigLosses(metricsSettings.web, metricsFresh.web);
    if (!force && !weaker.empty()) {
        std::string lines;
        for (const std::string& loss : weaker)
            lines += "[Metrics] WebConfig: the metrics listener would lose " + loss + "\n";
        lines += "(\"reload force\" applies it)\n";
        return refused("reload refused: the web configuration takes protection away; nothing changed", lines);
    }

    const bool idleChanged = !(*settings.device.idleMessages == *fresh.device.idleMessages);
    // Every key of the table: what a reload applies is taken into the
    // running settings, the rest is named as needing a restart.
    SettingChanges changes = TakeChangedSettings(settings, fresh);
    // The web configuration's users, headers and certificates are applied;
    // turning TLS on or off changes the listener, which only a start does.
    const bool webApplies = metricsSettings.webConfigPath == metricsFresh.webConfigPath &&
                            metricsSettings.web.tls == metricsFresh.web.tls;
    if (!metricsSettings.webConfigPath.empty() && webApplies && metricsSettings.webFiles != metricsFresh.webFiles)
        changes.applied.push_back("[Metrics] WebConfig " + metricsFresh.webConfigPath + ": changed");
    else if (!webApplies && metricsSettings.webConfigPath == metricsFresh.webConfigPath)
        changes.restart.push_back(std::string("[Metrics] WebConfig TLS ") + (metricsSettings.web.tls ? "1" : "0") +
                                  " -> " + (metricsFresh.web.tls ? "1" : "0") + ": needs a restart");

    shop.Set(settings.shopHours);
    std::string bad;
    if (controlServer) {
        controlServer->SetConsole(settings.console);
        controlServer->SetAllow(settings.control.allow, bad);
        controlServer->SetKeepAlive(settings.control.keepAliveIdle, settings.control.keepAliveInterval,
                                    settings.control.keepAliveProbes);
    }
    if (dbServer) {
        dbServer->SetLink(settings.dbLink);
        dbServer->SetAllow(settings.db.allow, bad);
        dbServer->SetKeepAlive(settings.db.keepAliveIdle, settings.db.keepAliveInterval, settings.db.keepAliveProbes);
        dbServer->CloseRefusedPeer();
        bridgeWatch.SetUrl(settings.dbLink.bridgeStatusUrl, settings.dbLink.bridgeStatusCa,
                           settings.dbLink.bridgeStatusPasswordFile);
    }
    WithConnectManager([&](RK_Connect& manager) { manager.Reload(settings.device, settings.devices.allow); });
    if (idleChanged)
        counters.idleTexts.Restart();  // what the displays show changes: each message's next run is logged
    if (metricsSettings.hosts != metricsFresh.hosts) {
        if (metrics)
            metrics->SetHosts(metricsFresh.hosts);
        metricsSettings.hosts = metricsFresh.hosts;
    }
    if (metrics && webApplies && metricsSettings.webFiles != metricsFresh.webFiles &&
        metrics->SetWebConfig(metricsFresh.web)) {
        metricsSettings.web = metricsFresh.web;
        metricsSettings.webFiles = metricsFresh.webFiles;
    }
    appliedBytes = bytes;

    std::string reply;
    if (force && !lost.empty())
        reply += "reload forced: " + std::to_string(lost.size()) + " settings the file lost are taken as gone\r\n";
    std::vector<std::string> lines = changes.applied;
    lines.insert(lines.end(), changes.restart.begin(), changes.restart.end());
    for (const std::string& line : lines) {
        LogStatus("reload: %s", line.c_str());
        reply += line + "\r\n";
    }
    LogStatus("%s", ChangesSummary(changes).c_str());
    // The console client that asked may itself be outside its new list: closed after the reply.
    if (controlServer)
        controlServer->CloseRefusedPeer();
    return reply + ChangesSummary(changes) + "\r\n";
}

void RK_Application::RetireConnectManager()
{
    // From here no delivery to devices starts, and none is still in progress.
    WriterLock hold(connectGuard);
    connectManagerRetired = true;
}

void RK_Application::Finish()
{
    if (options.foreground)
        sd_notify(0, "STOPPING=1");
    metrics.reset();  // no scrape reads the servers from here on
    bridgeWatch.Stop();
    if (connectManager) {
        RetireConnectManager();
        connectManager->Shutdown();
    }
    if (dbServer) {
        database.Set(nullptr);  // the console, which stops last, no longer reaches it
        dbServer->Shutdown();
    }
    ioLoops.Stop();  // no connection is left on them
    if (controlServer)
        controlServer->Shutdown();

    if (config) {
        wxConfigBase::Set(nullptr);
        delete config;
        config = nullptr;
        if (options.configFile.empty())  // a --config file is the administrator's: never written
            WriteBackDefaults(configPath);
    }
    ReleasePidFile(options);
    LogStatus("Kestrel: finished");
    // The dependency deletes the active target, whichever it is.
    if (wxLog::GetActiveTarget() == consoleTarget)
        consoleTarget = nullptr;
    wxUninitialize();
    logTarget = nullptr;
}

int Detach()
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        _exit(1);
    const pid_t pid = fork();
    if (pid < 0)
        _exit(1);
    if (pid > 0) {
        close(report[1]);
        std::string said;
        char bytes[512];
        for (ssize_t got; (got = read(report[0], bytes, sizeof bytes)) != 0;) {
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                break;
            said.append(bytes, static_cast<size_t>(got));
        }
        if (said == "ready\n")
            _exit(0);
        if (said.compare(0, 8, "failed: ") == 0)
            std::fprintf(stderr, "kestrel: %s", said.c_str() + 8);
        else
            std::fprintf(stderr, "kestrel: the daemon ended before it was ready (its log may say why)\n");
        _exit(1);
    }
    close(report[0]);
    setsid();
    return report[1];
}

void ReportStart(int& fd, bool ready, const std::string& why)
{
    if (fd < 0)
        return;
    const std::string said = ready ? std::string("ready\n") : "failed: " + why + "\n";
    if (write(fd, said.data(), said.size()) < 0) {
        // The starting process has gone: nobody waits for the word.
    }
    close(fd);
    fd = -1;
}
