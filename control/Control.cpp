#include "control/Control.h"

RK_Control::RK_Control(RK_Application* application_, const wxIPV4address& address_, const std::string& name_,
                       const std::string& group, wxSocketFlags flags)
    : S_TelnetServer(address_, name_, group, flags), application(application_)
{
    configPath = MakeConfigPath(name_, group);
    RK_Control::ReadConfig(configPath);
}

RK_Control::~RK_Control() = default;

void RK_Control::ReadConfig(const std::string& path)
{
    S_TelnetServer::ReadConfig(path);
}

std::string RK_Control::HandleCommand(const std::string& line)
{
    return S_TelnetServer::HandleCommand(line);
}
