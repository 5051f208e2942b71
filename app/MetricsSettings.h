// The "[Metrics]" group as the start takes it: where the metrics listener
// listens, and who may connect (an allow list, as the other listeners have;
// empty: anyone who reaches the address).
#pragma once

#include <string>
#include <vector>

struct MetricsSettings {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: no metrics
    std::string allow;
    // The names a request's Host may give besides an address, "localhost"
    // and this machine's own name (a page on another name, made to resolve
    // to this listener, must not read it).
    std::vector<std::string> hosts;
};
