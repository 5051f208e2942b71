/*
 * Answers price lookups from devices: Submit queues a job, worker threads look it up over SQL
 * connections, and Answer turns the result into the text handed to deliver. Work takes jobs off
 * the queues, LookAll asks for several at once or passes them singly to Look, which retries and
 * can turn to a fallback database, and Answer may take a last known text from PriceCache when no
 * database can be reached. The queues and the up or down state change under lock; the connections
 * need no lock, as each is used by one thread once Start has made them. Stop and Finish let the
 * workers go through what is still queued before they end.
 */
#include "pricedb/Bridge.h"
#include "base/Mutex.h"

#include "protocol/Protocol.h"

#include <algorithm>
#include <cctype>
#include <ctime>

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so setting the system's time neither cuts a lookup's time short
// nor stretches it; NowMs is for times that are shown or stored.
long MsSince(Clock::time_point then)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - then).count());
}

bool SameName(const std::string& a, const std::string& b)
{
    // Sizes are compared first because std::equal reads as many characters from b as a has. The
    // casts matter: tolower on a negative char is undefined.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A connection that ended because the server could not be reached or went
// away, rather than with the server's own error.
bool Unreachable(const SqlConnection& connection) { return !connection.IsOpen(); }

}  // namespace

// Fails, with the name in missing, when the format asks for anything but text, cached_at and
// cached_date. The two times are in the machine's local time zone, unlike the audit trail's UTC.
bool RenderCached(const DisplayTemplate& format, const PriceCache::Entry& entry, std::string& text, std::string& missing)
{
    const time_t seconds = static_cast<time_t>(entry.atMs / 1000);
    tm local{};
    localtime_r(&seconds, &local);
    char time[16], date[16];
    std::strftime(time, sizeof time, "%H:%M", &local);
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    const std::string at = time, on = date;
    // {text} is the found text as it was shown (already made safe), the others are ours.
    const auto value = [&](const std::string& name) -> const std::string* {
        if (name == "text")
            return &entry.text;
        if (name == "cached_at")
            return &at;
        if (name == "cached_date")
            return &on;
        return nullptr;
    };
    text.clear();
    return format.Render(value, text, missing);
}

// order holds the entries with the most recently used in front, and index maps each key to its
// place in that list; both must hold the same keys. With a capacity of 2, putting a, b and c drops
// a, unless a Get of a came before c and moved it to the front.
void PriceCache::Put(const std::string& key, const std::string& text, int64_t atMs)
{
    MutexLock hold(lock);
    const auto at = index.find(key);
    // A key put again loses its old list entry first, or order would hold it twice. The iterator
    // left in index is stale until the assignment below replaces it.
    if (at != index.end())
        order.erase(at->second);
    order.emplace_front(key, Entry{text, atMs});
    index[key] = order.begin();
    while (order.size() > capacity) {
        // The key is read from the last entry, so index has to be cleared before pop_back destroys
        // it.
        index.erase(order.back().first);
        order.pop_back();
    }
}

void PriceCache::Erase(const std::string& key)
{
    MutexLock hold(lock);
    const auto at = index.find(key);
    if (at == index.end())
        return;
    order.erase(at->second);
    index.erase(at);
}

bool PriceCache::Get(const std::string& key, Entry& entry)
{
    MutexLock hold(lock);
    const auto at = index.find(key);
    if (at == index.end())
        return false;
    // splice moves the entry to the front without copying it, and the iterator in index stays
    // valid. The entry's age is not looked at here: Answer decides whether it is too old.
    order.splice(order.begin(), order, at->second);
    entry = at->second->second;
    return true;
}

size_t PriceCache::Size()
{
    MutexLock hold(lock);
    return order.size();
}

// Swaps tag characters for round brackets, so that a value from the database or a device cannot
// open a tag in the text shown: "<b>" becomes "(b)". The length stays the same.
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
    // The cast keeps bytes from 0x80 up, as in UTF-8 text, from being negative where char is
    // signed and so counting as below 0x20. An empty code passes.
    return std::none_of(code.begin(), code.end(), [](char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f || c == '<' || c == '>';
    });
}

Bridge::Bridge(BridgeSettings chosen, Deliver to, Log logger, Observe observer)
    : settings(std::move(chosen)), deliver(std::move(to)), log(std::move(logger)), observe(std::move(observer)),
      startedMs(NowMs())
{
    // Without a maximum age there is no cache at all, and Answer tests the pointer before each
    // use. A size of 0 is raised to 1.
    if (settings.cacheMaxAgeSeconds > 0)
        cache.reset(new PriceCache(std::max<size_t>(1, settings.cacheSize)));
}

Bridge::~Bridge() { Stop(); }

// The threads start only after the workers' connections have been made, so a false return leaves
// no thread running.
bool Bridge::Start(std::string& error)
{
    std::vector<std::string> extra;
    for (const auto& set : settings.sets)
        extra.push_back(set.first);
    BoundQuery named;
    if (!RewritePlaceholders(settings.query, PlaceholderStyle::Question, named, error, extra))
        return false;
    // CacheKey needs these names to tell which of the job's values the answer depends on.
    queryNames = named.names;
    for (int i = 0; i < std::max(1, settings.connections); ++i) {
        connections.push_back(
            MakeSqlConnection(settings.address, settings.query, settings.lookupTimeoutMs, error, settings.sets));
        if (!connections.back())
            return false;
        if (settings.hasFallback) {
            fallbacks.push_back(MakeSqlConnection(settings.fallback,
                                                  settings.fallbackQuery.empty() ? settings.query : settings.fallbackQuery,
                                                  settings.lookupTimeoutMs, error, settings.sets));
            if (!fallbacks.back()) {
                error = "the fallback database: " + error;
                return false;
            }
        }
    }
    if (settings.hasFallback) {
        // The prober has a connection of its own, because the workers use theirs without a lock.
        probe = MakeSqlConnection(settings.address, settings.query, settings.lookupTimeoutMs, error, settings.sets);
        prober = std::thread([this] { Probe(); });
    }
    for (size_t i = 0; i < connections.size(); ++i) {
        SqlConnection* fallback = settings.hasFallback ? fallbacks[i].get() : nullptr;
        SqlConnection* connection = connections[i].get();
        // Worker i owns connection i and, if there is one, fallback i for its whole life.
        workers.emplace_back([this, connection, fallback] { Work(*connection, fallback); });
    }
    return true;
}

// Returns once the workers have answered what is still queued, as Work ends only when ready is
// empty. It joins the workers, so it must not be called from deliver or observe, which run on
// them. A second call, such as the destructor's after Finish, finds nothing left to join.
void Bridge::Stop()
{
    {
        MutexLock hold(lock);
        stopping = true;
    }
    wake.notify_all();
    probeWake.notify_all();
    for (auto& worker : workers)
        worker.join();
    workers.clear();
    if (prober.joinable())
        prober.join();
}

void Bridge::Finish(int ms)
{
    {
        MutexLock hold(lock);
        // A device leaves busy only after its answer was delivered, so both being empty means
        // nothing is left to answer. If ms runs out first, Stop still waits for the rest, and the
        // call takes longer than ms.
        answered.wait_for(hold.Native(), std::chrono::milliseconds(ms), [&]() REQUIRES(lock) { return waiting.empty() && busy.empty(); });
    }
    Stop();
}

bool Bridge::MainUp()
{
    MutexLock hold(lock);
    // False until the first successful connect, even when no failure has been noted yet.
    return everUp && !down;
}

int64_t Bridge::DownSinceMs()
{
    MutexLock hold(lock);
    // While the database is not down this gives the bridge's start, which suits the time before
    // the first connect.
    return down ? downSinceMs : startedMs;
}

bool Bridge::FallbackDown()
{
    MutexLock hold(lock);
    return fallbackDown;
}

std::string Bridge::CacheKey(const LookupKey& key) const
{
    // The code, and whatever else the query names, so that a query that
    // prices per device or per model keeps an answer per device or model.
    std::string cacheKey = key.code;
    for (const char* name : {"device", "type", "name"}) {
        if (std::find(queryNames.begin(), queryNames.end(), name) == queryNames.end())
            continue;
        const std::string& value = name[0] == 'd' ? key.device : name[0] == 't' ? key.type : key.name;
        // The zero byte keeps the parts apart: code "12" with device "3" would otherwise share a
        // key, and so a price, with code "1" and device "23".
        cacheKey += '\0';
        cacheKey += value;
    }
    return cacheKey;
}

// Sleeps until a worker switches to the fallback, then tries the main database after 1, 2, 4 and
// then every 8 seconds. This lets lookups return to it although the workers no longer try it while
// fallbackActive is set.
void Bridge::Probe()
{
    auto backoff = std::chrono::milliseconds(1000);
    MutexLock hold(lock);
    while (!stopping) {
        if (!fallbackActive) {
            probeWake.wait(hold.Native(), [&]() REQUIRES(lock) { return stopping || fallbackActive; });
            backoff = std::chrono::milliseconds(1000);
            continue;
        }
        if (probeWake.wait_for(hold.Native(), backoff, [&]() REQUIRES(lock) { return stopping; }))
            return;
        if (!fallbackActive)
            continue;  // a worker reached it first
        // Opening can take the whole lookup timeout, and holding the lock that long would stall
        // Submit and the workers.
        hold.Unlock();
        std::string error;
        const auto began = Clock::now();
        const bool open = probe->Open(settings.lookupTimeoutMs, error);
        if (open)
            NoteUp(*probe, began);  // lookups go to the main database again
        hold.Lock();
        // After a successful open fallbackActive can still be set, when NoteUp ignored an attempt
        // begun before the outage was noted; the next try then comes after a second.
        backoff = open ? std::chrono::milliseconds(1000) : std::min(backoff * 2, std::chrono::milliseconds(8000));
    }
}

void Bridge::Submit(uint64_t generation, const LookupKey& key)
{
    {
        MutexLock hold(lock);
        auto& queue = waiting[key.device];
        queue.push_back(Job{generation, key, Clock::now()});
        // A device stands in ready at most once and not while it is busy, so it has one lookup at
        // a time and gets its answers in the order it asked. Of two quick requests, the first puts
        // the device in ready, the second only joins its queue, and Work puts the device back for
        // it.
        if (queue.size() == 1 && !busy.count(key.device))
            ready.push_back(key.device);
    }
    wake.notify_one();
}

// Jobs a worker has already taken are not counted.
size_t Bridge::Waiting()
{
    MutexLock hold(lock);
    size_t count = 0;
    for (const auto& device : waiting)
        count += device.second.size();
    return count;
}

void Bridge::Forget()
{
    // Lookups already under way go on and are still delivered, with the generation they were
    // submitted with.
    MutexLock hold(lock);
    // A device being looked up keeps its (now empty) queue until its worker is done.
    for (auto at = waiting.begin(); at != waiting.end();) {
        at->second.clear();
        at = busy.count(at->first) ? std::next(at) : waiting.erase(at);
    }
    ready.clear();
}

int Bridge::Left(const Job& job) const
{
    // Counted from the request's arrival, so time spent in the queue is used up too: with a
    // timeout of 2000 ms and 300 ms of waiting, 1700 are left. The result can be negative.
    return settings.lookupTimeoutMs - static_cast<int>(MsSince(job.came));
}

void Bridge::Work(SqlConnection& connection, SqlConnection* fallback)
{
    auto backoff = std::chrono::milliseconds(250);
    TryOpen(connection, settings.lookupTimeoutMs);
    MutexLock hold(lock);
    for (;;) {
        // With an open connection there is nothing to do until work comes. A closed one also wakes
        // the worker after the backoff, 250 ms doubling up to 8 s, so that it is usually open
        // again before the next request.
        if (connection.IsOpen()) {
            wake.wait(hold.Native(), [&]() REQUIRES(lock) { return stopping || !ready.empty(); });
        } else if (!wake.wait_for(hold.Native(), backoff, [&]() REQUIRES(lock) { return stopping || !ready.empty(); })) {
            // Idle and cut off: try again, less often the longer it lasts.
            hold.Unlock();
            const bool open = TryOpen(connection, settings.lookupTimeoutMs);
            hold.Lock();
            backoff = open ? std::chrono::milliseconds(250) : std::min(backoff * 2, std::chrono::milliseconds(8000));
            continue;
        }
        // A stop alone does not end the worker: while devices are ready it goes on taking them.
        if (stopping && ready.empty())
            return;
        // The oldest request of each device taken: one, or while more
        // devices wait than the workers can take one each, this worker's
        // share of them (at most batchMost), to be looked up together.
        // (ready is not empty here: the wait ends on it or on the stop.)
        const size_t share = std::min(batchMost, (ready.size() + connections.size() - 1) / connections.size());
        std::vector<Job> jobs;
        while (jobs.size() < share) {
            const std::string device = ready.front();
            ready.pop_front();
            busy.insert(device);
            auto& queue = waiting[device];
            jobs.push_back(queue.front());
            queue.pop_front();
        }
        hold.Unlock();

        // Done without the lock; until it is taken again, busy keeps other workers away from these
        // devices.
        LookAll(jobs, connection, fallback);

        hold.Lock();
        for (const Job& job : jobs) {
            const std::string& device = job.key.device;
            busy.erase(device);
            auto at = waiting.find(device);
            // At the back of ready, so that a device with many requests does not hold up the
            // others.
            if (at != waiting.end() && !at->second.empty())
                ready.push_back(device);
            else if (at != waiting.end())
                waiting.erase(at);
        }
        // This worker takes only its share on the next round, so another is woken for what may
        // remain.
        if (!ready.empty())
            wake.notify_one();
        answered.notify_all();
    }
}

void Bridge::LookAll(const std::vector<Job>& jobs, SqlConnection& connection, SqlConnection* fallback)
{
    // Together only on an open connection to the main database, with time
    // left for each; anything else takes the one-by-one way, with its
    // retries and the fallback.
    const bool together =
        jobs.size() > 1 && connection.IsOpen() && (!fallback || !fallbackActive) &&
        std::all_of(jobs.begin(), jobs.end(), [&](const Job& job) { return LookableCode(job.key.code) && Left(job) > 0; });
    std::vector<LookupResult> results;
    if (together) {
        std::vector<LookupKey> keys;
        int left = settings.lookupTimeoutMs;
        for (const Job& job : jobs) {
            keys.push_back(job.key);
            // The batch gets the time of its most urgent job, so none runs past its own limit for
            // the sake of the others.
            left = std::min(left, Left(job));
        }
        // The results are matched to the jobs by index, so FindMany has to give one per key, in
        // the same order.
        results = connection.FindMany(keys, left);
    }
    for (size_t i = 0; i < jobs.size(); ++i) {
        // A lookup the connection's failure cut off goes the one-by-one way.
        if (together && (results[i].outcome != LookupResult::Failed || connection.IsOpen())) {
            // A failure that left the connection open is the server's own error: it is not
            // retried, and as unreachable is false, Answer shows the error text and not a cached
            // price.
            Answer(jobs[i], results[i], false, false);
            continue;
        }
        bool unreachable = false, fromFallback = false;
        const LookupResult result = Look(jobs[i], connection, fallback, unreachable, fromFallback);
        Answer(jobs[i], result, unreachable, fromFallback);
    }
}

// Tries the main database, then the fallback, within the job's remaining time. unreachable tells
// Answer that a cached text may stand in; fromFallback is set only when the fallback gave a real
// answer, found or not.
LookupResult Bridge::Look(const Job& job, SqlConnection& connection, SqlConnection* fallback, bool& unreachable,
                          bool& fromFallback)
{
    LookupResult result;
    unreachable = false;
    fromFallback = false;
    const int left = Left(job);
    if (!LookableCode(job.key.code)) {
        result.outcome = LookupResult::NotFound;
        result.error = "not looked up: it holds a control byte or a tag character";
        return result;
    }
    if (left <= 0) {
        // unreachable stays false here: a long queue is no outage, so no cached text is used.
        result.error = "waited " + std::to_string(MsSince(job.came)) + " ms for a free connection";
        return result;
    }
    if (!fallback || !fallbackActive) {
        // With a fallback, the main database may take half the time left to answer a connect.
        const int connectMs = fallback ? std::max(1, left / 2) : left;
        if (!connection.IsOpen() && !TryOpen(connection, connectMs)) {
            result.error = "no connection to the price database";
            unreachable = true;
        } else {
            // Connecting may have used up the time, so the query gets at least 1 ms, not zero or a
            // negative limit.
            result = connection.Find(job.key, std::max(Left(job), 1));
            // A connection can die while it waits (the server restarted): one
            // fresh try, if there is time left for it.
            if (!connection.IsOpen() && Left(job) > 0 && TryOpen(connection, fallback ? std::max(1, Left(job) / 2) : Left(job)))
                result = connection.Find(job.key, std::max(Left(job), 1));
            if (Unreachable(connection)) {
                // Does nothing if the fresh try above failed to connect, since TryOpen has then
                // noted the outage already.
                NoteDown(result.error);
                unreachable = true;
            }
        }
        if (!unreachable || !fallback)
            return result;
        {
            MutexLock hold(lock);
            // Set under the lock, so that the prober cannot miss the change between testing
            // fallbackActive and going to sleep. Only the worker that makes the switch wakes it.
            if (!fallbackActive.exchange(true))
                probeWake.notify_all();  // the prober starts trying the main database
        }
    }
    // With no time left for the fallback, the main database's failure is returned with unreachable
    // still true, so a cached text can be used.
    if (Left(job) <= 0)
        return result;
    // The fallback stands in.
    unreachable = false;
    if (!fallback->IsOpen() && !TryOpenFallback(*fallback, Left(job))) {
        result = LookupResult();
        result.error = "neither the price database nor its fallback can be reached";
        unreachable = true;
        return result;
    }
    result = fallback->Find(job.key, std::max(Left(job), 1));
    fromFallback = result.outcome != LookupResult::Failed;
    if (Unreachable(*fallback)) {
        unreachable = true;
        MutexLock hold(lock);
        if (!fallbackDown)
            log(LogLevel::Error, "lost the fallback database at " + settings.fallback.Shown() + " as well: " +
                Redact(result.error, settings.fallback.password));
        fallbackDown = true;
    }
    return result;
}

bool Bridge::TryOpenFallback(SqlConnection& fallback, int ms)
{
    std::string error;
    const bool open = fallback.Open(ms, error);
    MutexLock hold(lock);
    // Only a change of state is logged, not each failed lookup of an outage.
    if (!open && !fallbackDown)
        log(LogLevel::Error, "cannot reach the fallback database at " + settings.fallback.Shown() + " either: " +
            Redact(error, settings.fallback.password) + "; lookups get the error text");
    else if (open && fallbackDown)
        log(LogLevel::Info, "the fallback database at " + settings.fallback.Shown() + " answers again");
    fallbackDown = !open;
    return open;
}

bool Bridge::TryOpen(SqlConnection& connection, int ms)
{
    std::string error;
    // Taken before the attempt, as NoteUp compares it with the start of the outage.
    const auto began = Clock::now();
    if (!connection.Open(ms, error)) {
        NoteDown(Redact(error, settings.address.password), connection.QueryRefused());
        return false;
    }
    NoteUp(connection, began);
    return true;
}

void Bridge::NoteDown(const std::string& reason, bool queryRefused)
{
    MutexLock hold(lock);
    // Only the first failure of an outage counts; later ones must not move its start, which the
    // log's duration and DownSinceMs rest on.
    if (down)
        return;
    down = true;
    downSince = Clock::now();
    downSinceMs = NowMs();
    // Reached, but the query cannot run there: the query is to be mended, not the network.
    log(LogLevel::Error, (queryRefused ? "the price database at " + settings.address.Shown() + " refuses the query"
                      : (everUp ? "lost the price database at " : "cannot reach the price database at ") +
                            settings.address.Shown()) +
        ": " + Redact(reason, settings.address.password) +
        (settings.hasFallback ? "; lookups go to the fallback database at " + settings.fallback.Shown() +
                                    (queryRefused ? " until it takes the query (retrying)" : " until it answers again (retrying)")
                              : std::string(queryRefused ? "; lookups get the error text until it takes the query (retrying)"
                                                         : "; lookups get the error text until it answers again (retrying)")));
}

void Bridge::NoteUp(SqlConnection& connection, std::chrono::steady_clock::time_point began)
{
    MutexLock hold(lock);
    // A connection that was opened before the outage began says nothing of the database now.
    if (down && began < downSince)
        return;
    // Logged before the flags change, as the wording depends on the old state. Further connections
    // opened while the database is up log nothing.
    if (!everUp || down)
        log(LogLevel::Info, (down && everUp ? "the price database answers again after " + std::to_string(MsSince(downSince) / 1000) + " s: "
                            : "connected to the price database at ") +
            settings.address.Shown() + (fallbackActive ? "; lookups go to it again" : ""));
    everUp = true;
    down = false;
    // The workers' connections to it were given up: each opens a new one at its next lookup.
    fallbackActive = false;
    if (columnsChecked)
        return;
    // Checked once in the bridge's life, at the first connect. A mismatch only warns, and lookups
    // go on.
    columnsChecked = true;
    const auto columns = connection.Columns();
    for (const std::string& name : settings.format.Names()) {
        // The same names and the same case rule as the value lookup in Answer; the two must be
        // changed together.
        const bool known = name == "code" || name == "device" || name == "type" || name == "name" ||
                           std::any_of(columns.begin(), columns.end(), [&](const std::string& c) { return SameName(c, name); });
        if (!known)
            log(LogLevel::Warning, "the display format names {" + name + "}, which the query does not return; found items get the error text");
    }
}

// Picks the text in this order: the found text, a cached one if no database could be reached, the
// not-found text, and else the error text. A text that cannot be rendered or is longer than
// maxTextBytes falls through to the error text.
void Bridge::Answer(const Job& job, const LookupResult& result, bool unreachable, bool fromFallback)
{
    // Every value as it may stand in a text; the templates' own text is the shop's.
    std::vector<std::pair<std::string, std::string>> row;
    for (const auto& column : result.row)
        row.emplace_back(column.first, InText(column.second));
    const std::string code = InText(job.key.code), device = InText(job.key.device), type = InText(job.key.type),
                      deviceName = InText(job.key.name);
    const auto value = [&](const std::string& name) -> const std::string* {
        // An exact name wins over one that differs in case: with columns Price and price, {price}
        // takes the second. Columns come before the job's own values, so a column called name
        // hides the device's name.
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
    std::string text, missing, outcome, kind;
    PriceCache::Entry known;
    const int64_t now = NowMs();
    // The age limit for a cached text includes its end: with 600 seconds, an entry 600000 ms old
    // is still shown and one of 600001 ms is not.
    if (result.outcome == LookupResult::Found && settings.format.Render(value, text, missing) &&
        text.size() <= settings.maxTextBytes) {
        outcome = kind = "found";
        // Stored as shown, with InText already applied, so RenderCached can insert it without
        // changing tags that come from the display format.
        if (cache)
            cache->Put(CacheKey(job.key), text, now);
    } else if (cache && result.outcome == LookupResult::Failed && unreachable && cache->Get(CacheKey(job.key), known) &&
               now - known.atMs <= static_cast<int64_t>(settings.cacheMaxAgeSeconds) * 1000 &&
               RenderCached(settings.cachedFormat, known, text, missing) && text.size() <= settings.maxTextBytes) {
        // Neither database answers: the last answer known, no older than allowed, marked as such.
        outcome = "cached (from " + std::to_string((now - known.atMs) / 1000) + " s ago): " +
                  Redact(result.error, settings.address.password);
        kind = "cached";
        ++cachedAnswers;
    } else if (result.outcome == LookupResult::NotFound && settings.notFound.Render(value, text, missing) &&
               text.size() <= settings.maxTextBytes) {
        outcome = result.error.empty() ? "not found" : "not found: " + result.error;
        kind = "not-found";
        if (cache)
            cache->Erase(CacheKey(job.key));  // never a last-known price for a code the database does not know
    } else {
        kind = "error";
        if (result.outcome == LookupResult::Failed)
            outcome = "error: " + Redact(result.error, settings.address.password);
        else if (!missing.empty())
            outcome = "error: the query returns no column " + missing;
        else
            outcome = "error: its text would be " + std::to_string(text.size()) + " bytes, more than --max-text " +
                      std::to_string(settings.maxTextBytes);
        // Drops what a failed or overlong rendering left behind; the outcome above needed its size
        // first.
        text.clear();
        settings.error.Render(value, text, missing);
    }
    // Delivered before logging and observing, so neither delays the device's answer.
    deliver(job.generation, DataFor(job.key.device, text));
    char took[32];
    std::snprintf(took, sizeof took, ", %.2f ms",
                  std::chrono::duration<double, std::milli>(Clock::now() - job.came).count());
    log(LogLevel::Info, "lookup " + Readable(job.key.code) + " from " + job.key.device + " (" + job.key.type + "): " + outcome + took);
    // Called on the worker without the lock; a slow observer holds up this worker's next lookups.
    if (observe) {
        LookupRecord record;
        record.atMs = now;
        // The record takes the key's raw values, not the ones InText changed for display.
        record.device = job.key.device;
        record.name = job.key.name;
        record.model = job.key.type;
        record.code = job.key.code;
        // The short word goes to the record; the longer outcome, with its reason, is for the log
        // alone.
        record.outcome = kind;
        record.shown = text;
        record.ms = std::chrono::duration<double, std::milli>(Clock::now() - job.came).count();
        record.fromFallback = fromFallback;
        record.store = settings.store;
        observe(record);
    }
}
