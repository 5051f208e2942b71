// A small HTTP GET for reading a status document from a neighbour on the
// shop's network, with libcurl: one request, a deadline for the whole
// exchange, a bound on the answer, no proxy and no redirect. Over https://
// the server's certificate is verified (against a CA file, or the system's
// CAs) for the URL's host; a request may carry basic authentication.
#pragma once

#include <cstddef>
#include <string>

struct HttpUrl {
    bool tls = false;  // https://
    std::string host;
    int port = 80;
    std::string path = "/";
};

// How a GET proves who it talks to and who it is.
struct HttpCredentials {
    std::string caFile;         // https: the CA the server's certificate must come from; empty: the system's
    std::string userPassword;   // USER:PASSWORD for basic authentication; empty: none
};

// http://HOST[:PORT][/PATH] or https://...; false with why for anything
// else (another scheme, no host, a port outside 1 to 65535, a byte that
// cannot stand in a request line, a user or password in it).
bool ParseHttpUrl(const std::string& text, HttpUrl& url, std::string& why);

// GET url within timeoutMs; the answer's status and body (at most maxBody
// bytes), or false with why (no connection, no answer in time, not HTTP).
bool HttpGet(const HttpUrl& url, int timeoutMs, int& status, std::string& body, std::string& why,
             size_t maxBody = 1 << 20, const HttpCredentials& credentials = HttpCredentials());
