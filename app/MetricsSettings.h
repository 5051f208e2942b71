// The "[Metrics]" group as the start takes it: where the metrics listener
// listens, and who may connect (an allow list, as the other listeners have;
// empty: anyone who reaches the address).
#pragma once

#include <string>

struct MetricsSettings {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: no metrics
    std::string allow;
};
