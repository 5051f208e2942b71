/*
 * Gives the tools TCP socket helpers, request framing, printable text and a process list read from
 * /proc. Sockets travel as plain descriptors, which the caller closes. Input collects in a
 * caller's buffer: ReadInto appends whatever bytes arrived, and TakeRequest cuts one whole request
 * out of it, so a request split over several reads stays there until its end comes. Only
 * FreeLoopbackPort keeps state between calls, under its own lock.
 */
#include "tools/Protocol.h"

#include <arpa/inet.h>
#include <cerrno>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

sockaddr_in Loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// Whether port can be bound on 127.0.0.1 now (a port in use or in TIME_WAIT cannot).
bool Bindable(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(port);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return free;
}

// The first port of the range the system takes client ports from.
int EphemeralLow()
{
    // An unreadable file leaves low at 0, which sends FreeLoopbackPort to its fallback.
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    range >> low;
    return low;
}

}  // namespace

int FreeLoopbackPort()
{
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    // Each process walks a block of 30 ports chosen by its pid, so tools running side by side
    // rarely try the same ones. Pid 1234 gives 34 * 30 + 20000, so 21020 to 21049, then 21020
    // again. The highest block ends at 31999.
    static int next = 20000 + static_cast<int>(getpid() % 400) * 30;
    static const int end = next + 30;
    // The blocks lie below 32768, so with the client range starting there or higher no outgoing
    // connection is given one of these ports before the caller binds it.
    if (EphemeralLow() >= 32768) {
        for (int tries = 0; tries < 30; ++tries) {
            const int port = next;
            next = next + 1 < end ? next + 1 : end - 30;
            if (Bindable(port))
                return port;
        }
    }
    // Fallback: binding port 0 makes the system choose, and getsockname tells which port it was.
    // Closing the socket frees it again, so another process may take it first.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

int ConnectTo(const std::string& host, int port)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return -1;
    int fd = -1;
    // Tries the resolved addresses in turn until one connects; a failed socket is closed and fd
    // reset to -1 so that the loop goes on.
    for (addrinfo* at = found; at && fd < 0; at = at->ai_next) {
        fd = socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol);
        if (fd >= 0 && connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd >= 0) {
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

bool SendAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer
        // into an error return instead of a SIGPIPE that would end the process.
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
    // A timeout also returns true with out unchanged, so true doesn't mean that data came.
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
    // A failed find yields npos, and searching from npos fails too, so one check after the three
    // searches is enough.
    const auto begin = buffer.find("<request");
    const auto close = buffer.find('>', begin);
    const auto end = buffer.find("</request>", close);
    if (begin == std::string::npos || close == std::string::npos || end == std::string::npos)
        return false;
    const std::string options = buffer.substr(begin + 8, close - begin - 8);
    // The leading space in the key keeps it from matching the tail of another option's name. From
    // " id=7 type=a", " id=" gives "7"; the last value has no space after it, and the huge count
    // is cut at the end of options. A missing option gives an empty string.
    const auto value = [&](const char* key) {
        const auto at = options.find(key);
        if (at == std::string::npos)
            return std::string();
        const auto from = at + std::char_traits<char>::length(key);
        return options.substr(from, options.find(' ', from) - from);
    };
    request.id = value(" id=");
    request.type = value(" type=");
    request.code = buffer.substr(close + 1, end - close - 1);
    // 10 is the length of "</request>"; later requests stay in buffer for the next call.
    buffer.erase(0, end + 10);
    return true;
}

std::string DataFor(const std::string& id, const std::string& body)
{
    return (id.empty() ? "<data>" : "<data id=" + id + ">") + body + "</data>";
}

int ListenOnLoopback(int& port, int flags)
{
    // flags are socket type flags such as SOCK_NONBLOCK or SOCK_CLOEXEC.
    const int fd = socket(AF_INET, SOCK_STREAM | flags, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd, SOMAXCONN);
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    return fd;
}

std::string Readable(const std::string& bytes)
{
    std::string out;
    for (const char c : bytes) {
        // Unsigned, so that bytes from 128 up, as in UTF-8 text, pass unchanged instead of
        // counting as negative. A carriage return becomes <0D>.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u == 27) {
            out += "<ESC>";
        } else if (u == '\n' || (u >= 32 && u != 127)) {
            out += c;
        } else {
            char code[8];
            std::snprintf(code, sizeof code, "<%02X>", u);
            out += code;
        }
    }
    return out;
}

std::vector<ProcessInfo> Processes()
{
    std::vector<ProcessInfo> found;
    DIR* proc = opendir("/proc");
    for (dirent* entry; proc && (entry = readdir(proc));) {
        const std::string pid = entry->d_name;
        // Only all-digit entries of /proc are processes.
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in("/proc/" + pid + "/stat");
        std::string stat;
        std::getline(in, stat);
        const auto open = stat.find('(');
        // The name may itself hold spaces and parentheses, so it ends at the last one: "42 (a) b)
        // S 1" gives the name "a) b", state S and parent 1. A process that ended meanwhile leaves
        // stat empty and is skipped.
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        ProcessInfo info;
        info.pid = static_cast<pid_t>(std::atoi(pid.c_str()));
        info.name = stat.substr(open + 1, close - open - 1);
        int parent = 0;
        std::sscanf(stat.c_str() + close + 1, " %c %d", &info.state, &parent);
        info.parent = parent;
        char cwd[4096];
        // readlink adds no terminating null, so the length it returns sets the text. When the link
        // can't be read, the process is still listed, without a cwd.
        const ssize_t size = readlink(("/proc/" + pid + "/cwd").c_str(), cwd, sizeof cwd - 1);
        if (size > 0)
            info.cwd.assign(cwd, static_cast<size_t>(size));
        found.push_back(info);
    }
    if (proc)
        closedir(proc);
    return found;
}
