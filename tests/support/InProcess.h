// For tests that run the program's servers inside the test process (each
// given its settings at construction): a loopback listening address on a
// free port, and a wait with a deadline.
#pragma once

#include "tests/support/Kestrel.h"

#include <wx/socket.h>

#include <chrono>
#include <string>
#include <thread>

// 127.0.0.1 on a port that was free.
wxIPV4address LoopbackAddress(int& port);

// Waits until condition() holds; false on time-out.
template <class Condition>
bool WaitUntil(Condition condition, int ms = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
