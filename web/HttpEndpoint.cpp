#include "web/HttpEndpoint.h"

#include "base/Mutex.h"
#include "web/BasicAuth.h"
#include "web/HttpGate.h"
#include "web/TlsFront.h"

#include <CivetServer.h>
#include <civetweb.h>
#include <prometheus/exposer.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace {

// What is served, for the request filter (civetweb's callbacks carry no
// data of ours).
Mutex servedLock;
HttpEndpoint::Handler servedHandler GUARDED_BY(servedLock);
bool hostsChecked GUARDED_BY(servedLock) = false;
std::vector<std::string> servedNames GUARDED_BY(servedLock);  // the names a Host header may give
std::string servedMisdirected GUARDED_BY(servedLock);
std::shared_ptr<const BasicAuth> servedAuth GUARDED_BY(servedLock);  // null: everyone let in
std::shared_ptr<const TlsOrigins> servedOrigins GUARDED_BY(servedLock);  // with TLS: the front's connections; null without
std::vector<std::pair<std::string, std::string>> servedHeaders GUARDED_BY(servedLock);  // the web configuration's

int Write(mg_connection* connection, const HttpAnswer& answer, bool head)
{
    std::vector<std::pair<std::string, std::string>> headers;
    {
        MutexLock hold(servedLock);
        headers = servedHeaders;
    }
    const std::string text = WithHeaders(answer.Text(head), headers);
    mg_write(connection, text.data(), text.size());
    return answer.status;
}

// Every request is answered here, before the exposer would see it: the
// gate, then GET and HEAD only, then the Host, then the daemon's paths.
int FilterRequest(mg_connection* connection)
{
    const mg_request_info* request = mg_get_request_info(connection);
    const std::string method = request && request->request_method ? request->request_method : "";
    const std::string path = request && request->local_uri ? request->local_uri : "";
    const bool head = method == "HEAD";
    std::shared_ptr<const BasicAuth> auth;
    std::shared_ptr<const TlsOrigins> origins;
    {
        MutexLock hold(servedLock);
        auth = servedAuth;
        origins = servedOrigins;
    }
    std::string client;
    const GateAnswer gate = PassGate(request ? request->remote_addr : "", request ? request->remote_port : 0,
                                     mg_get_header(connection, "Authorization"), origins.get(), auth.get(), client);
    if (gate.status) {
        HttpAnswer refused;
        refused.status = gate.status;
        refused.reason = gate.reason;
        refused.headers = gate.headers;
        refused.body = gate.body;
        return Write(connection, refused, head);
    }
    if (method != "GET" && !head) {
        HttpAnswer refused;
        refused.status = 405;
        refused.reason = "Method Not Allowed";
        refused.headers = "Allow: GET, HEAD\r\n";
        return Write(connection, refused, false);
    }
    HttpEndpoint::Handler handler;
    bool checkHost = false;
    std::vector<std::string> names;
    std::string misdirected;
    {
        MutexLock hold(servedLock);
        handler = servedHandler;
        checkHost = hostsChecked;
        names = servedNames;
        misdirected = servedMisdirected;
    }
    const char* const host = mg_get_header(connection, "Host");
    if (checkHost && host && !HttpEndpoint::HostIsOurs(host, names)) {
        HttpAnswer refused;
        refused.status = 421;
        refused.reason = "Misdirected Request";
        refused.body = misdirected;
        return Write(connection, refused, head);
    }
    std::unique_ptr<HttpAnswer> answer = handler ? handler(path) : nullptr;
    if (!answer)
        return Write(connection, HttpAnswer(), head);
    return Write(connection, *answer, head);
}

// civetweb's form of an allow list: deny all, then admit each entry.
std::string AccessList(const std::string& allow)
{
    std::string list = "-0.0.0.0/0";
    std::string entry;
    for (size_t at = 0; at <= allow.size(); ++at) {
        const char c = at < allow.size() ? allow[at] : ',';
        if (c == ',' || c == ' ' || c == '\t') {
            if (!entry.empty())
                list += ",+" + entry;
            entry.clear();
        } else {
            entry += c;
        }
    }
    return list;
}

}  // namespace

std::vector<std::string> HttpEndpoint::OwnNames(const std::vector<std::string>& configured)
{
    std::vector<std::string> names = configured;
    names.push_back("localhost");
    char own[256] = {};
    if (gethostname(own, sizeof own - 1) == 0 && *own) {
        names.push_back(own);
        addrinfo hints{};
        hints.ai_flags = AI_CANONNAME;
        addrinfo* found = nullptr;
        if (getaddrinfo(own, nullptr, &hints, &found) == 0) {
            if (found && found->ai_canonname)
                names.push_back(found->ai_canonname);
            freeaddrinfo(found);
        }
    }
    for (std::string& name : names)
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return names;
}

bool HttpEndpoint::HostIsOurs(const std::string& header, const std::vector<std::string>& names)
{
    std::string host = header;
    host.erase(0, host.find_first_not_of(" \t"));
    host.erase(host.find_last_not_of(" \t") + 1);
    if (!host.empty() && host[0] == '[')
        return host.find(']') != std::string::npos;  // an IPv6 address: no name to rebind
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos && host.find_first_not_of("0123456789", colon + 1) == std::string::npos)
        host.erase(colon);
    if (!host.empty() && host.back() == '.')
        host.pop_back();
    for (char& c : host)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // An address, not a name: a page on another site cannot make its own
    // name stand for it.
    in_addr address{};
    if (inet_pton(AF_INET, host.c_str(), &address) == 1)
        return true;
    return !host.empty() && std::find(names.begin(), names.end(), host) != names.end();
}

std::unique_ptr<HttpEndpoint> HttpEndpoint::Start(const Listen& listen, const WebConfig& config, Handler handler,
                                                  std::string& error)
{
    std::unique_ptr<HttpEndpoint> endpoint(new HttpEndpoint);
    {
        MutexLock hold(servedLock);
        servedHandler = std::move(handler);
        hostsChecked = false;
        servedNames.clear();
        servedMisdirected = listen.misdirected;
        // Until the front is up nobody is let in behind it.
        servedOrigins = config.tls ? std::make_shared<const TlsOrigins>() : nullptr;
    }
    endpoint->SetWebConfig(config);
    // Enough threads that idle or slow clients cannot take them all from a
    // scrape, and a request time-out that frees a thread such a client holds.
    // With TLS the exposer listens on loopback behind the TLS front, which
    // applies the allow list.
    const std::string listening = config.tls ? std::string("127.0.0.1:0")
                                             : listen.address + ":" + std::to_string(listen.port);
    std::vector<std::string> options = {"listening_ports", listening, "num_threads", std::to_string(listen.threads),
                                        "request_timeout_ms", std::to_string(listen.requestTimeoutMs)};
    if (!listen.allow.empty() && !config.tls)
        options.insert(options.end(), {"access_control_list", AccessList(listen.allow)});
    static CivetCallbacks callbacks = [] {
        CivetCallbacks filter{};
        filter.begin_request = FilterRequest;
        return filter;
    }();
    try {
        endpoint->exposer.reset(new prometheus::Exposer(options, &callbacks));
    } catch (const std::exception& failure) {
        error = failure.what();
        return nullptr;
    }
    if (config.tls) {
        endpoint->front = TlsFront::Start(config, listen.address, listen.port, endpoint->exposer->GetListeningPorts(),
                                          listen.admit, error);
        if (!endpoint->front)
            return nullptr;
        MutexLock hold(servedLock);
        servedOrigins = endpoint->front->Origins();
    }
    return endpoint;
}

void HttpEndpoint::SetHosts(const std::vector<std::string>& names)
{
    MutexLock hold(servedLock);
    hostsChecked = true;
    servedNames = names;
}

bool HttpEndpoint::SetWebConfig(const WebConfig& config)
{
    if (front && config.tls && !front->Reload(config))
        return false;
    MutexLock hold(servedLock);
    servedAuth = config.users.empty() ? nullptr : std::make_shared<const BasicAuth>(config.users);
    servedHeaders = config.headers;
    return true;
}

HttpEndpoint::~HttpEndpoint()
{
    front.reset();    // no client reaches the exposer through TLS from here on
    exposer.reset();  // its threads end: no request runs from here on
    MutexLock hold(servedLock);
    servedHandler = nullptr;
    servedNames.clear();
    servedAuth.reset();
    servedOrigins.reset();
    servedHeaders.clear();
}
