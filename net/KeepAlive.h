// TCP keep-alive for a connection whose peer may vanish without a word (a
// till that loses power, a cable pulled): probes after idle seconds of
// silence, probes of them interval seconds apart, and the same limit for data
// the peer does not acknowledge (TCP_USER_TIMEOUT), so the kernel ends the
// connection (ETIMEDOUT) within idle + interval * probes seconds. Header
// only, on system headers alone: the tools use it too.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

// Returns the seconds after which a silent peer is given up; 0 (nothing
// set) when any of the three is not positive.
inline int SetTcpKeepAlive(int fd, int idle, int interval, int probes)
{
    if (idle <= 0 || interval <= 0 || probes <= 0)
        return 0;
    const int on = 1;
    const unsigned int userTimeout = static_cast<unsigned int>(idle + interval * probes) * 1000u;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
    return idle + interval * probes;
}
