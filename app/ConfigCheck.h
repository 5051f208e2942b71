// kestrel --check-config: every value of kestrel.ini that a start would not
// take as it stands, without starting anything, opening the log or writing.
#pragma once

#include <cstdio>
#include <string>

// Reads the configuration file at path once into bytes; false, with the
// reason in why, when it cannot be read. A missing one can (every key has its
// default; bytes empty) unless it must exist (a file named with --config);
// one that is not a regular file cannot.
bool ReadConfigFile(const std::string& path, bool mustExist, std::string& bytes, std::string& why);

// Prints one line to out per value that is not valid: its group, key and
// value, what is wrong and what would be used instead. True when every value
// is valid.
// A missing file fails the check too (kestrel would run on its defaults);
// mustExist: it was named (--config). Groups and keys that kestrel does not
// read are named with the nearest known name.
// A file named with --config that sets no setting (SetsNoSetting) is a
// mistake too, unless defaultsWanted (--defaults).
bool CheckConfigFile(const std::string& path, bool mustExist, FILE* out, bool defaultsWanted = false);
// Whether the file sets no key of a group kestrel reads (empty, comments
// only, only groups kestrel does not read).
bool SetsNoSetting(const std::string& fileBytes);
// The words after the file's path that say so.
extern const char* const noSettingLine;
// The same for a file's bytes already read, named label in the lines; and
// as text, one mistake a line (a running program's reload checks the one
// reading it then applies).
// A reload gives the reading in force as applied: an idle message that
// neither gained nor lost a key or value since is not checked again (the
// start left it out and said why).
bool CheckConfigBytes(const std::string& bytes, const std::string& label, FILE* out,
                      const std::string* applied = nullptr);
bool CheckConfigBytes(const std::string& bytes, const std::string& label, std::string& problems,
                      const std::string* applied = nullptr);

// kestrel --print-settings FILE: each key=value line the file sets, as
// written, under the [group] kestrel files it in (a header each time the
// group changes; the keys above the first header come first, under none),
// one reading of the file for whatever carries settings elsewhere (the
// package's upgrade). False, with why on standard error, when it cannot be read.
bool PrintSettings(const std::string& path, FILE* out);
// kestrel --settings-reference: every entry of the settings table as a row
// of a Markdown table (README's reference is this output).
bool PrintSettingsReference(FILE* out);
// A value as the settings file writes it: a line end as \n, a CR as \r.
std::string AsWritten(const std::string& value);

// Whether address can be a listener's address: one dotted IPv4 address, or
// a name that resolves to one (no blanks, no list).
bool UsableListenerAddress(const std::string& address);

struct MetricsSettings;
class wxConfigBase;
// The "[Metrics]" group as the start takes it; false with what is wrong (the
// key, its value and why) when a value would stop the start.
bool ReadMetricsSettings(wxConfigBase* config, MetricsSettings& settings, std::string& problem);
