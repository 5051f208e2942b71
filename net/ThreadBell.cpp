/*
 * Lets any thread end another thread's ppoll wait with a signal. The constructor installs the
 * handler once for the process, Attach blocks the signal in the calling thread and records that
 * thread as the target, and Poll unblocks it just for the wait.
 */
#include "net/ThreadBell.h"

#include <csignal>
#include <ctime>

namespace {

const int bellSignal = SIGUSR2;

void NoteBell(int) {}

void InstallHandler()
{
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction action {};
        action.sa_handler = NoteBell;  // it only has to interrupt the wait
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;           // no restart: ppoll returns EINTR
        sigaction(bellSignal, &action, nullptr);
    });
}

}  // namespace

ThreadBell::ThreadBell()
{
    InstallHandler();
}

void ThreadBell::Attach()
{
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, bellSignal);
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    std::lock_guard<std::mutex> hold(lock);
    thread = pthread_self();
    live = true;
}

void ThreadBell::Detach()
{
    // Waits for a Ring under way, so a thread that detaches before it ends is not signalled
    // afterwards.
    std::lock_guard<std::mutex> hold(lock);
    live = false;
}

void ThreadBell::Ring()
{
    // Set before the signal goes out, so that a wait ended by it finds the flag in Take.
    rung = true;
    std::lock_guard<std::mutex> hold(lock);
    if (live)
        pthread_kill(thread, bellSignal);
}

int ThreadBell::Poll(pollfd* fds, nfds_t count, int ms)
{
    sigset_t during;
    pthread_sigmask(SIG_BLOCK, nullptr, &during);
    sigdelset(&during, bellSignal);
    if (ms < 0)
        return ppoll(fds, count, nullptr, &during);
    const timespec limit{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    return ppoll(fds, count, &limit, &during);
}
