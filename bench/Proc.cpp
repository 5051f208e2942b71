/*
 * Reads process figures from text files under /proc: ReadFile fetches a whole file as a string,
 * and the other functions pick numbers out of it.
 */
#include "bench/Proc.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unistd.h>

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

double CpuSeconds(pid_t pid)
{
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may itself hold spaces or ')', so fields are counted from the last
    // ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string skip;
    // Skips the eleven fields from the state on, up to user and system time, both in clock ticks.
    for (int i = 0; i < 11; ++i)
        fields >> skip;
    double user = 0, system = 0;
    fields >> user >> system;
    return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long StatusField(const std::string& statusPath, const char* field)
{
    const std::string status = ReadFile(statusPath);
    const auto at = status.find(field);
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + std::strlen(field));
}

long StatusField(pid_t pid, const char* field)
{
    return StatusField("/proc/" + std::to_string(pid) + "/status", field);
}
