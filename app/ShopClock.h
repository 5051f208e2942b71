// The shop's opening hours as the running settings give them ("[Shop]
// Hours"), asked by the console, the metrics and the status page.
#pragma once

#include "base/OpeningHours.h"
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
        std::lock_guard<std::mutex> hold(lock);
        hours = parsed;
        words = parsed.Always() ? std::string() : text;
    }
    bool Configured() const override
    {
        std::lock_guard<std::mutex> hold(lock);
        return !hours.Always();
    }
    bool OpenNow() const override
    {
        std::lock_guard<std::mutex> hold(lock);
        return hours.OpenAt(time(nullptr));
    }
    std::string Text() const override
    {
        std::lock_guard<std::mutex> hold(lock);
        return words;
    }

private:
    mutable std::mutex lock;  // guards hours and words
    OpeningHours hours;
    std::string words;
};
