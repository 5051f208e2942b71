// What a request passes on either daemon's HTTP listener before it is
// served. Behind TLS the inner listener is a plain port on loopback that
// any local user could reach: only the TLS front's own connections get
// through, and the client is the one the front took the connection from.
// Then the web configuration's login, with the client's address for the
// limits on password checks.
//
// Pure: no thread of its own; any thread may call it.
#pragma once

#include <string>

class BasicAuth;
class TlsOrigins;

// A refusal to write back (status 0: the request goes on).
struct GateAnswer {
    int status = 0;
    std::string reason;
    std::string headers;  // whole lines, each ending in CRLF
    std::string body;
};

// peerAddress and peerPort: the connection's peer as the listener sees it.
// origins: null without TLS. auth: null without users. client: the address
// the request comes from, for the caller's own checks.
GateAnswer PassGate(const std::string& peerAddress, int peerPort, const char* authorization, const TlsOrigins* origins,
                    const BasicAuth* auth, std::string& client);
