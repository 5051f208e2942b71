// kestrel's settings as one plain value, read once from the configuration
// store by the composition root and handed to each service in the part it
// needs; no service reads the store itself.
//
// One table holds every key: its group, kind, default and least value, and
// whether a missing key's default is written back at the orderly end. The
// readers, --check-config and the start-up checks take them from there.
//
// A value that does not parse, or is below its least, is warned about and
// its default used, as the store's readers do; those warnings, and the
// defaults noted for the write-back, are held with each part and made when
// its service starts (Settings::Part::Taken), so that the log and the
// written-back file get them in the same order and at the same moments as
// when each service read its own settings (the device group's only once a
// device has connected).
#pragma once

#include "base/OpeningHours.h"

#include "base/Config.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class wxConfigBase;

enum SettingKind {
    SETTING_TEXT,
    SETTING_TAG_CHARACTER,  // its first character that is not a blank counts
    SETTING_NUMBER,
    SETTING_FLAG,            // a number, 0 or not
    SETTING_PORT,
    SETTING_ADDRESS,         // a listener's IPv4 address, or a name of one
    SETTING_ALLOW,           // an allow list
    SETTING_METRICS,         // the [Metrics] group, checked as a whole
    SETTING_URL,             // an http:// URL, or empty for none
    SETTING_HOURS,           // opening hours (OpeningHours), or empty for always open
    SETTING_NAMED,           // a group of the operator's own keys ([Devices], [Models], [Groups]): key is "*"
    SETTING_IDLE_MESSAGE,    // a key of a message group "[Idle/NAME]" (group "/Idle/*/")
};

// What a reload does with a changed value.
enum ReloadPolicy {
    RELOAD_APPLIED,          // the running service takes it at once
    RELOAD_NEXT_CONNECTION,  // taken, and the connections made from then on work by it
    RELOAD_RESTART,          // only a start takes it: the reload says so and keeps the old one
};

struct Settings;
// Where an entry's value lives in Settings once read: shown as text for a
// reload to compare, and taken from a fresh reading by a reload.
struct SettingField {
    std::string (*shown)(const Settings&);
    void (*take)(Settings& running, const Settings& fresh);
};

struct SettingKey {
    const char* group;         // "/Group/", "/" for the top
    const char* key;
    SettingKind kind;
    const char* defaultValue;  // as the file would hold it
    int least;                 // numbers: the smallest value taken
    bool writtenBack;          // a missing key's default goes into the file at the orderly end
    ReloadPolicy reload;
    SettingField field;
    const char* doc;           // its meaning, as the settings reference gives it
    // false: least is only --check-config's; the service that takes the value
    // tells of one below it in its own words
    bool leastAtRead = true;
};

// Every key kestrel reads, group by group in the order of the services' start.
const std::vector<SettingKey>& SettingKeys();
// The entry of group and key (for a group of the operator's own keys, its
// one entry; "/Idle/NAME/" finds the message keys); null when kestrel does not read it.
const SettingKey* FindSettingKey(const std::string& group, const std::string& key);
// The entry of a key that is in the table.
const SettingKey& SettingKeyOf(const char* group, const char* key);
// The entry's default as a number or as text; the key must be in the table.
int SettingDefaultNumber(const char* group, const char* key);
std::string SettingDefaultText(const char* group, const char* key);
// "[Group]" for "/Group/", "the top of the file" for "/".
std::string GroupLabel(const std::string& group);
// "[Group] key" for group "/Group/"; the key alone for one at the top of the file.
std::string SettingName(const std::string& group, const std::string& key);
// "[Group] key = 'value': problem", as every message about a value says it.
std::string SettingProblem(const std::string& group, const std::string& key, const std::string& value,
                           const std::string& problem);
// "[Socket] AliveTimeout", "[Devices]", "[Idle/NAME]", "logpath (top of the file)": an entry as the
// replies and the reference name it.
std::string SettingLabel(const SettingKey& entry);

// One line of a reload's reply (without its line end) for each entry whose
// value differs between running and fresh, the applied ones first, each
// label once; the entries that a reload applies are taken into running.
struct SettingChanges {
    std::vector<std::string> applied, restart;
    bool Any() const { return !applied.empty() || !restart.empty(); }
};
SettingChanges TakeChangedSettings(Settings& running, const Settings& fresh);

// A listener's "[Group]": where it listens and who may connect.
struct ListenerSettings {
    int port = 0;             // as read: a value outside 1 to 65535 keeps its low 16 bits
    std::string address;
    bool reusePort = SettingDefaultNumber("/ControlServer/", "reuseport") != 0;
    std::string allow;        // as written; the listener parses it
    // TCP keep-alive of a one-client listener's connection: probes after
    // keepAliveIdle seconds of silence, keepAliveProbes of them
    // keepAliveInterval seconds apart; a peer that answers none (or takes no
    // data for as long) is gone. keepAliveIdle 0: none.
    int keepAliveIdle = SettingDefaultNumber("/ControlServer/", "KeepAliveIdle");
    int keepAliveInterval = SettingDefaultNumber("/ControlServer/", "KeepAliveInterval");
    int keepAliveProbes = SettingDefaultNumber("/ControlServer/", "KeepAliveProbes");
};

// "[ControlServer]" beyond its listener.
struct ConsoleSettings {
    std::string prompt;
    std::string openText;
    int idleTimeout = SettingDefaultNumber("/ControlServer/", "IdleTimeout");
    // A command is a whole word, and a line that is none is answered so.
    bool strictCommands = SettingDefaultNumber("/ControlServer/", "StrictCommands") != 0;
};

// "[DBServer]" beyond its listener.
struct DbLinkSettings {
    int dbReplyTime = SettingDefaultNumber("/DBServer/", "DbReplyTime");
    int dbReceiveSize = SettingDefaultNumber("/DBServer/", "DbReceiveSize");  // below 1: the link says so and takes the default
    int tagTimeout = SettingDefaultNumber("/DBServer/", "TagTimeout");
    bool requestName = SettingDefaultNumber("/DBServer/", "RequestName") != 0;  // requests carry name=NAME for a named device
    // Where the bridge tells the price database's state (its /status.json); empty: nowhere.
    std::string bridgeStatusUrl;
    // For an https:// one: the CA its certificate must come from (empty: the
    // system's); and a file whose first line is USER:PASSWORD when the
    // bridge's listener asks for a login (empty: none).
    std::string bridgeStatusCa;
    std::string bridgeStatusPasswordFile;
};

// "[TagDefinitions]", as written (their first character that is not a blank counts).
struct TagSettings {
    std::string tagStart = SettingDefaultText("/TagDefinitions/", "TagStart");
    std::string tagClose = SettingDefaultText("/TagDefinitions/", "TagClose");
    std::string closingTagSep = SettingDefaultText("/TagDefinitions/", "ClosingTagSep");
    std::string optionSep = SettingDefaultText("/TagDefinitions/", "OptionSep");
};

// A device known by name: "[Devices]" ADDRESS=NAME LOCATION.
struct NamedDevice {
    std::string name;      // letters, digits, '-', '_', '.'; at most 32
    std::string location;  // free text, may be empty
};
// A model from "[Models]" NAME=TEXT,TEXT: a reply the built-in rules leave
// UNKNOWN and that holds one of the texts is this model.
struct ConfiguredModel {
    std::string name;
    std::vector<std::string> texts;
};

inline bool operator==(const NamedDevice& a, const NamedDevice& b)
{
    return a.name == b.name && a.location == b.location;
}
inline bool operator==(const ConfiguredModel& a, const ConfiguredModel& b)
{
    return a.name == b.name && a.texts == b.texts;
}

// Whether text can be a device's or a model's name.
bool UsableName(const std::string& text);
// A "[Devices]" value: its name (the first word) and location (the rest,
// trimmed); false with why when the name cannot be used.
bool ParseNamedDevice(const std::string& value, NamedDevice& device, std::string& why);
// A "[Models]" value: comma-separated texts, each trimmed; false with why
// when none is left.
bool ParseModelTexts(const std::string& value, std::vector<std::string>& texts, std::string& why);
// Whether text is one dotted IPv4 address.
bool IsIpv4Address(const std::string& text);
// What is wrong with a "[Devices]" or a "[Models]" entry (empty: nothing);
// the device or model is parsed into out when nothing is.
std::string DeviceEntryProblem(const std::string& address, const std::string& value, NamedDevice& out);
std::string ModelEntryProblem(const std::string& model, const std::string& value, ConfiguredModel& out);
// Every key=value of group ("/Devices"), in the file's order, as bytes.
std::vector<std::pair<std::string, std::string>> GroupEntries(wxConfigBase* store, const char* group);
// What is wrong with address taking name when addressOf (each name's first
// address, filled as the entries are read in order) gives it to another.
std::string DuplicateNameProblem(const std::string& name, const std::string& address,
                                 std::map<std::string, std::string>& addressOf);

// A message for idle displays, "[Idle/NAME]": its text (with its <ESC>s as
// written), whom it is for ("Groups": every device, or the devices of the
// named "[Groups]") and when ("Hours" and "Days", local time; neither: always).
struct IdleMessage {
    std::string name;
    std::string text;
    bool everyDevice = true;
    std::vector<std::string> groups;
    std::string hours, days;  // as written
    OpeningHours when;        // made of the two
};

inline bool operator==(const IdleMessage& a, const IdleMessage& b)
{
    return a.name == b.name && a.text == b.text && a.everyDevice == b.everyDevice && a.groups == b.groups &&
           a.hours == b.hours && a.days == b.days;
}

// "[Socket]": each device's connection, and the devices' names and models.
struct DeviceSettings {
    int aliveTimeout = SettingDefaultNumber("/Socket/", "AliveTimeout");
    int startTime = SettingDefaultNumber("/Socket/", "StartTime");
    std::string offlineText;        // with its <ESC>s as written
    int answerTimeout = SettingDefaultNumber("/Socket/", "AnswerTimeout");
    std::string answerTimeoutText;
    int maxPendingScans = SettingDefaultNumber("/Socket/", "MaxPendingScans");
    std::string invalidCodeText;
    TagSettings tags;               // the tag characters a code may not hold
    // "[ConnectManager] MaxPerAddress": devices from one address; 0: no limit
    int maxPerAddress = SettingDefaultNumber("/ConnectManager/", "MaxPerAddress");
    // "[ConnectManager] WarnMissingAfter": seconds a named device is missing
    // before the log warns of it (and of its return); 0: no such warnings.
    int warnMissingAfter = SettingDefaultNumber("/ConnectManager/", "WarnMissingAfter");
    // Shared by every device (never changed once read).
    using Names = std::map<std::string, NamedDevice>;  // by IPv4 address
    using Models = std::vector<ConfiguredModel>;       // in the file's order
    std::shared_ptr<const Names> names = std::make_shared<const Names>();    // "[Devices]"
    std::shared_ptr<const Models> models = std::make_shared<const Models>();  // "[Models]"
    using Groups = std::map<std::string, std::vector<std::string>>;            // group -> device names
    std::shared_ptr<const Groups> groups = std::make_shared<const Groups>();  // "[Groups]"
    // "[Idle]": after how many seconds without a scan or a text a device is
    // sent the first message that applies to it (0: never), and every how
    // many seconds the next one while it stays idle; the messages by name.
    int idleAfter = SettingDefaultNumber("/Idle/", "After");
    int idleEvery = SettingDefaultNumber("/Idle/", "Every");
    using IdleMessages = std::vector<IdleMessage>;
    std::shared_ptr<const IdleMessages> idleMessages = std::make_shared<const IdleMessages>();
};

// The "[Idle/NAME]" groups of store, by name.
std::vector<std::string> IdleMessageNames(wxConfigBase* store);
// Where a message's problem lies, for its warning: the group ("/Idle/NAME/",
// or "/Idle/" for the name itself), the key and its value as written.
struct IdleMessageFault {
    std::string group, key, value;
};
// What is wrong with the message "[Idle/NAME]" whose keys are entries, given
// the "[Groups]" that are used, or empty (the message is then in out); where,
// when given, says where the problem lies.
std::string IdleMessageProblem(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries,
                               const DeviceSettings::Groups& groups, IdleMessage& out, IdleMessageFault* where = nullptr);
// The keys an "[Idle/NAME]" group may hold (the table's message keys).
const std::vector<std::string>& IdleMessageKeys();

// What is wrong with a "[Groups]" entry GROUP=NAME, NAME, ... given the
// devices named in names, or empty (its names then in members, in order,
// each once).
std::string GroupEntryProblem(const std::string& group, const std::string& value, const DeviceSettings::Names& names,
                              std::vector<std::string>& members);

struct Settings {
    // The notes and warnings of reading one part, made when it is taken.
    struct Part {
        std::shared_ptr<ConfigNotes> notes = std::make_shared<ConfigNotes>();
        void Taken() const { notes->Apply(); }
    };

    std::string logPath = SettingDefaultText("/", "logpath");
    std::string shopHours;  // "[Shop] Hours"; empty: always open
    // "[Metrics]" as written (the metrics service reads and checks the group
    // as a whole): for a reload to compare.
    struct MetricsKeys {
        std::string port, address, allow, hosts, webConfig, runbookUrl;
    } metrics;
    Part logPart;
    ListenerSettings control;
    ConsoleSettings console;
    Part controlPart;
    ListenerSettings db;
    DbLinkSettings dbLink;
    TagSettings tags;
    Part dbPart;
    ListenerSettings devices;
    Part devicesPart;
    DeviceSettings device;
    Part devicePart;
};

// Main thread, at start-up: every part from store, in the order the services
// start (the log, the console, the database link, the Connection manager, a device).
Settings ReadSettings(wxConfigBase* store);
