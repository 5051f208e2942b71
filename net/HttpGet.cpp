#include "net/HttpGet.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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

}  // namespace

bool ParseHttpUrl(const std::string& text, HttpUrl& url, std::string& why)
{
    const std::string scheme = "http://";
    if (text.compare(0, scheme.size(), scheme) != 0) {
        why = "it must begin with http://";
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
    parsed.path = slash == std::string::npos ? "/" : rest.substr(slash);
    if (authority.find('@') != std::string::npos) {
        why = "it may not hold a user or password";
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

bool HttpGet(const HttpUrl& url, int timeoutMs, int& status, std::string& body, std::string& why, size_t maxBody)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int looked = getaddrinfo(url.host.c_str(), std::to_string(url.port).c_str(), &hints, &found);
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
    const std::string request = "GET " + url.path + " HTTP/1.0\r\nHost: " + url.host + ":" + std::to_string(url.port) +
                                "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
    for (size_t sent = 0; sent < request.size();) {
        const ssize_t wrote = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (wrote > 0) {
            sent += static_cast<size_t>(wrote);
        } else if (wrote < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!Await(fd, POLLOUT, deadline)) {
                why = "no answer within " + std::to_string(timeoutMs) + " ms";
                return false;
            }
        } else {
            why = std::string("cannot send the request: ") + std::strerror(errno);
            return false;
        }
    }
    std::string answer;
    const size_t most = maxBody + 16384;  // the body and its headers
    for (;;) {
        if (!Await(fd, POLLIN, deadline)) {
            why = "no answer within " + std::to_string(timeoutMs) + " ms";
            return false;
        }
        char bytes[16384];
        const ssize_t got = recv(fd, bytes, sizeof bytes, 0);
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            why = std::string("the answer broke off: ") + std::strerror(errno);
            return false;
        }
        answer.append(bytes, static_cast<size_t>(got));
        if (answer.size() > most) {
            why = "the answer is longer than " + std::to_string(maxBody) + " bytes";
            return false;
        }
    }
    // "HTTP/1.x NNN reason", the headers, a blank line, the body.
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
