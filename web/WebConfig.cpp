#include "web/WebConfig.h"

#include "base/RegularFile.h"

#include <crypt.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

// A node of the file: a scalar, or a mapping of keys in their order.
struct Node {
    bool mapping = false;
    std::string scalar;
    std::vector<std::pair<std::string, Node>> keys;
    int line = 0;
};

struct Line {
    int number;
    size_t indent;
    std::string text;  // without the indentation and the comment
};

std::string Trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The line without its comment: a # at the start or after a blank, outside quotes.
std::string WithoutComment(const std::string& text)
{
    char quote = 0;
    for (size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (quote) {
            if (c == '\\' && quote == '"')
                ++at;
            else if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '#' && (at == 0 || text[at - 1] == ' ' || text[at - 1] == '\t')) {
            return text.substr(0, at);
        }
    }
    return text;
}

class Parser {
public:
    Parser(const std::string& source, const std::string& label) : name(label)
    {
        std::istringstream in(source);
        std::string raw;
        int number = 0;
        while (std::getline(in, raw)) {
            ++number;
            if (!raw.empty() && raw.back() == '\r')
                raw.pop_back();
            if (number == 1 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0)
                raw.erase(0, 3);
            const std::string text = WithoutComment(raw);
            if (Trimmed(text).empty() || Trimmed(text) == "---")
                continue;
            const size_t indent = text.find_first_not_of(' ');
            if (text[indent] == '\t') {
                Fail(number, "a tab in the indentation (YAML indents with spaces)");
                return;
            }
            lines.push_back({number, indent, Trimmed(text)});
        }
    }

    bool Parse(Node& root, std::string& why)
    {
        root.mapping = true;
        if (error.empty() && !lines.empty())
            Mapping(root, lines.front().indent, 1);
        if (error.empty() && next < lines.size())
            Fail(lines[next].number, "indented less than the keys before it");
        why = error;
        return error.empty();
    }

private:
    void Fail(int line, const std::string& why)
    {
        if (error.empty())
            error = name + " line " + std::to_string(line) + ": " + why;
    }

    // Keys at exactly this indentation, each a scalar or a deeper mapping
    // (depth: this mapping's, the file's top one is 1).
    void Mapping(Node& node, size_t indent, int depth)
    {
        if (depth > maxWebConfigDepth && next < lines.size()) {
            Fail(lines[next].number, "nested deeper than " + std::to_string(maxWebConfigDepth) +
                                         " levels (the deepest key of this file is at 3)");
            return;
        }
        while (error.empty() && next < lines.size() && lines[next].indent == indent) {
            const Line& line = lines[next++];
            if (line.text[0] == '-') {
                Fail(line.number, "a list, where no key of this file takes one");
                return;
            }
            std::string key;
            size_t colon = std::string::npos;
            if (line.text[0] == '"' || line.text[0] == '\'') {
                size_t end = 0;
                if (!Quoted(line.text, 0, key, end, line.number))
                    return;
                colon = line.text.find_first_not_of(' ', end);
                if (colon == std::string::npos || line.text[colon] != ':')
                    colon = std::string::npos;
            } else {
                for (size_t at = 0; at < line.text.size(); ++at)
                    if (line.text[at] == ':' && (at + 1 == line.text.size() || line.text[at + 1] == ' ')) {
                        colon = at;
                        break;
                    }
                if (colon != std::string::npos)
                    key = Trimmed(line.text.substr(0, colon));
            }
            if (colon == std::string::npos || key.empty()) {
                Fail(line.number, "expected \"key: value\"");
                return;
            }
            for (const auto& known : node.keys)
                if (known.first == key) {
                    Fail(line.number, "\"" + key + "\" given twice");
                    return;
                }
            Node value;
            value.line = line.number;
            const std::string rest = Trimmed(line.text.substr(colon + 1));
            if (rest.empty()) {
                value.mapping = true;
                if (next < lines.size() && lines[next].indent > indent)
                    Mapping(value, lines[next].indent, depth + 1);
            } else if (!Scalar(rest, value.scalar, line.number)) {
                return;
            }
            node.keys.emplace_back(key, value);
        }
        if (error.empty() && next < lines.size() && lines[next].indent > indent)
            Fail(lines[next].number, "indented more than the key before it, which has a value");
    }

    bool Scalar(const std::string& text, std::string& value, int line)
    {
        if (text[0] == '"' || text[0] == '\'') {
            size_t end = 0;
            if (!Quoted(text, 0, value, end, line))
                return false;
            if (end != text.size()) {
                Fail(line, "something after the closing quote");
                return false;
            }
            return true;
        }
        // A flow list or mapping ([a, b], {a: b}) stays text: no key this file
        // supports takes one, and the key's own check says so.
        if (text[0] == '&' || text[0] == '*' || text[0] == '|' || text[0] == '>' || text[0] == '!') {
            Fail(line, "a value in a YAML form this file does not use (write it plain or in quotes)");
            return false;
        }
        value = text;
        return true;
    }

    bool Quoted(const std::string& text, size_t from, std::string& value, size_t& end, int line)
    {
        const char quote = text[from];
        value.clear();
        for (size_t at = from + 1; at < text.size(); ++at) {
            const char c = text[at];
            if (quote == '\'' && c == '\'') {
                if (at + 1 < text.size() && text[at + 1] == '\'') {
                    value += '\'';
                    ++at;
                    continue;
                }
                end = at + 1;
                return true;
            }
            if (quote == '"' && c == '"') {
                end = at + 1;
                return true;
            }
            if (quote == '"' && c == '\\' && at + 1 < text.size()) {
                const char escaped = text[++at];
                if (escaped == '"' || escaped == '\\' || escaped == '/')
                    value += escaped;
                else if (escaped == 't')
                    value += '\t';
                else {
                    Fail(line, std::string("an escape this file does not take: \\") + escaped);
                    return false;
                }
                continue;
            }
            value += c;
        }
        Fail(line, "a quote that is not closed");
        return false;
    }

    std::string name;
    std::vector<Line> lines;
    size_t next = 0;
    std::string error;
};

bool Fail(const std::string& name, const Node& at, const std::string& why, std::string& error)
{
    error = name + " line " + std::to_string(at.line) + ": " + why;
    return false;
}

bool Readable(const std::string& path)
{
    std::string bytes, why;
    return ReadRegularFile(path, maxCertificateFileBytes, bytes, why);
}

// A path of the file, from the file's folder when it is relative.
std::string FromFolder(const std::string& folder, const std::string& path)
{
    if (path.empty() || path[0] == '/' || folder.empty())
        return path;
    return folder + "/" + path;
}

int TlsVersion(const std::string& name)
{
    if (name == "TLS10")
        return 0x0301;
    if (name == "TLS11")
        return 0x0302;
    if (name == "TLS12")
        return 0x0303;
    if (name == "TLS13")
        return 0x0304;
    return -1;
}

// The headers an exporter's web configuration may set.
const char* const settableHeaders[] = {"Strict-Transport-Security", "X-Content-Type-Options", "X-Frame-Options",
                                       "X-XSS-Protection", "Content-Security-Policy"};

bool Tls(const std::string& name, const std::string& folder, const Node& node, WebConfig& config, std::string& error)
{
    if (!node.mapping)
        return Fail(name, node, "tls_server_config holds keys, not a value", error);
    config.tls = true;
    for (const auto& entry : node.keys) {
        const std::string& key = entry.first;
        const Node& value = entry.second;
        if (value.mapping)
            return Fail(name, value, "tls_server_config." + key + " takes a value", error);
        if (key == "cert_file")
            config.certFile = FromFolder(folder, value.scalar);
        else if (key == "key_file")
            config.keyFile = FromFolder(folder, value.scalar);
        else if (key == "client_ca_file")
            config.clientCaFile = FromFolder(folder, value.scalar);
        else if (key == "client_auth_type") {
            static const char* const types[] = {"NoClientCert", "RequestClientCert", "RequireAnyClientCert",
                                                "VerifyClientCertIfGiven", "RequireAndVerifyClientCert"};
            if (std::find(std::begin(types), std::end(types), value.scalar) == std::end(types))
                return Fail(name, value,
                            "client_auth_type \"" + value.scalar +
                                "\" is none of NoClientCert, RequestClientCert, RequireAnyClientCert, "
                                "VerifyClientCertIfGiven, RequireAndVerifyClientCert",
                            error);
            config.clientAuthType = value.scalar;
        } else if (key == "min_version" || key == "max_version") {
            const int version = TlsVersion(value.scalar);
            if (version < 0)
                return Fail(name, value, key + " \"" + value.scalar + "\" is none of TLS10, TLS11, TLS12, TLS13", error);
            (key == "min_version" ? config.minVersion : config.maxVersion) = version;
        } else if (key == "cipher_suites" || key == "curve_preferences" || key == "prefer_server_cipher_suites" ||
                   key == "client_allowed_sans" || key == "cert" || key == "key") {
            return Fail(name, value,
                        "tls_server_config." + key +
                            " is not supported here (the ciphers and curves are OpenSSL's defaults for the versions "
                            "allowed; the certificate and key come from cert_file and key_file)",
                        error);
        } else {
            return Fail(name, value, "unknown key tls_server_config." + key, error);
        }
    }
    if (config.certFile.empty() || config.keyFile.empty())
        return Fail(name, node, "tls_server_config needs both cert_file and key_file", error);
    for (const std::string* file : {&config.certFile, &config.keyFile})
        if (!Readable(*file))
            return Fail(name, node, "cannot read " + *file, error);
    const bool verifies = config.clientAuthType == "VerifyClientCertIfGiven" ||
                          config.clientAuthType == "RequireAndVerifyClientCert";
    if (verifies && config.clientCaFile.empty())
        return Fail(name, node, "client_auth_type " + config.clientAuthType + " needs client_ca_file", error);
    if (!verifies && !config.clientCaFile.empty())
        return Fail(name, node,
                    "client_ca_file is only used with client_auth_type VerifyClientCertIfGiven or "
                    "RequireAndVerifyClientCert",
                    error);
    if (!config.clientCaFile.empty() && !Readable(config.clientCaFile))
        return Fail(name, node, "cannot read " + config.clientCaFile, error);
    if (config.maxVersion && config.maxVersion < config.minVersion)
        return Fail(name, node, "max_version is older than min_version", error);
    return true;
}

bool Http(const std::string& name, const Node& node, WebConfig& config, std::string& error)
{
    if (!node.mapping)
        return Fail(name, node, "http_server_config holds keys, not a value", error);
    for (const auto& entry : node.keys) {
        const Node& value = entry.second;
        if (entry.first == "http2") {
            if (value.mapping || (value.scalar != "true" && value.scalar != "false"))
                return Fail(name, value, "http2 is true or false", error);
            // HTTP/2 comes with TLS in the exporters; this listener speaks HTTP/1.1 either way.
        } else if (entry.first == "headers") {
            if (!value.mapping)
                return Fail(name, value, "headers holds header names and their values", error);
            for (const auto& header : value.keys) {
                const auto known = std::find_if(std::begin(settableHeaders), std::end(settableHeaders),
                                                [&](const char* one) {
                                                    std::string a = one, b = header.first;
                                                    for (char& c : a)
                                                        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                                                    for (char& c : b)
                                                        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                                                    return a == b;
                                                });
                if (known == std::end(settableHeaders))
                    return Fail(name, header.second,
                                "the header " + header.first +
                                    " cannot be set here (Strict-Transport-Security, X-Content-Type-Options, "
                                    "X-Frame-Options, X-XSS-Protection and Content-Security-Policy can)",
                                error);
                if (header.second.mapping)
                    return Fail(name, header.second, "the header " + header.first + " takes a value", error);
                for (const char c : header.second.scalar)
                    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                        return Fail(name, header.second, "a control character in the header " + header.first, error);
                config.headers.emplace_back(*known, header.second.scalar);
            }
        } else {
            return Fail(name, value, "unknown key http_server_config." + entry.first, error);
        }
    }
    return true;
}

bool Users(const std::string& name, const Node& node, WebConfig& config, std::string& error)
{
    if (!node.mapping)
        return Fail(name, node, "basic_auth_users holds user names and their bcrypt hashes", error);
    for (const auto& entry : node.keys) {
        const std::string& user = entry.first;
        const std::string& hash = entry.second.scalar;
        if (user.find(':') != std::string::npos)
            return Fail(name, entry.second, "a user name with a colon cannot log in by basic authentication", error);
        // bcrypt only ($2a$, $2b$, $2y$), as the exporters take; a hash crypt does not know is refused here
        // rather than failing every login.
        const bool bcrypt = hash.size() == 60 && hash.compare(0, 1, "$") == 0 && hash[1] == '2' &&
                            (hash[2] == 'a' || hash[2] == 'b' || hash[2] == 'y') && hash[3] == '$';
        if (entry.second.mapping || !bcrypt || crypt_checksalt(hash.c_str()) != CRYPT_SALT_OK)
            return Fail(name, entry.second,
                        "the password of " + user + " is not a bcrypt hash (make one with: htpasswd -nBC 10 " + user +
                            ")",
                        error);
        config.users[user] = hash;
    }
    return true;
}

}  // namespace

bool ParseWebConfig(const std::string& text, const std::string& name, WebConfig& config, std::string& error)
{
    WebConfig parsed;
    if (text.size() > maxWebConfigBytes) {
        error = name + ": larger than " + std::to_string(maxWebConfigBytes >> 10) + " KiB";
        return false;
    }
    Node root;
    Parser parser(text, name);
    if (!parser.Parse(root, error))
        return false;
    const size_t slash = name.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : name.substr(0, slash);
    for (const auto& entry : root.keys) {
        bool taken = true;
        if (entry.first == "tls_server_config")
            taken = Tls(name, folder, entry.second, parsed, error);
        else if (entry.first == "http_server_config")
            taken = Http(name, entry.second, parsed, error);
        else if (entry.first == "basic_auth_users")
            taken = Users(name, entry.second, parsed, error);
        else
            taken = Fail(name, entry.second, "unknown key " + entry.first, error);
        if (!taken)
            return false;
    }
    config = parsed;
    return true;
}

bool ReadWebConfig(const std::string& path, WebConfig& config, std::string& error)
{
    std::string text, why;
    if (!ReadRegularFile(path, maxWebConfigBytes, text, why)) {
        error = "cannot read " + path + ": " + why;
        return false;
    }
    return ParseWebConfig(text, path, config, error);
}

std::string WithHeaders(const std::string& answer, const std::vector<std::pair<std::string, std::string>>& headers)
{
    const size_t end = answer.find("\r\n\r\n");
    if (headers.empty() || end == std::string::npos)
        return answer;
    const auto lower = [](std::string text) {
        for (char& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    std::string head;
    size_t at = answer.find("\r\n") + 2;
    head = answer.substr(0, at);
    while (at < end + 2) {
        const size_t next = answer.find("\r\n", at);
        const std::string line = answer.substr(at, next - at);
        const std::string name = lower(line.substr(0, line.find(':')));
        const bool replaced = std::any_of(headers.begin(), headers.end(),
                                          [&](const std::pair<std::string, std::string>& header) {
                                              return lower(header.first) == name;
                                          });
        if (!replaced)
            head += line + "\r\n";
        at = next + 2;
    }
    for (const auto& header : headers)
        head += header.first + ": " + header.second + "\r\n";
    return head + answer.substr(end + 2);
}

std::string WebConfigFiles(const std::string& path, const WebConfig& config)
{
    std::string bytes;
    for (const std::string* file : {&path, &config.certFile, &config.keyFile, &config.clientCaFile}) {
        std::string text, why;
        if (!file->empty())
            ReadRegularFile(*file, maxCertificateFileBytes, text, why);
        bytes += std::to_string(text.size()) + ":" + text + ";";
    }
    return bytes;
}

std::vector<std::string> WebConfigLosses(const WebConfig& before, const WebConfig& after)
{
    const auto requires = [](const WebConfig& config) {
        return config.tls &&
               (config.clientAuthType == "RequireAnyClientCert" || config.clientAuthType == "RequireAndVerifyClientCert");
    };
    const auto verifies = [](const WebConfig& config) {
        return config.tls && (config.clientAuthType == "VerifyClientCertIfGiven" ||
                              config.clientAuthType == "RequireAndVerifyClientCert");
    };
    std::vector<std::string> losses;
    if (before.tls && !after.tls)
        losses.push_back("TLS (tls_server_config is gone)");
    if ((requires(before) && !requires(after)) || (verifies(before) && !verifies(after)))
        losses.push_back("its check of client certificates (client_auth_type " + before.clientAuthType + " becomes " +
                         (after.tls ? after.clientAuthType : std::string("none")) + ")");
    if (!before.users.empty() && after.users.empty())
        losses.push_back("its login (basic_auth_users is gone)");
    return losses;
}
