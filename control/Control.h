// RK_Control: the operator console of the program. Its "quit" is the only
// orderly way to end the program: the main thread polls IsQuitRequested.
#pragma once

#include "control/TelnetServer.h"

class RK_Application;

class RK_Control : public S_TelnetServer {
public:
    // Main thread.
    RK_Control(RK_Application* application, const wxIPV4address& address, const std::string& name,
               const std::string& group, wxSocketFlags flags);
    ~RK_Control() override;

    void ReadConfig(const std::string& path) override;
    std::string HandleCommand(const std::string& line) override;

private:
    RK_Application* application;  // not owned
};
