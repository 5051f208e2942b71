// The pure pieces of the price database bridge: the database address, the
// query's named placeholders, the display templates and the CSV rows.
#pragma once

#include "base/Utf8.h"

#include <functional>
#include <map>
#include <iosfwd>
#include <string>
#include <vector>

// text without the blanks, tabs and line ends around it.
std::string Trim(const std::string& text);

enum class Engine { Sqlite, Postgresql, Mysql };

// Where the items are: sqlite:PATH, postgresql://user[:password]@host[:port]/dbname[?key=value&...]
// or mysql://user[:password]@host[:port]/dbname[?socket=PATH].
struct DatabaseAddress {
    Engine engine = Engine::Sqlite;
    std::string path;  // SQLite's file
    std::string user, password, host, dbname;
    int port = 0;  // 0: the library's default
    std::vector<std::pair<std::string, std::string>> parameters;  // after '?', decoded

    // The address as it may be shown: never the password.
    std::string Shown() const;
    // Its TLS parameters as the log gives them beside Shown(): " (sslmode=verify-full,
    // sslrootcert=FILE)"; empty without any (a password file or key's passphrase never).
    std::string TlsShown() const;
};
// False with a reason (which never holds the password) for an address that cannot be used.
bool ParseDatabaseAddress(const std::string& url, DatabaseAddress& address, std::string& error);
// Where the password stands in url as written (%-escaped or not): its first
// byte and its length; false when url holds none.
bool PasswordInUrl(const std::string& url, size_t& at, size_t& length);
// The text with every occurrence of secret replaced by "***" (a no-op for an empty secret).
std::string Redact(const std::string& text, const std::string& secret);

// The request fields a query may name.
enum class PlaceholderStyle {
    Numbered,  // ?1, ?2 (SQLite)
    Dollar,    // $1, $2 (PostgreSQL)
    Question,  // ? each time, bound in order (MariaDB)
};
struct BoundQuery {
    std::string sql;
    // The value behind each parameter, by name: $1/?1 is names[0]; for Question, one per '?'.
    std::vector<std::string> names;
};
// The values every query may name: the scanned code, the device's ID, its
// model and its name.
bool IsLookupValue(const std::string& name);
// Replaces :code, :device, :type and :name (and each of extra, the values
// given with --set) outside quotes and comments by the engine's parameters.
// False for any other :name and for parameters of the engine's own written
// in the query.
bool RewritePlaceholders(const std::string& sql, PlaceholderStyle style, BoundQuery& out, std::string& error,
                         const std::vector<std::string>& extra = {});

// A display text: bytes, with {name} or {name:.Nf} for a value, "<ESC>" for
// byte 27, \n, \r, \t and \\ escapes, and {{ and }} for braces.
class DisplayTemplate {
public:
    bool Parse(const std::string& text, std::string& error);
    // Looks each name up with value (null: unknown); false with the first
    // unknown name in missing.
    bool Render(const std::function<const std::string*(const std::string&)>& value, std::string& out,
                std::string& missing) const;
    std::vector<std::string> Names() const;

private:
    struct Piece {
        std::string text;  // bytes, or the name
        bool isValue = false;
        int decimals = -1;  // -1: the value as the engine gave it
    };
    std::vector<Piece> pieces;
};
// text as a decimal number rounded half away from zero to decimals places;
// false (out untouched) when text is not a number.
bool FormatDecimal(const std::string& text, int decimals, std::string& out);

// A price as written in a CSV file ("1.29", " 1,29 " with decimal comma when
// the separator is not a comma) in the stored form ("1.29"); false when it is
// not a number.
bool NormalisePrice(const std::string& text, char separator, std::string& out);

struct CsvItem {
    std::string code, description, price;
};
// Cuts CSV (RFC 4180) read from in into rows as it goes, in bounded memory;
// each row comes with the line it starts on (CR LF, LF and CR each end a
// line). A row with a field longer than maxField is not handed on: overlong
// gets its line, and the rest of the row is skipped. False with a reason
// when the text itself is broken (an unclosed quote, a quote out of place).
bool ReadCsv(std::istream& in, char separator, const std::function<void(std::vector<std::string>& fields, size_t line)>& row,
             const std::function<void(size_t line)>& overlong, std::string& error, size_t maxField);
// The same for text in memory, with no bound on a field.
bool ReadCsv(const std::string& text, char separator,
             const std::function<void(std::vector<std::string>& fields, size_t line)>& row, std::string& error);
// The longest field an import takes; a row with a longer one is rejected.
const size_t maxCsvField = 65536;
// Whether a first row is a header (code, description, price named): its
// price is no number and has no digit in it, and its code is not a number
// either. Any other first row is an item, imported or rejected as such.
bool LooksLikeCsvHeader(const std::vector<std::string>& fields, char separator);
// One row of code, description, price: false with the reason it is rejected.
bool CheckCsvRow(const std::vector<std::string>& fields, char separator, CsvItem& item, std::string& problem);
