#include "bench/LimitRelay.h"

#include "tools/Protocol.h"

#include <arpa/inet.h>
#include <cerrno>
#include <map>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One peer: what it sent that is not yet taken, what waits to go to it.
struct Peer {
    std::string in;
    std::string out;
    std::string id;
    bool watchingOut = false;
};

// Writes what waits; while some is left, the peer is watched for room.
void Flush(int poller, int fd, Peer& peer)
{
    while (!peer.out.empty()) {
        const ssize_t sent = send(fd, peer.out.data(), peer.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent <= 0)
            break;
        peer.out.erase(0, static_cast<size_t>(sent));
    }
    if (peer.watchingOut == !peer.out.empty())
        return;
    peer.watchingOut = !peer.out.empty();
    epoll_event event{peer.watchingOut ? static_cast<uint32_t>(EPOLLIN | EPOLLOUT) : static_cast<uint32_t>(EPOLLIN), {}};
    event.data.fd = fd;
    epoll_ctl(poller, EPOLL_CTL_MOD, fd, &event);
}

}  // namespace

LimitRelay::LimitRelay()
{
    deviceListener = ListenOnLoopback(devicePort, SOCK_NONBLOCK | SOCK_CLOEXEC);
    databaseListener = ListenOnLoopback(databasePort, SOCK_NONBLOCK | SOCK_CLOEXEC);
    wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    thread = std::thread([this] { Run(); });
}

LimitRelay::~LimitRelay()
{
    stop = true;
    const uint64_t one = 1;
    ssize_t ignored = write(wake, &one, sizeof one);
    (void)ignored;
    thread.join();
    close(deviceListener);
    close(databaseListener);
    close(wake);
}

void LimitRelay::Run()
{
    const int poller = epoll_create1(EPOLL_CLOEXEC);
    for (const int fd : {deviceListener, databaseListener, wake}) {
        epoll_event event{EPOLLIN, {}};
        event.data.fd = fd;
        epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
    }
    std::map<int, Peer> peers;
    std::map<std::string, int> byId;
    int database = -1;
    epoll_event events[256];
    while (!stop) {
        const int ready = epoll_wait(poller, events, 256, -1);
        for (int e = 0; e < ready; ++e) {
            const int fd = events[e].data.fd;
            if (fd == wake)
                continue;
            if (fd == deviceListener || fd == databaseListener) {
                sockaddr_in peer{};
                socklen_t size = sizeof peer;
                const int accepted = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (accepted < 0)
                    continue;
                const int on = 1;
                setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                char ip[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
                Peer& added = peers[accepted];
                added.id = std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port));
                if (fd == databaseListener)
                    database = accepted;
                else
                    byId[added.id] = accepted;
                epoll_event event{EPOLLIN, {}};
                event.data.fd = accepted;
                epoll_ctl(poller, EPOLL_CTL_ADD, accepted, &event);
                continue;
            }
            Peer& peer = peers[fd];
            if (events[e].events & EPOLLOUT)
                Flush(poller, fd, peer);
            char bytes[65536];
            const ssize_t got = recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN)) {
                epoll_ctl(poller, EPOLL_CTL_DEL, fd, nullptr);
                byId.erase(peer.id);
                if (fd == database)
                    database = -1;
                close(fd);
                peers.erase(fd);
                continue;
            }
            if (got < 0)
                continue;
            peer.in.append(bytes, static_cast<size_t>(got));
            if (fd != database) {
                // Code lines become requests, all in one write.
                std::string::size_type begin = 0;
                for (std::string::size_type end; (end = peer.in.find_first_of("\r\n", begin)) != std::string::npos;
                     begin = end + 1) {
                    if (end > begin && database >= 0)
                        peers[database].out += "<request id=" + peer.id + " type=VX310>" +
                                               peer.in.substr(begin, end - begin) + "</request>";
                }
                peer.in.erase(0, begin);
                if (database >= 0)
                    Flush(poller, database, peers[database]);
                continue;
            }
            // Answers go to the device they name.
            std::string::size_type taken = 0;
            for (;;) {
                const auto open = peer.in.find("<data id=", taken);
                const auto close = peer.in.find('>', open);
                const auto end = peer.in.find("</data>", close);
                if (open == std::string::npos || close == std::string::npos || end == std::string::npos)
                    break;
                const auto target = byId.find(peer.in.substr(open + 9, close - open - 9));
                if (target != byId.end()) {
                    Peer& device = peers[target->second];
                    device.out.append(peer.in, close + 1, end - close - 1);
                    Flush(poller, target->second, device);
                }
                taken = end + 7;
            }
            peer.in.erase(0, taken);
        }
    }
    for (auto& entry : peers)
        close(entry.first);
    close(poller);
}
