// The limit relay: the least a program can do with kestrel's framing, as a
// yardstick for kestrel's figures. One thread, one epoll set: a device's code
// line becomes '<request id=ID type=VX310>CODE</request>' to the database
// application, and each '<data id=ID>BODY</data>' back goes to device ID;
// every peer is written once per round of events (all the round's requests
// in one write), answers are routed with one hash lookup, and nothing is
// allocated per connection on the path. No identification, no alive polls,
// no time-outs, no limits.
#pragma once

#include <atomic>
#include <thread>

class LimitRelay {
public:
    LimitRelay();
    ~LimitRelay();
    LimitRelay(const LimitRelay&) = delete;
    LimitRelay& operator=(const LimitRelay&) = delete;

    int DevicePort() const { return devicePort; }
    int DatabasePort() const { return databasePort; }
    // Any thread: the CPU seconds the relay's thread has used so far.
    double CpuSeconds() const;

private:
    void Run();

    int deviceListener = -1;
    int databaseListener = -1;
    int devicePort = 0;
    int databasePort = 0;
    int wake = -1;
    std::atomic<bool> stop{false};
    std::thread thread;  // (started last: its clock is read from here on)
};
