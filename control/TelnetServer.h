// S_TelnetServer: a line console over TCP for telnet clients.
//
// Everything runs on the listener's thread: one console client at a time
// gets the option negotiation, the greeting and a prompt; each line ended by
// CR is answered by HandleCommand. "close" ends the connection, "quit" also
// ends the server and asks the program to quit.
#pragma once

#include "net/SocketServer.h"

#include <string>

class S_TelnetServer : public S_SocketServer {
public:
    // Main thread.
    S_TelnetServer(const wxIPV4address& address, const std::string& name, const std::string& group,
                   wxSocketFlags flags);
    ~S_TelnetServer() override;

    void ReadConfig(const std::string& path) override;
    // Server thread: the reply to one command line (may be empty).
    virtual std::string HandleCommand(const std::string& line);
    // Server thread: IAC WILL LINEMODE, IAC WONT ECHO.
    virtual void SendTelnetOptions(SocketIo& connection);
    // Server thread: text without telnet commands (255 and the two bytes
    // after it). A command cut by the end of one read is finished in the next.
    virtual std::string StripTelnetCommands(const std::string& text);

    static const char* const versionText;
    static const char* const helpText;

protected:
    void ServeConnection(SocketIo& connection) override;

    std::string prompt;
    bool closeRequested;

private:
    int commandBytesLeft;  // bytes of a telnet command still to come
};
