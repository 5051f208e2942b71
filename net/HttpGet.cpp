/*
 * Fetches one document over HTTP or HTTPS with libcurl, all within a single time budget.
 * ParseHttpUrl splits the text of a URL; HttpGet then has the host looked up by the one
 * NameLookups object, hands the addresses to libcurl so that it need not look the name up itself,
 * and gives the transfer what is left of the time. The body gathers in a Received through
 * TakeBody, and Why puts a failed transfer into words. Calls share the lookup object and libcurl's
 * one-time set-up; the rest belongs to one call.
 */
#include "net/HttpGet.h"
#include "base/Mutex.h"

#include "base/RegularFile.h"

#include <curl/curl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <system_error>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Rounded down to whole milliseconds, and 0 rather than a negative number once the deadline has
// passed.
int MsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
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
    // The whole text is looked at, path included, so no carriage return or newline can reach the
    // request line.
    for (const char c : text)
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 127) {
            why = "it holds a blank or a byte that cannot stand in a URL";
            return false;
        }
    const std::string rest = text.substr(scheme.size());
    // Without a slash, npos makes the whole rest the authority, and the path becomes a lone slash.
    const size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    HttpUrl parsed;
    parsed.tls = tls;
    parsed.port = tls ? 443 : 80;
    parsed.path = slash == std::string::npos ? "/" : rest.substr(slash);
    // Looked for in the authority only: an @ in the path is allowed.
    if (authority.find('@') != std::string::npos) {
        why = "it may not hold a user or password (give them in a file: BridgeStatusPasswordFile)";
        return false;
    }
    // Without a colon, npos leaves the whole authority as the host, and the scheme's own port
    // stands.
    const size_t colon = authority.rfind(':');
    parsed.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
        const std::string port = authority.substr(colon + 1);
        char* end = nullptr;
        const long number = std::strtol(port.c_str(), &end, 10);
        // 80x leaves end on the x and 70000 is out of range, so both are refused. A number too
        // large for long comes back as LONG_MAX and fails the range as well.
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
        // An address in figures returns here, without the lock or a thread; a name fails this call
        // and goes on to a real lookup.
        if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) == 0)
            return 0;
        MutexLock hold(lock);
        // An earlier lookup overran its deadline. While it still runs, the caller is turned away
        // at once, whatever name it asks for. Once it has ended, its late addresses are freed
        // unused, as they may belong to another host.
        if (pending) {
            if (!pending->done)
                return EAI_AGAIN;
            if (pending->found)
                freeaddrinfo(pending->found);
            pending.reset();
        }
        const std::shared_ptr<Lookup> lookup = std::make_shared<Lookup>();
        try {
            // The thread has its own copies of the names and a share in the Lookup, because the
            // caller may have given up and returned long before getaddrinfo does.
            std::thread([this, lookup, host, service] {
                addrinfo wanted{};
                wanted.ai_family = AF_UNSPEC;
                wanted.ai_socktype = SOCK_STREAM;
                addrinfo* got = nullptr;
                // Runs without the lock: a resolver that hangs would otherwise block other callers
                // in Resolve beyond their deadlines.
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
        // The wait gives up the lock, which lets the thread store its result. The test is on this
        // lookup's own done, so a wake-up meant for another caller does not end the wait.
        if (!finished.wait_until(hold.Native(), deadline, [&] { return lookup->done; })) {
            pending = lookup;  // it still runs: kept until it ends
            return EAI_AGAIN;
        }
        // The address list passes to the caller, who must free it.
        found = lookup->found;
        lookup->found = nullptr;
        return lookup->result;
    }

private:
    // Shared by the caller and the lookup's thread, and by pending after an overrun. done is set
    // last and under the lock, so whoever sees it true there finds result and found complete. The
    // struct does not free found itself.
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

namespace {

// libcurl set up once for the process, before the first exchange.
void StartCurl()
{
    // curl_global_init is not thread-safe in every libcurl, so first exchanges on several threads
    // wait here for one set-up.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The addresses found, as CURLOPT_RESOLVE takes them: HOST:PORT:ADDRESS,...
std::string ResolveEntry(const std::string& host, int port, const addrinfo* found)
{
    std::string addresses;
    for (const addrinfo* one = found; one; one = one->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* address = nullptr;
        if (one->ai_family == AF_INET)
            address = &reinterpret_cast<const sockaddr_in*>(one->ai_addr)->sin_addr;
        else if (one->ai_family == AF_INET6)
            address = &reinterpret_cast<const sockaddr_in6*>(one->ai_addr)->sin6_addr;
        // An address that cannot be written out is left out; the others still serve.
        if (!address || !inet_ntop(one->ai_family, address, text, sizeof text))
            continue;
        addresses += (addresses.empty() ? "" : ",") +
                     (one->ai_family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text));
    }
    return host + ":" + std::to_string(port) + ":" + addresses;
}

// What one transfer has gathered. most is set before it starts; tooLong lets Why tell a body
// refused for its length from other write errors.
struct Received {
    std::string body;
    size_t most = 0;
    bool tooLong = false;
};

// libcurl calls this for each piece of the body. A piece that would pass most is refused whole, so
// body never exceeds it: with most 10 and 8 bytes held, 2 more fit and 3 end the exchange.
size_t TakeBody(char* bytes, size_t size, size_t count, void* to)
{
    Received& received = *static_cast<Received*>(to);
    const size_t length = size * count;
    if (received.body.size() + length > received.most) {
        received.tooLong = true;
        return 0;  // ends the exchange
    }
    received.body.append(bytes, length);
    return length;
}

// Owns the handle and its two lists for one exchange, so that each early return frees them.
struct EasyHandle {
    EasyHandle() : handle(curl_easy_init()) {}
    ~EasyHandle()
    {
        // The handle goes first, since libcurl keeps pointers to the lists rather than copies. A
        // null handle or list is accepted by these calls.
        curl_easy_cleanup(handle);
        curl_slist_free_all(resolve);
        curl_slist_free_all(headers);
    }
    EasyHandle(const EasyHandle&) = delete;
    EasyHandle& operator=(const EasyHandle&) = delete;
    CURL* handle;
    curl_slist* resolve = nullptr;
    curl_slist* headers = nullptr;
};

// Why an exchange that libcurl ended with result failed, in the words the
// status and the log use.
std::string Why(CURL* handle, CURLcode result, const char* detail, const Received& received, int timeoutMs,
                bool tls, size_t maxBody)
{
    long osErrno = 0;
    curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &osErrno);
    // Both times stay 0 for a step that was not reached, which is how a timeout is placed: before
    // the connection, before the end of the TLS handshake, or while waiting for the answer.
    curl_off_t connected = 0, secured = 0;
    curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connected);
    curl_easy_getinfo(handle, CURLINFO_APPCONNECT_TIME_T, &secured);
    const std::string within = " within " + std::to_string(timeoutMs) + " ms";
    const std::string said = detail && *detail ? detail : curl_easy_strerror(result);
    switch (result) {
    case CURLE_COULDNT_CONNECT:
        return "cannot connect: " + (osErrno ? std::string(std::strerror(static_cast<int>(osErrno))) : said);
    case CURLE_OPERATION_TIMEDOUT:
        if (!connected)
            return "no connection" + within;
        if (tls && !secured)
            return "no TLS handshake" + within;
        return "no answer" + within;
    case CURLE_PEER_FAILED_VERIFICATION: {
        // 0 is OpenSSL's code for no error in the chain; the failure then lies elsewhere, as with
        // a host name that does not match, and libcurl's words are used.
        long verified = 0;
        curl_easy_getinfo(handle, CURLINFO_SSL_VERIFYRESULT, &verified);
        return std::string("the certificate is not trusted: ") +
               (verified ? X509_verify_cert_error_string(verified) : said.c_str());
    }
    // One limit met in two ways: a length announced beyond it gives CURLE_FILESIZE_EXCEEDED, while
    // a body that grows beyond it is stopped by TakeBody and gives CURLE_WRITE_ERROR.
    case CURLE_WRITE_ERROR:
    case CURLE_FILESIZE_EXCEEDED:
        if (received.tooLong || result == CURLE_FILESIZE_EXCEEDED)
            return "the answer is longer than " + std::to_string(maxBody) + " bytes";
        return said;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return "the answer is not HTTP";
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
        return "the answer broke off: " + said;
    case CURLE_SSL_CONNECT_ERROR:
        return "TLS: " + said;
    default:
        return said;
    }
}

}  // namespace

// True means that an HTTP answer came, whatever its status: a 404 or a redirect is true as well,
// so the caller must look at status. On false, status and body are left as they were.
bool HttpGet(const HttpUrl& url, int timeoutMs, int& status, std::string& body, std::string& why, size_t maxBody,
             const HttpCredentials& credentials)
{
    // Set before the lookup, so that its time comes off the transfer's: of 2000 ms, a lookup that
    // takes 500 leaves libcurl 1500.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The name is looked up here rather than by libcurl, so that a resolver
    // that hangs costs one thread however often the exchange is tried.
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
    const std::string entry = ResolveEntry(url.host, url.port, found);
    freeaddrinfo(found);

    std::string ca;
    if (url.tls && !credentials.caFile.empty()) {
        // Read as every file here is (never a FIFO or a device in its place), then handed over.
        std::string problem;
        if (!ReadRegularFile(credentials.caFile, 1 << 20, ca, problem)) {
            why = "cannot read the CA " + credentials.caFile + ": " + problem;
            return false;
        }
    }
    StartCurl();
    EasyHandle easy;
    CURL* const handle = easy.handle;
    if (!handle) {
        why = "no HTTP client (libcurl could not start)";
        return false;
    }
    Received received;
    received.most = maxBody;
    char detail[CURL_ERROR_SIZE] = {};
    // Put together again from the parsed parts with the port written out, so that host and port
    // match the CURLOPT_RESOLVE entry; on a mismatch libcurl would look the name up itself.
    const std::string address = (url.tls ? "https://" : "http://") + url.host + ":" + std::to_string(url.port) + url.path;
    easy.resolve = curl_slist_append(nullptr, entry.c_str());
    easy.headers = curl_slist_append(nullptr, "Accept: application/json");
    curl_easy_setopt(handle, CURLOPT_URL, address.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, url.tls ? "https" : "http");
    curl_easy_setopt(handle, CURLOPT_RESOLVE, easy.resolve);
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");  // never through a proxy the environment names
    // Keeps libcurl from using signals for its timeouts, which does not go with several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max(MsLeft(deadline), 1)));  // 0 would be none
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, easy.headers);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, TakeBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBody));
    if (url.tls) {
        // This is the least version accepted, not the only one.
        curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!ca.empty()) {
            // With NOCOPY libcurl reads straight from ca, which must therefore stay alive and
            // unchanged until the transfer has ended.
            curl_blob blob{&ca[0], ca.size(), CURL_BLOB_NOCOPY};
            curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
        }
    }
    if (!credentials.userPassword.empty()) {
        // As Basic is the single method allowed, the password goes out with the first request,
        // without a 401 answer first.
        curl_easy_setopt(handle, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(handle, CURLOPT_USERPWD, credentials.userPassword.c_str());
    }
    const CURLcode result = curl_easy_perform(handle);
    if (result != CURLE_OK) {
        why = Why(handle, result, detail, received, timeoutMs, url.tls, maxBody);
        return false;
    }
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int>(code);
    body = std::move(received.body);
    return true;
}
