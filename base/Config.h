// Reading settings from the process-wide configuration store.
//
// Every setting has a default built into the program. A key that is missing
// or does not parse gets its default, which is noted (and a value that does
// not parse is logged once); at an orderly end WriteBackDefaults adds the
// noted defaults to the file as it is on disk then, so that whatever the
// operator wrote or edited meanwhile, comments included, stays. Values are
// 8-bit: a value's bytes are the file's bytes.
#pragma once

#include <climits>
#include <memory>
#include <string>
#include <vector>

class wxConfigBase;
class wxFileConfig;

// Makes the store for the file at path (absolute), 8-bit, a UTF-8 byte
// order mark at its start skipped. The store itself never writes the file.
// It holds what ConfigEntries reads of the file and nothing else: the lines
// it names as problems take no effect.
wxFileConfig* NewConfigStore(const std::string& path);
// The same for bytes already read (one reading of the file, checked and used).
wxFileConfig* NewConfigStoreOf(const std::string& fileBytes);

// The bytes of the settings file at path, read once; false with the reason
// when it cannot be read or is not a regular file (a FIFO, a device, a
// folder), which is refused before anything is read from it.
bool ReadSettingsFile(const std::string& path, std::string& bytes, std::string& why);
// The most a settings file may hold (100 000 device names take about 4 MiB).
const long maxSettingsFileSize = 64L << 20;

// A line of a settings file that the store passes over or merges: one that
// is neither a [group] nor key=value, a key that is empty or holds a
// backslash, a group name with a backslash, a group or a key given twice.
struct ConfigLineProblem {
    int line;
    std::string what;
};
std::vector<ConfigLineProblem> ConfigLineProblems(const std::string& fileBytes);
// What a settings file lost against an earlier reading of it, one line each
// ("[DBServer] allow is gone", "[Socket] is gone", "... lost its value"): a
// group gone, a key gone (but for entries of [Devices] and [Models], whose
// group alone counts) or a value that became empty. A file being written
// in place, read half-way, looks like this.
std::vector<std::string> SettingsLost(const std::string& beforeBytes, const std::string& afterBytes);
// The [group] headers (key empty) and key=value lines of a settings file in
// the order of the file; the lines it cannot take go to problems if given.
struct ConfigEntry {
    int line;
    std::string group;  // without the brackets; empty above the first header
    std::string key;
    std::string text;   // the line as written, from its first non-blank, without its line end
};
std::vector<ConfigEntry> ConfigEntries(const std::string& fileBytes, std::vector<ConfigLineProblem>* problems = nullptr);
// The file's bytes (empty when it cannot be read or is not a regular file).
std::string ReadConfigBytes(const std::string& path);

// The process-wide store installed at start-up; never creates one.
wxConfigBase* GetConfigStore();

// Each reads group + key (group ends in "/"); missing or unparsable: the
// default, which is noted for the write-back. An integer below least is
// logged once and the default used in its place (the file keeps it).
std::string ReadConfigString(wxConfigBase* config, const std::string& group, const char* key,
                             const std::string& defaultValue);
int ReadConfigInt(wxConfigBase* config, const std::string& group, const char* key, int defaultValue,
                  int least = INT_MIN);
bool ReadConfigBool(wxConfigBase* config, const std::string& group, const char* key, bool defaultValue);

// Keys beyond the original set: read like the others when present, but a
// missing key's default is not noted, so a file without them is written
// back as it was.
std::string ReadOptionalString(wxConfigBase* config, const std::string& group, const char* key,
                               const std::string& defaultValue);
int ReadOptionalInt(wxConfigBase* config, const std::string& group, const char* key, int defaultValue,
                    int least = INT_MIN);

// What reading settings notes for the write-back and warns about, held back
// to be told later, at the moment the service that takes the settings
// starts: while a Filling is alive on a thread, the readers above on that
// thread add their notes and warnings to the ConfigNotes instead of making
// them. Apply makes them, in their order, on any thread; applying again is
// harmless (a default is noted once, a warning told once).
class ConfigNotes {
public:
    class Filling {
    public:
        explicit Filling(ConfigNotes& notes);
        ~Filling();
        Filling(const Filling&) = delete;
        Filling& operator=(const Filling&) = delete;

    private:
        ConfigNotes* previous;
    };
    void Apply() const;

    struct Held;  // one note or warning
private:
    friend struct ConfigNotesAccess;
    std::vector<std::shared_ptr<const Held>> held;
};

// Main thread, at an orderly end, after the store is gone: adds the noted
// defaults of missing keys to the file at path as it is now, and replaces
// values that did not parse where the file still holds them. Writes nothing
// when nothing was noted.
void WriteBackDefaults(const std::string& path);

// The settings file's name as the log lines give it ("kestrel.ini", or the
// --config file's name), set once at the start; any thread reads it.
void SetSettingsFileName(const std::string& path);
std::string SettingsFileName();

// Any thread: logs "kestrel.ini: [group] key = 'value' ..." once per key.
void WarnAboutSetting(const std::string& group, const char* key, const std::string& value,
                      const std::string& problem);
// Whether text is a whole decimal integer as the store reads one; the value in out.
bool ParseConfigInt(const std::string& text, long& out);

// Name and group of a server or connection made into its configuration group:
// name defaults to defaultName; an empty group is "/" + name + "/"; otherwise
// the group gets one "/" at the end and one at the start where missing.
std::string NormaliseConfigPath(std::string& name, const std::string& givenName, const std::string& group,
                                const char* defaultName);
