/*
 * Polls the bridge's HTTP status from one background thread and keeps the newest result for other
 * threads to copy. SetUrl stores the address under the lock and raises urlNumber; Run copies both,
 * unlocks for the slow file and network work, then locks again and passes the report to Take only
 * if the number still matches. Take compares it with the last successful reading to decide what to
 * log, then publishes it in latest. Only a parsed answer marks a report known; every earlier
 * failure leaves its cause in reason.
 */
#include "db/BridgeWatch.h"
#include "base/Mutex.h"

#include "base/RegularFile.h"
#include "base/Span.h"

#include "base/Log.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <fstream>
#include <sys/stat.h>

namespace {

std::string ClockTime(int64_t seconds)
{
    const std::time_t when = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&when, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

// A missing, negative or fractional count reads as 0, because the parser marks only non-negative
// integers as unsigned.
uint64_t Count(const nlohmann::json& counts, const char* name)
{
    const auto at = counts.find(name);
    return at != counts.end() && at->is_number_unsigned() ? at->get<uint64_t>() : 0;
}

LookupOutcomes Outcomes(const nlohmann::json& from, const char* span)
{
    LookupOutcomes outcomes;
    const auto at = from.find(span);
    if (at == from.end() || !at->is_object())
        return outcomes;
    outcomes.found = Count(*at, "found");
    outcomes.notFound = Count(*at, "not_found");
    outcomes.error = Count(*at, "error");
    outcomes.cached = Count(*at, "cached");
    outcomes.fallback = Count(*at, "fallback");
    return outcomes;
}

// -1 stands for a missing or non-numeric time, so a real 0 ms stays distinct from no value.
double Ms(const nlohmann::json& from, const char* name)
{
    const auto at = from.find(name);
    return at != from.end() && at->is_number() ? at->get<double>() : -1;
}

std::string TextOf(const nlohmann::json& from, const char* name)
{
    const auto at = from.find(name);
    return at != from.end() && at->is_string() ? at->get<std::string>() : std::string();
}

}  // namespace

bool ParsePriceDatabaseStatus(const std::string& json, PriceDatabaseReport& report, std::string& why)
{
    // With exceptions turned off, malformed text gives a discarded value, which the next test
    // catches.
    const nlohmann::json status = nlohmann::json::parse(json, nullptr, false);
    if (status.is_discarded() || !status.is_object()) {
        why = "its answer is not JSON";
        return false;
    }
    const auto database = status.find("price_database");
    // The key is tested before it is indexed: operator[] on a const object must not be given an
    // absent key.
    if (database == status.end() || !database->is_object() || !database->contains("up") ||
        !(*database)["up"].is_boolean()) {
        why = "its answer says nothing of the price database";
        return false;
    }
    // The report is first touched here, so a refused answer leaves it as the caller filled it. All
    // that follows is optional: a missing part does not fail the reading.
    report.known = true;
    report.up = (*database)["up"].get<bool>();
    report.engine = TextOf(*database, "engine");
    report.address = TextOf(*database, "address");
    const auto since = database->find("down_since");
    report.downSince = !report.up && since != database->end() && since->is_number_integer() ? since->get<int64_t>() : 0;
    // Only a time that can be true is shown: after 2020 and not in the future (a day's leeway for clocks).
    const int64_t now = static_cast<int64_t>(time(nullptr));
    if (report.downSince < 1577836800 || report.downSince > now + 86400)
        report.downSince = 0;
    report.answering = report.up ? std::string() : TextOf(*database, "answering");
    const auto lookups = status.find("lookups");
    if (lookups != status.end() && lookups->is_object()) {
        report.today = Outcomes(*lookups, "today");
        report.lastHour = Outcomes(*lookups, "last_hour");
        report.sinceStart = Outcomes(*lookups, "since_start");
    }
    const auto times = status.find("answer_ms");
    if (times != status.end() && times->is_object()) {
        report.answerMedianMs = Ms(*times, "median");
        report.answer99Ms = Ms(*times, "p99");
    }
    return true;
}

namespace {

// The first line of a password file, USER:PASSWORD; a file that others can
// read is not used.
bool ReadLogin(const std::string& path, std::string& login, std::string& why)
{
    struct stat info {};
    std::string bytes, problem;
    // When stat itself fails, problem is still empty and the message ends after the path.
    if (stat(path.c_str(), &info) != 0 || !ReadRegularFile(path, 4096, bytes, problem)) {
        why = "cannot read [DBServer] BridgeStatusPasswordFile " + path + (problem.empty() ? "" : ": " + problem);
        return false;
    }
    // Only the read bit for others counts: mode 0644 is refused, 0640 passes.
    if (info.st_mode & S_IROTH) {
        why = "[DBServer] BridgeStatusPasswordFile " + path + " can be read by anyone: not used (chmod 600 it)";
        return false;
    }
    // Without a newline, find gives npos and the whole text is taken; "user:pw\r\n" becomes
    // "user:pw".
    login = bytes.substr(0, bytes.find('\n'));
    if (!login.empty() && login.back() == '\r')
        login.pop_back();
    if (login.find(':') == std::string::npos) {
        login.clear();
        why = "[DBServer] BridgeStatusPasswordFile " + path + " does not begin with USER:PASSWORD";
        return false;
    }
    return true;
}

}  // namespace

BridgeWatch::~BridgeWatch() { Stop(); }

void BridgeWatch::SetUrl(const std::string& text, const std::string& ca, const std::string& password)
{
    HttpUrl parsed;
    std::string why;
    const bool usable = !text.empty() && ParseHttpUrl(text, parsed, why);
    if (!text.empty() && !usable)
        LogWarning("[DBServer] BridgeStatusURL %s is not an http:// or https://HOST:PORT/PATH address (%s); the bridge's state "
                   "is not read", text.c_str(), why.c_str());
    {
        MutexLock hold(lock);
        // Setting the same values again keeps the history and the reading rhythm, so a known state
        // is not logged a second time.
        if (usable == hasUrl && text == urlText && ca == caFile && password == passwordFile)
            return;
        hasUrl = usable;
        caFile = ca;
        passwordFile = password;
        url = parsed;
        urlText = usable ? text : std::string();
        // Makes Run drop a reading still under way and cuts short its wait between readings.
        ++urlNumber;
        latest = PriceDatabaseReport();
        // Without this, the first reading of the new address would be compared with the old
        // bridge's state.
        lastKnown = PriceDatabaseReport();
        unknownSince = 0;
        unknownTold = false;
        latest.watched = usable;
        latest.reason = "not read yet";
    }
    wake.notify_all();
    // One thread serves all later URLs too; it sleeps while there is none.
    if (usable && !thread.joinable())
        thread = std::thread([this] { Run(); });
}

void BridgeWatch::Stop()
{
    {
        MutexLock hold(lock);
        stopping = true;
    }
    wake.notify_all();
    // The lock must be free by now, since Run needs it to see stopping. The join may last as long
    // as a reading in progress; a second call finds nothing to join.
    if (thread.joinable())
        thread.join();
}

PriceDatabaseReport BridgeWatch::Latest() const
{
    MutexLock hold(lock);
    return latest;
}

void BridgeWatch::Run()
{
    ThreadLogTarget logTarget;
    MutexLock hold(lock);
    while (!stopping) {
        if (!hasUrl) {
            wake.wait(hold.Native(), [&]() REQUIRES(lock) { return stopping || hasUrl; });
            continue;
        }
        // Copies, because SetUrl may change the members once the lock is released.
        const HttpUrl reading = url;
        const uint64_t number = urlNumber;
        HttpCredentials credentials;
        credentials.caFile = caFile;
        const std::string passwords = passwordFile;
        hold.Unlock();
        PriceDatabaseReport report;
        report.watched = true;
        report.readAt = static_cast<int64_t>(time(nullptr));
        int status = 0;
        std::string body, why;
        // The first step that fails ends the chain and gives the reason; with an unusable password
        // file no request is sent.
        if (!passwords.empty() && !ReadLogin(passwords, credentials.userPassword, why))
            report.reason = why;
        else if (!HttpGet(reading, timeoutMs, status, body, why, 1 << 20, credentials))
            report.reason = why;
        else if (status != 200)
            report.reason = "it answers HTTP status " + std::to_string(status);
        else if (!ParsePriceDatabaseStatus(body, report, why))
            report.reason = why;
        hold.Lock();
        if (number == urlNumber && !stopping)
            Take(report);
        // The pause starts after the reading, so a cycle lasts everyMs plus the reading's own
        // time. A URL set during the request is noticed at once, although its notify came before
        // this wait.
        wake.wait_for(hold.Native(), std::chrono::milliseconds(everyMs), [&]() REQUIRES(lock) { return stopping || urlNumber != number; });
    }
}

void BridgeWatch::Take(PriceDatabaseReport report)
{
    if (!report.known) {
        // Said once it has lasted: at a start the bridge may come up a little after kestrel.
        if (unknownSince == 0)
            unknownSince = report.readAt;
        // With failures from second 100 on, the warning comes at the first reading at 110 or
        // later, and once only.
        if (!unknownTold && report.readAt - unknownSince >= unknownGraceSeconds) {
            LogWarning("price database: unknown, the bridge's status at %s cannot be read: %s", urlText.c_str(),
                       report.reason.c_str());
            unknownTold = true;
        }
        latest = report;
        return;
    }
    // Copied before lastKnown is overwritten below. Failed readings don't touch lastKnown, so
    // down, unknown, up still logs the return.
    const PriceDatabaseReport was = lastKnown;  // the reading before this one that was read
    const bool wasKnown = was.readAt != 0;
    unknownSince = 0;
    unknownTold = false;
    lastKnown = report;
    if (!report.up) {
        // Repeated readings of one outage stay silent; a different downSince counts as a new
        // outage that began between two readings.
        if (!wasKnown || was.up || was.downSince != report.downSince)
            LogWarning("price database: %s (the bridge at %s says so)",
                       PriceDatabaseWords(report, ClockTime(report.downSince)).c_str(), urlText.c_str());
    } else if (wasKnown && !was.up) {
        // Down since 1000 and read as up at 1090 gives 90 seconds; an unknown start gives 0.
        const int64_t away = was.downSince > 0 ? report.readAt - was.downSince : 0;
        LogStatus("price database: up again after %s (%s %s)", SpanText(away).c_str(), report.engine.c_str(),
                  report.address.c_str());
    } else if (!wasKnown) {
        LogStatus("price database: %s (the bridge at %s says so)", PriceDatabaseWords(report, "").c_str(),
                  urlText.c_str());
    }
    latest = report;
}
