#include "pricedb/Metrics.h"
#include "base/Mutex.h"

#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <prometheus/text_serializer.h>

#include "web/BasicAuth.h"
#include "web/HttpGate.h"
#include "web/TlsFront.h"
#include "web/WebConfig.h"

#include <CivetServer.h>
#include <civetweb.h>

#include <exception>
#include <mutex>

namespace {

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
    if (type == MetricType::Counter)
        metric.counter.value = value;
    else
        metric.gauge.value = value;
    family.metric.push_back(metric);
    return family;
}

// What the request filter serves (civetweb's callbacks carry no data of
// ours). Guarded by statusLock.
Mutex statusLock;
std::function<std::string()> statusSource GUARDED_BY(statusLock);
std::vector<std::shared_ptr<prometheus::Collectable>> servedFigures GUARDED_BY(statusLock);
std::shared_ptr<const BasicAuth> servedAuth GUARDED_BY(statusLock);  // null: everyone let in
std::shared_ptr<const TlsOrigins> servedOrigins GUARDED_BY(statusLock);  // with TLS: the front's connections; null without
std::vector<std::pair<std::string, std::string>> servedHeaders GUARDED_BY(statusLock);

int Answer(mg_connection* connection, int status, const std::string& reason, const std::string& type,
           const std::string& headers, const std::string& body, bool withBody)
{
    std::vector<std::pair<std::string, std::string>> configured;
    {
        MutexLock hold(statusLock);
        configured = servedHeaders;
    }
    const std::string head = WithHeaders("HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " +
                                             type + "\r\nCache-Control: no-store\r\n" + headers +
                                             "Content-Length: " + std::to_string(body.size()) +
                                             "\r\nConnection: close\r\n\r\n",
                                         configured);
    mg_write(connection, head.data(), head.size());
    if (withBody)
        mg_write(connection, body.data(), body.size());
    return status;
}

// Every request is answered here: /metrics and /status.json, after the
// web configuration's basic authentication; 404 for any other path.
int FilterRequest(mg_connection* connection)
{
    const mg_request_info* request = mg_get_request_info(connection);
    const std::string uri = request && request->local_uri ? request->local_uri : "";
    const std::string method = request && request->request_method ? request->request_method : "";
    const bool withBody = method != "HEAD";
    std::function<std::string()> source;
    std::vector<std::shared_ptr<prometheus::Collectable>> figures;
    std::shared_ptr<const BasicAuth> auth;
    std::shared_ptr<const TlsOrigins> origins;
    {
        MutexLock hold(statusLock);
        source = statusSource;
        figures = servedFigures;
        auth = servedAuth;
        origins = servedOrigins;
    }
    std::string client;
    const GateAnswer gate = PassGate(request ? request->remote_addr : "", request ? request->remote_port : 0,
                                     mg_get_header(connection, "Authorization"), origins.get(), auth.get(), client);
    if (gate.status)
        return Answer(connection, gate.status, gate.reason, "text/plain; charset=utf-8", gate.headers, gate.body,
                      withBody);
    if (method != "GET" && method != "HEAD")
        return Answer(connection, 405, "Method Not Allowed", "text/plain; charset=utf-8", "Allow: GET, HEAD\r\n",
                      "Method Not Allowed\n", true);
    if (uri == "/status.json")
        return Answer(connection, 200, "OK", "application/json", "", source ? source() : std::string("{}\n"),
                      withBody);
    if (uri == "/metrics") {
        std::vector<prometheus::MetricFamily> families;
        for (const auto& collectable : figures) {
            std::vector<prometheus::MetricFamily> some = collectable->Collect();
            families.insert(families.end(), some.begin(), some.end());
        }
        return Answer(connection, 200, "OK", "text/plain; version=0.0.4; charset=utf-8", "",
                      prometheus::TextSerializer().Serialize(families), withBody);
    }
    return Answer(connection, 404, "Not Found", "text/plain; charset=utf-8", "", "Not Found\n", withBody);
}

}  // namespace

// The states read at each scrape.
class BridgeMetrics::Figures : public prometheus::Collectable {
public:
    explicit Figures(Sources from) : sources(std::move(from)) {}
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
    for (int i = 0; i < 4; ++i)
        metrics->outcomes[i] = &lookups.Add({{"outcome", outcomeNames[i]}});
    auto& times = prometheus::BuildHistogram()
                      .Name("kestrel_pricedb_lookup_seconds")
                      .Help("From a request's arrival to its answer.")
                      .Register(*metrics->registry);
    metrics->seconds = &times.Add({}, prometheus::Histogram::BucketBoundaries{0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                                                0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,
                                                                                2.5, 5});
    metrics->figures = std::make_shared<Figures>(sources);
    {
        MutexLock hold(statusLock);
        statusSource = sources.statusJson;
        servedFigures = {metrics->registry, metrics->figures};
        // Until the front is up nobody is let in behind it.
        servedOrigins = web.tls ? std::make_shared<const TlsOrigins>() : nullptr;
    }
    metrics->SetWebConfig(web);
    static CivetCallbacks callbacks = [] {
        CivetCallbacks filter{};
        filter.begin_request = FilterRequest;
        return filter;
    }();
    try {
        // As kestrel's: idle clients (connections that send no request) are
        // closed after half a second, and there are threads enough that a few
        // hundred of them a second hold no scrape up.
        // With TLS it listens on loopback, behind the TLS front.
        const std::string listening = web.tls ? std::string("127.0.0.1:0") : address + ":" + std::to_string(port);
        metrics->exposer.reset(new prometheus::Exposer(
            std::vector<std::string>{"listening_ports", listening, "num_threads", "32", "request_timeout_ms", "500"},
            &callbacks));
    } catch (const std::exception& failure) {
        error = failure.what();
        return nullptr;
    }
    if (web.tls) {
        metrics->front = TlsFront::Start(web, address, port, metrics->exposer->GetListeningPorts(), nullptr, error);
        if (!metrics->front)
            return nullptr;
        MutexLock hold(statusLock);
        servedOrigins = metrics->front->Origins();
    }
    return metrics;
}

bool BridgeMetrics::SetWebConfig(const WebConfig& web)
{
    if (front && web.tls && !front->Reload(web))
        return false;
    MutexLock hold(statusLock);
    servedAuth = web.users.empty() ? nullptr : std::make_shared<const BasicAuth>(web.users);
    servedHeaders = web.headers;
    return true;
}

BridgeMetrics::~BridgeMetrics()
{
    front.reset();
    exposer.reset();
    MutexLock hold(statusLock);
    statusSource = nullptr;
    servedFigures.clear();
    servedAuth.reset();
    servedOrigins.reset();
    servedHeaders.clear();
}

void BridgeMetrics::Count(const LookupRecord& record)
{
    for (int i = 0; i < 4; ++i)
        if (record.outcome == outcomeNames[i])
            outcomes[i]->Increment();
    seconds->Observe(record.ms / 1000.0);
}
