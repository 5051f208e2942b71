// HeadQueue: a first-in first-out queue in one vector read from its head.
// Empty, it holds no memory of its own (std::deque allocates half a
// kilobyte as it is made); in a steady round of one in and one out it
// allocates nothing (the room stays for the next); the part already read is
// dropped once it is half of the vector.
//
// Pure: no lock; its owner guards it.
#pragma once

#include <cstddef>
#include <iterator>
#include <vector>

template <typename T>
class HeadQueue {
public:
    using iterator = typename std::vector<T>::iterator;

    bool empty() const { return head == items.size(); }
    size_t size() const { return items.size() - head; }
    T& front() { return items[head]; }
    const T& front() const { return items[head]; }
    iterator begin() { return items.begin() + static_cast<std::ptrdiff_t>(head); }
    iterator end() { return items.end(); }
    void push_back(const T& one) { items.push_back(one); }
    void pop_front()
    {
        if (++head == items.size()) {
            items.clear();
            head = 0;
        } else if (head >= 8 && head * 2 >= items.size()) {
            items.erase(items.begin(), begin());
            head = 0;
        }
    }
    // Takes out one element (any, not only the front).
    void erase(iterator at) { items.erase(at); }
    void erase(iterator from, iterator to) { items.erase(from, to); }

private:
    std::vector<T> items;
    size_t head = 0;
};
