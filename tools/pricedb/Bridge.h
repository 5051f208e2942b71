// The lookups between kestrel and the shop's SQL database: a few worker
// threads, each with a connection of its own, take the waiting requests.
// One device's requests are looked up one after another, in the order they
// came; different devices' requests run side by side, so that a slow lookup
// holds up only its own device.
#pragma once

#include "tools/pricedb/Sql.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct BridgeSettings {
    DatabaseAddress address;
    std::string query;
    DisplayTemplate format, notFound, error;
    int lookupTimeoutMs = 2000;
    int connections = 4;
    // The longest text sent for one lookup; a longer one gets the error text.
    size_t maxTextBytes = 65536;
};

// A value from outside the bridge (a column, the code, the device's ID) as it
// may stand in a display text: the tag protocol has no escape, so '<' and '>'
// are shown as '(' and ')', and a value can never end its message or start
// another.
std::string InText(const std::string& value);
// Whether a scanned code can be looked up: none holds a control byte (NUL
// among them) or a tag character; such a code is not found on every engine alike.
bool LookableCode(const std::string& code);

class Bridge {
public:
    using Deliver = std::function<void(uint64_t generation, const std::string& reply)>;
    using Log = std::function<void(const std::string&)>;

    Bridge(BridgeSettings chosen, Deliver to, Log logger);
    ~Bridge();
    // Checks the query against the engine and starts the workers, which
    // connect in the background; false with the reason.
    bool Start(std::string& error);
    void Stop();
    // A request that came on kestrel's connection number generation.
    void Submit(uint64_t generation, const LookupKey& key);
    // kestrel's connection ended: what still waits is dropped.
    void Forget();

private:
    struct Job {
        uint64_t generation;
        LookupKey key;
        std::chrono::steady_clock::time_point came;
    };
    void Work(SqlConnection& connection);
    // What is left of the job's lookup time-out, in ms.
    int Left(const Job& job) const;
    bool TryOpen(SqlConnection& connection, int ms);
    void Answer(const Job& job, const LookupResult& result);
    void NoteDown(const std::string& reason);
    void NoteUp(SqlConnection& connection);

    BridgeSettings settings;
    Deliver deliver;
    Log log;

    // Guards everything below.
    std::mutex lock;
    std::condition_variable wake;
    std::map<std::string, std::deque<Job>> waiting;  // per device
    std::deque<std::string> ready;                   // devices with a request and no worker
    std::set<std::string> busy;                      // devices a worker is looking up for
    bool stopping = false;
    bool down = false, everUp = false, columnsChecked = false;
    std::chrono::steady_clock::time_point downSince;

    std::vector<std::unique_ptr<SqlConnection>> connections;
    std::vector<std::thread> workers;
};
