// DatabaseLink: what the device side (a device's handler, the console)
// asks of the link to the price database application. RK_DBconnect is the
// one; the device and console rooms know it only through this.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class DatabaseLink {
public:
    virtual ~DatabaseLink() = default;

    // Any thread: whether a database application is connected and served now.
    virtual bool IsConnected() const = 0;
    // A device handler's thread: queues the request for code from device id
    // of type typeName (and name, when the device has one: the link sends it
    // if it is set to). Waits while the outbox is full, but gives up
    // (returning false, nothing queued) after the request time limit, when
    // the link stops being active, or when keepWaiting() turns false.
    virtual bool SendRequest(const std::string& code, const std::string& id, const std::string& typeName,
                             const std::string& name, const std::function<bool()>& keepWaiting) = 0;
    // Any thread: counts the database connections served so far; an answer
    // belongs to the connection of its number.
    virtual uint32_t GetConnectionNumber() const = 0;
    // Any thread: when the database application being served connected
    // (seconds since the epoch), or 0 while none is.
    virtual int64_t ConnectedSince() const = 0;
    // Any thread: while none is connected, since when (seconds since the
    // epoch): the last one left then, or the link started then with none
    // since; 0 while one is connected.
    virtual int64_t GoneSince() const = 0;
};
