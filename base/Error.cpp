/*
 * Builds the program's exception and turns it into one log line. The constructor picks category
 * and standard message from kind and code, the catcher adds its place with SetOrigin, and Log
 * sends the finished Line at the level of the kind.
 */
#include "base/Error.h"

#include "base/Log.h"

#include <cstddef>

namespace {

// The text of code in a table of texts; codes beyond it are undefined.
template <size_t count>
std::string MessageOf(const char* const (&messages)[count], int code)
{
    // A negative code becomes a very large unsigned number, so this one comparison refuses codes
    // on both sides of the table.
    const unsigned index = static_cast<unsigned>(code);
    return index < count ? messages[index] : "UNDEFINED ERROR!!";
}

}  // namespace

std::string S_Error::ThreadMessage(int code)
{
    static const char* const messages[] = {
        "",
        "No resources left to create a new thread",
        "The thread is already running",
        "The thread isn't running",
        "Thread we waited for had to be killed",
        "Unknown error",
    };
    return MessageOf(messages, code);
}

std::string S_Error::SocketMessage(int code)
{
    static const char* const messages[] = {
        "",
        "Invalid operation.",
        "Input/Output error.",
        "Invalid address passed to wxSocket.",
        "Invalid socket (uninitialized).",
        "No corresponding host.",
        "Invalid port.",
        "The socket is non-blocking and the operation would block.",
        "The timeout for this operation expired.",
        "Memory exhausted.",
    };
    return MessageOf(messages, code);
}

S_Error::S_Error(int kind_, int code, const std::string& text_)
    : text(text_), kind(kind_)
{
    // Kinds without a case, ERR_ERROR among them, leave category and message empty, so Line then
    // tells the fault by its text alone.
    switch (static_cast<unsigned>(kind)) {
    case ERR_WARNING: category = "Warning"; break;
    case ERR_FATAL: category = "Fatal Error"; break;
    case ERR_THREAD:
        category = "ThreadError";
        message = ThreadMessage(code);
        break;
    case ERR_SOCKET:
        category = "SocketError";
        message = SocketMessage(code);
        break;
    default: break;
    }
}

void S_Error::SetOrigin(const std::string& location_, const std::string& name_)
{
    location = location_;
    name = name_;
}

std::string S_Error::Line() const
{
    return "in " + name + " (" + location + "): " + category + " - " + message + " " + text;
}

void S_Error::Log() const
{
    switch (kind) {
    case ERR_WARNING: LogWarning("%s", Line().c_str()); break;
    // LogFatal does not return: for this kind the process ends here, and the catcher's code after
    // Log is not reached.
    case ERR_FATAL: LogFatal(Line()); break;
    default: LogError("%s", Line().c_str()); break;
    }
}
