/*
 * Blocking IPv4 sockets for tests, plus a /proc reader that maps a process to its listening ports.
 * TcpClient's reads all go through ReadSome, which appends what arrived to pending; the public
 * reads cut their answer out of that buffer, so bytes one call leaves are there for the next. A
 * steady-clock deadline is fixed on entry and each wait gets just the time that remains. The
 * closed flag records that the peer's stream ended, while fd is -1 when there is no socket.
 */
#include "tests/support/Tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <dirent.h>
#include <set>
#include <sstream>
#include <chrono>
#include <fcntl.h>
#include <fstream>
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
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Clamped at 0 because poll takes a negative time-out as "wait for ever". The cast cuts to whole
// milliseconds, so 0.9 ms left counts as 0.
int Remaining(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace


int ConnectWithSmallWindow(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    // The window scale is agreed in the TCP handshake, so a buffer shrunk after connect could not
    // limit it as tightly. Linux doubles the value for its bookkeeping: 4096 gives 8192.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int ConnectFromAddress(const std::string& local, int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, local.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in from stays 0, so the kernel picks one; just the address is fixed.
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TcpClient::~TcpClient()
{
    Close();
}

TcpClient::TcpClient(TcpClient&& other) noexcept : fd(other.fd), closed(other.closed), pending(std::move(other.pending))
{
    // Without this the moved-from object's destructor would close the descriptor that now belongs
    // here.
    other.fd = -1;
}

TcpClient& TcpClient::operator=(TcpClient&& other) noexcept
{
    // Assigning an object to itself would otherwise close the socket it is meant to keep.
    if (this != &other) {
        Close();
        fd = other.fd;
        closed = other.closed;
        pending = std::move(other.pending);
        other.fd = -1;
    }
    return *this;
}

bool TcpClient::Connect(int port, int timeoutMs)
{
    return ConnectFrom(port, 0, timeoutMs);
}

bool TcpClient::ConnectFrom(int port, int localPort, int timeoutMs, const std::string& localAddress)
{
    Close();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // At least one attempt is made, even with a time-out of 0. Retrying every 20 ms on a fresh
    // socket lets a test connect to a server that is still starting.
    do {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (localPort || localAddress != "127.0.0.1") {
            const int one = 1;
            // Lets a fixed local port be bound again while an earlier connection from it is still
            // in TIME_WAIT.
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in local = Loopback(localPort);
            inet_pton(AF_INET, localAddress.c_str(), &local.sin_addr);
            bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        sockaddr_in address = Loopback(port);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Both belong to the previous connection: a stale closed would stop every read on the
            // new one.
            closed = false;
            pending.clear();
            return true;
        }
        close(fd);
        fd = -1;
        poll(nullptr, 0, 20);
    } while (Remaining(deadline) > 0);
    return false;
}

bool TcpClient::Send(const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // With MSG_NOSIGNAL a peer that has gone makes send fail, and Send return false, instead
        // of SIGPIPE ending the test process. A short send is continued from done.
        const ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<size_t>(sent);
    }
    return true;
}

bool TcpClient::ReadSome(int ms)
{
    if (fd < 0 || closed)
        return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return false;
    char buffer[65536];
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    // 0 is an orderly close and a negative result an error such as a reset; both end the stream.
    // What is already in pending can still be fetched.
    if (got <= 0) {
        closed = true;
        return false;
    }
    pending.append(buffer, static_cast<size_t>(got));
    return true;
}

std::string TcpClient::ReadFor(int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (Remaining(deadline) > 0 && !closed)
        ReadSome(Remaining(deadline));
    std::string out;
    out.swap(pending);
    return out;
}

std::string TcpClient::ReadUntil(const std::string& needle, int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Searching before looking at the clock finds a needle that is already buffered, even with
        // ms 0 or after the peer closed. With "a> b" pending and the needle "> ", "a> " is
        // returned and "b" stays.
        const auto at = pending.find(needle);
        if (at != std::string::npos) {
            std::string out = pending.substr(0, at + needle.size());
            pending.erase(0, at + needle.size());
            return out;
        }
        if (Remaining(deadline) == 0 || closed)
            return std::string();
        ReadSome(Remaining(deadline));
    }
}

std::string TcpClient::ReadExactly(size_t n, int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        if (pending.size() >= n || closed)
            break;
        ReadSome(Remaining(deadline));
    } while (Remaining(deadline) > 0);
    std::string out = pending.substr(0, n);
    pending.erase(0, out.size());
    return out;
}

bool TcpClient::WaitClosed(int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Reading is what reveals the close, so data that arrives first is kept in pending, not lost.
    while (!closed && Remaining(deadline) > 0)
        ReadSome(Remaining(deadline));
    return closed;
}

void TcpClient::Reset()
{
    if (fd < 0)
        return;
    // Lingering switched on with a time of 0 makes close drop unsent data and send RST.
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Close();
}

void TcpClient::Close()
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

std::string TcpClient::LocalId() const
{
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

std::vector<int> ListeningPortsOf(pid_t pid)
{
    // The process's sockets by inode, then the listening ones among them.
    std::set<std::string> inodes;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = opendir(fds.c_str())) {
        while (dirent* entry = readdir(dir)) {
            char target[256] = {};
            const std::string link = fds + "/" + entry->d_name;
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            const std::string text(target, n > 0 ? static_cast<size_t>(n) : 0);
            // The link reads like "socket:[12345]", 14 characters: skipping the 8 of the prefix
            // and taking 14 - 9 = 5 leaves "12345", without the bracket.
            if (text.compare(0, 8, "socket:[") == 0)
                inodes.insert(text.substr(8, text.size() - 9));
        }
        closedir(dir);
    }
    std::vector<int> ports;
    for (const char* family : {"tcp", "tcp6"}) {
        std::ifstream table("/proc/" + std::to_string(pid) + "/net/" + family);
        std::string line;
        std::getline(table, line);  // the heading
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            // The table lists the sockets of the whole network namespace, hence the check of the
            // inode. State 0A is LISTEN, and the port is hexadecimal after the colon: 1F90 gives
            // 8080.
            if (state == "0A" && inodes.count(inode))
                ports.push_back(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
        }
    }
    return ports;
}
