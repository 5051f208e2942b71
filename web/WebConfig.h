// The web configuration of an HTTP listener (kestrel's metrics and status
// page, the bridge's metrics and state), in the file format and meaning the
// Prometheus exporters use for --web.config.file: TLS with a certificate and
// key (and client certificates, asked for or required and verified against
// a CA), users allowed in by basic authentication with bcrypt hashes, and
// headers added to every answer. Read with yaml-cpp from a file of mappings
// and scalars; a key this listener does not know, or one it cannot honour, is
// a mistake, never passed over.
//
// Pure: no thread of its own; a WebConfig is a value, read once.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

// The bounds of the file: its size, and how deep its mappings go.
constexpr size_t maxWebConfigBytes = 64 << 10;
constexpr int maxWebConfigDepth = 8;
// The bound of each file it names (certificate, key, CA).
constexpr size_t maxCertificateFileBytes = 1 << 20;

struct WebConfig {
    // TLS: on when the file has tls_server_config.
    bool tls = false;
    std::string certFile, keyFile;  // absolute (a relative path is the file's folder's)
    // NoClientCert, RequestClientCert, RequireAnyClientCert,
    // VerifyClientCertIfGiven or RequireAndVerifyClientCert.
    std::string clientAuthType = "NoClientCert";
    std::string clientCaFile;
    int minVersion = 0x0303;  // TLS 1.2, as the exporters' default
    int maxVersion = 0;       // 0: the newest the library has
    // basic_auth_users: user -> bcrypt hash; empty: no authentication.
    std::map<std::string, std::string> users;
    // http_server_config.headers, in the file's order.
    std::vector<std::pair<std::string, std::string>> headers;
};

// Parses the file's text (name for the messages); false with "NAME line N:
// why" (or "NAME: why") in error.
bool ParseWebConfig(const std::string& text, const std::string& name, WebConfig& config, std::string& error);

// Reads and parses the file; relative paths in it are taken from its folder.
bool ReadWebConfig(const std::string& path, WebConfig& config, std::string& error);

// An HTTP answer (status line, headers, blank line, body) with headers set:
// a header of the same name (in any case) the answer already has is
// replaced, the others are added before the blank line.
std::string WithHeaders(const std::string& answer, const std::vector<std::pair<std::string, std::string>>& headers);

// The bytes of the file and of the files it names (certificate, key, CA):
// what a reload compares to tell whether anything changed.
std::string WebConfigFiles(const std::string& path, const WebConfig& config);

// What a listener would give up by going from the configuration before to
// the one after, a line each: its login (every user gone), its checking of
// client certificates (no longer required, or no longer verified), its TLS.
// Empty: nothing. A reload refuses such a change unless told to apply it.
std::vector<std::string> WebConfigLosses(const WebConfig& before, const WebConfig& after);
