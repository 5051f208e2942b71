/*
 * Joins each connection accepted on a loopback port to a new one to the target and copies bytes
 * both ways. One thread does all the socket work in a poll loop and alone changes the list of
 * pairs while it runs. Other threads only set the atomic flags, and a byte in the wake pipe makes
 * the loop look at them before its one-second time-out.
 */
#include "tests/support/Relay.h"

#include "protocol/Protocol.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Moves what one side has to the other; false when the pair is done.
bool Pass(int from, int to)
{
    // Called only when poll reported something on from, so the read has data, an end or an error
    // to return. An end from one side finishes the whole pair, in both directions.
    char buffer[65536];
    const ssize_t n = read(from, buffer, sizeof buffer);
    if (n <= 0)
        return false;
    for (ssize_t sent = 0; sent < n;) {
        const ssize_t w = write(to, buffer + sent, static_cast<size_t>(n - sent));
        if (w <= 0)
            return false;
        sent += w;
    }
    return true;
}

}  // namespace

Relay::Relay(int target) : targetPort(target)
{
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listener, 64) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    // The pipe and the listener must exist before the thread starts, since Run polls both from its
    // first round.
    if (pipe2(wake, O_CLOEXEC) != 0)
        wake[0] = wake[1] = -1;
    thread = std::thread([this] { Run(); });
}

Relay::~Relay()
{
    stopping = true;
    if (write(wake[1], "x", 1) < 0) {
    }
    // The join comes before the closes: until Run has returned, it may still use the listener, the
    // pipe and the pairs.
    thread.join();
    for (const auto& pair : joined) {
        close(pair.first);
        close(pair.second);
    }
    close(listener);
    close(wake[0]);
    close(wake[1]);
}

void Relay::Cut()
{
    // The flag is set before the byte is written, so the woken loop finds it set. Run itself
    // closes the pairs.
    cut = true;
    if (write(wake[1], "x", 1) < 0) {
    }
}

void Relay::Mend()
{
    // No wake-up is needed, because Run reads the flag again when it accepts the next connection.
    cut = false;
}

void Relay::Run()
{
    while (!stopping) {
        if (cut) {
            for (const auto& pair : joined) {
                // shutdown ends the connection even if a forked process still has a copy of the
                // descriptor; close alone would not.
                shutdown(pair.first, SHUT_RDWR);
                shutdown(pair.second, SHUT_RDWR);
                close(pair.first);
                close(pair.second);
            }
            joined.clear();
        }
        // The order matters below: entry 0 is the wake pipe, entry 1 the listener, and pair i sits
        // at 2 + 2i and 3 + 2i, so joined[1] is at 4 and 5. joined must not change until those
        // results are used.
        std::vector<pollfd> fds{{wake[0], POLLIN, 0}, {listener, POLLIN, 0}};
        for (const auto& pair : joined) {
            fds.push_back({pair.first, POLLIN, 0});
            fds.push_back({pair.second, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), 1000) <= 0)
            continue;
        if (fds[0].revents) {
            char drained[16];
            if (read(wake[0], drained, sizeof drained) < 0) {
            }
        }
        std::vector<std::pair<int, int>> still;
        for (size_t i = 0; i < joined.size(); ++i) {
            const pollfd& a = fds[2 + 2 * i];
            const pollfd& b = fds[3 + 2 * i];
            bool open = true;
            // Tests for any event, not just POLLIN, so that a hang-up or error also reaches Pass,
            // whose read then ends the pair.
            if (a.revents)
                open = Pass(a.fd, b.fd);
            if (open && b.revents)
                open = Pass(b.fd, a.fd);
            if (open) {
                still.push_back(joined[i]);
            } else {
                close(joined[i].first);
                close(joined[i].second);
            }
        }
        joined.swap(still);
        // New pairs are added after the swap, as they have no entry in this round's fds; the next
        // round polls them.
        if (fds[1].revents & POLLIN) {
            const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            const int server = client >= 0 && !cut ? ConnectTo("127.0.0.1", targetPort) : -1;
            if (server >= 0)
                joined.emplace_back(client, server);
            else if (client >= 0)
                close(client);
        }
    }
}
