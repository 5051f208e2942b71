// DatabaseLink: what the device side (a device's handler, the console)
// asks of the link to the price database application. RK_DBconnect is the
// one; the device and console rooms know it only through this.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

class DatabaseLink {
public:
    virtual ~DatabaseLink() = default;

    // Any thread: whether a database application is connected and served now.
    virtual bool IsConnected() const = 0;
    // What became of a request offered.
    enum Offer {
        OFFER_QUEUED,  // it is in the outbox
        OFFER_FULL,    // the outbox is full: nothing queued, it may be offered again
        OFFER_CLOSED,  // no database application is served: nothing queued
    };
    // Any thread; never waits: queues the request for code from device id
    // of type typeName (and name, when the device has one: the link sends it
    // if it is set to). connection: the device's connection (its serial),
    // which alone gets the answer; 0: whichever holds id then.
    virtual Offer OfferRequest(const std::string& code, const std::string& id, const std::string& typeName,
                               const std::string& name, uint64_t connection = 0) = 0;
    // Any thread: the device's connection has gone. Its requests not yet
    // written are dropped, and the answers to those written reach nobody
    // (not a newcomer that reuses its address and port).
    virtual void Withdraw(uint64_t connection) = 0;
    // Any thread: how long a device goes on offering a request to a full
    // outbox before it gives up on it.
    virtual std::chrono::milliseconds RequestWaitLimit() const = 0;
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
