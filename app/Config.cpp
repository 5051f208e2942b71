/*
 * Reads settings as text, numbers or flags from a wx configuration store and falls back to the
 * caller's default when a key is missing or its number does not parse. Defaults handed out this
 * way are collected in one list, shared between threads under a mutex. WriteBackDefaults later
 * takes that list, opens the file afresh and adds only what still applies. Because stores made
 * here have automatic saving turned off, reading alone does not change the file.
 */
#include "app/Config.h"

#include "app/Log.h"

#include <wx/fileconf.h>
#include <wx/strconv.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

namespace {

// Maps each byte to the character of the same number, and Text maps it back, so bytes of no
// particular encoding survive the round trip.
wxString Bytes(const std::string& text)
{
    return wxString::From8BitData(text.data(), text.size());
}

std::string Text(const wxString& value)
{
    const wxCharBuffer bytes = value.To8BitData();
    return std::string(bytes.data(), bytes.length());
}

// Simply joins the two, so group must bring its own final "/": "/Metrics/" and "port" give
// "/Metrics/port".
wxString KeyPath(const std::string& group, const char* key)
{
    return Bytes(group) + wxString::FromAscii(key);
}

// A default handed out for a key, kept for the write-back.
struct Noted {
    std::string value;
    bool number = false;
    // Chooses the test at write-back: true means the key must still be absent, false means it must
    // still hold badText.
    bool wasMissing = true;
    std::string badText;  // when it replaced a value that did not parse
};

// In the order they were handed out, as the file gains them. Guarded by
// NotedLock(): written by whichever thread reads settings (the main thread
// at start-up, the device listener's thread for each device).
using NotedList = std::vector<std::pair<std::string, Noted>>;
// A local static is built on first use, and the language makes that construction thread-safe; the
// contents still need NotedLock().
NotedList& NotedDefaults()
{
    static NotedList noted;
    return noted;
}

std::mutex& NotedLock()
{
    static std::mutex lock;
    return lock;
}

void Note(const wxString& path, const Noted& noted)
{
    const std::string key = Text(path);
    std::lock_guard<std::mutex> hold(NotedLock());
    // The first default noted for a key stays; later reads of the same key add nothing, so the
    // list does not grow with repeated reads.
    for (const auto& entry : NotedDefaults())
        if (entry.first == key)
            return;
    NotedDefaults().emplace_back(key, noted);
}

// The raw text of a present key, or nothing.
bool RawValue(wxConfigBase* config, const wxString& path, std::string& raw)
{
    // Asking first keeps a missing key apart from one that is present but empty, which ReadNumber
    // treats as unparsable.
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
        // Optional keys pass false here, so their absence leaves no trace. An unparsable value is
        // noted below in either case.
        if (noteMissing)
            Note(path, Noted{std::to_string(defaultValue), true, true, std::string()});
        return static_cast<int>(defaultValue);
    }
    if (!ParseConfigInt(raw, value)) {
        WarnAboutSetting(group, key, raw, std::string("is not ") + what + "; using " + std::to_string(defaultValue));
        Note(path, Noted{std::to_string(defaultValue), true, false, raw});
        return static_cast<int>(defaultValue);
    }
    // The cast loses nothing, as ParseConfigInt accepts only values in the range of int.
    return static_cast<int>(value);
}

// A value that is too low is replaced for the caller only and is not noted, so the file keeps it.
// The default is returned unchecked and should itself reach least; otherwise even a missing key
// causes a warning.
int AtLeast(int value, int least, int defaultValue, const std::string& group, const char* key)
{
    if (value >= least)
        return value;
    WarnAboutSetting(group, key, std::to_string(value),
                     "is below " + std::to_string(least) + "; using " + std::to_string(defaultValue));
    return defaultValue;
}

}  // namespace

bool ParseConfigInt(const std::string& text, long& out)
{
    // As the store reads numbers: the whole text, in decimal.
    if (text.empty())
        return false;
    // strtol sets errno on overflow but does not clear it on success, so an old error would look
    // like a failure.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // The end test refuses anything left over: "12x", "12 " and "0x10" fail, while " 12" passes
    // because strtol skips leading blanks. 3000000000 fails on INT_MAX. On failure out keeps its
    // value.
    if (errno != 0 || end != text.c_str() + text.size() || value < INT_MIN || value > INT_MAX)
        return false;
    out = value;
    return true;
}

std::string GroupLabel(const std::string& group)
{
    // "/" and an empty group are the top level; "/Devices/" becomes "[Devices]".
    if (group.size() <= 1)
        return "(top)";
    return "[" + group.substr(1, group.size() - 2) + "]";
}

void WarnAboutSetting(const std::string& group, const char* key, const std::string& value,
                      const std::string& problem)
{
    static std::mutex lock;
    static std::set<std::string> told;
    {
        std::lock_guard<std::mutex> hold(lock);
        // One warning per key for the life of the process, even if a later bad value differs. The
        // lock is released before logging.
        if (!told.insert(group + key).second)
            return;
    }
    LogWarning("kestrel.ini: %s %s = '%s' %s", GroupLabel(group).c_str(), key, value.c_str(), problem.c_str());
}

wxFileConfig* NewConfigStore(const std::string& path)
{
    // 8-bit conversion: every value reads and writes back exactly as the file's bytes.
    wxFileConfig* store = new wxFileConfig(wxS("kestrel"), wxS("qtmo"), Bytes(path), wxEmptyString,
                                           wxCONFIG_USE_LOCAL_FILE, wxConvISO8859_1);
    // Deleting the store then writes nothing; changes reach the file only through an explicit
    // Flush. The caller owns the store.
    store->DisableAutoSave();
    return store;
}

wxConfigBase* GetConfigStore()
{
    // With false, wx returns null when no store is installed instead of making one, so callers
    // must allow for null.
    return wxConfigBase::Get(false);
}

std::string ReadConfigString(wxConfigBase* config, const std::string& group, const char* key,
                             const std::string& defaultValue)
{
    const wxString path = KeyPath(group, key);
    // Only absence counts as missing: a key that is present but empty returns an empty string, not
    // the default.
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

bool ReadConfigBool(wxConfigBase* config, const std::string& group, const char* key, bool defaultValue)
{
    // Any number other than 0 is true, so 2 counts as 1; a word such as "yes" does not parse and
    // gives the default.
    return ReadNumber(config, group, key, defaultValue ? 1 : 0, true, "a number (0 or 1)") != 0;
}

std::string ReadOptionalString(wxConfigBase* config, const std::string& group, const char* key,
                               const std::string& defaultValue)
{
    if (!config || !config->HasEntry(KeyPath(group, key)))
        return defaultValue;
    return ReadConfigString(config, group, key, defaultValue);
}

int ReadOptionalInt(wxConfigBase* config, const std::string& group, const char* key, int defaultValue, int least)
{
    if (!config)
        return defaultValue;
    const int value = ReadNumber(config, group, key, defaultValue, false, "a number");
    return AtLeast(value, least, defaultValue, group, key);
}

void WriteBackDefaults(const std::string& path)
{
    NotedList noted;
    {
        std::lock_guard<std::mutex> hold(NotedLock());
        // Taking the whole list under the lock lets the file work run without it, and a second
        // call sees only defaults noted since.
        noted.swap(NotedDefaults());
    }
    if (noted.empty())
        return;
    // The file as it is now: what the operator wrote meanwhile stays.
    std::unique_ptr<wxFileConfig> file(NewConfigStore(path));
    // Leaves references to environment variables as written, so the comparison below sees the
    // file's own text.
    file->SetExpandEnvVars(false);
    bool changed = false;
    for (const auto& entry : noted) {
        const wxString key = Bytes(entry.first);
        const Noted& value = entry.second;
        std::string raw;
        const bool present = RawValue(file.get(), key, raw);
        // Skips keys changed since they were read. A key that was missing but is there now is
        // kept; "abc" corrected to "7" no longer equals badText and is kept too.
        if (value.wasMissing ? present : (!present || raw != value.badText))
            continue;
        if (value.number)
            file->Write(key, std::atol(value.value.c_str()));
        else
            file->Write(key, Bytes(value.value));
        changed = true;
    }
    // With nothing changed, the file is not rewritten at all.
    if (changed && !file->Flush())
        LogError("kestrel.ini could not be written back to %s", path.c_str());
}

std::string NormaliseConfigPath(std::string& name, const std::string& givenName, const std::string& group,
                                const char* defaultName)
{
    name = givenName.empty() ? std::string(defaultName) : givenName;
    if (group.empty())
        return "/" + name + "/";
    std::string path = group;
    // The empty group has returned above, so back() and front() have a character to look at.
    // "Shop" becomes "/Shop/", and "/" stays as it is.
    if (path.back() != '/')
        path += '/';
    if (path.front() != '/')
        path.insert(path.begin(), '/');
    return path;
}
