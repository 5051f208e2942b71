#include "app/Config.h"

#include <wx/fileconf.h>
#include <wx/strconv.h>

namespace {

wxString Bytes(const std::string& text)
{
    return wxString::From8BitData(text.data(), text.size());
}

wxString KeyPath(const std::string& group, const char* key)
{
    return Bytes(group) + wxString::FromAscii(key);
}

}  // namespace

wxFileConfig* NewConfigStore(const std::string& path)
{
    // 8-bit conversion: every value reads and writes back exactly as the file's bytes.
    return new wxFileConfig(wxS("kestrel"), wxS("qtmo"), Bytes(path), wxEmptyString, wxCONFIG_USE_LOCAL_FILE,
                            wxConvISO8859_1);
}

wxConfigBase* GetConfigStore()
{
    return wxConfigBase::Get(false);
}

std::string ReadConfigString(wxConfigBase* config, const std::string& group, const char* key,
                             const std::string& defaultValue)
{
    wxString value;
    config->Read(KeyPath(group, key), &value, Bytes(defaultValue));
    const wxCharBuffer bytes = value.To8BitData();
    return std::string(bytes.data(), bytes.length());
}

int ReadConfigInt(wxConfigBase* config, const std::string& group, const char* key, int defaultValue)
{
    int value = defaultValue;
    config->Read(KeyPath(group, key), &value, defaultValue);
    return value;
}

bool ReadConfigBool(wxConfigBase* config, const std::string& group, const char* key, bool defaultValue)
{
    bool value = defaultValue;
    config->Read(KeyPath(group, key), &value, defaultValue);
    return value;
}

std::string ReadOptionalString(wxConfigBase* config, const std::string& group, const char* key,
                               const std::string& defaultValue)
{
    if (!config || !config->HasEntry(KeyPath(group, key)))
        return defaultValue;
    return ReadConfigString(config, group, key, defaultValue);
}

int ReadOptionalInt(wxConfigBase* config, const std::string& group, const char* key, int defaultValue)
{
    if (!config || !config->HasEntry(KeyPath(group, key)))
        return defaultValue;
    return ReadConfigInt(config, group, key, defaultValue);
}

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
