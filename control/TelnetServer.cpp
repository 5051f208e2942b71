/*
 * Runs the console's conversation with a connected client. ServeConnection sends the greeting,
 * then waits, reads and feeds the bytes to the telnet parser; its sink, Lines, gathers them into
 * lines, has HandleCommand answer each and collects the replies, which Reply writes out with the
 * next prompt. closeRequested and the parser belong to the server and are reset as a connection
 * starts, so two connections served at once would disturb each other. Settings are read through
 * Console(), so SetConsole can change them while a client is connected.
 */
#include "control/TelnetServer.h"
#include "base/Mutex.h"

#include "base/BoundedLine.h"
#include "base/Config.h"
#include "base/Error.h"
#include "base/Log.h"
#include "base/Nearest.h"

#include <algorithm>
#include <climits>
#include <chrono>

const char* const S_TelnetServer::versionText =
    "Telnet Server Socket for the ZO_RUR ethernet driver\r\n\tTARNWELL\r\n\tversion 0.1\r\n";

const size_t S_TelnetServer::maxLineSize;
const int S_TelnetServer::writeLimitMs;

const char* const S_TelnetServer::helpText =
    "Telnet help:\r\n==========\r\necho   : echo's the text that follows this command.(only in debugmode)\r\n"
    "version: version information.\r\nhelp/? : this text.\r\nclose  : closes the connection.\r\n"
    "quit   : quits the entire application.\r\n==========\r\n";

S_TelnetServer::S_TelnetServer(const wxIPV4address& address_, const std::string& name_, const std::string& group,
                               wxSocketFlags flags, const ConsoleSettings& console, const std::string& allowed)
    : S_SocketServer(address_, name_, group, flags, allowed),
      closeRequested(false),
      console_(console)
{
    configPath = MakeConfigPath(name_, group);
    openText = console.openText;
}

void S_TelnetServer::SetConsole(const ConsoleSettings& console)
{
    MutexLock hold(consoleLock);
    console_ = console;
}

ConsoleSettings S_TelnetServer::Console() const
{
    MutexLock hold(consoleLock);
    // The caller gets a copy, so the lock is not held while it works or waits. New settings count
    // from the next call: the prompt changes with the next reply, but a wait already under way
    // keeps its old idle limit.
    return console_;
}

S_TelnetServer::~S_TelnetServer() = default;

std::string S_TelnetServer::CommandOf(const std::string& line)
{
    std::string command = line;
    for (char& c : command)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    // Only the end is trimmed; a blank in front stays and keeps the line from matching. A line of
    // nothing but blanks gives npos and becomes empty.
    const auto last = command.find_last_not_of(" \t\r\n\v\f");
    command.erase(last == std::string::npos ? 0 : last + 1);
    return command;
}

bool S_TelnetServer::IsCommand(const std::string& command, const char* word, bool strict)
{
    // Strict compares the whole first word, so "quit now" quits and "quitter" does not. Otherwise
    // the start is enough and "quitter" quits as well, while the shorter "qui" matches in neither
    // case.
    if (strict)
        return command.substr(0, command.find(' ')) == word;
    return command.compare(0, std::char_traits<char>::length(word), word) == 0;
}

std::vector<std::string> S_TelnetServer::CommandNames() const
{
    return {"version", "help", "close", "quit"};
}

std::string S_TelnetServer::Unknown(const std::string& command) const
{
    if (!Console().strictCommands || command.empty())
        return std::string();
    const std::string word = command.substr(0, command.find(' '));
    const std::vector<std::string> names = CommandNames();
    // A command the word begins or that begins it, else the nearest by spelling.
    std::string nearest;
    // Both directions count: "vers" begins "version", and "versions" is begun by it. The first hit
    // stays, so the order of CommandNames decides between several.
    for (const std::string& known : names)
        if (nearest.empty() && (known.compare(0, word.size(), word) == 0 || word.compare(0, known.size(), known) == 0))
            nearest = known;
    if (nearest.empty())
        nearest = NearestName(word, names);
    // What was typed, shown safely (it goes back to the operator's terminal).
    std::string shown;
    for (const char c : word)
        shown += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
    return "unknown command '" + shown + "' " +
           (nearest.empty() ? std::string("(help lists the commands)") : "(did you mean " + nearest + "?)") + "\r\n";
}

std::string S_TelnetServer::HandleCommand(const std::string& line)
{
    const std::string command = CommandOf(line);
    const bool strict = Console().strictCommands;
    const auto startsWith = [&](const char* word) { return IsCommand(command, word, strict); };
    if (startsWith("version"))
        return versionText;
    if (startsWith("help") || startsWith("?"))
        return helpText;
    if (startsWith("close")) {
        // This only sets a flag: the connection must stay open until the reply below is written,
        // after which ServeConnection's loop ends.
        closeRequested = true;
        return "Closing Socket\r\n";
    }
    if (startsWith("quit")) {
        closeRequested = true;
        RequestQuit();
        return "Quiting Application\r\n";
    }
    return Unknown(command);
}

void S_TelnetServer::SendTelnetOptions(SocketIo& connection)
{
    static const char options[] = {'\xFF', '\xFB', '\x22', '\xFF', '\xFC', '\x01'};
    connection.Write(options, sizeof options);
}

bool S_TelnetServer::Reply(SocketIo& connection, const std::string& text)
{
    if (text.empty() || connection.WriteAll(text, writeLimitMs, &StopBell()))
        return true;
    // WriteAll also fails when the client has hung up or the server is stopping; neither means a
    // client that does not read, so neither is logged as one.
    if (connection.IsConnected() && !stopRequested)
        LogStatus("Server '%s' (port %d): the console client took no reply for %d ms, closing it", name.c_str(),
                  GetPort(), writeLimitMs);
    connection.MarkClosed();
    return false;
}

// The console's lines as the telnet bytes make them: each CR-ended line is
// answered, an overlong one dropped up to its CR (logged once per connection).
class S_TelnetServer::Lines : public TelnetInput::Sink {
public:
    explicit Lines(S_TelnetServer& server_) : server(server_) {}

    void Byte(char c) override
    {
        if (c == '\n')
            return;  // line feeds never reach a command
        if (c == '\r') {
            std::string command;
            if (line.End(command)) {
                replies += server.HandleCommand(command);
                handled = true;
            }
            return;
        }
        if (!line.Add(c)) {
            if (!toldOverlong)
                LogStatus("Server '%s' (port %d): a console line longer than %zu bytes is dropped", server.name.c_str(),
                          server.GetPort(), maxLineSize);
            toldOverlong = true;
        }
    }
    void DiscardLine() override { line.Discard(); }
    void EraseCharacter() override { line.EraseLast(); }
    void Answer(const std::string& bytes) override { replies += bytes; }

    // What to write back for the bytes fed since the last call: the replies
    // and, after a command, the prompt.
    std::string TakeReplies()
    {
        // handled is set once however many lines one read brought, so two commands sent together
        // get both replies and then a single prompt. After close, quit or a stop no prompt
        // follows, as no further line will be read.
        if (handled && !server.closeRequested && !server.IsStopRequested())
            replies += server.Console().prompt;
        handled = false;
        std::string out;
        out.swap(replies);
        return out;
    }

private:
    S_TelnetServer& server;
    BoundedLine line{maxLineSize};  // an overlong one goes, up to its CR
    std::string replies;
    bool handled = false;
    bool toldOverlong = false;
};

S_TelnetServer::Waited S_TelnetServer::WaitForInput(SocketIo& connection,
                                                   std::chrono::steady_clock::time_point lastInput)
{
    int wait = -1;  // until input or a stop, or the idle limit
    const int idleTimeout = Console().idleTimeout;
    if (idleTimeout > 0) {
        const auto idle = std::chrono::steady_clock::now() - lastInput;
        if (idle >= std::chrono::seconds(idleTimeout)) {
            LogStatus("Server '%s' (port %d): the console client sent nothing for %d s, closing it", name.c_str(),
                      GetPort(), idleTimeout);
            return IDLE;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(idleTimeout) - idle);
        // The cast above rounds down, so 1 ms is added to wake at or after the limit: with 0.4 ms
        // left the wait would otherwise be 0, and the loop would spin until the time was up. A
        // limit beyond INT_MAX ms, about 24.8 days, is waited for in several rounds.
        wait = static_cast<int>(std::min<long long>(left.count() + 1, INT_MAX));
    }
    // Running out of time is NO_INPUT too; the next call then finds the limit reached and returns
    // IDLE.
    return connection.WaitForRead(wait, &StopBell()) ? INPUT : NO_INPUT;
}

void S_TelnetServer::ServeConnection(SocketIo& connection)
{
    closeRequested = false;
    telnet.Reset();
    SendTelnetOptions(connection);
    // The greeting and the first prompt go out together, as does each reply with its prompt.
    const ConsoleSettings console = Console();
    if (!Reply(connection, console.openText + console.prompt))
        return;
    auto lastInput = std::chrono::steady_clock::now();
    Lines lines(*this);
    while (connection.IsConnected() && !closeRequested && !stopRequested) {
        const Waited waited = WaitForInput(connection, lastInput);
        if (waited == IDLE)
            return;
        if (waited == NO_INPUT || !connection.IsConnected())
            continue;
        std::string bytes;
        const SocketIo::Outcome outcome = connection.Read(bytes, 100);
        if (outcome == SocketIo::IO_FAILED)
            throw S_Error(ERR_SOCKET, connection.LastError(), "");
        if (outcome != SocketIo::IO_DATA)
            continue;
        // Any byte counts as a sign of life, even a telnet command or half a line that leads to no
        // reply.
        lastInput = std::chrono::steady_clock::now();
        telnet.Feed(bytes, lines);
        if (!Reply(connection, lines.TakeReplies()))
            return;
    }
}
