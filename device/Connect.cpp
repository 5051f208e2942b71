#include "device/Connect.h"

#include "device/Device.h"

#include <algorithm>

RK_Connect::RK_Connect(StateWord& state_, RK_Counters& counters_, DatabaseLink* database_,
                       const wxIPV4address& address_, const std::string& name_, const std::string& group,
                       wxSocketFlags flags, const DeviceSettings& deviceSettings_, const Settings::Part& devicePart_,
                       const std::string& allowed)
    : S_MultiSocketServer(address_, name_, group, flags, allowed),
      state(state_),
      counters(counters_),
      database(database_),
      deviceSettings(deviceSettings_),
      deviceSettingsPart(devicePart_)
{
    state = SERVER_CREATED;
    configPath = MakeConfigPath(name_, group);
}

RK_Connect::~RK_Connect()
{
    state = SERVER_DESTROYED;
}

bool RK_Connect::Close()
{
    state = SERVER_CLOSED;
    return S_MultiSocketServer::Close();
}

S_Socket* RK_Connect::CreateSocket()
{
    deviceSettingsPart.Taken();  // the device group's warnings and defaults, once a device comes
    return new RK_Device(counters, database, deviceSettings, "", "", "");
}

wxThread::ExitCode RK_Connect::Entry()
{
    state = SERVER_ACTIVE;
    return S_MultiSocketServer::Entry();
}

std::vector<RK_Connect::DeviceInfo> RK_Connect::ListDevices()
{
    std::vector<DeviceInfo> list;
    {
        std::lock_guard<std::mutex> hold(socketsLock);
        for (const auto& entry : sockets) {
            const RK_Device* const device = dynamic_cast<const RK_Device*>(entry.second);
            if (device && device->IsAnnounced() && device->IsConnected())
                list.push_back(DeviceInfo{entry.first, device->GetTypeName(), device->ConnectedAt(), device->Scans(),
                                          device->LastScanAt()});
        }
    }
    std::sort(list.begin(), list.end(), [](const DeviceInfo& a, const DeviceInfo& b) { return a.id < b.id; });
    return list;
}

bool RK_Connect::Disconnect(const std::string& id)
{
    std::lock_guard<std::mutex> hold(socketsLock);
    const auto entry = sockets.find(id);
    if (entry == sockets.end() || !entry->second->IsConnected())
        return false;
    // The peer sees the connection end; the device's thread ends its loop
    // and asks to be removed, which logs its "Removed" line.
    entry->second->Hangup();
    return true;
}
