// S_Socket: one accepted connection with a thread of its own.
//
// Threads: the owning server's thread (S_MultiSocketServer) accepts into it,
// names it, starts and stops it, hands it delivered texts with Send, and
// joins and destroys it. The connection's own thread runs OnStart once and
// OnLoop while the peer is connected, then asks the server to remove it as
// its last act.
//
// Output: Send never waits. What the socket cannot take at once waits in the
// connection's outgoing queue and is written by the connection's own thread
// whenever its waits find the socket writable, so a text is written whole,
// in order, or not at all. A peer that falls more than outgoingLimit bytes
// behind loses whole texts (logged), never parts of one. The queue's lock
// (outLock) is taken before the SocketIo lock, never after it.
#pragma once

#include "net/SocketIo.h"
#include "net/ThreadBell.h"

#include <wx/socket.h>
#include <wx/thread.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>


class S_Socket : public wxSocketBase, public wxThreadHelper {
public:
    // Server thread. No operating-system socket until an accept fills it.
    S_Socket(const std::string& id, const std::string& name, const std::string& group);
    ~S_Socket() override;

    bool Close() override;
    // Server thread: creates and runs the thread; reports its own failures.
    virtual void Start();
    // Server thread: the loop ends after the current OnLoop; with
    // removeOnExit the connection then asks to be removed. With wake, the
    // connection's waits end at once; without, whoever stops it wakes it
    // (as the server's connections bell wakes all of them together).
    virtual void Stop(bool removeOnExit, bool wake = true);
    virtual std::string MakeConfigPath(const std::string& name, const std::string& group);
    virtual void ReadConfig(const std::string& path);
    // Connection thread: once, before the loop.
    virtual void OnStart();
    // Connection thread: again and again while connected and not stopped;
    // it waits by itself.
    virtual void OnLoop();

    std::string GetId() const { return id; }
    void SetId(const std::string& id_) { id = id_; }
    // Server thread, at the accept: what the connection gets from the server
    // that owns it (never the server itself): the bell that wakes all its
    // connections at once, and the request to be removed when it ends.
    void SetServerHooks(const WakeBell* serverBell_, std::function<void(const std::string& id)> requestRemove_)
    {
        serverBell = serverBell_;
        requestRemove = std::move(requestRemove_);
    }
    const std::string& GetName() const { return name; }

    // Server thread, right after the accept: the connection is ready for I/O.
    void AttachAccepted();
    // Any thread: writes text now as far as the socket takes it and queues
    // the rest; empty: nothing. Never waits.
    void Send(const std::string& text) { Send(text.data(), text.size()); }
    void Send(const char* data, size_t size);
    void Send(const std::shared_ptr<const std::string>& text);

    // How a text handed over by the server is meant (see Deliver).
    enum Delivery {
        DELIVER_TEXT,     // a text for the display
        DELIVER_ANSWER,   // a text from the database application for this connection
        DELIVER_OFFLINE,  // no text: the connection's own offline text is due
    };
    // Server thread: a text handed over through the send mailbox. The base
    // sends it; a connection that tells answers from other texts overrides it.
    virtual void Deliver(const std::shared_ptr<const std::string>& text, Delivery kind);

    // The most bytes the outgoing queue holds before whole texts are dropped.
    static const size_t outgoingLimit = 1 << 20;
    // Any thread: ends the connection from this side: the peer sees it
    // closed, and the connection's thread ends its loop and asks to be removed.
    void Hangup();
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
    // Connection thread: waits up to ms (negative: no limit) for input,
    // writing queued output meanwhile. True when input is waiting or the
    // connection was lost; false on time-out, a Stop or the server's end.
    bool WaitForInput(int ms);
    // Connection thread: waits ms without reading, writing queued output
    // meanwhile; ends early on a Stop or the server's end.
    void Pause(int ms);

    int threadError;
    std::atomic<bool> stopRequested;
    std::string id;
    std::string configPath;
    std::string name;
    const WakeBell* serverBell;  // not owned; null without a server
    std::function<void(const std::string& id)> requestRemove;
    std::atomic<bool> removeOnExit;
    SocketIo io;

private:
    enum WaitFor { WAIT_INPUT, WAIT_PAUSE };
    bool WaitOn(int ms, WaitFor what);
    // Connection thread: writes what the queue holds as far as the socket takes it.
    void DrainOutgoing();
    // Any thread: writes what the socket takes and queues the rest (shared,
    // when given, is the text itself, kept instead of a copy).
    void Enqueue(const char* data, size_t size, const std::shared_ptr<const std::string>* shared);
    void NoteDropped(size_t size);

    struct Pending {
        std::shared_ptr<const std::string> text;
        size_t written;
    };

    std::atomic<bool> started;
    ThreadBell bell;  // rung by Stop and when output starts to wait
    mutable std::mutex outLock;
    std::list<Pending> outgoing;  // guarded by outLock (a list: nothing allocated while empty)
    size_t queuedBytes = 0;        // guarded by outLock
    size_t droppedTexts = 0;       // guarded by outLock: since the queue last ran empty
    size_t droppedBytes = 0;       // guarded by outLock
    std::atomic<bool> hasOutgoing{false};
};
