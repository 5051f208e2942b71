// S_SocketServer: a TCP listener with one thread of its own.
//
// Threads: the main thread constructs, starts, waits on QuitBell (and asks
// IsQuitRequested) and calls Shutdown. The server's own thread runs the
// accept loop (Entry) and serves each accepted connection inline
// (ServeConnection), one after the other; further clients wait in the listen
// backlog meanwhile. A connection that fails is logged and closed, and the
// loop goes on with the next client.
#pragma once

#include "net/AllowList.h"
#include "base/Mutex.h"
#include "net/EpisodeLog.h"
#include "net/RefusalLog.h"
#include "net/SocketIo.h"

#include <wx/socket.h>
#include <wx/thread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>


// Held while the listening socket is created: it is built before the
// server's own members, and wx's descriptor table must not change meanwhile.
struct DispatchLockHeld {
    DispatchLockHeld() { DispatchLock().lock(); }
};

class S_SocketServer : private DispatchLockHeld, public wxSocketServer, public wxThreadHelper {
public:
    // Main thread. The socket listens from here on; a failure shows at Start.
    // allow: who may connect (an allow list as written; empty: anyone); one
    // that does not parse is a fatal error.
    S_SocketServer(const wxIPV4address& address, const std::string& name, const std::string& group,
                   wxSocketFlags flags, const std::string& allow = std::string());
    ~S_SocketServer() override;

    bool Close() override;
    // Main thread: creates and runs the thread; reports its own failures.
    virtual void Start();
    virtual void ReadConfig(const std::string& path);
    // Any thread.
    virtual bool IsQuitRequested() const { return quitRequested.load(); }
    // Rung when the server is asked to quit the program (the main loop waits on it).
    const WakeBell& QuitBell() const { return quitBell; }
    virtual std::string MakeConfigPath(const std::string& name, const std::string& group);

    // Main thread, once: stops the loop, joins the thread and destroys the
    // object. The caller must not use the object afterwards.
    void Shutdown();

    const std::string& GetName() const { return name; }
    // The port the server listens on.
    int GetPort() const { return port; }
    // Any thread: connections refused by the allow list so far.
    uint64_t RefusedCount() const { return refused.load(); }
    // Any thread: the client being served ("ADDRESS:PORT") and since when;
    // false while none is.
    bool ServedClient(std::string& who, int64_t& since) const;

protected:
    wxThread::ExitCode Entry() override;
    // Server thread: the accepted connection is about to be served; what it
    // sets up here is in place before the accept is logged.
    virtual void PrepareToServe() {}
    // Server thread, after the accept's line and after the close's: a
    // connection from peerAddress began or ended.
    virtual void Accepted(const std::string& peerAddress) { (void)peerAddress; }
    virtual void Closed(const std::string& peerAddress) { (void)peerAddress; }
    // Server thread: serves one accepted connection until it is done with.
    // May throw S_Error.
    virtual void ServeConnection(SocketIo& connection);

    // Any thread: the server is to end; wakes every wait of this server.
    void RequestStop();
    // Server thread: the program is to quit (the console's "quit").
    void RequestQuit();
    bool IsStopRequested() const { return stopRequested.load(); }
    // Rung by Shutdown: waits of this server and its connections end at once.
    const WakeBell& StopBell() const { return stopBell; }
    // Server thread: after an accept failed for want of descriptors, waits up
    // to waitMs, or until mail rings (work that may free one); false when the
    // failure was of another kind. Logged once per episode, and at most once
    // a minute, with the count of failed accepts when accepting works again.
    bool BackOffIfExhausted(int acceptErrno, int waitMs = 100, const WakeBell* mail = nullptr);
    void NoteAcceptSucceeded();
public:
    // Any thread: who may connect from now on (an allow list as written);
    // false, nothing changed, when it does not parse (bad: the part at fault).
    bool SetAllow(const std::string& allowed, std::string& bad);
    // Any thread: the keep-alive of the connections accepted from now on
    // (see KeepAlive; idle 0: none).
    void SetKeepAlive(int idle, int interval, int probes);
    // Any thread: whether the allow list admits peerAddress (nothing logged or counted).
    bool Allows(const std::string& peerAddress) const;
    // Any thread: ends the connection being served when the allow list no
    // longer admits its peer (logged); its thread then serves the next.
    void CloseRefusedPeer();

protected:
    // Server thread: whether the "allow" list of the server's group admits
    // the peer; a refusal is logged, at most once a minute per address, and
    // the refusals beyond what is remembered in one summary line a minute.
    bool Admits(const std::string& peerAddress);
    // Server thread: a connection from peerAddress is refused for why
    // (counted, and logged as the allow list's refusals are).
    void Refuse(const std::string& peerAddress, const std::string& why);
    // Server thread: how long the accept wait may last for the refusals'
    // summary line to be logged in time (-1: no limit), and logs it when due.
    int RefusalWait() const;
    void LogRefusalSummary();

    int threadError;
    std::string name;
    wxSocketBase* client;
    wxIPV4address address;
    std::atomic<bool> stopRequested;
    std::atomic<bool> quitRequested;
    std::string openText;
    std::string configPath;

private:
    mutable Mutex allowLock;
    AllowList allow GUARDED_BY(allowLock);  // guarded by allowLock
    mutable Mutex servedLock;
    int servedFd GUARDED_BY(servedLock) = -1;       // the connection being served, guarded by servedLock
    std::string servedPeer GUARDED_BY(servedLock);
    std::string servedClient GUARDED_BY(servedLock);  // its address and port, guarded by servedLock
    int64_t servedSince GUARDED_BY(servedLock) = 0;   // when it was accepted (seconds since the epoch), guarded by servedLock
    std::atomic<uint64_t> refused{0};
    RefusalLog refusals;  // server thread only
    WakeBell stopBell;
    WakeBell quitBell;
    int port;
    EpisodeLog exhaustion;  // server thread: accepts failing for want of descriptors
    std::atomic<int> keepAliveIdle{0}, keepAliveInterval{0}, keepAliveProbes{0};
};
