#include "net/HttpGet.h"
#include "base/Mutex.h"

#include "base/RegularFile.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for events on fd until the deadline; false when it passed.
bool Await(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd one{fd, events, 0};
        const int ready = poll(&one, 1, MsLeft(deadline));
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

class Descriptor {
public:
    explicit Descriptor(int fd_) : fd(fd_) {}
    ~Descriptor()
    {
        if (fd >= 0)
            close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd;
};

std::string TlsError()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    char text[256] = "the connection ended";
    if (code)
        ERR_error_string_n(code, text, sizeof text);
    return text;
}

// The bytes of one exchange over a connected socket, in the clear or in TLS.
class Channel {
public:
    Channel(int fd_, Clock::time_point deadline_) : fd(fd_), deadline(deadline_) {}
    ~Channel()
    {
        SSL_free(ssl);
        SSL_CTX_free(context);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // The TLS handshake, the server's certificate verified for host.
    bool StartTls(const std::string& host, const std::string& caFile, std::string& why)
    {
        context = SSL_CTX_new(TLS_client_method());
        if (!context) {
            why = "no TLS: " + TlsError();
            return false;
        }
        SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        const bool loaded = caFile.empty() ? SSL_CTX_set_default_verify_paths(context) == 1 : TrustCa(caFile);
        if (!loaded) {
            why = "cannot read the CA " + (caFile.empty() ? std::string("certificates of the system") : caFile) + ": " +
                  TlsError();
            return false;
        }
        ssl = SSL_new(context);
        in_addr address{};
        if (inet_pton(AF_INET, host.c_str(), &address) == 1) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl, host.c_str());
            SSL_set1_host(ssl, host.c_str());
        }
        SSL_set_fd(ssl, fd);
        for (;;) {
            const int done = SSL_connect(ssl);
            if (done == 1)
                return true;
            if (!Wait(done, "no TLS handshake", why)) {
                const long verified = SSL_get_verify_result(ssl);
                if (verified != X509_V_OK)
                    why = std::string("the certificate is not trusted: ") + X509_verify_cert_error_string(verified);
                return false;
            }
        }
    }

    bool Send(const std::string& bytes, std::string& why)
    {
        for (size_t sent = 0; sent < bytes.size();) {
            if (ssl) {
                const int wrote = SSL_write(ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
                if (wrote > 0)
                    sent += static_cast<size_t>(wrote);
                else if (!Wait(wrote, "no answer", why))
                    return false;
                continue;
            }
            const ssize_t wrote = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (wrote > 0) {
                sent += static_cast<size_t>(wrote);
            } else if (wrote < 0 && (errno == EAGAIN || errno == EINTR)) {
                if (!Await(fd, POLLOUT, deadline)) {
                    why = "no answer in time";
                    return false;
                }
            } else {
                why = std::string("cannot send the request: ") + std::strerror(errno);
                return false;
            }
        }
        return true;
    }

    // Some bytes into out: > 0, 0 at the end, < 0 on failure (why).
    ssize_t Receive(char* out, size_t size, std::string& why)
    {
        for (;;) {
            if (ssl) {
                const int got = SSL_read(ssl, out, static_cast<int>(size));
                if (got > 0)
                    return got;
                const int error = SSL_get_error(ssl, got);
                if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
                    ERR_clear_error();
                    return 0;
                }
                if (!Wait(got, "no answer in time", why))
                    return -1;
                continue;
            }
            if (!Await(fd, POLLIN, deadline)) {
                why = "no answer in time";
                return -1;
            }
            const ssize_t got = recv(fd, out, size, 0);
            if (got >= 0)
                return got;
            if (errno != EAGAIN && errno != EINTR) {
                why = std::string("the answer broke off: ") + std::strerror(errno);
                return -1;
            }
        }
    }

private:
    // The CA file's certificates, read as ReadRegularFile reads (never a
    // FIFO or a device in its place), trusted for this exchange.
    bool TrustCa(const std::string& caFile)
    {
        std::string bytes, why;
        if (!ReadRegularFile(caFile, 1 << 20, bytes, why))
            return false;
        BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
        X509_STORE* store = SSL_CTX_get_cert_store(context);
        int taken = 0;
        while (bio) {
            X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
            if (!ca)
                break;
            taken += X509_STORE_add_cert(store, ca) == 1;
            X509_free(ca);
        }
        ERR_clear_error();
        BIO_free(bio);
        return taken > 0;
    }

    // After an OpenSSL call that did not finish: waits for what it wants; false (why) on failure.
    bool Wait(int result, const char* late, std::string& why)
    {
        const int error = SSL_get_error(ssl, result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            if (Await(fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
                return true;
            why = late;
            return false;
        }
        why = "TLS: " + TlsError();
        return false;
    }

    int fd;
    Clock::time_point deadline;
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
};

std::string Base64(const std::string& bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace

bool ParseHttpUrl(const std::string& text, HttpUrl& url, std::string& why)
{
    const bool tls = text.compare(0, 8, "https://") == 0;
    const std::string scheme = tls ? "https://" : "http://";
    if (text.compare(0, scheme.size(), scheme) != 0) {
        why = "it must begin with http:// or https://";
        return false;
    }
    for (const char c : text)
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 127) {
            why = "it holds a blank or a byte that cannot stand in a URL";
            return false;
        }
    const std::string rest = text.substr(scheme.size());
    const size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    HttpUrl parsed;
    parsed.tls = tls;
    parsed.port = tls ? 443 : 80;
    parsed.path = slash == std::string::npos ? "/" : rest.substr(slash);
    if (authority.find('@') != std::string::npos) {
        why = "it may not hold a user or password (give them in a file: BridgeStatusPasswordFile)";
        return false;
    }
    const size_t colon = authority.rfind(':');
    parsed.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
        const std::string port = authority.substr(colon + 1);
        char* end = nullptr;
        const long number = std::strtol(port.c_str(), &end, 10);
        if (port.empty() || *end || number < 1 || number > 65535) {
            why = "its port must be a number from 1 to 65535";
            return false;
        }
        parsed.port = static_cast<int>(number);
    }
    if (parsed.host.empty()) {
        why = "it names no host";
        return false;
    }
    url = parsed;
    return true;
}

namespace {

// A name looked up within a deadline: the lookup runs on a thread of its
// own, waited for until then. One that has not answered by the deadline is
// left to finish on its own, and no second one is started while it has not:
// a resolver that hangs costs one thread, not one per exchange.
class NameLookups {
public:
    // 0 with found set, or a getaddrinfo error (EAI_AGAIN when the time ran out).
    int Resolve(const std::string& host, int port, Clock::time_point deadline, addrinfo*& found)
    {
        const std::string service = std::to_string(port);
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICHOST;  // an address: no lookup at all
        if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) == 0)
            return 0;
        MutexLock hold(lock);
        if (pending) {
            if (!pending->done)
                return EAI_AGAIN;
            if (pending->found)
                freeaddrinfo(pending->found);
            pending.reset();
        }
        const std::shared_ptr<Lookup> lookup = std::make_shared<Lookup>();
        try {
            std::thread([this, lookup, host, service] {
                addrinfo wanted{};
                wanted.ai_family = AF_UNSPEC;
                wanted.ai_socktype = SOCK_STREAM;
                addrinfo* got = nullptr;
                const int result = getaddrinfo(host.c_str(), service.c_str(), &wanted, &got);
                MutexLock done(lock);
                lookup->result = result;
                lookup->found = got;
                lookup->done = true;
                finished.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            return EAI_AGAIN;  // no thread to be had now
        }
        if (!finished.wait_until(hold.Native(), deadline, [&] { return lookup->done; })) {
            pending = lookup;  // it still runs: kept until it ends
            return EAI_AGAIN;
        }
        found = lookup->found;
        lookup->found = nullptr;
        return lookup->result;
    }

private:
    struct Lookup {
        bool done = false;
        int result = 0;
        addrinfo* found = nullptr;
    };
    Mutex lock;
    std::condition_variable finished;
    std::shared_ptr<Lookup> pending GUARDED_BY(lock);  // guarded by lock
};

// Never destroyed: a lookup left running may end after main has.
NameLookups& Lookups()
{
    static NameLookups* const lookups = new NameLookups;
    return *lookups;
}

}  // namespace

bool HttpGet(const HttpUrl& url, int timeoutMs, int& status, std::string& body, std::string& why, size_t maxBody,
             const HttpCredentials& credentials)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    addrinfo* found = nullptr;
    const int looked = Lookups().Resolve(url.host, url.port, deadline, found);
    if (looked == EAI_AGAIN && !found) {
        why = "no answer for the name " + url.host + " within " + std::to_string(timeoutMs) + " ms";
        return false;
    }
    if (looked != 0 || !found) {
        why = std::string("cannot find ") + url.host + ": " + gai_strerror(looked);
        return false;
    }
    Descriptor socket_(socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (socket_.fd < 0) {
        freeaddrinfo(found);
        why = std::string("no socket: ") + std::strerror(errno);
        return false;
    }
    const int fd = socket_.fd;
    const int connected = connect(fd, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    if (connected != 0 && errno != EINPROGRESS) {
        why = std::string("cannot connect: ") + std::strerror(errno);
        return false;
    }
    if (connected != 0) {
        if (!Await(fd, POLLOUT, deadline)) {
            why = "no connection within " + std::to_string(timeoutMs) + " ms";
            return false;
        }
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            why = std::string("cannot connect: ") + std::strerror(error);
            return false;
        }
    }
    Channel channel(fd, deadline);
    if (url.tls && !channel.StartTls(url.host, credentials.caFile, why))
        return false;
    std::string request = "GET " + url.path + " HTTP/1.0\r\nHost: " + url.host + ":" + std::to_string(url.port) +
                          "\r\nAccept: application/json\r\nConnection: close\r\n";
    if (!credentials.userPassword.empty())
        request += "Authorization: Basic " + Base64(credentials.userPassword) + "\r\n";
    if (!channel.Send(request + "\r\n", why)) {
        if (why == "no answer in time")
            why = "no answer within " + std::to_string(timeoutMs) + " ms";
        return false;
    }
    std::string answer;
    const size_t most = maxBody + 16384;  // the body and its headers
    for (;;) {
        char bytes[16384];
        const ssize_t got = channel.Receive(bytes, sizeof bytes, why);
        if (got == 0)
            break;
        if (got < 0) {
            if (why == "no answer in time")
                why = "no answer within " + std::to_string(timeoutMs) + " ms";
            return false;
        }
        answer.append(bytes, static_cast<size_t>(got));
        if (answer.size() > most) {
            why = "the answer is longer than " + std::to_string(maxBody) + " bytes";
            return false;
        }
    }
    return ParseHttpAnswer(answer, status, body, why);
}

bool ParseHttpAnswer(const std::string& answer, int& status, std::string& body, std::string& why)
{
    const size_t end = answer.find("\r\n\r\n");
    if (answer.compare(0, 5, "HTTP/") != 0 || end == std::string::npos || answer.size() < 12) {
        why = "the answer is not HTTP";
        return false;
    }
    const size_t space = answer.find(' ');
    status = std::atoi(answer.c_str() + (space == std::string::npos ? 0 : space + 1));
    body = answer.substr(end + 4);
    return true;
}
