// kestrelctl: one console command to a running kestrel, its reply on
// standard output, without the telnet bytes, the greeting or the prompt.
//   kestrelctl [--config FILE] [--host H] [--port P] [--timeout SECONDS] COMMAND [ARGS...]
// Exit status: 0 the console did what was asked; 1 it answered, but refused
// or found nothing (no device, a reload refused, an unknown command); 2 a
// command line that is not understood; 3 the console cannot be reached or
// held (nothing listens, it is busy with another operator, it closed).
#include "base/Settings.h"
#include "protocol/Protocol.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

namespace {

// The defaults are kestrel's own, from its settings table.
std::string Usage()
{
    return std::string(
    "usage: kestrelctl [--config FILE] [--host H] [--port P] [--timeout SECONDS] COMMAND [ARGS...]\n"
    "  sends one command to kestrel's console and prints its reply, e.g.\n"
    "    kestrelctl status\n"
    "    kestrelctl devices\n"
    "    kestrelctl send 192.168.0.12:1026 'Back in 5 minutes'\n"
    "    kestrelctl send @bakery 'Fresh bread at 4 pm'\n"
    "    kestrelctl reload\n"
    "    kestrelctl quit\n"
    "  --config FILE     kestrel's settings file: the console's port and address from\n"
    "                    its [ControlServer] group\n"
    "  --host H          the console's host (default localhost)\n") +
    "  --port P          the console's port (default " + std::to_string(SettingDefaultNumber("/ControlServer/", "port")) + ")\n"
    "  without --port or --config: KESTRELCTL_CONSOLE=[HOST:]PORT, if it is set\n"
    "  --timeout S       seconds to wait for the console and its reply (default 5)\n"
    "  --version         the version\n"
    "  --help            this text\n"
    "  (an argument may not hold a line end or byte 255)\n"
    "exit status: 0 done; 1 answered but refused or found nothing (no device, reload\n"
    "refused, unknown command); 2 bad command line; 3 the console cannot be reached\n"
    "or is busy\n";
}
// Text without telnet commands (IAC and the two bytes after it); a doubled
// IAC is one byte 255 of the text.
std::string WithoutTelnet(const std::string& bytes)
{
    std::string text;
    for (std::string::size_type i = 0; i < bytes.size(); ++i) {
        if (static_cast<unsigned char>(bytes[i]) == 255) {
            if (i + 1 < bytes.size() && static_cast<unsigned char>(bytes[i + 1]) == 255) {
                text += bytes[++i];
                continue;
            }
            i += 2;
            continue;
        }
        text += bytes[i];
    }
    return text;
}

// Whether a reply says the console did not do what was asked, or found
// nothing to do it to.
bool RefusedOrNothing(const std::string& reply)
{
    for (const char* start : {"no device ", "no group ", "reload refused", "unknown command ",
                              "reload: the main thread did not", "reload: not done", "reload: not available",
                              "sent to 0 devices"})
        if (reply.compare(0, std::char_traits<char>::length(start), start) == 0)
            return true;
    // "sent to @GROUP: 0 devices", "disconnected @GROUP: 0 devices"
    const std::string first = reply.substr(0, reply.find('\r'));
    const std::string none = ": 0 devices";
    return (first.compare(0, 9, "sent to @") == 0 || first.compare(0, 14, "disconnected @") == 0) &&
           first.size() >= none.size() && first.compare(first.size() - none.size(), none.size(), none) == 0;
}

}  // namespace

// A port given as text: 1 to 65535, or 0 when it is none.
int PortOf(const std::string& text)
{
    char* end = nullptr;
    const long port = std::strtol(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0' && port >= 1 && port <= 65535 ? static_cast<int>(port) : 0;
}

// The keys of a kestrel settings file, as "Group/key" -> value, read as
// kestrel reads its lines (a byte order mark and CR line ends taken off);
// false when the file cannot be read.
bool SettingsOf(const std::string& path, std::map<std::string, std::string>& values)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::string group;
    bool first = true;
    for (std::string line; std::getline(in, line); first = false) {
        if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0)
            line.erase(0, 3);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == ';' || line[start] == '#')
            continue;
        if (line[start] == '[') {
            group = line.substr(start + 1, line.find(']', start) - start - 1);
            continue;
        }
        const size_t equals = line.find('=', start);
        if (equals == std::string::npos)
            continue;
        std::string key = line.substr(start, equals - start);
        key.erase(key.find_last_not_of(" \t") + 1);
        std::string value = line.substr(equals + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        values[group + "/" + key] = value;
    }
    return true;
}

// Who holds the console, as kestrel's status page says it (its plain HTTP
// listener, from the settings file); empty when that cannot be told.
std::string ConsoleHolder(const std::map<std::string, std::string>& settings, const std::string& host)
{
    const auto value = [&](const char* key) {
        const auto found = settings.find(key);
        return found == settings.end() ? std::string() : found->second;
    };
    const int port = PortOf(value("Metrics/port"));
    if (!port || !value("Metrics/WebConfig").empty())
        return std::string();
    const std::string address = value("Metrics/address");
    const int fd = ConnectTo(address.empty() || address == "0.0.0.0" ? host : address, port);
    if (fd < 0)
        return std::string();
    SendAll(fd, "GET /status.json HTTP/1.0\r\nHost: localhost\r\n\r\n");
    std::string answer;
    while (answer.size() < (1 << 20) && ReadInto(fd, answer, 2000)) {
    }
    close(fd);
    const size_t body = answer.find("\r\n\r\n");
    const nlohmann::json status =
        nlohmann::json::parse(body == std::string::npos ? std::string() : answer.substr(body + 4), nullptr, false);
    if (status.is_discarded() || !status.contains("console") || !status["console"].is_object() ||
        !status["console"].value("held", false))
        return std::string();
    const time_t since = static_cast<time_t>(status["console"].value("since", 0LL));
    tm local{};
    localtime_r(&since, &local);
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    const std::string idle = value("ControlServer/IdleTimeout").empty()
                                 ? SettingDefaultText("/ControlServer/", "IdleTimeout")
                                 : value("ControlServer/IdleTimeout");
    return "held by " + status["console"].value("client", std::string("?")) + " since " + clock +
           "; it is closed after IdleTimeout (" + idle + " s) without input";
}

// The words a command needs after its name, and what they are.
bool LacksArguments(const std::string& command, std::string& needs)
{
    static const std::map<std::string, std::pair<size_t, const char*>> wanted = {
        {"send", {2, "ID TEXT"}}, {"broadcast", {1, "TEXT"}}, {"disconnect", {1, "ID"}}};
    const std::string name = command.substr(0, command.find(' '));
    const auto found = wanted.find(name);
    if (found == wanted.end())
        return false;
    size_t words = 0;
    for (size_t at = command.find_first_not_of(' ', name.size()); at != std::string::npos;
         at = command.find_first_not_of(' ', command.find(' ', at)))
        ++words;
    needs = name + " needs " + found->second.second;
    return words < found->second.first;
}

namespace {

// What the command line asks for.
struct Invocation {
    std::string host = "localhost";
    int port = SettingDefaultNumber("/ControlServer/", "port");
    bool hostGiven = false, portGiven = false;
    std::string configFile;
    double timeout = 5;
    std::string command;  // its words joined by blanks, as the console takes a line
};

// The options and the command; -1 to go on, else the exit status (0 after
// --help and --version, 2 for a usage mistake, said on standard error).
int ParseArguments(int argc, char** argv, Invocation& call)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (call.command.empty() && arg == "--help") {
            std::fputs(Usage().c_str(), stdout);
            return 0;
        } else if (call.command.empty() && (arg == "--version" || arg == "-V")) {
            std::printf("kestrelctl %s\n", KESTREL_VERSION);
            return 0;
        } else if (call.command.empty() && arg == "--host") {
            call.host = OptionValue(argc, argv, i, "kestrelctl");
            call.hostGiven = true;
        } else if (call.command.empty() && arg == "--port") {
            const std::string given = OptionValue(argc, argv, i, "kestrelctl");
            call.port = PortOf(given);
            if (!call.port) {
                std::fprintf(stderr, "kestrelctl: --port %s is not a port (1 to 65535)\n", given.c_str());
                return 2;
            }
            call.portGiven = true;
        } else if (call.command.empty() && arg == "--config") {
            call.configFile = OptionValue(argc, argv, i, "kestrelctl");
        } else if (call.command.empty() && arg == "--timeout") {
            call.timeout = std::atof(OptionValue(argc, argv, i, "kestrelctl"));
        } else if (call.command.empty() && arg.compare(0, 2, "--") == 0) {
            std::fprintf(stderr, "kestrelctl: unknown option %s\n%s", arg.c_str(), Usage().c_str());
            return 2;
        } else {
            // A line end would end the command and start another; byte 255 is
            // telnet's command byte. Neither can be part of a console line.
            const auto bad = arg.find_first_of(std::string("\r\n\xff", 3));
            if (bad != std::string::npos) {
                std::fprintf(stderr, "kestrelctl: an argument holds %s, which a console command cannot carry\n",
                             arg[bad] == '\r' ? "a carriage return" : arg[bad] == '\n' ? "a line feed" : "byte 255");
                return 2;
            }
            call.command += (call.command.empty() ? "" : " ") + arg;
        }
    }
    if (call.command.empty()) {
        std::fputs(Usage().c_str(), stderr);
        return 2;
    }
    std::string needs;
    if (LacksArguments(call.command, needs)) {
        std::fprintf(stderr, "kestrelctl: %s\n%s", needs.c_str(), Usage().c_str());
        return 2;
    }
    return -1;
}

// Where the console is: the options, else the settings file (read into
// settings), else the environment. -1 to go on, else the exit status.
int FindConsole(Invocation& call, std::map<std::string, std::string>& settings)
{
    std::string filePort, fileAddress;
    if (!call.configFile.empty()) {
        if (!SettingsOf(call.configFile, settings)) {
            std::fprintf(stderr, "kestrelctl: cannot read %s\n", call.configFile.c_str());
            return 2;
        }
        filePort = settings.count("ControlServer/port") ? settings["ControlServer/port"] : "";
        fileAddress = settings.count("ControlServer/address") ? settings["ControlServer/address"] : "";
    } else if (const char* named = std::getenv("KESTRELCTL_CONSOLE")) {
        const std::string console = named;
        const size_t colon = console.rfind(':');
        filePort = colon == std::string::npos ? console : console.substr(colon + 1);
        fileAddress = colon == std::string::npos ? "" : console.substr(0, colon);
        if (!PortOf(filePort)) {
            std::fprintf(stderr, "kestrelctl: KESTRELCTL_CONSOLE=%s is not [HOST:]PORT\n", console.c_str());
            return 2;
        }
    }
    if (!call.portGiven && !filePort.empty()) {
        call.port = PortOf(filePort);
        if (!call.port) {
            std::fprintf(stderr, "kestrelctl: %s: [ControlServer] port = '%s' is not a port\n",
                         call.configFile.c_str(), filePort.c_str());
            return 2;
        }
    }
    if (!call.hostGiven && !fileAddress.empty() && fileAddress != "0.0.0.0")
        call.host = fileAddress;
    return -1;
}

// The command on the console at fd, its reply printed; the exit status.
int Converse(int fd, const Invocation& call, const std::map<std::string, std::string>& settings)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<long>(call.timeout * 1000));
    const auto left = [&] {
        return static_cast<int>(
            std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
    };
    // The greeting ends with the prompt (its last line); then the console is ours.
    std::string received;
    while (WithoutTelnet(received).find("> ") == std::string::npos) {
        if (left() == 0 || !ReadInto(fd, received, left())) {
            close(fd);
            if (left() == 0) {
                const std::string holder = ConsoleHolder(settings, call.host);
                if (holder.empty())
                    std::fprintf(stderr, "kestrelctl: console busy (no greeting within %g s)\n", call.timeout);
                else
                    std::fprintf(stderr, "kestrelctl: console busy: %s\n", holder.c_str());
                return 3;
            }
            std::fprintf(stderr, "kestrelctl: the console closed the connection\n");
            return 3;
        }
    }
    const std::string greeting = WithoutTelnet(received);
    const std::string prompt = greeting.substr(greeting.rfind('\n') + 1);
    const bool quitting = call.command.compare(0, 4, "quit") == 0;
    SendAll(fd, call.command + "\r\n");
    // The reply runs up to the next prompt (or, for quit, to the connection's end).
    std::string reply;
    received.clear();
    bool open = true;
    while (open && left() > 0) {
        open = ReadInto(fd, received, left());
        reply = WithoutTelnet(received);
        if (!quitting && reply.size() >= prompt.size() && reply.compare(reply.size() - prompt.size(), prompt.size(), prompt) == 0) {
            reply.erase(reply.size() - prompt.size());
            break;
        }
    }
    if (!quitting) {
        SendAll(fd, "close\r\n");
        std::string rest;
        for (int i = 0; i < 50 && ReadInto(fd, rest, 100); ++i) {
        }
    }
    close(fd);
    for (std::string::size_type at; (at = reply.find("\r\n")) != std::string::npos;)
        reply.replace(at, 2, "\n");
    std::fputs(reply.c_str(), stdout);
    if (quitting && open) {
        std::fprintf(stderr, "kestrelctl: kestrel did not close the console within %g s\n", call.timeout);
        return 3;
    }
    if (!quitting && open && left() == 0 && reply.empty()) {
        std::fprintf(stderr, "kestrelctl: no reply within %g s\n", call.timeout);
        return 3;
    }
    return RefusedOrNothing(reply) ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Invocation call;
    std::map<std::string, std::string> settings;
    int status = ParseArguments(argc, argv, call);
    if (status < 0)
        status = FindConsole(call, settings);
    if (status >= 0)
        return status;
    const int fd = ConnectTo(call.host, call.port);
    if (fd < 0) {
        std::fprintf(stderr, "kestrelctl: nothing listens at %s:%d\n", call.host.c_str(), call.port);
        return 3;
    }
    return Converse(fd, call, settings);
}
