// How long something lasted, as the log says it: "45 s", "12 min", "3 h 5 min".
// Header only, on the standard library alone.
#pragma once

#include <cstdint>
#include <string>

inline std::string SpanText(int64_t seconds)
{
    if (seconds < 0)
        seconds = 0;
    if (seconds < 120)
        return std::to_string(seconds) + " s";
    if (seconds < 7200)
        return std::to_string(seconds / 60) + " min";
    return std::to_string(seconds / 3600) + " h " + std::to_string(seconds / 60 % 60) + " min";
}
