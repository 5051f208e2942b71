/*
 * Turns the file's text into a WebConfig in two stages: TreeBuilder makes a tree of Nodes from
 * yaml-cpp's events, then Tls, Http and Users each read one top-level section of that tree. A
 * mistake in the first stage is thrown and caught in ParseTree; in the second, Fail writes the
 * message and its false travels up through the callers. ParseWebConfig fills a scratch
 * configuration and hands it over once the whole file has been accepted, so a failed parse leaves
 * the caller's as it was. The functions after it work on finished configurations: one sets the
 * headers on an answer, two serve a reload.
 */
#include "web/WebConfig.h"

#include "base/RegularFile.h"

#include <crypt.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

// A node of the file: a scalar, a mapping of keys in their order, or a list
// (whose items no key of this file takes, so they are not kept).
struct Node {
    // With neither flag set the node is a scalar. The section readers tell the three kinds apart
    // by these flags, since an empty scalar is also a legal value.
    bool mapping = false;
    bool list = false;
    std::string scalar;
    // A vector keeps the file's order, which the answer's headers follow later; Add sees to it
    // that no key appears twice.
    std::vector<std::pair<std::string, Node>> keys;
    int line = 0;  // its key's line; a list's own
};

// A mistake found while reading, with its line.
struct Mistake {
    int line;
    std::string why;
};

int LineOf(const YAML::Mark& mark)
{
    return mark.line + 1;
}

// Builds the file's tree from yaml-cpp's events, refusing what the exporters'
// files never hold and what would let a small file grow large in memory:
// aliases, keys that are not text, a key given twice, mappings nested deeper
// than the bound.
class TreeBuilder : public YAML::EventHandler {
public:
    // The tree is written through this reference, so top has to outlive the builder.
    explicit TreeBuilder(Node& top) : root(top) {}

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}

    void OnNull(const YAML::Mark& mark, YAML::anchor_t) override
    {
        // "key:" with nothing after it: an empty mapping, as an exporter reads it.
        Node node;
        node.mapping = true;
        // An empty basic_auth_users: thus reads as no users, while an empty cert_file: is refused
        // in Tls as a mapping where a value belongs. A null standing where a key should be carries
        // no text, so Add refuses it.
        Add(std::move(node), mark, nullptr);
    }

    void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override
    {
        // Event methods return nothing, so throwing is how a mistake stops the parser; ParseTree
        // catches it.
        throw Mistake{LineOf(mark), "an alias (*name), which this file does not use (write the value out)"};
    }

    void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t, const std::string& value) override
    {
        Node node;
        node.scalar = value;
        // The text goes along separately because a scalar may turn out to be a key. The other
        // events pass null there, which is how Add knows they cannot be one.
        Add(std::move(node), mark, &value);
    }

    void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override
    {
        Node node;
        // The list is kept as an entry without its items, so that a section reader can refuse it
        // with its line and a fitting message.
        node.list = true;
        Begin(std::move(node), mark);
    }

    // Takes off the frame Begin pushed for this list; collections end innermost first, so it is
    // the one on top.
    void OnSequenceEnd() override { open.pop_back(); }

    void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override
    {
        // Depth counts the mappings already open, hence the + 1: with a bound of 8, a mapping that
        // starts while 8 are open makes 9 and is refused before it is placed.
        if (Depth() + 1 > maxWebConfigDepth)
            throw Mistake{LineOf(mark), "nested deeper than " + std::to_string(maxWebConfigDepth) +
                                            " levels (the deepest key of this file is at 3)"};
        Node node;
        node.mapping = true;
        Begin(std::move(node), mark);
    }

    void OnMapEnd() override
    {
        open.pop_back();
    }

private:
    // One collection still open. A mapping's keys and values arrive as a flat run of events, key,
    // value, key, value, and hasKey says which of the two comes next.
    struct Frame {
        Node* node;  // nullptr: inside a list, whose items are not kept
        bool hasKey = false;
        std::string key;
        // Kept from the key's event, because its value may start on a later line.
        int keyLine = 0;
    };

    int Depth() const
    {
        int depth = 0;
        for (const Frame& frame : open)
            depth += frame.node && frame.node->mapping;
        return depth;
    }

    // Add has to run before the push, as it places the node by the frame on top, which is still
    // the parent's. The pointer it returns stays valid while the new frame is open: entries go
    // into the innermost mapping, so the parent's vector cannot grow and move its nodes until this
    // one has ended.
    void Begin(Node node, const YAML::Mark& mark)
    {
        Node* placed = Add(std::move(node), mark, nullptr);
        open.push_back(Frame{placed, false, std::string(), 0});
    }

    // Places a node where the document stands: the file's top, a key of the
    // mapping open (a scalar only), or that key's value. Returns where it went.
    Node* Add(Node node, const YAML::Mark& mark, const std::string* text)
    {
        if (open.empty()) {
            // The frames are all closed again between documents, so a node that finds none open
            // after the first root belongs to a second document.
            if (seenRoot)
                throw Mistake{LineOf(mark), "more than one document"};
            seenRoot = true;
            if (node.list)
                throw Mistake{LineOf(mark), "a list, where no key of this file takes one"};
            if (!node.mapping)
                throw Mistake{LineOf(mark), "expected \"key: value\""};
            node.line = LineOf(mark);
            root = std::move(node);
            return &root;
        }
        Frame& frame = open.back();
        // A collection inside a list gets this null as its own frame's node, so whatever it holds
        // is dropped by the same test.
        if (!frame.node || frame.node->list)
            return nullptr;
        if (!frame.hasKey) {
            if (!text)
                throw Mistake{LineOf(mark), "a key that is not plain text"};
            for (const auto& known : frame.node->keys)
                if (known.first == *text)
                    throw Mistake{LineOf(mark), "\"" + *text + "\" given twice"};
            frame.hasKey = true;
            frame.key = *text;
            frame.keyLine = LineOf(mark);
            // Nothing is placed for a key until its value comes. OnScalar ignores the result, and
            // Begin never gets here, since it passes no text and a key without text has thrown
            // above.
            return nullptr;
        }
        frame.hasKey = false;
        node.line = node.list ? LineOf(mark) : frame.keyLine;
        frame.node->keys.emplace_back(frame.key, std::move(node));
        return &frame.node->keys.back().second;
    }

    Node& root;
    std::vector<Frame> open;
    bool seenRoot = false;
};

// YAML indents with spaces; a tab there is the one mistake worth naming
// before the parser's own words.
bool TabIndented(const std::string& text, int& line)
{
    std::istringstream in(text);
    std::string raw;
    for (line = 1; std::getline(in, raw); ++line) {
        const size_t first = raw.find_first_not_of(' ');
        // Looks at the first character that is not a space, so a tab later in the line, after a
        // key for instance, does not count.
        if (first == std::string::npos || raw[first] != '\t')
            continue;
        // Lines that hold nothing but blanks, or a comment after them, may contain tabs. On a true
        // result line is left at the offending line, counted from 1, for the caller's message.
        const size_t content = raw.find_first_not_of(" \t\r");
        if (content != std::string::npos && raw[content] != '#')
            return true;
    }
    return false;
}

// The file's tree; false with "NAME line N: why".
bool ParseTree(const std::string& text, const std::string& name, Node& root, std::string& error)
{
    int line = 0;
    if (TabIndented(text, line)) {
        error = name + " line " + std::to_string(line) + ": a tab in the indentation (YAML indents with spaces)";
        return false;
    }
    root = Node();
    // A text without a document sends no node, so root stays this empty mapping and the
    // configuration keeps its defaults.
    root.mapping = true;
    std::istringstream in(text);
    TreeBuilder builder(root);
    try {
        YAML::Parser parser(in);
        // Goes on after the first document so that a second one reaches Add and is refused, rather
        // than being left unread.
        while (parser.HandleNextDocument(builder)) {
        }
    } catch (const Mistake& mistake) {
        error = name + " line " + std::to_string(mistake.line) + ": " + mistake.why;
        return false;
    } catch (const YAML::Exception& problem) {
        error = name + " line " + std::to_string(LineOf(problem.mark)) + ": " + problem.msg;
        return false;
    }
    return true;
}

// Returns false in every case, so that a check can report and leave in one return statement.
bool Fail(const std::string& name, const Node& at, const std::string& why, std::string& error)
{
    error = name + " line " + std::to_string(at.line) + ": " + why;
    return false;
}

// Tries the read itself, with the bound for certificate files, and throws the bytes away; whether
// they form a usable certificate or key is not looked at.
bool Readable(const std::string& path)
{
    std::string bytes, why;
    return ReadRegularFile(path, maxCertificateFileBytes, bytes, why);
}

// A path of the file, from the file's folder when it is relative.
std::string FromFolder(const std::string& folder, const std::string& path)
{
    // An empty path stays empty, so that the later checks still see it as not given. With the
    // folder /etc/web, tls/cert.pem becomes /etc/web/tls/cert.pem.
    if (path.empty() || path[0] == '/' || folder.empty())
        return path;
    return folder + "/" + path;
}

// Gives the version numbers TLS itself uses. They rise with the version, so Tls can compare them
// as integers, and -1 stays apart from the 0 that means no maximum.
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

// Takes the keys one by one first and checks them against each other after the loop, so their
// order in the file does not matter.
bool Tls(const std::string& name, const std::string& folder, const Node& node, WebConfig& config, std::string& error)
{
    if (!node.mapping)
        return Fail(name, node, "tls_server_config holds keys, not a value", error);
    config.tls = true;
    for (const auto& entry : node.keys) {
        const std::string& key = entry.first;
        const Node& value = entry.second;
        // Comes before the checks of the value's kind: a cipher_suites list should get this
        // explanation, not the general message about lists.
        if (key == "cipher_suites" || key == "curve_preferences" || key == "prefer_server_cipher_suites" ||
            key == "client_allowed_sans" || key == "cert" || key == "key")
            return Fail(name, value,
                        "tls_server_config." + key +
                            " is not supported here (the ciphers and curves are OpenSSL's defaults for the versions "
                            "allowed; the certificate and key come from cert_file and key_file)",
                        error);
        if (value.list)
            return Fail(name, value, "a list, where no key of this file takes one", error);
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
        } else {
            return Fail(name, value, "unknown key tls_server_config." + key, error);
        }
    }
    if (config.certFile.empty() || config.keyFile.empty())
        return Fail(name, node, "tls_server_config needs both cert_file and key_file", error);
    // Done while parsing, so a missing file fails the whole configuration. The message carries the
    // line of tls_server_config, not that of the file's own key.
    for (const std::string* file : {&config.certFile, &config.keyFile})
        if (!Readable(*file))
            return Fail(name, node, "cannot read " + *file, error);
    // The two types that check a certificate against a CA. RequireAnyClientCert asks for one but
    // verifies nothing, so it needs no CA and is refused one below.
    const bool verifies = config.clientAuthType == "VerifyClientCertIfGiven" ||
                          config.clientAuthType == "RequireAndVerifyClientCert";
    if (verifies && config.clientCaFile.empty())
        return Fail(name, node, "client_auth_type " + config.clientAuthType + " needs client_ca_file", error);
    // A CA that would verify nothing is a mistake here, so that nobody takes client certificates
    // for checked when they are not.
    if (!verifies && !config.clientCaFile.empty())
        return Fail(name, node,
                    "client_ca_file is only used with client_auth_type VerifyClientCertIfGiven or "
                    "RequireAndVerifyClientCert",
                    error);
    if (!config.clientCaFile.empty() && !Readable(config.clientCaFile))
        return Fail(name, node, "cannot read " + config.clientCaFile, error);
    // A maximum of 0 is none and passes. The minimum's default counts too: max_version TLS11 alone
    // compares 0x0302 with 0x0303 and is refused until min_version is lowered as well.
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
            // The value is checked but not stored.
            if (value.mapping || value.list || (value.scalar != "true" && value.scalar != "false"))
                return Fail(name, value, "http2 is true or false", error);
            // HTTP/2 comes with TLS in the exporters; this listener speaks HTTP/1.1 either way.
        } else if (entry.first == "headers") {
            if (!value.mapping)
                return Fail(name, value, "headers holds header names and their values", error);
            for (const auto& header : value.keys) {
                // Names are compared in lower case, as HTTP header names ignore case.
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
                if (header.second.mapping || header.second.list)
                    return Fail(name, header.second, "the header " + header.first + " takes a value", error);
                // CR and LF are among these: in a value they would end the header's line and let
                // the rest pass as further headers or as the body. The cast keeps bytes from 0x80
                // up from being negative and so refused.
                for (const char c : header.second.scalar)
                    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                        return Fail(name, header.second, "a control character in the header " + header.first, error);
                // Stores the table's spelling, not the file's: x-frame-options goes out as
                // X-Frame-Options.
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
        // Basic authentication sends user:password and the first colon ends the name, so such a
        // user could never match.
        if (user.find(':') != std::string::npos)
            return Fail(name, entry.second, "a user name with a colon cannot log in by basic authentication", error);
        // bcrypt only ($2a$, $2b$, $2y$), as the exporters take; a hash crypt does not know is refused here
        // rather than failing every login.
        const bool bcrypt = hash.size() == 60 && hash.compare(0, 1, "$") == 0 && hash[1] == '2' &&
                            (hash[2] == 'a' || hash[2] == 'b' || hash[2] == 'y') && hash[3] == '$';
        // The length is tested first, which makes the indexing above valid for short values. A
        // bcrypt hash has 60 characters: 7 for a prefix like $2b$10$, 22 of salt and 31 of hash.
        // crypt_checksalt then asks the library whether it takes the method and its parameters.
        if (entry.second.mapping || entry.second.list || !bcrypt || crypt_checksalt(hash.c_str()) != CRYPT_SALT_OK)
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
    // Checked before the parser sees the text, which bounds the work and memory a file can cost
    // even when the caller has not read it through ReadWebConfig.
    if (text.size() > maxWebConfigBytes) {
        error = name + ": larger than " + std::to_string(maxWebConfigBytes >> 10) + " KiB";
        return false;
    }
    Node root;
    if (!ParseTree(text, name, root, error))
        return false;
    // The name serves as the path too: for conf/web.yml the folder is conf. A name without a slash
    // gives no folder, and relative paths then stay as written.
    const size_t slash = name.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : name.substr(0, slash);
    for (const auto& entry : root.keys) {
        bool taken = true;
        // Keeps the messages apart: a list under a key that is not one of the three is reported as
        // an unknown key, not as a misplaced list.
        const bool known = entry.first == "tls_server_config" || entry.first == "http_server_config" ||
                           entry.first == "basic_auth_users";
        if (known && entry.second.list)
            taken = Fail(name, entry.second, "a list, where no key of this file takes one", error);
        else if (entry.first == "tls_server_config")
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
    // The one place where the caller's configuration changes. It is replaced whole, so no setting
    // of an earlier one lingers.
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
    // Passes the path as the name, from which ParseWebConfig takes the folder for relative paths.
    return ParseWebConfig(text, path, config, error);
}

std::string WithHeaders(const std::string& answer, const std::vector<std::pair<std::string, std::string>>& headers)
{
    // Finds the end of the last header line, not of the blank line. An answer without a blank line
    // comes back unchanged.
    const size_t end = answer.find("\r\n\r\n");
    if (headers.empty() || end == std::string::npos)
        return answer;
    const auto lower = [](std::string text) {
        for (char& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    std::string head;
    // Steps over the status line, which is copied as it is. The search cannot fail, since the
    // blank line found above contains the same two characters.
    size_t at = answer.find("\r\n") + 2;
    head = answer.substr(0, at);
    // Stops at the blank line, so the body is never searched for headers. In an answer of a
    // 15-character status line, A: 1 and a body, at starts at 17 and end is 21; one pass moves at
    // to 23, which ends the loop.
    while (at < end + 2) {
        const size_t next = answer.find("\r\n", at);
        const std::string line = answer.substr(at, next - at);
        const std::string name = lower(line.substr(0, line.find(':')));
        // Drops each line whose name is being set, repeated ones included, so that no old value is
        // sent beside the new one.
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
    // From end + 2 on come the blank line's own CR LF and then the body, byte for byte.
    return head + answer.substr(end + 2);
}

// The result contains the key file's bytes: it is for comparing, not for a message or a log.
std::string WebConfigFiles(const std::string& path, const WebConfig& config)
{
    std::string bytes;
    for (const std::string* file : {&path, &config.certFile, &config.keyFile, &config.clientCaFile}) {
        std::string text, why;
        // A file that is not configured still adds its empty entry, 0:;, so each file keeps its
        // place. A failed read is not reported here.
        if (!file->empty())
            ReadRegularFile(*file, maxCertificateFileBytes, text, why);
        // The length in front keeps the files apart: ab followed by nothing gives 2:ab;0:; while a
        // followed by b gives 1:a;1:b;. Without it, bytes moved from one file to the next could go
        // unnoticed.
        bytes += std::to_string(text.size()) + ":" + text + ";";
    }
    return bytes;
}

std::vector<std::string> WebConfigLosses(const WebConfig& before, const WebConfig& after)
{
    // Requiring and verifying are looked at separately, because neither implies the other:
    // RequireAnyClientCert only requires, VerifyClientCertIfGiven only verifies. Going from either
    // to the other therefore counts as a loss.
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
    // Adds one line even when both are lost. If TLS goes from a listener that required
    // certificates, this line comes on top of the one above and names the new type as none.
    if ((requires(before) && !requires(after)) || (verifies(before) && !verifies(after)))
        losses.push_back("its check of client certificates (client_auth_type " + before.clientAuthType + " becomes " +
                         (after.tls ? after.clientAuthType : std::string("none")) + ")");
    // Removing some users or changing their hashes is no loss, as long as one user is left and a
    // login is still asked for.
    if (!before.users.empty() && after.users.empty())
        losses.push_back("its login (basic_auth_users is gone)");
    return losses;
}
