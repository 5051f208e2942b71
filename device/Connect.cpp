#include "device/Connect.h"

#include "app/Application.h"
#include "device/Device.h"

RK_Connect::RK_Connect(RK_Application* application_, const wxIPV4address& address_, const std::string& name_,
                       const std::string& group, wxSocketFlags flags)
    : S_MultiSocketServer(address_, name_, group, flags), application(application_)
{
    application->SetConnectState(SERVER_CREATED);
    configPath = MakeConfigPath(name_, group);
    RK_Connect::ReadConfig(configPath);
}

RK_Connect::~RK_Connect()
{
    application->SetConnectState(SERVER_DESTROYED);
}

bool RK_Connect::Close()
{
    application->SetConnectState(SERVER_CLOSED);
    return S_MultiSocketServer::Close();
}

void RK_Connect::ReadConfig(const std::string& path)
{
    S_MultiSocketServer::ReadConfig(path);
}

S_Socket* RK_Connect::CreateSocket()
{
    return new RK_Device(application, "", "", "");
}

wxThread::ExitCode RK_Connect::Entry()
{
    application->SetConnectState(SERVER_ACTIVE);
    return S_MultiSocketServer::Entry();
}
