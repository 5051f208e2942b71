#include "app/ConfigCheck.h"

#include "app/Config.h"
#include "app/Metrics.h"
#include "net/AllowList.h"

#include <wx/fileconf.h>
#include <wx/init.h>
#include <wx/socket.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum Kind { TEXT, TAG_CHARACTER, NUMBER, FLAG, PORT, ADDRESS, ALLOW };

// Every key kestrel reads, with what makes its value valid.
struct Key {
    const char* group;
    const char* key;
    Kind kind;
    long defaultValue;  // numbers, flags and ports
    long least;         // numbers
};

const Key keys[] = {
    {"/", "logpath", TEXT, 0, 0},
    {"/ControlServer/", "port", PORT, 4700, 0},
    {"/ControlServer/", "address", ADDRESS, 0, 0},
    {"/ControlServer/", "reuseport", FLAG, 1, 0},
    {"/ControlServer/", "IdleTimeout", NUMBER, 600, 0},
    {"/ControlServer/", "allow", ALLOW, 0, 0},
    {"/DBServer/", "allow", ALLOW, 0, 0},
    {"/ConnectManager/", "allow", ALLOW, 0, 0},
    {"/DBServer/", "port", PORT, 4701, 0},
    {"/DBServer/", "address", ADDRESS, 0, 0},
    {"/DBServer/", "reuseport", FLAG, 1, 0},
    {"/DBServer/", "DbReplyTime", NUMBER, 1, 0},
    {"/DBServer/", "DbReceiveSize", NUMBER, 1000, 1},
    {"/DBServer/", "TagTimeout", NUMBER, 5000, 1},
    {"/TagDefinitions/", "TagStart", TAG_CHARACTER, 0, 0},
    {"/TagDefinitions/", "TagClose", TAG_CHARACTER, 0, 0},
    {"/TagDefinitions/", "ClosingTagSep", TAG_CHARACTER, 0, 0},
    {"/ConnectManager/", "port", PORT, 9101, 0},
    {"/ConnectManager/", "address", ADDRESS, 0, 0},
    {"/ConnectManager/", "reuseport", FLAG, 1, 0},
    {"/Socket/", "AliveTimeout", NUMBER, 30, 1},
    {"/Socket/", "StartTime", NUMBER, 5, 0},
    {"/Socket/", "AnswerTimeout", NUMBER, 0, 0},
};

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
    case TEXT:
        return std::string();
    case TAG_CHARACTER:
        return value.find_first_not_of(" \t\r\n\v\f") == std::string::npos
                   ? "is empty: no tag could ever be found; use one character"
                   : std::string();
    case ALLOW: {
        AllowList list;
        std::string bad;
        return list.Parse(value, bad) ? std::string()
                                      : "holds '" + bad + "', not an IPv4 address or block; kestrel would not start";
    }
    case ADDRESS:
        return UsableListenerAddress(value)
                   ? std::string()
                   : "is not an IPv4 address (or a name of one) that a listener can use; kestrel would not start";
    case NUMBER:
    case FLAG:
        if (!ParseConfigInt(value, number))
            return "is not a number; " + std::to_string(key.defaultValue) + " would be used";
        if (key.kind == NUMBER && number < key.least)
            return "is below " + std::to_string(key.least) + "; " + std::to_string(key.defaultValue) +
                   " would be used";
        return std::string();
    case PORT:
        if (!ParseConfigInt(value, number))
            return "is not a number; " + std::to_string(key.defaultValue) + " would be used";
        if (number < 1 || number > 65535)
            return "is outside 1 to 65535; kestrel would listen on port " + std::to_string(number & 0xFFFF);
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

bool ReadMetricsSettings(wxConfigBase* config, MetricsSettings& settings, std::string& problem)
{
    const auto raw = [&](const char* key, std::string& value) {
        wxString text;
        if (!config || !config->Read(wxString("/Metrics/") + key, &text))
            return false;
        value = Text(text);
        return true;
    };
    std::string value;
    if (raw("port", value)) {
        long number = 0;
        if (!ParseConfigInt(value, number) || number < 0 || number > 65535) {
            problem = "port = '" + value + "' is not a port (1 to 65535, or 0 for no metrics)";
            return false;
        }
        settings.port = static_cast<int>(number);
    }
    if (raw("address", value)) {
        if (!UsableListenerAddress(value)) {
            problem = "address = '" + value + "' is not one IPv4 address (or a name of one) that a listener can use";
            return false;
        }
        settings.host = value;
    }
    if (raw("allow", value)) {
        AllowList list;
        std::string bad;
        if (!list.Parse(value, bad)) {
            problem = "allow = '" + value + "' holds '" + bad + "', not an IPv4 address or block";
            return false;
        }
        settings.allow = value;
    }
    return true;
}

bool ConfigFileReadable(const std::string& path, bool mustExist, std::string& why)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) {
        why = std::strerror(errno);
        return !mustExist;  // no file: every key has its default, unless this one was named
    }
    if (S_ISDIR(info.st_mode)) {
        why = std::strerror(EISDIR);
        return false;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    close(fd);
    return true;
}

bool CheckConfigFile(const std::string& path, bool mustExist, FILE* out)
{
    std::string why;
    if (!ConfigFileReadable(path, mustExist, why)) {
        std::fprintf(out, "%s cannot be read: %s\n", path.c_str(), why.c_str());
        return false;
    }
    wxInitializer dependency;
    std::unique_ptr<wxFileConfig> file(NewConfigStore(path));
    bool valid = true;
    for (const ConfigLineProblem& problem : ConfigLineProblems(ReadConfigBytes(path))) {
        valid = false;
        std::fprintf(out, "kestrel.ini line %d: %s\n", problem.line, problem.what.c_str());
    }
    MetricsSettings metrics;
    std::string metricsProblem;
    if (!ReadMetricsSettings(file.get(), metrics, metricsProblem)) {
        valid = false;
        std::fprintf(out, "kestrel.ini: [Metrics] %s; kestrel would not start\n", metricsProblem.c_str());
    }
    for (const Key& key : keys) {
        const wxString where = wxString::FromAscii(key.group) + wxString::FromAscii(key.key);
        if (!file->HasEntry(where))
            continue;
        wxString value;
        file->Read(where, &value);
        const std::string text = Text(value);
        const std::string problem = Problem(key, text);
        if (problem.empty())
            continue;
        valid = false;
        std::fprintf(out, "kestrel.ini: %s %s = '%s' %s\n", GroupLabel(key.group).c_str(), key.key, text.c_str(),
                     problem.c_str());
    }
    return valid;
}
