// RK_Control: the operator console of the program. Its "quit" is the
// orderly way to end the program: the main thread waits on its quit bell.
// Beside the designed commands it answers status, devices, send, broadcast
// and disconnect (matched the same way: lower-cased, by the word's start).
#pragma once

#include "control/Commands.h"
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
    void SetReloader(std::function<std::string(bool force)> reloader) { commands.SetReloader(std::move(reloader)); }
    // Main thread, before Start: what "status" says of the price database
    // behind the bridge (nothing while it is not watched).
    void SetPriceDatabase(const PriceDatabase* priceDatabase) { commands.SetPriceDatabase(priceDatabase); }
    void SetShopHours(const ShopHours* shop) { commands.SetShopHours(shop); }

    // The help lines of the operator's commands, before the help text's closing line.
    static const char* const operatorHelp;
    // The whole list "help" shows with "StrictCommands": every command, one line each.
    static const char* const strictHelp;

protected:
    std::vector<std::string> CommandNames() const override;

private:
    ConsoleCommands commands;
};
