// S_MultiSocketServer: a listener that serves many connections at once.
//
// Threads: the listener's thread accepts each connection into an S_Socket
// made by CreateSocket, names it with its connection ID (dotted IPv4 address,
// ":", port), registers it and hands it to the one of the server's few I/O
// loops (IoLoops) that serves the fewest. The registry belongs to the
// listener's thread alone. Other threads reach it only through the removal
// queue (a connection, as its last act on its loop's thread; never waits)
// and the one-place send mailbox (other parts of the program, to one
// connection or to all), which the listener's thread empties as soon as a
// request arrives. Writes to connections never wait: a connection whose peer
// has stopped reading cannot hold up the others. When the loop ends both are
// closed, so no requester waits for ever, every connection is stopped,
// joined and destroyed, and the I/O loops end.
#pragma once

#include "net/IoLoop.h"
#include "net/Mailbox.h"
#include "net/Socket.h"
#include "net/SocketServer.h"

#include <atomic>
#include <deque>
#include <memory>
#include <climits>
#include <unordered_map>
#include <mutex>
#include <string>
#include <vector>

class S_MultiSocketServer : public S_SocketServer {
public:
    // Main thread.
    S_MultiSocketServer(const wxIPV4address& address, const std::string& name, const std::string& group,
                        wxSocketFlags flags, const std::string& allow = std::string());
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

    // A connection's loop thread, as its last act; never waits. False when
    // the listener's loop has ended.
    bool RequestRemove(const std::string& id);
    // Any thread: hand text to the connection id / to every connection; the
    // listener's thread writes it. Waits while an earlier text is undelivered.
    // False when the loop has ended (the text is dropped).
    bool SendToId(const std::string& id, const std::string& text,
                  S_Socket::Delivery kind = S_Socket::DELIVER_TEXT);
    bool SendToAll(const std::string& text);

    // One text for one connection (or all), as the send mailbox carries it.
    struct Outgoing {
        bool toAll = false;
        std::string id;
        std::shared_ptr<const std::string> text;  // one copy, however many connections get it
        S_Socket::Delivery kind = S_Socket::DELIVER_TEXT;
    };
    // Any thread: hands over several texts at once, delivered in their order
    // (one wait for the mailbox instead of one per text).
    bool SendBatch(std::vector<Outgoing> batch);

    // Any thread: how many connections are registered.
    size_t GetSocketCount() const { return registered.load(); }
    // Any thread: at most this many connections from one address from now
    // on (0: no limit); those already there stay.
    void SetMaxPerAddress(size_t most) { maxPerAddress = most; }
    // Descriptors the connections never take: the one-client listeners'
    // clients, the metrics' and the logs' files keep these.
    static constexpr int reservedDescriptors = 128;

protected:
    wxThread::ExitCode Entry() override;
    void Deliver(const Outgoing& outgoing);
    void CloseAll();

    std::unordered_map<std::string, S_Socket*> sockets;  // owns the connections
    std::mutex socketsLock;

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
    void Forget(const std::string& id);
    // Listener thread: the oldest removal asked for, if any.
    bool TakeRemoval(std::string& id);

    WakeBell mailBell;
    IoLoops loops;  // made with the server, ended with the listener's loop
    std::mutex removalLock;
    std::deque<std::string> removals;  // guarded by removalLock
    bool removalsOpen = false;         // guarded by removalLock
    OnePlaceMailbox<std::vector<Outgoing>> sendBox;
    std::atomic<size_t> registered;
    std::atomic<size_t> maxPerAddress{0};
    std::unordered_map<std::string, size_t> perAddress;  // guarded by socketsLock: registered connections
    int descriptorCeiling = INT_MAX;  // listener thread: a connection's descriptor must stay below it
};
