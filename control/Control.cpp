/*
 * Puts the operator's commands in front of those of the telnet server it derives from.
 * HandleCommand answers help itself, then offers the line to ConsoleCommands, and passes what that
 * refuses to S_TelnetServer, which handles version, close, quit and unknown words. The strict
 * setting is read once per line, so one line is matched by one rule throughout.
 */
#include "control/Control.h"

const char* const RK_Control::operatorHelp =
    "status : the database application, the devices and what they did.\r\n"
    "devices: every connected device.\r\n"
    "send   : send ID TEXT: TEXT to device ID (<ESC>, \\n and \\r as in kestrel.ini).\r\n"
    "broadcast: broadcast TEXT: TEXT to every device.\r\n"
    "disconnect: disconnect ID: closes device ID's connection.\r\n";

const char* const RK_Control::strictHelp =
    "Commands:\r\n"
    "status     : the database application, the devices and what they did.\r\n"
    "devices    : every connected device, and the named ones that are missing (devices @GROUP: a group's; devices NAME: one's).\r\n"
    "send       : send ID TEXT: TEXT to device ID (or the one at an address), or to the devices of a name or of @GROUP (<ESC>, \\n and \\r as in kestrel.ini).\r\n"
    "broadcast  : broadcast TEXT: TEXT to every device.\r\n"
    "disconnect : disconnect ID: closes device ID's connection (or a name's, or @GROUP's).\r\n"
    "reload     : reads the settings file again; reload force: even one that lost settings.\r\n"
    "version    : version information.\r\n"
    "help       : this text (also ?).\r\n"
    "close      : closes the connection.\r\n"
    "quit       : quits the entire application.\r\n";

std::vector<std::string> RK_Control::CommandNames() const
{
    // The operator's names come first, and a suggestion takes the first that fits: an unknown "s"
    // is answered with "status".
    std::vector<std::string> names = ConsoleCommands::Names();
    for (const std::string& own : S_TelnetServer::CommandNames())
        names.push_back(own);
    return names;
}

RK_Control::RK_Control(DatabaseLink* database, DeviceSide* devices, const RK_Counters& counters, int64_t startedAt,
                       const wxIPV4address& address_, const std::string& name_, const std::string& group,
                       wxSocketFlags flags, const ConsoleSettings& console, const std::string& allowed)
    : S_TelnetServer(address_, name_, group, flags, console, allowed), commands(database, devices, counters, startedAt)
{
    configPath = MakeConfigPath(name_, group);
}

RK_Control::~RK_Control() = default;

std::string RK_Control::HandleCommand(const std::string& line)
{
    const std::string command = CommandOf(line);
    const bool strict = Console().strictCommands;
    const auto startsWith = [&](const char* word) { return IsCommand(command, word, strict); };
    if (strict && (startsWith("help") || startsWith("?")))
        return strictHelp;
    if (startsWith("help") || startsWith("?")) {
        // The designed text with the operator's commands before its closing line.
        std::string help = helpText;
        // rfind is needed because the same "=" line also stands under the title, where find would
        // stop. helpText must keep that closing line: without it rfind gives npos, and insert
        // throws std::out_of_range.
        help.insert(help.rfind("==========\r\n"), operatorHelp);
        return help;
    }
    std::string reply;
    if (commands.Run(line, strict, reply))
        return reply;
    // help never gets this far, or the base class would answer with its own shorter text.
    return S_TelnetServer::HandleCommand(line);
}
