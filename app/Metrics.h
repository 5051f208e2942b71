// RK_Metrics: kestrel's figures for Prometheus, served at /metrics over HTTP
// (prometheus-cpp's exposer on civetweb) when "/Metrics/port" is set. Only
// GET and HEAD are answered (405 otherwise); an allow list, a request
// time-out and enough threads keep idle or unwanted clients from holding
// scrapes up.
//
// Threads: the exposer's own threads run Collect for each scrape. Collect
// only reads: the application's atomic counters and state words, the
// servers' refusal counts, and the device list (through the application's
// guarded use of the Connection manager). The application destroys the
// metrics first in Finish, before any server goes.
#pragma once

#include "app/MetricsSettings.h"

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <memory>
#include <string>
#include <vector>

class RK_Application;

namespace prometheus {
class Exposer;
}


class RK_Metrics {
public:
    // Main thread: serves the metrics as settings say; null (why in error)
    // when it cannot listen there.
    static RK_Metrics* Start(RK_Application* application, const MetricsSettings& settings, std::string& error);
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
