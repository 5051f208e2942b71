/*
 * Checks the bytes of a settings file against the table from SettingKeys, and prints a file's
 * settings or the table itself. CheckConfigFile reads the file and hands its bytes to
 * CheckConfigBytes, which looks at them in two ways: as numbered lines, for malformed lines and
 * unknown names, and through a wxFileConfig store, for the values. The checks there write to one
 * stream and clear a verdict instead of stopping, so one run can tell of mistakes of several
 * kinds. ReadMetricsSettings works differently: it fills a MetricsSettings and stops at the first
 * value it cannot use.
 */
#include "app/ConfigCheck.h"

#include "base/Config.h"
#include "base/Nearest.h"
#include "base/Settings.h"
#include "app/MetricsSettings.h"
#include "base/OpeningHours.h"
#include "web/TlsFront.h"
#include "net/AllowList.h"
#include "net/HttpGet.h"

#include <wx/fileconf.h>
#include <wx/init.h>
#include <wx/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// What makes a value valid, and what is used instead, come from the one
// table of settings (SettingKeys); the [Metrics] group is checked as a whole
// by ReadMetricsSettings.
using Key = SettingKey;

// " (did you mean X?)" for the known name nearest to name, when one is near.
std::string NearestOf(const std::string& name, const std::vector<std::string>& known, const char* before = "",
                      const char* after = "")
{
    // Empty when no name is near, so callers append the result without a test; before and after
    // put a group's brackets round the name.
    const std::string best = NearestName(name, known);
    return best.empty() ? std::string() : std::string(" (did you mean ") + before + best + after + "?)";
}

// "/Group/" -> "Group"
std::string GroupName(const char* group)
{
    const std::string path = group;
    // "/Metrics/" has 9 characters, so substr(1, 7) gives "Metrics"; "/" alone is the top of the
    // file and gives "".
    return path.size() > 2 ? path.substr(1, path.size() - 2) : std::string();
}

// The groups of the table's keys, each once, in the table's order ("" for
// the top of the file); an "[Idle/NAME]" message's are not among them.
std::vector<std::string> TableGroups()
{
    std::vector<std::string> groups;
    for (const Key& key : SettingKeys())
        if (key.kind != SETTING_IDLE_MESSAGE &&
            std::find(groups.begin(), groups.end(), GroupName(key.group)) == groups.end())
            groups.push_back(GroupName(key.group));
    return groups;
}

// The lines of the file whose group or key kestrel never reads: a misspelt
// name leaves its value unused without a word.
bool ReportUnknownNames(const std::string& fileBytes, const std::string& label, FILE* out)
{
    std::vector<std::string> groups = TableGroups(), open;
    groups.erase(std::remove(groups.begin(), groups.end(), std::string()), groups.end());  // the top is no [group]
    // Groups whose keys are the operator's own: addresses, model names.
    for (const Key& key : SettingKeys())
        if (key.kind == SETTING_NAMED)
            open.push_back(GroupName(key.group));
    bool valid = true;
    std::vector<std::string> toldGroups;
    // An entry with an empty key stands for the [group] line itself. An unknown group is told of
    // there, once however often it recurs, and its keys are then passed over in silence. In a
    // known group a key is judged by its name, unless the group is an open one, where the operator
    // chooses the names.
    for (const ConfigEntry& entry : ConfigEntries(fileBytes)) {
        // "[Idle/NAME]": the operator's own names, each with the keys of a message.
        const bool idleMessage = entry.group.compare(0, 5, "Idle/") == 0 && entry.group.size() > 5;
        const bool knownGroup = entry.group.empty() || idleMessage ||
                                std::find(groups.begin(), groups.end(), entry.group) != groups.end();
        if (!entry.key.empty() && std::find(open.begin(), open.end(), entry.group) != open.end())
            continue;
        if (entry.key.empty()) {
            if (knownGroup || std::find(toldGroups.begin(), toldGroups.end(), entry.group) != toldGroups.end())
                continue;
            toldGroups.push_back(entry.group);
            valid = false;
            std::fprintf(out, "%s line %d: [%s] is not a group kestrel reads%s; its keys are not used\n", label.c_str(),
                         entry.line, entry.group.c_str(), NearestOf(entry.group, groups, "[", "]").c_str());
            continue;
        }
        if (!knownGroup)
            continue;
        // Only this group's keys are candidates, so a suggestion names a key that is read in the
        // place where the misspelt one stands.
        std::vector<std::string> known;
        for (const Key& key : SettingKeys())
            if (GroupName(key.group) == entry.group)
                known.push_back(key.key);
        if (idleMessage)
            known = IdleMessageKeys();
        if (std::find(known.begin(), known.end(), entry.key) != known.end())
            continue;
        valid = false;
        const std::string where = entry.group.empty() ? "at the top of the file" : "in [" + entry.group + "]";
        std::fprintf(out, "%s line %d: %s is not a key kestrel reads %s%s; it is not used\n", label.c_str(),
                     entry.line, entry.key.c_str(), where.c_str(), NearestOf(entry.key, known).c_str());
    }
    return valid;
}

}  // namespace

// Looks at the group, not at the key's name: a misspelt key in a known group already makes this
// false, and is left for ReportUnknownNames to tell of.
bool SetsNoSetting(const std::string& fileBytes)
{
    const std::vector<std::string> groups = TableGroups();
    for (const ConfigEntry& entry : ConfigEntries(fileBytes)) {
        // "Idle/" is 5 characters long, so a message needs at least one more: "Idle/a" counts,
        // "Idle/" does not.
        const bool idleMessage = entry.group.compare(0, 5, "Idle/") == 0 && entry.group.size() > 5;
        if (!entry.key.empty() &&
            (idleMessage || std::find(groups.begin(), groups.end(), entry.group) != groups.end()))
            return false;
    }
    return true;
}

// Starts in mid-sentence because CheckConfigFile prints the path in front of it.
const char* const noSettingLine =
    "sets no setting (it is empty, or holds only comments or groups kestrel does not read): kestrel would run on "
    "its defaults, every listener on 0.0.0.0 and nobody refused; give --defaults to start on them on purpose";

namespace {

// Takes the one-byte characters of the 8-bit store back to bytes, so the checks and the messages
// work on what the file holds.
std::string Text(const wxString& value)
{
    const wxCharBuffer bytes = value.To8BitData();
    return std::string(bytes.data(), bytes.length());
}

// What is wrong with value for key, or empty.
std::string Problem(const Key& key, const std::string& value)
{
    long number = 0;
    switch (key.kind) {
    // Nothing is reported for these here: plain text has no rule to break, and the other three
    // would be told of twice, since ReadMetricsSettings and CheckNamesAndModels look at them.
    case SETTING_TEXT:
    case SETTING_METRICS:
    case SETTING_NAMED:         // checked entry by entry (CheckNamesAndModels)
    case SETTING_IDLE_MESSAGE:
        return std::string();
    case SETTING_TAG_CHARACTER:
        // The search fails for an empty value and for one of blanks alone, so both count as empty.
        return value.find_first_not_of(" \t\r\n\v\f") == std::string::npos
                   ? "empty: no tag could ever be found; use one character"
                   : std::string();
    case SETTING_ALLOW: {
        AllowList list;
        std::string bad;
        return list.Parse(value, bad) ? std::string()
                                      : "holds '" + bad + "', not an IPv4 address or block; kestrel would not start";
    }
    case SETTING_ADDRESS:
        return UsableListenerAddress(value)
                   ? std::string()
                   : "not an IPv4 address (or a name of one) that a listener can use; kestrel would not start";
    case SETTING_NUMBER:
    case SETTING_FLAG:
        if (!ParseConfigInt(value, number))
            return "not a number; " + std::string(key.defaultValue) + " would be used";
        // A flag shares the number's parsing but has no lower limit, so key.least is looked at for
        // SETTING_NUMBER alone.
        if (key.kind == SETTING_NUMBER && number < key.least)
            return "below " + std::to_string(key.least) + "; " + std::string(key.defaultValue) +
                   " would be used";
        return std::string();
    case SETTING_HOURS: {
        OpeningHours hours;
        std::string why;
        return hours.Parse(value, why) ? std::string() : why + "; the shop would count as always open";
    }
    case SETTING_URL: {
        HttpUrl url;
        std::string why;
        // An empty URL is valid and never reaches ParseHttpUrl.
        return value.empty() || ParseHttpUrl(value, url, why)
                   ? std::string()
                   : "not an http:// or https://HOST:PORT/PATH address (" + why +
                         "); the bridge's state would not be read";
    }
    case SETTING_PORT:
        if (!ParseConfigInt(value, number))
            return "not a number; " + std::string(key.defaultValue) + " would be used";
        // The message shows the port that the low 16 bits give: 70000 becomes 70000 - 65536 =
        // 4464, and -1 becomes 65535. Unlike a value that is no number, one out of range does not
        // fall back to the default.
        if (number < 1 || number > 65535)
            return "outside 1 to 65535; kestrel would listen on port " + std::to_string(number & 0xFFFF);
        return std::string();
    }
    return std::string();
}

}  // namespace

bool UsableListenerAddress(const std::string& address)
{
    wxIPV4address probe;
    return !address.empty() && address.find_first_of(" \t\r\n\v\f,;") == std::string::npos &&
           probe.Hostname(wxString::From8BitData(address.data(), address.size()));
}

// A key that is missing leaves its field as the caller set it, and a null config counts as all
// keys missing. When this returns false, the fields read before the bad value are already filled
// in, so settings is complete only on true.
bool ReadMetricsSettings(wxConfigBase* config, MetricsSettings& settings, std::string& problem)
{
    const auto raw = [&](const char* key, std::string& value) {
        wxString text;
        // Read without a default, so a missing key is seen as missing and no default is recorded
        // in the store.
        if (!config || !config->Read(wxString("/Metrics/") + key, &text))
            return false;
        value = Text(text);
        return true;
    };
    std::string value;
    if (raw("port", value)) {
        long number = 0;
        // The range is tested on the long, before it is narrowed to int. Here 0 is valid and means
        // no metrics, while Problem refuses it for a SETTING_PORT.
        if (!ParseConfigInt(value, number) || number < 0 || number > 65535) {
            problem = SettingProblem("/Metrics/", "port", value, "not a port (1 to 65535, or 0 for no metrics)");
            return false;
        }
        settings.port = static_cast<int>(number);
    }
    if (raw("address", value)) {
        if (!UsableListenerAddress(value)) {
            problem = SettingProblem("/Metrics/", "address", value,
                                     "not one IPv4 address (or a name of one) that a listener can use");
            return false;
        }
        settings.host = value;
    }
    if (raw("allow", value)) {
        // The parsed list serves only as a test; what settings keeps is the text.
        AllowList list;
        std::string bad;
        if (!list.Parse(value, bad)) {
            problem = SettingProblem("/Metrics/", "allow", value, "holds '" + bad + "', not an IPv4 address or block");
            return false;
        }
        settings.allow = value;
    }
    if (raw("hosts", value)) {
        std::string name;
        // Runs one step past the end, where a made-up comma closes the last name. "Shop-1,
        // till.lan" gives "shop-1" at the comma, nothing at the blank because name is empty by
        // then, and "till.lan" at the made-up comma. Names are stored in lower case.
        for (size_t at = 0; at <= value.size(); ++at) {
            const char c = at < value.size() ? value[at] : ',';
            if (c == ',' || c == ' ' || c == '\t') {
                if (!name.empty())
                    settings.hosts.push_back(name);
                name.clear();
                continue;
            }
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') {
                problem = SettingProblem("/Metrics/", "hosts", value,
                                         "holds '" + std::string(1, c) +
                                             "': give host names (letters, digits, '-' and '.'), separated by commas");
                return false;
            }
            name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    if (raw("RunbookURL", value) && !value.empty()) {
        const bool web = value.compare(0, 7, "http://") == 0 || value.compare(0, 8, "https://") == 0;
        // The scheme has to be in lower case. The cast to unsigned char matters: without it, bytes
        // from 0x80 up could be negative, count as below the blank and be refused.
        if (!web || value.size() > 512 ||
            std::any_of(value.begin(), value.end(), [](char c) {
                return static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '\\' || c == 0x7f;
            })) {
            problem = SettingProblem("/Metrics/", "RunbookURL", value,
                                     "not an http:// or https:// address (no blanks or quotes)");
            return false;
        }
        settings.runbookUrl = value;
    }
    if (raw("WebConfig", value) && !value.empty()) {
        std::string why;
        // LoadWebConfig fills settings.web, which WebConfigFiles needs below, so the list of files
        // can only be made after a load that worked.
        if (!LoadWebConfig(value, settings.web, why)) {
            problem = SettingProblem("/Metrics/", "WebConfig", value, why);
            return false;
        }
        settings.webConfigPath = value;
        settings.webFiles = WebConfigFiles(value, settings.web);
    }
    return true;
}

// A file that is absent and need not exist gives true with bytes empty; why is set in that case
// too, so callers must go by the result, not by why.
bool ReadConfigFile(const std::string& path, bool mustExist, std::string& bytes, std::string& why)
{
    bytes.clear();
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        why = std::strerror(errno);
        return !mustExist;  // no file: every key has its default, unless this one was named
    }
    return ReadSettingsFile(path, bytes, why);
}

namespace {

// "[Devices]" ADDRESS=NAME LOCATION and "[Models]" NAME=TEXT,TEXT entries that cannot be used.
bool CheckNamesAndModels(wxFileConfig* file, const std::string& label, FILE* out, wxFileConfig* applied)
{
    // The order of the loops matters: names collects the accepted devices for the check of the
    // groups, and groups collects the accepted groups for the check of the idle messages. An entry
    // that is refused is left out of what the next loop works with.
    bool valid = true;
    const auto tell = [&](const char* group, const std::pair<std::string, std::string>& entry, const std::string& why,
                          const char* consequence) {
        valid = false;
        std::fprintf(out, "%s: %s; %s\n", label.c_str(),
                     SettingProblem(group, entry.first, entry.second, why).c_str(), consequence);
    };
    std::map<std::string, std::string> addressOf;
    DeviceSettings::Names names;
    for (const auto& entry : GroupEntries(file, "/Devices")) {
        NamedDevice named;
        std::string why = DeviceEntryProblem(entry.first, entry.second, named);
        // Asked only about an entry that is valid by itself. addressOf is kept across the whole
        // loop, so a name can be compared with those of earlier entries.
        if (why.empty())
            why = DuplicateNameProblem(named.name, entry.first, addressOf);
        if (!why.empty())
            tell("/Devices/", entry, why, "the name would not be used");
        else
            names[entry.first] = named;
    }
    DeviceSettings::Groups groups;
    for (const auto& entry : GroupEntries(file, "/Groups")) {
        std::vector<std::string> members;
        const std::string why = GroupEntryProblem(entry.first, entry.second, names, members);
        if (!why.empty())
            tell("/Groups/", entry, why, "the group would not be used");
        else
            groups[entry.first] = members;
    }
    for (const std::string& name : IdleMessageNames(file)) {
        const auto entries = GroupEntries(file, ("/Idle/" + name).c_str());
        // An unchanged message is neither reported nor counted against the new file, so an old
        // mistake in it does not make this check fail. Without applied, each message is checked.
        if (applied && applied->HasGroup("/Idle/" + name) && GroupEntries(applied, ("/Idle/" + name).c_str()) == entries)
            continue;  // as it was: told of at the start, and still left out
        IdleMessage message;
        IdleMessageFault where;
        // where receives the group, key and value at fault, so the line names that entry and not
        // just the message.
        const std::string why = IdleMessageProblem(name, entries, groups, message, &where);
        if (!why.empty())
            tell(where.group.c_str(), {where.key, where.value}, why, "the message would not be used");
    }
    for (const auto& entry : GroupEntries(file, "/Models")) {
        ConfiguredModel model;
        const std::string why = ModelEntryProblem(entry.first, entry.second, model);
        if (!why.empty())
            tell("/Models/", entry, why, "it would not be used");
    }
    return valid;
}

}  // namespace

bool CheckConfigFile(const std::string& path, bool mustExist, FILE* out, bool defaultsWanted)
{
    // "/etc/kestrel.ini" gives "kestrel.ini". Without a slash find_last_of returns npos, and npos
    // + 1 wraps to 0, so the whole path is the label.
    const std::string label = path.substr(path.find_last_of('/') + 1);
    std::string why, bytes;
    if (!ReadSettingsFile(path, bytes, why)) {
        std::fprintf(out, "%s cannot be read: %s\n", path.c_str(), why.c_str());
        // The note on the defaults is for a file that is absent and was not named; one that exists
        // but cannot be read gets the first line alone. The check fails in both cases.
        if (access(path.c_str(), F_OK) != 0 && !mustExist)
            std::fprintf(out, "%s: without it kestrel runs on its defaults: every listener on 0.0.0.0, nobody refused\n",
                         label.c_str());
        return false;
    }
    // A file named on purpose that sets nothing is most likely not the one meant.
    const bool empty = mustExist && !defaultsWanted && SetsNoSetting(bytes);
    if (empty)
        std::fprintf(out, "%s %s\n", path.c_str(), noSettingLine);
    // CheckConfigBytes stands first in the &&, so its lines are printed even when the file has
    // already failed for setting nothing.
    return CheckConfigBytes(bytes, label, out) && !empty;
}

bool CheckConfigBytes(const std::string& bytes, const std::string& label, FILE* out, const std::string* applied)
{
    // Keeps wx initialised while the check runs. Declared ahead of the stores, it is destroyed
    // after them, so they never outlive wx's set-up here.
    wxInitializer dependency;
    std::unique_ptr<wxFileConfig> file(NewConfigStoreOf(bytes));
    std::unique_ptr<wxFileConfig> inForce(applied ? NewConfigStoreOf(*applied) : nullptr);
    bool valid = true;
    for (const ConfigLineProblem& problem : ConfigLineProblems(bytes)) {
        valid = false;
        std::fprintf(out, "%s line %d: %s\n", label.c_str(), problem.line, problem.what.c_str());
    }
    // The call stands before && valid on purpose: the other way round, an earlier mistake would
    // skip it and its lines would be lost. The next check follows the same rule.
    valid = ReportUnknownNames(bytes, label, out) && valid;
    valid = CheckNamesAndModels(file.get(), label, out, inForce.get()) && valid;
    MetricsSettings metrics;
    std::string metricsProblem;
    // Stops at its first mistake, so [Metrics] gives at most one line here, however many of its
    // values are wrong.
    if (!ReadMetricsSettings(file.get(), metrics, metricsProblem)) {
        valid = false;
        std::fprintf(out, "%s: %s; kestrel would not start\n", label.c_str(), metricsProblem.c_str());
    }
    for (const Key& key : SettingKeys()) {
        const wxString where = wxString::FromAscii(key.group) + wxString::FromAscii(key.key);
        // A key the file does not set has its default, so there is nothing to judge.
        if (!file->HasEntry(where))
            continue;
        wxString value;
        file->Read(where, &value);
        const std::string text = Text(value);
        const std::string problem = Problem(key, text);
        if (problem.empty())
            continue;
        valid = false;
        std::fprintf(out, "%s: %s\n", label.c_str(), SettingProblem(key.group, key.key, text, problem).c_str());
    }
    return valid;
}

// Runs the stream form on a stream in memory. problems is replaced, not added to, and ends up
// empty when the settings are valid.
bool CheckConfigBytes(const std::string& bytes, const std::string& label, std::string& problems,
                      const std::string* applied)
{
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    // Without a stream nothing can be checked; false with a reason keeps that from passing for
    // valid settings.
    if (!out) {
        problems = std::string("cannot check the settings: ") + std::strerror(errno) + "\n";
        return false;
    }
    const bool valid = CheckConfigBytes(bytes, label, out, applied);
    // text and size are certain to be up to date only after a flush or the close, so the stream is
    // closed before they are read. The buffer is the caller's to free.
    std::fclose(out);
    problems.assign(text, size);
    std::free(text);
    return valid;
}

bool PrintSettings(const std::string& path, FILE* out)
{
    std::string bytes, why;
    if (!ReadSettingsFile(path, bytes, why)) {
        std::fprintf(stderr, "kestrel: %s cannot be read: %s\n", path.c_str(), why.c_str());
        return false;
    }
    bool first = true;
    std::string group;
    for (const ConfigEntry& entry : ConfigEntries(bytes)) {
        // The [group] lines are skipped here and printed again from the entries below, so a group
        // without keys leaves no heading.
        if (entry.key.empty())
            continue;
        // A heading goes out where the group changes, and settings at the top of the file get
        // none: a key at the top and two in [Metrics] print as the key, "[Metrics]", then the two
        // keys.
        if (first ? !entry.group.empty() : entry.group != group)
            std::fprintf(out, "[%s]\n", entry.group.c_str());
        first = false;
        group = entry.group;
        std::fprintf(out, "%s\n", entry.text.c_str());
    }
    return true;
}

// Writes line breaks as the two characters \n or \r, because a real one in a default would cut the
// table row in two.
std::string AsWritten(const std::string& value)
{
    std::string written;
    for (const char c : value) {
        if (c == '\n')
            written += "\\n";
        else if (c == '\r')
            written += "\\r";
        else
            written += c;
    }
    return written;
}

bool PrintSettingsReference(FILE* out)
{
    std::fprintf(out, "| Group | Key | Default | A reload | Meaning |\n|---|---|---|---|---|\n");
    for (const Key& key : SettingKeys()) {
        std::string group = GroupName(key.group);
        // The table's own group cannot serve as the heading for these keys, since the operator
        // chooses the last part of the name.
        if (key.kind == SETTING_IDLE_MESSAGE)
            group = "Idle/NAME";
        const std::string shownGroup = group.empty() ? "(top of the file)" : "`" + group + "`";
        const std::string shownKey = key.kind == SETTING_NAMED ? "(each entry)" : "`" + std::string(key.key) + "`";
        const std::string value = AsWritten(key.defaultValue);
        // An open group has no defaults, so its cell stays blank; a setting whose default is empty
        // says so, which keeps the two apart.
        const std::string shownDefault = key.kind == SETTING_NAMED ? "" : value.empty() ? "(empty)" : "`" + value + "`";
        const char* const reload = key.reload == RELOAD_RESTART           ? "needs a restart"
                                   : key.reload == RELOAD_NEXT_CONNECTION ? "applies to new connections"
                                                                          : "applies";
        // key.doc goes in as it stands, so a bar or a line break in it would split the row.
        std::fprintf(out, "| %s | %s | %s | %s | %s |\n", shownGroup.c_str(), shownKey.c_str(), shownDefault.c_str(),
                     reload, key.doc);
    }
    // The rows may sit in the stream's buffer until now, so a full disk can first show here; the
    // flush brings that into the result.
    return std::fflush(out) == 0;
}
