// kestrel-pricedb: the price database application. It connects to kestrel's
// database port as a client (again and again when kestrel restarts), looks
// each scanned code up in the shop's SQL database with the configured query
// and answers with the display text made from the row. With --demo it makes
// an SQLite file with a few sample items when the file is not there.
#include "base/JournalStream.h"
#include "base/Mutex.h"
#include "net/KeepAlive.h"
#include "protocol/Protocol.h"
#include "pricedb/Bridge.h"
#include "pricedb/Metrics.h"
#include "pricedb/Options.h"
#include "pricedb/Report.h"
#include "pricedb/Status.h"
#include "base/Nearest.h"
#include "base/RegularFile.h"
#include "pricedb/Text.h"
#include "web/TlsFront.h"
#include "web/WebConfig.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <poll.h>
#include <sstream>

#include <openssl/crypto.h>
#include <stdexcept>
#include <sys/socket.h>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// --help: the options' lines come from the options table.
std::string Usage()
{
    return "usage: kestrel-pricedb [options]\n"
           "The price database for kestrel: connects to kestrel's database port, looks every\n"
           "scanned code up in an SQL database and answers with the item's display text.\n"
           "\n" +
           OptionsUsage() +
           "  --version            the version\n"
           "  --help               this text\n"
           "\n"
           "Lines typed on standard input while it runs are broadcast to every device.\n"
           "SIGTERM and SIGINT end it in order: the lookups taken are answered, the audit\n"
           "rows written. SIGHUP reads the --config file again and applies it (texts,\n"
           "query, databases, fallback, cache, audit, set values; host, port and the\n"
           "metrics listener at the next start): the link to kestrel stays up and every\n"
           "scan is answered once; a file with a mistake changes nothing and is logged.\n"
           "\n"
           "usage: kestrel-pricedb report [--audit URL] [--config FILE] [--since WHEN]\n"
           "                              [--until WHEN] [--store NAME] [--csv] [--limit N]\n"
           "                              [SECTION...]\n"
           "What the audit trail says: not-found (codes the database does not know, most\n"
           "scanned first), top (the most looked-up codes and the text last shown),\n"
           "devices (scans, found, not found, errors per device), outages (when lookups got\n"
           "the error text), all four without a SECTION; stores (lookups, not found,\n"
           "errors, outages per store of a chain's shared audit trail). --store: one\n"
           "store's lookups only. WHEN: YYYY-MM-DD, YYYY-MM-DD HH:MM\n"
           "(local time) or a span back from now: 7d, 24h, 30m. --csv: RFC 4180 CSV;\n"
           "--limit: rows per section (default 100; 0: all).\n";
}

// Options that may be given more than once, each adding a value.
bool Repeatable(const std::string& name) { return name == "set"; }

Mutex logLock;

// To the journal, each line starts with its syslog priority, "<4>" for a warning.
const bool logToJournal = IsJournalStream(STDOUT_FILENO);
const bool errorsToJournal = IsJournalStream(STDERR_FILENO);

void Log(const std::string& text, LogLevel level = LogLevel::Info)
{
    char when[32];
    const std::time_t now = std::time(nullptr);
    std::tm local;
    localtime_r(&now, &local);
    std::strftime(when, sizeof when, "%H:%M:%S", &local);
    MutexLock hold(logLock);
    if (logToJournal)
        std::printf("<%d>", static_cast<int>(level));
    std::printf("%s: %s\n", when, text.c_str());
    std::fflush(stdout);
}

// The log as the bridge's parts take it.
const LogLine logLine = [](LogLevel level, const std::string& text) { Log(text, level); };

[[noreturn]] void Fail(const std::string& text, int status = 2)
{
    std::fprintf(stderr, "%skestrel-pricedb: %s\n", errorsToJournal ? "<3>" : "", text.c_str());
    std::exit(status);
}

// A setting that cannot be used: at the start the bridge ends with it
// (exit status 2), a reload refuses the file.
struct SettingsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The values read from the --config file, and the line each came from.
void ReadConfigFile(const std::string& path, std::map<std::string, std::string>& values,
                    std::vector<std::string>& repeated, std::map<std::string, size_t>& lines)
{
    std::string bytes, why;
    if (!ReadRegularFile(path, 1 << 20, bytes, why))
        throw SettingsError("cannot read the config file " + path + ": " + why);
    std::istringstream in(bytes);
    size_t number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        line = Trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        const auto equals = line.find('=');
        const std::string name = Trim(line.substr(0, equals));
        if (equals == std::string::npos || !FindBridgeOption(name) || name == "config")
            throw SettingsError(path + " line " + std::to_string(number) + ": not an option=value line (see --help)");
        if (Repeatable(name))
            repeated.push_back(Trim(line.substr(equals + 1)));
        else
            values[name] = Trim(line.substr(equals + 1));
        lines[name] = number;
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
    std::string bytes, why;
    if (!ReadRegularFile(path, 4096, bytes, why))
        throw SettingsError(std::string("cannot read the ") + what + " " + path + ": " + why);
    if (ReadableByAnyone(path))
        throw SettingsError(std::string("the ") + what + " " + path + " can be read by anyone on this machine; "
                            "make it readable by the bridge's user only (chmod o-rwx)");
    std::string password = bytes.substr(0, bytes.find('\n'));
    OPENSSL_cleanse(&bytes[0], bytes.size());
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (password.empty())
        throw SettingsError(std::string("the ") + what + " " + path + " holds no password on its first line");
    return password;
}

// A database's password when its address holds none: from its password file,
// the service's credential, or the environment, in that order.
// (second: a further variable, read after the first.)
void FindPassword(DatabaseAddress& address, const std::map<std::string, std::string>& values, const char* fileOption,
                  const char* credential, const char* variable, const char* second = nullptr)
{
    if (!address.password.empty())
        return;
    const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
    const std::string folder = credentials ? credentials : "";
    const auto file = values.find(fileOption);
    if (file != values.end()) {
        address.password = PasswordFrom(file->second, "password file");
    } else if (!folder.empty() && access((folder + "/" + credential).c_str(), F_OK) == 0) {
        // systemd's LoadCredential=NAME:FILE
        address.password = PasswordFrom(folder + "/" + credential, "credential");
    } else if (const char* secret = std::getenv(variable)) {
        address.password = secret;
    } else if (const char* other = second ? std::getenv(second) : nullptr) {
        address.password = other;
    }
}

// Hides a password given on the command line from the process list (in the
// form it was given, escaped or not; it was there until this moment).
void HidePassword(char* shown, const char* instead = "address in the --config file or the password in a password file")
{
    size_t at = 0, length = 0;
    if (PasswordInUrl(shown, at, length)) {
        std::memset(shown + at, 'x', length);
        Log(std::string("warning: a password on the command line can be seen by other users of this machine; put "
                        "the ") + instead,
            LogLevel::Warning);
    }
}

struct Options {
    std::map<std::string, std::string> values;
    std::vector<std::string> sets;            // --set NAME=VALUE, in order
    std::map<std::string, int> urlArguments;  // option -> its argv index (for hiding a password)
    std::vector<std::string> words;           // arguments that are not options (the report's sections)
    std::string configPath;                   // the --config file, if any
    std::map<std::string, size_t> lines;      // option -> its line there (when the file gave its value)
};

// Where a value came from, to begin a complaint about it: "FILE line N: NAME"
// for a value from the --config file, "--NAME" for one from the command line.
std::string Where(const Options& options, const std::string& name)
{
    const auto line = options.lines.find(name);
    if (line == options.lines.end())
        return "--" + name;
    return options.configPath + " line " + std::to_string(line->second) + ": " + name;
}
// The same place without the name: "FILE line N: " or nothing.
std::string Place(const Options& options, const std::string& name)
{
    const auto line = options.lines.find(name);
    return line == options.lines.end() ? std::string()
                                       : options.configPath + " line " + std::to_string(line->second) + ": ";
}

// A number option's value, within its range; its default when not given.
int Number(const Options& options, const std::string& name)
{
    const BridgeOption* const option = FindBridgeOption(name);
    const long low = option->low, high = option->high;
    const auto at = options.values.find(name);
    if (at == options.values.end())
        return std::atoi(option->fallback);
    char* end = nullptr;
    const long number = std::strtol(at->second.c_str(), &end, 10);
    if (at->second.empty() || *end || number < low || number > high)
        throw SettingsError(Where(options, name) + " must be a number from " + std::to_string(low) + " to " +
                            std::to_string(high) + ", not " + at->second);
    return static_cast<int>(number);
}

// An option's value as given; its default when not given.
std::string Text(const Options& options, const std::string& name)
{
    const auto at = options.values.find(name);
    return at == options.values.end() ? OptionDefault(name) : at->second;
}

DisplayTemplate Display(const Options& options, const std::string& name)
{
    DisplayTemplate display;
    std::string error;
    if (!display.Parse(Text(options, name), error))
        throw SettingsError(Where(options, name) + ": " + error);
    return display;
}

// Every {name} of a template is one its text can have: a mistake names the
// one that is not, with the nearest it may have meant.
void CheckTemplateNames(const Options& options, const std::string& option, const DisplayTemplate& display,
                        const std::vector<std::string>& values, const std::string& valuesText)
{
    for (const std::string& name : display.Names()) {
        if (std::find_if(values.begin(), values.end(), [&](const std::string& k) { return NameDistance(k, name) == 0; }) !=
            values.end())
            continue;
        const std::string nearest = NearestName(name, values);
        throw SettingsError(Where(options, option) + ": {" + name + "} is no value of this text" +
                            (nearest.empty() ? std::string() : " (did you mean {" + nearest + "}?)") + "; it has " +
                            valuesText);
    }
}

// The names a query may return: its words, unless it selects * (then any).
bool QueryWords(const std::string& query, std::vector<std::string>& words)
{
    std::string word;
    for (size_t at = 0; at <= query.size(); ++at) {
        const char c = at < query.size() ? query[at] : ' ';
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
            word += c;
            continue;
        }
        if (c == '*')
            return false;
        if (!word.empty() && !std::isdigit(static_cast<unsigned char>(word[0])))
            words.push_back(word);
        word.clear();
    }
    return true;
}

// SIGTERM and SIGINT (byte 1) and SIGHUP (byte 2): written to a pipe the main loop polls.
int signalPipe[2] = {-1, -1};

void AskToStop(int)
{
    const char byte = 1;
    const ssize_t ignored = write(signalPipe[1], &byte, 1);
    (void)ignored;
}

void AskToReload(int)
{
    const char byte = 2;
    const ssize_t ignored = write(signalPipe[1], &byte, 1);
    (void)ignored;
}

// The command line from argument first on, then the config file under it.
Options ReadOptions(int argc, char** argv, int first, bool wordsAllowed)
{
    Options options;
    std::map<std::string, std::string> given;
    std::vector<std::string> givenSets;
    for (int i = first; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(Usage().c_str(), stdout);
            std::exit(0);
        }
        if (arg == "--version" || arg == "-V") {
            std::printf("kestrel-pricedb %s\n", KESTREL_VERSION);
            std::exit(0);
        }
        if (wordsAllowed && arg.compare(0, 2, "--") != 0) {
            options.words.push_back(arg);
            continue;
        }
        const BridgeOption* const option = arg.compare(0, 2, "--") == 0 ? FindBridgeOption(arg.substr(2)) : nullptr;
        if (!option)
            Fail("unknown argument " + arg + " (see --help)");
        const std::string name = option->name;
        if (!option->value) {
            given[name] = "yes";
            continue;
        }
        const std::string value = OptionValue(argc, argv, i, "kestrel-pricedb");
        if (Repeatable(name))
            givenSets.push_back(value);
        else
            given[name] = value;
        if (name == "database" || name == "audit" || name == "fallback-database")
            options.urlArguments[name] = i;
    }
    // --check-config FILE checks FILE as the --config file.
    if (given.count("check-config"))
        given["config"] = given["check-config"];
    if (given.count("config")) {
        options.configPath = given["config"];
        ReadConfigFile(options.configPath, options.values, options.sets, options.lines);
        for (const char* url : {"database", "audit", "fallback-database"}) {
            DatabaseAddress written;
            std::string ignored;
            if (options.values.count(url) && ParseDatabaseAddress(options.values[url], written, ignored) &&
                !written.password.empty() && ReadableByAnyone(options.configPath))
                Log("warning: " + options.configPath + " holds the " +
                        (std::string(url) == "database" ? "database" : url) +
                        " password and can be read by anyone on this machine; make it readable by the bridge's user "
                        "only (chmod o-rwx), or keep the password in a password file",
                    LogLevel::Warning);
        }
    }
    for (const auto& option : given) {
        options.values[option.first] = option.second;
        options.lines.erase(option.first);  // the command line's value
    }
    options.sets.insert(options.sets.end(), givenSets.begin(), givenSets.end());
    return options;
}

// An address given as option name (a URL); false when it is not given.
// argv: the command line, whose password is hidden; null on a reload.
bool Address(Options& options, char** argv, const std::string& name, DatabaseAddress& address)
{
    if (!options.values.count(name))
        return false;
    std::string error;
    if (!ParseDatabaseAddress(options.values[name], address, error))
        throw SettingsError(Where(options, name) + ": " + error);
    if (!(error = ParameterProblem(address)).empty())
        throw SettingsError(Where(options, name) + ": " + error);
    const auto argument = options.urlArguments.find(name);
    if (argv && !address.password.empty() && argument != options.urlArguments.end())
        HidePassword(argv[argument->second]);
    return true;
}

int Report(int argc, char** argv)
try {
    Options options = ReadOptions(argc, argv, 2, true);
    DatabaseAddress address;
    if (!Address(options, argv, "audit", address))
        Fail("report: name the audit trail with --audit URL (or audit= in the --config file)");
    FindPassword(address, options.values, "audit-password-file", "pricedb-audit-password", "KESTREL_PRICEDB_AUDIT_PASSWORD");
    if (address.engine == Engine::Sqlite && access(address.path.c_str(), F_OK) != 0)
        Fail("report: there is no audit trail at " + address.path);
    ReportSettings settings;
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    std::string error;
    if (options.values.count("since") && !ParseWhen(options.values["since"], now, settings.sinceMs, error))
        Fail("--since: " + error);
    if (options.values.count("until") && !ParseWhen(options.values["until"], now, settings.untilMs, error))
        Fail("--until: " + error);
    settings.csv = options.values.count("csv") > 0;
    // Only a --store on the command line narrows a report: a --config
    // file's store= names the bridge's own store, not the report's.
    if (options.values.count("store") && !options.lines.count("store"))
        settings.store = options.values["store"];
    settings.limit = static_cast<size_t>(Number(options, "limit"));
    for (const std::string& section : options.words) {
        const auto& sections = ReportSections();
        if (std::find(sections.begin(), sections.end(), section) == sections.end())
            Fail("report: no section '" + section + "' (not-found, top, devices, outages, stores)");
        settings.sections.push_back(section);
    }
    std::unique_ptr<SqlStore> store = MakeSqlStore(address, error);
    if (!store || !store->Open(5000, error))
        Fail("report: cannot open the audit trail at " + address.Shown() + ": " + error, 1);
    // A store the trail has no lookup of is most likely misspelt: said so,
    // with the stores it has, rather than an empty report.
    if (!settings.store.empty()) {
        std::vector<std::string> stores;
        if (!TrailStores(*store, 1000, stores, error))
            Fail("report: cannot read the audit trail at " + address.Shown() + ": " + Redact(error, address.password), 1);
        if (std::find(stores.begin(), stores.end(), settings.store) == stores.end()) {
            std::string known;
            for (const std::string& name : stores)
                known += (known.empty() ? "" : ", ") + (name.empty() ? std::string("(none)") : Readable(name));
            Fail("report: the audit trail has no lookup of store " + Readable(settings.store) +
                     (known.empty() ? std::string(" (it holds none at all)") : "; its stores: " + known),
                 1);
        }
    }
    std::ostringstream text;
    if (!WriteReport(*store, settings, text, error))
        Fail("report: cannot read the audit trail at " + address.Shown() + ": " + Redact(error, address.password), 1);
    std::fwrite(text.str().data(), 1, text.str().size(), stdout);
    return 0;
} catch (const SettingsError& error) {
    Fail(error.what());
}

// Everything the bridge runs with, made from the options.
struct Config {
    BridgeSettings bridge;
    bool auditing = false;
    AuditSettings audit;
    int metricsPort = 0;
    std::string metricsAddress;
    std::string webConfigPath;  // empty: plain HTTP, anyone let in
    WebConfig web;
    std::string webFiles;  // its bytes and its files', to tell a reload whether they changed
    std::string host;
    int port = 4701;
    std::string broadcast;
    bool once = false, demo = false;
};

bool Flag(const Options& options, const char* name)
{
    const auto at = options.values.find(name);
    return at != options.values.end() && at->second != "no" && at->second != "false" && at->second != "0";
}

// The database the items are in (also for --import).
DatabaseAddress MainDatabase(Options& options, char** argv)
{
    std::string url = Text(options, "database");
    std::string name = "database";
    if (options.values.count("db") && !options.values.count("database")) {
        url = "sqlite:" + options.values["db"];
        name = "db";
    }
    DatabaseAddress address;
    std::string error;
    if (!ParseDatabaseAddress(url, address, error))
        throw SettingsError(Where(options, name) + ": " + error);
    if (!(error = ParameterProblem(address)).empty())
        throw SettingsError(Where(options, name) + ": " + error);
    if (argv && !address.password.empty() && options.urlArguments.count("database"))
        HidePassword(argv[options.urlArguments["database"]],
                     "database address in the --config file or the password in KESTREL_PRICEDB_PASSWORD");
    FindPassword(address, options.values, "password-file", "pricedb-password", "KESTREL_PRICEDB_PASSWORD",
                 address.engine == Engine::Postgresql ? "PGPASSWORD" : nullptr);
    return address;
}

// The settings the options give; SettingsError for one that cannot be used.
// The queries' placeholders are checked too (the databases are not asked).
Config Configure(Options& options, char** argv)
{
    Config config;
    BridgeSettings& settings = config.bridge;
    settings.address = MainDatabase(options, argv);
    settings.query = Text(options, "query");
    settings.format = Display(options, "format");
    settings.notFound = Display(options, "not-found");
    settings.error = Display(options, "error");
    settings.lookupTimeoutMs = Number(options, "lookup-timeout");
    settings.connections = Number(options, "connections");
    settings.maxTextBytes = static_cast<size_t>(Number(options, "max-text"));
    for (const std::string& set : options.sets) {
        const size_t equals = set.find('=');
        const std::string name = Trim(set.substr(0, equals));
        const bool usable = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
        }) && !std::isdigit(static_cast<unsigned char>(name[0]));
        if (equals == std::string::npos || !usable)
            throw SettingsError(Where(options, "set") + " takes NAME=VALUE with a NAME of letters, digits and _, not " + set);
        if (IsLookupValue(name))
            throw SettingsError(Where(options, "set") + " " + name + ": :" + name + " is the lookup's own value");
        settings.sets[name] = set.substr(equals + 1);
    }
    settings.store = Text(options, "store");
    // The audit trail's text columns are UTF-8 (PostgreSQL refuses a row
    // with anything else): a name that is not would lose every row.
    if (settings.store.size() > 64 || !IsUtf8(settings.store) ||
        std::any_of(settings.store.begin(), settings.store.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        }))
        throw SettingsError(Where(options, "store") + " must be at most 64 bytes of UTF-8 without control bytes, not " +
                            Readable(settings.store));
    if (!settings.store.empty()) {
        if (settings.sets.count("store"))
            throw SettingsError(Where(options, "store") + " and set store=" + settings.sets["store"] +
                                " both give :store; keep one");
        settings.sets["store"] = settings.store;
    }
    settings.hasFallback = Address(options, argv, "fallback-database", settings.fallback);
    if (settings.hasFallback)
        FindPassword(settings.fallback, options.values, "fallback-password-file", "pricedb-fallback-password",
                     "KESTREL_PRICEDB_FALLBACK_PASSWORD");
    settings.fallbackQuery = Text(options, "fallback-query");
    if (!settings.fallbackQuery.empty() && !settings.hasFallback)
        throw SettingsError(Where(options, "fallback-query") + " needs a fallback-database");
    if (settings.hasFallback && settings.fallback.engine == Engine::Sqlite &&
        access(settings.fallback.path.c_str(), F_OK) != 0)
        throw SettingsError(Place(options, "fallback-database") + "the fallback SQLite database " +
                            settings.fallback.path + " does not exist");
    settings.cacheMaxAgeSeconds = Number(options, "cache-max-age");
    settings.cacheSize = static_cast<size_t>(Number(options, "cache-size"));
    settings.cachedFormat = Display(options, "cached-format");
    std::vector<std::string> extra;
    for (const auto& set : settings.sets)
        extra.push_back(set.first);
    for (const char* query : {"query", "fallback-query"}) {
        BoundQuery bound;
        std::string error;
        if (options.values.count(query) &&
            !RewritePlaceholders(options.values[query], PlaceholderStyle::Question, bound, error, extra))
            throw SettingsError(Where(options, query) + ": " + error);
    }
    // A lookup's own values for every text; the display format also has the
    // query's columns (the names in the query, unless it selects *).
    const std::vector<std::string> own = {"code", "device", "type", "name"};
    CheckTemplateNames(options, "not-found", settings.notFound, own, "{code}, {device}, {type} and {name}");
    CheckTemplateNames(options, "error", settings.error, own, "{code}, {device}, {type} and {name}");
    CheckTemplateNames(options, "cached-format", settings.cachedFormat, {"text", "cached_at", "cached_date"},
                       "{text}, {cached_at} and {cached_date}");
    std::vector<std::string> columns = own;
    if (QueryWords(settings.query, columns) &&
        (settings.fallbackQuery.empty() || QueryWords(settings.fallbackQuery, columns)))
        CheckTemplateNames(options, "format", settings.format, columns,
                           "{code}, {device}, {type}, {name} and the query's columns");

    config.auditing = Address(options, argv, "audit", config.audit.address);
    if (config.auditing)
        FindPassword(config.audit.address, options.values, "audit-password-file", "pricedb-audit-password",
                     "KESTREL_PRICEDB_AUDIT_PASSWORD");
    config.audit.store = settings.store;
    config.audit.keepDays = Number(options, "audit-keep-days");
    config.audit.queueRows = static_cast<size_t>(Number(options, "audit-queue"));
    config.audit.intervalSeconds = Number(options, "audit-interval");
    config.metricsPort = Number(options, "metrics-port");
    config.metricsAddress = Text(options, "metrics-address");
    config.webConfigPath = Text(options, "web-config");
    if (!config.webConfigPath.empty()) {
        std::string why;
        if (!LoadWebConfig(config.webConfigPath, config.web, why))
            throw SettingsError(Where(options, "web-config") + ": " + why);
        config.webFiles = WebConfigFiles(config.webConfigPath, config.web);
    }
    config.host = Text(options, "host");
    config.port = Number(options, "port");
    config.broadcast = Text(options, "broadcast");
    config.once = Flag(options, "once");
    config.demo = Flag(options, "demo");
    return config;
}

// A mistyped path must not become an empty database, nor one that answers
// real scans with the sample items: those are made only when asked for.
void CheckSqliteFile(const Config& config, const Options& options)
{
    const DatabaseAddress& address = config.bridge.address;
    if (address.engine == Engine::Sqlite && access(address.path.c_str(), F_OK) != 0 && !config.demo)
        throw SettingsError(Place(options, options.values.count("db") && !options.values.count("database") ? "db" : "database") +
                            "the SQLite database " + address.path + " does not exist; name the shop's database file, "
                            "fill a new one with --import FILE.csv, or try kestrel out with --demo");
}

bool SameAddress(const DatabaseAddress& a, const DatabaseAddress& b)
{
    return a.Shown() == b.Shown() && a.password == b.password;
}

// What changed from one configuration to the next, as the reload's log line says it.
// What a reload changed, by option name; the web configuration's file (or
// the files it names) changed in place counts as web-config.
std::string Changes(const Options& before, const Options& after, bool webFilesChanged)
{
    std::vector<std::string> names;
    if (webFilesChanged)
        names.push_back("web-config");
    for (const auto& value : after.values)
        if (!before.values.count(value.first) || before.values.at(value.first) != value.second)
            names.push_back(value.first);
    for (const auto& value : before.values)
        if (!after.values.count(value.first))
            names.push_back(value.first);
    if (before.sets != after.sets)
        names.push_back("set");
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text.empty() ? "nothing changed" : "changed " + text;
}

// Today's lookups (from local midnight) as the audit trail has them, this
// store's alone when it has a name; false with why when it cannot be read.
bool TodayFromAudit(const AuditSettings& audit, const std::string& store, LookupTally::Counts& counts, std::string& why)
{
    std::unique_ptr<SqlStore> db = MakeSqlStore(audit.address, why);
    if (!db || !db->Open(2000, why))
        return false;
    const time_t now = time(nullptr);
    tm midnight{};
    localtime_r(&now, &midnight);
    midnight.tm_hour = midnight.tm_min = midnight.tm_sec = 0;
    midnight.tm_isdst = -1;
    std::vector<SqlStore::Value> values = {{UtcText(static_cast<int64_t>(mktime(&midnight)) * 1000), false}};
    if (!store.empty())
        values.push_back({store, false});
    return db->Select("SELECT outcome, COUNT(*) FROM kestrel_lookups WHERE at >= ?" +
                          std::string(store.empty() ? "" : " AND store = ?") + " GROUP BY outcome",
                      values,
                      [&](const SqlStore::Row& row) {
                          const uint64_t n = row.size() > 1 ? std::strtoull(row[1].c_str(), nullptr, 10) : 0;
                          const std::string& outcome = row.empty() ? std::string() : row[0];
                          (outcome == "found"       ? counts.found
                           : outcome == "not-found" ? counts.notFound
                           : outcome == "cached"    ? counts.cached
                                                    : counts.error) += n;
                      },
                      why);
}

// --try CODE: one lookup as a scan would have it, printed; no audit row.
int TryLookup(const Config& config, const Options& options)
{
    LookupKey key;
    key.code = Text(options, "try");
    key.device = Text(options, "device");
    key.type = Text(options, "type");
    key.name = Text(options, "name");
    Mutex lock;
    std::condition_variable done;
    bool answered = false;
    LookupRecord got;
    // The bridge's own lines (a database that cannot be reached) go to the
    // error output; its line of the lookup is this tool's answer.
    Bridge bridge(
        config.bridge, [](uint64_t, const std::string&) {},
        [](LogLevel, const std::string& line) {
            if (line.compare(0, 7, "lookup ") != 0 && line.compare(0, 32, "connected to the price database ") != 0)
                std::fprintf(stderr, "kestrel-pricedb: %s\n", line.c_str());
        },
        [&](const LookupRecord& record) {
            MutexLock hold(lock);
            got = record;
            answered = true;
            done.notify_all();
        });
    std::string error;
    if (!bridge.Start(error))
        Fail("--query: " + error);
    bridge.Submit(1, key);
    {
        MutexLock hold(lock);
        done.wait_for(hold.Native(), std::chrono::milliseconds(config.bridge.lookupTimeoutMs + 5000), [&] { return answered; });
    }
    bridge.Finish(1000);
    if (!answered) {
        std::printf("no answer within %d ms\n", config.bridge.lookupTimeoutMs + 5000);
        return 2;
    }
    std::string shown = Readable(got.shown);
    if (shown.empty() || shown.back() != '\n')
        shown += '\n';
    std::fputs(shown.c_str(), stdout);
    std::printf("%s%s in %.2f ms\n", got.outcome.c_str(), got.fromFallback ? " (from the fallback database)" : "",
                got.ms);
    return got.outcome == "found" ? 0 : got.outcome == "not-found" ? 1 : 2;
}

// Which of the texts a scan gets while the main database does not answer.
std::string Answering(Bridge& bridge)
{
    if (bridge.Settings().hasFallback && !bridge.FallbackDown())
        return "fallback";
    if (bridge.Settings().cacheMaxAgeSeconds > 0)
        return "last-known prices";
    return "error text";
}

const char* EngineName(Engine engine)
{
    switch (engine) {
    case Engine::Sqlite:
        return "sqlite";
    case Engine::Postgresql:
        return "postgresql";
    case Engine::Mysql:
        return "mysql";
    }
    return "unknown";
}

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

namespace {

// SIGTERM and SIGINT end the bridge in order, SIGHUP reloads: each a byte
// on the signal pipe, read by the main loop.
void CatchSignals()
{
    if (pipe(signalPipe) != 0)
        Fail("cannot make a pipe", 1);
    signal(SIGPIPE, SIG_IGN);
    struct sigaction stop {};
    stop.sa_handler = AskToStop;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    struct sigaction reload {};
    reload.sa_handler = AskToReload;
    sigemptyset(&reload.sa_mask);
    sigaction(SIGHUP, &reload, nullptr);

}

void LookingUp(const BridgeSettings& settings)
{
    Log("looking items up in " + settings.address.Shown() + settings.address.TlsShown() + " with " +
        std::to_string(settings.connections) + " connections" +
        (settings.hasFallback ? "; fallback: " + settings.fallback.Shown() + settings.fallback.TlsShown() : std::string()));
}

// The bridge as a daemon: its settings in force, the audit trail, the
// metrics and the bridge they make, the connection to kestrel, and what a
// SIGHUP and a stop do to them. Main thread, but for what the bridge's
// workers and the metrics' threads call (Send, Current, the observer).
class BridgeDaemon {
public:
    BridgeDaemon(int argc_, char** argv_, Options options_, Config config_)
        : argc(argc_), argv(argv_), options(std::move(options_)), config(std::move(config_))
    {
    }

    // Starts the audit trail, the metrics and the bridge; then serves kestrel
    // until a stop (or, with --once, its connection's end). The exit status.
    int Run();

private:
    // The audit trail (and today's counts from it so far), the metrics, the bridge.
    void StartParts();
    // One connection to kestrel at fd, until it ends or a stop is asked.
    void Serve(int fd);
    // SIGHUP: the --config file again. The next settings are made and their
    // bridge started before anything changes; then the lookups the bridge in
    // force has taken are answered (the requests after them wait in the
    // socket meanwhile) and the next one takes over.
    void Reload();
    // What came on the signal pipe: true for a stop.
    bool TakeSignals();

    // Any thread: a reply, to kestrel's connection of its own generation only.
    void Send(uint64_t from, const std::string& bytes)
    {
        MutexLock hold(sendLock);
        if (from == generation && kestrel >= 0)
            SendAll(kestrel, bytes);
    }
    Bridge::Deliver SendTo()
    {
        return [this](uint64_t from, const std::string& bytes) { Send(from, bytes); };
    }
    // Any thread: an answered lookup, for the audit trail, the metrics and the tally.
    Bridge::Observe Observer()
    {
        return [this](const LookupRecord& record) {
            if (trail)
                trail->Add(record);
            if (metrics)
                metrics->Count(record);
            tally.Count(record, record.fromFallback);
        };
    }
    // Any thread: the bridge in force.
    std::shared_ptr<Bridge> Current()
    {
        MutexLock hold(bridgeLock);
        return bridge;
    }

    const int argc;
    char** const argv;
    Options options;  // main thread; a reload replaces them
    Config config;

    Mutex sendLock;
    int kestrel GUARDED_BY(sendLock) = -1;
    uint64_t generation GUARDED_BY(sendLock) = 0;
    // The audit trail and the bridge of the settings in force; a reload
    // replaces them (the main thread alone), a scrape reads the bridge.
    std::unique_ptr<AuditTrail> trail;
    std::unique_ptr<BridgeMetrics> metrics;
    LookupTally tally;
    std::atomic<bool> connected{false};
    Mutex bridgeLock;
    std::shared_ptr<Bridge> bridge GUARDED_BY(bridgeLock);
    bool inputOpen = true;  // standard input: its lines are broadcast
    std::string typed;
    bool stopping = false;
};

void BridgeDaemon::StartParts()
{
    if (config.auditing) {
        trail.reset(new AuditTrail(config.audit, logLine));
        trail->Start();
        trail->RecordRun("start");  // the report's outages tell the time since the last stop
        Log("audit: one row per lookup in " + config.audit.address.Shown() + config.audit.address.TlsShown() +
            " (table kestrel_lookups)");
        // The day's counts survive a restart: today's rows of the audit trail so far.
        LookupTally::Counts earlier;
        std::string why;
        if (TodayFromAudit(config.audit, config.bridge.store, earlier, why)) {
            tally.AddToToday(earlier, NowMs());
            if (earlier.Total())
                Log("today's lookups before this start, from the audit trail: " + std::to_string(earlier.found) +
                    " found, " + std::to_string(earlier.notFound) + " not found, " + std::to_string(earlier.error) +
                    " errors, " + std::to_string(earlier.cached) + " last-known prices");
        } else {
            Log("today's counts start at 0: the audit trail cannot be read now (" + why + ")");
        }
    }
    {
        MutexLock hold(bridgeLock);
        bridge = std::make_shared<Bridge>(config.bridge, SendTo(), logLine, Observer());
    }
    std::string error;
    if (config.metricsPort) {
        BridgeMetrics::Sources sources;
        sources.databaseUp = [this] { return Current()->MainUp(); };
        sources.kestrelConnected = [this] { return connected.load(); };
        sources.fallbackActive = [this] { return Current()->FallbackActive(); };
        sources.auditDropped = [this] { return trail ? trail->Dropped() : 0; };
        sources.auditWaiting = [this] { return trail ? static_cast<uint64_t>(trail->Waiting()) : 0; };
        sources.cachedAnswers = [this] { return Current()->CachedAnswers(); };
        sources.lookupsWaiting = [this] { return static_cast<uint64_t>(Current()->Waiting()); };
        sources.statusJson = [this] {
            const std::shared_ptr<Bridge> now = Current();
            BridgeState state;
            state.engine = EngineName(now->Settings().address.engine);
            state.address = now->Settings().address.Shown();
            state.up = now->MainUp();
            state.downSinceMs = state.up ? 0 : now->DownSinceMs();
            state.answering = Answering(*now);
            state.kestrelConnected = connected.load();
            return tally.Json(state, NowMs());
        };
        metrics = BridgeMetrics::Start(config.metricsAddress, config.metricsPort, sources, config.web, error);
        if (!metrics)
            Fail("--metrics-port: cannot listen on " + config.metricsAddress + ":" + std::to_string(config.metricsPort) +
                     ": " + error,
                 1);
        Log(std::string("metrics: ") + (config.web.tls ? "https" : "http") + "://" + config.metricsAddress + ":" +
            std::to_string(config.metricsPort) + "/metrics");
    }
    if (!Current()->Start(error))
        Fail("--query: " + error);
    LookingUp(config.bridge);
}

void BridgeDaemon::Reload()
{
    try {
        Options next = ReadOptions(argc, argv, 1, false);
        Config fresh = Configure(next, nullptr);
        CheckSqliteFile(fresh, next);
        // A web configuration that lost the listener's login, its client
        // certificates' check or its TLS most likely lost them by mistake:
        // only a start applies it.
        const std::vector<std::string> weaker = WebConfigLosses(config.web, fresh.web);
        if (!weaker.empty()) {
            std::string lost;
            for (const std::string& loss : weaker)
                lost += (lost.empty() ? "" : "; ") + loss;
            throw SettingsError(Where(next, "web-config") + ": the metrics listener would lose " + lost +
                                " (a restart applies it)");
        }
        std::shared_ptr<Bridge> successor = std::make_shared<Bridge>(fresh.bridge, SendTo(), logLine, Observer());
        std::string failure;
        if (!successor->Start(failure))
            throw SettingsError(Where(next, "query") + ": " + failure);
        const std::string changes = Changes(options, next, fresh.webFiles != config.webFiles);
        std::shared_ptr<Bridge> previous = Current();
        previous->Finish(config.bridge.lookupTimeoutMs + 1000);
        const bool auditMoved = fresh.auditing != config.auditing ||
                                (fresh.auditing && (!SameAddress(fresh.audit.address, config.audit.address) ||
                                                    fresh.audit.keepDays != config.audit.keepDays ||
                                                    fresh.audit.store != config.audit.store ||
                                                    fresh.audit.queueRows != config.audit.queueRows ||
                                                    fresh.audit.intervalSeconds != config.audit.intervalSeconds));
        if (auditMoved) {
            if (trail)
                trail->Stop();
            trail.reset();
            if (fresh.auditing) {
                trail.reset(new AuditTrail(fresh.audit, logLine));
                trail->Start();
                Log("audit: one row per lookup in " + fresh.audit.address.Shown() + fresh.audit.address.TlsShown() +
                    " (table kestrel_lookups)");
            }
        }
        {
            MutexLock hold(bridgeLock);
            bridge = successor;
        }
        // What only a start takes, from the options table; another web
        // configuration file, or TLS turned on or off, moves the listener too.
        std::vector<std::string> atStart;
        const auto takenAtStart = [&](const std::string& what) {
            if (std::find(atStart.begin(), atStart.end(), what) == atStart.end())
                atStart.push_back(what);
        };
        for (const BridgeOption& option : BridgeOptions())
            if (option.reload == OptionReload::NextStart && Text(options, option.name) != Text(next, option.name))
                takenAtStart(option.restartWhat);
        const char* const listener = FindBridgeOption("metrics-port")->restartWhat;
        if (fresh.webConfigPath != config.webConfigPath || fresh.web.tls != config.web.tls)
            takenAtStart(listener);
        const bool listenerMoved = std::find(atStart.begin(), atStart.end(), listener) != atStart.end();
        std::string later;
        for (const std::string& what : atStart)
            later += (later.empty() ? " " : " and ") + what;
        if (!listenerMoved && metrics && fresh.webFiles != config.webFiles && !metrics->SetWebConfig(fresh.web))
            fresh.webFiles = config.webFiles;  // checked a moment ago; tried again at the next reload
        Log("reloaded " + next.configPath + ": " + changes +
            (later.empty() ? std::string() : ";" + later + " change at the next start"));
        if (!SameAddress(fresh.bridge.address, config.bridge.address) ||
            fresh.bridge.connections != config.bridge.connections)
            LookingUp(fresh.bridge);
        fresh.host = config.host;
        fresh.port = config.port;
        fresh.metricsPort = config.metricsPort;
        fresh.metricsAddress = config.metricsAddress;
        if (listenerMoved) {
            fresh.webConfigPath = config.webConfigPath;
            fresh.web = config.web;
            fresh.webFiles = config.webFiles;
        }
        config = fresh;
        options = next;
    } catch (const SettingsError& failure) {
        Log(std::string("reload refused: ") + failure.what() + "; nothing changed", LogLevel::Error);
    }
}

bool BridgeDaemon::TakeSignals()
{
    char bytes[64];
    const ssize_t got = read(signalPipe[0], bytes, sizeof bytes);
    bool stopAsked = false, reloadAsked = false;
    for (ssize_t i = 0; i < got; ++i)
        (bytes[i] == 1 ? stopAsked : reloadAsked) = true;
    if (stopAsked)
        return true;
    if (reloadAsked)
        Reload();
    return false;
}

void BridgeDaemon::Serve(int fd)
{
    // kestrel's host may vanish without a word (its power, its cable):
    // found within 19 s, as kestrel finds a bridge that vanished.
    const int silenceLimit = SetTcpKeepAlive(fd, 10, 3, 3);
    uint64_t connection;
    {
        MutexLock hold(sendLock);
        kestrel = fd;
        connection = ++generation;
    }
    connected = true;
    Log("connected to kestrel at " + config.host + ":" + std::to_string(config.port));
    if (!config.broadcast.empty())
        Send(connection, "<bc>" + config.broadcast + "</bc>");
    std::string buffer;
    bool closed = false;
    bool silent = false;
    for (;;) {
        pollfd fds[3] = {{fd, POLLIN, 0}, {inputOpen ? STDIN_FILENO : -1, POLLIN, 0}, {signalPipe[0], POLLIN, 0}};
        if (poll(fds, 3, 1000) <= 0)
            continue;
        if (fds[2].revents && TakeSignals()) {
            stopping = true;
            break;
        }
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
                        Send(connection, "<bc>" + text + "</bc>");
                        Log("broadcast " + text);
                    }
                }
            }
        }
        if (fds[0].revents) {
            char bytes[65536];
            const ssize_t got = recv(fd, bytes, sizeof bytes, 0);
            if (got <= 0) {
                silent = got < 0 && (errno == ETIMEDOUT || errno == EHOSTUNREACH || errno == ENETUNREACH);
                closed = true;
                break;
            }
            buffer.append(bytes, static_cast<size_t>(got));
            const std::shared_ptr<Bridge> now = Current();
            for (Request request; TakeRequest(buffer, request);)
                now->Submit(connection, LookupKey{request.code, request.id, request.type, request.name});
            if (buffer.size() > 1 << 20 && buffer.find("<request") == std::string::npos)
                buffer.clear();  // no request in a megabyte: nothing to keep
        }
    }
    if (stopping) {
        // The requests taken are answered (each within its lookup time) while kestrel still listens.
        Log("stopping: answering the lookups taken");
        Current()->Finish(config.bridge.lookupTimeoutMs + 1000);
    }
    {
        MutexLock hold(sendLock);
        kestrel = -1;
    }
    connected = false;
    Current()->Forget();
    close(fd);
    if (closed && silent)
        Log("the connection to kestrel closed: no answer from kestrel for " + std::to_string(silenceLimit) +
                " s (connecting again)",
            LogLevel::Warning);
    else if (closed)
        Log("kestrel closed the connection");
}

int BridgeDaemon::Run()
{
    StartParts();
    bool announced = false;
    while (!stopping) {
        const int fd = ConnectTo(config.host, config.port);
        if (fd < 0) {
            if (!announced)
                Log("waiting for kestrel at " + config.host + ":" + std::to_string(config.port));
            announced = true;
            if (config.once) {
                Current()->Stop();
                if (trail)
                    trail->Stop();
                return 1;
            }
            pollfd wait{signalPipe[0], POLLIN, 0};
            if (poll(&wait, 1, 1000) > 0 && TakeSignals())
                stopping = true;
            continue;
        }
        announced = false;
        Serve(fd);
        if (config.once || stopping)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    Current()->Stop();
    if (trail) {
        trail->RecordRun("stop");
        trail->Stop();
    }
    metrics.reset();
    if (stopping)
        Log("stopped");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "report")
        return Report(argc, argv);
    Options options;
    Config config;
    try {
        options = ReadOptions(argc, argv, 1, false);
        if (options.values.count("check-config")) {
            config = Configure(options, nullptr);
            CheckSqliteFile(config, options);
            std::printf("%s: the settings can be used\n", options.configPath.c_str());
            return 0;
        }
        config = Configure(options, argv);
    } catch (const SettingsError& error) {
        Fail(error.what());
    }
    std::string error;

    const std::string csv = Text(options, "import");
    const std::string separatorText = Text(options, "separator");
    const char separator = separatorText == "\\t" || separatorText == "tab" ? '\t' : separatorText.empty() ? ',' : separatorText[0];
    if (separatorText.size() != 1 && separator != '\t')
        Fail("--separator must be one character, not " + separatorText);
    if (!csv.empty()) {
        const DatabaseAddress& address = config.bridge.address;
        if (address.engine != Engine::Sqlite)
            Fail("--import fills an SQLite database; load a CSV into " + address.Shown() + " with its own tools");
        ImportCounts counts;
        if (!ImportCsvFile(address.path, csv, separator, counts,
                           [&](const std::string& problem) { std::fprintf(stderr, "%s %s\n", csv.c_str(), problem.c_str()); },
                           error))
            Fail(csv + ": " + error + "; nothing was imported", 1);
        std::printf("imported %zu items from %s into %s; %zu rows rejected\n", counts.imported, csv.c_str(),
                    address.path.c_str(), counts.rejected);
        return counts.rejected ? 1 : 0;
    }

    const DatabaseAddress& main = config.bridge.address;
    if (main.engine == Engine::Sqlite && access(main.path.c_str(), F_OK) != 0) {
        try {
            CheckSqliteFile(config, options);
        } catch (const SettingsError& failure) {
            Fail(failure.what());
        }
        if (!MakeSampleFile(main.path, error))
            Fail(error, 1);
        Log("made " + main.path + " with 5 sample items");
    }
    if (options.values.count("try"))
        return TryLookup(config, options);

    CatchSignals();
    BridgeDaemon daemon(argc, argv, options, config);
    return daemon.Run();
}
