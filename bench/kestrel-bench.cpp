// kestrel-bench: load benchmark. Starts kestrel in a temporary directory on
// free ports (or uses a running one), connects N simulated devices and a
// database application that answers every request at once, and measures the
// scan round trip at a given rate, the burst throughput, and the daemon's
// CPU, memory, threads and context switches; beside it, the same client
// against the limit relay (bench/LimitRelay.h) and a plain loopback echo
// server, in the same run.
#include "bench/LimitRelay.h"
#include "bench/Proc.h"
#include "bench/Soak.h"
#include "protocol/Protocol.h"
#include "tests/support/Ports.h"

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <queue>
#include <sys/epoll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <mutex>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char* const usage =
    "usage: kestrel-bench [options]\n"
    "  --devices N        simulated devices (default 100)\n"
    "  --rate R           scans per device per second in the rate run (default 2)\n"
    "  --duration S       seconds of the rate run (default 10)\n"
    "  --burst S          seconds of the burst run, every device back to back (default 3)\n"
    "  --idle S           seconds of the idle measurement (default 3)\n"
    "  --kestrel PATH     the program to start (default: kestrel beside this tool's build)\n"
    "  --device-port P    use a running kestrel: its device port (and --db-port, --control-port)\n"
    "  --db-port P        its database port\n"
    "  --control-port P   its console port (to leave it running, give none)\n"
    "  --markdown FILE    also write the table as Markdown\n"
    "  --check            exit 1 unless every scan got its answer\n"
    "  --against WHAT     the yardsticks run beside kestrel: limit (the limit relay), echo, or\n"
    "                     limit,echo (default)\n"
    "  --pricedb CONFIG   answer with kestrel-pricedb (beside this tool's build) run with\n"
    "                     --config CONFIG instead of the built-in database application;\n"
    "                     its median lookup time is reported too\n"
    "  --reload-every MS  with --soak: change two device settings and reload every MS ms\n"
    "  --soak S           instead: S seconds of devices and the database application coming and\n"
    "                     going (default 20 devices); exit 1 on any lost, doubled or misrouted answer\n"
    "  --flood            also: the rate run again while one more device sends codes back to\n"
    "                     back without waiting for answers (the others' round trips beside it)\n"
    "  --max-pending N    [Socket] MaxPendingScans=N for the kestrel started here (0: no share)\n"
    "  --idle-texts S     two idle messages, [Idle] After=S and Every=S (for the idle CPU; the\n"
    "                     devices take the idle texts for answers, so read only that figure)\n"
    "  --help             this text\n";

struct Options {
    int devices = 100;
    double rate = 2;
    double duration = 10;
    double burst = 3;
    double idle = 3;
    std::string kestrel;
    // With 0 here StartKestrel starts a kestrel of its own and sets all three ports, overwriting a
    // database or console port given alone. With a device port given, the other two are used as
    // they stand.
    int devicePort = 0;
    int dbPort = 0;
    int controlPort = 0;
    std::string markdown;
    bool check = false;
    // Above 0 the soak runs in place of the whole measurement.
    double soak = 0;
    int reloadEveryMs = 0;  // with --soak: a console reload this often
    std::string against = "limit,echo";
    std::string pricedb;
    // Tells a given "--devices 100" from the default of 100, because the soak has a default of its
    // own.
    bool devicesGiven = false;
    bool flood = false;
    int maxPending = -1;  // -1: kestrel's default
    int idleTexts = 0;    // [Idle] After and Every for two messages; 0: none
};

// A device that floods: identified like the others, then writes codes back to
// back, 200 a write, without waiting for their answers (and reads whatever
// comes back, so that its answers never back up) while flooding is set.
void RunFlood(int port, std::atomic<bool>& flooding, std::atomic<bool>& stop, std::atomic<size_t>& sent)
{
    const int fd = ConnectTo("127.0.0.1", port);
    if (fd < 0)
        return;
    std::string batch;
    unsigned sequence = 0;
    std::string seen;
    while (!stop) {
        char bytes[65536];
        // Takes whatever has arrived without waiting, so the flood is not held up when there is
        // nothing to read.
        for (ssize_t got; (got = recv(fd, bytes, sizeof bytes, MSG_DONTWAIT)) > 0;) {
            seen.append(bytes, static_cast<size_t>(got));
            for (std::string::size_type at; (at = seen.find("\x1b`")) != std::string::npos;) {
                // Answers and polls come mixed on this connection; everything up to and including
                // the poll is dropped before it is answered.
                seen.erase(0, at + 2);
                SendAll(fd, "VX310");
            }
            if (seen.size() > 1)
                seen.erase(0, seen.size() - 1);  // only a poll's first byte may wait for its second
        }
        // Until the flood is switched on, waits at most 10 ms at a time: polls are still answered
        // and stop is noticed, without a busy loop.
        if (!flooding) {
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, 10);
            continue;
        }
        batch.clear();
        // The sequence runs on from batch to batch, so no code is a repeat: F1 to F200, then F201
        // to F400.
        for (int i = 0; i < 200; ++i)
            batch += "F" + std::to_string(++sequence) + "\r";
        if (!SendAll(fd, batch))
            break;
        // Counted once the whole batch is sent; main divides the sum by the rate run's length.
        sent += 200;
    }
    close(fd);
}

// Guards seenCodes, which RunDatabase fills for kestrel's run and again for the relay's.
std::mutex seenLock;
std::vector<std::string> seenCodes;

// The database application: answers '<request id=ID ...>CODE</request>' with '<data id=ID>CODE</data>'.
void RunDatabase(int fd, std::atomic<bool>& stop)
{
    std::string buffer;
    while (!stop) {
        if (!ReadInto(fd, buffer, 100))
            break;
        std::string replies;
        for (Request request; TakeRequest(buffer, request);) {
            // The body is the bare code, which is the text DriveSlice searches for in what a
            // device receives. The descriptor stays open on return: the caller closes it after
            // joining the thread.
            replies += DataFor(request.id, request.code);
            std::lock_guard<std::mutex> hold(seenLock);
            seenCodes.push_back(request.code);
        }
        if (!replies.empty())
            SendAll(fd, replies);
    }
}

// A loopback echo server: writes back every line it gets, without its end.
void RunEcho(int listener, std::atomic<bool>& stop)
{
    // Entry 0 is the listener. Each connection has the same index in fds and buffers, so entries
    // are added to both and removed from neither while the server runs.
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    std::vector<std::string> buffers(1);
    while (!stop) {
        // The time-out of 100 ms lets the loop notice stop when no device sends.
        if (poll(fds.data(), fds.size(), 100) <= 0)
            continue;
        if (fds[0].revents) {
            const int fd = accept(listener, nullptr, nullptr);
            if (fd >= 0) {
                fds.push_back({fd, POLLIN, 0});
                buffers.emplace_back();
            }
        }
        // A connection accepted just above still has revents 0 and is passed over until the next
        // poll.
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            char bytes[4096];
            const ssize_t got = recv(fds[i].fd, bytes, sizeof bytes, 0);
            if (got <= 0) {
                // poll ignores a negative descriptor and reports no events for it, so the entry
                // can stay and the other indexes keep their meaning.
                fds[i].fd = -1;
                continue;
            }
            buffers[i].append(bytes, static_cast<size_t>(got));
            std::string reply;
            // Takes out whole lines only: from "ab\r\ncd\r\ne" the reply is "abcd", and "e" waits
            // for the rest of its line.
            for (std::string::size_type end; (end = buffers[i].find("\r\n")) != std::string::npos;) {
                reply += buffers[i].substr(0, end);
                buffers[i].erase(0, end + 2);
            }
            SendAll(fds[i].fd, reply);
        }
    }
    for (size_t i = 1; i < fds.size(); ++i)
        if (fds[i].fd >= 0)
            close(fds[i].fd);
}

// A simulated device with at most one scan in flight; an empty expected means none is. In a run it
// belongs to one thread, so it needs no lock. The sequence goes on from run to run, so a
// connection does not send the same code twice.
struct Device {
    int fd = -1;
    std::string pending;
    std::string expected;  // the answer in flight
    Clock::time_point sent;
    Clock::time_point next;
    unsigned sequence = 0;
};

// Holds one latency for each answered scan. The seconds are the length asked for, not the time
// measured.
struct RunResult {
    std::vector<double> latencies;  // milliseconds
    size_t sent = 0;
    size_t answered = 0;
    double seconds = 0;
};

// One thread's share of the devices, on an epoll set of its own: scans go
// out when due (a heap of due times, so a wake-up costs what is due, not the
// number of devices), answers are taken as they come.
void DriveSlice(std::vector<Device>& devices, size_t first, size_t last, Clock::time_point start, double rate,
                double seconds, bool answerPolls, bool scan, RunResult& result)
{
    // New scans stop at this moment; answers to scans already sent are still taken for up to five
    // seconds more.
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // A rate of 2 gives a period of 500 ms. A period of zero stands for back to back.
    const auto period = rate > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate))
                                 : Clock::duration::zero();
    const int poller = epoll_create1(EPOLL_CLOEXEC);
    using Due = std::pair<Clock::time_point, size_t>;
    // A priority queue puts its greatest element on top; with std::greater that is the earliest
    // due time.
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due;
    for (size_t i = first; i < last; ++i) {
        // Spreads the first scans over one period by the index among all devices, not just this
        // slice's. With 100 devices at 2 scans a second, device 50 is first due 250 ms after the
        // start. At rate 0 all are due at once.
        devices[i].next = start + period * static_cast<long>(i) / static_cast<long>(devices.size());
        // A scan left unanswered by an earlier run is forgotten here, or the device would count as
        // busy and send nothing.
        devices[i].expected.clear();
        epoll_event event{EPOLLIN, {}};
        // epoll hands this value back with each event, which leads straight to the device.
        event.data.u64 = i;
        epoll_ctl(poller, EPOLL_CTL_ADD, devices[i].fd, &event);
        if (scan)
            due.push({devices[i].next, i});
    }
    size_t inFlight = 0;
    const auto send = [&](Device& device, Clock::time_point now) {
        // The descriptor keeps the codes of different devices apart and the sequence those of one
        // device: c12x7 is the seventh scan on descriptor 12.
        device.expected = "c" + std::to_string(device.fd) + "x" + std::to_string(++device.sequence);
        // The time is the one passed in, from before the send, so writing the code is part of the
        // round trip.
        device.sent = now;
        SendAll(device.fd, device.expected + "\r\n");
        ++result.sent;
        ++inFlight;
    };
    epoll_event events[256];
    for (;;) {
        auto now = Clock::now();
        while (!due.empty() && due.top().first <= now) {
            const size_t i = due.top().second;
            due.pop();
            Device& device = devices[i];
            if (now >= end || !device.expected.empty())
                continue;  // the next scan is scheduled by its answer
            send(device, now);
            // Counts on from the due time, not from the sending, so small delays do not lower the
            // rate. With a period of 500 ms, a scan due at 1000 and sent at 1010 is followed by
            // one due at 1500. If it went out at 1700, the next is due at 2200: missed scans are
            // not made up in a rush.
            device.next += period;
            if (device.next < now)
                device.next = now + period;
        }
        // After the end, leaves at once when nothing is in flight and otherwise gives the last
        // answers five seconds. A drive that sends no scans has nothing in flight and so ends on
        // time.
        if (now >= end && (inFlight == 0 || now >= end + std::chrono::seconds(5)))
            break;
        // Sleeps until the next scan is due or the current limit is reached, whichever comes
        // first. Both lie ahead of now, as due entries up to now were taken out and the limit was
        // tested above, so the time-out is not negative.
        auto until = now >= end ? end + std::chrono::seconds(5) : end;
        if (!due.empty() && due.top().first < until)
            until = due.top().first;
        const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
        timespec timeout{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
        // This form takes the time-out in nanoseconds; whole milliseconds would blur due times
        // lying closer together than that. If the wait fails or is interrupted, ready is -1, the
        // loop below does nothing and the wait is worked out anew.
        const int ready = epoll_pwait2(poller, events, 256, &timeout, nullptr);
        for (int e = 0; e < ready; ++e) {
            Device& device = devices[events[e].data.u64];
            char bytes[4096];
            const ssize_t got = recv(device.fd, bytes, sizeof bytes, MSG_DONTWAIT);
            if (got <= 0)
                continue;
            // Taken before any parsing, so that the client's own work on the text does not
            // lengthen the round trip.
            const auto arrived = Clock::now();
            device.pending.append(bytes, static_cast<size_t>(got));
            // A poll is cut out wherever it stands, so that it cannot split the code searched for
            // below. With answerPolls false the bytes are left in place.
            for (std::string::size_type at; answerPolls && (at = device.pending.find("\x1b`")) != std::string::npos;) {
                device.pending.erase(at, 2);
                SendAll(device.fd, "VX310");
            }
            // The answer may arrive in pieces or within other text, so the code is searched for in
            // everything received since the last answer.
            if (!device.expected.empty() && device.pending.find(device.expected) != std::string::npos) {
                result.latencies.push_back(std::chrono::duration<double, std::milli>(arrived - device.sent).count());
                ++result.answered;
                --inFlight;
                device.pending.clear();
                device.expected.clear();
                // At rate 0 the next scan leaves here, timed from the arrival of this answer. At a
                // rate the device goes back into the heap, for its due time or, if the answer came
                // later than that, for now. An entry added after the end is dropped on its turn.
                if (rate <= 0 && scan && arrived < end)
                    send(device, arrived);  // back to back
                else if (scan && device.next > arrived)
                    due.push({device.next, static_cast<size_t>(events[e].data.u64)});
                else if (scan)
                    due.push({arrived, static_cast<size_t>(events[e].data.u64)});
            }
        }
    }
    close(poller);
}

// Drives every device: at the rate (each device one scan in flight at a
// time), or back to back when rate is 0; on up to four threads, each with
// its own epoll set and its share of the devices.
RunResult Drive(std::vector<Device>& devices, double rate, double seconds, bool answerPolls, bool scan = true)
{
    // One thread for up to 49 devices, two from 50, three from 75 and four from 100 on.
    const size_t threads = std::max<size_t>(1, std::min<size_t>(4, devices.size() / 25));
    // Each thread writes to its own result, so the counting needs no lock. The parts are added up
    // after the join.
    std::vector<RunResult> parts(threads);
    std::vector<std::thread> workers;
    // One start for all slices keeps the spread of the first scans even across them and ends them
    // together.
    const auto start = Clock::now();
    for (size_t t = 0; t < threads; ++t) {
        // Multiplying before dividing leaves no gap or overlap: 103 devices on four threads split
        // at 25, 51, 77 and 103.
        const size_t first = devices.size() * t / threads, last = devices.size() * (t + 1) / threads;
        // The numbers are captured by value, as they change or go out of scope while the threads
        // still run.
        workers.emplace_back([&, t, first, last] {
            DriveSlice(devices, first, last, start, rate, seconds, answerPolls, scan, parts[t]);
        });
    }
    for (std::thread& worker : workers)
        worker.join();
    RunResult result;
    for (RunResult& part : parts) {
        result.latencies.insert(result.latencies.end(), part.latencies.begin(), part.latencies.end());
        result.sent += part.sent;
        result.answered += part.answered;
    }
    // The wait for the last answers is left out, so a burst rate is answers per second of the
    // asked length.
    result.seconds = seconds;
    return result;
}

// Takes the nearest rank in a sorted copy: for 1000 values and p 0.99, 0.99 * 999 + 0.5 = 989.51,
// so index 989. Without values it gives 0, which is why the table tests for sent scans first.
double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
    return values[at];
}

std::vector<Device> ConnectDevices(int port, int count)
{
    std::vector<Device> devices(static_cast<size_t>(count));
    for (Device& device : devices) {
        device.fd = ConnectTo("127.0.0.1", port);
        if (device.fd < 0) {
            // Ends the whole program. std::exit still runs the handler StartKestrel registers,
            // which ends a kestrel started here.
            std::fprintf(stderr, "kestrel-bench: cannot connect a device to port %d\n", port);
            std::exit(1);
        }
    }
    return devices;
}

std::string Format(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Quits the kestrel this run started and removes its directory; the
// milliseconds from "quit" to the process's end.
// The kestrel this run started, while it runs (for the exit on a failure).
pid_t ownDaemon = -1;

// With no process known (daemon is -1) there is nothing to watch, and the result is only the time
// until the console reads end.
double QuitKestrel(int controlPort, pid_t daemon, const std::string& dir)
{
    // Keep the console connection until kestrel closes it (closing with its
    // greeting unread would reset it, "quit" and all).
    const int console = ConnectTo("127.0.0.1", controlPort);
    std::string greeting;
    // Reads until the prompt, in at most 50 tries, before the clock starts: the greeting is no
    // part of the time to quit.
    for (int i = 0; i < 50 && greeting.find("> ") == std::string::npos; ++i)
        ReadInto(console, greeting, 100);
    const auto quit = Clock::now();
    SendAll(console, "quit\r\n");
    for (int i = 0; i < 50 && ReadInto(console, greeting, 100); ++i) {
    }
    close(console);
    // The daemon is not our child: its end shows as its /proc entry going.
    while (daemon > 0 && Clock::now() - quit < std::chrono::seconds(10) &&
           ReadFile("/proc/" + std::to_string(daemon) + "/stat").find(") Z") == std::string::npos &&
           kill(daemon, 0) == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    // The wait above gives up after ten seconds. A process that has ended but is not yet reaped,
    // state Z, counts as gone.
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - quit).count();
    // Once it is gone its number may go to another process, which the handler at the exit must not
    // kill. A daemon that outlives the wait stays noted and is killed there.
    if (daemon == ownDaemon && (kill(daemon, 0) != 0 ||
                                ReadFile("/proc/" + std::to_string(daemon) + "/stat").find(") Z") != std::string::npos))
        ownDaemon = -1;  // gone: nothing to end at the exit
    std::error_code ignored;
    // Setting the variable to any value, even an empty one, keeps the folder with its log.
    if (!std::getenv("KESTREL_BENCH_KEEP"))
        std::filesystem::remove_all(dir, ignored);
    else
        std::fprintf(stderr, "kept %s\n", dir.c_str());
    return ms;
}

// Context switches of every thread of process pid so far.
long ContextSwitches(pid_t pid)
{
    long total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    // Goes through the process's threads one by one, as each has a status file of its own. Callers
    // take the difference of two readings, which covers the threads present in both.
    if (DIR* dir = opendir(tasks.c_str())) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            const std::string status = tasks + "/" + entry->d_name + "/status";
            // A thread that ends between the listing and the reading gives -1, which must not be
            // taken off the sum.
            total += std::max(0L, StatusField(status, "voluntary_ctxt_switches:")) +
                     std::max(0L, StatusField(status, "nonvoluntary_ctxt_switches:"));
        }
        closedir(dir);
    }
    return total;
}

// The median time from a console command to the prompt after its reply.
double ConsoleReplyMs(int controlPort)
{
    const int console = ConnectTo("127.0.0.1", controlPort);
    std::string seen;
    for (int i = 0; i < 50 && seen.find("> ") == std::string::npos; ++i)
        ReadInto(console, seen, 100);
    std::vector<double> times;
    for (int i = 0; i < 20; ++i) {
        // Emptied before each command, or the prompt after the last reply would end this wait at
        // once.
        seen.clear();
        const auto asked = Clock::now();
        SendAll(console, "version\r\n");
        // The reply and a prompt must both be in. A command without them is given up after about
        // two seconds, and that time is entered among the others.
        while (seen.find("version 0.1\r\n") == std::string::npos || seen.find("> ") == std::string::npos)
            if (!ReadInto(console, seen, 1000) || Clock::now() - asked > std::chrono::seconds(2))
                break;
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
    }
    SendAll(console, "close\r\n");
    for (int i = 0; i < 20 && ReadInto(console, seen, 100); ++i) {
    }
    close(console);
    // Of the 20 times, 0.5 * 19 + 0.5 = 10 picks index 10, the upper of the two middle ones.
    return Percentile(times, 0.5);
}

// How often the identification of every device is checked for (s).
const double identifyStep = 0.05;

// Answers every identification request until identified() counts every
// device (or seconds pass); how many it counted.
size_t Identify(std::vector<Device>& devices, const std::function<size_t()>& identified, double seconds)
{
    // The count is taken before the first drive and after each one. Identification times are
    // therefore measured in steps of about 50 ms.
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    size_t count = identified();
    while (count < devices.size() && Clock::now() < end) {
        // Sends no scans: for one step it just answers the polls that arrive.
        Drive(devices, 0, identifyStep, true, false);
        count = identified();
    }
    return count;
}

// How many devices kestrel's log in dir shows identified: at connect, or at
// a later poll (a device whose answer came after the first second).
size_t IdentifiedInLog(const std::string& dir)
{
    const std::string log = ReadFile(dir + "/pclog.txt");
    size_t identified = 0;
    // The search minds capitals, so "Reconnected" does not match the first text and no line is
    // counted twice.
    for (const char* line : {"Connected PC_Device type: VX310", "Reconnected PC_Device type: VX310"})
        for (std::string::size_type at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++identified;
    return identified;
}

// A program of the build, by its path from this tool's folder.
std::string BesideThisTool(const std::string& relative)
{
    char self[4096];
    // readlink adds no closing zero, so the string is built from the length returned.
    const ssize_t size = readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string path(self, size > 0 ? static_cast<size_t>(size) : 0);
    // From /build/bench/kestrel-bench, "../kestrel" becomes /build/bench/../kestrel.
    return path.substr(0, path.rfind('/')) + "/" + relative;
}

// Starts the price database bridge on kestrel's database port and waits
// until it is connected to both kestrel and its SQL database.
pid_t StartPricedb(const std::string& config, int dbPort, const std::string& log)
{
    const std::string program = BesideThisTool("../tools/kestrel-pricedb");
    // Made before the fork, so the child has no strings to build and goes straight to opening the
    // log and starting the program.
    const std::string port = std::to_string(dbPort);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
        execl(program.c_str(), "kestrel-pricedb", "--port", port.c_str(), "--config", config.c_str(),
              static_cast<char*>(nullptr));
        // Reached only when execl fails. A plain exit would run the handler inherited from this
        // program, which kills the kestrel under test.
        _exit(127);
    }
    // Looks at the log every 10 ms, about ten seconds in all. Both lines must be there, or the
    // first lookups would be timed against a bridge that is not ready.
    for (int i = 0; i < 1000; ++i) {
        const std::string text = ReadFile(log);
        if (text.find("connected to kestrel") != std::string::npos &&
            text.find("connected to the price database") != std::string::npos)
            return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::fprintf(stderr, "kestrel-pricedb did not connect to both sides:\n%s", ReadFile(log).c_str());
    // Ended and reaped here, since the caller gets only -1 and no process number to clean up with.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return -1;
}

// The median of the lookup times the bridge logged ("...: found, 0.42 ms"),
// of the first lookups (the rate run's) only.
double MedianLookupMs(const std::string& log, size_t first)
{
    std::vector<double> times;
    std::istringstream lines(ReadFile(log));
    for (std::string line; std::getline(lines, line);) {
        // The time follows the last comma: from ": found, 0.42 ms" atof reads 0.42 and stops at
        // the space. Lines without a lookup or without the closing " ms" are passed over.
        const auto comma = line.rfind(", ");
        if (line.find(": lookup ") != std::string::npos && comma != std::string::npos && line.size() > 3 &&
            line.compare(line.size() - 3, 3, " ms") == 0)
            times.push_back(std::atof(line.c_str() + comma + 2));
        // The rate run comes first in the log, so stopping after its number of lookups keeps the
        // flood and burst runs out of the median.
        if (times.size() == first)
            break;
    }
    if (times.empty())
        return -1;
    std::sort(times.begin(), times.end());
    // For an even number this is the upper middle value: index 2 of four.
    return times[times.size() / 2];
}

// BenchIni names as many devices as Soak starts, so both take the number from here.
int SoakDevices(const Options& options)
{
    return options.devicesGiven ? options.devices : 20;
}

// The kestrel.ini the benchmark starts kestrel with; with --reload-every, the
// one for reload number turn (each differs from the last in two settings a
// reload hands to every device).
std::string BenchIni(const Options& options, int turn)
{
    std::string ini = "[ControlServer]\nport=" + std::to_string(options.controlPort) +
                      "\naddress=127.0.0.1\n[DBServer]\nport=" + std::to_string(options.dbPort) + "\naddress=127.0.0.1\n";
    // The position matters: a line belongs to the section header last written, here [DBServer].
    // The lines below that follow [Socket] depend on their place in the same way.
    if (options.soak > 0)
        ini += "TagTimeout=1000\n";
    // Alternates between 3600 and 3601 with the turn. It is one of the two changes a reload must
    // find.
    ini += "[ConnectManager]\nport=" + std::to_string(options.devicePort) + "\naddress=127.0.0.1\n[Socket]\nAliveTimeout=" +
           std::to_string(3600 + turn % 2) + "\nStartTime=1\n";
    if (options.maxPending >= 0)
        ini += "MaxPendingScans=" + std::to_string(options.maxPending) + "\n";
    // The texts are the tokens RunDevice in the soak reads. The 1000 equals the default of
    // SoakSettings::answerTimeoutMs, which Soak leaves as it is, so the two must change together.
    if (options.soak > 0)
        ini += "AnswerTimeout=1000\nAnswerTimeoutText={T}\nDBOfflineText={O}\n";
    if (options.reloadEveryMs > 0) {
        // The other change: device 3 is called soak-3-0 on even turns and soak-3-1 on odd ones.
        ini += "[Devices]\n";
        for (int device = 0; device < SoakDevices(options); ++device)
            ini += SoakDeviceAddress(device) + "=soak-" + std::to_string(device) + "-" + std::to_string(turn % 2) + "\n";
    }
    if (options.idleTexts > 0)
        ini += "[Idle]\nAfter=" + std::to_string(options.idleTexts) + "\nEvery=" + std::to_string(options.idleTexts) +
               "\n[Idle/a]\nText={idle a}\n[Idle/b]\nText={idle b}\n";
    return ini;
}

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The numbers go through atoi and atof, which give 0 for text that is no number. A device
        // port of 0 then means that none was named.
        auto value = [&]() { return std::string(OptionValue(argc, argv, i, "kestrel-bench")); };
        if (arg == "--help") { std::fputs(usage, stdout); std::exit(0); }
        else if (arg == "--devices") { options.devices = std::atoi(value().c_str()); options.devicesGiven = true; }
        else if (arg == "--soak") options.soak = std::atof(value().c_str());
        else if (arg == "--reload-every") options.reloadEveryMs = std::atoi(value().c_str());
        else if (arg == "--against") options.against = value();
        else if (arg == "--pricedb") options.pricedb = value();
        else if (arg == "--rate") options.rate = std::atof(value().c_str());
        else if (arg == "--duration") options.duration = std::atof(value().c_str());
        else if (arg == "--burst") options.burst = std::atof(value().c_str());
        else if (arg == "--idle") options.idle = std::atof(value().c_str());
        else if (arg == "--kestrel") options.kestrel = value();
        else if (arg == "--device-port") options.devicePort = std::atoi(value().c_str());
        else if (arg == "--db-port") options.dbPort = std::atoi(value().c_str());
        else if (arg == "--control-port") options.controlPort = std::atoi(value().c_str());
        else if (arg == "--markdown") options.markdown = value();
        else if (arg == "--check") options.check = true;
        else if (arg == "--flood") options.flood = true;
        else if (arg == "--max-pending") options.maxPending = std::atoi(value().c_str());
        else if (arg == "--idle-texts") options.idleTexts = std::atoi(value().c_str());
        else {
            std::fprintf(stderr, "kestrel-bench: unknown option %s (see --help)\n", arg.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

// Thousands of devices on both sides: as many descriptors as we may have
// (root may raise the hard limit too; kestrel inherits it).
void RaiseDescriptorLimit()
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    const rlimit wide{262144, 262144};
    // Raising the hard limit needs privileges. Where that is refused, the soft limit is raised as
    // far as the present hard limit. This must come before kestrel is started, because a process
    // takes over its limits at its start.
    if (setrlimit(RLIMIT_NOFILE, &wide) != 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// kestrel, started here unless a running one was named (its folder in dir,
// empty for a running one); the daemon's process, -1 when none is found.
pid_t StartKestrel(Options& options, std::string& dir)
{
    if (options.devicePort == 0) {
        if (options.kestrel.empty()) {
            options.kestrel = BesideThisTool("../kestrel");
        }
        // It is started from its own folder: a path relative to ours would not be found there.
        char* absolute = realpath(options.kestrel.c_str(), nullptr);
        if (absolute == nullptr) {
            std::fprintf(stderr, "kestrel-bench: no kestrel at %s\n", options.kestrel.c_str());
            std::exit(1);
        }
        options.kestrel = absolute;
        std::free(absolute);
        // An array and not a pointer to a literal, because mkdtemp writes the folder's name over
        // the X's.
        char pattern[] = "/tmp/kestrel-bench.XXXXXX";
        dir = mkdtemp(pattern);
        options.devicePort = FreeLoopbackPort();
        options.dbPort = FreeLoopbackPort();
        options.controlPort = FreeLoopbackPort();
        std::ofstream(dir + "/kestrel.ini") << BenchIni(options, 0);
        // The ports are held until the settings are written and let go just before kestrel needs
        // them.
        ReleaseHeldPorts();
        const pid_t starter = fork();
        if (starter == 0) {
            if (chdir(dir.c_str()) != 0)
                _exit(127);
            // The child keeps none of this program's standard streams, so nothing it prints ends
            // up in the table.
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execl(options.kestrel.c_str(), "kestrel", static_cast<char*>(nullptr));
            _exit(127);
        }
        int started = 0;
        // The process started here is only the starter: it must end with status 0, while kestrel
        // runs on in another process. A failed chdir or execl shows here as status 127.
        waitpid(starter, &started, 0);
        if (!WIFEXITED(started) || WEXITSTATUS(started) != 0) {
            std::fprintf(stderr, "kestrel-bench: %s did not start (status %d; its folder: %s)\n",
                         options.kestrel.c_str(), started, dir.c_str());
            std::exit(1);
        }
        // Waits up to about two seconds for the log line about the device port, as devices connect
        // straight after this.
        for (int i = 0; i < 200 && ReadFile(dir + "/pclog.txt").find("Connection_Manager (port") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The daemon's process: the kestrel whose working directory is ours (or the one running).
    pid_t daemon = -1;
    // The daemon's number is not known from the fork, so it is searched for by name and folder.
    // For a running kestrel no folder is known and the name alone decides; of several, the last
    // one listed is taken.
    for (const ProcessInfo& process : Processes())
        if (process.name == "kestrel" && process.state != 'Z' && (dir.empty() || process.cwd == dir))
            daemon = process.pid;
    // A benchmark that gives up on the way leaves no kestrel of its own behind.
    if (!dir.empty() && daemon > 0) {
        ownDaemon = daemon;
        // The handler can take no arguments, so the process number is kept in a global. It runs on
        // a return from main as well as on std::exit, and does nothing once QuitKestrel has seen
        // the daemon go.
        std::atexit([] {
            if (ownDaemon > 0)
                kill(ownDaemon, SIGKILL);
        });
    }
    return daemon;
}

// --soak: the devices scan for the soak's seconds (with a reload every
// --reload-every ms); the exit status.
int Soak(const Options& options, pid_t daemon, const std::string& dir)
{
    // The soak reads kestrel's log and rewrites its settings, so it needs the folder of a kestrel
    // started here.
    if (dir.empty() || daemon <= 0) {
        std::fprintf(stderr, "kestrel-bench: --soak starts its own kestrel\n");
        return 2;
    }
    SoakSettings soak;
    soak.devices = SoakDevices(options);
    if (soak.devices < 1 || soak.devices > soakMostDevices) {
        std::fprintf(stderr, "kestrel-bench: --soak runs 1 to %d devices\n", soakMostDevices);
        return 2;
    }
    soak.seconds = options.soak;
    soak.devicePort = options.devicePort;
    soak.dbPort = options.dbPort;
    soak.daemon = daemon;
    soak.logPath = dir + "/pclog.txt";
    // Settings handed over again and again while the devices scan: every
    // reload changes what each device works by (its poll interval, its
    // name), and none may lose, double or misroute an answer.
    std::atomic<bool> soaking{true};
    std::atomic<int> reloads{0}, refused{0};
    std::thread reloader;
    if (options.reloadEveryMs > 0)
        reloader = std::thread([&] {
            const int console = ConnectTo("127.0.0.1", options.controlPort);
            std::string received;
            for (int i = 0; i < 50 && received.find("> ") == std::string::npos; ++i)
                ReadInto(console, received, 100);
            // Starts at 1 because kestrel was started with the settings of turn 0; repeating those
            // would change nothing.
            for (int turn = 1; soaking; ++turn) {
                std::this_thread::sleep_for(std::chrono::milliseconds(options.reloadEveryMs));
                // The stream is a temporary and closes at the end of this statement, so the file
                // is complete before the reload is asked for.
                std::ofstream(dir + "/kestrel.ini") << BenchIni(options, turn);
                received.clear();
                SendAll(console, "reload\r\n");
                for (int i = 0; i < 100 && received.find("> ") == std::string::npos; ++i)
                    ReadInto(console, received, 100);
                // Exactly two settings differ from turn to turn, so any other number in the reply
                // counts as refused.
                if (received.find("reload: 2 applied") != std::string::npos)
                    ++reloads;
                else
                    ++refused;
            }
            SendAll(console, "close\r\n");
            for (int i = 0; i < 20 && ReadInto(console, received, 100); ++i) {
            }
            close(console);
        });
    bool passed = RunSoak(soak);
    // The reloader looks at this only between turns, so the join below may take one more interval
    // and reload.
    soaking = false;
    if (reloader.joinable()) {
        reloader.join();
        std::printf("reloads: %d applied, %d not as expected\n", reloads.load(), refused.load());
        // A run too short for a single reload fails as well, since it has tested none.
        passed = passed && refused == 0 && reloads > 0;
    }
    QuitKestrel(options.controlPort, daemon, dir);
    if (!passed)
        std::fprintf(stderr, "kestrel-bench: the soak lost, doubled or misrouted answers\n");
    return passed ? 0 : 1;
}

// The same client against the limit relay and a loopback echo server, as
// kestrel was measured.
struct Yardsticks {
    // A yardstick that did not run leaves sent at 0, and the figures below stay at -1. The table
    // shows empty cells for both.
    RunResult limitRated, limitBurst, echoRated, echoBurst;
    double relayCpuPerBurstScan = -1, relayIdentifySeconds = -1, relayIdleCpu = -1, relayQuitMs = -1;
    double relaySwitchesPerScan = -1, relayRateCpu = -1;
    long relayIdleRss = -1, relayLoadRss = -1, relayThreads = -1;
    size_t relayIdentified = 0;
};

// The limit relay runs in a process of its own (so that at 10 000 devices its
// sockets and the client's each fit in a process's descriptors); false when
// it did not start.
bool MeasureYardsticks(const Options& options, Yardsticks& y)
{
    if (options.against.find("limit") != std::string::npos) {
        RelayProcess relay;
        if (!relay.Start()) {
            std::fprintf(stderr, "kestrel-bench: the limit relay did not start\n");
            return false;
        }
        const pid_t relayPid = relay.Pid();
        std::atomic<bool> relayStop{false};
        const int relayDb = ConnectTo("127.0.0.1", relay.DatabasePort());
        // Uses the same database application as kestrel's run, so the two differ only in what
        // stands between device and database.
        std::thread relayDatabase(RunDatabase, relayDb, std::ref(relayStop));
        const auto relayIdentifyStart = Clock::now();
        std::vector<Device> relayDevices = ConnectDevices(relay.DevicePort(), options.devices);
        // The relay reports its own count, where kestrel's has to be read from its log. After 30 s
        // the run goes on with the number reached.
        y.relayIdentified = Identify(relayDevices, [&] { return relay.Identified(); }, 30);
        y.relayIdentifySeconds = std::chrono::duration<double>(Clock::now() - relayIdentifyStart).count();
        const double relayIdleStart = CpuSeconds(relayPid);
        std::this_thread::sleep_for(std::chrono::duration<double>(options.idle));
        // CPU seconds over elapsed seconds, as a share of one core: 0.03 s used in 3 s is 1 %.
        y.relayIdleCpu = 100 * (CpuSeconds(relayPid) - relayIdleStart) / options.idle;
        y.relayIdleRss = StatusField(relayPid, "VmRSS:");
        y.relayThreads = StatusField(relayPid, "Threads:");
        const double relayRateStart = CpuSeconds(relayPid);
        y.limitRated = Drive(relayDevices, options.rate, options.duration, false);
        y.relayRateCpu = 100 * (CpuSeconds(relayPid) - relayRateStart) / options.duration;
        const double relayCpuStart = CpuSeconds(relayPid);
        const long relaySwitchesStart = ContextSwitches(relayPid);
        y.limitBurst = Drive(relayDevices, 0, options.burst, false);
        // Without an answer there is nothing to divide by, and both figures stay at -1.
        if (y.limitBurst.answered) {
            // In microseconds: 2 s of CPU for 100 000 answers is 20 us each.
            y.relayCpuPerBurstScan = 1e6 * (CpuSeconds(relayPid) - relayCpuStart) / static_cast<double>(y.limitBurst.answered);
            y.relaySwitchesPerScan = static_cast<double>(ContextSwitches(relayPid) - relaySwitchesStart) /
                                   static_cast<double>(y.limitBurst.answered);
        }
        y.relayLoadRss = StatusField(relayPid, "VmRSS:");
        // Stopped with every device still connected, as kestrel is.
        y.relayQuitMs = relay.Stop();
        // The thread is joined before its descriptor is closed below, so it cannot read from a
        // number that has since been given to something else.
        relayStop = true;
        relayDatabase.join();
        for (Device& device : relayDevices)
            close(device.fd);
        close(relayDb);
    }
    if (options.against.find("echo") != std::string::npos) {
        int echoPort = 0;
        // Port 0 goes in, and the port the devices must connect to comes back in the same
        // variable.
        const int listener = ListenOnLoopback(echoPort);
        std::atomic<bool> echoStop{false};
        std::thread echo(RunEcho, listener, std::ref(echoStop));
        std::vector<Device> echoDevices = ConnectDevices(echoPort, options.devices);
        y.echoRated = Drive(echoDevices, options.rate, options.duration, false);
        y.echoBurst = Drive(echoDevices, 0, options.burst, false);
        echoStop = true;
        echo.join();
        for (Device& device : echoDevices)
            close(device.fd);
        close(listener);
    }

    return true;
}

// The steps build on each other: identify the devices, measure at rest, then at the rate, with the
// flood, and in the burst. A kestrel started here is then quit before the relay and the echo
// server run, so that they do not share the processor with it.
int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options))
        return 2;
    RaiseDescriptorLimit();
    std::string dir;
    const pid_t daemon = StartKestrel(options, dir);
    if (options.soak > 0)
        return Soak(options, daemon, dir);

    std::atomic<bool> stop{false};
    pid_t bridge = -1;
    const std::string bridgeLog = (dir.empty() ? std::string("/tmp") : dir) + "/pricedb.log";
    int db = -1;
    std::thread database;
    if (!options.pricedb.empty()) {
        bridge = StartPricedb(options.pricedb, options.dbPort, bridgeLog);
        if (bridge < 0)
            return 1;
    } else {
        db = ConnectTo("127.0.0.1", options.dbPort);
        if (db < 0) {
            std::fprintf(stderr, "kestrel-bench: no kestrel database port at %d\n", options.dbPort);
            return 1;
        }
        // Started after the checks above, because returning from main while a std::thread is still
        // joinable would end the program abnormally.
        database = std::thread(RunDatabase, db, std::ref(stop));
    }

    std::atomic<bool> flooding{false};
    std::atomic<size_t> floodSent{0};
    std::thread flooder;
    // Connects now but only answers polls until flooding is set, so the idle and plain rate runs
    // see a quiet extra connection.
    if (options.flood)
        flooder = std::thread(RunFlood, options.devicePort, std::ref(flooding), std::ref(stop), std::ref(floodSent));
    const auto identifyStart = Clock::now();
    std::vector<Device> devices = ConnectDevices(options.devicePort, options.devices);
    // Identification: each device is asked once at connect.
    double identified = static_cast<double>(devices.size());
    // Gives the devices 1.5 s to answer their polls and takes all of them as identified. The time
    // reported is then this fixed wait, not a measurement.
    if (dir.empty())  // a running kestrel: its log is not ours to read
        Drive(devices, 0, 1.5, true, false);
    else
        identified = static_cast<double>(Identify(devices, [&] { return IdentifiedInLog(dir); }, 30));
    const double identifySeconds = std::chrono::duration<double>(Clock::now() - identifyStart).count();

    const double idleStart = daemon > 0 ? CpuSeconds(daemon) : 0;
    std::this_thread::sleep_for(std::chrono::duration<double>(options.idle));
    // The -1 marks a figure as not measured when no kestrel process was found; the figures below
    // follow the same rule.
    const double idleCpu = daemon > 0 ? 100 * (CpuSeconds(daemon) - idleStart) / options.idle : -1;
    const long idleRss = daemon > 0 ? StatusField(daemon, "VmRSS:") : -1;
    const long threads = daemon > 0 ? StatusField(daemon, "Threads:") : -1;
    const double consoleReply = options.controlPort > 0 ? ConsoleReplyMs(options.controlPort) : -1;

    const double loadStart = daemon > 0 ? CpuSeconds(daemon) : 0;
    // Polls are answered during the runs too, because kestrel may ask a device again later.
    RunResult rated = Drive(devices, options.rate, options.duration, true);
    const double loadCpu = daemon > 0 ? 100 * (CpuSeconds(daemon) - loadStart) / options.duration : -1;
    // The same run again, one more device flooding beside them.
    RunResult flooded;
    if (options.flood) {
        flooding = true;
        flooded = Drive(devices, options.rate, options.duration, true);
        flooding = false;
        // Its last codes' answers drain before the burst.
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // The starting values are read after the flood has drained, so its work is not charged to the
    // burst.
    const long switchesStart = daemon > 0 ? ContextSwitches(daemon) : 0;
    const long bridgeSwitchesStart = bridge > 0 ? ContextSwitches(bridge) : 0;
    const double burstCpuStart = daemon > 0 ? CpuSeconds(daemon) : 0;
    RunResult burst = Drive(devices, 0, options.burst, true);
    // Divided by the answers and not by the scans sent, and blank or -1 without any.
    const double bridgeSwitchesPerScan =
        bridge > 0 && burst.answered > 0
            ? static_cast<double>(ContextSwitches(bridge) - bridgeSwitchesStart) / static_cast<double>(burst.answered)
            : -1;
    const double cpuPerBurstScan = daemon > 0 && burst.answered
                                       ? 1e6 * (CpuSeconds(daemon) - burstCpuStart) / static_cast<double>(burst.answered)
                                       : -1;
    const double switchesPerScan =
        daemon > 0 && burst.answered > 0
            ? static_cast<double>(ContextSwitches(daemon) - switchesStart) / static_cast<double>(burst.answered)
            : -1;
    const long loadRss = daemon > 0 ? StatusField(daemon, "VmRSS:") : -1;

    double lookupMedian = -1;
    if (bridge > 0) {
        // The bridge is ended and waited for before its log is read, so the log no longer grows
        // under the counts below.
        kill(bridge, SIGTERM);
        waitpid(bridge, nullptr, 0);
        lookupMedian = MedianLookupMs(bridgeLog, rated.sent);
        std::ifstream log(bridgeLog);
        size_t found = 0, other = 0;
        for (std::string line; std::getline(log, line);)
            if (line.find(": lookup ") != std::string::npos)
                ++(line.find("): found, ") != std::string::npos ? found : other);
        std::printf("kestrel-pricedb: %zu lookups found their item, %zu did not\n", found, other);
    }
    // Quit with every device still connected.
    double quitMs = -1;
    // Only a kestrel started here is told to quit; one that was already running is left alone.
    if (!dir.empty())
        quitMs = QuitKestrel(options.controlPort, daemon, dir);
    // Set after the quit, so the database application stays connected and answering while
    // kestrel's shutdown is timed.
    stop = true;
    if (flooder.joinable())
        flooder.join();
    if (database.joinable())
        database.join();
    for (Device& device : devices)
        close(device.fd);
    devices.clear();
    if (db >= 0)
        close(db);


    // The same client against the limit relay, then against a loopback echo server.
    Yardsticks y;
    if (!MeasureYardsticks(options, y))
        return 1;

    struct Row {
        std::string metric, kestrel, limit, echo, target;
    };
    const auto answered = [](const RunResult& r) {
        // An empty cell means the run did not take place, which a "0 / 0" would not make plain.
        return r.sent ? std::to_string(r.answered) + " / " + std::to_string(r.sent) : std::string();
    };
    const auto percentile = [](const RunResult& r, double p) {
        return r.sent ? Format(Percentile(r.latencies, p), 3) : std::string();
    };
    const auto rate = [](const RunResult& r) {
        return r.sent ? Format(static_cast<double>(r.answered) / r.seconds, 0) : std::string();
    };
    // kestrel's figure over the relay's, in the same run.
    const auto ratio = [](double ours, double yardstick) {
        // A figure of -1 was not measured and a yardstick of 0 cannot be divided by; either leaves
        // the cell empty.
        return ours >= 0 && yardstick > 0 ? Format(ours / yardstick, 2) : std::string();
    };
    const bool relayRan = y.limitRated.sent > 0;
    const double burstRate = burst.seconds > 0 ? static_cast<double>(burst.answered) / burst.seconds : -1;
    // When the relay did not run, its seconds are 0 too, so the division is left out.
    const double relayBurstRate = relayRan ? static_cast<double>(y.limitBurst.answered) / y.limitBurst.seconds : -1;
    // The targets are text for the reader: no row is compared with them, and they do not affect
    // the exit status.
    const std::vector<Row> rows = {
        {"scans answered (rate run)", answered(rated), answered(y.limitRated), answered(y.echoRated), "all"},
        {"round trip median (ms)", percentile(rated, 0.5), percentile(y.limitRated, 0.5), percentile(y.echoRated, 0.5), ""},
        {"round trip 99th percentile (ms)", percentile(rated, 0.99), percentile(y.limitRated, 0.99),
         percentile(y.echoRated, 0.99), "<= 1 and <= 3 x limit"},
        {"round trip maximum (ms)", percentile(rated, 1.0), percentile(y.limitRated, 1.0), percentile(y.echoRated, 1.0), ""},
        {"with one device flooding: answered", answered(flooded), "", "", "all"},
        {"with one device flooding: median (ms)", percentile(flooded, 0.5), "", "", ""},
        {"with one device flooding: 99th percentile (ms)", percentile(flooded, 0.99), "", "", "< 100"},
        {"with one device flooding: maximum (ms)", percentile(flooded, 1.0), "", "", ""},
        {"codes the flooding device sent (per s)",
         options.flood ? Format(static_cast<double>(floodSent.load()) / options.duration, 0) : "", "", "", ""},
        {"burst throughput (scans/s)", rate(burst), rate(y.limitBurst), rate(y.echoBurst), ">= 40 % of limit"},
        {"kestrel / relay: median", relayRan ? ratio(Percentile(rated.latencies, 0.5),
                                                                Percentile(y.limitRated.latencies, 0.5)) : "", "", "",
         "<= 1.5"},
        {"kestrel / relay: 99th percentile", relayRan ? ratio(Percentile(rated.latencies, 0.99),
                                                                         Percentile(y.limitRated.latencies, 0.99)) : "",
         "", "", "<= 2"},
        {"kestrel / relay: burst", ratio(burstRate, relayBurstRate), "", "", ">= 0.8"},
        {"CPU per burst scan (us)", cpuPerBurstScan >= 0 ? Format(cpuPerBurstScan, 1) : "",
         y.relayCpuPerBurstScan >= 0 ? Format(y.relayCpuPerBurstScan, 1) : "", "", "<= 2 x limit"},
        {"context switches per burst scan", Format(switchesPerScan, 2),
         y.relaySwitchesPerScan >= 0 ? Format(y.relaySwitchesPerScan, 2) : "", "", ""},
        {"devices identified (s)", Format(identified, 0) + " in " + Format(identifySeconds, 2),
         relayRan ? Format(static_cast<double>(y.relayIdentified), 0) + " in " + Format(y.relayIdentifySeconds, 2) : "", "",
         "<= 2 x limit"},
        {"CPU idle (% of one core)", Format(idleCpu, 2), relayRan ? Format(y.relayIdleCpu, 2) : "", "", "<= 0.5"},
        {"CPU at the rate (% of one core)", Format(loadCpu, 1), relayRan ? Format(y.relayRateCpu, 1) : "", "", ""},
        {"resident memory idle / after burst (MiB)",
         Format(static_cast<double>(idleRss) / 1024, 1) + " / " + Format(static_cast<double>(loadRss) / 1024, 1),
         relayRan ? Format(static_cast<double>(y.relayIdleRss) / 1024, 1) + " / " +
                        Format(static_cast<double>(y.relayLoadRss) / 1024, 1)
                  : "",
         "", "<= 64 at 10 000"},
        {"threads", std::to_string(threads), relayRan ? std::to_string(y.relayThreads) : "", "",
         "independent of the devices"},
        {"bridge lookup median, rate run (ms)", bridge > 0 ? Format(lookupMedian, 2) : "", "", "", ""},
        {"bridge context switches per burst scan", bridge > 0 ? Format(bridgeSwitchesPerScan, 2) : "", "", "", ""},
        {"console reply (ms)", Format(consoleReply, 3), "", "", "<= 1"},
        {"quit to exit (ms)", Format(quitMs, 1), relayRan ? Format(y.relayQuitMs, 1) : "", "", "<= 50; <= 500 at 10 000"},
    };
    std::printf("%d devices, %.1f scans per device per second for %.0f s, burst %.0f s\n", options.devices,
                options.rate, options.duration, options.burst);
    std::printf("%-42s %-16s %-16s %-16s %s\n", "", "kestrel", "limit relay", "echo baseline", "target");
    for (const Row& row : rows)
        std::printf("%-42s %-16s %-16s %-16s %s\n", row.metric.c_str(), row.kestrel.c_str(), row.limit.c_str(),
                    row.echo.c_str(), row.target.c_str());

    if (!options.markdown.empty()) {
        // Appends, so that runs with different numbers of devices can be collected in one file.
        std::ofstream md(options.markdown, std::ios::app);
        md << "\n### " << options.devices << " devices, " << options.rate << " scans per device per second, "
           << options.duration << " s; burst " << options.burst << " s\n\n"
           << "| | kestrel | limit relay | echo baseline | target |\n|---|---|---|---|---|\n";
        for (const Row& row : rows)
            md << "| " << row.metric << " | " << row.kestrel << " | " << row.limit << " | " << row.echo << " | "
               << row.target << " |\n";
    }
    // Covers the rate and burst runs, not the flood run or the yardsticks. A rate run that sent
    // nothing does not count as complete.
    const bool complete = rated.answered == rated.sent && burst.answered == burst.sent && rated.sent > 0;
    if (!complete) {
        std::fprintf(stderr, "rate run %zu of %zu answered, burst %zu of %zu\n", rated.answered, rated.sent, burst.answered, burst.sent);
        for (const Device& device : devices)
            if (!device.expected.empty())
                std::fprintf(stderr, "  waiting for %s, holding [%s], database saw it: %d\n", device.expected.c_str(), Readable(device.pending).c_str(),
                             static_cast<int>(std::count(seenCodes.begin(), seenCodes.end(), device.expected)));
    }
    // Without --check an incomplete run is reported above but still ends with status 0.
    if (options.check && !complete) {
        std::fprintf(stderr, "kestrel-bench: not every scan got its answer\n");
        return 1;
    }
    return 0;
}
