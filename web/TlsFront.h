// TLS in front of an HTTP listener on loopback: listens on the configured
// address and port, completes each client's TLS handshake (with the client
// certificate the web configuration asks for) and joins the connection to
// the inner listener (127.0.0.1:innerPort), which serves it as if the
// client had connected there. A client that speaks plain HTTP gets a 400
// saying so. The certificate, key and CA are read into a TlsContext, which
// SetContext replaces on a reload (new connections take the new one).
//
// A client has handshakeMs in all for its handshake. One address may hold
// at most perAddress connections, perAddressHandshakes of them still in
// their handshake, and all clients together at most maxHandshakes of the
// maxClients slots before their handshake is done: a client that would
// go beyond is closed at once, so that one client, slow or silent, never
// keeps another from a scrape.
//
// The inner listener is a plain port on loopback, which any local user
// could reach: the front's TlsOrigins says which of its connections came
// through here (and from which client), and the listener serves those alone.
//
// Threads: one that accepts, and one per connection (at most maxClients;
// more are closed at once); the destructor ends and joins them all.
#pragma once

#include "web/WebConfig.h"
#include "base/Mutex.h"

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ssl_ctx_st;
struct ssl_st;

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

// The connections the front holds to the inner listener, by their local
// port on 127.0.0.1 (a connection's address and port there are its own
// while it is open), with the client each one carries. Any thread.
class TlsOrigins {
public:
    // Whether the inner listener's peer at address:port is one of the
    // front's connections; client is then the address the front took it from.
    bool Find(const std::string& address, int port, std::string& client) const;
    void Add(int port, const std::string& client);
    void Remove(int port);

private:
    mutable Mutex lock;
    std::map<int, std::string> clients GUARDED_BY(lock);  // guarded by lock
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

    // The connections that came through the front (for the inner listener's check).
    std::shared_ptr<const TlsOrigins> Origins() const { return origins; }

    static constexpr int maxClients = 64;
    static constexpr int maxHandshakes = maxClients / 2;
    static constexpr int perAddress = 16;
    static constexpr int perAddressHandshakes = 4;
    static constexpr int handshakeMs = 2000;  // a client that has not finished its handshake by then is closed
    static constexpr int idleMs = 60000;      // nor a connection with nothing through it
    // Each client holds three descriptors (its own, the front's to the inner
    // listener and the inner listener's); none is accepted when fewer than
    // this many would be left, so that the other listeners keep theirs.
    static constexpr int descriptorsLeft = 32;

private:
    // admit: whether a client at this IPv4 address may connect (the listener's allow list).
    TlsFront(std::string host, int port, int innerPort, std::function<bool(const std::string&)> admit);
    struct Client;
    bool Listen(std::shared_ptr<TlsContext> context, std::string& error);
    // Under lock: whether a client at address may have a slot now.
    bool HasRoomFor(const std::string& address) const REQUIRES(lock);
    bool Handshake(Client& client, ssl_st* ssl);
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
    Mutex lock;
    std::shared_ptr<TlsContext> context GUARDED_BY(lock);  // guarded by lock
    std::list<std::unique_ptr<Client>> clients GUARDED_BY(lock);  // guarded by lock
    int descriptorLimit = 0;  // RLIMIT_NOFILE at the start; 0: none known
    const std::shared_ptr<TlsOrigins> origins = std::make_shared<TlsOrigins>();
};

// Reads the web configuration at path and, when it has TLS, makes sure its
// certificate, key and CA can be used; false with "PATH...: why" in error.
bool LoadWebConfig(const std::string& path, WebConfig& config, std::string& error);
