// The state word a service publishes for the others: a 32-bit atomic that
// readers only test for SERVER_ACTIVE. The Connection manager is active
// while its accept thread runs; the DB server while a database application
// is connected and being served. The application owns the words, so they
// outlive the services that write them.
#pragma once

#include <atomic>
#include <cstdint>

enum ServerState {
    SERVER_NONE = 0,
    SERVER_CREATED = 2,
    SERVER_ENDED = 3,
    SERVER_ACTIVE = 4,
    SERVER_CLOSED = 5,
    SERVER_DESTROYED = 6,
};

using StateWord = std::atomic<int32_t>;
