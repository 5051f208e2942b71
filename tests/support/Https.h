// One HTTPS exchange as a scraper makes it with a listener that has TLS
// (kestrel's metrics, the bridge's): the server's certificate verified
// against a CA file for 127.0.0.1, optionally with a client certificate.
#pragma once

#include <string>

struct TlsClientFiles {
    std::string ca;            // the CA the server's certificate must come from
    std::string cert, key;     // the client's certificate and key; empty: none
    std::string source;        // the client's own loopback address; empty: the system's choice
};

// The whole reply, read until the server closes, within ms; empty when the
// connection or the handshake failed, with why in error (when given).
std::string Https(int port, const std::string& request, const TlsClientFiles& files, std::string* error = nullptr,
                  int ms = 5000);
// A GET of path with an Authorization header for user:password (none when user is empty).
std::string HttpsGet(int port, const std::string& path, const TlsClientFiles& files, const std::string& user = "",
                     const std::string& password = "", std::string* error = nullptr);
// The subject's common name of the certificate the server presents (empty when no handshake).
std::string ServerCertificateName(int port, const TlsClientFiles& files);
// The base64 of the SHA-256 of a certificate's public key (what Chromium's
// --ignore-certificate-errors-spki-list takes to trust that one key).
std::string SpkiHash(const std::string& certFile);
