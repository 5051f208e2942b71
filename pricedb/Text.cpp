#include "pricedb/Text.h"

#include <csv.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <istream>
#include <sstream>

namespace {

bool IsNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }


// %XX decoding of a URL part; false for a broken escape.
bool Decode(const std::string& text, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return false;
        out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
        i += 2;
    }
    return true;
}

}  // namespace

std::string Trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string DatabaseAddress::Shown() const
{
    if (engine == Engine::Sqlite)
        return "sqlite:" + path;
    std::string shown = engine == Engine::Postgresql ? "postgresql://" : "mysql://";
    if (!user.empty())
        shown += user + "@";
    shown += host;
    if (port)
        shown += ":" + std::to_string(port);
    return shown + "/" + dbname;
}

std::string DatabaseAddress::TlsShown() const
{
    static const char* const shown[] = {"sslmode", "sslrootcert", "sslcert", "ssl-mode", "ssl-ca", "ssl-cert"};
    std::string text;
    for (const auto& parameter : parameters)
        if (std::find(std::begin(shown), std::end(shown), parameter.first) != std::end(shown))
            text += (text.empty() ? " (" : ", ") + parameter.first + "=" + parameter.second;
    return text.empty() ? text : text + ")";
}

bool PasswordInUrl(const std::string& url, size_t& at, size_t& length)
{
    // scheme://user:password@host...: the same split as the parser's below.
    const auto scheme = url.find("://");
    if (scheme == std::string::npos)
        return false;
    const size_t begin = scheme + 3;
    const size_t end = std::min(url.find('/', begin), url.size());
    const auto last = url.rfind('@', end == 0 ? 0 : end - 1);
    if (last == std::string::npos || last < begin)
        return false;
    const auto colon = url.find(':', begin);
    if (colon == std::string::npos || colon > last || colon + 1 == last)
        return false;
    at = colon + 1;
    length = last - at;
    return true;
}

bool ParseDatabaseAddress(const std::string& url, DatabaseAddress& address, std::string& error)
{
    address = DatabaseAddress();
    if (url.compare(0, 7, "sqlite:") == 0) {
        address.engine = Engine::Sqlite;
        address.path = url.substr(7);
        if (address.path.compare(0, 2, "//") == 0)  // sqlite:///var/lib/prices.db
            address.path.erase(0, 2);
        if (address.path.empty()) {
            error = "sqlite: needs a file, as in sqlite:prices.db";
            return false;
        }
        return true;
    }
    std::string rest;
    for (const auto& scheme : {std::make_pair("postgresql://", Engine::Postgresql),
                               std::make_pair("postgres://", Engine::Postgresql),
                               std::make_pair("mysql://", Engine::Mysql), std::make_pair("mariadb://", Engine::Mysql)}) {
        const size_t length = std::strlen(scheme.first);
        if (url.compare(0, length, scheme.first) == 0) {
            address.engine = scheme.second;
            rest = url.substr(length);
            break;
        }
    }
    if (rest.empty()) {
        error = "the database must be sqlite:PATH, postgresql://user@host/dbname or mysql://user@host/dbname";
        return false;
    }
    const auto slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    const auto question = path.find('?');
    const std::string query = question == std::string::npos ? std::string() : path.substr(question + 1);
    path = path.substr(0, question);

    // user[:password]@host[:port]; the password may hold '@', so the last one splits.
    const auto at = authority.rfind('@');
    std::string hostPort = authority;
    if (at != std::string::npos) {
        const std::string credentials = authority.substr(0, at);
        hostPort = authority.substr(at + 1);
        const auto colon = credentials.find(':');
        if (!Decode(credentials.substr(0, colon), address.user) ||
            (colon != std::string::npos && !Decode(credentials.substr(colon + 1), address.password))) {
            error = "the user or password in the database address has a broken %-escape";
            return false;
        }
    }
    std::string portText;
    if (!hostPort.empty() && hostPort[0] == '[') {  // [::1]:5432
        const auto close = hostPort.find(']');
        if (close == std::string::npos) {
            error = "the database host has an unclosed '['";
            return false;
        }
        address.host = hostPort.substr(1, close - 1);
        if (close + 1 < hostPort.size() && hostPort[close + 1] == ':')
            portText = hostPort.substr(close + 2);
    } else {
        const auto colon = hostPort.rfind(':');
        address.host = hostPort.substr(0, colon);
        if (colon != std::string::npos)
            portText = hostPort.substr(colon + 1);
    }
    if (!portText.empty()) {
        char* end = nullptr;
        const long port = std::strtol(portText.c_str(), &end, 10);
        if (*end || port < 1 || port > 65535) {
            error = "the database port must be a number from 1 to 65535, not " + portText;
            return false;
        }
        address.port = static_cast<int>(port);
    }
    if (!Decode(path, address.dbname)) {
        error = "the database name has a broken %-escape";
        return false;
    }
    size_t from = 0;
    while (from < query.size()) {
        const auto end = std::min(query.find('&', from), query.size());
        const std::string pair = query.substr(from, end - from);
        from = end + 1;
        if (pair.empty())
            continue;
        const auto equals = pair.find('=');
        std::string key, value;
        if (equals == std::string::npos || !Decode(pair.substr(0, equals), key) ||
            !Decode(pair.substr(equals + 1), value)) {
            error = "the database address's parameter " + pair.substr(0, equals) + " is not key=value";
            return false;
        }
        if (key == "password") {
            error = "put the password before the host (user:password@host) or in the environment";
            return false;
        }
        if (address.engine == Engine::Mysql && key != "socket" && key != "ssl-mode" && key != "ssl-ca" &&
            key != "ssl-cert" && key != "ssl-key") {
            error = "mysql:// knows the parameters socket, ssl-mode, ssl-ca, ssl-cert and ssl-key, not " + key;
            return false;
        }
        if (address.engine == Engine::Mysql && key == "ssl-mode" && value != "disabled" && value != "required" &&
            value != "verify-ca" && value != "verify-identity") {
            error = "mysql:// ssl-mode is disabled, required, verify-ca or verify-identity, not " + value;
            return false;
        }
        if (address.engine == Engine::Mysql && key != "ssl-mode" && key.compare(0, 4, "ssl-") == 0 && value.empty()) {
            error = "mysql:// " + key + " names no file";
            return false;
        }
        address.parameters.emplace_back(key, value);
    }
    if (address.dbname.empty()) {
        error = "the database address names no database (…/dbname)";
        return false;
    }
    return true;
}

std::string Redact(const std::string& text, const std::string& secret)
{
    if (secret.empty())
        return text;
    std::string out = text;
    for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3))
        out.replace(at, secret.size(), "***");
    return out;
}

bool IsLookupValue(const std::string& name)
{
    return name == "code" || name == "device" || name == "type" || name == "name";
}

bool RewritePlaceholders(const std::string& sql, PlaceholderStyle style, BoundQuery& out, std::string& error,
                         const std::vector<std::string>& extra)
{
    out = BoundQuery();
    const bool backslashes = style == PlaceholderStyle::Question;  // MariaDB's strings know \' by default
    const size_t n = sql.size();
    size_t i = 0;
    // Copies a quoted part (string or identifier) whole.
    auto skipQuoted = [&](char quote, bool escapes) {
        out.sql += sql[i++];
        while (i < n) {
            const char c = sql[i];
            out.sql += c;
            ++i;
            if (escapes && c == '\\' && i < n) {
                out.sql += sql[i++];
            } else if (c == quote) {
                if (i < n && sql[i] == quote) {  // '' inside a string
                    out.sql += sql[i++];
                    continue;
                }
                return;
            }
        }
    };
    while (i < n) {
        const char c = sql[i];
        if (c == '\'') {
            const bool escapeString = style == PlaceholderStyle::Dollar && i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') &&
                                      (i < 2 || !IsNameChar(sql[i - 2]));
            skipQuoted('\'', backslashes || escapeString);
        } else if (c == '"') {
            skipQuoted('"', backslashes);
        } else if (c == '`' && style != PlaceholderStyle::Dollar) {
            skipQuoted('`', false);
        } else if ((c == '-' && i + 1 < n && sql[i + 1] == '-') || (c == '#' && style == PlaceholderStyle::Question)) {
            const auto end = sql.find('\n', i);
            const size_t stop = end == std::string::npos ? n : end;
            out.sql.append(sql, i, stop - i);
            i = stop;
        } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
            const auto end = sql.find("*/", i + 2);
            const size_t stop = end == std::string::npos ? n : end + 2;
            out.sql.append(sql, i, stop - i);
            i = stop;
        } else if (c == '$' && style == PlaceholderStyle::Dollar) {
            // A $1 of the query's own, or $tag$ ... $tag$ quoting.
            if (i + 1 < n && std::isdigit(static_cast<unsigned char>(sql[i + 1]))) {
                error = "the query has a $" + std::string(1, sql[i + 1]) + " of its own; name the values :code, :device, :type and :name";
                return false;
            }
            size_t tagEnd = i + 1;
            while (tagEnd < n && IsNameChar(sql[tagEnd]))
                ++tagEnd;
            if (tagEnd < n && sql[tagEnd] == '$') {
                const std::string tag = sql.substr(i, tagEnd - i + 1);
                const auto end = sql.find(tag, tagEnd + 1);
                const size_t stop = end == std::string::npos ? n : end + tag.size();
                out.sql.append(sql, i, stop - i);
                i = stop;
            } else {
                out.sql += sql[i++];
            }
        } else if (c == '?' && style != PlaceholderStyle::Dollar) {
            error = "the query has a ? of its own; name the values :code, :device, :type and :name";
            return false;
        } else if (c == ':' && i + 1 < n && sql[i + 1] == ':') {
            out.sql += "::";  // a PostgreSQL cast
            i += 2;
        } else if (c == ':' && i + 1 < n && IsNameStart(sql[i + 1]) && (i == 0 || !IsNameChar(sql[i - 1]))) {
            size_t end = i + 1;
            while (end < n && IsNameChar(sql[end]))
                ++end;
            const std::string name = sql.substr(i + 1, end - i - 1);
            if (!IsLookupValue(name) && std::find(extra.begin(), extra.end(), name) == extra.end()) {
                error = "the query names :" + name + "; it may use :code, :device, :type and :name" +
                        (extra.empty() ? std::string() : ", and the values given with --set");
                return false;
            }
            if (style == PlaceholderStyle::Question) {
                out.names.push_back(name);
                out.sql += '?';
            } else {
                size_t number = 0;
                while (number < out.names.size() && out.names[number] != name)
                    ++number;
                if (number == out.names.size())
                    out.names.push_back(name);
                out.sql += (style == PlaceholderStyle::Dollar ? "$" : "?") + std::to_string(number + 1);
            }
            i = end;
        } else {
            out.sql += c;
            ++i;
        }
    }
    return true;
}

bool DisplayTemplate::Parse(const std::string& text, std::string& error)
{
    pieces.clear();
    std::string bytes;
    auto flush = [&] {
        if (!bytes.empty())
            pieces.push_back(Piece{bytes, false, -1});
        bytes.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            const char next = text[i + 1];
            const char* const known = "nrt\\";
            if (std::strchr(known, next)) {
                bytes += next == 'n' ? '\n' : next == 'r' ? '\r' : next == 't' ? '\t' : '\\';
                ++i;
                continue;
            }
            bytes += c;
        } else if (text.compare(i, 5, "<ESC>") == 0) {
            bytes += '\x1b';
            i += 4;
        } else if ((c == '{' || c == '}') && i + 1 < text.size() && text[i + 1] == c) {
            bytes += c;
            ++i;
        } else if (c == '{') {
            const auto close = text.find('}', i);
            if (close == std::string::npos) {
                error = "a '{' without its '}' (write {{ for a brace)";
                return false;
            }
            const std::string inside = text.substr(i + 1, close - i - 1);
            const auto colon = inside.find(':');
            Piece piece{Trim(inside.substr(0, colon)), true, -1};
            if (piece.text.empty()) {
                error = "an empty {} (write {{ for a brace)";
                return false;
            }
            if (colon != std::string::npos) {
                const std::string format = inside.substr(colon + 1);
                if (format.size() < 3 || format[0] != '.' || format.back() != 'f' ||
                    format.find_first_not_of("0123456789", 1) != format.size() - 1 || format.size() > 4) {
                    error = "{" + inside + "}: the number format must be .Nf, as in {price:.2f}";
                    return false;
                }
                piece.decimals = std::atoi(format.c_str() + 1);
            }
            flush();
            pieces.push_back(piece);
            i = close;
        } else if (c == '}') {
            error = "a '}' without its '{' (write }} for a brace)";
            return false;
        } else {
            bytes += c;
        }
    }
    flush();
    return true;
}

bool DisplayTemplate::Render(const std::function<const std::string*(const std::string&)>& value, std::string& out,
                             std::string& missing) const
{
    out.clear();
    for (const Piece& piece : pieces) {
        if (!piece.isValue) {
            out += piece.text;
            continue;
        }
        const std::string* found = value(piece.text);
        if (!found) {
            missing = piece.text;
            return false;
        }
        if (piece.decimals < 0 || !FormatDecimal(*found, piece.decimals, out))
            out += *found;
    }
    return true;
}

std::vector<std::string> DisplayTemplate::Names() const
{
    std::vector<std::string> names;
    for (const Piece& piece : pieces)
        if (piece.isValue)
            names.push_back(piece.text);
    return names;
}

bool FormatDecimal(const std::string& text, int decimals, std::string& out)
{
    // [blanks][sign]digits[.digits][e[sign]digits][blanks], worked on as digits so that
    // 0.125 rounds to 0.13 whatever a double would make of it.
    const std::string number = Trim(text);
    size_t i = 0;
    bool negative = false;
    if (i < number.size() && (number[i] == '-' || number[i] == '+'))
        negative = number[i++] == '-';
    std::string digits;
    long point = 0;  // digits before the decimal point
    bool any = false;
    while (i < number.size() && std::isdigit(static_cast<unsigned char>(number[i]))) {
        digits += number[i++];
        ++point;
        any = true;
    }
    if (i < number.size() && number[i] == '.') {
        ++i;
        while (i < number.size() && std::isdigit(static_cast<unsigned char>(number[i]))) {
            digits += number[i++];
            any = true;
        }
    }
    if (!any)
        return false;
    if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
        ++i;
        char* end = nullptr;
        const long exponent = std::strtol(number.c_str() + i, &end, 10);
        if (end == number.c_str() + i || exponent > 400 || exponent < -400)
            return false;
        i = static_cast<size_t>(end - number.c_str());
        point += exponent;
    }
    if (i != number.size())
        return false;
    // digits with the point at 'point': pad so that it lies inside, keeping decimals+1 places after it.
    if (point < 1) {
        digits.insert(0, static_cast<size_t>(1 - point), '0');
        point = 1;
    }
    const size_t keep = static_cast<size_t>(point) + static_cast<size_t>(decimals);
    if (digits.size() < keep + 1)
        digits.append(keep + 1 - digits.size(), '0');
    const bool up = digits[keep] >= '5';
    digits.resize(keep);
    if (up) {
        size_t at = keep;
        while (at > 0 && digits[at - 1] == '9')
            digits[--at] = '0';
        if (at == 0) {
            digits.insert(0, 1, '1');
            ++point;
        } else {
            ++digits[at - 1];
        }
    }
    std::string whole = digits.substr(0, static_cast<size_t>(point));
    const auto lead = whole.find_first_not_of('0');
    whole = lead == std::string::npos ? "0" : whole.substr(lead);
    std::string result = whole;
    if (decimals > 0)
        result += "." + digits.substr(static_cast<size_t>(point));
    if (negative && result.find_first_not_of("0.") != std::string::npos)
        result.insert(0, 1, '-');
    out += result;
    return true;
}

bool NormalisePrice(const std::string& text, char separator, std::string& out)
{
    std::string price = Trim(text);
    if (separator != ',' && std::count(price.begin(), price.end(), ',') == 1 && price.find('.') == std::string::npos)
        price[price.find(',')] = '.';
    size_t i = price.size() && (price[0] == '-' || price[0] == '+') ? 1 : 0;
    size_t digits = 0, points = 0;
    for (; i < price.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(price[i])))
            ++digits;
        else if (price[i] == '.')
            ++points;
        else
            return false;
    }
    if (digits == 0 || points > 1)
        return false;
    out = price;
    return true;
}

namespace {

struct CsvState {
    const std::function<void(std::vector<std::string>&, size_t)>* row;
    std::vector<std::string> fields;
    size_t rowLine = 0;  // the line the row being read began on
};

void OnField(void* bytes, size_t size, void* data)
{
    static_cast<CsvState*>(data)->fields.emplace_back(static_cast<const char*>(bytes), size);
}

void OnRow(int, void* data)
{
    auto& state = *static_cast<CsvState*>(data);
    (*state.row)(state.fields, state.rowLine);
    state.fields.clear();
}

}  // namespace

bool ReadCsv(std::istream& in, char separator, const std::function<void(std::vector<std::string>& fields, size_t line)>& row,
             const std::function<void(size_t line)>& overlong, std::string& error, size_t maxField)
{
    csv_parser parser;
    const auto begin = [&] {
        if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI | CSV_APPEND_NULL) != 0)
            return false;
        csv_set_delim(&parser, static_cast<unsigned char>(separator));
        return true;
    };
    if (!begin()) {
        error = "out of memory";
        return false;
    }
    CsvState state{&row, {}, 0};
    size_t line = 1;        // the line being fed
    bool fine = true;
    bool skipping = false;  // the rest of an overlong row goes, up to its end outside quotes
    bool quoted = false;    // (while skipping) inside a quoted field
    bool afterCr = false;   // the last byte fed was a CR: a LF after it ends no other line
    std::vector<char> chunk(65536);
    while (fine && in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const size_t got = static_cast<size_t>(in.gcount());
        // Fed in pieces that end at line ends (or at 4 KiB of a long line):
        // a row ends only at the end of a piece, so the next piece begins
        // the next row and knows its line. CR LF, LF and CR each end a line.
        for (size_t from = 0; from < got && fine;) {
            size_t stop = from;
            while (stop < got && stop - from < 4096 && chunk[stop] != '\n' && chunk[stop] != '\r')
                ++stop;
            if (stop < got && (chunk[stop] == '\n' || chunk[stop] == '\r'))
                ++stop;  // the line end goes with its line
            const char* piece = chunk.data() + from;
            const size_t size = stop - from;
            if (skipping) {
                for (size_t i = 0; i < size && skipping; ++i) {
                    if (piece[i] == '"')
                        quoted = !quoted;
                    else if (!quoted && (piece[i] == '\n' || piece[i] == '\r'))
                        skipping = false;
                }
            } else {
                if (state.fields.empty() && parser.entry_pos == 0 && parser.pstate == 0)
                    state.rowLine = line;
                fine = csv_parse(&parser, piece, size, OnField, OnRow, &state) == size;
                if (fine && parser.entry_pos > maxField) {
                    // A field beyond the bound: its row is rejected, the rest of it skipped.
                    overlong(state.rowLine);
                    quoted = parser.quoted != 0;
                    csv_free(&parser);
                    if (!begin()) {
                        error = "out of memory";
                        return false;
                    }
                    state.fields.clear();
                    skipping = true;
                }
            }
            for (size_t i = 0; i < size && fine; ++i) {
                if (piece[i] == '\r' || (piece[i] == '\n' && !afterCr))
                    ++line;
                afterCr = piece[i] == '\r';
            }
            from = stop;
        }
    }
    if (fine && in.bad()) {
        error = "cannot read the file";
        fine = false;
    } else if (fine && csv_fini(&parser, OnField, OnRow, &state) != 0) {
        error = "a quoted field that begins near line " + std::to_string(state.rowLine) + " is never closed";
        fine = false;
    } else if (!fine && csv_error(&parser) == CSV_EPARSE) {
        error = "line " + std::to_string(line) +
                ": a quote out of place (a field with quotes in it is quoted whole, its quotes doubled)";
    } else if (!fine) {
        error = std::string("cannot read the file: ") + csv_strerror(csv_error(&parser));
    }
    csv_free(&parser);
    return fine;
}

bool ReadCsv(const std::string& text, char separator,
             const std::function<void(std::vector<std::string>& fields, size_t line)>& row, std::string& error)
{
    std::istringstream in(text);
    return ReadCsv(in, separator, row, [](size_t) {}, error, std::string::npos);
}

bool LooksLikeCsvHeader(const std::vector<std::string>& fields, char separator)
{
    if (fields.size() < 3)
        return false;
    std::string number;
    const auto hasDigit = [](const std::string& text) {
        return std::any_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    };
    const std::string code = Trim(fields[0]);
    const bool numericCode = !code.empty() && code.find_first_not_of("0123456789") == std::string::npos;
    return !NormalisePrice(fields[2], separator, number) && !hasDigit(fields[2]) && !numericCode;
}

bool CheckCsvRow(const std::vector<std::string>& fields, char separator, CsvItem& item, std::string& problem)
{
    size_t used = fields.size();
    while (used > 3 && Trim(fields[used - 1]).empty())  // a spreadsheet's empty columns on the right
        --used;
    if (used != 3) {
        problem = std::to_string(fields.size()) + " fields where code, description and price are expected";
        return false;
    }
    item.code = Trim(fields[0]);
    item.description = Trim(fields[1]);
    if (item.code.empty()) {
        problem = "the code is empty";
        return false;
    }
    if (!NormalisePrice(fields[2], separator, item.price)) {
        problem = "the price \"" + Trim(fields[2]) + "\" is not a number";
        return false;
    }
    return true;
}
