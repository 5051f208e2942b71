// A bounded first-in first-out queue between threads.
//
// Producers (any thread) add items with TryPost, which never waits: a full
// queue takes nothing, and the producer offers its item again later. The
// consumer (one fixed thread) takes items in order; the producer tells it
// that an item arrived.
#pragma once

#include "base/Mutex.h"

#include <deque>
#include <functional>
#include <mutex>

template <class Item>
class BoundedQueue {
public:
    explicit BoundedQueue(size_t capacity_) : capacity(capacity_) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Any thread; never waits: adds the item made by make() when there is
    // room. False, nothing made, when the queue is full.
    bool TryPost(const std::function<Item()>& make)
    {
        BriefLock hold(lock);
        if (items.size() >= capacity)
            return false;
        items.push_back(make());
        return true;
    }

    // Consumer thread: moves up to count items, oldest first, to the end of out.
    template <class Out>
    size_t Take(Out& out, size_t count)
    {
        BriefLock hold(lock);
        size_t taken = 0;
        for (; taken < count && !items.empty(); ++taken) {
            out.push_back(std::move(items.front()));
            items.pop_front();
        }
        return taken;
    }

    // Any thread.
    size_t Size() const
    {
        BriefLock hold(lock);
        return items.size();
    }
    // Any thread: a copy of the oldest (or the newest) item; false when there is none.
    bool Oldest(Item& out) const { return Peek(true, out); }
    bool Newest(Item& out) const { return Peek(false, out); }

private:
    bool Peek(bool oldest, Item& out) const
    {
        BriefLock hold(lock);
        if (items.empty())
            return false;
        out = oldest ? items.front() : items.back();
        return true;
    }

    const size_t capacity;
    mutable BriefMutex lock;
    std::deque<Item> items GUARDED_BY(lock);  // guarded by lock
};
