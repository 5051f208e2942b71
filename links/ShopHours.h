// Whether the shop is open now, as "[Shop] Hours" says: what the console's
// status, the metrics and the status page tell, and what the shipped alerts
// on missing devices and offline answers wait for.
#pragma once

#include <string>

class ShopHours {
public:
    virtual ~ShopHours() = default;
    // Any thread: whether "[Shop] Hours" is set (without, the shop is always open).
    virtual bool Configured() const = 0;
    // Any thread: whether the shop is open at this moment.
    virtual bool OpenNow() const = 0;
    // Any thread: the hours as the settings give them.
    virtual std::string Text() const = 0;
};
