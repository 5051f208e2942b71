// audit-rows-bench: how many audit rows a second bridges' audit trails write
// into one store. Each "bridge" is an AuditTrail of its own (its own
// connection and thread, as in a bridge); all of them are handed their rows
// at once (a queue as long as the rows: nothing dropped), and the time is
// from the first row handed over until the last is written.
//   audit-rows-bench URL ROWS_PER_BRIDGE BRIDGES one|per-row
// (the password in KESTREL_PRICEDB_AUDIT_PASSWORD)
#include "tools/pricedb/Audit.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: audit-rows-bench URL ROWS_PER_BRIDGE BRIDGES one|per-row\n");
        return 2;
    }
    AuditSettings settings;
    std::string error;
    if (!ParseDatabaseAddress(argv[1], settings.address, error)) {
        std::fprintf(stderr, "audit-rows-bench: %s\n", error.c_str());
        return 2;
    }
    if (const char* password = std::getenv("KESTREL_PRICEDB_AUDIT_PASSWORD"))
        settings.address.password = password;
    const size_t rows = std::strtoul(argv[2], nullptr, 10);
    const int bridges = std::atoi(argv[3]);
    settings.oneStatementPerBatch = std::string(argv[4]) == "one";
    settings.queueRows = rows + 1;
    settings.keepDays = 0;
    std::vector<std::unique_ptr<AuditTrail>> trails;
    for (int b = 0; b < bridges; ++b) {
        trails.emplace_back(new AuditTrail(settings, [](const std::string& line) {
            std::fprintf(stderr, "%s\n", line.c_str());
        }));
        trails.back()->Start();
    }
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    const auto began = std::chrono::steady_clock::now();
    for (size_t i = 0; i < rows; ++i)
        for (int b = 0; b < bridges; ++b) {
            LookupRecord record;
            record.atMs = now + static_cast<int64_t>(i);
            record.device = "10.0." + std::to_string(b % 250) + "." + std::to_string(i % 20 + 11) + ":40000";
            record.model = "VX310";
            record.code = std::to_string(4006381333900 + i % 5000);
            record.outcome = i % 50 ? "found" : "not-found";
            record.shown = "\x1b%\x1b'00Item " + record.code + "\x1b'01\n1.99";
            record.store = "store-" + std::to_string(b);
            record.ms = 0.4;
            trails[static_cast<size_t>(b)]->Add(record);
        }
    uint64_t written = 0, dropped = 0;
    for (auto& trail : trails) {
        trail->Stop(600000);
        written += trail->Written();
        dropped += trail->Dropped();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("%s: %d bridges x %zu rows: %llu written, %llu dropped in %.2f s: %.0f rows/s\n", argv[4], bridges, rows,
                static_cast<unsigned long long>(written), static_cast<unsigned long long>(dropped), seconds,
                static_cast<double>(written) / seconds);
    return written == rows * static_cast<size_t>(bridges) ? 0 : 1;
}
