// RK_DBconnect: the listener through which the price database application
// connects, takes the devices' requests and sends its answers.
//
// Threads: the listener's thread serves one database connection at a time
// (ServeConnection): it writes the queued request, reads what the database
// application sends, cuts it into messages and hands bodies and plain text to
// the Connection manager's send mailbox. Device handler threads queue their
// requests with SendRequest through a one-request outbox; they never wait
// for ever there. currentDeviceId is shared by both sides under one mutex.
#pragma once

#include "db/TagParser.h"
#include "net/Mailbox.h"
#include "net/SocketServer.h"

#include <chrono>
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
    // The longest a SendRequest waits for the outbox.
    std::chrono::milliseconds GetRequestWaitLimit() const;

protected:
    void ServeConnection(SocketIo& connection) override;

private:
    void Converse(SocketIo& connection);
    void ProcessReceived();
    void ForwardText(const std::string& text);
    void DeliverData(const std::string& id);
    void DeliverBroadcast();
    void SetCurrentDeviceId(const std::string& id);

    RK_Application* application;  // not owned
    WakeBell requestBell;
    OnePlaceMailbox<std::string> requestBox;  // requestText, requestPending, requestSlot
    std::string receiveBuffer;
    int dbReplyTime;
    int dbReceiveSize;
    mutable std::mutex currentDeviceLock;
    std::string currentDeviceId;
    S_TagParser tagParser;
    std::chrono::steady_clock::time_point tagWatchStart;
    bool waitingForTag;
    int tagTimeout;
    bool skipping;  // the incomplete message is being given up
};
