#include "base/Settings.h"

#include <wx/confbase.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <stdexcept>

namespace {

// How an entry's field is shown for a reload's comparison.
std::string Shown(const std::string& value) { return value; }
std::string Shown(int value) { return std::to_string(value); }
std::string Shown(bool value) { return value ? "1" : "0"; }
std::string Shown(const std::shared_ptr<const DeviceSettings::Names>& names)
{
    std::string text;
    for (const auto& named : *names)
        text += named.first + "=" + named.second.name + " " + named.second.location + "\n";
    return text;
}
std::string Shown(const std::shared_ptr<const DeviceSettings::Models>& models)
{
    std::string text;
    for (const ConfiguredModel& model : *models) {
        text += model.name + "=";
        for (const std::string& each : model.texts)
            text += each + "\x1f";
        text += "\n";
    }
    return text;
}
std::string Shown(const std::shared_ptr<const DeviceSettings::Groups>& groups)
{
    std::string text;
    for (const auto& group : *groups) {
        text += group.first + "=";
        for (const std::string& name : group.second)
            text += name + ",";
        text += "\n";
    }
    return text;
}
std::string Shown(const std::shared_ptr<const DeviceSettings::IdleMessages>& messages)
{
    std::string text;
    for (const IdleMessage& message : *messages) {
        text += message.name + "\x1f" + message.text + "\x1f" + (message.everyDevice ? "*" : "") + "\x1f";
        for (const std::string& group : message.groups)
            text += group + ",";
        text += "\x1f" + message.hours + "\x1f" + message.days + "\n";
    }
    return text;
}

// The field of Settings an entry is read into.
#define FIELD(member)                                                                  \
    SettingField {                                                                     \
        [](const Settings& settings) { return Shown(settings.member); },               \
            [](Settings& running, const Settings& fresh) { running.member = fresh.member; } \
    }

const char* const allowDoc =
    "who may connect to that port: IPv4 addresses and CIDR blocks separated by commas or blanks (`127.0.0.1, "
    "10.0.0.0/8`); empty admits anyone. Anyone else is closed at once, before a byte is sent, and logged `Server "
    "'NAME' (port N): refused connection from IP` (once a minute per address, for up to 1024 addresses a minute per "
    "listener; refusals beyond them are counted and told in one line a minute). A list that does not parse stops the "
    "start";
const char* const keepAliveIdleDoc =
    "seconds of silence after which the connected client is probed (TCP keep-alive); `0`: never. A client whose host "
    "vanished without a word is closed once `KeepAliveProbes` probes `KeepAliveInterval` seconds apart got no "
    "answer, and so is one that leaves data unacknowledged for as long";
const char* const keepAliveIntervalDoc = "seconds between the keep-alive probes";
const char* const keepAliveProbesDoc = "keep-alive probes without an answer before the client is given up";

// The one table. Within a group, in the order the group's service reads them.
// (Made at its first use: the structs' defaults come from it.)
const std::vector<SettingKey>& Table()
{
    static const std::vector<SettingKey> keys = {
    {"/", "logpath", SETTING_TEXT, "pclog.txt", 0, true, RELOAD_RESTART, FIELD(logPath),
     "log file; empty: log to standard error; a file that cannot be opened: log to standard output"},
    {"/ControlServer/", "port", SETTING_PORT, "4700", 0, true, RELOAD_RESTART, FIELD(control.port),
     "console port (1 to 65535)"},
    {"/ControlServer/", "address", SETTING_ADDRESS, "0.0.0.0", 0, true, RELOAD_RESTART, FIELD(control.address),
     "address to listen on: an IPv4 address or a name of one"},
    {"/ControlServer/", "reuseport", SETTING_FLAG, "1", 0, true, RELOAD_RESTART, FIELD(control.reusePort),
     "listen with address reuse"},
    {"/ControlServer/", "allow", SETTING_ALLOW, "", 0, false, RELOAD_APPLIED, FIELD(control.allow), allowDoc},
    {"/ControlServer/", "Prompt", SETTING_TEXT, "rk-telnet> ", 0, true, RELOAD_APPLIED, FIELD(console.prompt),
     "console prompt (ends with a blank)"},
    {"/ControlServer/", "SocketOpenText", SETTING_TEXT, "Socket: Control_Server is connected\r\n", 0, true,
     RELOAD_NEXT_CONNECTION, FIELD(console.openText), "console greeting"},
    {"/ControlServer/", "IdleTimeout", SETTING_NUMBER, "600", 0, false, RELOAD_APPLIED, FIELD(console.idleTimeout),
     "seconds a console client may send nothing before it is closed; `0`: no limit"},
    {"/ControlServer/", "StrictCommands", SETTING_FLAG, "0", 0, false, RELOAD_APPLIED, FIELD(console.strictCommands),
     "`1`: a command is a whole word (`quit`, not `quitting`), a line that is no command is answered `unknown command "
     "'...'` with the nearest command, and `help` lists every command; `0`: a command is the start of a word, and "
     "what is no command gets no answer"},
    {"/ControlServer/", "KeepAliveIdle", SETTING_NUMBER, "10", 0, false, RELOAD_NEXT_CONNECTION,
     FIELD(control.keepAliveIdle), keepAliveIdleDoc},
    {"/ControlServer/", "KeepAliveInterval", SETTING_NUMBER, "3", 1, false, RELOAD_NEXT_CONNECTION,
     FIELD(control.keepAliveInterval), keepAliveIntervalDoc},
    {"/ControlServer/", "KeepAliveProbes", SETTING_NUMBER, "3", 1, false, RELOAD_NEXT_CONNECTION,
     FIELD(control.keepAliveProbes), keepAliveProbesDoc},
    {"/DBServer/", "port", SETTING_PORT, "4701", 0, true, RELOAD_RESTART, FIELD(db.port),
     "database application port (1 to 65535)"},
    {"/DBServer/", "address", SETTING_ADDRESS, "0.0.0.0", 0, true, RELOAD_RESTART, FIELD(db.address),
     "address to listen on: an IPv4 address or a name of one"},
    {"/DBServer/", "reuseport", SETTING_FLAG, "1", 0, true, RELOAD_RESTART, FIELD(db.reusePort),
     "listen with address reuse"},
    {"/DBServer/", "allow", SETTING_ALLOW, "", 0, false, RELOAD_APPLIED, FIELD(db.allow), allowDoc},
    {"/DBServer/", "DbReplyTime", SETTING_NUMBER, "1", 0, true, RELOAD_APPLIED, FIELD(dbLink.dbReplyTime),
     "milliseconds between two tries to write requests while the database application's socket takes no more; "
     "otherwise the link waits until something arrives or is due"},
    {"/DBServer/", "DbReceiveSize", SETTING_NUMBER, "1000", 1, true, RELOAD_APPLIED, FIELD(dbLink.dbReceiveSize),
     "most bytes taken per read (below 1: the default; at most 65536 are taken at once)",
     false},  // (below 1 the link itself says so and takes the default)
    {"/DBServer/", "TagTimeout", SETTING_NUMBER, "5000", 1, true, RELOAD_APPLIED, FIELD(dbLink.tagTimeout),
     "milliseconds an incomplete message may wait between two pieces of it (see \"Limits and time-outs\"); after "
     "it, its text goes to the current device as it stands. Also the longest a scan waits for the request outbox "
     "before the device is shown the offline text"},
    {"/DBServer/", "RequestName", SETTING_FLAG, "0", 0, false, RELOAD_APPLIED, FIELD(dbLink.requestName),
     "`1`: a named device's requests carry ` name=NAME` (see \"Devices by name\")"},
    {"/DBServer/", "KeepAliveIdle", SETTING_NUMBER, "10", 0, false, RELOAD_NEXT_CONNECTION, FIELD(db.keepAliveIdle),
     keepAliveIdleDoc},
    {"/DBServer/", "KeepAliveInterval", SETTING_NUMBER, "3", 1, false, RELOAD_NEXT_CONNECTION,
     FIELD(db.keepAliveInterval), keepAliveIntervalDoc},
    {"/DBServer/", "KeepAliveProbes", SETTING_NUMBER, "3", 1, false, RELOAD_NEXT_CONNECTION,
     FIELD(db.keepAliveProbes), keepAliveProbesDoc},
    {"/DBServer/", "BridgeStatusURL", SETTING_URL, "", 0, false, RELOAD_APPLIED, FIELD(dbLink.bridgeStatusUrl),
     "where the bridge tells whether the shop's SQL database answers it: `http://127.0.0.1:9103/status.json` for a "
     "`kestrel-pricedb --metrics-port 9103` on this machine (see *The bridge's state*); `https://...` for a bridge "
     "with TLS (verified for its host); empty: not read"},
    {"/DBServer/", "BridgeStatusCA", SETTING_TEXT, "", 0, false, RELOAD_APPLIED, FIELD(dbLink.bridgeStatusCa),
     "for an `https://` `BridgeStatusURL`: the CA file the bridge's certificate must come from; empty: the system's "
     "CAs"},
    {"/DBServer/", "BridgeStatusPasswordFile", SETTING_TEXT, "", 0, false, RELOAD_APPLIED,
     FIELD(dbLink.bridgeStatusPasswordFile),
     "a file (mode 0600) whose first line is `USER:PASSWORD`, for a bridge whose listener lets only its users in "
     "(*HTTPS and logins*); a file anyone can read is not used; empty: no login"},
    {"/TagDefinitions/", "TagStart", SETTING_TAG_CHARACTER, "<", 0, true, RELOAD_RESTART, FIELD(tags.tagStart),
     "first character of every tag"},
    {"/TagDefinitions/", "TagClose", SETTING_TAG_CHARACTER, ">", 0, true, RELOAD_RESTART, FIELD(tags.tagClose),
     "last character of every tag"},
    {"/TagDefinitions/", "ClosingTagSep", SETTING_TAG_CHARACTER, "/", 0, true, RELOAD_RESTART,
     FIELD(tags.closingTagSep), "marks a closing tag"},
    {"/TagDefinitions/", "OptionSep", SETTING_TAG_CHARACTER, "=", 0, true, RELOAD_RESTART, FIELD(tags.optionSep),
     "kept; options are always `name=value`"},
    {"/ConnectManager/", "port", SETTING_PORT, "9101", 0, true, RELOAD_RESTART, FIELD(devices.port),
     "device port (1 to 65535)"},
    {"/ConnectManager/", "address", SETTING_ADDRESS, "0.0.0.0", 0, true, RELOAD_RESTART, FIELD(devices.address),
     "address to listen on: an IPv4 address or a name of one"},
    {"/ConnectManager/", "reuseport", SETTING_FLAG, "1", 0, true, RELOAD_RESTART, FIELD(devices.reusePort),
     "listen with address reuse"},
    {"/ConnectManager/", "allow", SETTING_ALLOW, "", 0, false, RELOAD_APPLIED, FIELD(devices.allow), allowDoc},
    {"/ConnectManager/", "MaxPerAddress", SETTING_NUMBER, "0", 0, false, RELOAD_NEXT_CONNECTION,
     FIELD(device.maxPerAddress),
     "at most this many device connections from one address; further ones are closed at once and logged as "
     "refusals are; `0`: no limit (a gateway may bring many checkers from one address)"},
    {"/ConnectManager/", "WarnMissingAfter", SETTING_NUMBER, "300", 0, false, RELOAD_APPLIED,
     FIELD(device.warnMissingAfter),
     "seconds a device named in `[Devices]` is missing (since it left, or since the start) before the log warns "
     "`checker NAME (LOCATION, ADDRESS) is missing`, and of its return; `0`: no such warnings"},
    {"/Socket/", "AliveTimeout", SETTING_NUMBER, "30", 1, true, RELOAD_APPLIED, FIELD(device.aliveTimeout),
     "seconds of silence after which an identified device is polled"},
    {"/Socket/", "StartTime", SETTING_NUMBER, "5", 0, true, RELOAD_APPLIED, FIELD(device.startTime),
     "identification attempts (one second each) when a device connects"},
    {"/Socket/", "DBOfflineText", SETTING_TEXT,
     "<ESC>%<ESC>'00Database Offline...<ESC>'01\nNo price information<ESC>'02\navailable.", 0, true, RELOAD_APPLIED,
     FIELD(device.offlineText), "shown while no database application is connected; `<ESC>` stands for byte 27"},
    {"/Socket/", "AnswerTimeout", SETTING_NUMBER, "0", 0, false, RELOAD_APPLIED, FIELD(device.answerTimeout),
     "milliseconds a scan may wait for its answer from a connected database application before the device is shown "
     "`AnswerTimeoutText` (once per scan; a late answer is still shown); `0`: no limit"},
    {"/Socket/", "AnswerTimeoutText", SETTING_TEXT,
     "<ESC>%<ESC>'00No answer from<ESC>'01\nthe price database<ESC>'02\nPlease ask staff.", 0, false, RELOAD_APPLIED,
     FIELD(device.answerTimeoutText), "the text for a scan that got no answer in time; `<ESC>` stands for byte 27"},
    {"/Socket/", "MaxPendingScans", SETTING_NUMBER, "8", 0, false, RELOAD_APPLIED, FIELD(device.maxPendingScans),
     "requests a device may have waiting for the database application or unanswered; further codes from it are "
     "dropped until an answer (or the offline text for a cut request, its `AnswerTimeout`, 5 s without one, or a new "
     "database connection) frees a place; `0`: no limit"},
    {"/Socket/", "InvalidCodeText", SETTING_TEXT, "<ESC>%<ESC>'00Invalid code<ESC>'01\nPlease ask staff.", 0, false,
     RELOAD_APPLIED, FIELD(device.invalidCodeText),
     "the text for a code that is refused because it holds a tag character (`TagStart`, `TagClose`) or a NUL byte"},
    {"/Devices/", "*", SETTING_NAMED, "", 0, false, RELOAD_APPLIED, FIELD(device.names),
     "`ADDRESS=NAME LOCATION`: the device connecting from that IPv4 address carries the name (letters, digits, `-`, "
     "`_`, `.`; at most 32, each name one device's) and the free-text location after it (see \"Devices by name\")"},
    {"/Models/", "*", SETTING_NAMED, "", 0, false, RELOAD_APPLIED, FIELD(device.models),
     "`MODEL=TEXT, TEXT`: an identification reply the built-in rules leave UNKNOWN and that holds one of the texts "
     "is that model (the first entry that matches)"},
    {"/Groups/", "*", SETTING_NAMED, "", 0, false, RELOAD_APPLIED, FIELD(device.groups),
     "`GROUP=NAME, NAME`: devices named in `[Devices]` that belong together, reached by `send @GROUP`, "
     "`disconnect @GROUP` and `devices @GROUP` and counted by `status`; a name may be in several groups"},
    {"/Idle/", "After", SETTING_NUMBER, "0", 0, false, RELOAD_APPLIED, FIELD(device.idleAfter),
     "seconds without a scan and without a text for the display after which a device is sent the first message of "
     "`[Idle/NAME]` that applies to it; `0`: never"},
    {"/Idle/", "Every", SETTING_NUMBER, "30", 1, false, RELOAD_APPLIED, FIELD(device.idleEvery),
     "seconds after which an idle device is sent the next message that applies to it, in turn"},
    {"/Idle/*/", "Text", SETTING_IDLE_MESSAGE, "", 0, false, RELOAD_APPLIED, FIELD(device.idleMessages),
     "the message of `[Idle/NAME]` (NAME: letters, digits, `-`, `_`, `.`; at most 32; the messages are taken in the "
     "order of their names), with `<ESC>` as in the other texts; required"},
    {"/Idle/*/", "Groups", SETTING_IDLE_MESSAGE, "*", 0, false, RELOAD_APPLIED, FIELD(device.idleMessages),
     "whom the message is for: `*` (every device) or names of `[Groups]`, separated by commas or blanks"},
    {"/Idle/*/", "Hours", SETTING_IDLE_MESSAGE, "", 0, false, RELOAD_APPLIED, FIELD(device.idleMessages),
     "one span `HH:MM-HH:MM` of local time in which the message applies (an end before the start runs past "
     "midnight); empty: all day"},
    {"/Idle/*/", "Days", SETTING_IDLE_MESSAGE, "", 0, false, RELOAD_APPLIED, FIELD(device.idleMessages),
     "the days the message applies on (`Mon` to `Sun`, a range such as `Mon-Fri`, or several joined by `/` or "
     "commas); empty: every day"},
    {"/Metrics/", "port", SETTING_METRICS, "0", 0, false, RELOAD_RESTART, FIELD(metrics.port),
     "port of the metrics listener (`GET /metrics`, the status page `GET /` and `GET /status.json`); `0`: none"},
    {"/Metrics/", "address", SETTING_METRICS, "127.0.0.1", 0, false, RELOAD_RESTART, FIELD(metrics.address),
     "address the metrics listener listens on"},
    {"/Metrics/", "allow", SETTING_METRICS, "", 0, false, RELOAD_RESTART, FIELD(metrics.allow), allowDoc},
    {"/Metrics/", "hosts", SETTING_METRICS, "", 0, false, RELOAD_APPLIED, FIELD(metrics.hosts),
     "names a request's `Host` may give besides an address, `localhost` and this machine's own name, separated by "
     "commas; any other name gets `421 Misdirected Request`"},
    {"/Metrics/", "WebConfig", SETTING_METRICS, "", 0, false, RELOAD_RESTART, FIELD(metrics.webConfig),
     "a web configuration file (TLS, logins, headers; see *HTTPS and logins*); a reload reads the file and its "
     "certificates again, and naming another file or turning TLS on or off needs a restart; empty: plain HTTP, "
     "anyone let in"},
    {"/Shop/", "Hours", SETTING_HOURS, "", 0, false, RELOAD_APPLIED, FIELD(shopHours),
     "when the shop is open, in this machine's local time, e.g. `Mon-Sat 07:00-22:00, Sun 09:00-18:00`: entries "
     "joined by commas, each days and a span. Days: `Mon` to `Sun` (any case), a range such as `Fri-Mon`, several "
     "joined by `/` (`Mon/Wed/Fri`); none: every day. A span: `HH:MM-HH:MM` (`07:00` or `7:00`), up to `24:00`, past "
     "midnight when it ends before it starts. `status` says `shop: open` or `shop: closed`, `kestrel_shop_open` is 1 "
     "or 0, and the alerts on missing devices and offline answers wait while it is closed. Empty: always open"},
    };
    return keys;
}

#undef FIELD

const SettingKey& Key(const char* group, const char* key)
{
    const SettingKey* const found = FindSettingKey(group, key);
    if (!found)
        throw std::logic_error(std::string("no setting ") + group + key);
    return *found;
}

// Each reads the key as its table entry says (default, least, written back or not).
std::string String(wxConfigBase* store, const char* group, const char* key)
{
    const SettingKey& entry = Key(group, key);
    return entry.writtenBack ? ReadConfigString(store, group, key, entry.defaultValue)
                             : ReadOptionalString(store, group, key, entry.defaultValue);
}

int Number(wxConfigBase* store, const char* group, const char* key)
{
    const SettingKey& entry = Key(group, key);
    const int defaultValue = std::atoi(entry.defaultValue);
    const int least = entry.leastAtRead ? entry.least : INT_MIN;
    return entry.writtenBack ? ReadConfigInt(store, group, key, defaultValue, least)
                             : ReadOptionalInt(store, group, key, defaultValue, least);
}

ListenerSettings Listener(wxConfigBase* store, const char* group)
{
    ListenerSettings listener;
    listener.port = Number(store, group, "port");
    if (listener.port < 1 || listener.port > 65535)
        WarnAboutSetting(group, "port", std::to_string(listener.port),
                         "outside 1 to 65535; listening on port " + std::to_string(listener.port & 0xFFFF));
    listener.address = String(store, group, "address");
    listener.reusePort = ReadConfigBool(store, group, "reuseport", SettingDefaultNumber(group, "reuseport") != 0);
    listener.allow = String(store, group, "allow");
    if (FindSettingKey(group, "KeepAliveIdle")) {
        listener.keepAliveIdle = Number(store, group, "KeepAliveIdle");
        listener.keepAliveInterval = Number(store, group, "KeepAliveInterval");
        listener.keepAliveProbes = Number(store, group, "KeepAliveProbes");
    } else {
        listener.keepAliveIdle = 0;  // devices are found by the alive poll
    }
    return listener;
}

TagSettings Tags(wxConfigBase* store, bool all)
{
    TagSettings tags;
    tags.tagStart = String(store, "/TagDefinitions/", "TagStart");
    tags.tagClose = String(store, "/TagDefinitions/", "TagClose");
    if (all) {
        tags.closingTagSep = String(store, "/TagDefinitions/", "ClosingTagSep");
        tags.optionSep = String(store, "/TagDefinitions/", "OptionSep");
    }
    return tags;
}

std::string Trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The words of a list separated by commas or blanks ("oven-1, oven-2 till").
std::vector<std::string> ListedNames(const std::string& list)
{
    std::vector<std::string> words;
    std::string word;
    for (size_t at = 0; at <= list.size(); ++at) {
        const char c = at < list.size() ? list[at] : ',';
        if (c != ',' && c != ' ' && c != '\t') {
            word += c;
            continue;
        }
        if (!word.empty())
            words.push_back(word);
        word.clear();
    }
    return words;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> GroupEntries(wxConfigBase* store, const char* group)
{
    std::vector<std::pair<std::string, std::string>> entries;
    if (!store || !store->HasGroup(group))
        return entries;
    const wxString old = store->GetPath();
    store->SetPath(group);
    wxString key;
    long index = 0;
    for (bool more = store->GetFirstEntry(key, index); more; more = store->GetNextEntry(key, index)) {
        wxString value;
        store->Read(key, &value);
        const wxCharBuffer keyBytes = key.To8BitData(), valueBytes = value.To8BitData();
        entries.emplace_back(std::string(keyBytes.data(), keyBytes.length()),
                             std::string(valueBytes.data(), valueBytes.length()));
    }
    store->SetPath(old);
    return entries;
}

std::string DuplicateNameProblem(const std::string& name, const std::string& address,
                                 std::map<std::string, std::string>& addressOf)
{
    const auto first = addressOf.emplace(name, address);
    if (first.second || first.first->second == address)
        return std::string();
    return "gives the name " + name + " that " + first.first->second +
           " has already (a name is one device's: the console, the metrics and the page tell devices by it)";
}

std::string DeviceEntryProblem(const std::string& address, const std::string& value, NamedDevice& out)
{
    std::string why;
    if (!IsIpv4Address(address))
        return "not keyed by one IPv4 address";
    if (!ParseNamedDevice(value, out, why))
        return why;
    return std::string();
}

std::string ModelEntryProblem(const std::string& model, const std::string& value, ConfiguredModel& out)
{
    std::string why;
    out.name = model;
    if (!UsableName(model))
        return "not a model name (letters, digits, '-', '_', '.'; at most 32)";
    if (!ParseModelTexts(value, out.texts, why))
        return why;
    return std::string();
}

namespace {

// "[Devices]" and "[Models]"; an entry that cannot be used is warned about and left out.
void NamesAndModels(wxConfigBase* store, DeviceSettings& device)
{
    DeviceSettings::Names names;
    DeviceSettings::Models models;
    std::map<std::string, std::string> addressOf;  // a name -> the first address that has it
    for (const auto& entry : GroupEntries(store, "/Devices")) {
        NamedDevice named;
        std::string why = DeviceEntryProblem(entry.first, entry.second, named);
        if (why.empty())
            why = DuplicateNameProblem(named.name, entry.first, addressOf);
        if (why.empty())
            names[entry.first] = named;
        else
            WarnAboutSetting("/Devices/", entry.first.c_str(), entry.second, why + "; the name is not used");
    }
    for (const auto& entry : GroupEntries(store, "/Models")) {
        ConfiguredModel model;
        const std::string why = ModelEntryProblem(entry.first, entry.second, model);
        if (why.empty())
            models.push_back(model);
        else
            WarnAboutSetting("/Models/", entry.first.c_str(), entry.second, why + "; not used");
    }
    DeviceSettings::Groups groups;
    for (const auto& entry : GroupEntries(store, "/Groups")) {
        std::vector<std::string> members;
        const std::string why = GroupEntryProblem(entry.first, entry.second, names, members);
        if (why.empty())
            groups[entry.first] = members;
        else
            WarnAboutSetting("/Groups/", entry.first.c_str(), entry.second, why + "; the group is not used");
    }
    DeviceSettings::IdleMessages messages;
    for (const std::string& name : IdleMessageNames(store)) {
        IdleMessage message;
        IdleMessageFault where;
        const std::string why =
            IdleMessageProblem(name, GroupEntries(store, ("/Idle/" + name).c_str()), groups, message, &where);
        if (why.empty())
            messages.push_back(message);
        else
            WarnAboutSetting(where.group, where.key.c_str(), where.value, why + "; the message is not used");
    }
    device.names = std::make_shared<const DeviceSettings::Names>(std::move(names));
    device.models = std::make_shared<const DeviceSettings::Models>(std::move(models));
    device.groups = std::make_shared<const DeviceSettings::Groups>(std::move(groups));
    device.idleMessages = std::make_shared<const DeviceSettings::IdleMessages>(std::move(messages));
}

}  // namespace

std::string GroupEntryProblem(const std::string& group, const std::string& value, const DeviceSettings::Names& names,
                              std::vector<std::string>& members)
{
    members.clear();
    if (!UsableName(group))
        return "not a group name (letters, digits, '-', '_' and '.', at most 32)";
    for (const std::string& name : ListedNames(value)) {
        const bool known = std::any_of(names.begin(), names.end(),
                                       [&](const DeviceSettings::Names::value_type& named) { return named.second.name == name; });
        if (!known)
            return "names '" + name + "', which no device in [Devices] has";
        if (std::find(members.begin(), members.end(), name) == members.end())
            members.push_back(name);
    }
    if (members.empty())
        return "names no device";
    return std::string();
}

std::vector<std::string> IdleMessageNames(wxConfigBase* store)
{
    std::vector<std::string> names;
    if (!store || !store->HasGroup("/Idle"))
        return names;
    const wxString old = store->GetPath();
    store->SetPath("/Idle");
    wxString group;
    long index = 0;
    for (bool more = store->GetFirstGroup(group, index); more; more = store->GetNextGroup(group, index)) {
        const wxCharBuffer bytes = group.To8BitData();
        names.emplace_back(bytes.data(), bytes.length());
    }
    store->SetPath(old);
    std::sort(names.begin(), names.end());
    return names;
}

const std::vector<std::string>& IdleMessageKeys()
{
    static const std::vector<std::string> known = [] {
        std::vector<std::string> names;
        for (const SettingKey& entry : Table())
            if (entry.kind == SETTING_IDLE_MESSAGE)
                names.push_back(entry.key);
        return names;
    }();
    return known;
}

std::string IdleMessageProblem(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries,
                               const DeviceSettings::Groups& groups, IdleMessage& out, IdleMessageFault* where)
{
    out = IdleMessage();
    out.name = name;
    // The problem, said of key (empty: of the name itself).
    const auto fault = [&](const char* key, const std::string& problem) {
        if (where) {
            *where = IdleMessageFault{*key ? "/Idle/" + name + "/" : "/Idle/", *key ? key : name, std::string()};
            for (const auto& entry : entries)
                if (*key && entry.first == key)
                    where->value = entry.second;
        }
        return problem;
    };
    if (!UsableName(name))
        return fault("", "not a message name (letters, digits, '-', '_' and '.', at most 32)");
    std::string groupList = FindSettingKey("/Idle/" + name + "/", "Groups")->defaultValue;
    for (const auto& entry : entries) {
        if (entry.first == "Text")
            out.text = entry.second;
        else if (entry.first == "Groups")
            groupList = Trimmed(entry.second);
        else if (entry.first == "Hours")
            out.hours = Trimmed(entry.second);
        else if (entry.first == "Days")
            out.days = Trimmed(entry.second);
    }
    if (out.text.empty())
        return fault("Text", "empty or missing");
    out.everyDevice = false;
    for (const std::string& group : ListedNames(groupList)) {
        if (group == "*")
            out.everyDevice = true;
        else if (groups.find(group) == groups.end())
            return fault("Groups", "names '" + group + "', which is no group of [Groups]");
        else if (std::find(out.groups.begin(), out.groups.end(), group) == out.groups.end())
            out.groups.push_back(group);
    }
    if (!out.everyDevice && out.groups.empty())
        return fault("Groups", "names nobody (* is every device)");
    if (out.hours.find(',') != std::string::npos)
        return fault("Hours", "holds more than one span (HH:MM-HH:MM)");
    if (!out.hours.empty() && out.hours.find_first_of(" \t") != std::string::npos)
        return fault("Hours", "not one span HH:MM-HH:MM (the days go in Days)");
    // The days as the opening hours write them: Mon-Fri, Sat/Sun (commas too).
    std::string days = out.days;
    std::replace(days.begin(), days.end(), ',', '/');
    days.erase(std::remove_if(days.begin(), days.end(), [](char c) { return c == ' ' || c == '\t'; }), days.end());
    if (!out.days.empty() && days.find_first_of("0123456789:") != std::string::npos)
        return fault("Days", "not days (Mon-Fri, Sat/Sun)");
    std::string why;
    if (!out.hours.empty() || !days.empty()) {
        const std::string spans = (days.empty() ? std::string() : days + " ") + (out.hours.empty() ? "00:00-24:00" : out.hours);
        if (!out.when.Parse(spans, why)) {
            const bool daysAtFault = !out.days.empty() && (out.hours.empty() || why.find("is not days") != std::string::npos);
            return fault(daysAtFault ? "Days" : "Hours", why);
        }
    }
    return std::string();
}

bool UsableName(const std::string& text)
{
    if (text.empty() || text.size() > 32)
        return false;
    for (const char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
            return false;
    return true;
}

bool ParseNamedDevice(const std::string& value, NamedDevice& device, std::string& why)
{
    const std::string text = Trimmed(value);
    const auto blank = text.find_first_of(" \t");
    device.name = text.substr(0, blank);
    device.location = blank == std::string::npos ? std::string() : Trimmed(text.substr(blank));
    if (UsableName(device.name))
        return true;
    why = "does not start with a name (letters, digits, '-', '_', '.'; at most 32)";
    return false;
}

bool ParseModelTexts(const std::string& value, std::vector<std::string>& texts, std::string& why)
{
    texts.clear();
    std::string::size_type from = 0;
    for (;;) {
        const auto comma = value.find(',', from);
        const std::string text = Trimmed(value.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (!text.empty())
            texts.push_back(text);
        if (comma == std::string::npos)
            break;
        from = comma + 1;
    }
    if (!texts.empty())
        return true;
    why = "holds no text to find in a reply";
    return false;
}

bool IsIpv4Address(const std::string& text)
{
    in_addr address {};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

const std::vector<SettingKey>& SettingKeys()
{
    return Table();
}

const SettingKey* FindSettingKey(const std::string& group, const std::string& key)
{
    const bool message = group.compare(0, 6, "/Idle/") == 0 && group.size() > 7;
    for (const SettingKey& entry : Table()) {
        if (entry.kind == SETTING_IDLE_MESSAGE ? message && key == entry.key
                                               : group == entry.group && (entry.kind == SETTING_NAMED || key == entry.key))
            return &entry;
    }
    return nullptr;
}

int SettingDefaultNumber(const char* group, const char* key)
{
    return std::atoi(Key(group, key).defaultValue);
}

std::string SettingDefaultText(const char* group, const char* key)
{
    return Key(group, key).defaultValue;
}

std::string SettingLabel(const SettingKey& entry)
{
    if (entry.kind == SETTING_NAMED)
        return GroupLabel(entry.group);
    if (entry.kind == SETTING_IDLE_MESSAGE)
        return "[Idle/NAME]";
    return SettingName(entry.group, entry.key);
}

namespace {

// The names of the messages that one of the lists has and the other has not
// the same, in the order of their names.
std::vector<std::string> ChangedMessages(const DeviceSettings::IdleMessages& before,
                                         const DeviceSettings::IdleMessages& after)
{
    std::map<std::string, std::pair<const IdleMessage*, const IdleMessage*>> byName;
    for (const IdleMessage& message : before)
        byName[message.name].first = &message;
    for (const IdleMessage& message : after)
        byName[message.name].second = &message;
    std::vector<std::string> names;
    for (const auto& each : byName)
        if (!each.second.first || !each.second.second || !(*each.second.first == *each.second.second))
            names.push_back(each.first);
    return names;
}

}  // namespace

SettingChanges TakeChangedSettings(Settings& running, const Settings& fresh)
{
    SettingChanges changes;
    std::vector<std::string> told;
    for (const SettingKey& entry : Table()) {
        const std::string before = entry.field.shown(running), after = entry.field.shown(fresh);
        if (before == after)
            continue;
        const std::string label = SettingLabel(entry);
        if (std::find(told.begin(), told.end(), label) != told.end())
            continue;
        told.push_back(label);
        if (entry.reload == RELOAD_RESTART) {
            const bool number = entry.kind == SETTING_NUMBER || entry.kind == SETTING_PORT || entry.kind == SETTING_FLAG ||
                                (entry.kind == SETTING_METRICS && std::string(entry.key) == "port");
            const bool quoted = !number;
            const std::string was = quoted ? "'" + before + "'" : before, now = quoted ? "'" + after + "'" : after;
            changes.restart.push_back(label + " " + was + " -> " + now + ": needs a restart");
            continue;
        }
        if (entry.kind == SETTING_IDLE_MESSAGE) {
            // Each message by its name: those added, changed or gone.
            for (const std::string& name : ChangedMessages(*running.device.idleMessages, *fresh.device.idleMessages))
                changes.applied.push_back("[Idle/" + name + "]: changed");
            entry.field.take(running, fresh);
            continue;
        }
        entry.field.take(running, fresh);
        changes.applied.push_back(label + (entry.reload == RELOAD_NEXT_CONNECTION
                                               ? ": changed, for the connections from now on"
                                               : ": changed"));
    }
    return changes;
}

Settings ReadSettings(wxConfigBase* store)
{
    Settings settings;
    {
        ConfigNotes::Filling filling(*settings.logPart.notes);
        settings.logPath = String(store, "/", "logpath");
        settings.shopHours = String(store, "/Shop/", "Hours");
        settings.metrics.port = String(store, "/Metrics/", "port");
        settings.metrics.address = String(store, "/Metrics/", "address");
        settings.metrics.allow = String(store, "/Metrics/", "allow");
        settings.metrics.hosts = String(store, "/Metrics/", "hosts");
        settings.metrics.webConfig = String(store, "/Metrics/", "WebConfig");
    }
    {
        ConfigNotes::Filling filling(*settings.controlPart.notes);
        settings.control = Listener(store, "/ControlServer/");
        settings.console.prompt = String(store, "/ControlServer/", "Prompt");
        settings.console.openText = String(store, "/ControlServer/", "SocketOpenText");
        settings.console.idleTimeout = Number(store, "/ControlServer/", "IdleTimeout");
        settings.console.strictCommands = Number(store, "/ControlServer/", "StrictCommands") != 0;
    }
    {
        ConfigNotes::Filling filling(*settings.dbPart.notes);
        settings.db = Listener(store, "/DBServer/");
        settings.tags = Tags(store, true);
        settings.dbLink.dbReplyTime = Number(store, "/DBServer/", "DbReplyTime");
        settings.dbLink.dbReceiveSize = Number(store, "/DBServer/", "DbReceiveSize");
        settings.dbLink.tagTimeout = Number(store, "/DBServer/", "TagTimeout");
        settings.dbLink.requestName = Number(store, "/DBServer/", "RequestName") != 0;
        settings.dbLink.bridgeStatusUrl = String(store, "/DBServer/", "BridgeStatusURL");
        settings.dbLink.bridgeStatusCa = String(store, "/DBServer/", "BridgeStatusCA");
        settings.dbLink.bridgeStatusPasswordFile = String(store, "/DBServer/", "BridgeStatusPasswordFile");
    }
    {
        ConfigNotes::Filling filling(*settings.devicesPart.notes);
        settings.devices = Listener(store, "/ConnectManager/");
        settings.device.maxPerAddress = Number(store, "/ConnectManager/", "MaxPerAddress");
        settings.device.warnMissingAfter = Number(store, "/ConnectManager/", "WarnMissingAfter");
        // Told when the Connection manager starts, not only once a device comes.
        NamesAndModels(store, settings.device);
        settings.device.idleAfter = std::max(Number(store, "/Idle/", "After"), 0);
        settings.device.idleEvery = Number(store, "/Idle/", "Every");
    }
    {
        ConfigNotes::Filling filling(*settings.devicePart.notes);
        DeviceSettings& device = settings.device;
        device.aliveTimeout = Number(store, "/Socket/", "AliveTimeout");
        device.startTime = Number(store, "/Socket/", "StartTime");
        device.offlineText = String(store, "/Socket/", "DBOfflineText");
        device.answerTimeout = Number(store, "/Socket/", "AnswerTimeout");
        device.answerTimeoutText = String(store, "/Socket/", "AnswerTimeoutText");
        device.maxPendingScans = Number(store, "/Socket/", "MaxPendingScans");
        device.invalidCodeText = String(store, "/Socket/", "InvalidCodeText");
        device.tags = Tags(store, false);
    }
    return settings;
}
