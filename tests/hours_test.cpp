// The shop's opening hours: what "[Shop] Hours" may say, and whether the
// shop is open at a moment, in the host's local time, across a
// daylight-saving change.
#include "base/OpeningHours.h"
#include "base/Settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

TEST(OpeningHoursTest, DaysAndSpansAsAShopWritesThem)
{
    enum { Sun, Mon, Tue, Wed, Thu, Fri, Sat };
    const struct {
        const char* hours;
        int weekday;
        const char* at;
        bool open;
    } cases[] = {
        {"Mon-Sat 07:00-22:00, Sun 09:00-18:00", Mon, "07:00", true},
        {"Mon-Sat 07:00-22:00, Sun 09:00-18:00", Mon, "06:59", false},
        {"Mon-Sat 07:00-22:00, Sun 09:00-18:00", Sat, "21:59", true},
        {"Mon-Sat 07:00-22:00, Sun 09:00-18:00", Sat, "22:00", false},  // the end is not open
        {"Mon-Sat 07:00-22:00, Sun 09:00-18:00", Sun, "08:00", false},
        {"Mon-Sat 07:00-22:00, Sun 09:00-18:00", Sun, "17:30", true},
        {"Mon-Fri 08:00-12:00, Mon-Fri 14:00-18:30", Wed, "13:00", false},  // a lunch break
        {"Mon-Fri 08:00-12:00, Mon-Fri 14:00-18:30", Wed, "18:29", true},
        {"Fri-Mon 10:00-16:00", Sun, "12:00", true},  // over the week's end
        {"Fri-Mon 10:00-16:00", Tue, "12:00", false},
        {"sat/sun 10:00-14:00", Sat, "10:00", true},
        {"sat/sun 10:00-14:00", Fri, "10:00", false},
        {"22:00-06:00", Tue, "23:30", true},  // every day, overnight
        {"22:00-06:00", Wed, "05:59", true},
        {"22:00-06:00", Wed, "06:00", false},
        {"Sat 20:00-02:00", Sun, "01:00", true},  // Saturday night into Sunday
        {"Sat 20:00-02:00", Sat, "01:00", false},
        {"Mon 00:00-24:00", Mon, "23:59", true},
        {"Mon 00:00-24:00", Tue, "00:00", false},
        {"", Wed, "03:00", true},  // no hours: always open
    };
    for (const auto& c : cases) {
        OpeningHours hours;
        std::string why;
        ASSERT_TRUE(hours.Parse(c.hours, why)) << c.hours << ": " << why;
        const int minute = std::atoi(c.at) * 60 + std::atoi(c.at + 3);
        EXPECT_EQ(hours.OpenAtLocal(c.weekday, minute), c.open) << c.hours << " on day " << c.weekday << " at " << c.at;
    }
    // A morning hour may drop its leading zero.
    OpeningHours morning;
    std::string why;
    ASSERT_TRUE(morning.Parse("Mon-Sat 7:00-22:00", why)) << why;
    EXPECT_TRUE(morning.OpenAtLocal(Mon, 7 * 60));
    EXPECT_FALSE(morning.OpenAtLocal(Mon, 6 * 60 + 59));
    // What is wrong is said once, of the part at fault.
    const struct {
        const char* hours;
        const char* why;
    } bad[] = {
        {"08:00-20.00", "not a time span (HH:MM-HH:MM, e.g. 08:00-20:00)"},
        {"Mon-Sat 07:00", "'07:00' is not a time span (HH:MM-HH:MM, e.g. 08:00-20:00)"},
        {"Monday 07:00-22:00", "'Monday' is not days (Mon to Sun, a range such as Mon-Fri, several joined by /)"},
        {"Mon-Sat 07:00-25:00", "'07:00-25:00' is not a time span"},
        {"Mon 24:00-06:00", "'24:00-06:00' is not a time span"},
        {"Mon 08:00-08:00", "'08:00-08:00' is an empty span (it starts where it ends)"},
        {"Mon-Sat 07:00-22:00,", "in '': "},
        {"Mon-Sat 07:60-22:00", "'07:60-22:00' is not a time span"},
        {"Mon-Fri 08:00-20:00, Sat 09:00-13.00", "in 'Sat 09:00-13.00': '09:00-13.00' is not a time span"},
        {"Mon,Tue 08:00-20:00", "in 'Mon': "},  // days are joined by '/', entries by commas
    };
    for (const auto& c : bad) {
        OpeningHours hours;
        EXPECT_FALSE(hours.Parse(c.hours, why)) << c.hours;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.hours << ": " << why;
    }
}

// Local time is the wall clock: on the days the clocks change, the shop
// opens and closes at the times on its door.
TEST(OpeningHoursTest, TheWallClockHoldsAcrossDaylightSavingChanges)
{
    const char* const before = std::getenv("TZ");
    const std::string saved = before ? before : "";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    OpeningHours hours;
    std::string why;
    ASSERT_TRUE(hours.Parse("Sun 09:00-18:00, Mon-Sat 08:00-20:00", why)) << why;
    const struct {
        time_t utc;
        bool open;
        const char* what;
    } moments[] = {
        // Sunday 29 March 2026: 02:00 CET becomes 03:00 CEST (UTC+2 from then on).
        {1774767180, false, "08:53 CEST, before the Sunday opening"},  // 2026-03-29 06:53 UTC
        {1774768200, true, "09:10 CEST"},                              // 2026-03-29 07:10 UTC
        {1774800600, false, "18:10 CEST"},                             // 2026-03-29 16:10 UTC
        // Sunday 25 October 2026: 03:00 CEST becomes 02:00 CET (UTC+1 from then on).
        {1792915200, true, "09:00 CET"},   // 2026-10-25 08:00 UTC
        {1792911600, false, "08:00 CET"},  // 2026-10-25 07:00 UTC (09:00 by the summer's clock)
        {1792947600, false, "18:00 CET"},  // 2026-10-25 17:00 UTC
    };
    for (const auto& moment : moments)
        EXPECT_EQ(hours.OpenAt(moment.utc), moment.open) << moment.what;
    if (before)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// An idle message's "Days" and "Hours": the days as the opening hours write
// them (commas too), one span; the message applies at the wall-clock times
// on the days the clocks change as well.
TEST(IdleMessageTest, DaysAndHoursAreTheWallClocksOnTheDaylightSavingDaysToo)
{
    const char* const before = std::getenv("TZ");
    const std::string saved = before ? before : "";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    const DeviceSettings::Groups groups = {{"bakery", {"oven-1"}}};
    const struct {
        const char* days;
        const char* hours;
        time_t utc;
        bool applies;
    } cases[] = {
        {"Sun", "09:00-18:00", 1774768200, true},      // Sunday 29 March 2026, 09:10 CEST
        {"Sun", "09:00-18:00", 1774767180, false},     // 08:53 CEST, an hour after the change
        {"Sat, Sun", "", 1774768200, true},            // the whole day
        {"Mon-Fri", "", 1774768200, false},
        {"", "08:00-09:00", 1792911600, true},         // Sunday 25 October 2026, 08:00 CET
        {"", "09:00-10:00", 1792911600, false},        // (09:00 by the summer's clock)
        {"", "22:00-06:00", 1792911600, false},
        {"Sat", "22:00-09:00", 1792911600, true},      // Saturday night into Sunday morning
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.days) + " " + c.hours);
        IdleMessage message;
        std::vector<std::pair<std::string, std::string>> entries = {{"Text", "hello"}};
        if (*c.days)
            entries.emplace_back("Days", c.days);
        if (*c.hours)
            entries.emplace_back("Hours", c.hours);
        ASSERT_EQ(IdleMessageProblem("m", entries, groups, message), "");
        EXPECT_EQ(message.when.OpenAt(c.utc), c.applies);
    }
    if (before)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}
