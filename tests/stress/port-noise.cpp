// Other programs on a shared machine, as the test suite meets them: listeners
// that come and go on random loopback ports in a range (by default the one the
// tests take their ports from), each held for a moment, as servers that start
// and stop do. Runs until killed.
//
//   port-noise [--from PORT] [--to PORT] [--threads N] [--hold-ms MS]
#include "protocol/Protocol.h"
#include "tests/support/Ports.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

void Churn(int from, int to, int holdMs, unsigned seed)
{
    std::minstd_rand random(seed);
    for (;;) {
        const int port = from + static_cast<int>(random() % static_cast<unsigned>(to - from + 1));
        const int fd = BindLoopback(port, true);
        if (fd >= 0)
            listen(fd, 8);
        // Held for up to holdMs, then let go.
        poll(nullptr, 0, 1 + static_cast<int>(random() % static_cast<unsigned>(holdMs)));
        if (fd >= 0)
            close(fd);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    int from = 20000, to = 32767, threads = 8, holdMs = 300;
    for (int i = 1; i + 1 < argc; i += 2) {
        const int value = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--from"))
            from = value;
        else if (!std::strcmp(argv[i], "--to"))
            to = value;
        else if (!std::strcmp(argv[i], "--threads"))
            threads = value;
        else if (!std::strcmp(argv[i], "--hold-ms"))
            holdMs = value;
        else {
            std::fprintf(stderr, "port-noise: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (from < 1 || to > 65535 || from > to || threads < 1 || holdMs < 1) {
        std::fprintf(stderr, "port-noise: bad range, threads or hold time\n");
        return 2;
    }
    std::vector<std::thread> churners;
    for (int t = 0; t < threads; ++t)
        churners.emplace_back(Churn, from, to, holdMs, static_cast<unsigned>(getpid() * 31 + t));
    for (std::thread& churner : churners)
        churner.join();
}
