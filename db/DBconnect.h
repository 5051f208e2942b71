// RK_DBconnect: the listener through which the price database application
// connects, takes the devices' requests and sends its answers.
//
// Threads: the listener's thread accepts one database connection at a time
// and hands it to an I/O loop (one of the loops the devices are served on,
// or one of its own when it is given none), then waits for it to end. The
// loop reads what the database application sends, cuts it into messages and
// hands bodies and plain text to the devices (the DeviceSide it was given)
// in one batch per read: those of devices on the same loop are written by
// it in the same turn, the others' loops are rung once for the batch. It is
// the DatabaseLink the devices and the console know. A device's request
// (OfferRequest, on the device's I/O loop) is written to the connection by
// that loop itself when nothing waits ahead of it and writeLock is free;
// otherwise it goes into a bounded first-in first-out outbox
// (requestQueueSize requests) that the link's loop writes in one write per
// turn, and a device that finds the outbox full offers it again later.
// currentDeviceId is shared by both sides under one mutex.
//
// Each database connection starts clean: an empty receive buffer, a new
// parser state and no current device. What is left of a torn message when a
// connection ends is dropped (logged with its size), and a request of which
// only a part reached the ended connection is dropped and its device shown
// the offline text; a request not yet begun waits for the next connection.
//
// The tag time-out: an incomplete message waits for its rest as long as
// bytes keep arriving with gaps of at most TagTimeout ms, but no longer than
// twice TagTimeout in all, and no further than maxMessageSize bytes; then it
// is given up (logged with its size) and its text goes to the current device.
#pragma once

#include "base/ServerState.h"
#include "base/HeadQueue.h"
#include "base/Mutex.h"
#include "base/Settings.h"
#include "db/TagParser.h"
#include "links/DatabaseLink.h"
#include "links/RoutedText.h"
#include "net/BoundedQueue.h"
#include "net/IoLoop.h"
#include "net/SocketServer.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <deque>
#include <exception>
#include <memory>
#include <unordered_map>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct RK_Counters;
class DeviceSide;

class RK_DBconnect : public S_SocketServer, public DatabaseLink {
public:
    // Main thread. state: where it publishes whether a database application
    // is being served; counters: what it adds to; devices: where the texts
    // go (none: they are dropped); link and tags: its settings; allow: who
    // may connect; loops: where a connection is served (the one serving the
    // fewest when it is accepted; they must outlive this server), or none:
    // a loop of its own.
    RK_DBconnect(StateWord& state, RK_Counters& counters, DeviceSide* devices, const wxIPV4address& address,
                 const std::string& name, const std::string& group, wxSocketFlags flags,
                 const DbLinkSettings& link = DbLinkSettings(), const TagSettings& tags = TagSettings(),
                 const std::string& allow = std::string(), IoLoops* loops = nullptr);
    ~RK_DBconnect() override;

    bool IsConnected() const override { return state.load() == SERVER_ACTIVE; }
    Offer OfferRequest(const std::string& code, const std::string& id, const std::string& typeName,
                       const std::string& deviceName, uint64_t connection = 0) override;
    void Withdraw(uint64_t connection) override;
    std::chrono::milliseconds RequestWaitLimit() const override { return GetRequestWaitLimit(); }

    // The bytes of one request: '<request id=ID type=TYPE>CODE</request>',
    // each option only when not empty; the code alone when both are empty.
    // A name, when given, goes after the type: ' name=NAME'.
    static std::string BuildRequest(const std::string& code, const std::string& id, const std::string& typeName,
                                    const std::string& deviceName = std::string());

    // Any thread.
    std::string GetCurrentDeviceId() const;
    // Any thread: the link's settings from now on (a reload); a message being
    // waited for keeps the time-out it started with until its next piece.
    void SetLink(const DbLinkSettings& link);
    uint32_t GetConnectionNumber() const override { return connectionNumber.load(); }
    int64_t ConnectedSince() const override { return connectedSince.load(); }
    int64_t GoneSince() const override { return goneSince.load(); }

    // The longest incomplete message that is waited for.
    static const size_t maxMessageSize = 8 << 20;
    // The most requests the outbox holds; a scan that finds it full is
    // offered again for up to the request time limit, then its device shows
    // the offline text.
    static const size_t requestQueueSize = 4096;
    // How long a device goes on offering a request to a full outbox.
    std::chrono::milliseconds GetRequestWaitLimit() const;

protected:
    // Active from before the accept is logged: a device that scans once the
    // line is there is served by this connection.
    void PrepareToServe() override;
    // The database application's leaving and its return, told as warnings:
    // meanwhile every scan gets the offline text.
    void Accepted(const std::string& peerAddress) override;
    void Closed(const std::string& peerAddress) override;
    void ServeConnection(SocketIo& connection) override;

private:
    struct Request {
        std::string text;
        std::string id;
        size_t written = 0;
        uint64_t connection = 0;  // the device's connection that asked (0: none named)
        uint64_t number = 0;      // the requests' order
    };
    // The request as written (under writeLock) or queued (under the outbox's
    // lock): the device whose request goes out last is made current.
    Request MakeRequest(const std::string& code, const std::string& id, const std::string& typeName,
                        const std::string& deviceName, uint64_t connection);

    // Which connection of a device each answer for it is owed to: its
    // requests' connections, oldest first. An answer goes to the connection
    // of the oldest; a connection that has gone gets none, and whoever holds
    // its address and port since gets none of its answers either.
    struct Owed {
        uint64_t number;
        uint64_t connection;
        bool gone;
        std::chrono::steady_clock::time_point at;
    };
    // A device's owed answers, oldest first (no allocation in a device's
    // steady round of a request and its answer).
    using OwedList = HeadQueue<Owed>;
    // Under owedLock (taken last, after any other lock of the link).
    void NoteOwed(const std::string& id, uint64_t number, uint64_t connection);
    // The link's loop: the connection an answer for id goes to (0: none is
    // owed one, whichever holds id); false: nobody (the one owed it has gone).
    bool AnswerTarget(const std::string& id, uint64_t& connection);
    // The entry of one request, gone from the wire or never written.
    void ForgetOwed(const std::string& id, uint64_t number);
    // Whether the request's connection has gone (its entry is then forgotten).
    bool Withdrawn(const Request& request);
    // Connection ended: what was written to it is answered by nobody now.
    void ForgetOwedBefore(uint64_t number);
    // The most entries kept for one device, and how long those of a gone connection are kept.
    static const size_t maxOwed = 256;
    static constexpr std::chrono::seconds goneOwedKept{30};

    void StartClean();
    void EndConnection();
    // The connection being served, as a member of its I/O loop: every hook
    // is one Turn.
    class Served : public LoopMember {
    public:
        Served(RK_DBconnect& link_, SocketIo& socket_) : link(link_), socket(socket_) {}
        RK_DBconnect& link;
        SocketIo& socket;

    protected:
        void LoopJoined() override { link.Turn(*this, false); }
        void LoopEvents(uint32_t) override { link.Turn(*this, true); }
        void LoopDue() override { link.Turn(*this, false); }
        void LoopRung() override { link.Turn(*this, false); }
    };
    // The link's loop: writes what waits, reads when readable, gives up a
    // message whose time has passed and sets the next wake-up; the
    // connection leaves the loop when it is lost, fails or the server stops.
    void Turn(Served& served, bool readable);
    // The link's loop: the connection out of the loop, the listener's thread told.
    void Leave(Served& served);
    // The listener's thread: whether the connection has left its loop.
    bool HasLeft();
    // The link's loop: when to look again (backlog: requests the socket
    // could not take; an incomplete message's time-out), or never.
    void SetWake(Served& served, bool backlog);
    // Any thread: the link's loop is to look at what was queued (or at the stop).
    void RingServed();
    // The link's loop: writes what waits in one write; backlog: the socket
    // could not take it all. False when the queue is to be looked at again
    // next turn: a device's loop holds writeLock (nothing done), or more was
    // queued than one write takes.
    bool WriteRequests(SocketIo& connection, bool& backlog);
    bool TagTimeoutPassed(SocketIo& connection) const;
    // When the incomplete message is given up: after a gap of TagTimeout,
    // or twice TagTimeout after it was first found incomplete.
    std::chrono::steady_clock::time_point GapDeadline() const;
    std::chrono::steady_clock::time_point TotalDeadline() const;
    void GiveUpMessage();
    void DeliverMessage();
    void ProcessReceived();
    // Plain text for device id (nobody when empty).
    void ForwardText(const std::string& text, const std::string& id);
    // Where plain text goes now: the rest of a given-up message to the device
    // it named, anything else to the current device.
    std::string TextTarget() const;
    // Hands the texts found so far to the devices in one go.
    void FlushDeliveries();
    void DeliverData(const std::string& id);
    void DeliverBroadcast();
    void SetCurrentDeviceId(const std::string& id);

    StateWord& state;
    RK_Counters& counters;
    DeviceSide* devices;  // not owned
    IoLoops ownLoops;  // only when the server was given no loops
    IoLoops* loops;    // not owned (or ownLoops)
    Mutex memberLock;
    // The connection on its loop (null: none); rung by the devices' loops and
    // the listener's thread. Taken before the loop's own lock.
    Served* served GUARDED_BY(memberLock) = nullptr;
    std::atomic<const IoLoop*> servedLoop{nullptr};  // its loop, as a hint (null: none)
    WakeBell leftBell;  // rung by the link's loop when the connection has left it
    Mutex leftLock;
    bool left GUARDED_BY(leftLock) = false;
    std::exception_ptr failure;  // what ended the connection on the loop; read after left
    // Tried by a device's loop to write its request itself, and held by the
    // link's loop to write the queued ones, and by the listener's thread to
    // start and end a connection; taken before the outbox's lock, currentDeviceLock and the
    // connection's SocketIo lock, never while waiting.
    Mutex writeLock;
    SocketIo* writing GUARDED_BY(writeLock) = nullptr;  // guarded by writeLock: the connection being served (null: none)
    BoundedQueue<Request> requestQueue;  // its own lock
    // Guarded by writeLock: the requests taken from the queue (or cut short
    // on a device's loop), oldest first, and their bytes not yet written (the
    // unwritten rest of the first, then the others).
    std::deque<Request> sending GUARDED_BY(writeLock);
    std::string wire GUARDED_BY(writeLock);
    // The link's loop (the listener's thread once the connection has left
    // it): texts for devices found in what was read, in order, handed over
    // together once the read is handled. The same holds for the receive
    // buffer, the parser and the message watch below.
    std::vector<RoutedText> deliveries;
    std::string receiveBuffer;
    std::string readBytes;  // one read's bytes (its room kept between reads)
    // Read by the link's loop and the devices' I/O loops; a reload sets them (SetLink).
    std::atomic<int> dbReplyTime;
    std::atomic<int> dbReceiveSize;
    BriefMutex owedLock;
    // guarded by owedLock; a device's entry stays while it is served (its
    // room reused), and empty ones go when a device's connection is withdrawn
    std::unordered_map<std::string, OwedList> owed GUARDED_BY(owedLock);
    std::atomic<uint64_t> requestNumber{0};
    // The request number when a connection was last withdrawn (after its
    // entries were marked): a request made after it belongs to no gone
    // connection, and its writer need not look.
    std::atomic<uint64_t> withdrawnUpTo{0};
    mutable BriefMutex currentDeviceLock;
    std::string currentDeviceId GUARDED_BY(currentDeviceLock);
    std::string tailTarget;  // the device of a given-up message still arriving
    S_TagParser tagParser;
    std::chrono::steady_clock::time_point tagWatchStart;  // the waiting message was first found incomplete
    std::chrono::steady_clock::time_point lastArrival;    // bytes last arrived behind it
    bool waitingForTag;
    std::atomic<int> tagTimeout;
    std::atomic<bool> requestName;
    std::atomic<uint32_t> connectionNumber{0};
    std::atomic<int64_t> connectedSince{0};
    std::atomic<int64_t> goneSince{static_cast<int64_t>(time(nullptr))};
    int64_t leftAt = 0;  // listener thread: when the last one left (0: none has yet)
};
