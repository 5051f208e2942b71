// Polls a condition with a deadline: the tests' way to wait for what another
// process does in its own time (a row replicated, a series scraped).
#pragma once

#include <chrono>
#include <thread>

// Polls check every 100 ms until it holds (true) or ms pass (false).
template <class Check>
bool Within(int ms, Check check)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (check())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}
