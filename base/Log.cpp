/*
 * Turns printf-style messages into byte strings and hands them to the active wxWidgets log target
 * at status, warning or error level. Each byte is widened to one character on the way in, and the
 * target made here narrows it back, so bytes come out as they went in. A fatal error, and a
 * start-up error whose target is not on standard error, are written straight to descriptor 2
 * instead of relying on the target.
 */
#include "base/Log.h"

#include "base/JournalStream.h"

#include <wx/log.h>
#include <wx/strconv.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Formats first into a stack buffer: up to 511 bytes fit with their terminator, and a longer text
// is formatted again into a string of the size just measured. A format that fails gives an empty
// text.
__attribute__((format(printf, 1, 0))) std::string FormatV(const char* format, va_list args)
{
    // vsnprintf uses up the list it reads, so the first pass takes a copy and args stays whole for
    // the second.
    va_list copy;
    va_copy(copy, args);
    char small[512];
    const int needed = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (needed < 0)
        return std::string();
    if (static_cast<size_t>(needed) < sizeof small)
        return std::string(small, static_cast<size_t>(needed));
    std::string out(static_cast<size_t>(needed) + 1, '\0');
    std::vsnprintf(&out[0], out.size(), format, args);
    out.resize(static_cast<size_t>(needed));
    return out;
}

wxString Bytes(const std::string& text)
{
    return wxString::From8BitData(text.data(), text.size());
}

}  // namespace

bool IsJournalStream(FILE* stream)
{
    return IsJournalStream(fileno(stream));
}

namespace {

// A log target that writes each line's bytes as they are (8-bit), and to the
// journal with the line's syslog priority ahead of it (<3> errors, <4>
// warnings, <6> the rest), which the journal takes off and keeps.
class ByteLogTarget : public wxLogStderr {
public:
    explicit ByteLogTarget(FILE* stream)
        : wxLogStderr(stream, wxConvISO8859_1), stream_(stream), journal(IsJournalStream(stream))
    {
    }
    FILE* Stream() const { return stream_; }

protected:
    void DoLogTextAtLevel(wxLogLevel level, const wxString& text) override
    {
        if (!journal) {
            wxLogStderr::DoLogTextAtLevel(level, text);
            return;
        }
        const char* priority = level <= wxLOG_Error ? "<3>" : level == wxLOG_Warning ? "<4>" : "<6>";
        wxLogStderr::DoLogTextAtLevel(level, wxString::FromAscii(priority) + text);
    }

private:
    FILE* const stream_;
    const bool journal;
};

}  // namespace

// The formatted text of one line, at the given level.
__attribute__((format(printf, 2, 0))) static void LogAt(wxLogLevel level, const char* format, va_list args)
{
    const std::string text = FormatV(format, args);
    const wxString line = Bytes(text);
    // The text goes in as an argument, so a percent sign in it is not read as a format again.
    switch (level) {
    case wxLOG_Warning: wxLogWarning(wxS("%s"), line); break;
    case wxLOG_Error: wxLogError(wxS("%s"), line); break;
    default: wxLogStatus(wxS("%s"), line); break;
    }
}

void LogStatus(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogAt(wxLOG_Status, format, args);
    va_end(args);
}

void LogWarning(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogAt(wxLOG_Warning, format, args);
    va_end(args);
}

void LogError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogAt(wxLOG_Error, format, args);
    va_end(args);
}

void LogErrorEverywhere(const std::string& text)
{
    LogError("%s", text.c_str());
    // Only a byte target on standard error is known to have put the line there already; for any
    // other it is written here, without a timestamp.
    const auto* target = dynamic_cast<const ByteLogTarget*>(wxLog::GetActiveTarget());
    if (target && target->Stream() == stderr)
        return;
    const std::string line = std::string(IsJournalStream(stderr) ? "<3>" : "") + "Error: " + text + "\n";
    // Buffered output goes first, since write bypasses the stdio buffer and would overtake it.
    fflush(stderr);
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

void LogFatal(const std::string& text)
{
    const std::string line = std::string(IsJournalStream(stderr) ? "<2>" : "") + "Fatal Error: " + text + "\n";
    fflush(stderr);
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
    _exit(1);
}

wxLog* NewByteLogTarget(FILE* stream)
{
    return new ByteLogTarget(stream);
}

ThreadLogTarget::ThreadLogTarget()
{
    // The pointer is taken once, so the target must outlive this thread's logging.
    wxLog::SetThreadActiveTarget(wxLog::GetActiveTarget());
}

ThreadLogTarget::~ThreadLogTarget()
{
    wxLog::SetThreadActiveTarget(nullptr);
}
