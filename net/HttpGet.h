// A small HTTP/1.0 GET for reading a status document from a neighbour on
// the shop's network (plain http only): one request, a deadline for the
// whole exchange (the name's lookup aside), a bound on the answer.
#pragma once

#include <cstddef>
#include <string>

struct HttpUrl {
    std::string host;
    int port = 80;
    std::string path = "/";
};

// http://HOST[:PORT][/PATH]; false with why for anything else (another
// scheme, no host, a port outside 1 to 65535, a byte that cannot stand in
// a request line).
bool ParseHttpUrl(const std::string& text, HttpUrl& url, std::string& why);

// GET url within timeoutMs; the answer's status and body (at most maxBody
// bytes), or false with why (no connection, no answer in time, not HTTP).
bool HttpGet(const HttpUrl& url, int timeoutMs, int& status, std::string& body, std::string& why,
             size_t maxBody = 1 << 20);
