// kestrel-pricedb: the price database application. It connects to kestrel's
// database port as a client (again and again when kestrel restarts), looks
// each scanned code up in the shop's SQL database with the configured query
// and answers with the display text made from the row. With --demo it makes
// an SQLite file with a few sample items when the file is not there.
#include "tools/Protocol.h"
#include "tools/pricedb/Bridge.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const usage =
    "usage: kestrel-pricedb [options]\n"
    "The price database for kestrel: connects to kestrel's database port, looks every\n"
    "scanned code up in an SQL database and answers with the item's display text.\n"
    "\n"
    "  --host HOST          kestrel's host (default localhost)\n"
    "  --port PORT          kestrel's database port (default 4701)\n"
    "  --config FILE        read options from FILE, one name=value a line (name without\n"
    "                       the dashes, # for a comment); the command line wins\n"
    "  --database URL       where the items are (default sqlite:prices.db):\n"
    "                         sqlite:PATH (the file must exist; see --demo, --import)\n"
    "                         postgresql://user[:password]@host[:port]/dbname[?key=value...]\n"
    "                         mysql://user[:password]@host[:port]/dbname[?socket=PATH]\n"
    "                       the password may come instead from --password-file, from\n"
    "                       $CREDENTIALS_DIRECTORY/pricedb-password (systemd's\n"
    "                       LoadCredential=), KESTREL_PRICEDB_PASSWORD or (PostgreSQL)\n"
    "                       PGPASSWORD, in that order\n"
    "  --password-file FILE the database password: the first line of FILE, which must\n"
    "                       not be readable by others\n"
    "  --query SQL          the lookup; :code, :device, :type and :name stand for the\n"
    "                       scanned code, the device's ID, its model and its name\n"
    "                       (when kestrel sends names; empty otherwise) (default\n"
    "                       \"SELECT description, price FROM items WHERE code = :code\")\n"
    "  --format TEXT        the display text for a found item: {column} for a value of\n"
    "                       the first row, {column:.2f} for a number with 2 decimals,\n"
    "                       <ESC> for the escape byte, \\n and \\r (default\n"
    "                       \"<ESC>%<ESC>'00{description}<ESC>'01\\n{price}\"); in values,\n"
    "                       < and > are shown as ( and )\n"
    "  --not-found TEXT     the text when no row comes back ({code} is the code)\n"
    "  --error TEXT         the text when the lookup fails: database down, SQL error,\n"
    "                       time-out\n"
    "  --lookup-timeout MS  the longest a lookup may take before the error text is\n"
    "                       shown (default 2000)\n"
    "  --connections N      SQL connections working side by side (default 4)\n"
    "  --max-text BYTES     the longest display text for one scan; an item whose text\n"
    "                       would be longer gets the error text (default 65536)\n"
    "  --import FILE.csv    put the items of FILE.csv (code,description,price; a header\n"
    "                       line is skipped) into the SQLite database and end; exit\n"
    "                       status 1 when a row was rejected\n"
    "  --separator C        the CSV field separator (default ,), for example ';'\n"
    "  --broadcast TEXT     once connected, show TEXT on every device\n"
    "  --db FILE            the same as --database sqlite:FILE\n"
    "  --demo               make the SQLite database with 5 sample items when it is\n"
    "                       missing (for trying kestrel out, never for a shop)\n"
    "  --once               end when the connection to kestrel ends, instead of\n"
    "                       connecting again\n"
    "  --version            the version\n"
    "  --help               this text\n"
    "\n"
    "Lines typed on standard input while it runs are broadcast to every device.\n";

const char* const defaultQuery = "SELECT description, price FROM items WHERE code = :code";
const char* const defaultFormat = "<ESC>%<ESC>'00{description}<ESC>'01\\n{price}";
const char* const defaultNotFound = "<ESC>%<ESC>'00not found<ESC>'01\\n{code}";
const char* const defaultError = "<ESC>%<ESC>'00Price not available<ESC>'01\\nPlease ask staff";

// name: takes a value?
const std::map<std::string, bool> known = {
    {"host", true},    {"port", true},      {"config", true},     {"database", true},       {"query", true},
    {"format", true},  {"not-found", true}, {"error", true},      {"lookup-timeout", true}, {"connections", true},
    {"max-text", true}, {"password-file", true}, {"import", true},  {"separator", true}, {"broadcast", true},  {"db", true},             {"once", false},
    {"demo", false},
};

std::mutex logLock;

void Log(const std::string& text)
{
    char when[32];
    const std::time_t now = std::time(nullptr);
    std::tm local;
    localtime_r(&now, &local);
    std::strftime(when, sizeof when, "%H:%M:%S", &local);
    std::lock_guard<std::mutex> hold(logLock);
    std::printf("%s: %s\n", when, text.c_str());
    std::fflush(stdout);
}

[[noreturn]] void Fail(const std::string& text, int status = 2)
{
    std::fprintf(stderr, "kestrel-pricedb: %s\n", text.c_str());
    std::exit(status);
}

void ReadConfigFile(const std::string& path, std::map<std::string, std::string>& values)
{
    std::ifstream in(path);
    if (!in)
        Fail("cannot read the config file " + path);
    size_t number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        line = Trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        const auto equals = line.find('=');
        const std::string name = Trim(line.substr(0, equals));
        const auto option = known.find(name);
        if (equals == std::string::npos || option == known.end() || name == "config")
            Fail(path + " line " + std::to_string(number) + ": not an option=value line (see --help)");
        values[name] = Trim(line.substr(equals + 1));
    }
}

// Whether anyone on the machine may read path (its mode grants others read).
bool ReadableByAnyone(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && (info.st_mode & S_IROTH);
}

// The password kept in a file of its own: its first line. A file that anyone
// on the machine can read is refused: a secret there is no secret.
std::string PasswordFrom(const std::string& path, const char* what)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        Fail(std::string("cannot read the ") + what + " " + path);
    if (ReadableByAnyone(path))
        Fail(std::string("the ") + what + " " + path + " can be read by anyone on this machine; "
             "make it readable by the bridge's user only (chmod o-rwx)");
    std::string password;
    std::getline(in, password);
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (password.empty())
        Fail(std::string("the ") + what + " " + path + " holds no password on its first line");
    return password;
}

int Number(const std::map<std::string, std::string>& values, const std::string& name, int fallback, int low, int high)
{
    const auto at = values.find(name);
    if (at == values.end())
        return fallback;
    char* end = nullptr;
    const long number = std::strtol(at->second.c_str(), &end, 10);
    if (at->second.empty() || *end || number < low || number > high)
        Fail("--" + name + " must be a number from " + std::to_string(low) + " to " + std::to_string(high) + ", not " +
             at->second);
    return static_cast<int>(number);
}

std::string Text(const std::map<std::string, std::string>& values, const std::string& name, const std::string& fallback)
{
    const auto at = values.find(name);
    return at == values.end() ? fallback : at->second;
}

DisplayTemplate Display(const std::map<std::string, std::string>& values, const std::string& name, const char* fallback)
{
    DisplayTemplate display;
    std::string error;
    if (!display.Parse(Text(values, name, fallback), error))
        Fail("--" + name + ": " + error);
    return display;
}

}  // namespace

int main(int argc, char** argv)
{
    // The command line, then the config file under it.
    std::map<std::string, std::string> given, values;
    int passwordArgument = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (arg == "--version" || arg == "-V") {
            std::printf("kestrel-pricedb %s\n", KESTREL_VERSION);
            return 0;
        }
        const auto option = arg.compare(0, 2, "--") == 0 ? known.find(arg.substr(2)) : known.end();
        if (option == known.end())
            Fail("unknown argument " + arg + " (see --help)");
        if (option->second) {
            given[option->first] = OptionValue(argc, argv, i, "kestrel-pricedb");
            if (option->first == "database")
                passwordArgument = i;
        } else {
            given[option->first] = "yes";
        }
    }
    if (given.count("config")) {
        ReadConfigFile(given["config"], values);
        DatabaseAddress written;
        std::string ignored;
        if (values.count("database") && ParseDatabaseAddress(values["database"], written, ignored) &&
            !written.password.empty() && ReadableByAnyone(given["config"]))
            Log("warning: " + given["config"] + " holds the database password and can be read by anyone on this "
                "machine; make it readable by the bridge's user only (chmod o-rwx), or keep the password in a "
                "--password-file");
    }
    for (const auto& option : given)
        values[option.first] = option.second;

    BridgeSettings settings;
    std::string url = Text(values, "database", "sqlite:prices.db");
    if (values.count("db") && !values.count("database"))
        url = "sqlite:" + values["db"];
    std::string error;
    if (!ParseDatabaseAddress(url, settings.address, error))
        Fail("--database: " + error);
    const std::string credentials = std::getenv("CREDENTIALS_DIRECTORY") ? std::getenv("CREDENTIALS_DIRECTORY") : "";
    if (settings.address.password.empty() && values.count("password-file")) {
        settings.address.password = PasswordFrom(values["password-file"], "password file");
    } else if (settings.address.password.empty() && !credentials.empty() &&
               access((credentials + "/pricedb-password").c_str(), F_OK) == 0) {
        // systemd's LoadCredential=pricedb-password:FILE
        settings.address.password = PasswordFrom(credentials + "/pricedb-password", "credential");
    } else if (settings.address.password.empty()) {
        const char* secret = std::getenv("KESTREL_PRICEDB_PASSWORD");
        if (!secret && settings.address.engine == Engine::Postgresql)
            secret = std::getenv("PGPASSWORD");
        if (secret)
            settings.address.password = secret;
    } else if (passwordArgument > 0 && given.count("database")) {
        // Out of the process list from now on, in the form it was given
        // (escaped or not); it was there until this moment.
        char* shown = argv[passwordArgument];
        size_t at = 0, length = 0;
        if (PasswordInUrl(shown, at, length))
            std::memset(shown + at, 'x', length);
        Log("warning: a password on the command line can be seen by other users of this machine; put the "
            "database address in the --config file or the password in KESTREL_PRICEDB_PASSWORD");
    }

    const std::string csv = Text(values, "import", "");
    const std::string separatorText = Text(values, "separator", ",");
    const char separator = separatorText == "\\t" || separatorText == "tab" ? '\t' : separatorText.empty() ? ',' : separatorText[0];
    if (separatorText.size() != 1 && separator != '\t')
        Fail("--separator must be one character, not " + separatorText);
    if (!csv.empty()) {
        if (settings.address.engine != Engine::Sqlite)
            Fail("--import fills an SQLite database; load a CSV into " + settings.address.Shown() + " with its own tools");
        ImportCounts counts;
        if (!ImportCsvFile(settings.address.path, csv, separator, counts,
                           [&](const std::string& problem) { std::fprintf(stderr, "%s %s\n", csv.c_str(), problem.c_str()); },
                           error))
            Fail(csv + ": " + error + "; nothing was imported", 1);
        std::printf("imported %zu items from %s into %s; %zu rows rejected\n", counts.imported, csv.c_str(),
                    settings.address.path.c_str(), counts.rejected);
        return counts.rejected ? 1 : 0;
    }

    settings.query = Text(values, "query", defaultQuery);
    settings.format = Display(values, "format", defaultFormat);
    settings.notFound = Display(values, "not-found", defaultNotFound);
    settings.error = Display(values, "error", defaultError);
    settings.lookupTimeoutMs = Number(values, "lookup-timeout", 2000, 1, 600000);
    settings.connections = Number(values, "connections", 4, 1, 64);
    settings.maxTextBytes = static_cast<size_t>(Number(values, "max-text", 65536, 16, 8 << 20));
    const std::string host = Text(values, "host", "localhost");
    const int port = Number(values, "port", 4701, 1, 65535);
    const std::string broadcast = Text(values, "broadcast", "");
    const auto flag = [&](const char* name) {
        return values.count(name) && values[name] != "no" && values[name] != "false" && values[name] != "0";
    };
    const bool once = flag("once");

    // A mistyped path must not become an empty database, nor one that answers
    // real scans with the sample items: those are made only when asked for.
    if (settings.address.engine == Engine::Sqlite && access(settings.address.path.c_str(), F_OK) != 0) {
        if (!flag("demo"))
            Fail("the SQLite database " + settings.address.path + " does not exist; name the shop's database file, "
                 "fill a new one with --import FILE.csv, or try kestrel out with --demo");
        if (!MakeSampleFile(settings.address.path, error))
            Fail(error, 1);
        Log("made " + settings.address.path + " with 5 sample items");
    }

    // Replies go to kestrel's connection of their own generation only.
    std::mutex sendLock;
    int kestrel = -1;
    uint64_t generation = 0;
    const auto send = [&](uint64_t from, const std::string& bytes) {
        std::lock_guard<std::mutex> hold(sendLock);
        if (from == generation && kestrel >= 0)
            SendAll(kestrel, bytes);
    };
    Bridge bridge(settings, send, Log);
    if (!bridge.Start(error))
        Fail("--query: " + error);
    Log("looking items up in " + settings.address.Shown() + " with " + std::to_string(settings.connections) +
        " connections");

    bool inputOpen = true;
    std::string typed;
    bool announced = false;
    for (;;) {
        const int fd = ConnectTo(host, port);
        if (fd < 0) {
            if (!announced)
                Log("waiting for kestrel at " + host + ":" + std::to_string(port));
            announced = true;
            if (once)
                return 1;
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        announced = false;
        uint64_t current;
        {
            std::lock_guard<std::mutex> hold(sendLock);
            kestrel = fd;
            current = ++generation;
        }
        Log("connected to kestrel at " + host + ":" + std::to_string(port));
        if (!broadcast.empty())
            send(current, "<bc>" + broadcast + "</bc>");
        std::string buffer;
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {inputOpen ? STDIN_FILENO : -1, POLLIN, 0}};
            if (poll(fds, 2, 1000) <= 0)
                continue;
            if (fds[1].revents) {
                char bytes[4096];
                const ssize_t got = read(STDIN_FILENO, bytes, sizeof bytes);
                if (got <= 0) {
                    inputOpen = false;
                } else {
                    typed.append(bytes, static_cast<size_t>(got));
                    for (std::string::size_type end; (end = typed.find('\n')) != std::string::npos;) {
                        const std::string text = typed.substr(0, end);
                        typed.erase(0, end + 1);
                        if (!text.empty()) {
                            send(current, "<bc>" + text + "</bc>");
                            Log("broadcast " + text);
                        }
                    }
                }
            }
            if (fds[0].revents) {
                char bytes[65536];
                const ssize_t got = recv(fd, bytes, sizeof bytes, 0);
                if (got <= 0)
                    break;
                buffer.append(bytes, static_cast<size_t>(got));
                for (Request request; TakeRequest(buffer, request);)
                    bridge.Submit(current, LookupKey{request.code, request.id, request.type, request.name});
                if (buffer.size() > 1 << 20 && buffer.find("<request") == std::string::npos)
                    buffer.clear();  // no request in a megabyte: nothing to keep
            }
        }
        {
            std::lock_guard<std::mutex> hold(sendLock);
            kestrel = -1;
        }
        bridge.Forget();
        close(fd);
        Log("kestrel closed the connection");
        if (once)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    bridge.Stop();
    return 0;
}
