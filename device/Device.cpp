#include "device/Device.h"

#include "app/Application.h"
#include "app/Config.h"
#include "app/Error.h"
#include "app/Log.h"
#include "db/DBconnect.h"
#include "net/MultiSocketServer.h"

#include <algorithm>

namespace {

// Longest wait of one idle turn; a Stop is seen within it.
const int idleTurnMs = 500;

}  // namespace

const char RK_Device::identifyRequest[2] = {'\x1B', '`'};

RK_Device::RK_Device(RK_Application* application_, const std::string& id_, const std::string& name_,
                     const std::string& group)
    : S_Socket(id_, name_, group),
      application(application_),
      deviceType(DEVICE_NONE),
      lastAliveTime(std::chrono::steady_clock::now()),
      aliveTimeout(30),
      startTime(5)
{
    configPath = MakeConfigPath(name_, group);
    RK_Device::ReadConfig(configPath);
    deviceType = DEVICE_NONE;
}

RK_Device::~RK_Device()
{
    LogStatus("Removed %s type: %s, ID: %s", "PC_Device", GetTypeName().c_str(), id.c_str());
}

void RK_Device::ReadConfig(const std::string& path)
{
    S_Socket::ReadConfig(path);
    aliveTimeout = ReadConfigInt(config, path, "AliveTimeout", 30);
    startTime = ReadConfigInt(config, path, "StartTime", 5);
    offlineText = ReadConfigString(
        config, path, "DBOfflineText",
        "<ESC>%<ESC>'00Database Offline...<ESC>'01\nNo price information<ESC>'02\navailable.");
    for (std::string::size_type at; (at = offlineText.find("<ESC>")) != std::string::npos;)
        offlineText.replace(at, 5, "\x1B");
}

std::string RK_Device::TypeName(int type)
{
    switch (type) {
    case DEVICE_NONE: return "NONE";
    case DEVICE_UNKNOWN: return "UNKNOWN";
    case DEVICE_VX310: return "VX310";
    case DEVICE_RT8: return "RT8";
    case DEVICE_TERMINAL: return "TERMINAL";
    default: return "";
    }
}

int RK_Device::ClassifyReply(const std::string& reply)
{
    const auto holds = [&](const char* token) { return reply.find(token) != std::string::npos; };
    if (reply.empty())
        return DEVICE_NONE;
    if (holds("VX310"))
        return DEVICE_VX310;
    if (holds("prd") || holds("PRD") || holds("SA0A") || holds("RT8"))
        return DEVICE_RT8;
    if (holds("term"))
        return DEVICE_TERMINAL;
    return DEVICE_UNKNOWN;
}

std::string RK_Device::TakeLine(std::string& buffer)
{
    const std::string::size_type end = buffer.find_first_of("\r\n");
    if (end == std::string::npos)
        return std::string();
    std::string line = buffer.substr(0, end);
    const std::string::size_type next = buffer.find_first_not_of("\r\n", end);
    buffer.erase(0, next == std::string::npos ? buffer.size() : next);
    return line;
}

void RK_Device::OnStart()
{
    for (int attempt = 0;
         attempt < startTime && (deviceType == DEVICE_NONE || deviceType == DEVICE_UNKNOWN) && IsConnected();
         ++attempt) {
        io.Write(identifyRequest, sizeof identifyRequest);
        std::string reply;
        if (WaitForInput(1000) && IsConnected())
            io.Read(reply, 100);
        deviceType = ClassifyReply(reply);
    }
    RenewAlive();
    LogStatus("Connected %s type: %s, ID: %s", "PC_Device", GetTypeName().c_str(), id.c_str());
}

bool RK_Device::AliveTimeoutPassed() const
{
    return std::chrono::steady_clock::now() - lastAliveTime > std::chrono::seconds(aliveTimeout);
}

int RK_Device::MillisecondsToNextPoll() const
{
    if (deviceType == DEVICE_NONE || deviceType == DEVICE_UNKNOWN)
        return 1;
    if (deviceType == DEVICE_TERMINAL)
        return idleTurnMs;
    const auto due = lastAliveTime + std::chrono::seconds(aliveTimeout) + std::chrono::milliseconds(1);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, idleTurnMs));
}

void RK_Device::OnLoop()
{
    // Waits for input instead of sleeping, at most until the next alive poll is due.
    if (WaitForInput(MillisecondsToNextPoll()) && IsConnected()) {
        std::string bytes;
        const SocketIo::Outcome outcome = io.Read(bytes, 100);
        if (outcome == SocketIo::IO_FAILED)
            throw S_Error(ERR_SOCKET, io.LastError(), "");
        if (outcome == SocketIo::IO_DATA) {
            inputBuffer += bytes;
            // Every complete line is handled now, in order.
            while (inputBuffer.find_first_of("\r\n") != std::string::npos) {
                codeLine = TakeLine(inputBuffer);
                if (!codeLine.empty())
                    HandleCode(codeLine);
                codeLine.clear();
            }
            RenewAlive();
        }
    }
    if (!CheckAlive())
        stopRequested = true;
}

void RK_Device::HandleCode(const std::string& code)
{
    if (application->GetDBState() == SERVER_ACTIVE) {
        RK_DBconnect* const db = application->GetDBServer();
        if (!db)
            throw S_Error(ERR_ERROR, 0, "DB connection failed (but marked active!)");
        if (db->SendRequest(code, id, GetTypeName(), [this] { return !stopRequested; }))
            return;
    }
    io.Write(offlineText);
}

bool RK_Device::CheckAlive()
{
    if (!IsConnected() || stopRequested)
        return true;  // the loop ends by itself
    if (deviceType == DEVICE_TERMINAL)
        return true;
    if (deviceType != DEVICE_NONE && deviceType != DEVICE_UNKNOWN && !AliveTimeoutPassed())
        return true;
    io.Write(identifyRequest, sizeof identifyRequest);
    if (!WaitForInput(1000))
        return false;
    if (!IsConnected())
        return true;
    if (deviceType == DEVICE_NONE || deviceType == DEVICE_UNKNOWN) {
        std::string reply;
        io.Read(reply, 100);
        const int type = ClassifyReply(reply);
        if (type != DEVICE_NONE) {
            deviceType = type;
            LogStatus("Reconnected %s type: %s, ID: %s", "PC_Device", GetTypeName().c_str(), id.c_str());
            if (deviceType == DEVICE_UNKNOWN)
                WaitForBells(1000, server ? &server->ConnectionsBell() : nullptr);
        } else {
            WaitForBells(10, server ? &server->ConnectionsBell() : nullptr);
        }
    }
    io.Discard();
    RenewAlive();
    return true;
}
