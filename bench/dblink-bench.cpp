// dblink-bench: the database link alone, in this process. Offers requests
// through OfferRequest as devices' loops do (again at once while the outbox
// is full), with a database application that reads at once, and measures
// requests per second and the time from a request's first offer to its last
// byte at the database application.
#include "app/Application.h"
#include "base/Log.h"
#include "db/DBconnect.h"
#include "protocol/Protocol.h"
#include "tests/support/Ports.h"

#include <wx/init.h>
#include <wx/log.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Sorts its own copy and takes the nearest rank: for 200 values and p 0.99, 0.99 * 199 + 0.5 =
// 197.51, so index 197. No values give 0.
double Percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv)
{
    const size_t count = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 20000;
    const int callers = argc > 2 ? std::atoi(argv[2]) : 4;
    wxInitialize();
    wxLog::SetActiveTarget(NewByteLogTarget(stderr));
    RK_Application application;
    const int port = FreeLoopbackPort();
    ReleaseHeldPort(port);
    wxIPV4address address;
    address.Hostname("127.0.0.1");
    address.Service(static_cast<unsigned short>(port));
    RK_DBconnect* db = new RK_DBconnect(application.DBStateWord(), application.Counters(), &application.Devices(),
                                        address, "DB_Server", "/DBServer/", wxSOCKET_REUSEADDR);
    application.SetDBServer(db);
    db->Start();

    // Indexed by request number and sized beforehand, so the threads write to different elements
    // without a lock. Both are read only after all threads have been joined.
    std::vector<Clock::time_point> sent(count), arrived(count);
    const int fd = ConnectTo("127.0.0.1", port);
    // Waits until the link counts its database application as active, so that connecting is not
    // part of the measured time.
    while (application.GetDBState() != SERVER_ACTIVE)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread reader([&] {
        std::string buffer;
        size_t seen = 0;
        while (seen < count && ReadInto(fd, buffer, 1000)) {
            // One time serves all requests completed by this read. The code is the request's
            // number, which gives its place in arrived.
            const auto now = Clock::now();
            for (Request request; TakeRequest(buffer, request); ++seen)
                arrived[std::strtoul(request.code.c_str(), nullptr, 10)] = now;
        }
    });

    const auto start = Clock::now();
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < callers; ++t)
        threads.emplace_back([&] {
            // The atomic increment gives each number to one caller alone; a caller ends when it
            // draws a number past the last.
            for (size_t i; (i = next++) < count;) {
                // Taken once, before the first offer, so the time spent retrying on a full outbox
                // counts as latency.
                sent[i] = Clock::now();
                const std::string code = std::to_string(i), id = "127.0.0.1:4000" + std::to_string(i % 10);
                while (db->OfferRequest(code, id, "VX310", std::string()) == DatabaseLink::OFFER_FULL)
                    std::this_thread::yield();
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    reader.join();
    // Read after the reader has ended, so the rate covers the way to the database application and
    // not just the offering.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::vector<double> latencies;
    for (size_t i = 0; i < count; ++i)
        latencies.push_back(std::chrono::duration<double, std::micro>(arrived[i] - sent[i]).count());
    std::printf("%zu requests from %d threads: %.0f requests/s; offer to last byte: median %.0f us, "
                "99th percentile %.0f us, maximum %.0f us\n",
                count, callers, static_cast<double>(count) / seconds, Percentile(latencies, 0.5),
                Percentile(latencies, 0.99), Percentile(latencies, 1.0));
    close(fd);
    db->Shutdown();
    wxUninitialize();
    return 0;
}
