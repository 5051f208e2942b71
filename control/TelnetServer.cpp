#include "control/TelnetServer.h"

#include "app/Config.h"
#include "app/Error.h"

const char* const S_TelnetServer::versionText =
    "Telnet Server Socket for the ZO_RUR ethernet driver\r\n\tTARNWELL\r\n\tversion 0.1\r\n";

const char* const S_TelnetServer::helpText =
    "Telnet help:\r\n==========\r\necho   : echo's the text that follows this command.(only in debugmode)\r\n"
    "version: version information.\r\nhelp/? : this text.\r\nclose  : closes the connection.\r\n"
    "quit   : quits the entire application.\r\n==========\r\n";

S_TelnetServer::S_TelnetServer(const wxIPV4address& address_, const std::string& name_, const std::string& group,
                               wxSocketFlags flags)
    : S_SocketServer(address_, name_, group, flags), closeRequested(false), commandBytesLeft(0)
{
    configPath = MakeConfigPath(name_, group);
    S_TelnetServer::ReadConfig(configPath);
}

S_TelnetServer::~S_TelnetServer() = default;

void S_TelnetServer::ReadConfig(const std::string& path)
{
    prompt = ReadConfigString(config, path, "Prompt", "rk-telnet> ");
    openText = ReadConfigString(config, path, "SocketOpenText", "Socket: " + name + " is connected\r\n");
    S_SocketServer::ReadConfig(path);
}

std::string S_TelnetServer::HandleCommand(const std::string& line)
{
    std::string command = line;
    for (char& c : command)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    const auto last = command.find_last_not_of(" \t\r\n\v\f");
    command.erase(last == std::string::npos ? 0 : last + 1);

    const auto startsWith = [&](const char* word) { return command.compare(0, std::char_traits<char>::length(word), word) == 0; };
    if (startsWith("version"))
        return versionText;
    if (startsWith("help") || startsWith("?"))
        return helpText;
    if (startsWith("close")) {
        closeRequested = true;
        return "Closing Socket\r\n";
    }
    if (startsWith("quit")) {
        closeRequested = true;
        stopRequested = true;
        quitRequested = true;
        return "Quiting Application\r\n";
    }
    return std::string();
}

void S_TelnetServer::SendTelnetOptions(SocketIo& connection)
{
    static const char options[] = {'\xFF', '\xFB', '\x22', '\xFF', '\xFC', '\x01'};
    connection.Write(options, sizeof options);
}

std::string S_TelnetServer::StripTelnetCommands(const std::string& text)
{
    std::string kept;
    kept.reserve(text.size());
    for (const char c : text) {
        if (commandBytesLeft > 0)
            --commandBytesLeft;
        else if (static_cast<unsigned char>(c) == 255)
            commandBytesLeft = 2;
        else
            kept += c;
    }
    return kept;
}

void S_TelnetServer::ServeConnection(SocketIo& connection)
{
    closeRequested = false;
    commandBytesLeft = 0;
    SendTelnetOptions(connection);
    connection.Write(openText);
    while (connection.IsConnected() && !closeRequested && !stopRequested) {
        connection.Write(prompt);
        std::string line;
        bool handled = false;
        while (!handled && connection.IsConnected() && !stopRequested) {
            if (!connection.WaitForRead(100, &StopBell()))
                continue;
            if (!connection.IsConnected())
                continue;
            std::string bytes;
            const SocketIo::Outcome outcome = connection.Read(bytes, 100);
            if (outcome == SocketIo::IO_FAILED)
                throw S_Error(ERR_SOCKET, connection.LastError(), "");
            line += StripTelnetCommands(bytes);
            for (std::string::size_type cr; (cr = line.find('\r')) != std::string::npos;) {
                std::string::size_type lf;
                while ((lf = line.find('\n')) != std::string::npos)
                    line.erase(lf, 1);
                cr = line.find('\r');
                const std::string command = line.substr(0, cr);
                line.erase(0, cr + 1);
                connection.Write(HandleCommand(command));
                handled = true;
            }
        }
    }
}
