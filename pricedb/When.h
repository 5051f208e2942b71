// WHEN as the bridge's report takes it (--since, --until): a date, a date
// and time (local), or a span back from now. Pure: a function of its input
// and the moment given as now.
#pragma once

#include <cstdint>
#include <string>

// "YYYY-MM-DD" (local midnight), "YYYY-MM-DD HH:MM[:SS]" (local time), or a
// span back from nowMs: "7d", "24h", "30m". False with the reason.
bool ParseWhen(const std::string& text, int64_t nowMs, int64_t& ms, std::string& error);
