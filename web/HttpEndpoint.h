// A daemon's HTTP listener, the same for kestrel and the bridge: civetweb
// (through prometheus-cpp's exposer) answering GET and HEAD only, every
// request through the gate first (behind TLS only the front's connections,
// then the web configuration's login and its limits), a Host that names
// another site refused where the daemon gives its names, the web
// configuration's headers on every answer, and the TLS front and its reload.
// The daemon adds only its paths: a handler that answers a path.
//
// Threads: civetweb's (threads of them) call the handler, any number at
// once; one endpoint in the process at a time (civetweb's callbacks carry no
// data of ours).
#pragma once

#include "web/HttpAnswer.h"
#include "web/WebConfig.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace prometheus {
class Exposer;
}
class TlsFront;

class HttpEndpoint {
public:
    // The answer for a GET (or HEAD) of path, without its query; null: 404.
    using Handler = std::function<std::unique_ptr<HttpAnswer>(const std::string& path)>;
    struct Listen {
        std::string address;  // IPv4 address, or a name of one
        int port = 0;
        std::string allow;    // who may connect (an allow list, as written); empty: anyone
        // The same list parsed, for the TLS front (null: anyone).
        std::function<bool(const std::string& peer)> admit;
        int threads = 32;
        int requestTimeoutMs = 500;  // a client that sends no request is closed after it
        // The 421 answer's text for a Host the listener does not answer for.
        std::string misdirected = "This listener answers for its own address and names only.\n";
    };

    // Main thread: listens as listen and config say; null (why in error)
    // when it cannot.
    static std::unique_ptr<HttpEndpoint> Start(const Listen& listen, const WebConfig& config, Handler handler,
                                               std::string& error);
    ~HttpEndpoint();
    HttpEndpoint(const HttpEndpoint&) = delete;
    HttpEndpoint& operator=(const HttpEndpoint&) = delete;

    // Any thread: the login, the headers and (with TLS) the certificates from
    // now on; false, nothing changed, when the front cannot take them.
    bool SetWebConfig(const WebConfig& config);
    // Any thread: the names a request's Host may give besides an address
    // (lower case); until it is called every Host is answered.
    void SetHosts(const std::vector<std::string>& names);

    // Whether a Host header names this listener: an address, or one of names.
    static bool HostIsOurs(const std::string& header, const std::vector<std::string>& names);
    // The names a Host may give on this machine: "localhost", its own name
    // (as it is and with its domain), and configured (each lower-cased).
    static std::vector<std::string> OwnNames(const std::vector<std::string>& configured);

private:
    HttpEndpoint() = default;
    std::unique_ptr<prometheus::Exposer> exposer;
    std::unique_ptr<TlsFront> front;
};
