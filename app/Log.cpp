/*
 * Formats printf-style messages and passes the finished text to wxWidgets as a "%s" argument, so a
 * percent sign in it is not read as a format again. Each byte travels as one Latin-1 character,
 * and NewByteLogTarget writes with the same conversion, so the bytes come out unchanged. LogFatal
 * bypasses this path and ends the process.
 */
#include "app/Log.h"

#include <wx/log.h>
#include <wx/strconv.h>

#include <cstdarg>
#include <cstdio>
#include <unistd.h>

namespace {

std::string FormatV(const char* format, va_list args)
{
    // Formatting uses up a va_list, so the measuring pass takes a copy and args stays fresh for
    // the second pass. A text of 600 bytes needs that pass, into 601 bytes for the closing NUL.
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

void LogStatus(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = FormatV(format, args);
    va_end(args);
    wxLogStatus(wxS("%s"), Bytes(text));
}

void LogWarning(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = FormatV(format, args);
    va_end(args);
    wxLogWarning(wxS("%s"), Bytes(text));
}

void LogError(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const std::string text = FormatV(format, args);
    va_end(args);
    wxLogError(wxS("%s"), Bytes(text));
}

void LogFatal(const std::string& text)
{
    const std::string line = "Fatal Error: " + text + "\n";
    fflush(stderr);
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
    // Ends at once, without running exit handlers or static destructors.
    _exit(1);
}

wxLog* NewByteLogTarget(FILE* stream)
{
    return new wxLogStderr(stream, wxConvISO8859_1);
}

ThreadLogTarget::ThreadLogTarget()
{
    wxLog::SetThreadActiveTarget(wxLog::GetActiveTarget());
}

ThreadLogTarget::~ThreadLogTarget()
{
    wxLog::SetThreadActiveTarget(nullptr);
}
