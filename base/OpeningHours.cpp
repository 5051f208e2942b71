/*
 * Reads the text of opening hours into spans of minutes, one for each weekday of each entry, and
 * answers whether a moment falls in one of them. Parse cuts the text at commas, then each entry at
 * its first blank into days and a time span; the whole text must be readable before the stored
 * spans change. OpenAt turns a time into local weekday and minute and leaves the decision to
 * OpenAtLocal. Having no spans means open at any time.
 */
#include "base/OpeningHours.h"

#include <cctype>

namespace {

// In the order of tm_wday, so that an index here compares directly with the weekday OpenAt passes
// on.
const char* const dayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

std::string Trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

int Day(const std::string& name)
{
    for (int day = 0; day < 7; ++day) {
        const std::string known = dayNames[day];
        if (name.size() == 3 && std::tolower(static_cast<unsigned char>(name[0])) ==
                                    std::tolower(static_cast<unsigned char>(known[0])) &&
            std::tolower(static_cast<unsigned char>(name[1])) == known[1] &&
            std::tolower(static_cast<unsigned char>(name[2])) == known[2])
            return day;
    }
    return -1;
}

// "HH:MM" (00:00 to 24:00), or "H:MM" for a morning hour, as minutes; -1
// when it is not one.
int Minutes(const std::string& given)
{
    // 7:30 becomes 07:30, so one set of checks at fixed positions serves both forms.
    const std::string text = given.size() == 4 && given[1] == ':' ? "0" + given : given;
    if (text.size() != 5 || text[2] != ':' || !std::isdigit(static_cast<unsigned char>(text[0])) ||
        !std::isdigit(static_cast<unsigned char>(text[1])) || !std::isdigit(static_cast<unsigned char>(text[3])) ||
        !std::isdigit(static_cast<unsigned char>(text[4])))
        return -1;
    const int hours = (text[0] - '0') * 10 + (text[1] - '0');
    const int minutes = (text[3] - '0') * 10 + (text[4] - '0');
    // 24:00 passes as 1440, the end of a day; 24:01 does not.
    if (minutes > 59 || hours > 24 || (hours == 24 && minutes != 0))
        return -1;
    return hours * 60 + minutes;
}

// "Mon", "Mon-Fri", "Fri-Mon", "Mon/Wed/Fri": the days, or false.
bool Days(const std::string& text, bool (&days)[7])
{
    for (bool& day : days)
        day = false;
    size_t from = 0;
    while (from <= text.size()) {
        const size_t slash = text.find('/', from);
        const std::string part = text.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        const size_t dash = part.find('-');
        const int first = Day(part.substr(0, dash));
        const int last = dash == std::string::npos ? first : Day(part.substr(dash + 1));
        if (first < 0 || last < 0)
            return false;
        // Walks forward and wraps at the week's end: Fri-Mon goes 5, 6, 0, 1. The test comes after
        // the mark, so a single day, where first is last, is marked once and the loop ends.
        for (int day = first;; day = (day + 1) % 7) {
            days[day] = true;
            if (day == last)
                break;
        }
        if (slash == std::string::npos)
            break;
        from = slash + 1;
    }
    return true;
}

}  // namespace

bool OpeningHours::Parse(const std::string& text, std::string& why)
{
    std::vector<Span> parsed;
    size_t from = 0;
    const std::string all = Trimmed(text);
    // After the last entry, from is one past the size, which stops the loop. After a trailing
    // comma it equals the size, so one empty entry is still read, and refused as no time span.
    while (!all.empty() && from <= all.size()) {
        const size_t comma = all.find(',', from);
        const std::string entry = Trimmed(all.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        from = comma == std::string::npos ? all.size() + 1 : comma + 1;
        const size_t blank = entry.find_first_of(" \t");
        const std::string daysText = blank == std::string::npos ? std::string() : entry.substr(0, blank);
        const std::string span = Trimmed(blank == std::string::npos ? entry : entry.substr(blank));
        // Where the fault lies: the entry, when the text has more than it.
        const std::string in = entry == all ? std::string() : "in '" + entry + "': ";
        bool days[7];
        if (daysText.empty()) {
            for (bool& day : days)
                day = true;
        } else if (!Days(daysText, days)) {
            why = in + "'" + daysText + "' is not days (Mon to Sun, a range such as Mon-Fri, several joined by /)";
            return false;
        }
        const size_t dash = span.find('-');
        const int start = dash == std::string::npos ? -1 : Minutes(span.substr(0, dash));
        const int end = dash == std::string::npos ? -1 : Minutes(span.substr(dash + 1));
        if (start < 0 || end < 0 || start == 24 * 60) {
            why = (span == all ? std::string() : in + "'" + span + "' is ") +
                  "not a time span (HH:MM-HH:MM, e.g. 08:00-20:00)";
            return false;
        }
        if (start == end) {
            why = in + "'" + span + "' is an empty span (it starts where it ends)";
            return false;
        }
        // Mon-Sat 07:00-22:00 becomes six spans from 420 to 1320, for weekdays 1 to 6.
        for (int day = 0; day < 7; ++day)
            if (days[day])
                parsed.push_back({day, start, end});
    }
    spans = parsed;
    return true;
}

bool OpeningHours::OpenAtLocal(int weekday, int minute) const
{
    if (spans.empty())
        return true;
    // Adding 6 instead of taking 1 away keeps Sunday from going negative: (0 + 6) % 7 is 6,
    // Saturday. So Sat 22:00-06:00 is open on Sunday at 05:00, minute 300 being below 360.
    const int yesterday = (weekday + 6) % 7;
    for (const Span& span : spans) {
        // The end is exclusive: a span to 22:00 is over at minute 1320.
        if (span.from < span.to) {
            if (span.weekday == weekday && minute >= span.from && minute < span.to)
                return true;
        } else {
            // Past midnight: the evening of its day, and the morning after.
            if ((span.weekday == weekday && minute >= span.from) || (span.weekday == yesterday && minute < span.to))
                return true;
        }
    }
    return false;
}

bool OpeningHours::OpenAt(time_t when) const
{
    if (spans.empty())
        return true;
    tm local{};
    localtime_r(&when, &local);
    return OpenAtLocal(local.tm_wday, local.tm_hour * 60 + local.tm_min);
}
