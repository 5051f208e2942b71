// ThreadBell: wakes one thread's waits without a descriptor of its own, so
// that a connection costs one descriptor (its socket), not two.
//
// The owning thread blocks the bell's signal (SIGUSR2) and lets it in only
// inside its waits (ppoll); Ring sends it to that thread. A ring that comes
// while the thread is not waiting stays noted (and the signal pending), so
// the next wait ends at once: no ring is lost.
#pragma once

#include <atomic>
#include <mutex>
#include <poll.h>
#include <pthread.h>

class ThreadBell {
public:
    ThreadBell();
    ThreadBell(const ThreadBell&) = delete;
    ThreadBell& operator=(const ThreadBell&) = delete;

    // The owning thread, at the start and at the end of its body.
    void Attach();
    void Detach();
    // Any thread.
    void Ring();
    // Owning thread: whether it was rung since the last look (and forgets it).
    bool Take() { return rung.exchange(false); }
    // Owning thread: poll() that the bell also ends (then it returns -1 with EINTR).
    int Poll(pollfd* fds, nfds_t count, int ms);

private:
    std::atomic<bool> rung{false};
    std::mutex lock;
    bool live = false;  // guarded by lock: the thread runs and may be signalled
    pthread_t thread{};
};
