// kestrel-device: simulates price-checker terminals for trying, sizing and
// debugging a kestrel installation without a real device.
#include "tools/Protocol.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char* const usage =
    "usage: kestrel-device [options] [CODE ...]\n"
    "Connects simulated price-checker devices to kestrel, scans the given codes (or, with\n"
    "no codes, every line typed on standard input) and prints what each display shows.\n"
    "\n"
    "  --host HOST        kestrel's host (default localhost)\n"
    "  --port PORT        kestrel's device port (default 9101)\n"
    "  --devices N        how many devices to connect (default 1); each scans every code\n"
    "  --model MODEL      the identification answer: VX310, RT8, TERMINAL, silent, or any\n"
    "                     text (default VX310)\n"
    "  --no-alive         answer the identification at start, then no alive polls\n"
    "                     (kestrel then drops the device once it polls)\n"
    "  --wait MS          how long to wait for each answer, and to listen after the\n"
    "                     last code (default 2000)\n"
    "  --listen SECONDS   stay connected this long after the codes, showing what arrives\n"
    "                     (broadcasts, for example); default 0\n"
    "  --interval MS      pause between codes (default 0)\n"
    "  --raw              print display bytes as they are, escape sequences included\n"
    "  --version          the version\n"
    "  --help             this text\n"
    "\n"
    "Readable output shows ESC as <ESC> and other control bytes as <NN> in hex.\n";

struct Options {
    std::string host = "localhost";
    int port = 9101;
    int devices = 1;
    std::string model = "VX310";
    bool alive = true;
    int waitMs = 2000;
    int listenSeconds = 0;
    int intervalMs = 0;
    bool raw = false;
    std::vector<std::string> codes;
};

std::mutex printLock;

class Device {
public:
    Device(const Options& options_, int number_) : options(options_), number(number_) {}

    bool Connect()
    {
        fd = ConnectTo(options.host, options.port);
        return fd >= 0;
    }

    // Reads for up to ms, answering identification requests and printing
    // the display. Returns when ms have passed, or at once after a display
    // text arrived when untilText is set. False when kestrel closed.
    bool Pump(int ms, bool untilText)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                return true;
            std::string bytes;
            if (!ReadInto(fd, bytes, static_cast<int>(left))) {
                Show("(kestrel closed the connection)\n");
                return false;
            }
            pending += bytes;
            std::string text;
            for (std::string::size_type at; (at = pending.find("\x1b`")) != std::string::npos;) {
                text += pending.substr(0, at);
                pending.erase(0, at + 2);
                ++polls;
                const bool answer = options.model != "silent" && (options.alive || polls == 1 || identifying);
                if (answer)
                    SendAll(fd, ModelReply());
            }
            const bool held = !pending.empty() && pending.back() == '\x1b';
            text += pending.substr(0, pending.size() - (held ? 1 : 0));
            pending = held ? "\x1b" : "";
            if (!text.empty()) {
                Show(text);
                if (untilText)
                    return true;
            }
        }
    }

    bool Scan(const std::string& code)
    {
        identifying = false;
        return SendAll(fd, code + "\r\n");
    }

    int Number() const { return number; }

private:
    std::string ModelReply() const { return options.model == "TERMINAL" ? "vt100 term" : options.model; }

    void Show(const std::string& text)
    {
        std::lock_guard<std::mutex> hold(printLock);
        if (options.devices > 1)
            std::printf("[device %d] ", number);
        if (options.raw)
            std::fwrite(text.data(), 1, text.size(), stdout);
        else
            std::fputs(Readable(text).c_str(), stdout);
        if (options.raw || text.back() != '\n')
            std::fputc('\n', stdout);
        std::fflush(stdout);
    }

    const Options& options;
    int number;
    int fd = -1;
    std::string pending;
    int polls = 0;
    bool identifying = true;
};

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char*) { return OptionValue(argc, argv, i, "kestrel-device"); };
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            std::exit(0);
        } else if (arg == "--version" || arg == "-V") {
            std::printf("kestrel-device %s\n", KESTREL_VERSION);
            std::exit(0);
        } else if (arg == "--host") {
            options.host = value("--host");
        } else if (arg == "--port") {
            options.port = std::atoi(value("--port"));
        } else if (arg == "--devices") {
            options.devices = std::max(1, std::atoi(value("--devices")));
        } else if (arg == "--model") {
            options.model = value("--model");
        } else if (arg == "--no-alive") {
            options.alive = false;
        } else if (arg == "--wait") {
            options.waitMs = std::atoi(value("--wait"));
        } else if (arg == "--listen") {
            options.listenSeconds = std::atoi(value("--listen"));
        } else if (arg == "--interval") {
            options.intervalMs = std::atoi(value("--interval"));
        } else if (arg == "--raw") {
            options.raw = true;
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
            std::fprintf(stderr, "kestrel-device: unknown option %s (see --help)\n", arg.c_str());
            return false;
        } else {
            options.codes.push_back(arg);
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options))
        return 2;
    const bool fromInput = options.codes.empty() && options.listenSeconds == 0;

    std::vector<Device> devices;
    devices.reserve(static_cast<size_t>(options.devices));
    for (int n = 1; n <= options.devices; ++n) {
        devices.emplace_back(options, n);
        if (!devices.back().Connect()) {
            std::fprintf(stderr, "kestrel-device: cannot connect to %s:%d\n", options.host.c_str(), options.port);
            return 1;
        }
    }

    std::atomic<bool> failed{false};
    auto runDevice = [&](Device& device, const std::vector<std::string>& codes) {
        // Identification first: kestrel asks at once when a device connects.
        if (!device.Pump(options.model == "silent" ? 200 : 1200, false))
            failed = true;
        for (const std::string& code : codes) {
            if (failed || !device.Scan(code) || !device.Pump(options.waitMs, true))
                failed = true;
            if (options.intervalMs > 0)
                device.Pump(options.intervalMs, false);
        }
        if (options.listenSeconds > 0 && !failed)
            device.Pump(options.listenSeconds * 1000, false);
    };

    if (fromInput) {
        // One device, codes as they are typed.
        Device& device = devices.front();
        device.Pump(options.model == "silent" ? 200 : 1200, false);
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.empty())
                continue;
            if (!device.Scan(line) || !device.Pump(options.waitMs, true))
                return 1;
        }
        return 0;
    }

    std::vector<std::thread> threads;
    for (Device& device : devices)
        threads.emplace_back(runDevice, std::ref(device), std::cref(options.codes));
    for (std::thread& thread : threads)
        thread.join();
    return failed ? 1 : 0;
}
