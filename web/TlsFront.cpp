/*
 * Takes TLS connections and passes their decrypted bytes to a plain HTTP listener on loopback. The
 * acceptor thread runs Accept, which applies the limits and gives each client a thread; there
 * Serve does the handshake, connects to the inner port and copies both ways until one side ends.
 * Serve enters its local port in the shared TlsOrigins before connecting, and PassGate looks the
 * client up by it. TlsContext::Make turns a configuration into a context, which Reload swaps while
 * running connections keep theirs. One lock guards the client list and the current context.
 */
#include "web/TlsFront.h"
#include "base/Mutex.h"

#include "base/RegularFile.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace {

// Reports the oldest queued error and empties this thread's queue, because a leftover entry would
// mislead a later SSL_get_error on the same thread.
std::string OpenSslError()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (!code)
        return "unknown error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// Accepts any client certificate: asked for (or required), not verified.
int AcceptAnyCertificate(int, X509_STORE_CTX*)
{
    // Overrides a failed check of the chain, so a self-signed or expired certificate does not end
    // the handshake.
    return 1;
}

void SetTimeout(int fd, int ms)
{
    // 1500 ms becomes 1 s and 500000 microseconds, as the second field must stay below a million.
    timeval timeout{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

bool SendAll(int fd, const char* data, size_t size)
{
    while (size) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer an
        // error here; otherwise SIGPIPE could end the whole process.
        const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

// Whether the first bytes a client sent are the start of a plain HTTP request.
bool LooksLikeHttp(int fd)
{
    char start[8] = {};
    // MSG_PEEK leaves the bytes in the socket, so SSL_accept still reads the handshake from its
    // first byte.
    const ssize_t n = recv(fd, start, sizeof start, MSG_PEEK);
    if (n < 4)
        return false;
    // Four bytes decide, so "OPTI" stands for OPTIONS. A TLS handshake record starts with byte
    // 0x16 and matches none of these.
    for (const char* method : {"GET ", "HEAD", "POST", "PUT ", "OPTI", "DELE", "PATC", "CONN", "TRAC"})
        if (std::memcmp(start, method, 4) == 0)
            return true;
    return false;
}

// The PEM file's bytes, read as ReadRegularFile reads (never a FIFO or a
// device in the certificate's place), in a memory BIO; null with why.
BIO* PemFile(const std::string& path, std::string& why)
{
    std::string bytes;
    if (!ReadRegularFile(path, maxCertificateFileBytes, bytes, why))
        return nullptr;
    // The BIO gets its own copy, so bytes can be wiped before the caller parses it. The caller
    // frees the BIO.
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio && BIO_write(bio, bytes.data(), static_cast<int>(bytes.size())) != static_cast<int>(bytes.size())) {
        BIO_free(bio);
        bio = nullptr;
    }
    OPENSSL_cleanse(&bytes[0], bytes.size());  // a key's bytes do not stay behind in the heap
    if (!bio)
        why = OpenSslError();
    return bio;
}

// The certificate and the chain after it, as SSL_CTX_use_certificate_chain_file takes them.
bool UseCertificateChain(SSL_CTX* ctx, const std::string& path, std::string& why)
{
    BIO* bio = PemFile(path, why);
    if (!bio)
        return false;
    X509* leaf = PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr);
    bool fine = leaf && SSL_CTX_use_certificate(ctx, leaf) == 1;
    // The context holds its own reference by now, so ours is dropped on success and failure alike;
    // null is accepted.
    X509_free(leaf);
    SSL_CTX_clear_chain_certs(ctx);
    while (fine) {
        X509* link = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        if (!link) {
            ERR_clear_error();  // the end of the file
            break;
        }
        // On success the context takes over link without a new reference, so it is freed here only
        // when the call fails.
        if (SSL_CTX_add0_chain_cert(ctx, link) != 1) {
            X509_free(link);
            fine = false;
        }
    }
    if (!fine)
        why = OpenSslError();
    BIO_free(bio);
    return fine;
}

bool UsePrivateKey(SSL_CTX* ctx, const std::string& path, std::string& why)
{
    BIO* bio = PemFile(path, why);
    if (!bio)
        return false;
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    const bool fine = key && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    EVP_PKEY_free(key);
    BIO_free(bio);
    if (!fine)
        why = OpenSslError();
    return fine;
}

// The client CA's certificates: trusted for verifying clients, and named to them.
bool UseClientCa(SSL_CTX* ctx, const std::string& path, std::string& why)
{
    BIO* bio = PemFile(path, why);
    if (!bio)
        return false;
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int taken = 0;
    for (;;) {
        X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        if (!ca)
            break;
        // Counts only when both calls took it. Neither takes over our reference, so ca is freed
        // either way.
        if (X509_STORE_add_cert(store, ca) == 1 && SSL_CTX_add_client_CA(ctx, ca) == 1)
            ++taken;
        X509_free(ca);
    }
    // Even a plain end of file leaves an error queued, and it must not turn up as the cause of
    // something later.
    ERR_clear_error();
    BIO_free(bio);
    if (taken == 0)
        why = "no certificate in it";
    return taken > 0;
}

}  // namespace

// Gives a complete context or null: on an early return the shared pointer frees the half-made one.
// Start, Reload and LoadWebConfig all build through here, so they judge a configuration alike.
std::shared_ptr<TlsContext> TlsContext::Make(const WebConfig& config, std::string& error)
{
    std::shared_ptr<TlsContext> made(new TlsContext);
    made->context = SSL_CTX_new(TLS_server_method());
    SSL_CTX* const ctx = made->context;
    if (!ctx) {
        error = "cannot make a TLS context: " + OpenSslError();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx, config.minVersion);
    if (config.maxVersion)
        SSL_CTX_set_max_proto_version(ctx, config.maxVersion);
    // Renegotiation would let a client repeat the handshake later, outside the deadline that
    // Handshake sets.
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    std::string why;
    if (!UseCertificateChain(ctx, config.certFile, why)) {
        error = "cannot use the certificate " + config.certFile + ": " + why;
        return nullptr;
    }
    if (!UsePrivateKey(ctx, config.keyFile, why)) {
        error = "cannot use the key " + config.keyFile + ": " + why;
        return nullptr;
    }
    // Compares the two loaded above, so it has to come after both.
    if (SSL_CTX_check_private_key(ctx) != 1) {
        error = "the key " + config.keyFile + " is not the certificate's: " + OpenSslError();
        return nullptr;
    }
    const std::string& type = config.clientAuthType;
    if (type == "RequestClientCert") {
        // On a server SSL_VERIFY_PEER asks for a certificate; without the FAIL_IF_NO_PEER_CERT
        // flag a client may still answer with none.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, AcceptAnyCertificate);
    } else if (type == "RequireAnyClientCert") {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, AcceptAnyCertificate);
    } else if (type == "VerifyClientCertIfGiven" || type == "RequireAndVerifyClientCert") {
        if (!UseClientCa(ctx, config.clientCaFile, why)) {
            error = "cannot use the client CA " + config.clientCaFile + ": " + why;
            return nullptr;
        }
        // With a null callback OpenSSL's own verdict stands: a certificate that does not chain to
        // the client CA ends the handshake.
        SSL_CTX_set_verify(ctx,
                           SSL_VERIFY_PEER | (type == "RequireAndVerifyClientCert" ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                           nullptr);
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    return made;
}

TlsContext::~TlsContext()
{
    SSL_CTX_free(context);
}

bool TlsOrigins::Find(const std::string& address, int port, std::string& client) const
{
    // Serve binds its inner sockets to loopback, so the same port number at another address is a
    // different connection. On false, client is left as it was.
    if (address != "127.0.0.1")
        return false;
    MutexLock hold(lock);
    const auto found = clients.find(port);
    if (found == clients.end())
        return false;
    client = found->second;
    return true;
}

void TlsOrigins::Add(int port, const std::string& client)
{
    MutexLock hold(lock);
    clients[port] = client;
}

void TlsOrigins::Remove(int port)
{
    MutexLock hold(lock);
    clients.erase(port);
}

// One accepted connection. Its thread works on it by reference, so it is erased only after that
// thread is joined.
struct TlsFront::Client {
    int fd = -1;
    int inner = -1;
    std::string address;     // the client's IPv4 address
    bool handshaking = true;  // guarded by the front's lock
    // Set after Serve has returned, as the thread's last step, so joining a client that shows true
    // takes hardly any time.
    std::atomic<bool> done{false};
    std::thread thread;
};

TlsFront::TlsFront(std::string host_, int port_, int innerPort_, std::function<bool(const std::string&)> admit_)
    : host(std::move(host_)), port(port_), innerPort(innerPort_), admit(std::move(admit_))
{
}

std::unique_ptr<TlsFront> TlsFront::Start(const WebConfig& config, const std::string& host, int port,
                                          const std::vector<int>& innerPorts,
                                          std::function<bool(const std::string&)> admit, std::string& error)
{
    // The inner listener has to be up first: HttpEndpoint starts it on port 0, so its real port is
    // known only afterwards.
    if (innerPorts.empty()) {
        error = "the listener behind TLS did not start";
        return nullptr;
    }
    std::shared_ptr<TlsContext> context = TlsContext::Make(config, error);
    if (!context)
        return nullptr;
    std::unique_ptr<TlsFront> front(new TlsFront(host, port, innerPorts.front(), std::move(admit)));
    if (!front->Listen(context, error))
        return nullptr;
    return front;
}

bool TlsFront::Reload(const WebConfig& config)
{
    std::string error;
    // Every file is read into a new context before the current one is touched. On failure the
    // current one stays in use and the error text is dropped.
    std::shared_ptr<TlsContext> next = TlsContext::Make(config, error);
    if (!next)
        return false;
    SetContext(next);
    return true;
}

bool TlsFront::Listen(std::shared_ptr<TlsContext> first, std::string& error)
{
    SetContext(std::move(first));
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const int looked = getaddrinfo(host.empty() ? nullptr : host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (looked != 0) {
        error = "cannot resolve " + host + ": " + gai_strerror(looked);
        return false;
    }
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // Lets a restarted daemon bind while connections of its last run are still in TIME_WAIT.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool bound = listener >= 0 && bind(listener, found->ai_addr, found->ai_addrlen) == 0 && listen(listener, 128) == 0;
    freeaddrinfo(found);
    if (!bound) {
        error = "cannot listen on " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        return false;
    }
    if (pipe2(wake, O_CLOEXEC) != 0) {
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    rlimit limit{};
    // The bound of 2^30 keeps the cast within int. Without a limit, or with a larger one,
    // descriptorLimit keeps its initial value.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 1u << 30)
        descriptorLimit = static_cast<int>(limit.rlim_cur);
    // Started last, because Accept uses the context, the listener and the wake pipe at once.
    acceptor = std::thread([this] { Accept(); });
    return true;
}

bool TlsFront::HasRoomFor(const std::string& address) const
{
    // The caller holds the lock. This size includes ended clients not yet joined, which the counts
    // below leave out.
    if (clients.size() >= static_cast<size_t>(maxClients))
        return false;
    int handshakes = 0, fromAddress = 0, handshakesFromAddress = 0;
    for (const auto& client : clients) {
        if (client->done)
            continue;
        const bool same = client->address == address;
        handshakes += client->handshaking;
        fromAddress += same;
        handshakesFromAddress += same && client->handshaking;
    }
    return handshakes < maxHandshakes && fromAddress < perAddress && handshakesFromAddress < perAddressHandshakes;
}

void TlsFront::SetContext(std::shared_ptr<TlsContext> next)
{
    MutexLock hold(lock);
    context = std::move(next);
}

std::shared_ptr<TlsContext> TlsFront::Context()
{
    MutexLock hold(lock);
    return context;
}

TlsFront::~TlsFront()
{
    // Set before the byte is written, so that the acceptor sees it on waking. Once that thread is
    // joined, no client is added any more.
    stopping = true;
    if (wake[1] >= 0 && write(wake[1], "x", 1) < 0) {
    }
    if (acceptor.joinable())
        acceptor.join();
    {
        MutexLock hold(lock);
        for (auto& client : clients) {
            // Wakes a thread waiting on the socket but leaves the closing to Serve, which still
            // uses the descriptor.
            shutdown(client->fd, SHUT_RDWR);
            if (client->inner >= 0)
                shutdown(client->inner, SHUT_RDWR);
        }
    }
    // Done without the lock, because each Serve needs it to finish.
    for (auto& client : clients)
        client->thread.join();
    for (const int fd : {listener, wake[0], wake[1]})
        if (fd >= 0)
            close(fd);
}

void TlsFront::Accept()
{
    while (!stopping) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
        // The time-out of a second lets ended threads be joined even when nobody connects; a byte
        // in the wake pipe ends the wait at once.
        if (poll(fds, 2, 1000) < 0 && errno != EINTR)
            break;
        {
            // The connections that ended.
            MutexLock hold(lock);
            for (auto at = clients.begin(); at != clients.end();) {
                // done is set after Serve has released the lock, so joining while holding it
                // cannot deadlock.
                if ((*at)->done) {
                    (*at)->thread.join();
                    at = clients.erase(at);
                } else {
                    ++at;
                }
            }
        }
        if (stopping || !(fds[0].revents & POLLIN))
            continue;
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors (or memory): the client stays in the listen
            // queue, tried again once a connection has ended or after a pause,
            // rather than at once and again.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Waits on the wake pipe alone, since the listener is still readable and would end
                // the pause immediately.
                pollfd stop{wake[0], POLLIN, 0};
                poll(&stop, 1, 100);
            }
            continue;
        }
        char address[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
        MutexLock hold(lock);
        // A new descriptor gets the lowest free number, so a high fd shows how many are in use.
        // Were descriptorsLeft 100, a limit of 1024 would turn away fd 922 and above (922 + 2 =
        // 1024 - 100).
        const bool descriptorsShort = descriptorLimit > 0 && fd + 2 >= descriptorLimit - descriptorsLeft;
        if ((admit && !admit(address)) || descriptorsShort || !HasRoomFor(address)) {
            close(fd);
            continue;
        }
        clients.emplace_back(new Client);
        // The client is allocated on its own, so this reference holds for the thread while the
        // list changes.
        Client& client = *clients.back();
        client.fd = fd;
        client.address = address;
        client.thread = std::thread([this, &client] {
            Serve(client);
            client.done = true;
        });
    }
}

// The handshake within handshakeMs in all, however the client spreads its
// bytes over that time: the socket is non-blocking until it is done.
bool TlsFront::Handshake(Client& client, ssl_st* ssl)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(handshakeMs);
    const auto left = [&] {
        // Clamped at 0, because poll takes a negative time-out as no time-out at all.
        return static_cast<int>(
            std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
    };
    const int flags = fcntl(client.fd, F_GETFL);
    fcntl(client.fd, F_SETFL, flags | O_NONBLOCK);
    pollfd first{client.fd, POLLIN, 0};
    if (poll(&first, 1, left()) != 1 || stopping)
        return false;
    if (LooksLikeHttp(client.fd)) {
        static const char plain[] = "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
                                    "Client sent an HTTP request to an HTTPS server.\n";
        SendAll(client.fd, plain, sizeof plain - 1);
        return false;
    }
    SSL_set_fd(ssl, client.fd);
    for (;;) {
        const int done = SSL_accept(ssl);
        if (done == 1)
            break;
        const int why = SSL_get_error(ssl, done);
        // OpenSSL tells which direction it waits for; polling for the other could sit idle until
        // the deadline.
        pollfd wait{client.fd, static_cast<short>(why == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
        if ((why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) || stopping || left() == 0 ||
            poll(&wait, 1, left()) != 1) {
            ERR_clear_error();
            return false;
        }
    }
    // Blocking again, so that Serve's reads and writes wait by themselves and the limits from
    // SetTimeout take effect.
    fcntl(client.fd, F_SETFL, flags & ~O_NONBLOCK);
    MutexLock hold(lock);
    // Gives back the place among maxHandshakes. After a failed handshake that happens when done is
    // set.
    client.handshaking = false;
    return true;
}

void TlsFront::Serve(Client& client)
{
    const int one = 1;
    setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // After the handshake: a client that takes no bytes for this long is closed.
    SetTimeout(client.fd, handshakeMs);
    // Held until Serve returns, so a Reload in the meantime does not free the context under this
    // connection.
    const std::shared_ptr<TlsContext> tls = Context();
    SSL* ssl = tls ? SSL_new(tls->Get()) : nullptr;
    const bool joined = ssl && Handshake(client, ssl);
    if (joined) {
        const int inner = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(innerPort));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        {
            MutexLock hold(lock);
            // Shown to the destructor under the lock. If the destructor has already walked the
            // list, stopping is set and the connect below is skipped.
            client.inner = inner;
        }
        // Bound before it connects, so that the inner listener finds it
        // among the front's connections from its first byte.
        sockaddr_in own{};
        // The port stays 0, so bind picks a free one and getsockname reads it back. If a step
        // fails, ownPort remains 0 and nothing is connected or removed.
        own.sin_family = AF_INET;
        own.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t ownSize = sizeof own;
        int ownPort = 0;
        if (inner >= 0 && bind(inner, reinterpret_cast<sockaddr*>(&own), sizeof own) == 0 &&
            getsockname(inner, reinterpret_cast<sockaddr*>(&own), &ownSize) == 0) {
            ownPort = ntohs(own.sin_port);
            origins->Add(ownPort, client.address);
        }
        if (ownPort && !stopping && connect(inner, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
            setsockopt(inner, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            char buffer[16384];
            for (;;) {
                pollfd fds[2] = {{client.fd, POLLIN, 0}, {inner, POLLIN, 0}};
                // Bytes OpenSSL has already decrypted do not show in poll, so they are asked for
                // first. The poll is then skipped and fds[1].revents stays 0 for that turn.
                // Otherwise idleMs without traffic either way ends the connection.
                if (SSL_pending(ssl) == 0 && poll(fds, 2, idleMs) <= 0)
                    break;
                if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                    const int n = SSL_read(ssl, buffer, sizeof buffer);
                    if (n <= 0 || !SendAll(inner, buffer, static_cast<size_t>(n)))
                        break;
                }
                if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                    const ssize_t n = recv(inner, buffer, sizeof buffer, 0);
                    if (n <= 0 || SSL_write(ssl, buffer, static_cast<int>(n)) != n)
                        break;
                }
            }
            SSL_shutdown(ssl);
        }
        // Removed while inner is still open: once closed, its port could go to another local
        // socket, which Find would take for this client.
        if (ownPort)
            origins->Remove(ownPort);
        ERR_clear_error();
    }
    SSL_free(ssl);
    // Closing and setting to -1 under one hold of the lock keeps the destructor from shutting down
    // a number that has since been reused.
    MutexLock hold(lock);
    if (client.inner >= 0)
        close(client.inner);
    close(client.fd);
    client.inner = client.fd = -1;
}

bool LoadWebConfig(const std::string& path, WebConfig& config, std::string& error)
{
    if (!ReadWebConfig(path, config, error))
        return false;
    // This context is built only as a trial and dropped, so an unusable certificate, key or client
    // CA is reported on loading, with the configuration's path in front.
    if (config.tls && !TlsContext::Make(config, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}
