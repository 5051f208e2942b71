/*
 * Turns one typed console line into one reply text. Run picks the command by its word and hands
 * the line on as typed; the method for it cuts target and text out again with After and FirstWord.
 * For devices, send and disconnect, GroupMembers looks at the target first, and what is no
 * "@GROUP" is then tried as an ID, an address or a name. No device list is kept: the methods ask
 * DeviceSide afresh, so a device may come or go between two steps of one command. A null database
 * or devices pointer is allowed and reads as nothing connected.
 */
#include "control/Commands.h"

#include "base/Counters.h"
#include "base/DisplayText.h"
#include "control/TelnetServer.h"
#include "links/DatabaseLink.h"
#include "links/DeviceSide.h"

#include <algorithm>
#include <arpa/inet.h>
#include <ctime>
#include <map>

namespace {

// Zero or less stands for a moment that has not come, so a lastScanAt of 0 reads "last scan
// never". localtime_r fills this call's own tm; localtime's shared one would not do, as Run may be
// called on any thread.
std::string LocalTime(int64_t seconds)
{
    if (seconds <= 0)
        return "never";
    const time_t when = static_cast<time_t>(seconds);
    tm local{};
    localtime_r(&when, &local);
    char text[32];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// The days are not capped and the smaller units wrap: 93784 s is 1 day, 26 % 24 = 2 hours, 1563 %
// 60 = 3 minutes and 4 seconds, so "1d 02:03:04".
std::string Duration(int64_t seconds)
{
    char text[48];
    snprintf(text, sizeof text, "%lldd %02lld:%02lld:%02lld", static_cast<long long>(seconds / 86400),
             static_cast<long long>(seconds / 3600 % 24), static_cast<long long>(seconds / 60 % 60),
             static_cast<long long>(seconds % 60));
    return text;
}

// A text typed on the console as it goes to a display: <ESC> is byte 27
// (as in kestrel.ini), a backslash and n or r a line feed or a return.
std::string DisplayText(const std::string& typed)
{
    std::string text;
    for (std::string::size_type i = 0; i < typed.size(); ++i) {
        // A backslash before any other character, or as the last one, stays as typed. There is no
        // escaped backslash: two of them and an n give one backslash and a line feed.
        if (typed[i] == '\\' && i + 1 < typed.size() && (typed[i + 1] == 'n' || typed[i + 1] == 'r')) {
            text += typed[i + 1] == 'n' ? '\n' : '\r';
            ++i;
        } else {
            text += typed[i];
        }
    }
    return WithEscapeBytes(text);
}

// What follows the first words of line, each ended by one blank ("send ID
// TEXT": After(line, 2) is TEXT); empty when line has fewer words.
std::string After(const std::string& line, size_t words)
{
    // Exactly one blank ends a word, so further blanks belong to what follows: "send ID  hi" gives
    // " hi" with its blank as the text, and "send  ID" has an empty word where the ID is looked
    // for. A line that ends in the last blank gives at == size(), which substr still accepts and
    // answers with an empty string.
    std::string::size_type at = 0;
    for (size_t i = 0; i < words && at != std::string::npos; ++i) {
        at = line.find(' ', at);
        if (at != std::string::npos)
            ++at;
    }
    return at == std::string::npos ? std::string() : line.substr(at);
}

// A name, location or type as the console shows it: control bytes (a line
// end, an escape that a terminal would act on) as \xNN, so that a reply
// line is one line and shows what the settings hold; byte 255, telnet's
// command byte, doubled, which a telnet client shows as the byte itself.
std::string Shown(const std::string& text)
{
    std::string shown;
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control bytes
        // in the test below; unsigned, they go out as they are.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char escaped[5];
            snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            shown += escaped;
        } else {
            shown += c;
            if (byte == 0xFF)
                shown += c;
        }
    }
    return shown;
}

// text up to its first blank.
std::string FirstWord(const std::string& text)
{
    return text.substr(0, text.find(' '));
}

}  // namespace

ConsoleCommands::ConsoleCommands(DatabaseLink* database_, DeviceSide* devices_, const RK_Counters& counters_,
                                 int64_t startedAt_)
    : database(database_), devices(devices_), counters(counters_), startedAt(startedAt_)
{
}

const std::vector<std::string>& ConsoleCommands::Names()
{
    // Keep this in step with the words tested in Run. The order counts too: the suggestion for an
    // unknown command takes the first name that fits.
    static const std::vector<std::string> names = {"status", "devices", "send", "broadcast", "disconnect", "reload"};
    return names;
}

bool ConsoleCommands::Run(const std::string& line, bool strict, std::string& reply)
{
    // command is lower-cased and cut at its end, and serves for matching and for "force", so
    // "RELOAD Force" works. The methods get line itself, because names, IDs and display texts must
    // keep their case and a text its closing blanks. When no word matches, reply is left
    // untouched.
    const std::string command = S_TelnetServer::CommandOf(line);
    const auto startsWith = [&](const char* word) { return S_TelnetServer::IsCommand(command, word, strict); };
    if (startsWith("status"))
        reply = Status();
    else if (startsWith("devices"))
        reply = Devices(line);
    else if (startsWith("send"))
        reply = Send(line);
    else if (startsWith("broadcast"))
        reply = Broadcast(line);
    else if (startsWith("disconnect"))
        reply = Disconnect(line);
    else if (startsWith("reload"))
        reply = reloader ? reloader(FirstWord(After(command, 1)) == "force")
                         : std::string("reload: not available here\r\n");
    else
        return false;
    return true;
}

std::string ConsoleCommands::Status()
{
    std::string reply;
    // 0 stands for no link here, so a null database, a lost link and a link that gives no start
    // time all read "not connected".
    const int64_t since = database && database->IsConnected() ? database->ConnectedSince() : 0;
    reply += since > 0 ? "database: connected since " + LocalTime(since) + "\r\n" : "database: not connected\r\n";
    if (priceDatabase) {
        const PriceDatabaseReport report = priceDatabase->Latest();
        if (report.watched)
            reply += "price database: " + PriceDatabaseWords(report, LocalTime(report.downSince)) + "\r\n";
    }
    if (shop && shop->Configured())
        reply += std::string("shop: ") + (shop->OpenNow() ? "open" : "closed") + " (hours: " + Shown(shop->Text()) + ")\r\n";
    const std::vector<DeviceSide::DeviceInfo> connected = devices ? devices->ListDevices() : std::vector<DeviceSide::DeviceInfo>();
    std::map<std::string, size_t> perType;
    for (const auto& device : connected)
        ++perType[device.type];
    reply += "devices: " + std::to_string(connected.size());
    // The map is sorted by type, so the order is the same from call to call, and comparing with
    // begin() finds the entry that opens the bracket: two of type A and one of B give "devices: 3
    // (A 2, B 1)".
    for (const auto& type : perType)
        reply += (type.first == perType.begin()->first ? " (" : ", ") + Shown(type.first) + " " +
                 std::to_string(type.second);
    reply += perType.empty() ? "\r\n" : ")\r\n";
    // With devices named in "[Devices]": those that are not connected.
    const std::vector<DeviceSide::NamedStatus> named = devices ? devices->ListNamed() : std::vector<DeviceSide::NamedStatus>();
    if (!named.empty()) {
        std::string missing;
        size_t count = 0;
        for (const auto& device : named)
            if (!device.up)
                missing += (count++ ? ", " : "") + Shown(device.name);
        reply += "missing: " + std::to_string(count) + (count ? " (" + missing + ")" : std::string()) + "\r\n";
        // Each group: how many of its devices are connected, how many missing.
        std::map<std::string, std::pair<size_t, size_t>> groups;
        // A device in two groups is counted in both, so the groups' numbers can add up to more
        // than the named devices.
        for (const auto& device : named)
            for (const std::string& group : device.groups)
                ++(device.up ? groups[group].first : groups[group].second);
        std::string listed;
        for (const auto& group : groups)
            listed += (listed.empty() ? "" : "; ") + Shown(group.first) + " " + std::to_string(group.second.first) +
                      " connected, " + std::to_string(group.second.second) + " missing";
        if (!groups.empty())
            reply += "groups: " + listed + "\r\n";
    }
    reply += "scans: " + std::to_string(counters.scans.load()) + "\r\n";
    reply += "answered: " + std::to_string(counters.answered.load()) + "\r\n";
    reply += "offline: " + std::to_string(counters.offline.load()) + "\r\n";
    reply += "uptime: " + Duration(static_cast<int64_t>(time(nullptr)) - startedAt) + "\r\n";
    return reply;
}

std::vector<std::string> ConsoleCommands::ConnectedNamed(const std::string& deviceName)
{
    std::vector<std::string> ids;
    // An empty name must match nothing: devices without a name carry an empty one, and "send" or
    // "disconnect" without a target would otherwise reach all of them.
    if (devices && !deviceName.empty())
        for (const auto& device : devices->ListDevices())
            if (device.name == deviceName)
                ids.push_back(device.id);
    return ids;
}

std::map<std::string, std::vector<std::string>> ConsoleCommands::Groups()
{
    std::map<std::string, std::vector<std::string>> groups;
    if (devices)
        for (const auto& device : devices->ListNamed())
            for (const std::string& group : device.groups)
                groups[group].push_back(device.name);
    return groups;
}

size_t ConsoleCommands::ForConnected(const std::vector<std::string>& names, const std::function<bool(const std::string&)>& act)
{
    size_t count = 0;
    // ConnectedNamed returns its own list of IDs, so act may disconnect a device without upsetting
    // the loop. act is given an ID, not the name, and one name can yield several IDs; only those
    // for which act returns true are counted.
    for (const std::string& deviceName : names)
        for (const std::string& id : ConnectedNamed(deviceName))
            count += act(id) ? 1 : 0;
    return count;
}

bool ConsoleCommands::GroupMembers(const std::string& target, std::vector<std::string>& names, std::string& reply)
{
    // A lone "@" is no group and goes on as an ordinary target. For an unknown group the result is
    // still true and only reply is filled; callers tell the two cases apart by whether reply is
    // empty, so they must pass it in empty.
    if (target.size() < 2 || target[0] != '@')
        return false;
    const auto groups = Groups();
    const auto group = groups.find(target.substr(1));
    if (group == groups.end())
        reply = "no group " + Shown(target.substr(1)) + "\r\n";
    else
        names = group->second;
    return true;
}

namespace {

// The address part of an ID ("10.0.0.7" of "10.0.0.7:3120").
std::string AddressPart(const std::string& id)
{
    return id.substr(0, id.rfind(':'));
}

bool IsAddressWithoutPort(const std::string& text)
{
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

}  // namespace

std::string ConsoleCommands::OneFromAddress(const std::string& target)
{
    if (!devices || !IsAddressWithoutPort(target))
        return target;
    std::vector<std::string> ids;
    for (const auto& device : devices->ListDevices())
        if (AddressPart(device.id) == target)
            ids.push_back(device.id);
    return ids.size() == 1 ? ids.front() : target;
}

std::string ConsoleCommands::NoDevice(const std::string& target)
{
    if (devices) {
        for (const auto& device : devices->ListNamed())
            if (!device.up && (device.name == target || device.address == target))
                return "no device " + Shown(target) + ": " + Shown(device.name) + " (" + device.address +
                       ") is missing since " + LocalTime(device.missingSince) + "\r\n";
        // From here target is known to be a plain dotted IPv4 address, which is why the reply
        // below can hold it without Shown.
        if (IsAddressWithoutPort(target)) {
            std::string ids;
            size_t count = 0;
            for (const auto& device : devices->ListDevices())
                if (AddressPart(device.id) == target)
                    ids += (count++ ? ", " : "") + device.id;
            if (count > 1)
                return "no device " + target + ": " + std::to_string(count) + " devices are connected from it (" + ids +
                       "); name one by its ID\r\n";
        }
    }
    return "no device " + Shown(target) + "\r\n";
}

std::string ConsoleCommands::Devices(const std::string& line)
{
    std::vector<std::string> only;
    std::string noGroup;
    const std::string target = FirstWord(After(line, 1));
    const bool grouped = GroupMembers(target, only, noGroup);
    if (!noGroup.empty())
        return noGroup;
    // "devices NAME" (or an address, or an ID): that device alone.
    const bool one = !target.empty() && !grouped;
    const auto shown = [&](const std::string& deviceName) {
        return !grouped || std::find(only.begin(), only.end(), deviceName) != only.end();
    };
    std::vector<DeviceSide::DeviceInfo> connected = devices ? devices->ListDevices() : std::vector<DeviceSide::DeviceInfo>();
    connected.erase(std::remove_if(connected.begin(), connected.end(),
                                   [&](const DeviceSide::DeviceInfo& device) {
                                       // This says which devices to remove, hence the "not equal"
                                       // tests joined by "and": a device stays when its name, its
                                       // ID or its address is the target. An address therefore
                                       // keeps every connection from it. Without a target or a
                                       // group, shown is true for all.
                                       return one ? device.name != target && device.id != target &&
                                                        AddressPart(device.id) != target
                                                  : !shown(device.name);
                                   }),
                    connected.end());
    std::string reply;
    for (const auto& device : connected)
        reply += device.id + " " + Shown(device.type) + " connected " + LocalTime(device.connectedAt) + " scans " +
                 std::to_string(device.scans) + " last scan " + LocalTime(device.lastScanAt) +
                 (device.name.empty() ? std::string() : " name " + Shown(device.name)) +
                 (device.location.empty() ? std::string() : " location " + Shown(device.location)) + "\r\n";
    bool missingShown = false;
    if (devices)
        for (const auto& device : devices->ListNamed())
            if (!device.up && (one ? device.name == target || device.address == target : shown(device.name))) {
                reply += Shown(device.name) + " " + device.address + " missing since " +
                         LocalTime(device.missingSince) + "\r\n";
                // A missing device has had its line by now, so the one asked for was found
                // although connected is empty; without this flag NoDevice would replace that line.
                // The closing count covers connected devices only.
                missingShown = true;
            }
    if (one && connected.empty() && !missingShown)
        return NoDevice(target);
    return reply + "devices: " + std::to_string(connected.size()) + "\r\n";
}

std::string ConsoleCommands::Send(const std::string& line)
{
    const std::string id = FirstWord(After(line, 1));
    const std::string text = DisplayText(After(line, 2));
    std::vector<std::string> members;
    std::string noGroup;
    if (GroupMembers(id, members, noGroup)) {
        if (!noGroup.empty())
            return noGroup;
        // devices needs no null test here: without it Groups is empty, and the "no group" reply
        // has already returned.
        const size_t count = ForConnected(members, [&](const std::string& named) { return devices->SendToDevice(named, text); });
        return "sent to " + id + ": " + std::to_string(count) + " devices\r\n";
    }
    bool sent = devices && devices->SendToDevice(OneFromAddress(id), text);
    // A name stands for every device connected from its address.
    for (const std::string& named : ConnectedNamed(id))
        sent = devices->SendToDevice(named, text) || sent;
    return sent ? "sent to " + id + "\r\n" : NoDevice(id);
}

std::string ConsoleCommands::Broadcast(const std::string& line)
{
    const std::string text = DisplayText(After(line, 1));
    const size_t count = devices ? devices->SendToAllDevices(text) : 0;
    return "sent to " + std::to_string(count) + " devices\r\n";
}

std::string ConsoleCommands::Disconnect(const std::string& line)
{
    const std::string id = FirstWord(After(line, 1));
    std::vector<std::string> members;
    std::string noGroup;
    if (GroupMembers(id, members, noGroup)) {
        if (!noGroup.empty())
            return noGroup;
        // The count is of connections closed, not of names: a missing member adds none, and a
        // group with all its members missing gives "0 devices".
        const size_t count = ForConnected(members, [&](const std::string& named) { return devices->DisconnectDevice(named); });
        return "disconnected " + id + ": " + std::to_string(count) + " devices\r\n";
    }
    bool done = devices && devices->DisconnectDevice(OneFromAddress(id));
    for (const std::string& named : ConnectedNamed(id))
        done = devices->DisconnectDevice(named) || done;
    return done ? "disconnected " + id + "\r\n" : NoDevice(id);
}
