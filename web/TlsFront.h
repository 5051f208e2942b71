// TLS in front of an HTTP listener on loopback: listens on the configured
// address and port, completes each client's TLS handshake (with the client
// certificate the web configuration asks for) and joins the connection to
// the inner listener (127.0.0.1:innerPort), which serves it as if the
// client had connected there. A client that speaks plain HTTP gets a 400
// saying so. The certificate, key and CA are read into a TlsContext, which
// SetContext replaces on a reload (new connections take the new one).
//
// Threads: one that accepts, and one per connection (at most maxClients;
// more are closed at once); the destructor ends and joins them all.
#pragma once

#include "web/WebConfig.h"

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ssl_ctx_st;

// OpenSSL's server context for a web configuration's tls_server_config.
class TlsContext {
public:
    // Null (why in error) when the certificate, key or CA cannot be used.
    static std::shared_ptr<TlsContext> Make(const WebConfig& config, std::string& error);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;
    ssl_ctx_st* Get() const { return context; }

private:
    TlsContext() = default;
    ssl_ctx_st* context = nullptr;
};

class TlsFront {
public:
    ~TlsFront();
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    // In front of the inner listener on the first of innerPorts (as its
    // server reports them), with the configuration's certificate: listening
    // and accepting, or null with why in error.
    static std::unique_ptr<TlsFront> Start(const WebConfig& config, const std::string& host, int port,
                                           const std::vector<int>& innerPorts,
                                           std::function<bool(const std::string&)> admit, std::string& error);
    // On a reload: the configuration's certificate, key and CA for the
    // connections from here on; false (nothing changed) when they cannot be used.
    bool Reload(const WebConfig& config);

    static constexpr int maxClients = 128;
    static constexpr int handshakeMs = 2000;  // a client that has not finished its handshake by then is closed
    static constexpr int idleMs = 60000;      // nor a connection with nothing through it

private:
    // admit: whether a client at this IPv4 address may connect (the listener's allow list).
    TlsFront(std::string host, int port, int innerPort, std::function<bool(const std::string&)> admit);
    struct Client;
    bool Listen(std::shared_ptr<TlsContext> context, std::string& error);
    void SetContext(std::shared_ptr<TlsContext> context);
    void Accept();
    void Serve(Client& client);
    std::shared_ptr<TlsContext> Context();

    const std::string host;
    const int port, innerPort;
    const std::function<bool(const std::string&)> admit;
    int listener = -1;
    int wake[2] = {-1, -1};
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    std::mutex lock;
    std::shared_ptr<TlsContext> context;  // guarded by lock
    std::list<std::unique_ptr<Client>> clients;  // guarded by lock
};

// Reads the web configuration at path and, when it has TLS, makes sure its
// certificate, key and CA can be used; false with "PATH...: why" in error.
bool LoadWebConfig(const std::string& path, WebConfig& config, std::string& error);
