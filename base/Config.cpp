#include "base/Config.h"
#include "base/Mutex.h"
#include "base/Settings.h"

#include "base/RegularFile.h"

#include "base/Log.h"

#include <wx/fileconf.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/strconv.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each byte becomes the one character with the same code (0xC3 becomes U+00C3), so UTF-8 text
// looks wrong inside the store but comes back from Text byte for byte.
wxString Bytes(const std::string& text)
{
    return wxString::From8BitData(text.data(), text.size());
}

std::string Text(const wxString& value)
{
    const wxCharBuffer bytes = value.To8BitData();
    return std::string(bytes.data(), bytes.length());
}

// Plain joining, so group must already end in "/": "/Socket/" and "port" give "/Socket/port". The
// key must be ASCII, while the group may hold other bytes.
wxString KeyPath(const std::string& group, const char* key)
{
    return Bytes(group) + wxString::FromAscii(key);
}

// A default handed out for a key, kept for the write-back.
struct Noted {
    std::string value;
    // Makes the write-back store value through the number overload instead of as text.
    bool number = false;
    // True: written back only if the key is still absent. False: only if the file still holds
    // badText.
    bool wasMissing = true;
    std::string badText;  // when it replaced a value that did not parse
};

// In the order they were handed out, as the file gains them: written by
// whichever thread reads settings (the main thread at start-up, the
// Connection manager's thread as each device comes).
using NotedList = std::vector<std::pair<std::string, Noted>>;
struct NotedDefaults {
    Mutex lock;
    NotedList list GUARDED_BY(lock);
};
NotedDefaults& TheNotedDefaults()
{
    static NotedDefaults noted;
    return noted;
}

// The ConfigNotes that the innermost Filling on this thread collects into; null means notes and
// warnings take effect at once. Being per thread, it leaves other threads' readers alone.
thread_local ConfigNotes* filling = nullptr;

}  // namespace

// One record for both kinds, told apart by isNote, with the other kind's members left empty. Note
// and WarnAboutSetting fill it by position, so the order of the members matters.
struct ConfigNotes::Held {
    bool isNote;
    std::string path;  // a note: the key's path
    Noted noted;
    std::string group, key, value, problem;  // a warning
};

// The header names this struct as a friend, so it has to stay outside the unnamed namespace;
// through it the functions here reach the private list.
struct ConfigNotesAccess {
    static void Hold(ConfigNotes& notes, ConfigNotes::Held held)
    {
        notes.held.push_back(std::make_shared<const ConfigNotes::Held>(std::move(held)));
    }
};

namespace {

void NoteNow(const std::string& key, const Noted& noted)
{
    NotedDefaults& defaults = TheNotedDefaults();
    MutexLock hold(defaults.lock);
    for (const auto& entry : defaults.list)
        if (entry.first == key)
            return;
    defaults.list.emplace_back(key, noted);
}

void Note(const wxString& path, const Noted& noted)
{
    const std::string key = Text(path);
    // Held without looking for repeats; NoteNow drops those when Apply replays them.
    if (filling) {
        ConfigNotesAccess::Hold(*filling, ConfigNotes::Held{true, key, noted, {}, {}, {}, {}});
        return;
    }
    NoteNow(key, noted);
}

// The raw text of a present key, or nothing.
bool RawValue(wxConfigBase* config, const wxString& path, std::string& raw)
{
    if (!config->HasEntry(path))
        return false;
    wxString value;
    config->Read(path, &value);
    raw = Text(value);
    return true;
}

int ReadNumber(wxConfigBase* config, const std::string& group, const char* key, long defaultValue, bool noteMissing,
               const char* what)
{
    const wxString path = KeyPath(group, key);
    std::string raw;
    long value = defaultValue;
    if (!RawValue(config, path, raw)) {
        if (noteMissing)
            Note(path, Noted{std::to_string(defaultValue), true, true, std::string()});
        return static_cast<int>(defaultValue);
    }
    if (!ParseConfigInt(raw, value)) {
        WarnAboutSetting(group, key, raw, std::string("not ") + what + "; using " + std::to_string(defaultValue));
        Note(path, Noted{std::to_string(defaultValue), true, false, raw});
        return static_cast<int>(defaultValue);
    }
    return static_cast<int>(value);
}

int AtLeast(int value, int least, int defaultValue, const std::string& group, const char* key)
{
    if (value >= least)
        return value;
    WarnAboutSetting(group, key, std::to_string(value),
                     "below " + std::to_string(least) + "; using " + std::to_string(defaultValue));
    return defaultValue;
}

}  // namespace

// Leaves out untouched on failure. "-5" and " 12" are accepted, as strtol skips leading blanks;
// "12 ", "0x10" and "" are refused, and so is a number outside int even where long could hold it.
bool ParseConfigInt(const std::string& text, long& out)
{
    // As the store reads numbers: the whole text, in decimal.
    if (text.empty())
        return false;
    // strtol sets errno on overflow but does not clear it on success, so an old error would
    // otherwise refuse a good number.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end != text.c_str() + text.size() || value < INT_MIN || value > INT_MAX)
        return false;
    out = value;
    return true;
}

namespace {

struct FileNameOf {
    Mutex lock;
    std::string name GUARDED_BY(lock) = "kestrel.ini";
};
FileNameOf& FileName()
{
    static FileNameOf file;
    return file;
}

}  // namespace

void SetSettingsFileName(const std::string& path)
{
    FileNameOf& file = FileName();
    MutexLock hold(file.lock);
    file.name = path.substr(path.find_last_of('/') + 1);
}

std::string SettingsFileName()
{
    FileNameOf& file = FileName();
    MutexLock hold(file.lock);
    return file.name;
}

// Fillings can nest: each remembers the one before and its destructor puts that back. They must
// therefore end on the thread that made them, in reverse order, and before the ConfigNotes they
// fill.
ConfigNotes::Filling::Filling(ConfigNotes& notes) : previous(filling)
{
    filling = &notes;
}

ConfigNotes::Filling::~Filling()
{
    filling = previous;
}

// The records are replayed but not removed; the checks in NoteNow and WarnAboutSetting are what
// drop repeats.
void ConfigNotes::Apply() const
{
    for (const auto& one : held) {
        if (one->isNote)
            NoteNow(one->path, one->noted);
        else
            WarnAboutSetting(one->group, one->key.c_str(), one->value, one->problem);
    }
}

void WarnAboutSetting(const std::string& group, const char* key, const std::string& value,
                      const std::string& problem)
{
    if (filling) {
        ConfigNotesAccess::Hold(*filling, ConfigNotes::Held{false, {}, Noted{}, group, key, value, problem});
        return;
    }
    static struct {
        Mutex lock;
        std::set<std::string> keys GUARDED_BY(lock);
    } told;
    {
        MutexLock hold(told.lock);
        if (!told.keys.insert(group + key).second)
            return;
    }
    LogWarning("%s: %s", SettingsFileName().c_str(), SettingProblem(group, key, value, problem).c_str());
}

const char* const utf8ByteOrderMark = "\xEF\xBB\xBF";

// The bytes without a UTF-8 byte order mark at their start (an editor's,
// which would hide the first group).
std::string WithoutByteOrderMark(std::string bytes)
{
    // compare takes at most the bytes there are, so a file shorter than three bytes is simply
    // unequal.
    if (bytes.compare(0, 3, utf8ByteOrderMark) == 0)
        bytes.erase(0, 3);
    return bytes;
}

bool ReadSettingsFile(const std::string& path, std::string& bytes, std::string& why)
{
    // A FIFO named as the settings must not hold the reader up, nor a device
    // feed it for ever: refused before a byte is read.
    return ReadRegularFile(path, static_cast<size_t>(maxSettingsFileSize), bytes, why);
}

// Drops the reason, so an unreadable file looks like an empty one, and NewConfigStore then makes
// an empty store.
std::string ReadConfigBytes(const std::string& path)
{
    std::string bytes, why;
    ReadSettingsFile(path, bytes, why);
    return bytes;
}

std::vector<ConfigEntry> ConfigEntries(const std::string& fileBytes, std::vector<ConfigLineProblem>* problems)
{
    std::vector<ConfigEntry> entries;
    std::map<std::string, int> groups;                // group -> its first line
    std::map<std::string, int> keys;                  // "group/key" -> its first line
    const auto problem = [&](int number, const std::string& what) {
        if (problems)
            problems->push_back({number, what});
    };
    std::string group;
    std::istringstream in(WithoutByteOrderMark(fileBytes));
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == ';' || line[first] == '#')
            continue;
        const std::string text = line.substr(first);
        if (text[0] == '[') {
            const auto close = text.find(']');
            if (close == std::string::npos) {
                problem(number, "'" + line + "' is a group header without its ']'");
                continue;
            }
            if (text.find('\\') < close) {
                // The store would read a backslash there as an escape, and so name another group.
                problem(number, "'" + line + "' has a backslash in its group name, which is not read");
                continue;
            }
            group = text.substr(1, close - 1);
            const auto seen = groups.find(group);
            if (seen != groups.end())
                problem(number, "[" + group + "] appears again (first at line " + std::to_string(seen->second) +
                                    "); its keys are merged with the first");
            else
                groups[group] = number;
            entries.push_back({number, group, std::string(), text});
            continue;
        }
        const auto equals = text.find('=');
        if (equals == std::string::npos) {
            problem(number, "'" + line + "' is neither a [group] nor a key=value line");
            continue;
        }
        std::string key = text.substr(0, equals);
        key.erase(key.find_last_not_of(" \t") + 1);
        // What the store takes as a key: not empty, no backslash (an escape
        // to the store, which would read another key); a line with another
        // key is not read at all.
        if (key.empty() || key.find('\\') != std::string::npos) {
            problem(number, "'" + line + "' " +
                                (key.empty() ? std::string("has no key before its '='")
                                             : "has a backslash in its key, which is not read"));
            continue;
        }
        const std::string where = group + "/" + key;
        const auto seen = keys.find(where);
        if (seen != keys.end())
            problem(number, (group.empty() ? std::string() : "[" + group + "] ") + key +
                                " is set again (first at line " + std::to_string(seen->second) +
                                "); the last one is used");
        else
            keys[where] = number;
        entries.push_back({number, group, key, text});
    }
    return entries;
}

std::vector<std::string> SettingsLost(const std::string& beforeBytes, const std::string& afterBytes)
{
    // Where a group's entries are the operator's own list (names,
    // models), one entry more or less is an edit; the group itself going is not.
    const auto openGroup = [](const std::string& group) { return group == "Devices" || group == "Models"; };
    std::set<std::string> groupsNow, keysNow;
    for (const ConfigEntry& entry : ConfigEntries(afterBytes)) {
        groupsNow.insert(entry.group);
        if (!entry.key.empty())
            keysNow.insert(entry.group + "/" + entry.key);
    }
    std::unique_ptr<wxFileConfig> before(NewConfigStoreOf(beforeBytes)), after(NewConfigStoreOf(afterBytes));
    const auto blank = [](const std::string& text) { return text.find_first_not_of(" \t") == std::string::npos; };
    std::vector<std::string> lost;
    std::set<std::string> told;
    for (const ConfigEntry& entry : ConfigEntries(beforeBytes)) {
        const std::string label = entry.group.empty() ? std::string() : "[" + entry.group + "] ";
        if (!entry.group.empty() && !groupsNow.count(entry.group)) {
            if (told.insert(entry.group).second)
                lost.push_back("[" + entry.group + "] is gone");
            continue;
        }
        if (entry.key.empty() || openGroup(entry.group))
            continue;
        const std::string where = entry.group + "/" + entry.key;
        if (!keysNow.count(where)) {
            if (told.insert(where).second)
                lost.push_back(label + entry.key + " is gone");
            continue;
        }
        std::string was, now;
        const wxString path = Bytes(entry.group.empty() ? "/" + entry.key : "/" + where);
        if (RawValue(before.get(), path, was) && RawValue(after.get(), path, now) && !blank(was) && blank(now) &&
            told.insert(where).second)
            lost.push_back(label + entry.key + " lost its value");
    }
    return lost;
}

std::vector<ConfigLineProblem> ConfigLineProblems(const std::string& fileBytes)
{
    std::vector<ConfigLineProblem> problems;
    ConfigEntries(fileBytes, &problems);
    return problems;
}

wxFileConfig* NewConfigStore(const std::string& path)
{
    return NewConfigStoreOf(ReadConfigBytes(path));
}

namespace {

// A store of the text given, as the library reads it.
wxFileConfig* StoreOfText(const std::string& bytes)
{
    wxMemoryInputStream in(bytes.data(), bytes.size());
    wxLogNull quiet;
    // (a group given twice trips one of the library's debug checks; it is merged)
    const wxAssertHandler_t asserts = wxSetAssertHandler(nullptr);
    wxFileConfig* store = new wxFileConfig(in, wxConvISO8859_1);
    wxSetAssertHandler(asserts);
    store->DisableAutoSave();
    return store;
}

}  // namespace

wxFileConfig* NewConfigStoreOf(const std::string& fileBytes)
{
    // One reading of the file decides what its lines are: the store is made
    // of the headers and key=value lines ConfigEntries took, so a line the
    // check calls a problem never takes effect, and every key it lists is
    // there. The values' own forms (quotes, escapes, $VARIABLES) are the
    // library's, in 8-bit: every value reads exactly as the file's bytes.
    std::string lines;
    for (const ConfigEntry& entry : ConfigEntries(fileBytes))
        lines += entry.text + "\n";
    return StoreOfText(lines);
}

namespace {

// Replaces the file at path (through a symbolic link: its target) with
// bytes at once: a temporary file in the same folder, flushed, then renamed
// over it, with the old file's mode and owner. False with the reason.
bool ReplaceFile(const std::string& path, const std::string& bytes, std::string& why)
{
    char resolved[PATH_MAX];
    const bool exists = realpath(path.c_str(), resolved) != nullptr;
    const std::string target = exists ? std::string(resolved) : path;
    struct stat old {};
    const bool known = exists && stat(target.c_str(), &old) == 0;
    // In the target's own folder because rename cannot cross file systems; mkstemp fills in the
    // X's.
    std::string temporary = target + ".XXXXXX";
    const int fd = mkstemp(&temporary[0]);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    // umask can only be read by setting it, so it is put straight back. It is needed because
    // mkstemp creates the file for its owner alone; a new file gets 0666 & ~mask, which is 0644
    // for a mask of 022.
    const mode_t mask = umask(0);
    umask(mask);
    bool ok = fchmod(fd, known ? (old.st_mode & 07777) : (0666 & ~mask)) == 0;
    // EPERM is tolerated: a process without the privilege cannot give a file away, and the
    // replacement then keeps the process's own user and group.
    if (known && fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM)
        ok = false;
    for (size_t done = 0; ok && done < bytes.size();) {
        const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        ok = wrote > 0;
        if (ok)
            done += static_cast<size_t>(wrote);
    }
    // Flushed before the rename, so that the name does not come to stand for contents that had not
    // reached the disk.
    ok = ok && fsync(fd) == 0;
    if (!ok)
        why = std::strerror(errno);
    // Closed in every case, but a failure here does not replace an earlier reason.
    if (close(fd) != 0 && ok) {
        why = std::strerror(errno);
        ok = false;
    }
    if (ok && rename(temporary.c_str(), target.c_str()) != 0) {
        why = std::strerror(errno);
        ok = false;
    }
    if (!ok)
        unlink(temporary.c_str());
    return ok;
}

}  // namespace

// Null when no store is installed. ReadOptionalString and ReadOptionalInt accept that; the
// ReadConfig functions use the pointer unchecked.
wxConfigBase* GetConfigStore()
{
    return wxConfigBase::Get(false);
}

// A key present with an empty value gives the empty string, not the default, and notes nothing.
std::string ReadConfigString(wxConfigBase* config, const std::string& group, const char* key,
                             const std::string& defaultValue)
{
    const wxString path = KeyPath(group, key);
    if (!config->HasEntry(path))
        Note(path, Noted{defaultValue, false, true, std::string()});
    wxString value;
    config->Read(path, &value, Bytes(defaultValue));
    return Text(value);
}

int ReadConfigInt(wxConfigBase* config, const std::string& group, const char* key, int defaultValue, int least)
{
    const int value = ReadNumber(config, group, key, defaultValue, true, "a number");
    return AtLeast(value, least, defaultValue, group, key);
}

// Any number but 0 counts as true, 2 and -1 included; the default is noted as 1 or 0.
bool ReadConfigBool(wxConfigBase* config, const std::string& group, const char* key, bool defaultValue)
{
    return ReadNumber(config, group, key, defaultValue ? 1 : 0, true, "a number (0 or 1)") != 0;
}

std::string ReadOptionalString(wxConfigBase* config, const std::string& group, const char* key,
                               const std::string& defaultValue)
{
    // Returning here for a missing key keeps ReadConfigString from noting the default.
    if (!config || !config->HasEntry(KeyPath(group, key)))
        return defaultValue;
    return ReadConfigString(config, group, key, defaultValue);
}

int ReadOptionalInt(wxConfigBase* config, const std::string& group, const char* key, int defaultValue, int least)
{
    if (!config)
        return defaultValue;
    // The false keeps a missing key out of the notes; a value that does not parse is still noted
    // for replacement.
    const int value = ReadNumber(config, group, key, defaultValue, false, "a number");
    return AtLeast(value, least, defaultValue, group, key);
}

void WriteBackDefaults(const std::string& path)
{
    NotedList noted;
    {
        NotedDefaults& defaults = TheNotedDefaults();
        MutexLock hold(defaults.lock);
        noted.swap(defaults.list);
    }
    if (noted.empty())
        return;
    // The file as it is now, every line of it: what the operator wrote
    // meanwhile stays, comments included.
    std::unique_ptr<wxFileConfig> file(StoreOfText(WithoutByteOrderMark(ReadConfigBytes(path))));
    file->SetExpandEnvVars(false);
    bool changed = false;
    for (const auto& entry : noted) {
        const wxString key = Bytes(entry.first);
        const Noted& value = entry.second;
        std::string raw;
        const bool present = RawValue(file.get(), key, raw);
        if (value.wasMissing ? present : (!present || raw != value.badText))
            continue;
        if (value.number)
            file->Write(key, std::atol(value.value.c_str()));
        else
            file->Write(key, Bytes(value.value));
        changed = true;
    }
    if (!changed)
        return;
    wxMemoryOutputStream out;
    std::string why = "it could not be put together";
    if (file->Save(out, wxConvISO8859_1)) {
        std::string bytes(static_cast<size_t>(out.GetSize()), '\0');
        out.CopyTo(&bytes[0], bytes.size());
        // A byte order mark the operator's editor wrote stays.
        if (ReadConfigBytes(path).compare(0, 3, utf8ByteOrderMark) == 0)
            bytes.insert(0, utf8ByteOrderMark);
        if (ReplaceFile(path, bytes, why))
            return;
    }
    LogError("%s could not be written back to %s: %s", SettingsFileName().c_str(), path.c_str(), why.c_str());
}

// Sets name even when a group is given. With no given name, no group and the default "DBServer",
// the name is "DBServer" and the result "/DBServer/"; a group "Desk" gives "/Desk/" whatever the
// name.
std::string NormaliseConfigPath(std::string& name, const std::string& givenName, const std::string& group,
                                const char* defaultName)
{
    name = givenName.empty() ? std::string(defaultName) : givenName;
    if (group.empty())
        return "/" + name + "/";
    std::string path = group;
    if (path.back() != '/')
        path += '/';
    if (path.front() != '/')
        path.insert(path.begin(), '/');
    return path;
}
