/*
 * Exposes the bridge's lookup counts, lookup times and current state over HTTP, as Prometheus text
 * and as a JSON status page. The data takes two paths: Count pushes each lookup's outcome and
 * duration into counters and a histogram held by a registry, while the state figures are pulled
 * from the caller's callbacks when a scrape asks for them. The endpoint's handler joins both into
 * one answer for /metrics. Start builds the registry and its metrics before the endpoint, so no
 * request can find them half made, and the destructor ends the endpoint first.
 */
#include "pricedb/Metrics.h"

#include "web/HttpEndpoint.h"

#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace {

// The position ties each name to its counter: Start registers outcomes[i] under outcomeNames[i],
// and Count searches in the same order. A new outcome needs the array size and both loops changed
// together.
const char* const outcomeNames[4] = {"found", "not-found", "error", "cached"};

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Builds a family with a single unlabelled sample. Any type but Counter is stored as a gauge, so a
// histogram could not be passed through here.
MetricFamily One(const char* name, const char* help, MetricType type, double value)
{
    MetricFamily family;
    family.name = name;
    family.help = help;
    family.type = type;
    ClientMetric metric;
    if (type == MetricType::Counter)
        metric.counter.value = value;
    else
        metric.gauge.value = value;
    family.metric.push_back(metric);
    return family;
}

}  // namespace

// The states read at each scrape.
class BridgeMetrics::Figures : public prometheus::Collectable {
public:
    explicit Figures(Sources from) : sources(std::move(from)) {}
    // Runs on the endpoint's side, so the callbacks must bear being called while lookups go on.
    // They are called one after another, so the figures of one scrape are not a single snapshot.
    // Only lookupsWaiting may be empty, and then shows 0; calling another empty one would throw.
    std::vector<MetricFamily> Collect() const override
    {
        return {One("kestrel_pricedb_database_up", "1 while the main price database answers.", MetricType::Gauge,
                    sources.databaseUp() ? 1 : 0),
                One("kestrel_pricedb_kestrel_connected", "1 while the bridge is connected to kestrel.",
                    MetricType::Gauge, sources.kestrelConnected() ? 1 : 0),
                One("kestrel_pricedb_fallback_active", "1 while lookups go to the fallback database.",
                    MetricType::Gauge, sources.fallbackActive() ? 1 : 0),
                One("kestrel_pricedb_audit_rows_dropped_total",
                    "Audit rows dropped: the queue was full while the audit store was away, or the store refused them.",
                    MetricType::Counter, static_cast<double>(sources.auditDropped())),
                One("kestrel_pricedb_audit_rows_waiting", "Audit rows queued and not yet written to the audit store.",
                    MetricType::Gauge, static_cast<double>(sources.auditWaiting())),
                One("kestrel_pricedb_lookups_waiting", "Requests waiting for a free connection to the price database.",
                    MetricType::Gauge, static_cast<double>(sources.lookupsWaiting ? sources.lookupsWaiting() : 0)),
                One("kestrel_pricedb_cache_answers_total",
                    "Lookups answered with a last-known price while neither database answered.", MetricType::Counter,
                    static_cast<double>(sources.cachedAnswers()))};
    }

private:
    const Sources sources;
};

std::unique_ptr<BridgeMetrics> BridgeMetrics::Start(const std::string& address, int port, const Sources& sources,
                                                    const WebConfig& web, std::string& error)
{
    std::unique_ptr<BridgeMetrics> metrics(new BridgeMetrics);
    metrics->registry = std::make_shared<prometheus::Registry>();
    auto& lookups = prometheus::BuildCounter()
                        .Name("kestrel_pricedb_lookups_total")
                        .Help("Lookups answered, by outcome: found, not-found, error, cached.")
                        .Register(*metrics->registry);
    // Adding the four label values up front makes each outcome show as 0 before its first lookup.
    // The registry owns the counters, so these pointers hold only while it lives.
    for (int i = 0; i < 4; ++i)
        metrics->outcomes[i] = &lookups.Add({{"outcome", outcomeNames[i]}});
    auto& times = prometheus::BuildHistogram()
                      .Name("kestrel_pricedb_lookup_seconds")
                      .Help("From a request's arrival to its answer.")
                      .Register(*metrics->registry);
    // Upper bounds in seconds, inclusive, and they must stay in ascending order. A lookup of 30 ms
    // (0.03) is first counted under 0.05; one over 5 seconds only under the implicit +Inf.
    metrics->seconds = &times.Add({}, prometheus::Histogram::BucketBoundaries{0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                                                0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
                                                                                2.5, 5});
    metrics->figures = std::make_shared<Figures>(sources);
    // The paths: /metrics and /status.json.
    const std::shared_ptr<prometheus::Registry> registry = metrics->registry;
    // The handler captures shared pointers and a copy of the callback rather than the
    // BridgeMetrics object, so what it reads lives as long as the handler itself.
    const std::shared_ptr<Figures> figures = metrics->figures;
    const std::function<std::string()> statusJson = sources.statusJson;
    const HttpEndpoint::Handler paths = [registry, figures,
                                         statusJson](const std::string& path) -> std::unique_ptr<HttpAnswer> {
        std::unique_ptr<HttpAnswer> answer(new HttpAnswer);
        answer->status = 200;
        answer->reason = "OK";
        if (path == "/status.json") {
            answer->contentType = "application/json";
            answer->body = statusJson ? statusJson() : std::string("{}\n");
        } else if (path == "/metrics") {
            std::vector<prometheus::MetricFamily> families = registry->Collect();
            const std::vector<prometheus::MetricFamily> ours = figures->Collect();
            // The state figures are not registered with the registry, so they are appended here;
            // without this they would be missing from the scrape.
            families.insert(families.end(), ours.begin(), ours.end());
            answer->contentType = "text/plain; version=0.0.4; charset=utf-8";
            answer->body = prometheus::TextSerializer().Serialize(families);
        } else {
            return nullptr;
        }
        return answer;
    };
    // As kestrel's: idle clients (connections that send no request) are
    // closed after half a second, and there are threads enough that a few
    // hundred of them a second hold no scrape up.
    HttpEndpoint::Listen listen;
    listen.address = address;
    listen.port = port;
    listen.threads = 32;
    listen.requestTimeoutMs = 500;
    metrics->endpoint = HttpEndpoint::Start(listen, web, paths, error);
    if (!metrics->endpoint)
        return nullptr;
    return metrics;
}

bool BridgeMetrics::SetWebConfig(const WebConfig& web)
{
    return endpoint->SetWebConfig(web);
}

BridgeMetrics::~BridgeMetrics()
{
    endpoint.reset();  // its threads end: no scrape runs from here on
}

// An outcome that matches none of the names raises no counter, yet its time still enters the
// histogram.
void BridgeMetrics::Count(const LookupRecord& record)
{
    for (int i = 0; i < 4; ++i)
        if (record.outcome == outcomeNames[i])
            outcomes[i]->Increment();
    // Dividing by 1000.0 gives the seconds the bounds use and keeps the fraction: 250 ms becomes
    // 0.25.
    seconds->Observe(record.ms / 1000.0);
}
