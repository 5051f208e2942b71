// RoutedText: one text from the database application on its way to a device
// (or to all of them), as the database link hands it to the device side.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct RoutedText {
    enum Kind {
        TEXT,     // a text for the display (a broadcast, the console's)
        ANSWER,   // the database application's answer for this device
        OFFLINE,  // no text: the device's own offline text is due (its request was cut)
    };
    bool toAll = false;
    std::string id;                           // the device, unless toAll
    std::shared_ptr<const std::string> text;  // one copy, however many devices get it; null for OFFLINE
    Kind kind = TEXT;
    uint64_t connection = 0;  // only that connection of the device (its serial); 0: whichever holds id
};
