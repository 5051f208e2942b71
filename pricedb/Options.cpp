#include "pricedb/Options.h"

#include <cstdlib>
#include <stdexcept>

namespace {

constexpr long notNumber = 1, none = 0;  // low > high: not a number

const std::vector<BridgeOption> options = {
    {"host", "HOST", "localhost", notNumber, none, OptionReload::NextStart, "kestrel's address", "kestrel's host", false},
    {"port", "PORT", "4701", 1, 65535, OptionReload::NextStart, "kestrel's address", "kestrel's database port", false},
    {"config", "FILE", "", notNumber, none, OptionReload::Run, nullptr,
     "read options from FILE, one name=value a line (name without the dashes, # for a comment); the command line "
     "wins",
     true},
    {"database", "URL", "sqlite:prices.db", notNumber, none, OptionReload::Applies, nullptr,
     "where the items are: sqlite:PATH (the file must exist; see --demo, --import), "
     "postgresql://user[:password]@host[:port]/dbname[?key=value...], "
     "mysql://user[:password]@host[:port]/dbname[?socket=PATH]; the password may come instead from "
     "--password-file, from $CREDENTIALS_DIRECTORY/pricedb-password (systemd's LoadCredential=), "
     "KESTREL_PRICEDB_PASSWORD or (PostgreSQL) PGPASSWORD, in that order",
     false},
    {"password-file", "FILE", "", notNumber, none, OptionReload::Applies, nullptr,
     "the database password: the first line of FILE, which must not be readable by others", false},
    {"query", "SQL", "SELECT description, price FROM items WHERE code = :code", notNumber, none, OptionReload::Applies,
     nullptr,
     "the lookup; :code, :device, :type and :name stand for the scanned code, the device's ID, its model and its "
     "name (when kestrel sends names; empty otherwise)",
     false},
    {"format", "TEXT", "<ESC>%<ESC>'00{description}<ESC>'01\\n{price}", notNumber, none, OptionReload::Applies, nullptr,
     "the display text for a found item: {column} for a value of the first row, {column:.2f} for a number with 2 "
     "decimals, <ESC> for the escape byte, \\n and \\r; in values, < and > are shown as ( and )",
     false},
    {"not-found", "TEXT", "<ESC>%<ESC>'00not found<ESC>'01\\n{code}", notNumber, none, OptionReload::Applies, nullptr,
     "the text when no row comes back ({code} is the code)", false},
    {"error", "TEXT", "<ESC>%<ESC>'00Price not available<ESC>'01\\nPlease ask staff", notNumber, none,
     OptionReload::Applies, nullptr, "the text when the lookup fails: database down, SQL error, time-out", false},
    {"lookup-timeout", "MS", "2000", 1, 600000, OptionReload::Applies, nullptr,
     "the longest a lookup may take before the error text is shown", false},
    {"connections", "N", "4", 1, 64, OptionReload::Applies, nullptr, "SQL connections working side by side", false},
    {"max-text", "BYTES", "65536", 16, 8 << 20, OptionReload::Applies, nullptr,
     "the longest display text for one scan; an item whose text would be longer gets the error text", false},
    {"import", "FILE.csv", "", notNumber, none, OptionReload::Run, nullptr,
     "put the items of FILE.csv (code,description,price; a header line is skipped) into the SQLite database and "
     "end; exit status 1 when a row was rejected",
     false},
    {"separator", "C", ",", notNumber, none, OptionReload::Run, nullptr,
     "the CSV field separator, for example ';'", false},
    {"broadcast", "TEXT", "", notNumber, none, OptionReload::Applies, nullptr,
     "once connected, show TEXT on every device", false},
    {"db", "FILE", "", notNumber, none, OptionReload::Applies, nullptr, "the same as --database sqlite:FILE", false},
    {"demo", nullptr, "", notNumber, none, OptionReload::Applies, nullptr,
     "make the SQLite database with 5 sample items when it is missing (for trying kestrel out, never for a shop)",
     false},
    {"once", nullptr, "", notNumber, none, OptionReload::Applies, nullptr,
     "end when the connection to kestrel ends, instead of connecting again", false},
    {"set", "NAME=VALUE", "", notNumber, none, OptionReload::Applies, nullptr,
     "a value the queries may name as :NAME (for example --set store=12 for :store); repeat it for more values",
     false},
    {"store", "NAME", "", notNumber, none, OptionReload::Applies, nullptr,
     "the store this bridge serves, for a chain whose stores' lookups meet in one audit database: in every audit "
     "row, and :store in the queries (instead of --set store=...)",
     true},
    {"fallback-database", "URL", "", notNumber, none, OptionReload::Applies, nullptr,
     "where lookups go while the main database cannot be reached (refused, timed out, connection lost; not a query "
     "error): a replica or a local SQLite copy; the main one is tried again in the background and used again once "
     "it answers. Its password: --fallback-password-file, $CREDENTIALS_DIRECTORY/pricedb-fallback-password or "
     "KESTREL_PRICEDB_FALLBACK_PASSWORD",
     false},
    {"fallback-password-file", "FILE", "", notNumber, none, OptionReload::Applies, nullptr,
     "the fallback database's password, as --password-file", false},
    {"fallback-query", "SQL", "", notNumber, none, OptionReload::Applies, nullptr,
     "the lookup on the fallback, when its schema differs (empty: --query)", false},
    {"cache-max-age", "SECONDS", "0", 0, 100000000, OptionReload::Applies, nullptr,
     "while neither database answers, show the last found text of a code when it is at most this old (0: never)",
     false},
    {"cache-size", "N", "100000", 1, 100000000, OptionReload::Applies, nullptr, "codes whose last answer is kept",
     false},
    {"cached-format", "TEXT", "{text}\\nPrice of {cached_at}", notNumber, none, OptionReload::Applies, nullptr,
     "the text of a last-known answer: {text} the found text, {cached_at} its time (HH:MM), {cached_date} its date",
     false},
    {"audit", "URL", "", notNumber, none, OptionReload::Applies, nullptr,
     "one row per lookup in the table kestrel_lookups there (sqlite:PATH, postgresql://..., mysql://..., made when "
     "missing); written in the background, never delaying an answer. Its password: --audit-password-file, "
     "$CREDENTIALS_DIRECTORY/pricedb-audit-password or KESTREL_PRICEDB_AUDIT_PASSWORD",
     true},
    {"audit-password-file", "FILE", "", notNumber, none, OptionReload::Applies, nullptr,
     "the audit store's password, as --password-file", true},
    {"audit-keep-days", "N", "90", 0, 100000, OptionReload::Applies, nullptr,
     "delete audit rows older than N days (0: keep everything)", false},
    {"audit-queue", "N", "100000", 1, 100000000, OptionReload::Applies, nullptr,
     "rows kept waiting while the audit store is away; beyond that they are dropped and counted", false},
    {"audit-interval", "SECONDS", "1", 1, 3600, OptionReload::Applies, nullptr,
     "write the audit rows every SECONDS (a full batch at once); above 1 the connection is made for each write and "
     "closed after it, so that the bridge holds none between writes",
     false},
    {"metrics-port", "PORT", "0", 0, 65535, OptionReload::NextStart, "the metrics listener",
     "serve the bridge's metrics at http://ADDRESS:PORT/metrics (0: none)", false},
    {"metrics-address", "ADDRESS", "127.0.0.1", notNumber, none, OptionReload::NextStart, "the metrics listener",
     "the address for them; the same listener serves the bridge's state at /status.json (kestrel's [DBServer] "
     "BridgeStatusURL reads it)",
     false},
    {"web-config", "FILE", "", notNumber, none, OptionReload::Applies, nullptr,
     "TLS, basic authentication and headers for that listener, in the Prometheus exporters' web configuration "
     "format (tls_server_config, basic_auth_users with bcrypt hashes, http_server_config.headers); re-read on "
     "SIGHUP (turning TLS on or off, or naming another file, at the next start)",
     false},
    {"check-config", "FILE", "", notNumber, none, OptionReload::Run, nullptr,
     "check the settings in FILE (with the options given beside it) and end: exit status 0 when they can be used, "
     "2 (with the line at fault) when not",
     false},
    {"try", "CODE", "", notNumber, none, OptionReload::Run, nullptr,
     "look CODE up once, as a scan would, print the display text it would get (ESC shown as <ESC>), its outcome and "
     "the time it took, and end: exit status 0 found, 1 not found, 2 error; --device ID, --type MODEL and --name "
     "NAME give the query's :device, :type and :name; no audit row is written",
     false},
    {"device", "ID", "try", notNumber, none, OptionReload::Run, nullptr, "", false},
    {"type", "MODEL", "VX310", notNumber, none, OptionReload::Run, nullptr, "", false},
    {"name", "NAME", "", notNumber, none, OptionReload::Run, nullptr, "", false},
    {"since", "WHEN", "", notNumber, none, OptionReload::Run, nullptr, "", true},
    {"until", "WHEN", "", notNumber, none, OptionReload::Run, nullptr, "", true},
    {"csv", nullptr, "", notNumber, none, OptionReload::Run, nullptr, "", true},
    {"limit", "N", "100", 0, 100000000, OptionReload::Run, nullptr, "", true},
};

// text wrapped into lines of at most width columns after a first line that
// starts at column at (the lines after it indented to indent).
std::string Wrapped(const std::string& text, size_t at, size_t indent, size_t width)
{
    std::string out, word;
    size_t column = at;
    bool lineEmpty = true;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != ' ') {
            word += text[i];
            continue;
        }
        if (word.empty())
            continue;
        if (!lineEmpty && column + 1 + word.size() > width) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
            lineEmpty = true;
        }
        if (!lineEmpty) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        lineEmpty = false;
        word.clear();
    }
    return out + "\n";
}

}  // namespace

const std::vector<BridgeOption>& BridgeOptions()
{
    return options;
}

const BridgeOption* FindBridgeOption(const std::string& name)
{
    for (const BridgeOption& option : options)
        if (name == option.name)
            return &option;
    return nullptr;
}

const char* OptionDefault(const std::string& name)
{
    const BridgeOption* const option = FindBridgeOption(name);
    if (!option)
        throw std::logic_error("no option --" + name);
    return option->fallback;
}

long OptionDefaultNumber(const std::string& name)
{
    return std::atol(OptionDefault(name));
}

std::string OptionsUsage()
{
    const size_t column = 23;  // where the texts start
    std::string out;
    for (const BridgeOption& option : options) {
        if (!*option.help)
            continue;
        std::string head = std::string("  --") + option.name + (option.value ? std::string(" ") + option.value : "");
        std::string text = option.help;
        if (*option.fallback) {
            const bool quoted = std::string(option.fallback).find(' ') != std::string::npos;
            text += std::string(" (default ") + (quoted ? "\"" : "") + option.fallback + (quoted ? "\"" : "") + ")";
        }
        if (head.size() + 1 > column) {
            out += head + "\n" + std::string(column, ' ');
        } else {
            out += head + std::string(column - head.size(), ' ');
        }
        out += Wrapped(text, column, column, 80);
    }
    return out;
}
