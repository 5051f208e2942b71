// S_Socket: one accepted connection with a thread of its own.
//
// Threads: the owning server's thread (S_MultiSocketServer) accepts into it,
// names it, starts and stops it, writes delivered texts with Send, and joins
// and destroys it. The connection's own thread runs OnStart once and OnLoop
// while the peer is connected, then asks the server to remove it as its last
// act. Both threads read and write through the one SocketIo of the
// connection, whose lock keeps every write whole.
#pragma once

#include "net/SocketIo.h"

#include <wx/socket.h>
#include <wx/thread.h>

#include <atomic>
#include <string>

class wxConfigBase;
class S_MultiSocketServer;

class S_Socket : public wxSocketBase, public wxThreadHelper {
public:
    // Server thread. No operating-system socket until an accept fills it.
    S_Socket(const std::string& id, const std::string& name, const std::string& group);
    ~S_Socket() override;

    bool Close() override;
    // Server thread: creates and runs the thread; reports its own failures.
    virtual void Start();
    // Server thread: the loop ends after the current OnLoop; with
    // removeOnExit the connection then asks to be removed.
    virtual void Stop(bool removeOnExit);
    virtual std::string MakeConfigPath(const std::string& name, const std::string& group);
    virtual void ReadConfig(const std::string& path);
    // Connection thread: once, before the loop.
    virtual void OnStart();
    // Connection thread: again and again while connected and not stopped;
    // it waits by itself.
    virtual void OnLoop();

    std::string GetId() const { return id; }
    void SetId(const std::string& id_) { id = id_; }
    void SetServer(S_MultiSocketServer* server_) { server = server_; }
    const std::string& GetName() const { return name; }

    // Server thread, right after the accept: the connection is ready for I/O.
    void AttachAccepted();
    // Any thread: writes all of text in one non-waiting write; empty: nothing.
    void Send(const std::string& text);
    // Any thread: the connection as last seen by a read or wait.
    bool IsConnected() const { return io.IsConnected(); }
    // Any thread: the thread was started and has not yet ended.
    bool IsRunning() const;
    // Server thread: the thread was started (it will post its removal unless
    // stopped without).
    bool HasStarted() const { return started; }
    // Server thread: joins an ended or stopping thread.
    void Join();

protected:
    wxThread::ExitCode Entry() override;
    // Connection thread: waits up to ms for input; ends early when the server stops.
    bool WaitForInput(int ms);

    int threadError;
    std::atomic<bool> stopRequested;
    std::string id;
    wxConfigBase* config;
    std::string configPath;
    std::string name;
    S_MultiSocketServer* server;  // not owned
    std::atomic<bool> removeOnExit;
    SocketIo io;

private:
    std::atomic<bool> started;
};
