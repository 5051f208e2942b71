// S_Socket: one accepted connection, served by one of its server's I/O loops.
//
// Threads: the owning server's thread (S_MultiSocketServer) accepts into it,
// names it, starts it (hands it to a loop), stops it, and joins and destroys
// it. The loop's set may hand it to another of its loops after a hook that
// read input (IoLoop::MayHandOver); the thread of the loop that serves it
// alone runs the connection's hooks (OnStart once, then
// OnInput whenever input waits, while input is watched, and OnDue when the
// time the connection asked for comes) and alone reads its socket; it writes
// it too, as does a writer ahead (below) while the loop sleeps.
// A hook never waits: it says what it waits for next (WatchInput, WakeAt)
// and returns. When the peer is gone or the connection is stopped, the
// connection leaves its loop, asks the server to remove it and, as its
// last act, marks itself as left (the server may destroy it from then on).
//
// Output: other threads Post texts to the connection's inbox and ring its
// loop; the loop hands each to Deliver, in the order posted. Send (the loop's
// thread) never waits: what the socket cannot take at once waits in the
// connection's outgoing queue and is written whenever the socket is writable,
// so a text is written whole, in order, or not at all. A peer that falls more
// than outgoingLimit bytes behind loses whole texts (logged), never parts of one.
//
// Written ahead: a connection that allows it (AllowWriteAhead) may have a text
// written by the thread that would have posted it, when its loop sleeps and
// nothing waits before the text, so that its loop is not woken only to write
// it. The text still goes through the inbox, marked as written: the loop does
// its bookkeeping for it (DeliveredAhead) at its next hook, before the hook
// runs, in order with the other texts.
#pragma once

#include "net/IoLoop.h"
#include "base/Mutex.h"
#include "net/SocketIo.h"

#include <wx/socket.h>

class S_Error;

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class S_Socket : public wxSocketBase, public LoopMember {
public:
    // Server thread. No operating-system socket until an accept fills it.
    S_Socket(const std::string& id, const std::string& name, const std::string& group);
    ~S_Socket() override;

    bool Close() override;
    // Server thread: hands the connection to loop; reports its own failures.
    virtual void Start(IoLoop* loop);
    // The loop that serves it (null until Start; the loop's set may hand it
    // to another after input): LoopMember::Loop.
    // Any thread: the connection ends at once (after the hook that runs, if
    // any); with removeOnExit it then asks to be removed.
    virtual void Stop(bool removeOnExit);
    virtual std::string MakeConfigPath(const std::string& name, const std::string& group);
    virtual void ReadConfig(const std::string& path);

    std::string GetId() const { return id; }
    // This connection's number, never given to another in this run: an id
    // (address and port) is given again to a connection that reuses them.
    uint64_t Serial() const { return serial; }
    void SetId(const std::string& id_) { id = id_; }
    // Server thread, at the accept: the request to be removed when it ends
    // (from the server that owns it, never the server itself).
    void SetRemoveHook(std::function<void(const std::string& id)> requestRemove_)
    {
        requestRemove = std::move(requestRemove_);
    }
    const std::string& GetName() const { return name; }

    // Server thread, right after the accept: the connection is ready for I/O.
    void AttachAccepted();
    // Loop thread: writes text now as far as the socket takes it and queues
    // the rest; empty: nothing. Never waits.
    void Send(const std::string& text) { Send(text.data(), text.size()); }
    void Send(const char* data, size_t size);
    void Send(const std::shared_ptr<const std::string>& text);

    // How a text posted to the connection is meant (see Deliver).
    enum Delivery : uint8_t {
        DELIVER_TEXT,     // a text for the display
        DELIVER_ANSWER,   // a text from the database application for this connection
        DELIVER_OFFLINE,  // no text: the connection's own offline text is due
    };
    // Any thread: text for Deliver on the loop's thread, after those posted
    // before it. True when it is the first that waits: the caller then rings
    // the loop (Loop()->Ring), once for a batch. Never waits; nothing is kept
    // for a connection that has not started or has left.
    bool Post(std::shared_ptr<const std::string> text, Delivery kind);
    // Loop thread: a text that was posted. The base sends it; a connection
    // that tells answers from other texts overrides it.
    virtual void Deliver(const std::shared_ptr<const std::string>& text, Delivery kind);
    enum Ahead {
        AHEAD_NOT,      // nothing written: post it
        AHEAD_WRITTEN,  // written whole; the loop learns of it at its next hook
        AHEAD_RING,     // written or queued (the rest waits, or aheadToldMost told): ring the loop
    };
    // Any thread but the loop's: text (not DELIVER_OFFLINE) written now by the
    // caller, when the connection allows it and nothing posted or queued
    // waits before it. Never waits for the socket or for the loop.
    Ahead WriteAhead(const std::shared_ptr<const std::string>& text, Delivery kind);

    // The texts written ahead that a sleeping loop is left to learn of at its
    // next hook; the one after them rings it.
    static const size_t aheadToldMost = 64;
    // The most bytes the outgoing queue holds before whole texts are dropped.
    static const size_t outgoingLimit = 1 << 20;
    // Any thread: ends the connection from this side: the peer sees it
    // closed, and the connection leaves its loop and asks to be removed.
    void Hangup();
    // Any thread: the connection as last seen by a read or wait.
    bool IsConnected() const { return io.IsConnected(); }
    // Any thread: a loop took it and it has not yet left.
    bool IsRunning() const;
    // Server thread: it was handed to a loop (it will post its removal unless
    // stopped without).
    bool HasStarted() const { return started; }
    // Server thread: waits until an ended or stopping connection has left its loop.
    void Join();

protected:
    using Clock = DaemonClock;
    // Loop thread: once, when the loop takes the connection. Input is
    // watched from then on.
    virtual void OnStart();
    // Loop thread: input waits, or the connection was found lost (then
    // IsConnected is false). Only while input is watched.
    virtual void OnInput();
    // Loop thread: the time asked for with WakeAt or WakeIn has come.
    virtual void OnDue();

    // Loop thread: whether other threads may write ahead from now (off at first).
    void AllowWriteAhead(bool on);
    // The writing thread, as a text is written ahead (just before the write,
    // under the connection's locks): its return is handed to DeliveredAhead.
    virtual uint32_t WroteAhead(Delivery) { return 0; }
    // Loop thread, in the place of Deliver for a text written ahead at
    // writtenAt (the daemon's clock).
    virtual void DeliveredAhead(Delivery, uint32_t, Clock::time_point) {}

    // Loop thread: whether OnInput runs when input waits. While it is not
    // watched, a peer that resets the connection ends it.
    void WatchInput(bool on);
    // Loop thread: OnDue at when (replacing an earlier time), in ms from now,
    // or never.
    void WakeAt(Clock::time_point when);
    void WakeIn(int ms) { WakeAt(Clock::now() + std::chrono::milliseconds(ms)); }
    void NoWake();

    std::atomic<bool> stopRequested;
    std::string id;
    std::string configPath;
    std::string name;
    std::function<void(const std::string& id)> requestRemove;
    std::atomic<bool> removeOnExit;
    SocketIo io;

private:
    const uint64_t serial = NextSerial();
    static uint64_t NextSerial();
    void LoopJoined() override;
    void LoopEvents(uint32_t events) override;
    void LoopRung() override;
    void LoopDue() override;
    // Loop thread: runs a hook; a fault ends the connection (logged), as do
    // a stop or a lost peer after it. False when it has left its loop.
    template <class Hook>
    bool Run(Hook hook);
    // Loop thread: what the descriptor is watched for now; false when it
    // cannot be watched.
    bool Rewatch();
    // Loop thread: leaves the loop (closed and logged after a failure) and
    // asks to be removed; nothing of the connection is touched after it.
    void Leave(S_Error* failure);
    // Loop thread: writes what the queue holds as far as the socket takes it.
    void DrainOutgoing();
    // Loop thread: writes what the socket takes and queues the rest (shared,
    // when given, is the text itself, kept instead of a copy).
    void Enqueue(const char* data, size_t size, const std::shared_ptr<const std::string>* shared);
    void NoteDropped(size_t size) REQUIRES(io.WriteLock());
    bool OutgoingEmpty();
    // Loop thread: hands what was posted to Deliver, in order.
    void TakeMail();

    struct Pending {
        std::shared_ptr<const std::string> text;
        size_t written;
    };
    struct Mail {  // (32 bytes)
        std::shared_ptr<const std::string> text;
        Clock::time_point writtenAt;
        uint32_t stamp;  // WroteAhead's, for DeliveredAhead
        Delivery kind;
        bool written;    // written ahead: only its bookkeeping is left
    };

    std::atomic<bool> started{false};
    bool watchingInput = true;  // loop thread
    bool hasLeft = false;       // loop thread
    bool hungUp = false;        // loop thread: out of the epoll set after a hang-up
    mutable Mutex leftLock;
    std::condition_variable leftChanged;
    bool served GUARDED_BY(leftLock) = false;        // guarded by leftLock: a loop took it and it has not left
    bool done GUARDED_BY(leftLock) = false;          // guarded by leftLock: it has left its loop (or never joined one)
    // The outgoing queue is kept under the socket's write lock (held by the
    // loop to write or queue, and by a writer ahead across its write, then
    // taken before inboxLock).
    std::list<Pending> outgoing GUARDED_BY(io.WriteLock());  // (a list: nothing allocated while empty)
    size_t queuedBytes GUARDED_BY(io.WriteLock()) = 0;
    size_t droppedTexts GUARDED_BY(io.WriteLock()) = 0;  // since the queue last ran empty
    size_t droppedBytes GUARDED_BY(io.WriteLock()) = 0;
    BriefMutex inboxLock;         // held alone, to post a text or take them all
    std::vector<Mail> inbox GUARDED_BY(inboxLock);      // guarded by inboxLock: posted, not yet delivered
    size_t inboxPosted GUARDED_BY(inboxLock) = 0;       // of those, the ones not written ahead
    bool inboxOpen GUARDED_BY(inboxLock) = false;       // guarded by inboxLock: between Start and leaving the loop
    bool aheadAllowed GUARDED_BY(inboxLock) = false;
    // A text written ahead waits in the inbox: the loop's next hook takes the
    // inbox first. Set under inboxLock, cleared by the loop as it takes it.
    std::atomic<bool> aheadWaiting{false};
};
