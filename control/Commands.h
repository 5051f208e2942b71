// The operator's commands of the console (status, devices, send, broadcast,
// disconnect, reload): a line in, the reply out, on the interfaces of the
// database link and the devices alone. The console's listener (RK_Control)
// runs them; a test runs them without one.
#pragma once

#include "links/PriceDatabase.h"
#include "links/ShopHours.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct RK_Counters;
class DatabaseLink;
class DeviceSide;

class ConsoleCommands {
public:
    // What the commands show and do: the database link, the devices, the
    // counters, and the program's start (seconds since the epoch).
    ConsoleCommands(DatabaseLink* database, DeviceSide* devices, const RK_Counters& counters, int64_t startedAt);

    // Any thread: the reply to line (true) when it is one of these commands,
    // matched as the console matches (strict: "StrictCommands"); false for any other line.
    bool Run(const std::string& line, bool strict, std::string& reply);
    // Their words.
    static const std::vector<std::string>& Names();

    // Before use: what "reload" runs (its reply; "reload force" passes true),
    // what "status" says of the price database behind the bridge (nothing
    // while it is not watched) and of the shop's hours.
    void SetReloader(std::function<std::string(bool force)> reloader_) { reloader = std::move(reloader_); }
    void SetPriceDatabase(const PriceDatabase* priceDatabase_) { priceDatabase = priceDatabase_; }
    void SetShopHours(const ShopHours* shop_) { shop = shop_; }

private:
    std::string Status();
    // "devices", or "devices @GROUP" for that group's alone.
    std::string Devices(const std::string& line);
    std::string Send(const std::string& line);
    std::string Broadcast(const std::string& line);
    std::string Disconnect(const std::string& line);
    // The IDs of the devices connected from the address named name in "[Devices]".
    std::vector<std::string> ConnectedNamed(const std::string& deviceName);
    // "[Groups]" as the named devices give them: group -> device names.
    std::map<std::string, std::vector<std::string>> Groups();
    // For a target "@GROUP": true, with its device names in names, or the
    // reply for a group there is not; false for any other target.
    bool GroupMembers(const std::string& target, std::vector<std::string>& names, std::string& reply);
    // act on every device connected under one of names; how many it did.
    size_t ForConnected(const std::vector<std::string>& names, const std::function<bool(const std::string&)>& act);
    // A target given as an address without its port: the ID of the one
    // device connected from it (target itself when it is none or several).
    std::string OneFromAddress(const std::string& target);
    // The reply when target reached no device: "no device TARGET", and why
    // where kestrel can tell (a named device that is missing, an address
    // with several connections).
    std::string NoDevice(const std::string& target);

    DatabaseLink* database;  // not owned, nor the others
    DeviceSide* devices;
    const RK_Counters& counters;
    int64_t startedAt;
    std::function<std::string(bool force)> reloader;
    const PriceDatabase* priceDatabase = nullptr;
    const ShopHours* shop = nullptr;  // "[Shop] Hours"
};
