// RK_Device: serves one price-checker terminal on its own thread.
//
// It identifies the device model (ESC '`' and a reply of up to 100 bytes),
// keeps checking that the device is there, takes the code lines it sends and
// hands each to the database link with the device's ID and type name, or
// answers it with the offline text while no database application is
// connected. Replies from the database application reach the device through
// the Connection manager's thread, writing to this same connection; the
// connection's lock keeps every write whole.
#pragma once

#include "net/Socket.h"

#include <chrono>
#include <cstdint>
#include <string>

class RK_Application;

enum DeviceType {
    DEVICE_NONE = 0,
    DEVICE_UNKNOWN = 1,
    DEVICE_VX310 = 2,
    DEVICE_RT8 = 3,
    DEVICE_TERMINAL = 4,
};

class RK_Device : public S_Socket {
public:
    // Connection manager's thread.
    RK_Device(RK_Application* application, const std::string& id, const std::string& name,
              const std::string& group);
    // Connection manager's thread: logs the "Removed" line.
    ~RK_Device() override;

    void ReadConfig(const std::string& path) override;
    // Connection thread: identification at start.
    void OnStart() override;
    // Connection thread: one turn of the device loop.
    void OnLoop() override;

    std::string GetTypeName() const { return TypeName(deviceType); }
    // Connection thread: false when the device did not answer a poll.
    bool CheckAlive();

    static std::string TypeName(int type);
    static int ClassifyReply(const std::string& reply);
    // Removes the next line from buffer and returns it without its end (CR or
    // LF; CR and LF bytes after it go too). Empty, buffer unchanged, when no
    // line end has arrived yet.
    static std::string TakeLine(std::string& buffer);
    // The identification request: ESC, then the grave accent.
    static const char identifyRequest[2];

private:
    void HandleCode(const std::string& code);
    void RenewAlive() { lastAliveTime = std::chrono::steady_clock::now(); }
    bool AliveTimeoutPassed() const;
    int MillisecondsToNextPoll() const;

    RK_Application* application;  // not owned
    std::string inputBuffer;
    std::string codeLine;
    std::string offlineText;
    int32_t deviceType;
    std::chrono::steady_clock::time_point lastAliveTime;
    int32_t aliveTimeout;
    int32_t startTime;
};
