// RK_Application: the object that owns everything of one run.
//
// Threads: the main thread runs Init, the server start-up, MainLoop and
// Finish. The server threads read the server pointers and read and write the
// three state words; each state word is a 32-bit atomic, and readers only
// test it for SERVER_ACTIVE before they use the server behind the pointer.
#pragma once

#include "app/CommandLine.h"
#include "app/Error.h"
#include "app/Metrics.h"

#include <wx/ffile.h>
#include <wx/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <shared_mutex>
#include <string>

class wxLog;
class wxFileConfig;
class RK_Connect;
class RK_Control;
class RK_DBconnect;

enum ServerState {
    SERVER_NONE = 0,
    SERVER_CREATED = 2,
    SERVER_ENDED = 3,
    SERVER_ACTIVE = 4,
    SERVER_CLOSED = 5,
    SERVER_DESTROYED = 6,
};

// The times from a device's code line to the first text written back to
// it, in the buckets of the metrics' histogram; any thread adds, lock-free.
struct RK_AnswerTimes {
    static constexpr int bucketCount = 14;
    static const double bounds[bucketCount];  // seconds, 0.25 ms to 5 s
    std::atomic<uint64_t> buckets[bucketCount + 1] = {};  // the last: above every bound
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> sumNanoseconds{0};
    void Observe(std::chrono::nanoseconds took);
};

// What the console's "status" and the metrics count since the start; any thread adds.
struct RK_Counters {
    std::atomic<uint64_t> scans{0};     // code lines taken from devices
    std::atomic<uint64_t> answered{0};  // texts from the database application delivered to a device
    std::atomic<uint64_t> offline{0};   // offline texts shown
    std::atomic<uint64_t> invalidCodes{0};  // codes refused for a tag character or a NUL byte
    std::atomic<uint64_t> droppedScans{0};  // codes dropped while their device was over its share
    std::atomic<uint64_t> requests{0};  // requests written whole to the database application
    std::atomic<uint64_t> dataMessages{0};
    std::atomic<uint64_t> broadcastMessages{0};
    std::atomic<uint64_t> textMessages{0};  // plain text from the database application
    RK_AnswerTimes answerTimes;
};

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
    // Main thread: returns once the Control server has been asked to quit
    // (in the foreground mode also on SIGTERM or SIGINT; SIGHUP reopens the log).
    void MainLoop();
    // Main thread: the log file at "logpath" is opened anew (after logrotate
    // moved it away); every thread's lines go to the new file from here on.
    void ReopenLog();

    RK_Connect* GetConnectManager() const { return connectManager; }
    RK_Control* GetControlServer() const { return controlServer; }
    RK_DBconnect* GetDBServer() const { return dbServer; }

    // Any thread.
    int32_t GetConnectState() const { return connectState.load(); }
    int32_t GetControlState() const { return controlState.load(); }
    int32_t GetDBState() const { return dbState.load(); }
    void SetConnectState(int32_t state) { connectState.store(state); }
    void SetControlState(int32_t state) { controlState.store(state); }
    void SetDBState(int32_t state) { dbState.store(state); }

    // Any thread: runs use(connectManager) while the Connection manager is
    // active, and returns whether it ran. The Connection manager is not
    // destroyed while a use is in progress. Active with no object behind the
    // pointer is a fatal error.
    template <class Use>
    bool WithConnectManager(Use&& use)
    {
        std::shared_lock<std::shared_mutex> hold(connectGuard);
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
    void SetDBServer(RK_DBconnect* server) { dbServer = server; }

    // The configuration file's path: the working directory and "/kestrel.ini".
    // The settings file: --config's (absolute), else kestrel.ini in the working directory.
    static std::string ConfigFilePath(const RunOptions& options);

private:
    template <class Server>
    Server* StartServer(const char* group, int defaultPort, wxSocketFlags initialFlags, const char* serverName);

    void TakeSignals();
    void RaiseDescriptorLimit();

    RunOptions options;
    RK_Counters counters;
    std::unique_ptr<RK_Metrics> metrics;
    MetricsSettings metricsSettings;  // read in Init, before any server runs
    std::string metricsProblem;
    bool metricsReadable = true;
    int64_t startedAt;
    std::string configPath;  // the configuration file, fixed at start-up
    std::string logPath;     // "logpath" as read at start-up
    int signalFd = -1;       // the foreground mode's signals
    wxFFile logFile;
    wxLog* logTarget;
    wxFileConfig* config;
    RK_Connect* connectManager;
    RK_Control* controlServer;
    RK_DBconnect* dbServer;
    std::atomic<int32_t> connectState;
    std::atomic<int32_t> controlState;
    std::atomic<int32_t> dbState;

    wxLog* consoleTarget;  // the log before the file is open; ours to delete
    std::shared_mutex connectGuard;
    bool connectManagerRetired;  // guarded by connectGuard: being stopped, no more uses
};

// Detaches the process from its terminal: the starting process exits 0 at once.
void Detach();
