// LineBudget: how many lines the devices of one address may write to the
// log in a minute, for the lines that a peer can make at will: those of
// connections that never say what model they are (a client that connects
// and resets, over and over). The lines beyond the budget are counted and
// told in one line per address once its minute is over. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class LineBudget {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr uint32_t perMinute = 30;

    // A line for a connection from address at now: true when it is to be
    // written. summaries gets the lines due for the minutes that are over.
    bool Take(const std::string& address, Clock::time_point now, std::vector<std::string>& summaries)
    {
        std::lock_guard<std::mutex> hold(lock);
        if (now >= nextSweep) {
            Sweep(now, summaries);
            nextSweep = now + std::chrono::seconds(1);
        }
        Window& window = windows[address];
        if (window.used == 0 && window.skipped == 0)
            window.start = now;
        if (window.used < perMinute) {
            ++window.used;
            return true;
        }
        ++window.skipped;
        return false;
    }

private:
    struct Window {
        Clock::time_point start;
        uint32_t used = 0;
        uint64_t skipped = 0;
    };
    void Sweep(Clock::time_point now, std::vector<std::string>& summaries)
    {
        for (auto at = windows.begin(); at != windows.end();) {
            if (now - at->second.start < std::chrono::minutes(1)) {
                ++at;
                continue;
            }
            if (at->second.skipped)
                summaries.push_back(std::to_string(at->second.skipped) + " lines of connections from " + at->first +
                                    " that never said their model were not logged in a minute");
            at = windows.erase(at);
        }
    }

    std::mutex lock;
    std::unordered_map<std::string, Window> windows;  // guarded by lock
    Clock::time_point nextSweep;                      // guarded by lock
};
