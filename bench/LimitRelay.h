// The limit relay: the least a program can do with kestrel's framing, as a
// yardstick for kestrel's figures. One thread, one epoll set: a device's code
// line becomes '<request id=ID type=VX310>CODE</request>' to the database
// application, and each '<data id=ID>BODY</data>' back goes to device ID;
// every peer is written once per round of events (all the round's requests
// in one write), answers are routed with one hash lookup, and nothing is
// allocated per connection on the path. A device is asked once for its model
// as it connects (its first read is taken as the reply); no alive polls, no
// time-outs, no limits.
//
// RelayProcess runs one in a child process of its own, so that its sockets
// and the client's each have a process's descriptors, and its CPU, memory and
// stop are measured as kestrel's are.
#pragma once

#include <atomic>
#include <cstddef>
#include <sys/types.h>
#include <thread>

class LimitRelay {
public:
    // identifiedCount, when given: where the devices identified are counted
    // (memory another process may read).
    explicit LimitRelay(std::atomic<size_t>* identifiedCount = nullptr);
    ~LimitRelay();
    LimitRelay(const LimitRelay&) = delete;
    LimitRelay& operator=(const LimitRelay&) = delete;

    int DevicePort() const { return devicePort; }
    int DatabasePort() const { return databasePort; }
    // Any thread: the CPU seconds the relay's thread has used so far.
    double CpuSeconds() const;
    // Any thread: how many devices have answered the identification request.
    size_t Identified() const { return identified->load(); }

private:
    void Run();

    int deviceListener = -1;
    int databaseListener = -1;
    int devicePort = 0;
    int databasePort = 0;
    int wake = -1;
    std::atomic<bool> stop{false};
    std::atomic<size_t> ownCount{0};
    std::atomic<size_t>* identified;
    std::thread thread;  // (started last: its clock is read from here on)
};

class RelayProcess {
public:
    // Forks the relay's process; false when it did not come up.
    bool Start();
    // Ends it: the milliseconds until it has exited.
    double Stop();
    ~RelayProcess();

    pid_t Pid() const { return pid; }
    int DevicePort() const;
    int DatabasePort() const;
    size_t Identified() const;

private:
    struct Shared {
        std::atomic<int> devicePort{0};
        std::atomic<int> databasePort{0};
        std::atomic<size_t> identified{0};
    };
    Shared* shared = nullptr;  // in memory both processes map
    pid_t pid = -1;
    int control = -1;  // its end closed: the relay stops
};
