// The figures every service adds to and the console's "status" and the
// metrics read: lock-free atomics, any thread (the idle texts' tally, by
// message, under a lock of its own).
#pragma once

#include <atomic>
#include "base/Mutex.h"
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The times from a device's code line to the first text written back to
// it, in the buckets of the metrics' histogram; any thread adds, lock-free.
struct RK_AnswerTimes {
    static constexpr int bucketCount = 14;
    static const double bounds[bucketCount];  // seconds, 0.25 ms to 5 s
    std::atomic<uint64_t> buckets[bucketCount + 1] = {};  // the last: above every bound
    std::atomic<uint64_t> count{0};
    std::atomic<uint64_t> sumNanoseconds{0};
    void Observe(std::chrono::nanoseconds took);
};

// The idle texts shown since the start, by message (a message a reload took
// away keeps its count), and the runs they are shown in; any thread.
class RK_IdleTally {
public:
    using Clock = std::chrono::steady_clock;
    // One text of message shown at now. True when it starts a run: the
    // message had not been shown for quiet, or not since the start or the
    // last Restart (what is shown changed: said in the log).
    bool Shown(const std::string& message, Clock::time_point now, Clock::duration quiet);
    // A reload: each message's next text starts a run.
    void Restart();
    // Every message shown so far, by name, with its count.
    std::vector<std::pair<std::string, uint64_t>> Counts() const;

private:
    struct Entry {
        uint64_t count = 0;
        Clock::time_point last{};
        bool running = false;
    };
    mutable Mutex lock;               // held alone, for one change or copy
    std::map<std::string, Entry> entries GUARDED_BY(lock);  // guarded by lock
};

// What the console's "status" and the metrics count since the start; any thread adds.
struct RK_Counters {
    std::atomic<uint64_t> scans{0};     // code lines taken from devices
    std::atomic<uint64_t> answered{0};  // texts from the database application delivered to a device
    std::atomic<uint64_t> offline{0};   // offline texts shown
    std::atomic<uint64_t> answerTimeouts{0};  // "AnswerTimeoutText" shown for a request unanswered in time
    std::atomic<uint64_t> invalidCodes{0};  // codes refused for a tag character or a NUL byte
    std::atomic<uint64_t> droppedScans{0};  // codes dropped while their device was over its share
    std::atomic<uint64_t> requests{0};  // requests written whole to the database application
    std::atomic<uint64_t> dataMessages{0};
    std::atomic<uint64_t> broadcastMessages{0};
    std::atomic<uint64_t> textMessages{0};  // plain text from the database application
    RK_AnswerTimes answerTimes;
    RK_IdleTally idleTexts;
};
