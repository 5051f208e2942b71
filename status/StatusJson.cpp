/*
 * Builds the status document as one JSON text. StatusJson opens the outer object and hands the
 * same Json writer to one function after another, and each appends its own keys and closes every
 * bracket it opened. The sources are asked at the time of the call, while the counts and the
 * current time come from the sampler's reading passed in. The writer places commas itself but
 * doesn't check nesting, so the order of Key, value, Open and Close calls must already form valid
 * JSON. Every string value goes through AppendJsonString.
 */
#include "StatusJson.h"

#include "base/Utf8.h"

#include "links/PriceDatabase.h"
#include "links/ShopHours.h"
#include "links/DatabaseLink.h"
#include "links/DeviceSide.h"

#include <algorithm>
#include <map>
#include <cmath>
#include <cstdio>

namespace {

void AppendEscape(std::string& out, unsigned point)
{
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04x", point);
    out += escape;
}

// A JSON writer that appends to text. In an object each value follows a Key; in an array values
// stand alone. The calls return the writer itself, so that a key and its value can be chained.
class Json {
public:
    std::string text;

    Json& Key(const char* key)
    {
        Comma();
        text += '"';
        // The key is written without escaping, so it must be plain text that needs none, like the
        // literals used here.
        text += key;
        text += "\":";
        // The value that follows belongs to this key, so it must not get a comma before it.
        fresh = true;
        return *this;
    }
    Json& String(const std::string& value)
    {
        Comma();
        AppendJsonString(text, value);
        return *this;
    }
    Json& Number(int64_t value)
    {
        Comma();
        text += std::to_string(value);
        return *this;
    }
    Json& Unsigned(uint64_t value)
    {
        Comma();
        text += std::to_string(value);
        return *this;
    }
    // Milliseconds to 0.01 ms; null when negative (none).
    Json& Millis(double value)
    {
        Comma();
        // JSON has no NaN or infinity, so these become null like the negative 'none'. 12.3 is
        // written as 12.30.
        if (value < 0 || !std::isfinite(value)) {
            text += "null";
        } else {
            char number[32];
            std::snprintf(number, sizeof number, "%.2f", value);
            text += number;
        }
        return *this;
    }
    Json& Bool(bool value)
    {
        Comma();
        text += value ? "true" : "false";
        return *this;
    }
    Json& Open(char bracket)
    {
        Comma();
        text += bracket;
        fresh = true;
        return *this;
    }
    Json& Close(char bracket)
    {
        text += bracket;
        // Whatever comes next is a sibling of the closed object or array and needs a comma, even
        // when the closed one was empty.
        fresh = false;
        return *this;
    }

private:
    // Runs before each key, value and opening bracket. Open('{'), Key a, Number 1, Key b, Number
    // 2, Close('}') gives {"a":1,"b":2}: fresh is true after the bracket and after each key, and
    // false after the 1, so the only comma falls before b.
    void Comma()
    {
        if (!fresh)
            text += ',';
        fresh = false;
    }
    // True when the next item needs no comma: at the very start, after an opening bracket and
    // after a key.
    bool fresh = true;
};

// What a span counted; its start is the caller's.
void Counts(Json& json, const SpanFigures& span)
{
    json.Key("scans").Unsigned(span.grew.scans);
    json.Key("answered").Unsigned(span.grew.answered);
    json.Key("offline").Unsigned(span.grew.offline);
    json.Key("answer_timeouts").Unsigned(span.grew.answerTimeouts);
    json.Key("answer_ms_median").Millis(span.answerMedianMs);
    json.Key("answer_ms_p99").Millis(span.answer99Ms);
}

}  // namespace

void AppendJsonString(std::string& out, const std::string& bytes)
{
    out += '"';
    for (size_t at = 0; at < bytes.size();) {
        // Unsigned, because a plain char may be negative from 0x80 up and would then fail the
        // range tests.
        const unsigned char c = static_cast<unsigned char>(bytes[at]);
        if (c >= 0x80) {
            const size_t length = Utf8Length(bytes, at);
            if (length == 0) {
                AppendEscape(out, c);  // Latin-1
                ++at;
                continue;
            }
            // U+2028 and U+2029 end a line in older JavaScript.
            if (length == 3 && c == 0xe2 && static_cast<unsigned char>(bytes[at + 1]) == 0x80 &&
                (static_cast<unsigned char>(bytes[at + 2]) & 0xfe) == 0xa8)
                AppendEscape(out, 0x2028u + (static_cast<unsigned char>(bytes[at + 2]) & 1u));
            else
                out.append(bytes, at, length);
            // Steps over the whole sequence, so its later bytes aren't taken for Latin-1.
            at += length;
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '<':
        case '>':
        case '&':
            AppendEscape(out, c);
            break;
        default:
            if (c < 0x20 || c == 0x7f)
                AppendEscape(out, c);
            else
                out += static_cast<char>(c);
        }
        ++at;
    }
    out += '"';
}

namespace {

// "kestrel": the version, the start and the page's refresh.
void KestrelPart(Json& json, const StatusSources& sources, const StatusSampler::Reading& reading)
{
    json.Key("kestrel").Open('{');
    json.Key("version").String(KESTREL_VERSION);
    json.Key("started_at").Number(sources.startedAt);
    json.Key("now").Number(reading.now);
    json.Key("refresh_seconds").Number(sources.refreshSeconds);
    json.Close('}');

}

// "database": the database application's connection.
void DatabasePart(Json& json, const StatusSources& sources)
{
    // Asked once, so that the connected flag and the choice of time below it agree.
    const bool connected = sources.database->IsConnected();
    json.Key("database").Open('{');
    json.Key("connected").Bool(connected);
    // One key with two meanings: when the connection was made, or, while there is none, since when
    // it has been gone.
    json.Key("since").Number(connected ? sources.database->ConnectedSince() : sources.database->GoneSince());
    json.Key("connections").Unsigned(sources.database->GetConnectionNumber());
    json.Close('}');

}

void ConsolePart(Json& json, const StatusSources& sources)
{
    // Who holds the console (one client at a time), and since when: what a
    // second one, kept waiting, may ask.
    std::string consoleClient;
    int64_t consoleSince = 0;
    // Without a console function the whole key is left out, which differs from a console that
    // nobody holds.
    if (sources.console) {
        json.Key("console").Open('{');
        // The call fills consoleClient and consoleSince; when it returns false, neither is used
        // and the output says an empty client and 0.
        const bool held = sources.console(consoleClient, consoleSince);
        json.Key("held").Bool(held);
        json.Key("client").String(held ? consoleClient : std::string());
        json.Key("since").Number(held ? consoleSince : 0);
        json.Close('}');
    }

}

void ShopPart(Json& json, const StatusSources& sources)
{
    // The opening hours, when "[Shop] Hours" sets them.
    const bool hoursSet = sources.shop && sources.shop->Configured();
    json.Key("shop").Open('{');
    json.Key("hours_set").Bool(hoursSet);
    json.Key("hours").String(hoursSet ? sources.shop->Text() : std::string());
    // Without a shop it is always open; otherwise the shop is asked even when no hours are set.
    json.Key("open").Bool(!sources.shop || sources.shop->OpenNow());
    json.Close('}');

}

void PriceDatabasePart(Json& json, const StatusSources& sources)
{
    // What the bridge says of the price database behind it, while it is watched.
    const PriceDatabaseReport report = sources.priceDatabase ? sources.priceDatabase->Latest() : PriceDatabaseReport();
    json.Key("price_database").Open('{');
    json.Key("watched").Bool(report.watched);
    // When the database isn't watched, the object holds the watched flag alone, so a reader must
    // test that before looking for the other keys.
    if (report.watched) {
        json.Key("known").Bool(report.known);
        json.Key("reason").String(report.reason);
        json.Key("read_at").Number(report.readAt);
        json.Key("up").Bool(report.up);
        json.Key("engine").String(report.engine);
        json.Key("address").String(report.address);
        json.Key("down_since").Number(report.up ? 0 : report.downSince);
        json.Key("answering").String(report.answering);
        for (const auto& span : {std::make_pair("today", &report.today), std::make_pair("last_hour", &report.lastHour)}) {
            json.Key(span.first).Open('{');
            json.Key("found").Unsigned(span.second->found);
            json.Key("not_found").Unsigned(span.second->notFound);
            json.Key("error").Unsigned(span.second->error);
            json.Key("cached").Unsigned(span.second->cached);
            json.Key("fallback").Unsigned(span.second->fallback);
            json.Close('}');
        }
    }
    json.Close('}');

}

// "groups", "devices" and "missing".
void DevicesPart(Json& json, const StatusSources& sources)
{
    std::vector<DeviceSide::DeviceInfo> devices = sources.devices->ListDevices();
    // Named ones first, by name; then the others by ID.
    std::stable_sort(devices.begin(), devices.end(), [](const DeviceSide::DeviceInfo& a, const DeviceSide::DeviceInfo& b) {
        // Exactly one name is empty here, and the device that has one goes first. Devices with
        // equal names, which includes all unnamed ones, fall through to the order by ID.
        if (a.name.empty() != b.name.empty())
            return !a.name.empty();
        return a.name != b.name ? a.name < b.name : a.id < b.id;
    });
    // The named devices' groups ("[Groups]"), and each group's connected and missing.
    const std::vector<DeviceSide::NamedStatus> namedDevices = sources.devices->ListNamed();
    // Points into namedDevices rather than copying the lists, so that vector must stay unchanged
    // and alive while groupList is in use.
    std::map<std::string, const std::vector<std::string>*> groupsOf;
    // For each group, the connected count first and the missing count second. The map also puts
    // the groups out in order of name.
    std::map<std::string, std::pair<size_t, size_t>> groups;
    for (const auto& named : namedDevices) {
        groupsOf[named.name] = &named.groups;
        // A device counts once for each group it lists: one that is up and in groups A and B adds
        // 1 to the connected count of both. A group's first use starts it at 0 and 0.
        for (const std::string& group : named.groups)
            ++(named.up ? groups[group].first : groups[group].second);
    }
    const auto groupList = [&](const std::string& name) {
        json.Key("groups").Open('[');
        // An unknown name gives an empty array, so the key is there for every device.
        const auto found = groupsOf.find(name);
        if (found != groupsOf.end())
            for (const std::string& group : *found->second)
                json.String(group);
        json.Close(']');
    };
    json.Key("groups").Open('[');
    for (const auto& group : groups) {
        json.Open('{');
        json.Key("name").String(group.first);
        json.Key("connected").Unsigned(group.second.first);
        json.Key("missing").Unsigned(group.second.second);
        json.Close('}');
    }
    json.Close(']');

    json.Key("devices").Open('[');
    for (const auto& device : devices) {
        json.Open('{');
        json.Key("id").String(device.id);
        json.Key("name").String(device.name);
        json.Key("location").String(device.location);
        groupList(device.name);
        json.Key("model").String(device.type);
        json.Key("connected_since").Number(device.connectedAt);
        json.Key("scans").Unsigned(device.scans);
        json.Key("last_scan").Number(device.lastScanAt);
        json.Close('}');
    }
    json.Close(']');

    json.Key("missing").Open('[');
    // Goes through the configured names and not the connected devices, since a missing device has
    // no connection to be listed by.
    for (const auto& named : namedDevices) {
        if (named.up)
            continue;
        json.Open('{');
        json.Key("name").String(named.name);
        json.Key("address").String(named.address);
        json.Key("location").String(named.location);
        groupList(named.name);
        json.Key("since").Number(named.missingSince);
        json.Key("last_scan").Number(named.lastScanAt);
        json.Close('}');
    }
    json.Close(']');

}

// "today", "last_hour" and the last hour's "minutes".
void FiguresPart(Json& json, const StatusSampler::Reading& reading)
{
    for (const auto& span : {std::make_pair("today", &reading.today), std::make_pair("last_hour", &reading.lastHour)}) {
        json.Key(span.first).Open('{');
        // A span in which kestrel wasn't running gets 0 here, though its counts are still written.
        json.Key("since").Number(span.second->running ? span.second->start : 0);
        Counts(json, *span.second);
        json.Close('}');
    }

    json.Key("minutes").Open('[');
    // Minutes without kestrel are kept, marked by running, so the series has no gaps and every
    // entry has the same keys.
    for (const SpanFigures& minute : reading.minutes) {
        json.Open('{');
        json.Key("start").Number(minute.start);
        json.Key("running").Bool(minute.running);
        Counts(json, minute);
        json.Close('}');
    }
    json.Close(']');
}

}  // namespace

std::string StatusJson(const StatusSources& sources, const StatusSampler::Reading& reading)
{
    // The parts below run between the outer Open and Close, and their order is the order of the
    // keys in the output.
    Json json;
    json.Open('{');
    KestrelPart(json, sources, reading);
    DatabasePart(json, sources);
    ConsolePart(json, sources);
    ShopPart(json, sources);
    PriceDatabasePart(json, sources);
    DevicesPart(json, sources);
    FiguresPart(json, reading);
    json.Close('}');
    json.text += '\n';
    return json.text;
}
