// RK_Control: the operator console of the program. Its "quit" is the
// orderly way to end the program: the main thread waits on its quit bell.
// Beside the designed commands it answers status, devices, send, broadcast
// and disconnect (matched the same way: lower-cased, by the word's start).
#pragma once

#include "control/TelnetServer.h"
#include "links/PriceDatabase.h"
#include "links/ShopHours.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct RK_Counters;
class DatabaseLink;
class DeviceSide;

class RK_Control : public S_TelnetServer {
public:
    // Main thread. What the console shows and does: the database link, the
    // devices, the counters, and the program's start (seconds since the epoch).
    RK_Control(DatabaseLink* database, DeviceSide* devices, const RK_Counters& counters, int64_t startedAt,
               const wxIPV4address& address, const std::string& name, const std::string& group,
               wxSocketFlags flags, const ConsoleSettings& console, const std::string& allow);
    ~RK_Control() override;

    std::string HandleCommand(const std::string& line) override;
    // Main thread, before Start: what "reload" runs (its reply).
    // ("reload force" passes true).
    void SetReloader(std::function<std::string(bool force)> reloader_) { reloader = std::move(reloader_); }
    // Main thread, before Start: what "status" says of the price database
    // behind the bridge (nothing while it is not watched).
    void SetPriceDatabase(const PriceDatabase* priceDatabase_) { priceDatabase = priceDatabase_; }
    void SetShopHours(const ShopHours* shop_) { shop = shop_; }

    // The help lines of the operator's commands, before the help text's closing line.
    static const char* const operatorHelp;
    // The whole list "help" shows with "StrictCommands": every command, one line each.
    static const char* const strictHelp;

protected:
    std::vector<std::string> CommandNames() const override;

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
