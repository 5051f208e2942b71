// LineBudget: how many lines the devices of one address may write to the
// log in a minute, for the lines that a peer can make at will: those of
// connections that never say what model they are, or that leave soon after
// they said it (a client that connects, answers and resets, over and over).
// A connection that stays costs nothing, and one of an address whose budget
// such connections have used up is not logged either. The lines beyond the
// budget are counted and told in one line per address once its minute is
// over. Any thread.
#pragma once

#include "base/DaemonClock.h"

#include <chrono>
#include "base/Mutex.h"
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class LineBudget {
public:
    using Clock = DaemonClock;
    static constexpr uint32_t perMinute = 30;
    // A device that leaves sooner than this after it was identified costs a line.
    static constexpr std::chrono::seconds shortStay{10};

    // Whether address has used up its budget for now (nothing is taken):
    // a device identified then is not logged.
    bool Spent(const std::string& address, Clock::time_point now)
    {
        MutexLock hold(lock);
        const auto found = windows.find(address);
        if (found == windows.end() || now - found->second.start >= std::chrono::minutes(1))
            return false;
        if (found->second.used < perMinute)
            return false;
        ++found->second.skipped;
        return true;
    }

    // A line for a connection from address at now: true when it is to be
    // written. summaries gets the lines due for the minutes that are over.
    bool Take(const std::string& address, Clock::time_point now, std::vector<std::string>& summaries)
    {
        MutexLock hold(lock);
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
    void Sweep(Clock::time_point now, std::vector<std::string>& summaries) REQUIRES(lock)
    {
        for (auto at = windows.begin(); at != windows.end();) {
            if (now - at->second.start < std::chrono::minutes(1)) {
                ++at;
                continue;
            }
            if (at->second.skipped)
                summaries.push_back(std::to_string(at->second.skipped) + " lines of connections from " + at->first +
                                    " that never said their model, or left right after, were not logged in a minute");
            at = windows.erase(at);
        }
    }

    Mutex lock;
    std::unordered_map<std::string, Window> windows GUARDED_BY(lock);  // guarded by lock
    Clock::time_point nextSweep GUARDED_BY(lock);                      // guarded by lock
};
