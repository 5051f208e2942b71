// Fuzz target: the bridge's /status.json as kestrel reads it, and the words
// the console and the log make of what it read.
#include "db/BridgeWatch.h"
#include "tests/fuzz/Check.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string json(reinterpret_cast<const char*>(data), size);
    PriceDatabaseReport report;
    std::string why;
    if (!ParsePriceDatabaseStatus(json, report, why)) {
        Check(!why.empty() && !report.known);
        report.reason = why;
    } else {
        Check(report.known);
        Check(report.up ? report.downSince == 0 : report.downSince >= 0);
    }
    Check(!PriceDatabaseWords(report, "09:00").empty());
    return 0;
}
