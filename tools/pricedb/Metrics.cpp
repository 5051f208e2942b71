/*
 * Publishes the bridge's figures for Prometheus over HTTP and answers /status.json on the same
 * port. Start builds the registry with its lookup counters and histogram, then the server; Count
 * feeds them as lookups are answered, while Figures asks its sources afresh at each scrape. The
 * status text's source is one variable for the whole process, which a second Start replaces and
 * any destructor clears, so only one BridgeMetrics should exist at a time.
 */
#include "tools/pricedb/Metrics.h"

#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <CivetServer.h>
#include <civetweb.h>

#include <exception>
#include <mutex>

namespace {

// The order ties names to counters: Start stores the counter for outcomeNames[i] in outcomes[i],
// and Count relies on the same index.
const char* const outcomeNames[4] = {"found", "not-found", "error", "cached"};

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

MetricFamily One(const char* name, const char* help, MetricType type, double value)
{
    MetricFamily family;
    family.name = name;
    family.help = help;
    family.type = type;
    ClientMetric metric;
    // The value must go into the member that matches the family's type, as that is the one written
    // out. Any type but Counter is treated as a gauge.
    if (type == MetricType::Counter)
        metric.counter.value = value;
    else
        metric.gauge.value = value;
    family.metric.push_back(metric);
    return family;
}

// The status text's source, for the request filter (civetweb's callbacks
// carry no data of ours). Guarded by statusLock.
std::mutex statusLock;
std::function<std::string()> statusSource;

// /status.json is answered here; every other request goes on to the exposer.
int FilterRequest(mg_connection* connection)
{
    const mg_request_info* request = mg_get_request_info(connection);
    const std::string uri = request && request->local_uri ? request->local_uri : "";
    const std::string method = request && request->request_method ? request->request_method : "";
    // Returning 0 hands the request on, and a non-zero value tells civetweb that it has been
    // answered. A POST to /status.json therefore goes on to the exposer too.
    if (uri != "/status.json" || (method != "GET" && method != "HEAD"))
        return 0;
    // Copied under the lock and called outside it, so that a slow source does not hold up other
    // requests. With no source set, the reply is an empty JSON object.
    std::function<std::string()> source;
    {
        std::lock_guard<std::mutex> hold(statusLock);
        source = statusSource;
    }
    const std::string body = source ? source() : std::string("{}\n");
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-store\r\n"
                             "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    mg_write(connection, head.data(), head.size());
    // HEAD gets the same headers, Content-Length included, but no body.
    if (method == "GET")
        mg_write(connection, body.data(), body.size());
    return 200;
}

}  // namespace

// The states read at each scrape.
class BridgeMetrics::Figures : public prometheus::Collectable {
public:
    explicit Figures(Sources from) : sources(std::move(from)) {}
    std::vector<MetricFamily> Collect() const override
    {
        // Runs on the server's threads, so the sources must bear being called there while the
        // bridge works.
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
                One("kestrel_pricedb_cache_answers_total",
                    "Lookups answered with a last-known price while neither database answered.", MetricType::Counter,
                    static_cast<double>(sources.cachedAnswers()))};
    }

private:
    const Sources sources;
};

std::unique_ptr<BridgeMetrics> BridgeMetrics::Start(const std::string& address, int port, const Sources& sources,
                                                    std::string& error)
{
    std::unique_ptr<BridgeMetrics> metrics(new BridgeMetrics);
    metrics->registry = std::make_shared<prometheus::Registry>();
    auto& lookups = prometheus::BuildCounter()
                        .Name("kestrel_pricedb_lookups_total")
                        .Help("Lookups answered, by outcome: found, not-found, error, cached.")
                        .Register(*metrics->registry);
    // Adding all four now makes each outcome show 0 before its first lookup. The registry owns the
    // counters; outcomes holds plain pointers that are valid only as long as it lives.
    for (int i = 0; i < 4; ++i)
        metrics->outcomes[i] = &lookups.Add({{"outcome", outcomeNames[i]}});
    auto& times = prometheus::BuildHistogram()
                      .Name("kestrel_pricedb_lookup_seconds")
                      .Help("From a request's arrival to its answer.")
                      .Register(*metrics->registry);
    // Upper bounds in seconds, from 0.25 ms to 5 s. A lookup of 3 ms is first counted under 0.005,
    // and one of 6 s only in the implied infinite bucket.
    metrics->seconds = &times.Add({}, prometheus::Histogram::BucketBoundaries{0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                                                0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
                                                                                2.5, 5});
    metrics->figures = std::make_shared<Figures>(sources);
    {
        // Set before the server listens, so that the first request already finds it. If the server
        // fails to start, the early return destroys metrics, and its destructor clears the source
        // again.
        std::lock_guard<std::mutex> hold(statusLock);
        statusSource = sources.statusJson;
    }
    static CivetCallbacks callbacks = [] {
        CivetCallbacks filter{};
        filter.begin_request = FilterRequest;
        return filter;
    }();
    try {
        // As kestrel's: idle clients (connections that send no request) are
        // closed after half a second, and there are threads enough that a few
        // hundred of them a second hold no scrape up.
        metrics->exposer.reset(new prometheus::Exposer(
            std::vector<std::string>{"listening_ports", address + ":" + std::to_string(port), "num_threads", "32",
                                     "request_timeout_ms", "500"},
            &callbacks));
    } catch (const std::exception& failure) {
        error = failure.what();
        return nullptr;
    }
    // The exposer keeps only weak references, so the shared pointers in metrics are what keeps
    // both in the scrape.
    metrics->exposer->RegisterCollectable(metrics->registry);
    metrics->exposer->RegisterCollectable(metrics->figures);
    return metrics;
}

BridgeMetrics::~BridgeMetrics()
{
    // The server has to stop before statusLock is taken: stopping waits for its threads, and one
    // of them may be in FilterRequest waiting for that same lock.
    exposer.reset();
    std::lock_guard<std::mutex> hold(statusLock);
    statusSource = nullptr;
}

void BridgeMetrics::Count(const LookupRecord& record)
{
    // An outcome that matches none of the names raises no counter, but its time is still observed
    // below, in seconds: 250 ms becomes 0.25.
    for (int i = 0; i < 4; ++i)
        if (record.outcome == outcomeNames[i])
            outcomes[i]->Increment();
    seconds->Observe(record.ms / 1000.0);
}
