// RK_Application: the composition root, the object that owns everything of
// one run. It alone builds the services and wires them to each other
// through the narrow interfaces of links/: the devices get the database link
// (DatabaseLink, which RK_DBconnect is); the database link and the console
// get the devices (DeviceSide, which reaches the Connection manager only
// while it serves); all add to one set of counters.
//
// Threads: the main thread runs Init, the server start-up, MainLoop and
// Finish. The server threads write their state words (owned here, so they
// outlive the servers); each is a 32-bit atomic, and readers only test it
// for SERVER_ACTIVE before they use the server behind it.
#pragma once

#include "app/CommandLine.h"
#include "base/Mutex.h"
#include "app/MetricsSettings.h"
#include "app/ShopClock.h"
#include "base/Counters.h"
#include "base/Error.h"
#include "base/ServerState.h"
#include "base/Settings.h"
#include "db/BridgeWatch.h"
#include "links/DatabaseLink.h"
#include "links/DeviceSide.h"
#include "net/IoLoop.h"
#include "net/SocketIo.h"

#include <wx/ffile.h>
#include <wx/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string>

class wxLog;
class wxFileConfig;
class RK_Connect;
class RK_Control;
class RK_DBconnect;

class RK_Metrics;

class RK_Application {
public:
    explicit RK_Application(const RunOptions& options = RunOptions());
    ~RK_Application();
    RK_Application(const RK_Application&) = delete;
    RK_Application& operator=(const RK_Application&) = delete;

    // Main thread: start the dependency, banner, configuration store, log.
    void Init();
    // Main thread: stop the servers (Connection manager, DB server, Control
    // server), delete the store (writing it back), last line, clean-up.
    void Finish();

    // Main thread, during Init.
    bool OpenLog();
    bool OpenLogFile(const std::string& path);

    // Main thread, after Detach, in this order.
    void StartControlServer();
    void StartDBServer();
    void StartConnectManager();
    // Main thread, after the servers: serves the metrics when "/Metrics/port" is set.
    void StartMetrics();

    // Main thread, once all three servers are started: writes the pid file
    // and, in the foreground mode, tells systemd that kestrel is ready.
    void Ready();
    // Main thread: returns once the Control server has been asked to quit,
    // or on SIGTERM, SIGINT or another signal that would end the process
    // (logged); SIGHUP reopens the log and reloads, SIGUSR1 only reopens it.
    void MainLoop();
    // Main thread: the log file at "logpath" is opened anew (after logrotate
    // moved it away); every thread's lines go to the new file from here on.
    void ReopenLog(const char* why);
    // Main thread: reads the settings file again and hands what changed to
    // the running services; a change that needs a restart is only told. A
    // file with a mistake changes nothing. The reply: one line per change
    // and a last line; "reload refused" first when nothing changed for a mistake.
    // A file that lost groups, keys or values the running settings came
    // from (or is empty) is refused unless force: most likely it is being
    // written, and applying it would take allow lists away.
    std::string Reload(bool force);
    // Any thread (the console's "reload"): Reload on the main thread, which
    // runs it between its waits; the reply, or why there is none.
    std::string RequestReload(bool force);

    RK_Connect* GetConnectManager() const { return connectManager; }
    RK_Control* GetControlServer() const { return controlServer; }
    RK_DBconnect* GetDBServer() const { return dbServer; }

    // Any thread.
    int32_t GetConnectState() const { return connectState.load(); }
    int32_t GetDBState() const { return dbState.load(); }
    void SetConnectState(int32_t state) { connectState.store(state); }
    // The state words the Connection manager and the DB server publish in.
    StateWord& ConnectStateWord() { return connectState; }
    StateWord& DBStateWord() { return dbState; }
    // The devices as the database link and the console reach them: only
    // while the Connection manager is active, never while it is being stopped.
    DeviceSide& Devices() { return devices; }

    // Any thread: runs use(connectManager) while the Connection manager is
    // active, and returns whether it ran. The Connection manager is not
    // destroyed while a use is in progress. Active with no object behind the
    // pointer is a fatal error.
    template <class Use>
    bool WithConnectManager(Use&& use)
    {
        ReaderLock hold(connectGuard);
        if (connectManagerRetired || connectState.load() != SERVER_ACTIVE)
            return false;
        if (!connectManager)
            throw S_Error(ERR_FATAL, 0, "ConnectManager not found (but marked active)");
        use(*connectManager);
        return true;
    }

    // Any thread.
    RK_Counters& Counters() { return counters; }
    // When the program started (seconds since the epoch).
    int64_t StartedAt() const { return startedAt; }

    // Main thread, before the Connection manager is shut down: waits for a
    // use in progress to end; no use starts afterwards.
    void RetireConnectManager();

    // Tests and tools that run servers in their own process set the pointers directly.
    void SetConnectManager(RK_Connect* server) { connectManager = server; }
    void SetDBServer(RK_DBconnect* server);

    // The configuration file's path: the working directory and "/kestrel.ini".
    // The settings file: --config's (absolute), else kestrel.ini in the working directory.
    static std::string ConfigFilePath(const RunOptions& options);

private:
    // DeviceSide through WithConnectManager.
    class GuardedDevices : public DeviceSide {
    public:
        explicit GuardedDevices(RK_Application& application_) : application(application_) {}
        void DeliverBatch(std::vector<RoutedText>&& batch) override;
        std::vector<DeviceInfo> ListDevices() override;
        std::vector<NamedStatus> ListNamed() override;
        bool SendToDevice(const std::string& id, const std::string& text) override;
        size_t SendToAllDevices(const std::string& text) override;
        bool DisconnectDevice(const std::string& id) override;

    private:
        RK_Application& application;
    };

    // DatabaseLink for the console, which starts before the DB server: the
    // DB server once it is made, not connected until then.
    class LaterDatabase : public DatabaseLink {
    public:
        void Set(DatabaseLink* made) { link.store(made); }
        bool IsConnected() const override;
        Offer OfferRequest(const std::string& code, const std::string& id, const std::string& typeName,
                           const std::string& name, uint64_t connection = 0) override;
        void Withdraw(uint64_t connection) override;
        std::chrono::milliseconds RequestWaitLimit() const override;
        uint32_t GetConnectionNumber() const override;
        int64_t ConnectedSince() const override;
        int64_t GoneSince() const override;

    private:
        std::atomic<DatabaseLink*> link{nullptr};
    };

    // The listener's address and flags for group's settings; a fatal error
    // when the address cannot be used.
    void ListenerAddress(const char* group, const ::ListenerSettings& listener, wxSocketFlags initialFlags,
                         wxIPV4address& address, wxSocketFlags& flags);

    void TakeSignals();
    // Main thread, when it stops: a console's reload that waits gets reply.
    void AnswerWaitingReload(const std::string& reply);
    void RaiseDescriptorLimit();

    RunOptions options;
    RK_Counters counters;
    std::unique_ptr<RK_Metrics> metrics;
    // Main thread: read in Init, before any server runs; a reload takes what
    // it applies into them (TakeChangedSettings) and hands that to the services.
    Settings settings;
    MetricsSettings metricsSettings;
    std::string metricsProblem;
    bool metricsReadable = true;
    int64_t startedAt;
    std::string configPath;  // the configuration file, fixed at start-up
    std::string appliedBytes;  // main thread: the reading of it that the running settings came from
    std::string logPath;     // "logpath" as read at start-up
    int signalFd = -1;       // the signals, taken by the main loop
    wxFFile logFile;
    wxLog* logTarget;
    wxFileConfig* config;
    RK_Connect* connectManager;
    RK_Control* controlServer;
    RK_DBconnect* dbServer;
    // The I/O loops the devices and the database link are served on: made
    // before either server, ended after both.
    IoLoops ioLoops;
    IoLoops& Loops();
    // The console's reload requests to the main thread.
    WakeBell reloadBell;
    Mutex reloadLock;
    std::condition_variable reloadDone;
    bool reloadWanted GUARDED_BY(reloadLock) = false;  // guarded by reloadLock
    bool reloadForced GUARDED_BY(reloadLock) = false;  // guarded by reloadLock
    bool reloadRunning GUARDED_BY(reloadLock) = false; // guarded by reloadLock: the main thread took it up
    uint64_t reloadsDone GUARDED_BY(reloadLock) = 0;   // guarded by reloadLock
    std::string reloadReply GUARDED_BY(reloadLock);    // guarded by reloadLock
    StateWord connectState;
    StateWord dbState;
    GuardedDevices devices{*this};
    LaterDatabase database;
    BridgeWatch bridgeWatch;  // the price database behind the bridge; read by the console, metrics, page
    ShopClock shop;           // "[Shop] Hours"; read by the console, metrics, page

    wxLog* consoleTarget;  // the log before the file is open; ours to delete
    SharedMutex connectGuard;
    bool connectManagerRetired GUARDED_BY(connectGuard);  // guarded by connectGuard: being stopped, no more uses
};

// Detaches the process from its terminal, as daemon(7) asks of a daemon
// started the classic way: the starting process waits until the daemon has
// said it is ready (its listeners up, its pid file written), then exits 0;
// when the daemon fails first, it exits 1 with the reason on its standard
// error. Returns the descriptor on which the daemon says so (ReportStart).
int Detach();
// The daemon, once: ready, or failed for why; fd is closed (-1) after. Nothing when fd is -1.
void ReportStart(int& fd, bool ready, const std::string& why);
