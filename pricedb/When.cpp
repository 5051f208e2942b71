#include "pricedb/When.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>

bool ParseWhen(const std::string& text, int64_t nowMs, int64_t& ms, std::string& error)
{
    const std::string usage =
        "'" + text + "' is not a time: give YYYY-MM-DD, YYYY-MM-DD HH:MM, or a span back from now like 7d, 24h or 30m";
    if (!text.empty() && text.find_first_not_of("0123456789") == text.size() - 1) {
        const char unit = text.back();
        const int64_t unitMs = unit == 'd' ? 86400000 : unit == 'h' ? 3600000 : unit == 'm' ? 60000 : 0;
        if (unitMs && text.size() > 1) {
            errno = 0;
            const long long count = std::strtoll(text.c_str(), nullptr, 10);
            // Nothing is older than 1970: a span that reaches back further is a mistake.
            if (errno == ERANGE || count > nowMs / unitMs) {
                error = "'" + text + "' reaches back before 1970";
                return false;
            }
            ms = nowMs - count * unitMs;
            return true;
        }
    }
    tm parts{};
    static const std::regex shape("[0-9]{4}-[0-9]{2}-[0-9]{2}( [0-9]{2}:[0-9]{2}(:[0-9]{2})?)?");
    const int read = std::regex_match(text, shape)
                         ? std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &parts.tm_year, &parts.tm_mon,
                                       &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec)
                         : 0;
    if ((read != 3 && read != 5 && read != 6) || parts.tm_year < 1970 || parts.tm_mon < 1 || parts.tm_mon > 12 ||
        parts.tm_mday < 1 || parts.tm_mday > 31 || parts.tm_hour > 23 || parts.tm_min > 59 || parts.tm_sec > 59) {
        error = usage;
        return false;
    }
    const tm given = parts;
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    parts.tm_isdst = -1;
    const time_t seconds = mktime(&parts);
    // mktime moves a day that does not exist (February 31st) into the next
    // month: such a date is a mistake, not March 3rd.
    if (seconds == static_cast<time_t>(-1) || parts.tm_mday != given.tm_mday || parts.tm_mon != given.tm_mon - 1) {
        error = "'" + text + "' is not a day of the calendar";
        return false;
    }
    ms = static_cast<int64_t>(seconds) * 1000;
    return true;
}
