/*
 * Connects, sends and receives over TCP, and cuts and builds the tagged text that travels on it.
 * ReadInto appends whatever came to a buffer its caller keeps, and TakeRequest removes whole
 * requests from that buffer's front, so a request may arrive in pieces or several may arrive
 * together. DataFor builds a reply as text, which SendAll can write out.
 */
#include "protocol/Protocol.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// The caller owns the returned descriptor and must close it.
int ConnectTo(const std::string& host, int port, const std::string& source)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return -1;
    sockaddr_in local{};
    // The port stays 0, so with a source address the kernel picks a free local port.
    local.sin_family = AF_INET;
    if (!source.empty() && inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1) {
        freeaddrinfo(found);
        return -1;
    }
    int fd = -1;
    // Tries each address found until one connects; a failed socket is closed and fd goes back to
    // -1, which keeps the loop going.
    for (addrinfo* at = found; at && fd < 0; at = at->ai_next) {
        fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
        const bool bound = source.empty() || bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
        if (fd >= 0 && (!bound || connect(fd, at->ai_addr, at->ai_addrlen) != 0)) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd >= 0) {
        const int one = 1;
        // Sends small messages at once instead of letting TCP hold them back to join them.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

bool SendAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, so done marks where the next round starts;
        // MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE.
        const ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

bool ReadInto(int fd, std::string& out, int ms)
{
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, ms);
    // A timeout also returns true, with out unchanged.
    if (ready <= 0)
        return true;
    char buffer[65536];
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0)
        return false;
    out.append(buffer, static_cast<size_t>(got));
    return true;
}

const char* OptionValue(int argc, char** argv, int& i, const char* tool)
{
    if (i + 1 >= argc) {
        std::fprintf(stderr, "%s: %s needs a value\n", tool, argv[i]);
        std::exit(2);
    }
    return argv[++i];
}

bool TakeRequest(std::string& buffer, Request& request)
{
    const auto begin = buffer.find("<request");
    const auto close = buffer.find('>', begin);
    const auto end = buffer.find("</request>", close);
    if (begin == std::string::npos || close == std::string::npos || end == std::string::npos)
        return false;
    // For '<request id=7 type=scan>' this is ' id=7 type=scan'; the leading space lets the keys
    // below begin with one, so ' id=' can't match the tail of a longer key.
    const std::string options = buffer.substr(begin + 8, close - begin - 8);
    const auto value = [&](const char* key) {
        const auto at = options.find(key);
        if (at == std::string::npos)
            return std::string();
        const auto from = at + std::char_traits<char>::length(key);
        return options.substr(from, options.find(' ', from) - from);
    };
    request.id = value(" id=");
    request.type = value(" type=");
    request.name = value(" name=");
    request.code = buffer.substr(close + 1, end - close - 1);
    buffer.erase(0, end + 10);
    return true;
}

std::string DataFor(const std::string& id, const std::string& body)
{
    return (id.empty() ? "<data>" : "<data id=" + id + ">") + body + "</data>";
}

std::string Readable(const std::string& bytes)
{
    std::string out;
    for (const char c : bytes) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u == 27) {
            out += "<ESC>";
        } else if (u == '\n' || (u >= 32 && u != 127)) {
            // Bytes from 128 up pass unchanged, which keeps UTF-8 text whole; a tab becomes <09>.
            out += c;
        } else {
            char code[8];
            std::snprintf(code, sizeof code, "<%02X>", u);
            out += code;
        }
    }
    return out;
}

