// The settings table and what is made of it alone: pure C++, no
// wxWidgets, so that kestrel's tools take the same defaults.
#include "base/Settings.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <stdexcept>

namespace {

// How an entry's field is shown for a reload's comparison.
std::string Shown(const std::string& value) { return value; }
// Picked by overload from the type of the member named in FIELD. Numbers are compared as parsed,
// so a port written 04700 and then 4700 counts as no change.
std::string Shown(int value) { return std::to_string(value); }
// An exact match for the bool members, so a flag prints as 1 or 0, the way the file holds it. A
// member of type const char* would also land here, because a pointer converts to bool before it
// converts to std::string; text fields therefore have to be std::string.
std::string Shown(bool value) { return value ? "1" : "0"; }
// The map is ordered by address, so moving lines about within [Devices] gives the same text and is
// no change. The text serves the comparison only: the entry is applied at a reload, and its reply
// line gives no values.
std::string Shown(const std::shared_ptr<const DeviceSettings::Names>& names)
{
    std::string text;
    for (const auto& named : *names)
        text += named.first + "=" + named.second.name + " " + named.second.location + "\n";
    return text;
}
// "name=item\x1fitem\x1f\n": one entry of a group, as a reload compares it.
std::string Entry(const std::string& name, const std::vector<std::string>& items)
{
    // The mark follows every item instead of standing between them, so different lists cannot read
    // alike: no item gives "M=", one empty item gives "M=\x1f", and the single item "a,b" stays
    // apart from the two items "a" and "b".
    std::string text = name + "=";
    for (const std::string& item : items)
        text += item + "\x1f";
    return text + "\n";
}
// Models are a vector in the file's order and are shown in that order. Swapping two entries is
// thus a change, as it must be when the first entry that matches a reply decides the model.
std::string Shown(const std::shared_ptr<const DeviceSettings::Models>& models)
{
    std::string text;
    for (const ConfiguredModel& model : *models)
        text += Entry(model.name, model.texts);
    return text;
}
// The groups come sorted by name, so their order in the file does not count, but the members of
// each are shown as listed: "A, B" becoming "B, A" is reported as a change.
std::string Shown(const std::shared_ptr<const DeviceSettings::Groups>& groups)
{
    std::string text;
    for (const auto& group : *groups)
        text += Entry(group.first, group.second);
    return text;
}
// This text decides whether a reload looks at the messages at all, and IdleMessage's operator==
// then decides which names it tells. Both have to cover the same fields: one that is compared only
// there would never be noticed here, and one shown only here would be taken without a line in the
// reply. The member when is left out of both because it is made from hours and days.
std::string Shown(const std::shared_ptr<const DeviceSettings::IdleMessages>& messages)
{
    std::string text;
    for (const IdleMessage& message : *messages) {
        // A message promo with text Sale for every device, hours 09:00-17:00 and no days gives
        // promo, Sale, *, nothing, 09:00-17:00 and nothing, with \x1f between them. Empty fields
        // keep their marks, so a value that moves from hours to days still changes the text.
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

// Shared by the allow rows of the three services' listeners and of [Metrics], so a change to the
// wording has to hold for all of them. Like the other shared texts it is a pointer to a literal,
// set before any code runs, so the table may be built during the start-up of another source file's
// globals.
const char* const allowDoc =
    "who may connect to that port: IPv4 addresses and CIDR blocks separated by commas or blanks (`127.0.0.1, "
    "10.0.0.0/8`); empty admits anyone. Anyone else is closed at once, before a byte is sent, and logged `Server "
    "'NAME' (port N): refused connection from IP` (once a minute per address, for up to 1024 addresses a minute per "
    "listener; refusals beyond them are counted and told in one line a minute). A list that does not parse stops the "
    "start";
// With the defaults a vanished client is given up after about 10 + 3 * 3 = 19 seconds: ten of
// silence, then three probes three seconds apart. Only [ControlServer] and [DBServer] have these
// rows; the device listener's ListenerSettings has the same members but keeps the struct's
// defaults, which are looked up under [ControlServer].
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
    // A local static, so that a Settings part built before main still finds the table ready.
    // Nothing in the rows may create a Settings or one of its parts: their member defaults call
    // back into this function while the static is still being made. The FIELD functions capture
    // nothing and are only stored here, not run. The order of the rows shows outside, as reload
    // replies and IdleMessageKeys follow it. A row that stops at its doc gets leastAtRead = true.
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
    {"/Metrics/", "RunbookURL", SETTING_METRICS, "", 0, false, RELOAD_RESTART, FIELD(metrics.runbookUrl),
     "where the shipped alerts' `runbook_url` points: this listener's `/runbooks` as a browser reaches it (e.g. "
     "`https://shop-12.example:9100/runbooks`); kestrel gives it to Prometheus as `kestrel_runbooks_info{url}`. "
     "Empty: `http://` (`https://` with TLS) this machine's name, the port, `/runbooks`"},
    {"/Shop/", "Hours", SETTING_HOURS, "", 0, false, RELOAD_APPLIED, FIELD(shopHours),
     "when the shop is open, in this machine's local time, e.g. `Mon-Sat 07:00-22:00, Sun 09:00-18:00`: entries "
     "joined by commas, each days and a span. Days: `Mon` to `Sun` (any case), a range such as `Fri-Mon`, several "
     "joined by `/` (`Mon/Wed/Fri`); none: every day. A span: `HH:MM-HH:MM` (`07:00` or `7:00`), up to `24:00`, past "
     "midnight when it ends before it starts. `status` says `shop: open` or `shop: closed`, `kestrel_shop_open` is 1 "
     "or 0, and the alerts on missing devices and offline answers wait while it is closed. Empty: always open"},
    };
    // The vector is const and never grows, so references and entry pointers handed out from it
    // stay good until static objects are destroyed at exit.
    return keys;
}

#undef FIELD

}  // namespace

// For keys written in the code itself, where a miss is a programming mistake and not the
// operator's. Struct member defaults go through here, so a misspelt key throws as soon as such a
// struct is made. The group needs both of its slashes, as in "/Socket/".
const SettingKey& SettingKeyOf(const char* group, const char* key)
{
    const SettingKey* const found = FindSettingKey(group, key);
    // Thrown instead of returning some fallback entry, because the callers read the default
    // straight out of the reference. The text joins group and key, for example "no setting
    // /Socket/Foo".
    if (!found)
        throw std::logic_error(std::string("no setting ") + group + key);
    return *found;
}

// Expects the slash at both ends: "/Socket/" gives [Socket] and "/Idle/promo/" gives [Idle/promo].
// Given "/Devices", the form GroupEntries takes, it would cut the last letter and give [Device].
std::string GroupLabel(const std::string& group)
{
    // Besides naming the top, this keeps the lengths 0 and 1 away from the substr below, where
    // size() - 2 would wrap round and, for an empty group, the start position 1 would throw.
    if (group.size() <= 1)
        return "the top of the file";
    return "[" + group.substr(1, group.size() - 2) + "]";
}

std::string SettingName(const std::string& group, const std::string& key)
{
    // The conditional binds more loosely than the plus signs, so the label, the blank and the key
    // all belong to the second branch. A key at the top, such as logpath, comes out bare.
    return group.size() <= 1 ? key : GroupLabel(group) + " " + key;
}

std::string SettingProblem(const std::string& group, const std::string& key, const std::string& value,
                           const std::string& problem)
{
    // The quotes make an empty value or stray blanks visible: StartTime of "/Socket/" with the
    // value -1 starts as [Socket] StartTime = '-1'. The value goes in as it is, with nothing
    // escaped.
    return SettingName(group, key) + " = '" + value + "': " + problem;
}

const std::vector<std::string>& IdleMessageKeys()
{
    // Gathered from the table once, at the first call, so a new message row becomes a known key
    // without a second list to keep in step. The result is in row order: Text, Groups, Hours,
    // Days.
    static const std::vector<std::string> known = [] {
        std::vector<std::string> names;
        for (const SettingKey& entry : Table())
            if (entry.kind == SETTING_IDLE_MESSAGE)
                names.push_back(entry.key);
        return names;
    }();
    return known;
}

// The way in for other source files, since Table itself is local to this one.
const std::vector<SettingKey>& SettingKeys()
{
    return Table();
}

// Walks the rows and returns the first that matches, comparing case exactly. Three kinds of row
// match differently: message rows by key under any message group, the operator's own groups by
// group alone, and the rest by group and key. The pointer is into the table and is not the
// caller's to free.
const SettingKey* FindSettingKey(const std::string& group, const std::string& key)
{
    const bool message = group.compare(0, 6, "/Idle/") == 0 && group.size() > 7;
    for (const SettingKey& entry : Table()) {
        if (entry.kind == SETTING_IDLE_MESSAGE ? message && key == entry.key
                                               : group == entry.group && (entry.kind == SETTING_NAMED || key == entry.key))
            return &entry;
    }
    // A normal outcome for a key from the operator's file, so callers have to test for it;
    // SettingKeyOf turns it into an exception.
    return nullptr;
}

int SettingDefaultNumber(const char* group, const char* key)
{
    // atoi reports no errors and gives 0 for text or an empty default. That is enough for literals
    // from the table, but a numeric row's default has to be a plain decimal number that fits an
    // int. Flags come through here too, and the caller compares the result with 0.
    return std::atoi(SettingKeyOf(group, key).defaultValue);
}

std::string SettingDefaultText(const char* group, const char* key)
{
    // Returned as a copy the caller may change. Any <ESC> in it is still the five characters as
    // written, not byte 27.
    return SettingKeyOf(group, key).defaultValue;
}

// Several rows may share a label on purpose, and TakeChangedSettings depends on that to report a
// group of keys once.
std::string SettingLabel(const SettingKey& entry)
{
    // The key of such a row is only "*", which would tell the operator nothing, so the group
    // stands for the whole entry: [Devices].
    if (entry.kind == SETTING_NAMED)
        return GroupLabel(entry.group);
    // All message rows answer to this one label because they share one field, the whole list of
    // messages. The names that really changed are worked out by ChangedMessages.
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
    // A new entry starts with both pointers null, and each loop fills its own side, so a null left
    // over means the message is missing from that list. The pointers borrow from the two lists,
    // which must stay alive until the end of this function; the returned names are copies.
    std::map<std::string, std::pair<const IdleMessage*, const IdleMessage*>> byName;
    for (const IdleMessage& message : before)
        byName[message.name].first = &message;
    for (const IdleMessage& message : after)
        byName[message.name].second = &message;
    std::vector<std::string> names;
    // The null tests come first because the comparison follows both pointers. With a and b before,
    // and a changed b and a new c after, the result is a (gone), b (differs) and c (added).
    for (const auto& each : byName)
        if (!each.second.first || !each.second.second || !(*each.second.first == *each.second.second))
            names.push_back(each.first);
    return names;
}

}  // namespace

// Goes through the table once, and for each entry that differs either takes the fresh value into
// running or only reports it, as the row's reload policy says. fresh is left as it was. The caller
// still has to hand the new values to the services, as nothing here calls them.
SettingChanges TakeChangedSettings(Settings& running, const Settings& fresh)
{
    SettingChanges changes;
    std::vector<std::string> told;
    // A member of Settings that no row names, such as device.tags or the notes of a Part, is
    // neither compared nor taken, so a new setting needs its row before a reload can notice it.
    for (const SettingKey& entry : Table()) {
        // Both texts are made anew for each row, after earlier rows may have changed running. The
        // four message rows share one field: once the first has taken it, the other three find no
        // difference.
        const std::string before = entry.field.shown(running), after = entry.field.shown(fresh);
        if (before == after)
            continue;
        const std::string label = SettingLabel(entry);
        // A restart entry is not taken, so without this check rows sharing its label would each be
        // told again. The check also skips the take below, so rows with one label have to share
        // one field, or the second field would keep its old value.
        if (std::find(told.begin(), told.end(), label) != told.end())
            continue;
        told.push_back(label);
        // running keeps the old value, which is the one still in force. Each later reload
        // therefore tells of the difference again until the restart, and putting the old value
        // back in the file ends it without a line.
        if (entry.reload == RELOAD_RESTART) {
            // Decides only whether the values are quoted. The [Metrics] port is held as text under
            // a kind it shares with addresses and lists, so it has to be recognised by its key;
            // std::string makes that a comparison of characters and not of pointers.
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
            // Must come after the loop above: once taken, both sides point to the same list and no
            // changed name could be found. Only the shared pointer is copied, so whoever still
            // holds the former list keeps it alive and unchanged.
            entry.field.take(running, fresh);
            continue;
        }
        // Both remaining policies are taken alike; RELOAD_NEXT_CONNECTION differs here only in the
        // wording of its line. It is up to the code that uses the value to leave existing
        // connections as they are.
        entry.field.take(running, fresh);
        // The new value is not repeated, so a long text or a whole group stays one short line,
        // such as [Devices]: changed.
        changes.applied.push_back(label + (entry.reload == RELOAD_NEXT_CONNECTION
                                               ? ": changed, for the connections from now on"
                                               : ": changed"));
    }
    // Each list is in table order, with changed messages by name within their place. When nothing
    // differed both are empty and Any() is false.
    return changes;
}

