/*
 * Loads a running daemon for a set time and judges it by what simulated devices read back on their
 * own connections. One thread plays the database application and one more plays each device; they
 * share a Tally and a stop flag. A device marks its codes with its own prefix and the database
 * application repeats the code in its answer, so the device can tell its own answer from a
 * repeated or foreign one. The daemon's resources are measured before the threads start and after
 * they are joined, and only then are the counters read for the verdict.
 */
#include "bench/Soak.h"

#include "bench/Proc.h"

#include "protocol/Protocol.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <random>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A figure that could not be read stays at -1, so that it is not mistaken for a measured 0.
struct Resources {
    long rssKiB = -1;
    long threads = -1;
    long descriptors = -1;
};

Resources Measure(pid_t pid)
{
    Resources now;
    now.rssKiB = StatusField(pid, "VmRSS:");
    now.threads = StatusField(pid, "Threads:");
    if (DIR* fds = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        // Counting starts from 0 only once the directory is open. The names "." and ".." are no
        // descriptors and are skipped.
        now.descriptors = 0;
        while (dirent* entry = readdir(fds))
            if (entry->d_name[0] != '.')
                ++now.descriptors;
        closedir(fds);
    }
    return now;
}

// The address and port of this end of the connection, which RunDevice looks for in the daemon's
// log. The address is in network byte order, so its bytes in memory already run from left to
// right; only the port needs turning.
std::string LocalId(int fd)
{
    sockaddr_in local{};
    socklen_t size = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    const unsigned char* ip = reinterpret_cast<const unsigned char*>(&local.sin_addr.s_addr);
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
           std::to_string(ip[3]) + ":" + std::to_string(ntohs(local.sin_port));
}

// What every device and the database application count.
struct Tally {
    std::atomic<long> scans{0}, answered{0}, offline{0}, timedOut{0}, late{0};
    std::atomic<long> lost{0}, doubled{0}, misrouted{0};
    std::atomic<long> deviceReconnects{0}, databaseReconnects{0}, unidentified{0};
    // Guards the fault texts only; the counters are atomic. RunSoak reads the texts without it,
    // after every thread has been joined.
    std::mutex lock;
    std::vector<std::string> faults;  // the first few, for the report
    void Fault(std::atomic<long>& counter, const std::string& what)
    {
        ++counter;
        std::lock_guard<std::mutex> hold(lock);
        // The counter has gone up by now: an eleventh fault is counted but not described.
        if (faults.size() < 10)
            faults.push_back(what);
    }
};

// The database application: answers each request with a body naming its
// code; now and then it stops reading, answers what it has, leaves and
// comes back.
void RunDatabase(const SoakSettings& settings, Tally& tally, const std::atomic<bool>& stop)
{
    std::mt19937 random(7);
    while (!stop) {
        const int fd = ConnectTo("127.0.0.1", settings.dbPort);
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // Stays between 1000 and 3999 ms, then leaves even if requests are still on their way.
        // Those scans must then end in '{T}' or '{O}' at the device.
        const auto leaveAt = Clock::now() + std::chrono::milliseconds(1000 + random() % 3000);
        std::string buffer;
        while (!stop && Clock::now() < leaveAt) {
            if (!ReadInto(fd, buffer, 20))
                break;
            std::string replies;
            // One send carries the answers to all requests taken from this read. Code d3-7 gets
            // the body {Ad3-7}.
            for (Request request; TakeRequest(buffer, request);)
                replies += DataFor(request.id, "{A" + request.code + "}");
            if (!replies.empty())
                SendAll(fd, replies);
        }
        close(fd);
        ++tally.databaseReconnects;
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 200));
    }
}

// One device: scans unique codes one at a time, reads its display as tokens
// '{A<code>}' (an answer), '{O}' (offline) and '{T}' (no answer in time), and
// reconnects now and then.
void RunDevice(int number, const SoakSettings& settings, Tally& tally, const std::atomic<bool>& stop)
{
    std::mt19937 random(static_cast<unsigned>(number) * 7919u + 1u);
    // The sequence and both sets outlive a connection, so a code stays unique and a repeated
    // answer is noticed across reconnects.
    unsigned sequence = 0;
    // The closing dash keeps device 1 from taking d12-5 for its own.
    const std::string mine = "d" + std::to_string(number) + "-";
    std::set<std::string> awaitingLate;  // timed out, its answer may still come
    std::set<std::string> done;          // answered
    while (!stop) {
        const int fd = ConnectTo("127.0.0.1", settings.devicePort, SoakDeviceAddress(number));
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // Identification, then wait until kestrel has logged it (a scan sent
        // with the reply would be taken as part of it). The log is read from
        // where it stood at the connect on.
        std::ifstream log(settings.logPath, std::ios::binary | std::ios::ate);
        std::string logged;
        std::string display;
        const auto identifyBy = Clock::now() + std::chrono::seconds(5);
        // Collects bytes until the identification request, ESC and a backquote, is in. If the five
        // seconds pass first, the log loop below does not run and the connection counts as
        // unidentified.
        while (display.find("\x1b`") == std::string::npos && Clock::now() < identifyBy && ReadInto(fd, display, 50)) {
        }
        SendAll(fd, "VX310");
        // (a named device's line goes on with ", name: NAME")
        const std::string connected = "Connected PC_Device type: VX310, ID: " + LocalId(fd);
        bool identified = false;
        while (!identified && Clock::now() < identifyBy) {
            char chunk[65536];
            // Reading up to the end of the file sets the stream's fail state; without clearing it,
            // lines logged later would not be read.
            log.clear();
            log.read(chunk, sizeof chunk);
            logged.append(chunk, static_cast<size_t>(log.gcount()));
            for (auto at = logged.find(connected); !identified && at != std::string::npos;
                 at = logged.find(connected, at + 1)) {
                // The id must end here, since one ending in :4000 is also the start of :40001. A
                // match at the very end of the text gives '\0' and is looked at again after the
                // next read.
                const char next = at + connected.size() < logged.size() ? logged[at + connected.size()] : '\0';
                identified = next == '\n' || next == ',';
            }
            if (!identified && log.gcount() == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!identified) {
            ++tally.unidentified;
            close(fd);
            continue;
        }
        display.clear();

        const auto leaveAt = Clock::now() + std::chrono::milliseconds(1500 + random() % 4000);
        bool open = true;
        while (open && !stop && Clock::now() < leaveAt) {
            const std::string code = mine + std::to_string(++sequence);
            ++tally.scans;
            if (!SendAll(fd, code + "\r"))
                break;
            bool settled = false;
            // With a time-out of 1000 ms the device waits 5 s, so the daemon's own time-out text
            // has ample time to arrive before a scan counts as lost.
            const auto deadline = Clock::now() + std::chrono::milliseconds(settings.answerTimeoutMs + 4000);
            while (!settled && Clock::now() < deadline) {
                if (!ReadInto(fd, display, 20)) {
                    open = false;
                    break;
                }
                // Takes out whole tokens and drops any text before them. From "x{Ad3-7}{A" it
                // takes Ad3-7 and leaves "{A" for the next read.
                for (std::string::size_type begin; (begin = display.find('{')) != std::string::npos;) {
                    const auto end = display.find('}', begin);
                    if (end == std::string::npos)
                        break;
                    const std::string token = display.substr(begin + 1, end - begin - 1);
                    display.erase(0, end + 1);
                    if (token == "O") {
                        ++tally.offline;
                        settled = true;
                    } else if (token == "T") {
                        ++tally.timedOut;
                        awaitingLate.insert(code);
                        settled = true;
                    } else if (token.size() > 1 && token[0] == 'A') {
                        const std::string answered = token.substr(1);
                        // The order of the tests decides the verdict. While device 3 asks d3-8, an
                        // answer of d5-2 is misrouted, d3-7 is doubled if already answered, or
                        // late if it had timed out, and d3-8 settles the scan.
                        if (answered.compare(0, mine.size(), mine) != 0)
                            tally.Fault(tally.misrouted, "device " + mine + " got the answer of " + answered);
                        else if (done.count(answered))
                            tally.Fault(tally.doubled, "answer of " + answered + " came twice");
                        else if (awaitingLate.erase(answered)) {
                            // A late answer does not settle the scan under way, which still waits
                            // for an outcome of its own.
                            ++tally.late;
                            done.insert(answered);
                        } else if (answered == code) {
                            ++tally.answered;
                            done.insert(answered);
                            settled = true;
                        } else {
                            // One of this device's own codes, but neither answered, timed out nor
                            // being asked, such as a code that got the offline text before.
                            tally.Fault(tally.misrouted, "device " + mine + " got " + answered + " while asking " + code);
                        }
                    }
                }
            }
            if (!settled && open)
                tally.Fault(tally.lost, "no outcome for " + code + " from " + LocalId(fd));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a busy shop, not a flood
            if (!open && !settled)
                --tally.scans;  // the connection ended under it (not this test's doing)
        }
        close(fd);
        ++tally.deviceReconnects;
    }
}

void Print(const char* when, const Resources& r)
{
    std::printf("%-6s resident memory %.1f MiB, threads %ld, descriptors %ld\n", when,
                static_cast<double>(r.rssKiB) / 1024, r.threads, r.descriptors);
}

}  // namespace

std::string SoakDeviceAddress(int number)
{
    return "127.0.0." + std::to_string(10 + number);
}

bool RunSoak(const SoakSettings& settings)
{
    Tally tally;
    std::atomic<bool> stop{false};
    const Resources before = Measure(settings.daemon);
    std::thread database(RunDatabase, std::cref(settings), std::ref(tally), std::cref(stop));
    std::vector<std::thread> devices;
    for (int i = 0; i < settings.devices; ++i)
        devices.emplace_back(RunDevice, i, std::cref(settings), std::ref(tally), std::cref(stop));
    std::this_thread::sleep_for(std::chrono::duration<double>(settings.seconds));
    stop = true;
    // A device in the middle of a scan does not look at stop until the scan settles or its
    // deadline passes, so joining can take some seconds. The threads hold references to this
    // function's variables and must end before it returns.
    for (std::thread& device : devices)
        device.join();
    database.join();
    const Resources after = Measure(settings.daemon);

    std::printf("soak: %d devices for %.0f s\n", settings.devices, settings.seconds);
    std::printf("scans %ld: answered %ld, offline %ld, no answer in time %ld (late answers %ld)\n", tally.scans.load(),
                tally.answered.load(), tally.offline.load(), tally.timedOut.load(), tally.late.load());
    std::printf("reconnects: devices %ld (%ld not seen identified within 5 s), database application %ld\n",
                tally.deviceReconnects.load(), tally.unidentified.load(), tally.databaseReconnects.load());
    std::printf("lost %ld, doubled %ld, misrouted %ld\n", tally.lost.load(), tally.doubled.load(),
                tally.misrouted.load());
    Print("start", before);
    Print("end", after);
    for (const std::string& fault : tally.faults)
        std::printf("  %s\n", fault.c_str());
    // A device kestrel does not identify within 5 s on loopback is a fault
    // too; more than one connection in ten fails the run.
    const long connects = tally.deviceReconnects.load() + tally.unidentified.load();
    // Multiplied out to stay in whole numbers: 3 of 30 passes (30 <= 30), 4 of 39 fails (40 > 39).
    const bool identifying = tally.unidentified.load() * 10 <= connects;
    if (!identifying)
        std::printf("  %ld of %ld connections were not seen identified within 5 s\n", tally.unidentified.load(),
                    connects);
    // A run without a single answer fails too, although it shows no fault.
    return tally.lost == 0 && tally.doubled == 0 && tally.misrouted == 0 && tally.answered > 0 && identifying;
}
