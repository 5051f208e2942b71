// A loopback TCP client for tests: what a device, a database application or
// an operator's client does on the wire. Every read has a deadline.
#pragma once

#include "protocol/Protocol.h"
#include "tests/support/Ports.h"

#include <sys/types.h>

#include <string>
#include <vector>

// The TCP ports a process listens on (from /proc: its sockets' inodes in LISTEN state).
std::vector<int> ListeningPortsOf(pid_t pid);

// A connection to 127.0.0.1:port whose receive window is kept small (set
// before the connect): a peer that reads slowly, or not at all, and whose
// kernel does not absorb megabytes for it. -1 on failure.
int ConnectWithSmallWindow(int port);
// A connection to 127.0.0.1:port from another loopback address (127.0.0.2,
// say); -1 on failure.
int ConnectFromAddress(const std::string& local, int port);

class TcpClient {
public:
    TcpClient() = default;
    explicit TcpClient(int port) { Connect(port); }
    ~TcpClient();
    TcpClient(TcpClient&& other) noexcept;
    TcpClient& operator=(TcpClient&& other) noexcept;
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    bool Connect(int port, int timeoutMs = 3000);
    // Connects from a given local port (0: any) of a given loopback address.
    bool ConnectFrom(int port, int localPort, int timeoutMs = 3000, const std::string& localAddress = "127.0.0.1");
    bool IsOpen() const { return fd >= 0; }
    bool Send(const std::string& bytes);
    // Reads what arrives within ms (all of it, until ms pass with nothing new
    // after the first byte for quietMs).
    std::string ReadFor(int ms);
    // Reads until the received bytes (kept across calls) hold needle; returns
    // everything up to and including it, or empty on time-out.
    std::string ReadUntil(const std::string& needle, int ms = 3000);
    // Reads exactly n bytes, or fewer on time-out.
    std::string ReadExactly(size_t n, int ms = 3000);
    // Waits for the peer to close; true when it did.
    bool WaitClosed(int ms = 3000);
    // Closes with a reset instead of an orderly close.
    void Reset();
    void Close();
    // The local "address:port" as kestrel names this connection.
    std::string LocalId() const;
    // Bytes received but not yet returned.
    std::string& Pending() { return pending; }
    int Fd() const { return fd; }

private:
    // One read with a deadline; false on time-out or close.
    bool ReadSome(int ms);

    int fd = -1;
    bool closed = false;
    std::string pending;
};
