// The bridge's figures for Prometheus at /metrics (--metrics-port), with the
// same library as kestrel's: lookups by outcome and their time, whether the
// database answers and kestrel is connected, the audit rows dropped, the
// cached answers and whether the fallback stands in; and at /status.json
// the bridge's state for kestrel (LookupTally's text).
#pragma once

#include "pricedb/Audit.h"

#include <functional>
#include <memory>
#include <string>

namespace prometheus {
class Registry;
class Counter;
class Histogram;
}  // namespace prometheus
class HttpEndpoint;
struct WebConfig;

class BridgeMetrics {
public:
    // What the scrape reads at the moment of the scrape.
    struct Sources {
        std::function<bool()> databaseUp, kestrelConnected, fallbackActive;
        std::function<uint64_t()> auditDropped, auditWaiting, cachedAnswers, lookupsWaiting;
        // The text of /status.json, served on the same listener.
        std::function<std::string()> statusJson;
    };
    // Listens on address:port, with the web configuration's TLS, users and
    // headers; null (why in error) when it cannot.
    static std::unique_ptr<BridgeMetrics> Start(const std::string& address, int port, const Sources& sources,
                                                const WebConfig& web, std::string& error);
    // On a reload: the users, headers and (with TLS) certificate, key and CA
    // for the requests from here on; false when the TLS files cannot be used.
    bool SetWebConfig(const WebConfig& web);
    ~BridgeMetrics();
    // Any thread: counts one answered lookup.
    void Count(const LookupRecord& record);

private:
    BridgeMetrics() = default;
    class Figures;
    std::shared_ptr<prometheus::Registry> registry;
    std::shared_ptr<Figures> figures;
    std::unique_ptr<HttpEndpoint> endpoint;
    prometheus::Counter* outcomes[4] = {};
    prometheus::Histogram* seconds = nullptr;
};
