/*
 * Runs threads that each serve many LoopMembers through one epoll set. A turn of Run waits until
 * the soonest due time at most, passes events to LoopEvents, takes what was posted under postLock
 * (joins, hand-overs, rings) and then calls the members whose time has come. Other threads reach a
 * member by posting, and a bell (an eventfd) wakes the loop if it sleeps; watching, timing and
 * removing belong to the loop's own thread. IoLoops owns a set of such loops, picks the least
 * loaded for new members and decides when one should move. A process-wide list of running loops
 * lets the clock be moved under all of them.
 */
#include "net/IoLoop.h"
#include "base/Mutex.h"

#include "base/Log.h"

#include <algorithm>
#include <pthread.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

// The value stands in the class; this definition gives the constant an address for uses that need
// one.
const size_t LoopMember::noSlot;

IoLoop::IoLoop() = default;

IoLoop::~IoLoop()
{
    // The thread must have ended before the fields it uses go, and destroying a std::thread that
    // is still joinable would end the process.
    Stop();
}

namespace {

// The running loops, for MoveDaemonClock.
struct RunningLoops {
    Mutex lock;
    std::vector<IoLoop*> loops GUARDED_BY(lock);
};

RunningLoops& Running()
{
    static RunningLoops* const running = new RunningLoops;  // never destroyed: loops may stop after main
    return *running;
}

}  // namespace

// The clock is moved first and the loops woken after, so that each works out its wait anew: the
// limit of a wait under way is already fixed.
void MoveDaemonClock(DaemonClock::duration by)
{
    DaemonClock::ahead.fetch_add(by.count());
    RunningLoops& running = Running();
    // While the lock is held no listed loop can close its bell, since Stop takes the loop off the
    // list before it closes anything. The bell is rung directly, whether or not the loop is
    // asleep.
    MutexLock hold(running.lock);
    for (IoLoop* loop : running.loops) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(loop->bellFd, &one, sizeof one);
    }
}

// True as well when no loop runs. The loops are looked at one after another, so this is a passing
// picture.
bool DaemonLoopsAsleep()
{
    RunningLoops& running = Running();
    MutexLock hold(running.lock);
    return std::all_of(running.loops.begin(), running.loops.end(), [](const IoLoop* loop) { return loop->Sleeping(); });
}

// On a running loop this changes nothing and returns true. When a step fails, Stop undoes those
// already taken.
bool IoLoop::Start()
{
    if (running)
        return true;
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    bellFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event bell{};
    bell.events = EPOLLIN;
    // A null pointer marks the bell in Run; members are entered with their own address.
    bell.data.ptr = nullptr;
    if (epollFd < 0 || bellFd < 0 || epoll_ctl(epollFd, EPOLL_CTL_ADD, bellFd, &bell) != 0) {
        Stop();
        return false;
    }
    // Must come before the thread starts: left true by an earlier Stop, it would end Run at once.
    stopping = false;
    try {
        thread = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        Stop();
        return false;
    }
    running = true;
    RunningLoops& loops = Running();
    MutexLock hold(loops.lock);
    loops.loops.push_back(this);
    return true;
}

// May be called twice, or on a loop that never started, but not from the loop's own thread, which
// cannot join itself. Members still in the loop are forgotten without a last call.
void IoLoop::Stop()
{
    {
        RunningLoops& loops = Running();
        MutexLock hold(loops.lock);
        loops.loops.erase(std::remove(loops.loops.begin(), loops.loops.end(), this), loops.loops.end());
    }
    if (thread.joinable()) {
        // Set before the bell is rung, so that the woken thread finds it; only after the join may
        // the descriptors it waits on be closed.
        stopping = true;
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(bellFd, &one, sizeof one);
        thread.join();
    }
    running = false;
    if (epollFd >= 0)
        close(epollFd);
    if (bellFd >= 0)
        close(bellFd);
    epollFd = bellFd = -1;
    BriefLock hold(postLock);
    joining.clear();
    arriving.clear();
    rung.clear();
    taking.clear();
    heap.clear();
}

// Only posts the member: LoopJoined follows on the loop's thread, and nothing is watched until
// Watch is called there. On false the member is untouched.
bool IoLoop::Add(LoopMember& member, int fd)
{
    if (!running || fd < 0)
        return false;
    member.loop.store(this, std::memory_order_release);
    member.loopFd = fd;
    ++members;
    BriefLock hold(postLock);
    joining.push_back(&member);
    RingBellLocked();
    return true;
}

void IoLoop::Ring(LoopMember& member)
{
    // A hand-over changes the member's loop under the post locks of both
    // loops: looked at again under the lock, it is either still here or
    // already there.
    IoLoop* owner = this;
    while (!owner->RingIfHere(member))
        owner = member.Loop();
}

bool IoLoop::RingIfHere(LoopMember& member)
{
    BriefLock hold(postLock);
    if (member.Loop() != this)
        return false;
    RingLocked(member);
    return true;
}

// To be called with postLock held. Rings that come before the loop takes them melt into one
// LoopRung, so the hook must deal with all that was posted, not one item. A removed member is
// passed over.
void IoLoop::RingLocked(LoopMember& member)
{
    if (member.loopGone || member.loopRingQueued)
        return;
    member.loopRingQueued = true;
    rung.push_back(&member);
    RingBellLocked();
}

// Rings many members under one lock and with at most one write to the bell.
void IoLoop::Ring(const std::vector<LoopMember*>& ringing)
{
    if (ringing.empty())
        return;
    std::vector<LoopMember*> elsewhere;
    {
        BriefLock hold(postLock);
        bool any = false;
        for (LoopMember* member : ringing) {
            if (member->Loop() != this) {
                elsewhere.push_back(member);
                continue;
            }
            if (member->loopGone || member->loopRingQueued)
                continue;
            member->loopRingQueued = true;
            rung.push_back(member);
            any = true;
        }
        if (any)
            RingBellLocked();
    }
    // Done after the lock is released, because Ring takes postLock itself before it follows the
    // member to its new loop.
    for (LoopMember* member : elsewhere)
        Ring(*member);
}

// A loop rests if its last wait was long enough or the present one already is. The values are read
// one by one without a lock, so the answer is an estimate.
bool IoLoop::Rests() const
{
    if (rested.load(std::memory_order_relaxed))
        return true;
    if (!Sleeping())
        return false;
    const Clock::time_point since(Clock::duration(waitingSince.load(std::memory_order_relaxed)));
    return Clock::now() - since >= IoLoops::restLeast;
}

// For a member to call from its own LoopEvents. After true it belongs to the other loop, whose
// thread may already be calling its hooks, so the caller must leave it alone from then on.
bool IoLoop::MayHandOver(LoopMember& member)
{
    AssertInLoop("IoLoop::MayHandOver");
    if (!set || member.loopGone || member.loopInTaking)
        return false;  // (only from the hook of its own events, which runs outside the rings)
    // Most input leaves the member where it is: the clock is read only for one to be handed over.
    IoLoop* const to = set->BetterFor(*this);
    if (!to || to == this || !to->IsRunning())
        return false;
    const auto now = std::chrono::steady_clock::now();
    // The default time marks a member that was never handed over, which may go at once; others
    // must wait out handOverEvery, so that they do not bounce between loops.
    if (member.loopHandedAt != std::chrono::steady_clock::time_point() &&
        now - member.loopHandedAt < IoLoops::handOverEvery)
        return false;
    member.loopHandedAt = now;
    HandOver(member, *to);
    return true;
}

void IoLoop::HandOver(LoopMember& member, IoLoop& to)
{
    // Noted first, because NoWake and Unwatch wipe these fields. Both must be done before the
    // locks are given up, as the other loop's thread may then use the member.
    const Arrival arrival{&member, member.loopDue, member.loopWatched, member.loopInSet,
                          member.loopSlot != LoopMember::noSlot};
    NoWake(member);
    Unwatch(member);
    // Two loops may hand members to each other at once: the lower address's
    // lock first.
    if (this < &to) {
        BriefLock mine(postLock);
        BriefLock theirs(to.postLock);
        HandOverLocked(member, to, arrival);
    } else {
        BriefLock theirs(to.postLock);
        BriefLock mine(postLock);
        HandOverLocked(member, to, arrival);
    }
    --members;
}

void IoLoop::HandOverLocked(LoopMember& member, IoLoop& to, const Arrival& arrival)
{
    // A ring queued here is carried by the arrival (which rings it there);
    // one that comes later finds it there, behind its arrival.
    if (member.loopRingQueued)
        rung.erase(std::remove(rung.begin(), rung.end(), &member), rung.end());
    member.loopRingQueued = false;
    ++to.members;
    member.loop.store(&to, std::memory_order_release);
    to.arriving.push_back(arrival);
    to.RingBellLocked();
}

#ifdef KESTREL_CHECK_THREADS
// Stops the program at the first call from a wrong thread, since the fields behind these calls
// have no lock.
void IoLoop::AssertInLoop(const char* what) const
{
    if (OnLoopThread())
        return;
    std::fprintf(stderr, "kestrel: %s ran outside its I/O loop's thread\n", what);
    std::abort();
}
#endif

// To be called with postLock held, after the post. Run finds the queues empty and sets sleeping
// under the same lock, so a post is either seen there or finds sleeping set and rings: no wake-up
// is lost. bellRung spares further writes until TakePosted clears it.
void IoLoop::RingBellLocked()
{
    if (!sleeping || bellRung)
        return;  // awake: it takes the posts before it waits again
    bellRung = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(bellFd, &one, sizeof one);
}

// Asking for the same events again costs no system call. Events of 0 keep the member in the set,
// where epoll still reports errors and hang-ups; Unwatch takes it out.
bool IoLoop::Watch(LoopMember& member, uint32_t events)
{
    AssertInLoop("IoLoop::Watch");
    if (member.loopInSet && member.loopWatched == events)
        return true;
    epoll_event wanted{};
    wanted.events = events;
    wanted.data.ptr = &member;
    if (epoll_ctl(epollFd, member.loopInSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, member.loopFd, &wanted) != 0)
        return false;
    member.loopInSet = true;
    member.loopWatched = events;
    return true;
}

// To be called while the descriptor is still open, since epoll finds the entry by it.
void IoLoop::Unwatch(LoopMember& member)
{
    AssertInLoop("IoLoop::Unwatch");
    if (member.loopInSet)
        epoll_ctl(epollFd, EPOLL_CTL_DEL, member.loopFd, nullptr);
    member.loopInSet = false;
    member.loopWatched = 0;
}

// A member has one time, and a new one replaces the old. loopSlot is its place in the heap, so it
// is moved from there without a search: up when due sooner, otherwise down.
void IoLoop::WakeAt(LoopMember& member, Clock::time_point when)
{
    AssertInLoop("IoLoop::WakeAt");
    if (member.loopSlot == LoopMember::noSlot) {
        member.loopDue = when;
        heap.push_back(&member);
        member.loopSlot = heap.size() - 1;
        HeapUp(member.loopSlot);
        return;
    }
    const bool sooner = when < member.loopDue;
    member.loopDue = when;
    if (sooner)
        HeapUp(member.loopSlot);
    else
        HeapDown(member.loopSlot);
}

void IoLoop::NoWake(LoopMember& member)
{
    AssertInLoop("IoLoop::NoWake");
    if (member.loopSlot != LoopMember::noSlot)
        HeapErase(member);
}

// Afterwards the loop holds no pointer to the member. loopGone, set under postLock, makes later
// rings from other threads fall away, but the member must stay alive while anyone may still ring
// it.
void IoLoop::Remove(LoopMember& member)
{
    AssertInLoop("IoLoop::Remove");
    NoWake(member);
    Unwatch(member);
    // Blanked rather than erased, because TakePosted may be walking through taking at this moment.
    if (member.loopInTaking)
        std::replace(taking.begin(), taking.end(), &member, static_cast<LoopMember*>(nullptr));
    member.loopInTaking = false;
    {
        BriefLock hold(postLock);
        member.loopGone = true;
        if (member.loopRingQueued)
            rung.erase(std::remove(rung.begin(), rung.end(), &member), rung.end());
        member.loopRingQueued = false;
    }
    --members;
}

namespace {

thread_local const IoLoop* currentLoop = nullptr;  // the loop this thread runs

}  // namespace

// Null on a thread that runs no loop.
const IoLoop* IoLoop::Current()
{
    return currentLoop;
}

void IoLoop::Run()
{
    ThreadLogTarget logTarget;
    currentLoop = this;
    threadId = std::this_thread::get_id();
    pthread_setname_np(pthread_self(), "io loop");  // as top -H and ps -L show it
    epoll_event ready[256];
    while (!stopping) {
        timespec limit{};
        timespec* wait = nullptr;
        const auto waitStart = Clock::now();
        // With no timed member wait stays null and the wait has no limit. A time already past
        // gives zero, as a negative limit would be refused; 1.5 s becomes 1 s and 500000000 ns.
        if (!heap.empty()) {
            const auto left = std::max(heap.front()->loopDue - waitStart, Clock::duration::zero());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            limit.tv_sec = static_cast<time_t>(ns / 1000000000);
            limit.tv_nsec = static_cast<long>(ns % 1000000000);
            wait = &limit;
        }
        // What was posted while it was awake is looked at now, without waiting.
        waitingSince.store(waitStart.time_since_epoch().count(), std::memory_order_relaxed);
        bool sleep;
        {
            BriefLock hold(postLock);
            sleep = joining.empty() && rung.empty() && arriving.empty();
            sleeping = sleep;
        }
        timespec now{};
        const int count = epoll_pwait2(epollFd, ready, 256, sleep ? wait : &now, nullptr);
        sleeping = false;
        // A failed wait, such as one a signal broke off, counts as no events, and the turn goes on
        // to the posts and due times.
        turnReady = count > 0 ? static_cast<size_t>(count) : 0;
        turnRested = sleep && Clock::now() - waitStart >= IoLoops::restLeast;
        rested.store(turnRested, std::memory_order_relaxed);
        for (int i = 0; i < count && !stopping; ++i) {
            auto* const member = static_cast<LoopMember*>(ready[i].data.ptr);
            if (!member) {
                // Reading sets the eventfd back to zero; left unread, it would make each later
                // wait return at once.
                uint64_t rings = 0;
                [[maybe_unused]] const ssize_t got = read(bellFd, &rings, sizeof rings);
                continue;
            }
            member->LoopEvents(ready[i].events);
        }
        if (stopping)
            break;
        TakePosted();
        RunDue();
    }
    threadId = std::thread::id();
}

// The queues are emptied under the lock but the hooks run without it, since a hook may ring or
// hand over and so take the same lock. What is posted meanwhile waits for the next turn.
void IoLoop::TakePosted()
{
    std::vector<LoopMember*> joined;
    std::vector<Arrival> arrived;
    {
        BriefLock hold(postLock);
        bellRung = false;
        joined.swap(joining);
        arrived.swap(arriving);
        taking.swap(rung);
        for (LoopMember* member : taking) {
            // Cleared before the hook runs, so that a ring arriving during it is queued anew and
            // not lost.
            member->loopRingQueued = false;
            member->loopInTaking = true;
        }
    }
    // Only a member's own hooks remove it; one that leaves in LoopJoined is
    // blanked out of taking by Remove.
    for (LoopMember* member : joined)
        member->LoopJoined();
    // A member handed over is watched here for what it was watched for
    // there, gets its time back and a ring (for what was posted to it
    // meanwhile); any ring after the hand-over is in taking, behind it.
    for (const Arrival& arrival : arrived) {
        if (stopping)
            break;
        if (arrival.inSet)
            Watch(*arrival.member, arrival.watched);
        if (arrival.timed)
            WakeAt(*arrival.member, arrival.due);
        arrival.member->LoopRung();
    }
    for (LoopMember*& member : taking) {
        if (!member || stopping)
            continue;
        LoopMember* const now = member;
        // Flag and entry are cleared before the call, because the member may remove itself in
        // LoopRung and must not be touched after it.
        now->loopInTaking = false;
        member = nullptr;
        now->LoopRung();
    }
    taking.clear();
}

void IoLoop::RunDue()
{
    // Read once: a member that falls due while the hooks run waits for the next turn.
    const auto now = Clock::now();
    // Each member at most once a pass, even one that asks again for a time
    // already past.
    for (size_t passes = heap.size(); passes > 0 && !heap.empty() && heap.front()->loopDue <= now && !stopping;
         --passes) {
        LoopMember* const member = heap.front();
        // Taken out before the hook, so that LoopDue is free to call WakeAt again or to remove the
        // member.
        HeapErase(*member);
        member->LoopDue();
    }
}

// Keeps the heap's entry and the member's loopSlot in step; WakeAt and HeapErase rely on that.
void IoLoop::HeapPlace(size_t slot, LoopMember* member)
{
    heap[slot] = member;
    member->loopSlot = slot;
}

// Moves a member towards the front while it is due before its parent; parents slide down and the
// member is written once at the end. Slot 5 has its parent at (5 - 1) / 2 = 2.
void IoLoop::HeapUp(size_t slot)
{
    LoopMember* const member = heap[slot];
    while (slot > 0) {
        const size_t parent = (slot - 1) / 2;
        if (!(member->loopDue < heap[parent]->loopDue))
            break;
        HeapPlace(slot, heap[parent]);
        slot = parent;
    }
    HeapPlace(slot, member);
}

void IoLoop::HeapDown(size_t slot)
{
    LoopMember* const member = heap[slot];
    for (;;) {
        size_t child = 2 * slot + 1;
        if (child >= heap.size())
            break;
        // The sooner of the two children moves up, since it must stand above the other. For slot 2
        // they are slots 5 and 6.
        if (child + 1 < heap.size() && heap[child + 1]->loopDue < heap[child]->loopDue)
            ++child;
        if (!(heap[child]->loopDue < member->loopDue))
            break;
        HeapPlace(slot, heap[child]);
        slot = child;
    }
    HeapPlace(slot, member);
}

// The member must be in the heap. The last one fills its gap and, coming perhaps from another
// branch, may be due before the gap's parent or after its children, so both directions are tried.
// HeapDown starts from loopSlot because HeapUp may have moved it.
void IoLoop::HeapErase(LoopMember& member)
{
    const size_t slot = member.loopSlot;
    member.loopSlot = LoopMember::noSlot;
    LoopMember* const last = heap.back();
    heap.pop_back();
    if (last == &member)
        return;
    HeapPlace(slot, last);
    HeapUp(slot);
    HeapDown(last->loopSlot);
}

size_t IoLoops::DefaultCount()
{
    const unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the number is not known, which gives one loop; 2
    // cores give 2 and 16 give 4.
    return std::clamp<size_t>(cores, 1, 4);
}

// A loop that cannot start is left out, so fewer than count may run; false means that none does.
bool IoLoops::Start(size_t count, bool handOver)
{
    for (size_t i = 0; i < count; ++i) {
        auto loop = std::make_unique<IoLoop>();
        loop->set = handOver ? this : nullptr;
        if (loop->Start())
            loops.push_back(std::move(loop));
    }
    return !loops.empty();
}

const size_t IoLoops::busyReady;

// Null means that the member stays. Members go to the carrying loop when both loops are quiet, and
// away from it when its turn brought many events. To be called on from's own thread, whose
// turnRested and turnReady it reads.
IoLoop* IoLoops::BetterFor(const IoLoop& from) const
{
    IoLoop* carrier = nullptr;
    for (const auto& loop : loops)
        if (loop->carrying.load(std::memory_order_relaxed))
            carrier = loop.get();
    if (!carrier)
        return nullptr;
    if (&from != carrier)
        return from.turnRested && from.turnReady < busyReady && carrier->Rests() ? carrier : nullptr;
    if (from.turnReady < busyReady)
        return nullptr;
    // With the carrier's Load at 10 and the other's at 7 a member moves, and both come to 8; with
    // the other's at 8 it stays.
    IoLoop* fewest = nullptr;
    for (const auto& loop : loops)
        if (loop.get() != carrier && (!fewest || loop->Load() < fewest->Load()))
            fewest = loop.get();
    // Only while the member is better off there: the carrier counts each
    // of its members twice.
    return fewest && fewest->Load() + 3 <= carrier->Load() ? fewest : nullptr;
}

void IoLoops::Stop()
{
    // All threads are joined before any loop is destroyed, since a loop still running may hand a
    // member to another one.
    for (auto& loop : loops)
        loop->Stop();
    loops.clear();
}

// The first in the list wins among equals; null when no loop runs.
IoLoop* IoLoops::Next()
{
    IoLoop* fewest = nullptr;
    for (auto& loop : loops)
        if (!fewest || loop->Load() < fewest->Load())
            fewest = loop.get();
    return fewest;
}
