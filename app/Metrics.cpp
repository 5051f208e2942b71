/*
 * Builds kestrel's Prometheus figures afresh for each scrape and serves them on one HTTP listener,
 * together with the status page. A request for /metrics runs Figures::Collect, which reads the
 * objects named in MetricsSources and returns a list of metric families for the text serializer;
 * other paths go to the status page. Start wires both to the endpoint and hands out an object only
 * once the endpoint listens, so the reload calls can rely on it. The sources are borrowed and
 * shared with the running program, so they have to live until the destructor has stopped the
 * endpoint.
 */
#include "app/Metrics.h"

#include "base/Counters.h"
#include "base/Utf8.h"
#include "device/Device.h"
#include "links/DatabaseLink.h"
#include "links/DeviceSide.h"
#include "links/PriceDatabase.h"
#include "links/ShopHours.h"
#include "status/StatusPage.h"
#include "net/AllowList.h"
#include "web/HttpEndpoint.h"

#include <prometheus/text_serializer.h>

#include <map>

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Makes a family without series; callers add one metric per label set. The type given here decides
// which field of each metric the serializer prints, so the metrics added later must be made with
// the same type.
MetricFamily Family(const char* name, const char* help, MetricType type)
{
    MetricFamily family;
    family.name = name;
    family.help = help;
    family.type = type;
    return family;
}

// Makes one sample. Anything but a Counter goes into the gauge field, so a histogram can't be
// built here and AnswerTimes fills its own. Values are doubles: a count is exact up to 2^53
// (9,007,199,254,740,992) and rounded above that. Without labels the sample is the family's single
// plain series.
ClientMetric Value(double value, MetricType type, std::vector<ClientMetric::Label> labels = {})
{
    ClientMetric metric;
    metric.label = std::move(labels);
    if (type == MetricType::Counter)
        metric.counter.value = value;
    else
        metric.gauge.value = value;
    return metric;
}

// For a figure with a single unlabelled series. Passing one type to both helpers keeps the family
// and its sample from disagreeing.
MetricFamily One(const char* name, const char* help, MetricType type, double value)
{
    MetricFamily family = Family(name, help, type);
    family.metric.push_back(Value(value, type));
    return family;
}

}  // namespace

// What a scrape reads, made at the moment of the scrape.
class RK_Metrics::Figures : public prometheus::Collectable {
public:
    explicit Figures(const MetricsSources& sources_) : sources(sources_) {}

    // Runs on the listener's threads, possibly several at once. It needs no lock of its own
    // because the list is local and the sources member is const; the objects behind the pointers
    // have to bear concurrent reads. The figures are read one after another, so a scan arriving
    // midway can show in one family and not in another.
    std::vector<MetricFamily> Collect() const override
    {
        const RK_Counters& counters = *sources.counters;
        std::vector<MetricFamily> families;
        families.push_back(Devices());
        Named(families);
        MetricFamily build = Family("kestrel_build_info", "The version of kestrel that runs: always 1.", MetricType::Gauge);
        // A sample's value can only be a number, so the version travels as a label on a constant
        // 1.
        build.metric.push_back(Value(1, MetricType::Gauge, {{"version", KESTREL_VERSION}}));
        families.push_back(build);
        MetricFamily runbooks = Family("kestrel_runbooks_info",
                                       "Always 1: url is where a browser reaches this listener's /runbooks (the shipped "
                                       "alerts' runbook_url).",
                                       MetricType::Gauge);
        runbooks.metric.push_back(Value(1, MetricType::Gauge, {{"url", sources.runbooks}}));
        families.push_back(runbooks);
        Counts(counters, families);
        families.push_back(AnswerTimes(counters.answerTimes));
        families.push_back(Refusals());
        PriceDatabaseFigures(families);
        // The || binds tighter than the ?:, so this reads (no shop, or shop open) ? 1 : 0. A null
        // shop gives 1 and is never dereferenced.
        families.push_back(One("kestrel_shop_open",
                               "1 while the shop is open by [Shop] Hours (always, without them); the shipped alerts on "
                               "missing devices and offline answers wait while it is 0.",
                               MetricType::Gauge, !sources.shop || sources.shop->OpenNow() ? 1 : 0));
        return families;
    }

private:
    // Connected devices per model: every model kestrel knows, at 0 when none
    // is connected (a series that vanishes cannot be told from a scrape that failed).
    MetricFamily Devices() const
    {
        // The zeros go in before the counting, since they assign and would wipe counts made
        // earlier. The map merges a configured model that has a built-in name into one series.
        // With two connected devices of a configured model, its entry goes from 0 to 2; a type
        // that is in neither list gets its entry from the ++, starting at 0.
        MetricFamily devices = Family("kestrel_devices", "Connected devices per model.", MetricType::Gauge);
        std::map<std::string, size_t> perType;
        for (const int type : {DEVICE_NONE, DEVICE_UNKNOWN, DEVICE_VX310, DEVICE_RT8, DEVICE_TERMINAL})
            perType[RK_Device::TypeName(type)] = 0;
        for (const std::string& model : sources.models)
            perType[model] = 0;
        for (const auto& device : sources.devices->ListDevices())
            ++perType[device.type];
        for (const auto& type : perType)
            devices.metric.push_back(Value(static_cast<double>(type.second), MetricType::Gauge, {{"type", type.first}}));
        return devices;
    }

    // Each device named in "[Devices]" (bounded by that list, never by who
    // connects): whether it is connected, and when it last scanned.
    void Named(std::vector<MetricFamily>& families) const
    {
        // One reading of the list feeds all four families, so they agree on which devices exist.
        // They share the name label, which lets a query join a device's state to its location or
        // group.
        const std::vector<DeviceSide::NamedStatus> named = sources.devices->ListNamed();
        if (named.empty())
            return;
        MetricFamily up = Family("kestrel_device_up", "1 while the named device is connected, 0 while it is missing.",
                                 MetricType::Gauge);
        MetricFamily scanned = Family("kestrel_device_last_scan_timestamp_seconds",
                                      "When the named device last scanned (seconds since the epoch; 0: not since the start).",
                                      MetricType::Gauge);
        MetricFamily info = Family("kestrel_device_info",
                                   "1 for each named device, with its location and configured address (for alerts "
                                   "and dashboards to show where it is).",
                                   MetricType::Gauge);
        MetricFamily grouped = Family("kestrel_device_group",
                                      "1 for each named device and each [Groups] group it is in (to sum by group).",
                                      MetricType::Gauge);
        for (const auto& device : named) {
            up.metric.push_back(Value(device.up ? 1 : 0, MetricType::Gauge, {{"name", device.name}}));
            scanned.metric.push_back(
                Value(static_cast<double>(device.lastScanAt), MetricType::Gauge, {{"name", device.name}}));
            // The location is converted because the text format is UTF-8.
            info.metric.push_back(Value(1, MetricType::Gauge,
                                        {{"name", device.name},
                                         {"location", AsUtf8(device.location)},
                                         {"address", device.address}}));
            // A device in two groups gives two series and counts in both sums; one in no group
            // gives none here but still appears in the other three families.
            for (const std::string& group : device.groups)
                grouped.metric.push_back(Value(1, MetricType::Gauge, {{"name", device.name}, {"group", group}}));
        }
        families.push_back(up);
        families.push_back(scanned);
        families.push_back(info);
        // An empty family would still print its HELP and TYPE lines, so it is left out when no
        // named device has a group.
        if (!grouped.metric.empty())
            families.push_back(grouped);
    }

    // The counters and the database link's state.
    void Counts(const RK_Counters& counters, std::vector<MetricFamily>& families) const
    {
        families.push_back(One("kestrel_scans_total", "Code lines received from devices.", MetricType::Counter,
                               static_cast<double>(counters.scans.load())));
        families.push_back(One("kestrel_requests_total", "Requests written to the database application.",
                               MetricType::Counter, static_cast<double>(counters.requests.load())));
        families.push_back(One("kestrel_offline_answers_total", "Offline texts shown on devices.", MetricType::Counter,
                               static_cast<double>(counters.offline.load())));
        families.push_back(One("kestrel_invalid_codes_total",
                               "Codes refused because they hold a tag character or a NUL byte.", MetricType::Counter,
                               static_cast<double>(counters.invalidCodes.load())));
        families.push_back(One("kestrel_scans_dropped_total",
                               "Codes dropped because their device had MaxPendingScans requests unanswered.",
                               MetricType::Counter, static_cast<double>(counters.droppedScans.load())));
        families.push_back(One("kestrel_database_connected", "1 while a database application is connected.",
                               MetricType::Gauge, sources.database->IsConnected() ? 1 : 0));
        MetricFamily messages = Family("kestrel_database_messages_total",
                                       "Messages from the database application, by kind.", MetricType::Counter);
        // Pointers, because atomics can't be copied into the table; each is loaded only when its
        // sample is made.
        const std::pair<const char*, const std::atomic<uint64_t>*> kinds[] = {
            {"data", &counters.dataMessages}, {"broadcast", &counters.broadcastMessages}, {"text", &counters.textMessages}};
        for (const auto& kind : kinds)
            messages.metric.push_back(
                Value(static_cast<double>(kind.second->load()), MetricType::Counter, {{"kind", kind.first}}));
        families.push_back(messages);
        families.push_back(One("kestrel_answer_timeouts_total",
                               "Requests unanswered within AnswerTimeout, their device shown AnswerTimeoutText.",
                               MetricType::Counter, static_cast<double>(counters.answerTimeouts.load())));
        // Only once a message has been shown: a message that has not is no series yet.
        const auto shown = counters.idleTexts.Counts();
        if (!shown.empty()) {
            MetricFamily idle = Family("kestrel_idle_texts_total", "Idle texts shown on devices, by [Idle/NAME] message.",
                                       MetricType::Counter);
            for (const auto& message : shown)
                idle.metric.push_back(
                    Value(static_cast<double>(message.second), MetricType::Counter, {{"message", message.first}}));
            families.push_back(idle);
        }
    }

    // What the bridge says of the price database, while it is watched
    // ([DBServer] BridgeStatusURL); absent while its status cannot be read.
    void PriceDatabaseFigures(std::vector<MetricFamily>& families) const
    {
        if (!sources.priceDatabase)
            return;
        // Taken once, so the figures below all describe the same report even if a newer one
        // arrives meanwhile.
        const PriceDatabaseReport report = sources.priceDatabase->Latest();
        // Reporting 0 here would read as an outage, though nothing is known about the database.
        if (!report.watched || !report.known)
            return;
        // This figure and the next differ when the fallback answers: with up false and answering
        // "fallback", this one is 0 and kestrel_price_lookups_answered is 1. With up true both are
        // 1.
        families.push_back(One("kestrel_price_database_up",
                               "1 while the price database behind the bridge answers it, as the bridge says.",
                               MetricType::Gauge, report.up ? 1 : 0));
        // The price database down with its fallback answering is not an outage of the prices.
        families.push_back(One("kestrel_price_lookups_answered",
                               "1 while scans get prices: the price database or, while it is down, its fallback "
                               "answers the bridge; 0 while they get last-known prices or the error text.",
                               MetricType::Gauge, report.up || report.answering == "fallback" ? 1 : 0));
        MetricFamily lookups = Family("kestrel_price_lookups_total",
                                      "The bridge's lookups since it started, by outcome (from_fallback: those the "
                                      "fallback database answered, also counted as found or not_found).",
                                      MetricType::Counter);
        const LookupOutcomes& counted = report.sinceStart;
        // The outcomes overlap, so adding them all counts some lookups twice: 10 found, 4 of them
        // by the fallback, gives found 10 and from_fallback 4, a sum of 14 for 10 lookups.
        const std::pair<const char*, uint64_t> outcomes[] = {{"found", counted.found},
                                                             {"not_found", counted.notFound},
                                                             {"error", counted.error},
                                                             {"cached", counted.cached},
                                                             {"from_fallback", counted.fallback}};
        for (const auto& outcome : outcomes)
            lookups.metric.push_back(
                Value(static_cast<double>(outcome.second), MetricType::Counter, {{"outcome", outcome.first}}));
        families.push_back(lookups);
    }

    // Turns separate bucket counts into the running totals a Prometheus histogram needs, where
    // each bucket includes the faster ones. Counts of 3, 2 and 1 become 3, 5 and 6.
    static MetricFamily AnswerTimes(const RK_AnswerTimes& answerTimes)
    {
        MetricFamily times = Family("kestrel_scan_answer_seconds",
                                    "From a device's code line to the first text written back to it.",
                                    MetricType::Histogram);
        ClientMetric histogram;
        uint64_t cumulative = 0;
        // The <= is deliberate: buckets has one entry more than bounds, for answers slower than
        // the last bound. That entry gets infinity as its limit, and bounds is not read at that
        // index.
        for (int i = 0; i <= RK_AnswerTimes::bucketCount; ++i) {
            cumulative += answerTimes.buckets[i].load();
            ClientMetric::Bucket bucket;
            bucket.cumulative_count = cumulative;
            bucket.upper_bound = i < RK_AnswerTimes::bucketCount ? RK_AnswerTimes::bounds[i]
                                                                   : std::numeric_limits<double>::infinity();
            histogram.histogram.bucket.push_back(bucket);
        }
        // Using the running total, not a second reading, keeps the count equal to the infinity
        // bucket, as the format requires.
        histogram.histogram.sample_count = cumulative;
        // Nanoseconds to the seconds in the metric's name: 2,500,000,000 becomes 2.5. The sum is
        // loaded after the buckets, so it may already include an answer they lack.
        histogram.histogram.sample_sum = static_cast<double>(answerTimes.sumNanoseconds.load()) / 1e9;
        times.metric.push_back(histogram);
        return times;
    }

    // What each listener's allow list refused.
    MetricFamily Refusals() const
    {
        MetricFamily refused = Family("kestrel_connections_refused_total",
                                      "Connections refused by a listener's allow list.", MetricType::Counter);
        // Called anew for each scrape, on the scraping thread, so the function must be set and
        // callable from there. Listener names have to differ, or two samples would carry the same
        // label.
        for (const auto& listener : sources.refusals())
            refused.metric.push_back(Value(static_cast<double>(listener.second), MetricType::Counter,
                                           {{"listener", listener.first}}));
        return refused;
    }

private:
    // A copy of the struct, so the caller's may go after Start; the pointers in it still refer to
    // objects owned elsewhere.
    const MetricsSources sources;
};

// The counters, database, devices and refusals must be set, while priceDatabase and shop may be
// null. The caller owns the result.
RK_Metrics* RK_Metrics::Start(const MetricsSources& sources, const MetricsSettings& settings, std::string& error)
{
    std::unique_ptr<RK_Metrics> metrics(new RK_Metrics);
    metrics->figures = std::make_shared<Figures>(sources);
    StatusSources statusSources;
    statusSources.database = sources.database;
    statusSources.devices = sources.devices;
    statusSources.priceDatabase = sources.priceDatabase;
    statusSources.shop = sources.shop;
    statusSources.startedAt = sources.startedAt;
    statusSources.console = sources.console;
    metrics->status = std::make_shared<StatusPage>(statusSources, *sources.counters);
    // The paths: /metrics, and the status page's.
    const std::shared_ptr<Figures> figures = metrics->figures;
    const std::shared_ptr<StatusPage> status = metrics->status;
    // The handler holds its own shared pointers to the figures and the page, not to the
    // RK_Metrics, so it doesn't depend on that object and no ownership cycle arises.
    const HttpEndpoint::Handler paths = [figures, status](const std::string& path) -> std::unique_ptr<HttpAnswer> {
        // Only the exact path matches; "/metrics/" goes to the status page's Answer like any other
        // path.
        if (path != "/metrics")
            return status->Answer(path);
        std::unique_ptr<HttpAnswer> answer(new HttpAnswer);
        answer->status = 200;
        answer->reason = "OK";
        // Version 0.0.4 names the Prometheus text format that TextSerializer writes, so the two
        // belong together.
        answer->contentType = "text/plain; version=0.0.4; charset=utf-8";
        answer->body = prometheus::TextSerializer().Serialize(figures->Collect());
        return answer;
    };
    HttpEndpoint::Listen listen;
    listen.address = settings.host;
    listen.port = settings.port;
    listen.allow = settings.allow;
    listen.threads = threads;
    listen.requestTimeoutMs = requestTimeoutMs;
    listen.misdirected = "This listener answers for its own address and names only ([Metrics] hosts).\n";
    // With an empty list, admit stays unset. Otherwise the lambda shares ownership of the parsed
    // list, which keeps it alive after this function returns.
    if (!settings.allow.empty()) {
        auto allow = std::make_shared<AllowList>();
        std::string bad;
        allow->Parse(settings.allow, bad);
        listen.admit = [allow](const std::string& peer) { return allow->Admits(peer); };
    }
    metrics->endpoint = HttpEndpoint::Start(listen, settings.web, paths, error);
    // The unique_ptr frees the half-built object here; its destructor copes with the null
    // endpoint.
    if (!metrics->endpoint)
        return nullptr;
    metrics->endpoint->SetHosts(HttpEndpoint::OwnNames(settings.hosts));
    return metrics.release();
}

// Goes through OwnNames just as Start does, so a reload treats the configured names the same way.
// The list given replaces the earlier one, so it must be complete.
void RK_Metrics::SetHosts(const std::vector<std::string>& hosts)
{
    endpoint->SetHosts(HttpEndpoint::OwnNames(hosts));
}

bool RK_Metrics::SetWebConfig(const WebConfig& web)
{
    return endpoint->SetWebConfig(web);
}

// The endpoint goes first because its threads use the figures, the status page and the borrowed
// sources. Doing it explicitly keeps that order even if the members are rearranged.
RK_Metrics::~RK_Metrics()
{
    endpoint.reset();  // its threads end: no scrape runs from here on
}
