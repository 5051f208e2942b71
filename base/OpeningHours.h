// A shop's opening hours, as "[Shop] Hours" gives them: entries separated
// by commas, each days and a time span in local time, e.g.
//   Mon-Sat 07:00-22:00, Sun 09:00-18:00
//   Mon-Fri 08:00-12:00, Mon-Fri 14:00-18:30, Sat 08:00-13:00
//   22:00-06:00            (every day, overnight: into the next morning)
// Days are Mon, Tue, Wed, Thu, Fri, Sat, Sun, a range of them (Fri-Mon
// wraps over the week's end) or several joined by '/'; no days: every day.
// A span's end is after its start, up to 24:00, or before it for a span that
// runs past midnight (it belongs to the day it starts on). Local time is the
// host's (TZ), read from the wall clock at each question, so a span stays
// at its wall-clock times across a daylight-saving change.
//
// Pure: a value, any thread.
#pragma once

#include <ctime>
#include <string>
#include <vector>

class OpeningHours {
public:
    // Empty text: always open. False with why for text that cannot be read.
    bool Parse(const std::string& text, std::string& why);
    bool Always() const { return spans.empty(); }
    // Whether the shop is open at that moment (local time of the host).
    bool OpenAt(time_t when) const;
    // Whether it is open at a local weekday (0 Sunday .. 6 Saturday) and minute of the day.
    bool OpenAtLocal(int weekday, int minute) const;

private:
    struct Span {
        int weekday;   // 0 Sunday .. 6 Saturday: the day it starts on
        int from, to;  // minutes since midnight; to <= from: until to on the next day
    };
    std::vector<Span> spans;
};
