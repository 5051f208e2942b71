// S_TelnetServer: a line console over TCP for telnet clients.
//
// Everything runs on the listener's thread: one console client at a time
// gets the option negotiation, the greeting and a prompt; each line ended by
// CR is answered by HandleCommand. "close" ends the connection, "quit" also
// ends the server and asks the program to quit. The client's bytes are taken
// apart as telnet (TelnetInput).
//
// A reply goes out whole: the server waits for the client to take it, up to
// writeLimitMs, and closes a client that does not. A line longer than
// maxLineSize is dropped up to its CR (logged once per connection), and a
// client that sends nothing for "IdleTimeout" seconds (0: no limit) is closed.
#pragma once

#include "base/Settings.h"
#include "base/Mutex.h"
#include "control/TelnetInput.h"
#include "net/SocketServer.h"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

class S_TelnetServer : public S_SocketServer {
public:
    // Main thread. console: the prompt, greeting and idle time-out.
    S_TelnetServer(const wxIPV4address& address, const std::string& name, const std::string& group,
                   wxSocketFlags flags, const ConsoleSettings& console, const std::string& allow = std::string());
    ~S_TelnetServer() override;

    // Server thread: the reply to one command line (may be empty).
    virtual std::string HandleCommand(const std::string& line);
    // Server thread: IAC WILL LINEMODE, IAC WONT ECHO.
    virtual void SendTelnetOptions(SocketIo& connection);

    // Any thread: the prompt, greeting and idle limit from now on (a reload);
    // a client being served gets them at its next line.
    void SetConsole(const ConsoleSettings& console);
    ConsoleSettings Console() const;

    static const char* const versionText;
    static const char* const helpText;
    static const size_t maxLineSize = 1024;
    static const int writeLimitMs = 5000;

    // How a command line is matched, for every command of every console:
    // lower-cased, blanks at its end taken off, by the start of the word;
    // with "StrictCommands" its first word must be the whole word.
    static std::string CommandOf(const std::string& line);
    static bool IsCommand(const std::string& command, const char* word, bool strict = false);

protected:
    void ServeConnection(SocketIo& connection) override;
    // Server thread: the reply to a line that is no command: nothing, or
    // with "StrictCommands" what it was and the command it is nearest to.
    std::string Unknown(const std::string& command) const;
    // The words this console takes as commands (for the hint above).
    virtual std::vector<std::string> CommandNames() const;

    // Server thread: writes text whole; false (the client closed and logged)
    // when the client did not take it in time.
    bool Reply(SocketIo& connection, const std::string& text);

    bool closeRequested;


private:
    class Lines;
    // Server thread: waits for the client's next bytes, up to the idle
    // limit (the idle client logged) or a stop.
    enum Waited { INPUT, NO_INPUT, IDLE };
    Waited WaitForInput(SocketIo& connection, std::chrono::steady_clock::time_point lastInput);

    TelnetInput telnet;
    mutable Mutex consoleLock;
    ConsoleSettings console_ GUARDED_BY(consoleLock);  // guarded by consoleLock
};
