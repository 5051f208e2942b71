// RK_Metrics: kestrel's figures for Prometheus, served at /metrics over HTTP
// (prometheus-cpp's exposer on civetweb) when "/Metrics/port" is set. Only
// GET and HEAD are answered (405 otherwise); an allow list, a request
// time-out and enough threads keep idle or unwanted clients from holding
// scrapes up.
//
// Threads: the exposer's own threads run Collect for each scrape. Collect
// only reads what the application hands it (MetricsSources): the atomic
// counters, whether the database link is connected, the device list (the
// guarded DeviceSide) and the listeners' refusal counts. The application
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

// What a scrape reads; every part outlives the metrics.
struct MetricsSources {
    const RK_Counters* counters;
    const DatabaseLink* database;
    DeviceSide* devices;
    std::vector<std::string> models;  // the configured models, counted at 0 like the built-in ones
    // Each listener's name and the connections its allow list refused.
    std::function<std::vector<std::pair<std::string, uint64_t>>()> refusals;
};

namespace prometheus {
class Exposer;
}


class RK_Metrics {
public:
    // Main thread: serves the metrics as settings say; null (why in error)
    // when it cannot listen there.
    static RK_Metrics* Start(const MetricsSources& sources, const MetricsSettings& settings, std::string& error);
    ~RK_Metrics();

    // The listener's threads, and how long one waits for a client's request.
    static const int threads = 64;
    static const int requestTimeoutMs = 1000;

private:
    class Figures;
    RK_Metrics() = default;

    std::shared_ptr<Figures> figures;
    std::unique_ptr<prometheus::Exposer> exposer;
};
