// RK_Metrics: kestrel's figures for Prometheus, served at /metrics over HTTP
// (prometheus-cpp's exposer) when "/Metrics/port" is set.
//
// Threads: the exposer's own threads run Collect for each scrape. Collect
// only reads: the application's atomic counters and state words, the
// servers' refusal counts, and the device list (through the application's
// guarded use of the Connection manager). The application destroys the
// metrics first in Finish, before any server goes.
#pragma once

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
    // Main thread: serves the metrics on host:port; null (why in error) when
    // it cannot listen there.
    static RK_Metrics* Start(RK_Application* application, const std::string& host, int port, std::string& error);
    ~RK_Metrics();

private:
    class Figures;
    RK_Metrics() = default;

    std::shared_ptr<Figures> figures;
    std::unique_ptr<prometheus::Exposer> exposer;
};
