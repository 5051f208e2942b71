#include "db/DBconnect.h"

#include "app/Application.h"
#include "app/Config.h"
#include "app/Error.h"
#include "app/Log.h"
#include "device/Connect.h"

#include <algorithm>

RK_DBconnect::RK_DBconnect(RK_Application* application_, const wxIPV4address& address_, const std::string& name_,
                           const std::string& group, wxSocketFlags flags)
    : S_SocketServer(address_, name_, group, flags),
      application(application_),
      requestBox(&requestBell),
      dbReplyTime(1),
      dbReceiveSize(1000),
      tagParser(),
      tagWatchStart(std::chrono::steady_clock::now()),
      waitingForTag(false),
      tagTimeout(5000),
      skipping(false)
{
    application->SetDBState(SERVER_CREATED);
    configPath = MakeConfigPath(name_, group);
    RK_DBconnect::ReadConfig(configPath);
}

RK_DBconnect::~RK_DBconnect()
{
    application->SetDBState(SERVER_DESTROYED);
}

void RK_DBconnect::ReadConfig(const std::string& path)
{
    S_SocketServer::ReadConfig(path);
    dbReplyTime = ReadConfigInt(config, path, "DbReplyTime", 1);
    dbReceiveSize = ReadConfigInt(config, path, "DbReceiveSize", 1000);
    tagTimeout = ReadConfigInt(config, path, "TagTimeout", 5000);
    if (dbReceiveSize < 1) {
        LogStatus("%s: DbReceiveSize %d is below 1, using 1000", name.c_str(), dbReceiveSize);
        dbReceiveSize = 1000;
    }
}

std::string RK_DBconnect::BuildRequest(const std::string& code, const std::string& id, const std::string& typeName)
{
    if (id.empty() && typeName.empty())
        return code;
    std::string request = "<request";
    if (!id.empty())
        request += " id=" + id;
    if (!typeName.empty())
        request += " type=" + typeName;
    return request + ">" + code + "</request>";
}

std::chrono::milliseconds RK_DBconnect::GetRequestWaitLimit() const
{
    return std::chrono::milliseconds(std::max(tagTimeout, 100));
}

bool RK_DBconnect::SendRequest(const std::string& code, const std::string& id, const std::string& typeName,
                               const std::function<bool()>& keepWaiting)
{
    return requestBox.Post(
        [&] {
            SetCurrentDeviceId(id);
            return BuildRequest(code, id, typeName);
        },
        GetRequestWaitLimit(),
        [&] { return application->GetDBState() == SERVER_ACTIVE && (!keepWaiting || keepWaiting()); });
}

std::string RK_DBconnect::GetCurrentDeviceId() const
{
    std::lock_guard<std::mutex> hold(currentDeviceLock);
    return currentDeviceId;
}

void RK_DBconnect::SetCurrentDeviceId(const std::string& id)
{
    std::lock_guard<std::mutex> hold(currentDeviceLock);
    currentDeviceId = id;
}

void RK_DBconnect::ServeConnection(SocketIo& connection)
{
    application->SetDBState(SERVER_ACTIVE);
    try {
        Converse(connection);
    } catch (...) {
        application->SetDBState(SERVER_ENDED);
        throw;
    }
    application->SetDBState(SERVER_ENDED);
}

void RK_DBconnect::Converse(SocketIo& connection)
{
    std::string bytes;
    while (connection.IsConnected() && !stopRequested) {
        // Send what is queued; what the socket cannot take now goes in a later pass.
        requestBell.Clear();
        if (requestBox.Pending()) {
            std::string& requestText = requestBox.Current();
            const size_t written = requestText.empty() ? 0 : connection.Write(requestText);
            if (written < requestText.size())
                requestText.erase(0, written);
            else
                requestBox.Done();
        }

        // Receive: a wait of at most dbReplyTime ms, ended early by a new request.
        if (connection.WaitForRead(dbReplyTime, &requestBell, &StopBell()) && connection.IsConnected()) {
            const SocketIo::Outcome outcome = connection.Read(bytes, static_cast<size_t>(dbReceiveSize));
            if (outcome == SocketIo::IO_FAILED)
                throw S_Error(ERR_SOCKET, connection.LastError(), "");
            if (outcome == SocketIo::IO_DATA) {
                receiveBuffer += bytes;
                ProcessReceived();
            }
        }

        // An incomplete message that waited too long is given up.
        if (waitingForTag &&
            std::chrono::steady_clock::now() - tagWatchStart > std::chrono::milliseconds(tagTimeout)) {
            tagParser.SetSkipTag(true);
            skipping = true;
            ProcessReceived();
            skipping = false;
        }
    }
}

void RK_DBconnect::ProcessReceived()
{
    // The message that waited before this call, if nothing ahead of it is
    // taken now, is the same one: its time-out keeps running, so that a
    // message that never ends cannot hold up the messages behind it for as
    // long as bytes keep arriving.
    const bool sameMessage = waitingForTag && !skipping;
    bool tookFront = false;
    waitingForTag = false;
    while (tagParser.Parse(receiveBuffer)) {
        const std::string leading = tagParser.GetLeadingText();
        ForwardText(leading);
        tookFront = tookFront || !leading.empty();
        if (!tagParser.IsComplete()) {
            waitingForTag = true;
            if (!sameMessage || tookFront)
                tagWatchStart = std::chrono::steady_clock::now();
            break;
        }
        tookFront = true;
        // The message goes to the device it names, even if a device's request
        // makes another device current meanwhile.
        std::string target = tagParser.GetOption("id");
        if (!target.empty())
            SetCurrentDeviceId(target);
        else
            target = GetCurrentDeviceId();
        const std::string tag = tagParser.GetName();
        if (tag == "data")
            DeliverData(target);
        else if (tag == "broadcast" || tag == "bc")
            DeliverBroadcast();
    }
    if (!receiveBuffer.empty() && !waitingForTag) {
        ForwardText(receiveBuffer);
        receiveBuffer.clear();
    }
}

void RK_DBconnect::ForwardText(const std::string& text)
{
    if (text.empty())
        return;
    const std::string id = GetCurrentDeviceId();
    application->WithConnectManager([&](RK_Connect& devices) { devices.SendToId(id, text); });
}

void RK_DBconnect::DeliverData(const std::string& id)
{
    const std::string body = tagParser.GetBody();
    application->WithConnectManager([&](RK_Connect& devices) { devices.SendToId(id, body); });
}

void RK_DBconnect::DeliverBroadcast()
{
    const std::string body = tagParser.GetBody();
    application->WithConnectManager([&](RK_Connect& devices) { devices.SendToAll(body); });
}
