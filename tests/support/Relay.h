// A TCP relay on loopback standing in for a WAN link between two of a test's
// servers: what connects to Port() is joined to the target port, until Cut
// drops every joined connection and refuses new ones (accepted and closed at
// once, as a link whose far end is gone); Mend lets them through again.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

class Relay {
public:
    explicit Relay(int targetPort);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    int Port() const { return port; }
    void Cut();
    void Mend();

private:
    void Run();

    int targetPort;
    int port = 0;
    int listener = -1;
    int wake[2] = {-1, -1};  // a byte here: look at cut and stopping again
    std::atomic<bool> cut{false}, stopping{false};
    std::vector<std::pair<int, int>> joined;  // the relay's thread's alone
    std::thread thread;
};
