// RK_Connect: the Connection manager that devices connect to.
//
// A multi-connection server whose factory puts an RK_Device on every
// accepted connection. It publishes its state in the state word it is given
// (the application's): the database link routes texts to devices only while
// it is SERVER_ACTIVE, i.e. while the accept thread runs; each text is posted
// to its device's I/O loop, which writes it.
#pragma once

#include "base/ServerState.h"
#include "base/Mutex.h"
#include "base/Settings.h"
#include "device/Device.h"
#include "device/LineBudget.h"
#include "links/DeviceSide.h"
#include "links/RoutedText.h"
#include "net/MultiSocketServer.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct RK_Counters;
class DatabaseLink;

class RK_Connect : public S_MultiSocketServer {
public:
    // Main thread. state: where it publishes its state; counters and
    // database: what each device adds to and sends its codes to; device:
    // each device's settings, whose part is taken as each device is made;
    // allow: who may connect.
    RK_Connect(StateWord& state, RK_Counters& counters, DatabaseLink* database, const wxIPV4address& address,
               const std::string& name, const std::string& group, wxSocketFlags flags,
               const DeviceSettings& deviceSettings = DeviceSettings(),
               const Settings::Part& deviceSettingsPart = Settings::Part(),
               const std::string& allow = std::string(), IoLoops* loops = nullptr);
    ~RK_Connect() override;

    bool Close() override;
    // Accept thread.
    S_Socket* CreateSocket() override;

    using DeviceInfo = DeviceSide::DeviceInfo;
    // Any thread: the devices that are connected (identified), by ID.
    std::vector<DeviceInfo> ListDevices();
    // Any thread: the database link's texts, each to its device's loop (or
    // every device's), in order; false when the manager is not serving.
    bool Route(std::vector<RoutedText>&& batch);
    // Any thread: closes device id's connection; it is removed as if it had
    // left. False when no such device is connected.
    bool Disconnect(const std::string& id);
    // Any thread: every device named in "[Devices]", up or missing.
    std::vector<DeviceSide::NamedStatus> ListNamed();
    // Any thread (a reload): the devices' settings from now on, for the
    // devices to come and those connected; allow, who may connect (a device
    // connected from elsewhere is closed, and logged). False, nothing
    // changed, when allow does not parse.
    bool Reload(const DeviceSettings& settings, const std::string& allow);
    // Listener thread: notes when a named device left, and its last scan.
    void RemoveSocket(const std::string& id) override;

protected:
    wxThread::ExitCode Entry() override;
    // Listener thread: a named device missing for WarnMissingAfter seconds
    // is told as a warning, and so is its return.
    void Tick() override;
    int TickMs() const override;

private:
    StateWord& state;
    RK_Counters& counters;
    DatabaseLink* database;  // not owned
    std::shared_ptr<const DeviceSettings> deviceSettings;  // std::atomic_load/store only
    std::shared_ptr<const RK_Device::Rules> deviceRules;   // made of them, shared by every device; the same
    // What is known of each named address while no device is connected from it.
    struct Seen {
        int64_t leftAt;
        int64_t lastScanAt;
    };
    Mutex seenLock;
    std::map<std::string, Seen> seen GUARDED_BY(seenLock);  // by address; guarded by seenLock
    const Settings::Part deviceSettingsPart;
    std::shared_ptr<LineBudget> lineBudget = std::make_shared<LineBudget>();  // shared by its devices
    std::map<std::string, int64_t> warnedMissing;  // listener thread: address -> missing since, told as missing
    int64_t nextTick = 0;                           // listener thread: when Tick looks again (seconds)
};
