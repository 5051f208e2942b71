// RK_Metrics: kestrel's figures for Prometheus, served at /metrics over HTTP
// (prometheus-cpp's exposer on civetweb) when "/Metrics/port" is set, and
// on the same listener the status page ("/") and its data ("/status.json").
// Only GET and HEAD are answered (405 otherwise), other paths get 404; an
// allow list, a request time-out and enough threads keep idle or unwanted
// clients from holding scrapes up.
//
// Threads: the exposer's own threads run Collect for each scrape and answer
// the status page. Both only read what the application hands them
// (MetricsSources): the atomic counters, the database link's state, the
// device list (the guarded DeviceSide) and the listeners' refusal counts;
// the status page's sampler has a thread of its own. The application
// destroys the metrics first in Finish, before any server goes.
#pragma once

#include "app/MetricsSettings.h"

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct RK_Counters;
class DatabaseLink;
class DeviceSide;
class PriceDatabase;
class ShopHours;

// What a scrape reads; every part outlives the metrics.
struct MetricsSources {
    const RK_Counters* counters;
    const DatabaseLink* database;
    DeviceSide* devices;
    const PriceDatabase* priceDatabase = nullptr;  // what the bridge says of the price database
    const ShopHours* shop = nullptr;               // the opening hours; null: always open
    std::vector<std::string> models;  // the configured models, counted at 0 like the built-in ones
    int64_t startedAt = 0;            // seconds since the epoch
    std::string runbooks;             // where a browser reaches /runbooks (kestrel_runbooks_info)
    // The console's client and since when (see StatusSources::console).
    std::function<bool(std::string&, int64_t&)> console;
    // Each listener's name and the connections its allow list refused.
    std::function<std::vector<std::pair<std::string, uint64_t>>()> refusals;
};

class HttpEndpoint;
struct WebConfig;


class StatusPage;

class RK_Metrics {
public:
    // Main thread: serves the metrics as settings say; null (why in error)
    // when it cannot listen there.
    static RK_Metrics* Start(const MetricsSources& sources, const MetricsSettings& settings, std::string& error);
    ~RK_Metrics();

    // Main thread, on a reload: the web configuration's users, headers and
    // (when the listener has TLS) certificate, key and CA, for the requests
    // from here on. False when the TLS files cannot be used (nothing changed).
    bool SetWebConfig(const WebConfig& web);
    // Main thread, on a reload: the names a Host header may give ([Metrics] hosts) from now on.
    void SetHosts(const std::vector<std::string>& hosts);

    // The listener's threads, and how long one waits for a client's request.
    static const int threads = 128;
    static const int requestTimeoutMs = 500;

private:
    class Figures;
    RK_Metrics() = default;

    std::shared_ptr<Figures> figures;
    std::shared_ptr<StatusPage> status;
    std::unique_ptr<HttpEndpoint> endpoint;
};
