// The shop's opening hours as the running settings give them ("[Shop]
// Hours"), asked by the console, the metrics and the status page.
#pragma once

#include "base/OpeningHours.h"
#include "base/Mutex.h"
#include "links/ShopHours.h"

#include <ctime>
#include <mutex>
#include <string>

class ShopClock : public ShopHours {
public:
    // Main thread, at the start and at each reload: the hours from now on
    // (the settings' check has said what is wrong with text that cannot be
    // read; such text counts as always open).
    void Set(const std::string& text)
    {
        OpeningHours parsed;
        std::string why;
        if (!parsed.Parse(text, why))
            parsed = OpeningHours();
        MutexLock hold(lock);
        hours = parsed;
        words = parsed.Always() ? std::string() : text;
    }
    bool Configured() const override
    {
        MutexLock hold(lock);
        return !hours.Always();
    }
    bool OpenNow() const override
    {
        MutexLock hold(lock);
        return hours.OpenAt(time(nullptr));
    }
    std::string Text() const override
    {
        MutexLock hold(lock);
        return words;
    }

private:
    mutable Mutex lock;  // guards hours and words
    OpeningHours hours GUARDED_BY(lock);
    std::string words GUARDED_BY(lock);
};
