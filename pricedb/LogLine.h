// The bridge's log lines: each call says its line's priority, which the
// journal's prefix (<3>, <4>, <6>) carries where the line is written.
#pragma once

#include <functional>
#include <string>

enum class LogLevel { Error = 3, Warning = 4, Info = 6 };

using LogLine = std::function<void(LogLevel, const std::string&)>;
