// Logging for every thread of the program.
//
// A line is the timestamp, ": ", an optional level prefix and the text; the
// active target (standard error, the log file or standard output) writes and
// flushes it at once. Texts are 8-bit: the bytes given are the bytes written.
// Outside text is only ever an argument, never the format.
#pragma once

#include <cstdio>
#include <string>

class wxLog;

// Any thread: a status line (no prefix), printf-style.
void LogStatus(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Any thread: "Warning: " and the text.
void LogWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Any thread: "Error: " and the text.
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Main thread, at start-up: LogError, and the same line on standard error
// when the log goes elsewhere (a file), so that the reason for a start that
// fails is in both places.
void LogErrorEverywhere(const std::string& text);
// Any thread: "Fatal Error: TEXT" on standard error only, then the process
// ends at once with status 1, without any shutdown.
[[noreturn]] void LogFatal(const std::string& text);

// Whether stream is the systemd journal's (JOURNAL_STREAM names it): lines
// written there may start with their syslog priority, "<3>" and the like.
bool IsJournalStream(FILE* stream);

// A log target that writes bytes 1:1 to a stream and flushes each line.
wxLog* NewByteLogTarget(FILE* stream);

// Held at the top of every thread body: lines logged on this thread go
// straight to the process's active target instead of being held back until
// the main thread flushes them.
class ThreadLogTarget {
public:
    ThreadLogTarget();
    ~ThreadLogTarget();
    ThreadLogTarget(const ThreadLogTarget&) = delete;
    ThreadLogTarget& operator=(const ThreadLogTarget&) = delete;
};
