#include "net/SocketIo.h"
#include "base/Mutex.h"

#include <wx/socket.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The errors with which a connection ends because the peer is gone.
bool PeerGone(int error)
{
    return error == ECONNRESET || error == EPIPE || error == ENOTCONN || error == ETIMEDOUT ||
           error == ESHUTDOWN || error == ECONNABORTED || error == EHOSTUNREACH || error == ENETUNREACH;
}

// poll() on fd (if any) and the bells: the revents of fd when it is ready,
// 0 when only a bell rang, -1 on time-out.
int PollWith(int fd, short events, int ms, const WakeBell* bell, const WakeBell* second)
{
    pollfd fds[3];
    nfds_t count = 0;
    if (fd >= 0)
        fds[count++] = pollfd{fd, events, 0};
    if (bell)
        fds[count++] = pollfd{bell->Fd(), POLLIN, 0};
    if (second)
        fds[count++] = pollfd{second->Fd(), POLLIN, 0};
    for (;;) {
        const int ready = poll(fds, count, ms);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return -1;
        if (fd >= 0 && fds[0].revents)
            return fds[0].revents;
        return 0;
    }
}

}  // namespace

const size_t SocketIo::maxReadSize;

RecursiveMutex& DispatchLock()
{
    static RecursiveMutex lock;
    return lock;
}

WakeBell::WakeBell() : fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeBell::~WakeBell()
{
    if (fd >= 0)
        close(fd);
}

void WakeBell::Ring()
{
    if (rung.exchange(true))
        return;  // still readable: nobody has cleared it since
    const uint64_t one = 1;
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
}

void WakeBell::Clear()
{
    // Not rung: nothing was written since the last clear.
    if (!rung.load())
        return;
    // Read first, then forget: a ring between the two finds the bell still
    // rung and does not write, and its work is looked for after this.
    uint64_t count;
    ssize_t ignored = read(fd, &count, sizeof count);
    (void)ignored;
    rung = false;
}

void SendWithoutDelay(int fd)
{
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool WaitForBells(int ms, const WakeBell* first, const WakeBell* second)
{
    return PollWith(-1, 0, ms, first, second) == 0;
}

bool WaitForConnection(int listenFd, int ms, const WakeBell* bell, const WakeBell* second)
{
    return PollWith(listenFd, POLLIN, ms, bell, second) > 0;
}

void SocketIo::Attach(int descriptor)
{
    MutexLock holdRead(readLock);
    MutexLock holdWrite(writeLock);
    fd = descriptor;
    connected.store(fd >= 0);
    lastError.store(0);
    silent.store(false);
}

void SocketIo::MarkClosed()
{
    MutexLock holdRead(readLock);
    MutexLock holdWrite(writeLock);
    Lose();
}

SocketIo::Outcome SocketIo::Read(std::string& out, size_t max, bool halfOpen)
{
    out.clear();
    MutexLock hold(readLock);
    if (!connected.load())
        return IO_LOST;
    // A read takes at most max bytes, and never more than a socket buffer's
    // worth, however large a configured size is.
    const size_t size = std::min<size_t>(max, maxReadSize);
    out.resize(size);
    for (;;) {
        const ssize_t got = recv(fd, &out[0], size, MSG_DONTWAIT);
        const Received outcome = TriageLocked(got, halfOpen);
        if (outcome == RECEIVED_AGAIN)
            continue;
        out.resize(outcome == RECEIVED_DATA ? static_cast<size_t>(got) : 0);
        switch (outcome) {
        case RECEIVED_DATA: return IO_DATA;
        case RECEIVED_NOTHING: return IO_NOTHING;
        case RECEIVED_LOST: return IO_LOST;
        case RECEIVED_END: return IO_ENDED;
        default:
            lastError.store(wxSOCKET_IOERR);
            return IO_FAILED;
        }
    }
}

size_t SocketIo::Write(const char* data, size_t size)
{
    MutexLock hold(writeLock);
    return WriteLocked(data, size);
}

size_t SocketIo::WriteLocked(const char* data, size_t size)
{
    if (size == 0 || !connected.load())
        return 0;
    for (;;) {
        const ssize_t sent = send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0)
            return static_cast<size_t>(sent);
        if (errno == EINTR)
            continue;
        if (PeerGone(errno)) {
            silent = silent || errno == ETIMEDOUT || errno == EHOSTUNREACH || errno == ENETUNREACH;
            Lose();
        }
        return 0;
    }
}

void SocketIo::Discard()
{
    std::string dropped;
    while (Read(dropped, 4096) == IO_DATA) {
    }
}

bool SocketIo::WriteAll(const char* data, size_t size, int ms, const WakeBell* bell)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (size > 0) {
        const size_t sent = Write(data, size);
        data += sent;
        size -= sent;
        if (size == 0)
            return true;
        if (!connected.load())
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        const int ready = PollWith(fd, POLLOUT, static_cast<int>(left.count()), bell, nullptr);
        if (ready == 0)
            return false;  // a bell
    }
    return true;
}

bool SocketIo::WaitForRead(int ms, const WakeBell* bell, const WakeBell* second)
{
    if (!connected.load())
        return true;
    if (PollWith(fd, POLLIN, ms, bell, second) <= 0)
        return false;
    return CheckReadable();
}

SocketIo::Received SocketIo::TriageLocked(ssize_t got, bool halfOpen)
{
    if (got > 0)
        return RECEIVED_DATA;
    if (got == 0 && halfOpen)
        return RECEIVED_END;
    if (got == 0) {
        Lose();
        return RECEIVED_LOST;
    }
    if (errno == EINTR)
        return RECEIVED_AGAIN;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return RECEIVED_NOTHING;
    if (PeerGone(errno)) {
        silent = silent || errno == ETIMEDOUT || errno == EHOSTUNREACH || errno == ENETUNREACH;
        Lose();
        return RECEIVED_LOST;
    }
    return RECEIVED_FAILED;
}

bool SocketIo::CheckReadable()
{
    // Input is waiting, or the connection has ended: a peek tells which.
    MutexLock hold(readLock);
    if (!connected.load())
        return true;
    char byte;
    for (;;) {
        const Received outcome = TriageLocked(recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT));
        if (outcome != RECEIVED_AGAIN)
            return outcome != RECEIVED_NOTHING;  // a failing read is the reader's to report
    }
}
