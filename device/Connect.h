// RK_Connect: the Connection manager that devices connect to.
//
// A multi-connection server whose factory puts an RK_Device on every
// accepted connection. It publishes its state in the application's
// connectState: the database link forwards to devices only while it is
// SERVER_ACTIVE, i.e. while the accept thread runs.
#pragma once

#include "net/MultiSocketServer.h"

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

protected:
    wxThread::ExitCode Entry() override;

private:
    RK_Application* application;  // not owned
};
