// kestrel-device: simulates price-checker terminals for trying, sizing and
// debugging a kestrel installation without a real device.
#include "base/Settings.h"
#include "protocol/Protocol.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The defaults are kestrel's own, from its settings table.
std::string Usage()
{
    return std::string(
    "usage: kestrel-device [options] [CODE ...]\n"
    "Connects simulated price-checker devices to kestrel, scans the given codes (or, with\n"
    "no codes, every line typed on standard input) and prints what each display shows.\n"
    "\n"
    "  --host HOST        kestrel's host (default localhost)\n") +
    "  --port PORT        kestrel's device port (default " + std::to_string(SettingDefaultNumber("/ConnectManager/", "port")) + ")\n"
    "  --devices N        how many devices to connect (default 1); each scans every code\n"
    "  --source ADDR      connect from this local address, the next devices from the\n"
    "                     addresses after it (--source 127.0.0.11 --devices 20: .11 to .30)\n"
    "  --codes FILE       scan the codes in FILE, one a line (after any given as arguments)\n"
    "  --every MS         pause between one device's codes (the same as --interval)\n"
    "  --reconnect        when kestrel closes the connection, connect again a second later\n"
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
    "Each device answers kestrel's identification and alive polls all the time, also while\n"
    "codes wait to be typed. With several devices each line is marked with its device\n"
    "([device N], or its address with --source). Readable output shows ESC as <ESC> and\n"
    "other control bytes as <NN> in hex.\n";
}
struct Options {
    std::string host = "localhost";
    int port = SettingDefaultNumber("/ConnectManager/", "port");
    int devices = 1;
    std::string source;  // the first device's local address; empty: any
    std::string model = "VX310";
    bool alive = true;
    int waitMs = 2000;
    int listenSeconds = 0;
    int intervalMs = 0;
    bool raw = false;
    bool reconnect = false;
    std::string codesFile;
    std::vector<std::string> codes;
};

// Keeps the output of several devices from mixing. Show is the one place that takes it, and its
// callers do not hold a Device's lock at that point.
std::mutex printLock;

// "10.0.0.11" + 2 -> "10.0.0.13"; empty when address is no IPv4 address or
// the sum leaves the address space.
std::string AddressPlus(const std::string& address, uint32_t n)
{
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1)
        return std::string();
    const uint32_t host = ntohl(parsed.s_addr);
    if (host > UINT32_MAX - n)
        return std::string();
    parsed.s_addr = htonl(host + n);
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &parsed, text, sizeof text) ? std::string(text) : std::string();
}

// One checker: its own connection, read by a thread of its own that
// answers kestrel's identification and alive polls at any time (also while
// the codes wait for someone to type them) and prints the display.
class Device {
public:
    // number_ counts from 1, so the first device uses source itself. options_ is kept by reference
    // and has to outlive the device.
    Device(const Options& options_, int number_)
        : options(options_), number(number_), source(options_.source.empty() ? std::string()
                                                                               : AddressPlus(options_.source, static_cast<uint32_t>(number_ - 1)))
    {
    }
    ~Device() { Stop(); }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Has to come before Start, because the reader takes an fd below 0 for a closed connection.
    bool Connect()
    {
        std::lock_guard<std::mutex> hold(lock);
        fd = ConnectTo(options.host, options.port, source);
        return fd >= 0;
    }
    void Start() { reader = std::thread([this] { Read(); }); }
    // Joins the reader before closing fd, so the descriptor is not closed under a running poll.
    // The join happens without lock, because the reader needs lock to get to its end. A second
    // call, such as the destructor's after main's, finds nothing left to do.
    void Stop()
    {
        stopping = true;
        if (reader.joinable())
            reader.join();
        std::lock_guard<std::mutex> hold(lock);
        if (fd >= 0)
            close(fd);
        fd = -1;
    }

    // Sends code and waits up to waitMs for the display to show something.
    // False when the device has no connection (and will not get one back).
    bool Scan(const std::string& code)
    {
        std::unique_lock<std::mutex> hold(lock);
        // Ends the phase in which Take answers each request even with --no-alive.
        identifying = false;
        // Whichever text comes after this point ends the wait below, a broadcast too.
        const uint64_t before = texts;
        // A scan never rides on an identification answer still on its way:
        // a lost answer and the code after it would come again as one segment,
        // one read that kestrel takes for the answer alone. A real checker's
        // scan comes seconds after its answer.
        const auto settle = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.waitMs);
        // SIOCOUTQ gives the bytes in the send queue that the other end has not acknowledged.
        // wait_for gives up lock between looks so the reader can go on; after waitMs the code is
        // sent all the same.
        for (int queued = 0; fd >= 0 && ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0 &&
                             std::chrono::steady_clock::now() < settle;)
            shown.wait_for(hold, std::chrono::milliseconds(5));
        // lock is held while sending, so the reader can neither slip a model reply into the code
        // nor replace fd meanwhile. With --reconnect a failed send still returns true, and the run
        // goes on with the next code.
        if (fd < 0 || !SendAll(fd, code + "\r\n"))
            return options.reconnect;
        // Running out of time is no failure: a display that shows nothing still gives true.
        shown.wait_for(hold, std::chrono::milliseconds(options.waitMs), [&] { return texts != before || gone; });
        return !gone || options.reconnect;
    }

    bool Gone() const { return gone && !options.reconnect; }
    // Waits until kestrel is done identifying the device (a code sent
    // meanwhile would be read as part of the answer): its request was
    // answered and no request came for 1.2 s after the last one (kestrel asks
    // again after a second without an answer, so by then it has had one); at
    // most ms. On a lossy link an answer can take a retransmission or two.
    void AwaitIdentified(int ms)
    {
        using Clock = std::chrono::steady_clock;
        // With requests at 0 s and 1 s the wait ends at 2.2 s. With no request at all it lasts
        // until the deadline.
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        const auto quiet = std::chrono::milliseconds(1200);
        std::unique_lock<std::mutex> hold(lock);
        while (!gone && Clock::now() < deadline) {
            if (polls > 0 && Clock::now() - lastPoll >= quiet)
                return;
            // Sleeps until the quiet time would be over; a new request notifies shown, moves
            // lastPoll and makes the loop work out the time again.
            shown.wait_until(hold, polls > 0 ? std::min(lastPoll + quiet, deadline) : deadline);
        }
    }

private:
    // The model is sent as it stands, except that TERMINAL is replaced by another text. 'silent'
    // does not get here, as Take sends nothing for it.
    std::string ModelReply() const { return options.model == "TERMINAL" ? "vt100 term" : options.model; }

    void Read()
    {
        while (!stopping) {
            int current;
            {
                // fd is copied so that the read runs without lock and Scan can send meanwhile. The
                // copy stays valid because nothing else closes or replaces fd while this thread
                // runs.
                std::lock_guard<std::mutex> hold(lock);
                current = fd;
            }
            std::string bytes;
            // A failed reconnect leaves fd at -1, which leads here again, so another try follows
            // about a second later.
            if (current < 0 || !ReadSome(current, bytes)) {
                if (stopping)
                    return;
                Show("(kestrel closed the connection)\n");
                if (!options.reconnect) {
                    // gone is set under lock and announced, so that Scan and AwaitIdentified stop
                    // waiting at once. fd stays open until Stop.
                    std::lock_guard<std::mutex> hold(lock);
                    gone = true;
                    shown.notify_all();
                    return;
                }
                // Back after a second, as a real checker whose network came back.
                for (int i = 0; i < 10 && !stopping; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                // lock covers closing, connecting and the resets, so Scan sees either the old
                // connection or the outcome of the new attempt. polls and identifying start over
                // so that the new connection's identification is answered even with --no-alive;
                // pending is emptied because half a sequence from the old stream must not join the
                // new one.
                std::lock_guard<std::mutex> hold(lock);
                if (fd >= 0)
                    close(fd);
                fd = ConnectTo(options.host, options.port, source);
                polls = 0;
                identifying = true;
                pending.clear();
                continue;
            }
            Take(bytes);
        }
    }

    // One read within 100 ms (so that a stop is seen); false when the connection ended.
    bool ReadSome(int current, std::string& bytes)
    {
        bytes.clear();
        return ReadInto(current, bytes, 100);
    }

    // Separates kestrel's requests, ESC followed by a backquote, from the display text around
    // them. With 'AB', a request, 'CD' and a lone ESC in one read, 'ABCD' is shown, one request is
    // counted and the ESC is kept in pending; a backquote at the start of the next read then
    // completes a second request.
    void Take(const std::string& bytes)
    {
        std::string text;
        {
            std::lock_guard<std::mutex> hold(lock);
            pending += bytes;
            for (std::string::size_type at; (at = pending.find("\x1b`")) != std::string::npos;) {
                text += pending.substr(0, at);
                pending.erase(0, at + 2);
                ++polls;
                lastPoll = std::chrono::steady_clock::now();
                shown.notify_all();
                // A silent model never answers. Others answer each request, except with
                // --no-alive, where only the first one on a connection and those before the next
                // Scan get a reply.
                const bool answer = options.model != "silent" && (options.alive || polls == 1 || identifying);
                if (answer && fd >= 0)
                    SendAll(fd, ModelReply());
            }
            // An ESC at the very end may be the first half of a request, so it waits for the next
            // read; if something else follows, it is shown with that text.
            const bool held = !pending.empty() && pending.back() == '\x1b';
            text += pending.substr(0, pending.size() - (held ? 1 : 0));
            pending = held ? "\x1b" : "";
            // Goes up once per read that brought text, not once per message; Scan looks only for a
            // change.
            if (!text.empty())
                ++texts;
            shown.notify_all();
        }
        if (!text.empty())
            Show(text);
    }

    // text must not be empty, as its last character is looked at; both callers see to that.
    void Show(const std::string& text)
    {
        std::lock_guard<std::mutex> hold(printLock);
        if (!source.empty())
            std::printf("[%s] ", source.c_str());
        else if (options.devices > 1)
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
    std::string source;
    std::thread reader;
    std::atomic<bool> stopping{false};
    std::mutex lock;
    // Signalled by the reader on requests, on new text and when the connection ends for good; used
    // with lock.
    std::condition_variable shown;
    int fd = -1;              // guarded by lock, as the rest below
    // Between reads this holds nothing or a single ESC.
    std::string pending;
    int polls = 0;
    std::chrono::steady_clock::time_point lastPoll;  // the latest identification request
    bool identifying = true;
    uint64_t texts = 0;       // display texts shown so far
    bool gone = false;
};

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char*) { return OptionValue(argc, argv, i, "kestrel-device"); };
        if (arg == "--help" || arg == "-h") {
            std::fputs(Usage().c_str(), stdout);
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
        } else if (arg == "--source") {
            options.source = value("--source");
        } else if (arg == "--model") {
            options.model = value("--model");
        } else if (arg == "--no-alive") {
            options.alive = false;
        } else if (arg == "--wait") {
            options.waitMs = std::atoi(value("--wait"));
        } else if (arg == "--listen") {
            options.listenSeconds = std::atoi(value("--listen"));
        } else if (arg == "--interval" || arg == "--every") {
            options.intervalMs = std::atoi(value(arg.c_str()));
        } else if (arg == "--codes") {
            options.codesFile = value("--codes");
        } else if (arg == "--reconnect") {
            options.reconnect = true;
        } else if (arg == "--raw") {
            options.raw = true;
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
            std::fprintf(stderr, "kestrel-device: unknown option %s (see --help)\n", arg.c_str());
            return false;
        } else {
            options.codes.push_back(arg);
        }
    }
    if (!options.source.empty() &&
        AddressPlus(options.source, static_cast<uint32_t>(options.devices - 1)).empty()) {
        std::fprintf(stderr, "kestrel-device: --source %s is not an IPv4 address with room for %d devices\n",
                     options.source.c_str(), options.devices);
        return false;
    }
    if (!options.codesFile.empty()) {
        std::ifstream file(options.codesFile);
        if (!file) {
            std::fprintf(stderr, "kestrel-device: cannot read %s\n", options.codesFile.c_str());
            return false;
        }
        for (std::string line; std::getline(file, line);) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty())
                options.codes.push_back(line);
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
    // A codes file without any codes leaves the list empty, so that leads to standard input as
    // well.
    const bool fromInput = options.codes.empty() && options.listenSeconds == 0;

    std::vector<std::unique_ptr<Device>> devices;
    // All devices connect before a reader starts; if one fails, the destructors close those
    // already made.
    for (int n = 1; n <= options.devices; ++n) {
        devices.emplace_back(new Device(options, n));
        if (!devices.back()->Connect()) {
            std::fprintf(stderr, "kestrel-device: cannot connect to %s:%d%s%s\n", options.host.c_str(), options.port,
                         options.source.empty() ? "" : " from ",
                         options.source.empty() ? "" : AddressPlus(options.source, static_cast<uint32_t>(n - 1)).c_str());
            return 1;
        }
    }
    for (auto& device : devices)
        device->Start();
    // Identification first: kestrel asks at once when a device connects.
    if (options.model == "silent")
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    else if (fromInput)
        for (auto& device : devices)
            device->AwaitIdentified(5000);

    std::atomic<bool> failed{false};
    if (fromInput) {
        // Codes as they are typed, each scanned by every device; meanwhile
        // the devices go on answering kestrel's polls.
        std::string line;
        while (std::getline(std::cin, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (line.empty())
                continue;
            // One thread per device and line, all joined before the next line is read, so every
            // device is done with a code before another starts.
            std::vector<std::thread> scans;
            for (auto& device : devices)
                scans.emplace_back([&, code = line, which = device.get()] {
                    if (!which->Scan(code))
                        failed = true;
                });
            for (std::thread& scan : scans)
                scan.join();
            if (failed)
                return 1;
        }
        return 0;
    }

    // Here each device runs through the whole list at its own pace, not in step with the others.
    std::vector<std::thread> threads;
    for (auto& device : devices)
        threads.emplace_back([&, which = device.get()] {
            if (options.model != "silent")
                which->AwaitIdentified(5000);
            // Once one device has failed, the others stop before their next code.
            for (size_t i = 0; i < options.codes.size() && !failed; ++i) {
                if (!which->Scan(options.codes[i]))
                    failed = true;
                if (options.intervalMs > 0 && i + 1 < options.codes.size())
                    std::this_thread::sleep_for(std::chrono::milliseconds(options.intervalMs));
            }
            if (options.listenSeconds > 0 && !failed)
                std::this_thread::sleep_for(std::chrono::seconds(options.listenSeconds));
            // Catches a connection that ended while listening, when no Scan was there to report
            // it.
            if (which->Gone())
                failed = true;
        });
    for (std::thread& thread : threads)
        thread.join();
    for (auto& device : devices)
        device->Stop();
    return failed ? 1 : 0;
}
