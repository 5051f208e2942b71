// EpisodeLog: what is logged of a trouble that comes and goes (a listener
// out of descriptors, a device over its share of scans). An episode's start
// is told at most once a minute, however often the trouble comes back; its
// end is told when its start was, with the number of times it happened since
// the last end that was told. A pure value class; one thread uses it.
#pragma once

#include <chrono>
#include <cstdint>

class EpisodeLog {
public:
    using Clock = std::chrono::steady_clock;

    // The trouble happened (again) at now: true when this starts an episode
    // whose start is to be told.
    bool Happened(Clock::time_point now)
    {
        ++times;
        if (inEpisode)
            return false;
        inEpisode = true;
        told = !everTold || now - toldAt >= std::chrono::minutes(1);
        if (told) {
            everTold = true;
            toldAt = now;
        }
        return told;
    }
    // The trouble is over: true when its end is to be told, with the number
    // of times in count (which then starts again).
    bool Ended(uint64_t& count)
    {
        const bool tell = inEpisode && told;
        inEpisode = false;
        if (tell) {
            count = times;
            times = 0;
        }
        return tell;
    }
    bool InEpisode() const { return inEpisode; }

private:
    bool inEpisode = false;
    bool told = false;     // this episode's start was told
    bool everTold = false;
    Clock::time_point toldAt;
    uint64_t times = 0;    // since the last end that was told
};
