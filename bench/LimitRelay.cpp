/*
 * Carries framed text between many device connections and one database application in a single
 * epoll thread, and can host that relay in a forked child. Run hands each event to Accept, to a
 * parser that turns complete input into another peer's pending output, or to Drop; FlushRound then
 * sends what the round produced. Peers and their buffers belong to the relay's thread alone, so
 * they need no lock; other threads touch only atomics and values set before the thread starts.
 * RelayProcess learns the ports and the count through shared memory and stops the child by closing
 * a pipe.
 */
#include "bench/LimitRelay.h"

#include "protocol/Protocol.h"
#include "tests/support/Ports.h"

#include <arpa/inet.h>
#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <chrono>
#include <csignal>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unordered_map>
#include <vector>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <unistd.h>

namespace {

// One peer: what it sent that is not yet taken, what waits to go to it.
struct Peer {
    // Between reads this holds only an unfinished line or frame; the parsers erase what they have
    // used.
    std::string in;
    std::string out;
    std::string id;
    bool open = false;
    bool watchingOut = false;
    bool dirty = false;  // has output from this round, written at its end
    bool identifying = false;  // asked for its model; its first read is the reply
};

// Writes what waits; while some is left, the peer is watched for room.
void Flush(int poller, int fd, Peer& peer)
{
    peer.dirty = false;
    size_t done = 0;
    while (done < peer.out.size()) {
        // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE. A failed or full send just ends
        // the loop, and the unsent rest stays in out.
        const ssize_t sent = send(fd, peer.out.data() + done, peer.out.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent <= 0)
            break;
        done += static_cast<size_t>(sent);
    }
    peer.out.erase(0, done);
    // The registration changes only when it must. EPOLLOUT left on with nothing to send would wake
    // the level-triggered loop without pause.
    if (peer.watchingOut == !peer.out.empty())
        return;
    peer.watchingOut = !peer.out.empty();
    epoll_event event{peer.watchingOut ? static_cast<uint32_t>(EPOLLIN | EPOLLOUT) : static_cast<uint32_t>(EPOLLIN), {}};
    event.data.fd = fd;
    epoll_ctl(poller, EPOLL_CTL_MOD, fd, &event);
}

}  // namespace

LimitRelay::LimitRelay(std::atomic<size_t>* identifiedCount) : identified(identifiedCount ? identifiedCount : &ownCount)
{
    deviceListener = ListenOnLoopback(devicePort, SOCK_NONBLOCK | SOCK_CLOEXEC);
    databaseListener = ListenOnLoopback(databasePort, SOCK_NONBLOCK | SOCK_CLOEXEC);
    wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // The listeners and wake must be set by now, since Run registers them without a lock.
    thread = std::thread([this] { Run(); });
}

double LimitRelay::CpuSeconds() const
{
    clockid_t clock;
    timespec used{};
    if (pthread_getcpuclockid(const_cast<std::thread&>(thread).native_handle(), &clock) != 0 ||
        clock_gettime(clock, &used) != 0)
        return 0;
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

LimitRelay::~LimitRelay()
{
    // Set before the write, so that Run, once woken, finds stop true. The join comes before the
    // closes because Run uses these descriptors to its end.
    stop = true;
    const uint64_t one = 1;
    ssize_t ignored = write(wake, &one, sizeof one);
    (void)ignored;
    thread.join();
    close(deviceListener);
    close(databaseListener);
    close(wake);
}

namespace {

// The relay's peers, by descriptor, and what a round of events changed.
struct Relay {
    int poller = -1;
    std::vector<Peer> peers = std::vector<Peer>(1024);
    // Devices only, keyed "ip:port"; the same text is the id sent in their requests.
    std::unordered_map<std::string, int> byId;
    std::vector<int> dirty;
    int database = -1;

    // fd has something to write at the round's end.
    void Mark(int fd)
    {
        if (!peers[static_cast<size_t>(fd)].dirty) {
            peers[static_cast<size_t>(fd)].dirty = true;
            dirty.push_back(fd);
        }
    }
    // A connection on a listener: a device (asked its model at once) or the
    // database application.
    void Accept(int listener, bool isDatabase)
    {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        // One connection is taken per event; the listener is reported again while more wait.
        const int accepted = accept4(listener, reinterpret_cast<sockaddr*>(&address), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (accepted < 0)
            return;
        const int on = 1;
        setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // Growing moves the peers, so it must come before the reference below is taken. Descriptor
        // 1024 is the first to need it and makes the table 2048 long.
        if (static_cast<size_t>(accepted) >= peers.size())
            peers.resize(static_cast<size_t>(accepted) * 2);
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &address.sin_addr, ip, sizeof ip);
        Peer& added = peers[static_cast<size_t>(accepted)];
        added = Peer();
        added.open = true;
        added.id = std::string(ip) + ":" + std::to_string(ntohs(address.sin_port));
        if (isDatabase) {
            database = accepted;
        } else {
            byId[added.id] = accepted;
            added.identifying = true;
            added.out = "\x1b`";
            // Only marked here: Flush may modify the epoll registration, which exists only after
            // the add below.
            Mark(accepted);
        }
        epoll_event event{EPOLLIN, {}};
        event.data.fd = accepted;
        epoll_ctl(poller, EPOLL_CTL_ADD, accepted, &event);
    }
    void Drop(int fd, Peer& peer)
    {
        epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
        // The id is needed here, so the peer is reset last; that reset also clears open, which
        // makes FlushRound pass over it.
        byId.erase(peer.id);
        if (fd == database)
            database = -1;
        close(fd);
        peer = Peer();
    }
    // A device's code lines become requests, written to the database
    // application at the round's end.
    void FromDevice(Peer& peer, const char* bytes, size_t got)
    {
        // "A1\r\nB" gives one request for "A1"; the empty piece between \r and \n is skipped, and
        // "B" waits for its line end. Lines that arrive with no database application connected are
        // discarded.
        peer.in.append(bytes, got);
        std::string::size_type begin = 0;
        for (std::string::size_type end; (end = peer.in.find_first_of("\r\n", begin)) != std::string::npos;
             begin = end + 1) {
            if (end > begin && database >= 0) {
                std::string& out = peers[static_cast<size_t>(database)].out;
                out.append("<request id=").append(peer.id).append(" type=VX310>");
                out.append(peer.in, begin, end - begin).append("</request>");
                Mark(database);
            }
        }
        peer.in.erase(0, begin);
    }
    // The database application's answers go to the device they name.
    void FromDatabase(Peer& peer, const char* bytes, size_t got)
    {
        peer.in.append(bytes, got);
        std::string::size_type taken = 0;
        for (;;) {
            const auto open = peer.in.find("<data id=", taken);
            const auto close = open == std::string::npos ? open : peer.in.find('>', open);
            const auto end = close == std::string::npos ? close : peer.in.find("</data>", close);
            // A failed search passes npos on, so this one test covers a missing start, '>' or end
            // tag.
            if (end == std::string::npos)
                break;
            const auto target = byId.find(peer.in.substr(open + 9, close - open - 9));
            if (target != byId.end()) {
                peers[static_cast<size_t>(target->second)].out.append(peer.in, close + 1, end - close - 1);
                Mark(target->second);
            }
            taken = end + 7;
        }
        peer.in.erase(0, taken);
    }
    // Each peer written once for the round.
    void FlushRound()
    {
        // A peer marked earlier in the round may have been dropped since. If its descriptor was
        // reused at once it can be listed twice, and the second Flush merely retries what is left.
        for (const int fd : dirty)
            if (peers[static_cast<size_t>(fd)].open)
                Flush(poller, fd, peers[static_cast<size_t>(fd)]);
            else
                peers[static_cast<size_t>(fd)].dirty = false;
        dirty.clear();
    }
};

}  // namespace

void LimitRelay::Run()
{
    // The least work per scan: peers in a table by descriptor, answers routed
    // with one hash lookup, and each peer written once per round of events
    // (every request of a round to the database application in one write).
    Relay relay;
    relay.poller = epoll_create1(EPOLL_CLOEXEC);
    for (const int fd : {deviceListener, databaseListener, wake}) {
        epoll_event event{EPOLLIN, {}};
        event.data.fd = fd;
        epoll_ctl(relay.poller, EPOLL_CTL_ADD, fd, &event);
    }
    epoll_event events[512];
    char bytes[65536];
    while (!stop) {
        // An interrupted wait returns -1, which skips the event loop and leads back to the test of
        // stop.
        const int ready = epoll_wait(relay.poller, events, 512, -1);
        for (int e = 0; e < ready; ++e) {
            const int fd = events[e].data.fd;
            if (fd == wake)
                continue;
            if (fd == deviceListener || fd == databaseListener) {
                relay.Accept(fd, fd == databaseListener);
                continue;
            }
            Peer& peer = relay.peers[static_cast<size_t>(fd)];
            if (!peer.open)
                continue;
            if (events[e].events & EPOLLOUT)
                Flush(relay.poller, fd, peer);
            const ssize_t got = recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN)) {
                relay.Drop(fd, peer);
                continue;
            }
            // Usual after an event that only announced room for writing.
            if (got < 0)
                continue;
            if (fd != relay.database && peer.identifying) {
                peer.identifying = false;
                ++*identified;
            } else if (fd != relay.database) {
                relay.FromDevice(peer, bytes, static_cast<size_t>(got));
            } else {
                relay.FromDatabase(peer, bytes, static_cast<size_t>(got));
            }
        }
        relay.FlushRound();
    }
    for (size_t fd = 0; fd < relay.peers.size(); ++fd)
        if (relay.peers[fd].open)
            close(static_cast<int>(fd));
    close(relay.poller);
}

bool RelayProcess::Start()
{
    void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return false;
    // Built before the fork, so both processes see the same atomics at the same address.
    shared = new (memory) Shared();
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    pid = fork();
    if (pid == 0) {
        // While the child held a writing end itself, its read below would never see the end of the
        // pipe.
        close(ends[1]);
        {
            LimitRelay relay(&shared->identified);
            shared->devicePort = relay.DevicePort();
            // Stored last: the parent waits for this port, and once it is non-zero the device port
            // is there too.
            shared->databasePort = relay.DatabasePort();
            // Until the other end is closed.
            char ignored;
            while (read(ends[0], &ignored, 1) < 0 && errno == EINTR) {
            }
        }
        // Skips the exit handlers and stdio buffers copied from the parent; the relay was already
        // destroyed at the end of the block above.
        _exit(0);
    }
    close(ends[0]);
    control = ends[1];
    if (pid < 0)
        return false;
    // Waits for about two seconds at least before giving up; a child that is still running is then
    // left to Stop or the destructor.
    for (int i = 0; i < 2000 && shared->databasePort == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return shared->databasePort != 0;
}

double RelayProcess::Stop()
{
    if (pid <= 0)
        return -1;
    const auto start = std::chrono::steady_clock::now();
    // Must precede the wait, as the child leaves only when its read sees this end closed. The time
    // returned includes the relay's own teardown.
    close(control);
    control = -1;
    waitpid(pid, nullptr, 0);
    pid = -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

RelayProcess::~RelayProcess()
{
    // Reached without Stop: the child is killed, then waited for so that no zombie remains.
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (control >= 0)
        close(control);
    if (shared)
        munmap(shared, sizeof(Shared));
}

// These three need the mapping made by Start; it outlasts Stop, so the last values can still be
// read afterwards.
int RelayProcess::DevicePort() const { return shared->devicePort; }
int RelayProcess::DatabasePort() const { return shared->databasePort; }
size_t RelayProcess::Identified() const { return shared->identified; }
