/*
 * Reads the daemon's configuration from a wxConfigBase store into one Settings value. ReadSettings
 * goes part by part: plain keys go through String and Number, which take defaults and bounds from
 * the key table, while the groups whose keys the operator chooses (devices, models, device groups,
 * idle messages) are listed and checked entry by entry. The entry checks return a problem as text,
 * empty when there is none, and leave the warning to their caller, so one bad entry is left out
 * and the reading goes on.
 */
#include "base/Settings.h"

#include <wx/confbase.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <stdexcept>

namespace {

// Each reads the key as its table entry says (default, least, written back or not).
std::string String(wxConfigBase* store, const char* group, const char* key)
{
    const SettingKey& entry = SettingKeyOf(group, key);
    return entry.writtenBack ? ReadConfigString(store, group, key, entry.defaultValue)
                             : ReadOptionalString(store, group, key, entry.defaultValue);
}

int Number(wxConfigBase* store, const char* group, const char* key)
{
    const SettingKey& entry = SettingKeyOf(group, key);
    const int defaultValue = std::atoi(entry.defaultValue);
    // Only keys whose table entry asks for it are held to a least value at reading; for the rest
    // INT_MIN sets no bound.
    const int least = entry.leastAtRead ? entry.least : INT_MIN;
    return entry.writtenBack ? ReadConfigInt(store, group, key, defaultValue, least)
                             : ReadOptionalInt(store, group, key, defaultValue, least);
}

ListenerSettings Listener(wxConfigBase* store, const char* group)
{
    ListenerSettings listener;
    listener.port = Number(store, group, "port");
    // The warning changes nothing: the port is kept as read, and the text names its low 16 bits,
    // which is all a TCP port number can hold. 70000 is reported as port 4464 (70000 - 65536).
    if (listener.port < 1 || listener.port > 65535)
        WarnAboutSetting(group, "port", std::to_string(listener.port),
                         "outside 1 to 65535; listening on port " + std::to_string(listener.port & 0xFFFF));
    listener.address = String(store, group, "address");
    listener.reusePort = ReadConfigBool(store, group, "reuseport", SettingDefaultNumber(group, "reuseport") != 0);
    listener.allow = String(store, group, "allow");
    // The key table decides which listeners have keep-alive settings; for a group without this
    // key, interval and probes stay at the defaults of ListenerSettings.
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
        // One step past the end reads as a comma, so that the last word is stored by the same
        // branch as the others. Repeated separators give no empty words.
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

// Returns the keys and values directly in group as bytes, in the store's order; subgroups are not
// entered. A null store or a missing group gives an empty list.
std::vector<std::pair<std::string, std::string>> GroupEntries(wxConfigBase* store, const char* group)
{
    std::vector<std::pair<std::string, std::string>> entries;
    if (!store || !store->HasGroup(group))
        return entries;
    // The enumeration works on the store's current path, so the path is moved for it and put back
    // before returning; nobody else may use the store meanwhile.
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
    // emplace leaves an existing entry alone, so the first address to give a name keeps it and is
    // the one named in later complaints. The same address giving the name again is no problem.
    const auto first = addressOf.emplace(name, address);
    if (first.second || first.first->second == address)
        return std::string();
    return "gives the name " + name + " that " + first.first->second +
           " has already (a name is one device's: the console, the metrics and the page tell devices by it)";
}

// After a problem, out may be partly filled, so the caller must look at the result before using
// it.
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
        // A name is recorded only for an entry that is good in itself, so a refused entry does not
        // take the name away from a later device.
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
    // Const from here on: copies of DeviceSettings share these sets and cannot change them.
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
        // One unknown name refuses the whole group; members then holds just the names before it,
        // and the caller drops them.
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


// Builds one message from its entries and returns the first problem found. out is reset first and
// filled as the checks go on, so after a problem it holds a partial message. where may be null and
// is written only when there is a problem.
std::string IdleMessageProblem(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries,
                               const DeviceSettings::Groups& groups, IdleMessage& out, IdleMessageFault* where)
{
    out = IdleMessage();
    out.name = name;
    // The problem, said of key (empty: of the name itself).
    const auto fault = [&](const char* key, const std::string& problem) {
        // A problem with a key points at /Idle/NAME/ and that key, with the value given, or an
        // empty one when the key is missing. A problem with the name points at /Idle/ and the
        // name.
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
    // The default serves only when Groups is missing; an empty Groups replaces it and is refused
    // below as naming nobody. The table must know this key for every usable message name, since
    // its entry is read here directly.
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
        // The star does not end the list: names beside it are still checked and kept.
        if (group == "*")
            out.everyDevice = true;
        else if (groups.find(group) == groups.end())
            return fault("Groups", "names '" + group + "', which is no group of [Groups]");
        else if (std::find(out.groups.begin(), out.groups.end(), group) == out.groups.end())
            out.groups.push_back(group);
    }
    if (!out.everyDevice && out.groups.empty())
        return fault("Groups", "names nobody (* is every device)");
    // Parse takes a comma as the start of another entry and a blank as the end of the days, so
    // either one would make Hours mean more than a single span.
    if (out.hours.find(',') != std::string::npos)
        return fault("Hours", "holds more than one span (HH:MM-HH:MM)");
    if (!out.hours.empty() && out.hours.find_first_of(" \t") != std::string::npos)
        return fault("Hours", "not one span HH:MM-HH:MM (the days go in Days)");
    // The days as the opening hours write them: Mon-Fri, Sat/Sun (commas too).
    std::string days = out.days;
    std::replace(days.begin(), days.end(), ',', '/');
    // Mon-Fri, Sat becomes Mon-Fri/Sat. The blanks must go because Parse ends the days at the
    // first one.
    days.erase(std::remove_if(days.begin(), days.end(), [](char c) { return c == ' ' || c == '\t'; }), days.end());
    if (!out.days.empty() && days.find_first_of("0123456789:") != std::string::npos)
        return fault("Days", "not days (Mon-Fri, Sat/Sun)");
    std::string why;
    // With neither given, when keeps no spans and is open at any time. Otherwise the missing part
    // is filled in: days alone get the whole day, hours alone count for every day. Days of Sat,
    // Sun without hours are parsed as Sat/Sun 00:00-24:00.
    if (!out.hours.empty() || !days.empty()) {
        const std::string spans = (days.empty() ? std::string() : days + " ") + (out.hours.empty() ? "00:00-24:00" : out.hours);
        if (!out.when.Parse(spans, why)) {
            // Picks the key to blame. Without hours the time span is the one filled in above, so
            // the days must be wrong. With both given, the wording of OpeningHours::Parse decides,
            // so this test must change together with that message.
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
    // The cast is needed: a char above 127 can be negative, and isalnum is undefined for negative
    // values other than EOF.
    for (const char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
            return false;
    return true;
}

bool ParseNamedDevice(const std::string& value, NamedDevice& device, std::string& why)
{
    // A value of till-1 Front counter gives the name till-1 and the location Front counter; a
    // value without a blank is all name. Both fields are written before the name is checked.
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
    // Only commas separate, so a text may hold blanks: AB 12, , CD gives AB 12 and CD. Empty
    // pieces are dropped, since an empty text would be found in any reply.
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
    // inet_pton wants four decimal parts and nothing around them: a host name, a shortened address
    // or one with a mask length gives 0.
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// Each block keeps a Filling on one part's notes for just the reads inside it, so the block a key
// is read in decides which part's notes are being filled. Moving a read to another block changes
// its part.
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
        settings.metrics.runbookUrl = String(store, "/Metrics/", "RunbookURL");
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
        // A negative After counts as 0; Every is taken as Number gives it.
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
