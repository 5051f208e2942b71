/*
 * Answers price lookups from a SQL database on a few worker threads. Submit queues a request under
 * its device; Work takes the first request of a ready device and looks it up on the worker's own
 * connection; Answer turns the result into a display text and delivers it. The queues, the ready
 * list and the busy set share one lock, which is not held while a lookup or a delivery runs. Stop
 * joins the workers while the connections they use still exist.
 */
#include "tools/pricedb/Bridge.h"

#include "tools/Protocol.h"

#include <algorithm>
#include <cctype>

namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point then)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - then).count());
}

bool SameName(const std::string& a, const std::string& b)
{
    // The casts matter: std::tolower is undefined for a negative char, which is what a byte from
    // 0x80 up is where char is signed.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::string InText(const std::string& value)
{
    std::string shown = value;
    for (char& c : shown) {
        if (c == '<')
            c = '(';
        else if (c == '>')
            c = ')';
    }
    return shown;
}

bool LookableCode(const std::string& code)
{
    // An empty code passes. So do bytes from 0x80 up, as in UTF-8 text, thanks to the unsigned
    // copy: as signed chars they would be negative and fall under 0x20.
    return std::none_of(code.begin(), code.end(), [](char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f || c == '<' || c == '>';
    });
}

Bridge::Bridge(BridgeSettings chosen, Deliver to, Log logger)
    : settings(std::move(chosen)), deliver(std::move(to)), log(std::move(logger))
{
}

Bridge::~Bridge() { Stop(); }

bool Bridge::Start(std::string& error)
{
    // Zero or a negative count still gives one connection. All are made before the first thread
    // starts, since growing the vector later could move the elements that workers hold references
    // to; a failure here leaves no thread running.
    for (int i = 0; i < std::max(1, settings.connections); ++i) {
        connections.push_back(MakeSqlConnection(settings.address, settings.query, settings.lookupTimeoutMs, error));
        if (!connections.back())
            return false;
    }
    for (auto& connection : connections)
        workers.emplace_back([this, &connection] { Work(*connection); });
    return true;
}

void Bridge::Stop()
{
    {
        // A worker tests stopping under this lock before it sleeps, so the wake-up cannot be
        // missed. A lookup under way is finished and answered; requests still queued are not.
        std::lock_guard<std::mutex> hold(lock);
        stopping = true;
    }
    wake.notify_all();
    for (auto& worker : workers)
        worker.join();
    workers.clear();
}

void Bridge::Submit(uint64_t generation, const LookupKey& key)
{
    {
        std::lock_guard<std::mutex> hold(lock);
        auto& queue = waiting[key.device];
        queue.push_back(Job{generation, key, Clock::now()});
        // A device stands in ready at most once. If its queue already held a request, it is listed
        // or busy; if it is busy, its worker lists it again when done. Listing it here too would
        // let two workers serve one device side by side.
        if (queue.size() == 1 && !busy.count(key.device))
            ready.push_back(key.device);
    }
    wake.notify_one();
}

void Bridge::Forget()
{
    std::lock_guard<std::mutex> hold(lock);
    // A device being looked up keeps its (now empty) queue until its worker is done.
    for (auto at = waiting.begin(); at != waiting.end();) {
        at->second.clear();
        at = busy.count(at->first) ? std::next(at) : waiting.erase(at);
    }
    // This must empty together with the queues: Work takes the front of a listed device's queue
    // without checking that there is one.
    ready.clear();
}

int Bridge::Left(const Job& job) const
{
    // With 2000 ms allowed and 300 ms gone since arrival, 1700 are left. The result is negative
    // once the time is over.
    return settings.lookupTimeoutMs - static_cast<int>(MsSince(job.came));
}

void Bridge::Work(SqlConnection& connection)
{
    auto backoff = std::chrono::milliseconds(250);
    // Called before the lock is taken, because TryOpen reports through NoteDown or NoteUp, which
    // lock the same non-recursive mutex.
    TryOpen(connection, settings.lookupTimeoutMs);
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
        if (connection.IsOpen()) {
            wake.wait(hold, [&] { return stopping || !ready.empty(); });
        } else if (!wake.wait_for(hold, backoff, [&] { return stopping || !ready.empty(); })) {
            // Idle and cut off: try again, less often the longer it lasts.
            hold.unlock();
            const bool open = TryOpen(connection, settings.lookupTimeoutMs);
            hold.lock();
            // Failed tries in a row wait 250, 500, 1000, 2000, 4000 and then 8000 ms.
            backoff = open ? std::chrono::milliseconds(250) : std::min(backoff * 2, std::chrono::milliseconds(8000));
            continue;
        }
        if (stopping)
            return;
        const std::string device = ready.front();
        ready.pop_front();
        busy.insert(device);
        auto& queue = waiting[device];
        // Copied, because Submit and Forget may change the queue once the lock is released. The
        // busy mark keeps other workers off this device meanwhile.
        const Job job = queue.front();
        queue.pop_front();
        hold.unlock();

        LookupResult result;
        const int left = Left(job);
        if (!LookableCode(job.key.code)) {
            result.outcome = LookupResult::NotFound;
            result.error = "not looked up: it holds a control byte or a tag character";
        } else if (left <= 0) {
            result.error = "waited " + std::to_string(MsSince(job.came)) + " ms for a free connection";
        } else if (!connection.IsOpen() && !TryOpen(connection, left)) {
            result.error = "no connection to the price database";
        } else {
            // Opening may have used up the time, so it is worked out again, and at least 1 ms is
            // passed on instead of zero or a negative number.
            result = connection.Find(job.key, std::max(Left(job), 1));
            // A connection can die while it waits (the server restarted): one
            // fresh try, if there is time left for it.
            if (!connection.IsOpen() && Left(job) > 0 && TryOpen(connection, Left(job)))
                result = connection.Find(job.key, std::max(Left(job), 1));
            if (!connection.IsOpen())
                NoteDown(result.error);
        }
        Answer(job, result);

        hold.lock();
        // Requests that came during the lookup were queued without listing the device, so it is
        // listed now, behind the devices already waiting. An empty queue is removed, which keeps
        // the map from growing with each device seen.
        busy.erase(device);
        auto at = waiting.find(device);
        if (at != waiting.end() && !at->second.empty())
            ready.push_back(device);
        else if (at != waiting.end())
            waiting.erase(at);
        if (!ready.empty())
            wake.notify_one();
    }
}

bool Bridge::TryOpen(SqlConnection& connection, int ms)
{
    std::string error;
    if (!connection.Open(ms, error)) {
        NoteDown(Redact(error, settings.address.password));
        return false;
    }
    NoteUp(connection);
    return true;
}

void Bridge::NoteDown(const std::string& reason)
{
    // The state is one for all connections: the first failure is logged, and further ones stay
    // silent until some connection opens. The log callback runs with the lock held here, so it
    // must not call Submit, Forget or Stop.
    std::lock_guard<std::mutex> hold(lock);
    if (down)
        return;
    down = true;
    downSince = Clock::now();
    log((everUp ? "lost the price database at " : "cannot reach the price database at ") + settings.address.Shown() +
        ": " + Redact(reason, settings.address.password) +
        "; lookups get the error text until it answers again (retrying)");
}

void Bridge::NoteUp(SqlConnection& connection)
{
    std::lock_guard<std::mutex> hold(lock);
    if (!everUp || down)
        log((down && everUp ? "the price database answers again after " + std::to_string(MsSince(downSince) / 1000) + " s: "
                            : "connected to the price database at ") +
            settings.address.Shown());
    everUp = true;
    down = false;
    if (columnsChecked)
        return;
    columnsChecked = true;
    const auto columns = connection.Columns();
    for (const std::string& name : settings.format.Names()) {
        // Answer fills in these four names from the request itself, so they need no column.
        const bool known = name == "code" || name == "device" || name == "type" || name == "name" ||
                           std::any_of(columns.begin(), columns.end(), [&](const std::string& c) { return SameName(c, name); });
        if (!known)
            log("the display format names {" + name + "}, which the query does not return; found items get the error text");
    }
}

void Bridge::Answer(const Job& job, const LookupResult& result)
{
    // Every value as it may stand in a text; the templates' own text is the shop's.
    std::vector<std::pair<std::string, std::string>> row;
    for (const auto& column : result.row)
        row.emplace_back(column.first, InText(column.second));
    const std::string code = InText(job.key.code), device = InText(job.key.device), type = InText(job.key.type),
                      deviceName = InText(job.key.name);
    // An exact name wins over one that differs only in case, and a column wins over the request's
    // own fields: a query returning a column called name hides the device's name.
    const auto value = [&](const std::string& name) -> const std::string* {
        for (const auto& column : row)
            if (column.first == name)
                return &column.second;
        for (const auto& column : row)
            if (SameName(column.first, name))
                return &column.second;
        if (name == "code")
            return &code;
        if (name == "device")
            return &device;
        if (name == "type")
            return &type;
        if (name == "name")
            return &deviceName;
        return nullptr;
    };
    std::string text, missing, outcome;
    // A text of exactly maxTextBytes still goes out. When either test fails, the last branch tells
    // the causes apart.
    if (result.outcome == LookupResult::Found && settings.format.Render(value, text, missing) &&
        text.size() <= settings.maxTextBytes) {
        outcome = "found";
    } else if (result.outcome == LookupResult::NotFound && settings.notFound.Render(value, text, missing) &&
               text.size() <= settings.maxTextBytes) {
        outcome = result.error.empty() ? "not found" : "not found: " + result.error;
    } else {
        if (result.outcome == LookupResult::Failed)
            outcome = "error: " + Redact(result.error, settings.address.password);
        else if (!missing.empty())
            outcome = "error: the query returns no column " + missing;
        else
            outcome = "error: its text would be " + std::to_string(text.size()) + " bytes, more than --max-text " +
                      std::to_string(settings.maxTextBytes);
        text.clear();
        settings.error.Render(value, text, missing);
    }
    // Several workers can get here at once and none holds the lock, so deliver and log must cope
    // with concurrent calls.
    deliver(job.generation, DataFor(job.key.device, text));
    char took[32];
    // Counted from arrival, so the wait in the queue is included.
    std::snprintf(took, sizeof took, ", %.2f ms",
                  std::chrono::duration<double, std::milli>(Clock::now() - job.came).count());
    log("lookup " + Readable(job.key.code) + " from " + job.key.device + " (" + job.key.type + "): " + outcome + took);
}
