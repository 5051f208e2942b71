// Reading settings from the process-wide configuration store.
//
// Every setting has a default built into the program; the store records a
// default it hands out for a missing or unparsable key, and writes the file
// back when it is deleted. Values are 8-bit: a value's bytes are the file's
// bytes.
#pragma once

#include <string>

class wxConfigBase;
class wxFileConfig;

// Makes the store for the file at path (absolute), 8-bit, with the
// application name "kestrel" and the vendor name "qtmo".
wxFileConfig* NewConfigStore(const std::string& path);

// The process-wide store installed at start-up; never creates one.
wxConfigBase* GetConfigStore();

// Each reads group + key (group ends in "/"); missing or unparsable: the
// default, which the store records.
std::string ReadConfigString(wxConfigBase* config, const std::string& group, const char* key,
                             const std::string& defaultValue);
int ReadConfigInt(wxConfigBase* config, const std::string& group, const char* key, int defaultValue);
bool ReadConfigBool(wxConfigBase* config, const std::string& group, const char* key, bool defaultValue);

// Keys beyond the original set: read like the others when present, but a
// missing key's default is not recorded, so a file without them is written
// back as it was.
std::string ReadOptionalString(wxConfigBase* config, const std::string& group, const char* key,
                               const std::string& defaultValue);
int ReadOptionalInt(wxConfigBase* config, const std::string& group, const char* key, int defaultValue);

// Name and group of a server or connection made into its configuration group:
// name defaults to defaultName; an empty group is "/" + name + "/"; otherwise
// the group gets one "/" at the end and one at the start where missing.
std::string NormaliseConfigPath(std::string& name, const std::string& givenName, const std::string& group,
                                const char* defaultName);
