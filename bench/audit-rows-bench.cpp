// audit-rows-bench: how many audit rows a second bridges' audit trails write
// into one store. Each "bridge" is an AuditTrail of its own (its own
// connection and thread, as in a bridge); all of them are handed their rows
// at once (a queue as long as the rows: nothing dropped), and the time is
// from the first row handed over until the last is written.
// With "away" the store is down when the rows are handed over (the bridges'
// queues hold them, bound to the default queue length, 100 000 rows): the
// program says "queued" with its memory, then times from the moment a trail
// reaches the store again until every row is written.
//   audit-rows-bench URL ROWS_PER_BRIDGE BRIDGES one|per-row [away]
// (the password in KESTREL_PRICEDB_AUDIT_PASSWORD)
#include "pricedb/Audit.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

double ResidentMiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::strtod(line.c_str() + 6, nullptr) / 1024;
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5 && !(argc == 6 && std::string(argv[5]) == "away")) {
        std::fprintf(stderr, "usage: audit-rows-bench URL ROWS_PER_BRIDGE BRIDGES one|per-row [away]\n");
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
    const bool away = argc == 6;
    if (!away)
        settings.queueRows = rows + 1;
    settings.keepDays = 0;
    std::vector<std::unique_ptr<AuditTrail>> trails;
    for (int b = 0; b < bridges; ++b) {
        trails.emplace_back(new AuditTrail(settings, [](LogLevel, const std::string& line) {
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
    if (away) {
        std::printf("queued: %d bridges x %zu rows, %.0f MiB resident\n", bridges, rows, ResidentMiB());
        std::fflush(stdout);
        while (!std::any_of(trails.begin(), trails.end(), [](const auto& trail) { return trail->StoreUp(); }))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto back = std::chrono::steady_clock::now();
        const auto done = [&] {
            uint64_t accounted = 0;
            for (const auto& trail : trails)
                accounted += trail->Written() + trail->Dropped();
            return accounted >= rows * static_cast<size_t>(bridges);
        };
        while (!done())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
        uint64_t written = 0, dropped = 0;
        for (auto& trail : trails) {
            written += trail->Written();
            dropped += trail->Dropped();
        }
        std::printf("back: %llu rows written, %llu dropped, in %.2f s from the first trail reaching the store "
                    "(%.0f rows/s); %.0f MiB resident after\n",
                    static_cast<unsigned long long>(written), static_cast<unsigned long long>(dropped), seconds,
                    static_cast<double>(written) / seconds, ResidentMiB());
        for (auto& trail : trails)
            trail->Stop(600000);
        return 0;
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
