// Locks whose rules the compiler checks: clang's thread-safety analysis
// (-Wthread-safety, the clang build of .ci/run) holds every GUARDED_BY
// member to its lock and every REQUIRES function to its caller's lock. With
// another compiler the annotations are nothing and these are the standard
// library's locks.
//
// Use Mutex (or SharedMutex) for a lock, MutexLock (ReaderLock, WriterLock)
// to hold one for a scope, GUARDED_BY(lock) on what it guards and
// REQUIRES(lock) on what runs with it held. A condition variable waits on
// MutexLock::Native(); its predicate, a lambda, says REQUIRES(lock) too.
#pragma once

#include <condition_variable>
#include <pthread.h>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define KESTREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KESTREL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KESTREL_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KESTREL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KESTREL_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KESTREL_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) KESTREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KESTREL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) KESTREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KESTREL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KESTREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KESTREL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KESTREL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) KESTREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) KESTREL_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KESTREL_THREAD_ANNOTATION(no_thread_safety_analysis)

class CAPABILITY("mutex") Mutex {
public:
    void lock() ACQUIRE() { mutex.lock(); }
    void unlock() RELEASE() { mutex.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex.try_lock(); }

private:
    friend class MutexLock;
    std::mutex mutex;
};

// For the few locks every I/O loop takes for a moment on a scan's way (a
// loop's posts, a connection's inbox, the request queue, the owed answers,
// the current device): a thread that finds it held spins a little before it
// sleeps (glibc's adaptive mutex), so a lock held for a few instructions
// costs no context switch. Not for condition variables.
class CAPABILITY("mutex") BriefMutex {
public:
    BriefMutex()
    {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&mutex, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~BriefMutex() { pthread_mutex_destroy(&mutex); }
    BriefMutex(const BriefMutex&) = delete;
    BriefMutex& operator=(const BriefMutex&) = delete;
    void lock() ACQUIRE() { pthread_mutex_lock(&mutex); }
    void unlock() RELEASE() { pthread_mutex_unlock(&mutex); }
    bool try_lock() TRY_ACQUIRE(true) { return pthread_mutex_trylock(&mutex) == 0; }

private:
    pthread_mutex_t mutex;
};

// Holds a lock (exclusive) for its scope: BriefLock, RecursiveMutexLock, WriterLock.
template <class Lockable>
class SCOPED_CAPABILITY Holding {
public:
    explicit Holding(Lockable& mutex_) ACQUIRE(mutex_) : mutex(mutex_) { mutex.lock(); }
    ~Holding() RELEASE() { mutex.unlock(); }
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

private:
    Lockable& mutex;
};
using BriefLock = Holding<BriefMutex>;

// Holds a Mutex for its scope; Unlock and Lock let go of it and take it again within.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : hold(mutex.mutex) {}
    // Of a Mutex already taken (by its try_lock).
    MutexLock(Mutex& mutex, std::adopt_lock_t) REQUIRES(mutex) : hold(mutex.mutex, std::adopt_lock) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void Unlock() RELEASE() { hold.unlock(); }
    void Lock() ACQUIRE() { hold.lock(); }
    // For std::condition_variable: a wait lets go of the lock and has it
    // again when it returns, so the scope holds it throughout.
    std::unique_lock<std::mutex>& Native() { return hold; }

private:
    std::unique_lock<std::mutex> hold;
};

class CAPABILITY("mutex") RecursiveMutex {
public:
    void lock() ACQUIRE() { mutex.lock(); }
    void unlock() RELEASE() { mutex.unlock(); }

private:
    std::recursive_mutex mutex;
};

using RecursiveMutexLock = Holding<RecursiveMutex>;

// Many readers or one writer.
class CAPABILITY("mutex") SharedMutex {
public:
    void lock() ACQUIRE() { mutex.lock(); }
    void unlock() RELEASE() { mutex.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { mutex.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { mutex.unlock_shared(); }

private:
    std::shared_mutex mutex;
};

class SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex& mutex_) ACQUIRE_SHARED(mutex_) : mutex(mutex_) { mutex.lock_shared(); }
    ~ReaderLock() RELEASE() { mutex.unlock_shared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

private:
    SharedMutex& mutex;
};

using WriterLock = Holding<SharedMutex>;
