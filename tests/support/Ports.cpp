/*
 * Hands out loopback TCP ports, shares named locks between the machine's test runs and lists the
 * processes in /proc. A port is reserved in two steps, an flock on a file named after it and then
 * a bound socket that keeps it busy, and both descriptors go into one map behind a mutex. A caller
 * gets a port, releases its holder right before the listener binds, and may hold it again while
 * that listener is away. The lock stays open throughout, so a released port is still reserved
 * against other test runs.
 */
#include "tests/support/Ports.h"

#include <arpa/inet.h>
#include <chrono>
#include <map>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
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

// A listener-to-be's port: a lock on its file, and a socket bound to it
// (-1 once released).
struct Reservation {
    int lock = -1;
    int holder = -1;  // without SO_REUSEADDR: nobody else can bind the port while it is open
};

// Guards the map below and the random generator in FreeLoopbackPort. Reservations() does not lock
// by itself, so its callers must hold this for as long as they use the map or an iterator into it.
std::mutex reservationsLock;
std::map<int, Reservation>& Reservations()
{
    static std::map<int, Reservation> reservations;
    static pid_t owner = getpid();
    if (owner != getpid()) {
        // A forked child: what it inherited is its parent's, not its own.
        reservations.clear();
        owner = getpid();
    }
    return reservations;
}

// The folder of the machine-wide lock files, shared by every user's runs; empty
// when it cannot be made (then ports are only held by their sockets).
const std::string& LockFolder()
{
    // Worked out once, at the first call. A failing mkdir is no error in itself, since an earlier
    // run may have made the folder; the stat and access checks decide whether it can be used.
    static const std::string folder = [] {
        const std::string path = "/tmp/kestrel-test-ports";
        if (mkdir(path.c_str(), 01777) == 0)
            chmod(path.c_str(), 01777);  // whatever the umask
        struct stat info {};
        return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && access(path.c_str(), W_OK | X_OK) == 0
                   ? path
                   : std::string();
    }();
    return folder;
}

// The lock on port's file, taken without waiting; -1 when another process
// holds it. The lock ends with this process (the descriptor is not inherited).
int LockPort(int port)
{
    // -2 means that there is no locking at all, which FreeLoopbackPort accepts, unlike -1, which
    // makes it try the next port.
    if (LockFolder().empty())
        return -2;
    const std::string file = LockFolder() + "/" + std::to_string(port);
    const int fd = open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    fchmod(fd, 0666);  // another user's run opens it too
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return fd;
    close(fd);
    return -1;
}

}  // namespace

void TestPortRange(int& first, int& last)
{
    // A malformed range falls through to the default, which overwrites whatever sscanf had stored:
    // "500-100" parses but fails first <= last.
    if (const char* range = std::getenv("KESTREL_TEST_PORTS")) {
        if (std::sscanf(range, "%d-%d", &first, &last) == 2 && first >= 1 && first <= last && last <= 65535)
            return;
        std::fprintf(stderr, "KESTREL_TEST_PORTS='%s' is not FIRST-LAST; the default range is used\n", range);
    }
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    // These values stand when the file cannot be opened.
    int low = 32768, high = 60999;
    range >> low >> high;
    // Asks for at least 2000 ports between 20000 and the client range. With low at 32768, 32767 -
    // 20000 = 12767 is enough, giving 20000-32767.
    if (low - 1 - 20000 >= 2000) {
        first = 20000;
        last = low - 1;
    } else {
        // Above the client range there must be room as well: with low 1024 and high 60999 the
        // range is 61000-65535. When high is above 63534, the range starts at 20000 and overlaps
        // the client ports.
        first = high + 1 <= 63535 ? high + 1 : 20000;
        last = 65535;
    }
}

namespace {

void PortRange(int& first, int& last)
{
    TestPortRange(first, last);
}

}  // namespace

int FreeLoopbackPort()
{
    std::lock_guard<std::mutex> hold(reservationsLock);
    int first = 0, last = 0;
    PortRange(first, last);
    const int size = last - first + 1;
    // Each process starts its walk somewhere else, so that runs side by side
    // seldom try the same ports first.
    static std::minstd_rand random(static_cast<unsigned>(getpid()) * 2654435761u ^
                                   static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    const int start = static_cast<int>(random() % static_cast<unsigned>(size));
    for (int step = 0; step < size; ++step) {
        // Wraps round so that each port is tried once: in 20000-32767 (size 12768) with start
        // 12767, step 0 gives 32767 and step 1 gives 20000.
        const int port = first + (start + step) % size;
        // Needed even though the ports are locked: without a lock folder, a port whose holder was
        // released would bind again here and be handed out twice.
        if (Reservations().count(port))
            continue;
        const int lock = LockPort(port);
        if (lock == -1)
            continue;
        // Taken only after the lock, so a port that another run has reserved but released for its
        // listener is not touched. The bind also fails for a port that some unrelated program
        // uses; then the lock is given back.
        const int holder = BindLoopback(port, false);
        if (holder < 0) {
            if (lock >= 0)
                close(lock);
            continue;
        }
        // From here on the map owns both descriptors; the lock may be -2 when there is no folder.
        Reservations()[port] = Reservation{lock, holder};
        return port;
    }
    return 0;
}

int TakeMachineLock(const std::string& name, int ms)
{
    if (LockFolder().empty())
        return -1;
    const std::string file = LockFolder() + "/" + name;
    const int fd = open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    fchmod(fd, 0666);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Tries before looking at the clock, so ms = 0 still makes one attempt.
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            close(fd);
            return -1;
        }
        poll(nullptr, 0, 20);  // its holder's run ends in its own time; nothing to wake us
    }
    return fd;
}

void ReleaseHeldPorts()
{
    // Marks the holders as -1 but keeps the entries, so the ports are not handed out again and
    // HoldPort can find them.
    std::lock_guard<std::mutex> hold(reservationsLock);
    for (auto& reservation : Reservations()) {
        if (reservation.second.holder >= 0)
            close(reservation.second.holder);
        reservation.second.holder = -1;
    }
}

void ReleaseHeldPort(int port)
{
    std::lock_guard<std::mutex> hold(reservationsLock);
    const auto found = Reservations().find(port);
    if (found != Reservations().end() && found->second.holder >= 0) {
        close(found->second.holder);
        found->second.holder = -1;
    }
}

bool HoldPort(int port)
{
    std::lock_guard<std::mutex> hold(reservationsLock);
    const auto found = Reservations().find(port);
    if (found == Reservations().end())
        return false;
    // A port that is still held counts as success and is not bound a second time.
    if (found->second.holder < 0)
        found->second.holder = BindLoopback(port, false);
    return found->second.holder >= 0;
}

int BindLoopback(int port, bool reuse)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (fd >= 0 && reuse)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The bind is tried even without reuse set, and a failed one closes the socket, so the caller
    // gets either a bound descriptor or -1 and has nothing to clean up.
    sockaddr_in address = Loopback(port);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

int ListenOnLoopback(int& port, int flags)
{
    const int fd = socket(AF_INET, SOCK_STREAM | flags, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in address is still 0, which lets the system pick a free one; getsockname then
    // reads back which it was.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd, SOMAXCONN);
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    return fd;
}

std::vector<ProcessInfo> Processes()
{
    std::vector<ProcessInfo> found;
    DIR* proc = opendir("/proc");
    for (dirent* entry; proc && (entry = readdir(proc));) {
        const std::string pid = entry->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process may end between readdir and this read. The line is then empty, no parenthesis
        // is found and the entry is skipped.
        std::ifstream in("/proc/" + pid + "/stat");
        std::string stat;
        std::getline(in, stat);
        // The name may itself hold spaces and parentheses, so it runs from the first '(' to the
        // last ')': "42 (a) b) S 1" gives the name "a) b", state S and parent 1.
        const auto open = stat.find('(');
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
        // readlink adds no terminating null, so the string is built from the returned size.
        const ssize_t size = readlink(("/proc/" + pid + "/cwd").c_str(), cwd, sizeof cwd - 1);
        if (size > 0)
            info.cwd.assign(cwd, static_cast<size_t>(size));
        found.push_back(info);
    }
    if (proc)
        closedir(proc);
    return found;
}
