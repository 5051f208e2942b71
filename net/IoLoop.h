// IoLoop: one thread that serves many connections with one epoll set.
//
// A member (a connection) is handed to a loop with Add from any thread; from
// then on the loop's thread alone calls its hooks: LoopJoined once, LoopEvents
// when its descriptor is ready for what it watches, LoopDue when the time it
// asked to be woken at has come, and LoopRung after a Ring from any thread.
// A member that leaves (Remove, on the loop's thread) gets no hook after it,
// and no ring queued for it is carried out. Timers are one per member, in a
// binary heap: setting, moving and clearing one costs O(log n).
//
// IoLoops is the small fixed set of loops a server's connections are spread
// over, one after the other. A member of a set that allows it may be handed
// to another loop of the set after a hook that took input (MayHandOver): its
// descriptor, its time and any ring queued for it go with it, and its hooks
// run on the other loop's thread from then on.
#pragma once

#include <atomic>
#include "base/DaemonClock.h"
#include "base/Mutex.h"
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class IoLoop;
class IoLoops;

class LoopMember {
public:
    using Clock = DaemonClock;
    virtual ~LoopMember() = default;
    // The loop that serves it (null until Add). Any thread may read it; it
    // changes only when the member is handed over, on the loop's thread.
    IoLoop* Loop() const { return loop.load(std::memory_order_acquire); }

protected:
    friend class IoLoop;
    // The loop's thread, once, when the loop has taken the member.
    virtual void LoopJoined() = 0;
    // The loop's thread: the descriptor is ready (epoll's events).
    virtual void LoopEvents(uint32_t events) = 0;
    // The loop's thread: the time set with WakeAt has come.
    virtual void LoopDue() = 0;
    // The loop's thread: somebody called Ring.
    virtual void LoopRung() = 0;

private:
    std::atomic<IoLoop*> loop{nullptr};  // set by Add, before any hook runs, and by a hand-over
    int loopFd = -1;
    uint32_t loopWatched = 0;     // loop thread
    bool loopInSet = false;       // loop thread: the descriptor is in the epoll set
    Clock::time_point loopDue{};  // loop thread
    size_t loopSlot = noSlot;     // loop thread: its place in the timer heap
    bool loopInTaking = false;    // loop thread: in the rings being carried out
    bool loopRingQueued = false;  // guarded by the loop's postLock
    bool loopGone = false;        // guarded by the loop's postLock
    std::chrono::steady_clock::time_point loopHandedAt{};  // loop thread: when it was last handed over
    static const size_t noSlot = static_cast<size_t>(-1);
};

// Tests only: moves the daemon's clock forward by by and wakes every running
// loop, so that each sees at once what has come due (a poll, an idle text,
// an answer's time-out).
void MoveDaemonClock(DaemonClock::duration by);
// Tests only: whether every running loop waits with nothing posted to it (a
// text for one of its connections is then written ahead).
bool DaemonLoopsAsleep();

class IoLoop {
public:
    using Clock = LoopMember::Clock;
    IoLoop();
    ~IoLoop();
    IoLoop(const IoLoop&) = delete;
    IoLoop& operator=(const IoLoop&) = delete;

    // Creates the epoll set and runs the thread. False (nothing running)
    // when either cannot be made.
    bool Start();
    // Ends the thread and joins it. Members still in the loop get no hook
    // after it; their owner ends them.
    void Stop();
    bool IsRunning() const { return running; }

    // Any thread: the loop takes member, whose descriptor is fd, and calls
    // its LoopJoined. False when the loop is not running.
    bool Add(LoopMember& member, int fd);
    // Any thread: member's LoopRung runs on its loop's thread soon; rings that
    // come before it run once. A member handed to another loop meanwhile is
    // rung there.
    void Ring(LoopMember& member);
    // Any thread: the same for each of members (this loop's when they were
    // looked up), with one lock and at most one wake-up of the loop.
    void Ring(const std::vector<LoopMember*>& members);

    // The loop's thread, as a member's last act in a hook that took input:
    // the loop's set may have it served by another of its loops (IoLoops
    // says when). True when it was handed over: nothing of it may be
    // touched here after that.
    bool MayHandOver(LoopMember& member);

    // The loop's thread: what member's descriptor is watched for (epoll
    // events; 0: nothing; errors and hang-ups are always reported).
    bool Watch(LoopMember& member, uint32_t events);
    // The loop's thread: the descriptor out of the epoll set until the next Watch.
    void Unwatch(LoopMember& member);
    // The loop's thread: LoopDue at when (replacing an earlier time), or never.
    void WakeAt(LoopMember& member, Clock::time_point when);
    void NoWake(LoopMember& member);
    // The loop's thread: member leaves the loop for good.
    void Remove(LoopMember& member);
    // Any thread: how many members it serves.
    size_t Members() const { return members.load(); }
    // Any thread: while a member that is busier than any device (the
    // database link, which reads every answer) is served here, the loop
    // counts as serving twice its members when a loop is chosen.
    void SetCarrying(bool on) { carrying = on; }
    size_t Load() const { return carrying ? 2 * members.load() : members.load(); }
    // Any thread, a hint only: the loop waits for its descriptors with
    // nothing posted (a post would ring its bell to wake it).
    bool Sleeping() const { return sleeping.load(std::memory_order_relaxed); }
    // The loop whose thread calls (null: none), and how many descriptors the
    // wait of its current turn found ready: work that a turn with many can
    // gather and do once at its end (a write for many) is better done so.
    static const IoLoop* Current();
    size_t TurnReady() const { return turnReady; }
    // Whether the calling thread is this loop's.
    bool OnLoopThread() const { return std::this_thread::get_id() == threadId.load(); }
    // What only the loop's thread may do: checked in the sanitizer and debug
    // builds (the program ends, naming the caller, when another thread does it).
#ifdef KESTREL_CHECK_THREADS
    void AssertInLoop(const char* what) const;
#else
    void AssertInLoop(const char*) const {}
#endif

private:
    friend void MoveDaemonClock(DaemonClock::duration by);
    friend class IoLoops;
    // A member handed to this loop, with the time it had asked for.
    struct Arrival {
        LoopMember* member;
        Clock::time_point due;
        uint32_t watched;
        bool inSet;
        bool timed;
    };
    // Any thread: the loop has had nothing to do for restLeast or more
    // (its last wait lasted that long, or it has been waiting that long).
    bool Rests() const;
    bool RingIfHere(LoopMember& member);
    void HandOver(LoopMember& member, IoLoop& to);
    void HandOverLocked(LoopMember& member, IoLoop& to, const Arrival& arrival) REQUIRES(postLock, to.postLock);
    void RingLocked(LoopMember& member) REQUIRES(postLock);
    void Run();
    void TakePosted();
    void RunDue();
    void RingBellLocked() REQUIRES(postLock);
    void HeapUp(size_t slot);
    void HeapDown(size_t slot);
    void HeapErase(LoopMember& member);
    void HeapPlace(size_t slot, LoopMember* member);

    int epollFd = -1;
    int bellFd = -1;
    std::thread thread;
    std::atomic<std::thread::id> threadId{};
    std::atomic<bool> running{false};
    std::atomic<bool> stopping{false};
    std::atomic<size_t> members{0};
    std::atomic<bool> carrying{false};
    BriefMutex postLock;
    std::vector<LoopMember*> joining GUARDED_BY(postLock);  // guarded by postLock
    std::vector<LoopMember*> rung GUARDED_BY(postLock);     // guarded by postLock
    bool bellRung GUARDED_BY(postLock) = false;             // guarded by postLock
    // The loop is in (or about to enter) its wait with nothing posted: only
    // then does a post ring the bell; an awake loop takes what was posted
    // before it waits again. Set under postLock (after looking at what was
    // posted), cleared by the loop as it wakes; read by a post under postLock.
    std::atomic<bool> sleeping{false};
    std::vector<LoopMember*> taking;   // loop thread: the rings being carried out
    std::vector<LoopMember*> heap;     // loop thread: the timers, soonest first
    std::vector<Arrival> arriving GUARDED_BY(postLock);  // members handed to it, not yet taken
    IoLoops* set = nullptr;            // the set it belongs to (none: nothing is handed over)
    size_t turnReady = 0;              // loop thread: the descriptors this turn's wait found ready
    bool turnRested = false;           // loop thread: this turn came after a rest
    std::atomic<bool> rested{false};   // its last wait lasted restLeast or more
    std::atomic<Clock::rep> waitingSince{0};  // when (the daemon clock's ticks) its current wait began
};

class IoLoops {
public:
    // How many loops kestrel runs: one per core, at most four. Past that
    // the one database link, which reads every answer on one of them, is
    // the limit, not the devices' reads and writes.
    static size_t DefaultCount();

    IoLoops() = default;
    ~IoLoops() { Stop(); }
    IoLoops(const IoLoops&) = delete;
    IoLoops& operator=(const IoLoops&) = delete;

    // Starts count loops; true when at least one runs. With handOver, a
    // member may be handed from one of them to another (MayHandOver).
    bool Start(size_t count, bool handOver = false);
    void Stop();
    // The loop for the next member: the one serving the fewest. Null when
    // none runs.
    IoLoop* Next();
    size_t Count() const { return loops.size(); }

    // While the load is light a scan is cheapest when one thread both reads
    // the device and the database link's answer (every hand-over between
    // threads is a wake-up), and in a burst the loops share the work. So a
    // member that brings input to a resting loop while the loop carrying
    // the link rests too is handed to that loop (gathered), and a member
    // that brings input to the carrying loop in a busy turn is handed to the
    // loop that serves the fewest, while that one serves fewer (spread). A
    // member is handed over at most once in handOverEvery.
    static constexpr std::chrono::microseconds restLeast{1000};
    static const size_t busyReady = 8;  // descriptors ready in one turn: a busy turn
    static constexpr std::chrono::milliseconds handOverEvery{1000};

private:
    friend class IoLoop;
    // The loop's thread of from: the loop a member that took input there is
    // better served by now, or null.
    IoLoop* BetterFor(const IoLoop& from) const;
    std::vector<std::unique_ptr<IoLoop>> loops;
};
