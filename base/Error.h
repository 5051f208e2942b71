// S_Error: the one exception type of the program.
//
// A fault that cannot be handled where it happens is thrown as S_Error by
// value; it is caught only at the top of the program, of a Start and of a
// thread, where the catcher names itself with SetOrigin and calls Log.
#pragma once

#include <string>

enum ErrorKind {
    ERR_WARNING = 0,
    ERR_FATAL = 1,
    ERR_ERROR = 2,
    ERR_THREAD = 3,
    ERR_SOCKET = 4,
};

class S_Error {
public:
    // code selects the standard message of a thread or socket error; it is not kept.
    S_Error(int kind, int code, const std::string& text);

    // Any thread: fills in where the error was caught and by whom.
    void SetOrigin(const std::string& location, const std::string& name);

    // The fixed line: "in NAME (LOCATION): CATEGORY - MESSAGE TEXT".
    std::string Line() const;

    // Logs Line() at the level of the kind. A kind-1 error writes
    // "Fatal Error: " and the line to standard error and ends the process
    // at once with status 1: no shutdown, no configuration write-back.
    void Log() const;

    int GetKind() const { return kind; }
    const std::string& GetCategory() const { return category; }
    const std::string& GetMessage() const { return message; }

    // The standard messages, by dependency error code.
    static std::string ThreadMessage(int code);
    static std::string SocketMessage(int code);

private:
    std::string name;
    std::string location;
    std::string message;
    std::string text;
    int kind;
    std::string category;
};
