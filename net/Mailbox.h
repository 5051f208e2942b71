// A one-place mailbox between threads.
//
// Producers (any thread) take the one slot with Post; the consumer (one
// fixed thread) sees the item through Pending and Item, and frees the slot
// with Done once the request has been carried out, so requests go one after
// another and a producer waits while an earlier one is in hand. Close, on the
// consumer's side, refuses further requests and releases every waiter: a
// mailbox whose consumer has gone never leaves a producer waiting for ever.
#pragma once

#include "net/SocketIo.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

template <class Item>
class OnePlaceMailbox {
public:
    // bell, if given, is rung when a request arrives.
    explicit OnePlaceMailbox(WakeBell* bell_ = nullptr) : bell(bell_) {}
    OnePlaceMailbox(const OnePlaceMailbox&) = delete;
    OnePlaceMailbox& operator=(const OnePlaceMailbox&) = delete;

    // Any thread: waits for the slot, then stores the item made by make()
    // (called once the slot is held). Gives up and returns false when the
    // mailbox is closed, when limit has passed, or when keepWaiting() turns
    // false (it is asked every few milliseconds).
    bool Post(const std::function<Item()>& make,
              std::chrono::milliseconds limit = std::chrono::milliseconds::max(),
              const std::function<bool()>& keepWaiting = nullptr)
    {
        {
            std::unique_lock<std::mutex> hold(lock);
            const auto start = std::chrono::steady_clock::now();
            while (busy && !closed) {
                if (keepWaiting && !keepWaiting())
                    return false;
                if (limit != std::chrono::milliseconds::max() &&
                    std::chrono::steady_clock::now() - start >= limit)
                    return false;
                if (keepWaiting || limit != std::chrono::milliseconds::max())
                    freed.wait_for(hold, std::chrono::milliseconds(20));
                else
                    freed.wait(hold);
            }
            if (closed)
                return false;
            busy = true;
            item = make();
            pending.store(true, std::memory_order_release);
        }
        if (bell)
            bell->Ring();
        return true;
    }

    bool Post(Item value) { return Post([&] { return std::move(value); }); }

    // Consumer thread.
    bool Pending() const { return pending.load(std::memory_order_acquire); }
    // Consumer thread, while Pending.
    Item& Current() { return item; }
    // Consumer thread: the request has been carried out; the slot is free.
    void Done()
    {
        std::lock_guard<std::mutex> hold(lock);
        item = Item();
        pending.store(false, std::memory_order_release);
        busy = false;
        freed.notify_one();
    }
    // Consumer thread: drops what is pending; every later Post returns false.
    void Close()
    {
        std::lock_guard<std::mutex> hold(lock);
        closed = true;
        item = Item();
        pending.store(false, std::memory_order_release);
        freed.notify_all();
    }
    // Consumer thread: accepts requests again (a server that serves anew).
    // An item posted before the reopening stays pending, and its slot taken.
    void Reopen()
    {
        std::lock_guard<std::mutex> hold(lock);
        closed = false;
        busy = pending.load(std::memory_order_relaxed);
    }

private:
    WakeBell* bell;
    std::mutex lock;
    std::condition_variable freed;
    bool busy = false;
    bool closed = false;
    std::atomic<bool> pending{false};
    Item item{};
};
