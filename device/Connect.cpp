/*
 * Makes a device object for a connection the base server takes, passes answer batches to the base
 * server's send, and tracks which named addresses are connected so that a missing checker can be
 * warned about. Live devices are read from the base class's socket map under socketsLock; times of
 * departed ones are kept in a separate record under seenLock, written on removal and merged with
 * the live ones by ListNamed, on which Tick bases its warnings. Reload swaps settings and rules as
 * whole shared objects, so a reader keeps a consistent set while they change.
 */
#include "device/Connect.h"
#include "base/Mutex.h"

#include "base/Log.h"
#include "base/Span.h"

#include "device/Device.h"

#include <algorithm>
#include <ctime>

RK_Connect::RK_Connect(StateWord& state_, RK_Counters& counters_, DatabaseLink* database_,
                       const wxIPV4address& address_, const std::string& name_, const std::string& group,
                       wxSocketFlags flags, const DeviceSettings& deviceSettings_, const Settings::Part& devicePart_,
                       const std::string& allowed, IoLoops* sharedLoops)
    : S_MultiSocketServer(address_, name_, group, flags, allowed, sharedLoops),
      state(state_),
      counters(counters_),
      database(database_),
      deviceSettings(std::make_shared<const DeviceSettings>(deviceSettings_)),
      deviceRules(RK_Device::MakeRules(deviceSettings_)),
      deviceSettingsPart(devicePart_)
{
    state = SERVER_CREATED;
    configPath = MakeConfigPath(name_, group);
    // A negative limit becomes 0 before the cast; cast directly, -1 would turn into the largest
    // size_t.
    SetMaxPerAddress(static_cast<size_t>(std::max(deviceSettings_.maxPerAddress, 0)));
    const int64_t now = static_cast<int64_t>(time(nullptr));
    for (const auto& named : *deviceSettings->names)
        seen[named.first] = Seen{now, 0};  // missing since the start until it connects
}

RK_Connect::~RK_Connect()
{
    state = SERVER_DESTROYED;
}

bool RK_Connect::Close()
{
    // Set ahead of the base class's close, so whoever reads the state while that runs already sees
    // the server as closed.
    state = SERVER_CLOSED;
    return S_MultiSocketServer::Close();
}

S_Socket* RK_Connect::CreateSocket()
{
    deviceSettingsPart.Taken();  // the device group's warnings and defaults, once a device comes
    // The rules are loaded atomically because Reload may replace them at the same time; the device
    // gets one complete set.
    RK_Device* const device = new RK_Device(counters, database, std::atomic_load(&deviceRules), "", "", "");
    device->SetLineBudget(lineBudget);
    return device;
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
        // Held for the whole walk, as the device pointers are used directly; the list holds copies
        // and can outlive the devices.
        ReaderLock hold(socketsLock);
        for (const auto& entry : sockets) {
            const RK_Device* const device = dynamic_cast<const RK_Device*>(entry.second);
            if (device && device->IsAnnounced() && device->IsConnected())
                list.push_back(DeviceInfo{entry.first, device->GetTypeName(), device->ConnectedAt(), device->Scans(),
                                          device->LastScanAt(), device->DeviceName(), device->Location()});
        }
    }
    std::sort(list.begin(), list.end(), [](const DeviceInfo& a, const DeviceInfo& b) { return a.id < b.id; });
    return list;
}

bool RK_Connect::Route(std::vector<RoutedText>&& batch)
{
    std::vector<Outgoing> posted;
    posted.reserve(batch.size());
    // Order is kept, and the strings are moved out, so the caller's batch holds nothing useful
    // afterwards. A kind that is neither ANSWER nor OFFLINE goes out as plain text.
    for (RoutedText& routed : batch) {
        const S_Socket::Delivery kind = routed.kind == RoutedText::ANSWER    ? S_Socket::DELIVER_ANSWER
                                        : routed.kind == RoutedText::OFFLINE ? S_Socket::DELIVER_OFFLINE
                                                                             : S_Socket::DELIVER_TEXT;
        posted.push_back(Outgoing{routed.toAll, std::move(routed.id), std::move(routed.text), kind, routed.connection});
    }
    return SendBatch(posted);
}

bool RK_Connect::Disconnect(const std::string& id)
{
    ReaderLock hold(socketsLock);
    const auto entry = sockets.find(id);
    if (entry == sockets.end() || !entry->second->IsConnected())
        return false;
    // The peer sees the connection end; the device leaves its loop and
    // asks to be removed, which logs its "Removed" line.
    entry->second->Hangup();
    return true;
}

void RK_Connect::RemoveSocket(const std::string& id)
{
    {
        // The device's times must be copied before the base class removes it. The block ends
        // first, so neither lock is held during that removal. Here seenLock is taken inside
        // socketsLock; taking them the other way round elsewhere could deadlock.
        ReaderLock hold(socketsLock);
        const auto entry = sockets.find(id);
        const RK_Device* const device =
            entry == sockets.end() ? nullptr : dynamic_cast<const RK_Device*>(entry->second);
        if (device && device->IsAnnounced() && !device->DeviceName().empty()) {
            MutexLock holdSeen(seenLock);
            Seen& known = seen[RK_Device::AddressOf(id)];
            known.leftAt = static_cast<int64_t>(time(nullptr));
            // The record is per address, which several connections may share in turn, so an older
            // scan time must not replace a newer one.
            known.lastScanAt = std::max(known.lastScanAt, device->LastScanAt());
        }
    }
    S_MultiSocketServer::RemoveSocket(id);
}

std::vector<DeviceSide::NamedStatus> RK_Connect::ListNamed()
{
    // Up: a device identified from its address; its last scan the newest of them and of those that left.
    std::map<std::string, int64_t> connected;  // address -> newest last scan
    {
        ReaderLock hold(socketsLock);
        for (const auto& entry : sockets) {
            const RK_Device* const device = dynamic_cast<const RK_Device*>(entry.second);
            if (device && device->IsAnnounced() && device->IsConnected() && !device->DeviceName().empty()) {
                // The lookup creates the entry even for a device that has not scanned, with time
                // 0; being in the map is what counts as up.
                int64_t& newest = connected[RK_Device::AddressOf(entry.first)];
                newest = std::max(newest, device->LastScanAt());
            }
        }
    }
    std::vector<DeviceSide::NamedStatus> list;
    MutexLock hold(seenLock);
    const std::shared_ptr<const DeviceSettings> current = std::atomic_load(&deviceSettings);
    for (const auto& named : *current->names) {
        const Seen& known = seen[named.first];
        const auto up = connected.find(named.first);
        const bool isUp = up != connected.end();
        std::vector<std::string> groups;
        for (const auto& group : *current->groups)
            if (std::find(group.second.begin(), group.second.end(), named.second.name) != group.second.end())
                groups.push_back(group.first);
        // An address that is up reports 0 as its missing time. Its last scan is the newer of the
        // two sources: 100 recorded from a departed connection and 160 from a live one give 160.
        list.push_back(DeviceSide::NamedStatus{named.second.name, named.first, named.second.location, isUp,
                                               isUp ? 0 : known.leftAt,
                                               std::max(known.lastScanAt, isUp ? up->second : 0), groups});
    }
    std::sort(list.begin(), list.end(),
              [](const DeviceSide::NamedStatus& a, const DeviceSide::NamedStatus& b) { return a.name < b.name; });
    return list;
}

bool RK_Connect::Reload(const DeviceSettings& settings, const std::string& allowed)
{
    std::string bad;
    // Done first: when the allow list is refused, the settings, rules and limit all stay as they
    // were.
    if (!SetAllow(allowed, bad))
        return false;
    std::atomic_store(&deviceSettings, std::make_shared<const DeviceSettings>(settings));
    const std::shared_ptr<const RK_Device::Rules> rules = RK_Device::MakeRules(settings);
    std::atomic_store(&deviceRules, rules);
    SetMaxPerAddress(static_cast<size_t>(std::max(settings.maxPerAddress, 0)));
    {
        // A name new to the list is missing from now on, until it connects.
        MutexLock hold(seenLock);
        // emplace leaves an address already on record untouched, so a reload does not restart the
        // time a checker has been missing.
        const int64_t now = static_cast<int64_t>(time(nullptr));
        for (const auto& named : *settings.names)
            seen.emplace(named.first, Seen{now, 0});
    }
    ReaderLock hold(socketsLock);
    for (const auto& entry : sockets) {
        RK_Device* const device = dynamic_cast<RK_Device*>(entry.second);
        if (!device)
            continue;
        device->Retake(rules);
        // Rules go to existing devices too, and the address is checked against the list set above;
        // a connection admitted under the old list does not outlast it.
        if (device->IsConnected() && !Allows(RK_Device::AddressOf(entry.first))) {
            LogStatus("Server '%s' (port %d): closing %s, which the new allow list refuses", name.c_str(), GetPort(),
                      entry.first.c_str());
            entry.second->Hangup();
        }
    }
    return true;
}

int RK_Connect::TickMs() const
{
    // Negative means no tick is wanted. With warnings switched off, ticking goes on while a
    // checker already warned about is still recorded, so that its return can be told.
    const std::shared_ptr<const DeviceSettings> current = std::atomic_load(&deviceSettings);
    return current->names->empty() || (current->warnMissingAfter <= 0 && warnedMissing.empty()) ? -1 : 1000;
}

void RK_Connect::Tick()
{
    const int64_t now = static_cast<int64_t>(time(nullptr));
    // At most one pass per clock second, however often this is called.
    if (now < nextTick || TickMs() < 0)
        return;
    nextTick = now + 1;
    const int after = std::atomic_load(&deviceSettings)->warnMissingAfter;
    // Rebuilt on each pass: a checker that is up is left out, so its next absence is warned about
    // anew, while one still missing is carried over and not warned about twice.
    std::map<std::string, int64_t> stillMissing;
    for (const DeviceSide::NamedStatus& device : ListNamed()) {
        const std::string where =
            device.name + " (" + (device.location.empty() ? "" : device.location + ", ") + device.address + ")";
        const auto told = warnedMissing.find(device.address);
        if (device.up) {
            if (told != warnedMissing.end())
                LogWarning("checker %s is back after %s", where.c_str(), SpanText(now - told->second).c_str());
            continue;
        }
        if (told != warnedMissing.end()) {
            stillMissing.insert(*told);
        } else if (after > 0 && device.missingSince > 0 && now - device.missingSince >= after) {
            LogWarning("checker %s is missing", where.c_str());
            stillMissing[device.address] = device.missingSince;
        }
    }
    warnedMissing.swap(stillMissing);  // a name no longer in [Devices] is forgotten
}
