// RK_DBconnect: the listener through which the price database application
// connects, takes the devices' requests and sends its answers.
//
// Threads: the listener's thread serves one database connection at a time
// (ServeConnection): it writes the queued request, reads what the database
// application sends, cuts it into messages and hands bodies and plain text to
// the Connection manager's send mailbox. Device handler threads queue their
// requests with SendRequest through a one-request outbox; they never wait
// for ever there. currentDeviceId is shared by both sides under one mutex.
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

#include "db/TagParser.h"
#include "net/Mailbox.h"
#include "net/SocketServer.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class RK_Application;

class RK_DBconnect : public S_SocketServer {
public:
    // Main thread.
    RK_DBconnect(RK_Application* application, const wxIPV4address& address, const std::string& name,
                 const std::string& group, wxSocketFlags flags);
    ~RK_DBconnect() override;

    void ReadConfig(const std::string& path) override;

    // A device handler's thread: queues the request for code from device id
    // of type typeName. Waits while an earlier request is in hand, but gives
    // up (returning false, nothing queued) after the request time limit, when
    // the link stops being active, or when keepWaiting() turns false.
    bool SendRequest(const std::string& code, const std::string& id, const std::string& typeName,
                     const std::function<bool()>& keepWaiting = nullptr);

    // The bytes of one request: '<request id=ID type=TYPE>CODE</request>',
    // each option only when not empty; the code alone when both are empty.
    static std::string BuildRequest(const std::string& code, const std::string& id, const std::string& typeName);

    // Any thread.
    std::string GetCurrentDeviceId() const;
    // Any thread: counts the database connections served so far; an answer
    // belongs to the connection of its number.
    uint32_t GetConnectionNumber() const { return connectionNumber.load(); }

    // The longest incomplete message that is waited for.
    static const size_t maxMessageSize = 8 << 20;
    // The longest a SendRequest waits for the outbox.
    std::chrono::milliseconds GetRequestWaitLimit() const;

protected:
    void ServeConnection(SocketIo& connection) override;

private:
    struct Request {
        std::string text;
        std::string id;
        size_t written = 0;
    };

    void StartClean();
    void EndConnection();
    void Converse(SocketIo& connection);
    void WriteRequest(SocketIo& connection);
    bool TagTimeoutPassed(SocketIo& connection) const;
    void GiveUpMessage();
    void DeliverMessage();
    void ProcessReceived();
    void ForwardText(const std::string& text);
    void DeliverData(const std::string& id);
    void DeliverBroadcast();
    void SetCurrentDeviceId(const std::string& id);

    RK_Application* application;  // not owned
    WakeBell requestBell;
    OnePlaceMailbox<Request> requestBox;  // requestText, requestPending, requestSlot
    std::string receiveBuffer;
    int dbReplyTime;
    int dbReceiveSize;
    mutable std::mutex currentDeviceLock;
    std::string currentDeviceId;
    S_TagParser tagParser;
    std::chrono::steady_clock::time_point tagWatchStart;  // the waiting message was first found incomplete
    std::chrono::steady_clock::time_point lastArrival;    // bytes last arrived behind it
    bool waitingForTag;
    int tagTimeout;
    std::atomic<uint32_t> connectionNumber{0};
};
