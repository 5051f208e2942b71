// RK_Connect: the Connection manager that devices connect to.
//
// A multi-connection server whose factory puts an RK_Device on every
// accepted connection. It publishes its state in the application's
// connectState: the database link forwards to devices only while it is
// SERVER_ACTIVE, i.e. while the accept thread runs.
#pragma once

#include "net/MultiSocketServer.h"

#include <cstdint>
#include <string>
#include <vector>

class RK_Application;

class RK_Connect : public S_MultiSocketServer {
public:
    // Main thread.
    RK_Connect(RK_Application* application, const wxIPV4address& address, const std::string& name,
               const std::string& group, wxSocketFlags flags);
    ~RK_Connect() override;

    bool Close() override;
    void ReadConfig(const std::string& path) override;
    // Accept thread.
    S_Socket* CreateSocket() override;

    // What the console shows of one connected device.
    struct DeviceInfo {
        std::string id;
        std::string type;
        int64_t connectedAt;  // seconds since the epoch
        uint64_t scans;
        int64_t lastScanAt;   // 0: none yet
    };
    // Any thread: the devices that are connected (identified), by ID.
    std::vector<DeviceInfo> ListDevices();
    // Any thread: closes device id's connection; it is removed as if it had
    // left. False when no such device is connected.
    bool Disconnect(const std::string& id);

protected:
    wxThread::ExitCode Entry() override;

private:
    RK_Application* application;  // not owned
};
