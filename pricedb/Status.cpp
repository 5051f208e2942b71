#include "pricedb/Status.h"
#include "base/Mutex.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

int64_t LocalDay(int64_t ms)
{
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

void Add(LookupTally::Counts& to, const LookupTally::Counts& from)
{
    to.found += from.found;
    to.notFound += from.notFound;
    to.error += from.error;
    to.cached += from.cached;
    to.fallback += from.fallback;
}

void AppendCounts(std::string& out, const LookupTally::Counts& counts)
{
    char text[256];
    std::snprintf(text, sizeof text,
                  "{\"found\":%llu,\"not_found\":%llu,\"error\":%llu,\"cached\":%llu,\"fallback\":%llu,\"total\":%llu}",
                  static_cast<unsigned long long>(counts.found), static_cast<unsigned long long>(counts.notFound),
                  static_cast<unsigned long long>(counts.error), static_cast<unsigned long long>(counts.cached),
                  static_cast<unsigned long long>(counts.fallback), static_cast<unsigned long long>(counts.Total()));
    out += text;
}

void AppendMs(std::string& out, double ms)
{
    if (ms < 0) {
        out += "null";
        return;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", ms);
    out += text;
}

}  // namespace

void AppendJson(std::string& out, const std::string& text)
{
    out += '"';
    for (const char byte : text) {
        const unsigned char c = static_cast<unsigned char>(byte);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += byte;
        } else if (c < 0x20 || c >= 0x7f || c == '<' || c == '>' || c == '&') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += byte;
        }
    }
    out += '"';
}

void LookupTally::Roll(int64_t nowMs)
{
    const int64_t day = LocalDay(nowMs);
    if (day != todayKey) {
        today = Counts();
        todayKey = day;
    }
    while (!times.empty() && times.front().first <= nowMs - 3600 * 1000)
        times.pop_front();
}

void LookupTally::Count(const LookupRecord& record, bool fromFallback)
{
    MutexLock hold(lock);
    const int64_t at = record.atMs;
    Roll(at);
    const int64_t minute = at / 60000;
    Counts& slot = perMinute[static_cast<size_t>(minute % minutes)];
    if (minuteOf[static_cast<size_t>(minute % minutes)] != minute) {
        slot = Counts();
        minuteOf[static_cast<size_t>(minute % minutes)] = minute;
    }
    Counts one;
    if (record.outcome == "found")
        one.found = 1;
    else if (record.outcome == "not-found")
        one.notFound = 1;
    else if (record.outcome == "cached")
        one.cached = 1;
    else
        one.error = 1;
    one.fallback = fromFallback ? 1 : 0;
    Add(slot, one);
    Add(today, one);
    Add(sinceStart, one);
    times.emplace_back(at, record.ms);
    if (times.size() > mostTimes)
        times.pop_front();
}

void LookupTally::AddToToday(const Counts& counts, int64_t nowMs)
{
    MutexLock hold(lock);
    Roll(nowMs);
    Add(today, counts);
}

LookupTally::Counts LookupTally::TodayLocked(int64_t nowMs)
{
    Roll(nowMs);
    return today;
}

LookupTally::Counts LookupTally::LastHourLocked(int64_t nowMs)
{
    const int64_t minute = nowMs / 60000;
    Counts sum;
    for (int i = 0; i < minutes; ++i)
        if (minuteOf[static_cast<size_t>(i)] > minute - minutes && minuteOf[static_cast<size_t>(i)] <= minute)
            Add(sum, perMinute[static_cast<size_t>(i)]);
    return sum;
}

double LookupTally::AnswerMsLocked(double q, int64_t nowMs)
{
    Roll(nowMs);
    if (times.empty())
        return -1;
    std::vector<double> sorted;
    sorted.reserve(times.size());
    for (const auto& time : times)
        sorted.push_back(time.second);
    const size_t at = std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())));
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(at), sorted.end());
    return sorted[at];
}

LookupTally::Counts LookupTally::Today(int64_t nowMs)
{
    MutexLock hold(lock);
    return TodayLocked(nowMs);
}

LookupTally::Counts LookupTally::LastHour(int64_t nowMs)
{
    MutexLock hold(lock);
    return LastHourLocked(nowMs);
}

double LookupTally::AnswerMs(double q, int64_t nowMs)
{
    MutexLock hold(lock);
    return AnswerMsLocked(q, nowMs);
}

std::string LookupTally::Json(const BridgeState& state, int64_t nowMs)
{
    MutexLock hold(lock);
    std::string out = "{\"price_database\":{\"engine\":";
    AppendJson(out, state.engine);
    out += ",\"address\":";
    AppendJson(out, state.address);
    out += state.up ? ",\"up\":true" : ",\"up\":false";
    out += ",\"down_since\":" + std::to_string(state.up ? 0 : state.downSinceMs / 1000);
    out += ",\"answering\":";
    if (state.up)
        out += "null";
    else
        AppendJson(out, state.answering);
    out += "},\"kestrel_connected\":";
    out += state.kestrelConnected ? "true" : "false";
    out += ",\"lookups\":{\"today\":";
    AppendCounts(out, TodayLocked(nowMs));
    out += ",\"last_hour\":";
    AppendCounts(out, LastHourLocked(nowMs));
    out += ",\"since_start\":";
    AppendCounts(out, sinceStart);
    out += "},\"answer_ms\":{\"median\":";
    AppendMs(out, AnswerMsLocked(0.5, nowMs));
    out += ",\"p99\":";
    AppendMs(out, AnswerMsLocked(0.99, nowMs));
    out += "},\"time\":" + std::to_string(nowMs / 1000) + "}\n";
    return out;
}
