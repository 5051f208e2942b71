// ScanShare: the requests that count against a device's share of pending
// scans ("MaxPendingScans"), oldest first, until their answer (or the offline
// text for them) comes, they expire, or the database connection they went to
// is gone. A pure record of times and connection numbers.
#pragma once

#include "base/DaemonClock.h"
#include "base/HeadQueue.h"

#include <chrono>
#include <cstddef>
#include <cstdint>

class ScanShare {
public:
    using Clock = DaemonClock;

    // A request went to database connection connection; it counts until expires.
    void Sent(Clock::time_point expires, uint32_t connection)
    {
        inFlight.push_back(InFlight{expires, connection});
    }
    // One was answered (the oldest).
    void Answered()
    {
        if (!inFlight.empty())
            inFlight.pop_front();
    }
    // How many still count at now, with current the database connection served.
    size_t Pending(Clock::time_point now, uint32_t current)
    {
        while (!inFlight.empty() && (inFlight.front().expires <= now || inFlight.front().connection != current))
            inFlight.pop_front();
        return inFlight.size();
    }

private:
    struct InFlight {
        Clock::time_point expires;
        uint32_t connection;
    };
    HeadQueue<InFlight> inFlight;  // (a device waiting for nothing holds no memory here)
};
