// S_MultiSocketServer: a listener that serves many connections at once.
//
// Threads: the listener's thread accepts each connection into an S_Socket
// made by CreateSocket, names it with its connection ID (dotted IPv4 address,
// ":", port), registers it and starts its thread. The registry belongs to the
// listener's thread alone. Other threads reach it only through two one-place
// mailboxes that the listener's thread empties as soon as a request arrives:
// the removal mailbox (a connection's thread, as its last act) and the send
// mailbox (other parts of the program, to one connection or to all). Writes
// to connections never wait: a connection whose peer has stopped reading
// cannot hold up the others. When the loop ends both mailboxes are closed, so
// no requester waits for ever, and every connection is stopped, joined and
// destroyed.
#pragma once

#include "net/Mailbox.h"
#include "net/Socket.h"
#include "net/SocketServer.h"

#include <atomic>
#include <memory>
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

    // A connection's thread, as its last act. False when the loop has ended.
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
    // Rung when the loop ends: the connections' waits end at once.
    const WakeBell& ConnectionsBell() const { return connectionsBell; }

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

    WakeBell mailBell;
    WakeBell connectionsBell;
    OnePlaceMailbox<std::string> removeBox;
    OnePlaceMailbox<std::vector<Outgoing>> sendBox;
    std::atomic<size_t> registered;
};
