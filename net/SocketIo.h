// Byte I/O on connected sockets, and the locks and bells around it.
//
// wxBase keeps a process-wide table of socket descriptors that its socket
// calls update without a lock, and its waits use select(), which cannot take
// a descriptor of 1024 or more. So:
//  - every wx call that creates, accepts, closes or destroys a socket is made
//    under DispatchLock();
//  - reads and writes are non-waiting calls on the descriptor, each under the
//    read or the write lock of its connection (SocketIo). A device's
//    connection is read by its I/O loop alone and written by it (or, while
//    it sleeps, by the thread that writes a text ahead); the database
//    application's is read by the link's loop and written by it and by the
//    devices' loops (under the link's write lock), so those writes never
//    interleave;
//  - waits are poll() on the descriptor, outside every lock, and can be cut
//    short by a WakeBell.
#pragma once

#include <atomic>
#include "base/Mutex.h"
#include <cstddef>
#include <mutex>
#include <string>
#include <sys/types.h>

// Process-wide lock around wx calls that touch wx's descriptor table.
RecursiveMutex& DispatchLock();

// An eventfd that wakes every poll() that includes it.
class WakeBell {
public:
    WakeBell();
    ~WakeBell();
    WakeBell(const WakeBell&) = delete;
    WakeBell& operator=(const WakeBell&) = delete;

    // Any thread. The bell stays rung until Clear; a bell already rung is
    // not written again.
    void Ring();
    // Any thread. Whoever waits for the bell looks for its work after this.
    void Clear();
    int Fd() const { return fd; }

private:
    int fd;
    std::atomic<bool> rung{false};
};

// Small writes go out at once instead of waiting for the peer's
// acknowledgement of the last one (TCP_NODELAY): every text is one write already.
void SendWithoutDelay(int fd);

// Waits up to ms milliseconds (negative: no limit) for one of the bells.
// Returns true when one rang.
bool WaitForBells(int ms, const WakeBell* first, const WakeBell* second = nullptr);

// Waits up to ms for a pending connection on a listening descriptor, or a bell.
// Returns true when a connection is pending.
bool WaitForConnection(int listenFd, int ms, const WakeBell* bell, const WakeBell* second = nullptr);

class SocketIo {
public:
    enum Outcome {
        IO_DATA,     // bytes were read
        IO_NOTHING,  // nothing is waiting
        IO_LOST,     // the peer has closed or reset the connection
        IO_FAILED,   // a read error on a live connection
        IO_ENDED,    // the peer sends no more (it shut its side down); it may still read
    };

    SocketIo() = default;
    explicit SocketIo(int descriptor) { Attach(descriptor); }
    SocketIo(const SocketIo&) = delete;
    SocketIo& operator=(const SocketIo&) = delete;

    // Before the connection is shared with a second thread.
    void Attach(int descriptor);

    // The most one read takes, whatever is asked.
    static const size_t maxReadSize = 65536;

    // Any thread: one non-waiting read of at most max bytes into out (replaced).
    // The peer's end of sending is IO_LOST (the connection marked lost), or
    // with halfOpen IO_ENDED, the connection still open for writes.
    Outcome Read(std::string& out, size_t max, bool halfOpen = false);
    // Any thread: one non-waiting write; returns the bytes handed to the
    // socket. A write is whole or cut short, never mixed with another.
    size_t Write(const char* data, size_t size);
    size_t Write(const std::string& text) { return Write(text.data(), text.size()); }
    // The write lock, for a caller that keeps what it decides between writes
    // (a connection's outgoing queue) in step with them, and Write under it.
    Mutex& WriteLock() RETURN_CAPABILITY(writeLock) { return writeLock; }
    size_t WriteLocked(const char* data, size_t size) REQUIRES(writeLock);
    // Any thread: reads and drops everything waiting.
    void Discard();
    // The one reader of the connection: writes all of data, waiting for the
    // socket to take it (outside the lock) up to ms in all. False when the
    // time ran out, a bell rang or the connection was lost before the last byte.
    bool WriteAll(const char* data, size_t size, int ms, const WakeBell* bell = nullptr);
    bool WriteAll(const std::string& text, int ms, const WakeBell* bell = nullptr)
    {
        return WriteAll(text.data(), text.size(), ms, bell);
    }

    // The connection's reading thread: waits up to ms for input, outside the
    // lock. True when input is waiting or the connection was found lost (then
    // IsConnected is false); false on time-out or when a bell rang.
    bool WaitForRead(int ms, const WakeBell* bell = nullptr, const WakeBell* second = nullptr);
    // After a poll() of the caller's own found the descriptor readable: true
    // when input is waiting or the connection has ended (then IsConnected is
    // false), false when nothing is there after all.
    bool CheckReadable();

    // Any thread.
    bool IsConnected() const { return connected.load(); }
    // Any thread: no further read or write reaches the descriptor.
    void MarkClosed();
    // wxSocketError code of the last failed read.
    int LastError() const { return lastError.load(); }
    // The connection ended because the peer answered nothing for too long
    // (the keep-alive's probes or unacknowledged data timed out, or it could
    // not be reached any more).
    bool EndedInSilence() const { return silent.load(); }
    int Fd() const { return fd; }

private:
    void Lose() { connected.store(false); }
    // What one recv's result (and errno) means, for a read and for a peek
    // alike; an ended or reset connection is marked lost here.
    enum Received { RECEIVED_DATA, RECEIVED_AGAIN, RECEIVED_NOTHING, RECEIVED_LOST, RECEIVED_FAILED, RECEIVED_END };
    Received TriageLocked(ssize_t got, bool halfOpen = false) REQUIRES(readLock);

    // Reads and writes each under a lock of their own, so that one thread's
    // read does not wait for another's write (the database application's
    // connection is read by the link and written by every device's loop);
    // both are taken to attach or mark closed, so no call is on the
    // descriptor once MarkClosed has returned.
    Mutex readLock;
    Mutex writeLock;
    int fd = -1;  // set before the connection is shared
    std::atomic<bool> connected{false};
    std::atomic<int> lastError{0};
    std::atomic<bool> silent{false};
};
