// S_MultiSocketServer: a listener that serves many connections at once.
//
// Threads: the listener's thread accepts each connection into an S_Socket
// made by CreateSocket, names it with its connection ID (dotted IPv4 address,
// ":", port), registers it and hands it to the one of the server's few I/O
// loops (IoLoops) that serves the fewest; it alone adds to the registry and
// takes out of it (each removal asked for through the removal queue, which
// a connection posts to on its loop's thread just before it marks itself
// as left, and which never waits), and it alone destroys connections. Other threads read the registry
// under its shared lock: to post texts to a connection or to all (each
// connection's loop writes its own socket, so nobody waits for a slow peer),
// to list them or to end one. When the loop ends the removal queue is
// closed, every connection is stopped, joined and destroyed, and the I/O
// loops end (those it was given run on: their owner ends them).
#pragma once

#include "net/IoLoop.h"
#include "base/Mutex.h"
#include "net/Socket.h"
#include "net/SocketServer.h"

#include <atomic>
#include <deque>
#include <memory>
#include <climits>
#include <unordered_map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

class S_MultiSocketServer : public S_SocketServer {
public:
    // Main thread. loops: the I/O loops its connections are served on (they
    // must outlive the server); none: loops of its own.
    S_MultiSocketServer(const wxIPV4address& address, const std::string& name, const std::string& group,
                        wxSocketFlags flags, const std::string& allow = std::string(), IoLoops* loops = nullptr);
    ~S_MultiSocketServer() override;

    bool Close() override;
    void ReadConfig(const std::string& path) override;

    // Listener thread: the factory; a new, unconnected connection.
    virtual S_Socket* CreateSocket();
    // Listener thread: joins, destroys and unregisters the connection.
    virtual void RemoveSocket(const std::string& id);
    // Listener thread: accepts the pending connection into a new one. Null
    // when the accept failed for want of descriptors.
    S_Socket* AcceptSocket();

    // A connection's loop thread, as it leaves (before it is marked as left,
    // which Join waits for); never waits. False when the listener's loop has
    // ended.
    bool RequestRemove(const std::string& id);
    // Any thread: text to the connection id / to every connection, posted to
    // each one's loop, which writes it after the texts posted before it.
    // Never waits for a connection. False when the listener's loop is not
    // running (the text is dropped).
    bool SendToId(const std::string& id, const std::string& text,
                  S_Socket::Delivery kind = S_Socket::DELIVER_TEXT);
    bool SendToAll(const std::string& text);

    // One text for one connection (or all).
    struct Outgoing {
        bool toAll = false;
        std::string id;
        std::shared_ptr<const std::string> text;  // one copy, however many connections get it
        S_Socket::Delivery kind = S_Socket::DELIVER_TEXT;
        uint64_t connection = 0;  // only the connection of this serial; 0: whichever holds id
    };
    // Any thread: several texts at once, each connection's in their order;
    // each loop is rung once for the batch. In a batch of at most aheadMost,
    // a text for one connection whose loop sleeps is written by the caller
    // (S_Socket::WriteAhead) instead.
    bool SendBatch(const std::vector<Outgoing>& batch);
    static constexpr size_t aheadMost = 1;

    // Any thread: how many connections are registered.
    size_t GetSocketCount() const { return registered.load(); }
    // Any thread: at most this many connections from one address from now
    // on (0: no limit); those already there stay.
    void SetMaxPerAddress(size_t most) { maxPerAddress = most; }
    // Descriptors the connections never take: the one-client listeners'
    // clients, the metrics' and the logs' files keep these, and the TLS
    // front's clients (three each, 64 at most).
    static constexpr int reservedDescriptors = 128 + 3 * 64;

protected:
    wxThread::ExitCode Entry() override;
    void CloseAll();
    // Listener thread: work of the server's own that is due now and then
    // (the Connection manager's missing devices): called on every pass,
    // and the listener wakes within TickMs of the last (-1: no need).
    virtual void Tick() {}
    virtual int TickMs() const { return -1; }

    // The registry: id -> connection (each knows its loop, Loop()), owned here.
    // Written (exclusive) only by the listener's thread, to register, remove
    // and close connections; read (shared) by any thread, to post texts, list
    // the connections or hang one up. Held exclusive for no wait but Join,
    // which a loop's thread never waits for in return (it never takes this
    // lock exclusive: a loop that serves the database link posts its answers
    // under it shared). Taken before an S_Socket's inboxLock and an IoLoop's
    // postLock.
    SharedMutex socketsLock;
    std::unordered_map<std::string, S_Socket*> sockets GUARDED_BY(socketsLock);  // guarded by socketsLock

private:
    // Listener thread: registers the waiting connection, or makes way for it.
    // True when it was registered.
    bool Register(S_Socket* waiting);
    void DestroyConnection(S_Socket* connection);
    bool RemovalPending();
    // "10.0.1.21" of "10.0.1.21:40630".
    static std::string AddressPart(const std::string& id);
    // Listener thread: how many registered connections come from address.
    size_t ConnectedFrom(const std::string& peerAddress);
    // Under socketsLock: connection id is no longer registered.
    void Forget(const std::string& id) REQUIRES(socketsLock);
    // Listener thread: the oldest removal asked for, if any.
    bool TakeRemoval(std::string& id);

    // Under socketsLock (shared, at least): posts outgoing to its
    // connection(s), or with ahead writes it to one whose loop sleeps;
    // notes in ringing each loop's connections to ring.
    void PostLocked(const Outgoing& outgoing, bool ahead, std::vector<std::pair<IoLoop*, std::vector<LoopMember*>>>& ringing)
        REQUIRES_SHARED(socketsLock);
    // Accepts and registers what waits, several connections a pass; one
    // left in waiting waits for the removal of the one it replaces.
    void AcceptWaiting(S_Socket*& waiting);

    WakeBell mailBell;  // a removal was asked for
    IoLoops ownLoops;  // made with the server when it was given none, ended with the listener's loop
    IoLoops& loops;    // ownLoops, or those it was given
    Mutex removalLock;
    std::deque<std::string> removals GUARDED_BY(removalLock);  // guarded by removalLock
    bool removalsOpen GUARDED_BY(removalLock) = false;         // guarded by removalLock
    std::atomic<bool> serving{false};  // the listener's loop runs: texts are posted
    std::atomic<size_t> registered;
    std::atomic<size_t> maxPerAddress{0};
    std::unordered_map<std::string, size_t> perAddress GUARDED_BY(socketsLock);  // guarded by socketsLock: registered connections
    static constexpr int acceptsPerPass = 64;
    bool backedOff = false;  // listener thread: the last accept waited for descriptors
    int descriptorCeiling = INT_MAX;  // listener thread: a connection's descriptor must stay below it
};
