// Hostile and broken peers, end to end: nothing crosses from one database
// connection to the next, no input grows without bound, nothing that a peer
// does cuts or loses what another peer is owed.
#include "tests/support/KestrelTest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string offline = "\x1b%\x1b'00Database Offline...\x1b'01\nNo price information\x1b'02\navailable.";

class ReliabilityTest : public QuietKestrelTest {
protected:
    // Writes bytes in pieces as fast as the socket takes them; false when
    // the peer stops taking them for seconds.
    // A device whose socket the test drives itself: identified, then left alone.
    TcpClient IdentifiedRawDevice()
    {
        TcpClient device(run->devicePort);
        EXPECT_FALSE(device.ReadUntil("\x1b`").empty());
        device.Send("VX310\r");
        EXPECT_TRUE(run->WaitForLog("Connected PC_Device type: VX310, ID: " + device.LocalId()));
        return device;
    }
    // Leaves the daemon room for room more descriptors (its limit: where
    // room free ones lie below it, the holes among those it holds counted);
    // its old limits in old, to put back.
    bool TightenDescriptors(rlim_t room, rlimit& old)
    {
        const std::string fdDir = "/proc/" + std::to_string(run->Pid()) + "/fd";
        rlim_t limit = 0;
        for (rlim_t free = 0; free < room || access((fdDir + "/" + std::to_string(limit)).c_str(), F_OK) == 0; ++limit)
            if (access((fdDir + "/" + std::to_string(limit)).c_str(), F_OK) != 0)
                ++free;
        rlimit tight{limit, 0};
        if (prlimit(run->Pid(), RLIMIT_NOFILE, nullptr, &old) != 0)
            return false;
        tight.rlim_max = old.rlim_max;
        return prlimit(run->Pid(), RLIMIT_NOFILE, &tight, nullptr) == 0;
    }
    // A run that exhausts the daemon's descriptors on purpose (see
    // KestrelRun::AllowUncheckableCalls).
    void StartOutOfDescriptors()
    {
        run.reset(new KestrelRun(IniKeys{{"Socket", {{"AliveTimeout", "3600"}}}}));
        run->AllowUncheckableCalls();
        ASSERT_TRUE(run->StartAndWaitReady());
    }
    static bool Stream(TcpClient& client, size_t total, char fill, size_t piece = 1 << 16)
    {
        const std::string chunk(piece, fill);
        for (size_t sent = 0; sent < total; sent += piece)
            if (!client.Send(chunk))
                return false;
        return true;
    }
};

bool PeakBelow(KestrelRun& run, long mib)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    (void)run;
    (void)mib;
    return true;  // the sanitizers' own memory hides the program's
#else
    const long peak = run.PeakRssKiB();
    EXPECT_GT(peak, 0);
    return peak < mib * 1024;
#endif
}

}  // namespace

TEST_F(ReliabilityTest, ADeadDatabaseApplicationsLeftoversNeverReachTheNextOne)
{
    Start({{"DBServer", {{"TagTimeout", "300"}}}});
    auto a = Device();
    auto b = Device();
    const std::string closed = "Server 'DB_Server' (port " + std::to_string(run->dbPort) + "): connection from";

    // Torn inside a body: dropped with its size, never shown.
    auto first = Database();
    const std::string torn = "<data id=" + a->Id() + ">4.";
    first->Send(torn);
    first->Reset();
    ASSERT_TRUE(run->WaitForLog("connection ended inside a message; its " + std::to_string(torn.size()) +
                                " bytes are dropped"));
    auto second = Database();
    // No current device on a new connection: plain text reaches nobody.
    second->Send("plain");
    second->Send("<data id=" + b->Id() + ">5.00</data>");
    ASSERT_TRUE(b->WaitForDisplay("5.00"));
    second->Send("<data id=" + a->Id() + ">ok</data>");
    ASSERT_TRUE(a->WaitForDisplay("ok"));
    EXPECT_EQ(a->Display(), "ok");
    EXPECT_EQ(b->Display(), "5.00");

    // With a current device, and the next one connecting after the tag
    // time-out: the stale part is not pushed to anybody.
    second->Send("<data id=" + a->Id() + ">7.");
    second->Reset();
    ASSERT_TRUE(run->WaitForLogCount(closed, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto third = Database();
    third->Send("<data id=" + a->Id() + ">8</data>");
    ASSERT_TRUE(a->WaitForDisplay("ok8"));
    EXPECT_EQ(a->Display(), "ok8");
    EXPECT_EQ(CountOf(run->Log(), "bytes are dropped"), 2u);
}

TEST_F(ReliabilityTest, ACodeWaitingForRoomInTheOutboxHoldsUpNoOtherDeviceAndGoesOutWhenRoomComes)
{
    // One device may fill the outbox; the others are polled every second.
    Start({{"DBServer", {{"TagTimeout", "6000"}}}, {"Socket", {{"MaxPendingScans", "0"}, {"AliveTimeout", "1"}}}});
    // A database application with a small window that reads only later.
    const int fd = ConnectWithSmallWindow(run->dbPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(run->WaitForLog("Server 'DB_Server' (port " + std::to_string(run->dbPort) + "): accepted"));
    // Four devices besides, so that one shares the filling device's I/O
    // loop (there are at most four).
    std::vector<std::unique_ptr<SimDevice>> others;
    for (int i = 0; i < 4; ++i)
        others.push_back(Device());

    // Codes in bursts until the outbox and the sockets are full and one
    // code has waited the 6 s for room (the offline text), then one burst
    // more: each code that finds the outbox full waits for room, then is
    // shown the offline text. (Always busy reading, it is never polled.)
    auto filling = Device();
    std::atomic<size_t> codes{0};
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        std::string code(200, '7');
        for (int burst = 0, more = 1; burst < 400 && more >= 0; ++burst) {
            std::string bytes;
            for (int i = 0; i < 2000; ++i) {
                code.replace(0, 7, std::to_string(1000000 + codes.load() + i));
                bytes += code + "\r";
            }
            filling->Scan(bytes);
            codes += 2000;
            if (CountOf(filling->Display(), offline) > 0)
                --more;
        }
        sent = true;
    });
    // (Whatever is found, the application reads at the end, which lets the sender finish.)
    const bool full = filling->WaitForDisplay(offline, 120000);
    EXPECT_TRUE(full);
    std::vector<size_t> polls;
    for (auto& other : others)
        polls.push_back(other->Polls());
    // Through the next whole wait of the filling device, every other device
    // is still polled about once a second (a device held up by the wait
    // would be polled once at most, when one wait ended).
    // (Its display holds nothing but offline texts.)
    const bool waitedAgain = full && filling->WaitForDisplaySize(2 * offline.size(), 60000);
    EXPECT_TRUE(waitedAgain);
    for (size_t i = 0; waitedAgain && i < others.size(); ++i)
        EXPECT_GE(others[i]->Polls(), polls[i] + 3) << "device " << others[i]->Id() << " was held up";

    // The application reads: room comes, and every code is either sent, in
    // order, or was given the offline text.
    const int wide = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wide, sizeof wide);
    std::string received;
    char chunk[65536];
    const std::string from = "<request id=" + filling->Id();
    const auto settled = [&] {
        return sent && CountOf(received, from) + CountOf(filling->Display(), offline) == codes.load();
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!settled() && std::chrono::steady_clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 100) > 0) {
            const ssize_t got = read(fd, chunk, sizeof chunk);
            if (got <= 0)
                break;
            received.append(chunk, static_cast<size_t>(got));
        }
    }
    close(fd);
    sender.join();
    EXPECT_TRUE(settled()) << CountOf(received, from) << " sent, " << CountOf(filling->Display(), offline)
                           << " offline";
    EXPECT_LT(received.find(">1000000"), received.find(">1000001"));
    EXPECT_LT(received.find(">1001998"), received.find(">1001999"));
}

TEST_F(ReliabilityTest, ARequestCutByTheEndOfAConnectionIsDroppedAndItsDeviceShownTheOfflineText)
{
    // One device fills the link's outbox here: its share of unanswered
    // requests is turned off (0) for that.
    Start({{"DBServer", {{"TagTimeout", "200"}}}, {"Socket", {{"MaxPendingScans", "0"}}}});
    // A database application with a small window that never reads.
    const int fd = ConnectWithSmallWindow(run->dbPort);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(run->WaitForLog("Server 'DB_Server' (port " + std::to_string(run->dbPort) + "): accepted"));

    auto device = Device();
    // Codes of 4000 bytes until the outbox is full (the link writes no more,
    // so it holds a request it could write only a part of): the device is
    // then shown the offline text for the scan that could not be queued.
    std::string code(4000, '7');
    std::string burst;
    for (int i = 0; i < 8000 && CountOf(device->Display(), offline) == 0; ++i) {
        code.replace(0, 6, std::to_string(100000 + i));
        burst += code + "\r";
        if (i % 500 == 499) {
            device->Scan(burst);
            burst.clear();
            device->WaitForDisplay(offline, 200);
        }
    }
    ASSERT_TRUE(device->WaitForDisplay(offline, 30000));
    const size_t offlineBefore = CountOf(device->Display(), offline);

    // It resets; the request it had a part of is dropped, its device told.
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);
    ASSERT_TRUE(run->WaitForLog("connection ended inside the request of " + device->Id()));
    EXPECT_TRUE(device->WaitForDisplaySize(device->Display().size() + 1));
    EXPECT_GT(CountOf(device->Display(), offline), offlineBefore);

    // The next application gets whole requests only (first the thousands
    // that were queued and not yet begun).
    auto next = Database();
    device->Scan("42\r");
    ASSERT_TRUE(next->WaitForReceived("<request id=" + device->Id() + " type=VX310>42</request>", 60000));
    const std::string received = next->Received();
    EXPECT_EQ(received.compare(0, 9, "<request "), 0) << received.substr(0, 80);
    for (const auto& request : next->Requests())
        EXPECT_TRUE(request.code == "42" || request.code.size() == 4000) << request.code.size();
    EXPECT_EQ(CountOf(received, "<request"), CountOf(received, "</request>"));
}

TEST_F(ReliabilityTest, StrayClosingTagsAreDroppedAtOnceAndASkipEndsWithItsMessage)
{
    Start({{"DBServer", {{"TagTimeout", "300"}}}});
    auto db = Database();
    auto device = Device();
    // 100 stray closing tags cost no time-out (5 s by default here: 300 ms).
    std::string stray;
    for (int i = 0; i < 100; ++i)
        stray += "</data>";
    db->Send(stray + "<data id=" + device->Id() + ">1</data>");
    ASSERT_TRUE(device->WaitForDisplay("1", 250));
    db->Send("</data></data><data>2</data>");
    ASSERT_TRUE(device->WaitForDisplay("12", 250));

    // A message given up after its time-out ends its skip: later messages are messages.
    db->Send("<data>torn");
    ASSERT_TRUE(run->WaitForLog("gave up an incomplete message of 10 bytes"));
    db->Send("<data>3</data>");
    ASSERT_TRUE(device->WaitForDisplay("12<data>torn3"));
    db->Send("</data></data>");
    db->Send("<data>4</data>");
    ASSERT_TRUE(device->WaitForDisplay("12<data>torn34"));
    EXPECT_EQ(device->Display(), "12<data>torn34");
}

TEST_F(ReliabilityTest, AMessageWhosePiecesKeepComingIsDeliveredAndOneThatNeverEndsIsBounded)
{
    const int tagTimeout = 1500;
    Start({{"DBServer", {{"TagTimeout", std::to_string(tagTimeout)}}}});
    auto db = Database();
    auto device = Device();
    // Each gap a third of the time-out (room for a busy machine's delays), all
    // of them together above it: one message.
    db->Send("<data id=" + device->Id() + ">");
    for (const char* piece : {"4", ".", "9", "9</data>"}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(tagTimeout / 3));
        db->Send(piece);
    }
    ASSERT_TRUE(device->WaitForDisplay("4.99"));
    EXPECT_EQ(device->Display(), "4.99");

    // 3 MB written at once arrives whole, with every byte in place.
    std::string big(3 << 20, 'x');
    for (size_t i = 0; i < big.size(); i += 997)
        big[i] = static_cast<char>('a' + i % 26);
    db->Send("<data>" + big + "</data>");
    ASSERT_TRUE(device->WaitForDisplaySize(4 + big.size(), 20000));
    EXPECT_TRUE(device->Display().substr(4) == big);

    // '<dat' followed by steady traffic: given up after the time-out,
    // however long the traffic goes on; a time-out restarted by every byte
    // would never give it up within ten time-outs of traffic.
    const size_t mark = device->Display().size();
    db->Send("<dat");
    const auto traffic = std::chrono::steady_clock::now() + std::chrono::milliseconds(10 * tagTimeout);
    bool through = false;
    for (int i = 0; std::chrono::steady_clock::now() < traffic && !through; ++i) {
        db->Send("<data>n" + std::to_string(i) + "</data>");
        through = device->WaitForDisplay("n", 50, mark + 4);
    }
    ASSERT_TRUE(through);
    EXPECT_TRUE(run->WaitForLog("gave up an incomplete message of "));
}

TEST_F(ReliabilityTest, AGiveUpWithNoCurrentDeviceIsLoggedAsDropped)
{
    Start({{"DBServer", {{"TagTimeout", "200"}}}});
    auto device = Device();
    auto db = Database();
    db->Send("<data>never");
    EXPECT_TRUE(run->WaitForLog("gave up an incomplete message of 11 bytes after "));
    EXPECT_TRUE(run->WaitForLog("ms; no current device, dropped"));
    db->Send("<data id=" + device->Id() + ">after</data>");
    ASSERT_TRUE(device->WaitForDisplay("after"));
    EXPECT_EQ(device->Display(), "after");
}

TEST_F(ReliabilityTest, EndlessInputIsBoundedOnEveryPortAndOthersAreServedMeanwhile)
{
    Start();
    const size_t total = 48u << 20;  // far beyond every bound
    auto other = Device();

    // A device line without an end.
    {
        TcpClient endless = IdentifiedRawDevice();
        std::thread writer([&] { Stream(endless, total, '5', 4096); });
        other->Scan("1\r");
        EXPECT_TRUE(other->WaitForDisplay(offline));
        writer.join();
        endless.Send("\r\n123\r\n");
        EXPECT_FALSE(endless.ReadUntil(offline, 30000).empty());
        EXPECT_EQ(CountOf(run->Log(), "a code line longer than 4096 bytes is dropped"), 1u);
    }
    // A console line without an end.
    {
        TcpClient console(run->controlPort);
        ASSERT_FALSE(console.ReadUntil("rk-telnet> ").empty());
        ASSERT_TRUE(Stream(console, total, 'c'));
        console.Send("\rversion\r");
        EXPECT_FALSE(console.ReadUntil("version 0.1", 30000).empty());
        EXPECT_EQ(CountOf(run->Log(), "a console line longer than 1024 bytes is dropped"), 1u);
        console.Send("close\r");
    }
    // One tag on the database link that never closes.
    {
        auto db = Database();
        db->Send("<data>");
        std::string chunk(1 << 16, 'd');
        for (size_t sent = 0; sent < total; sent += chunk.size())
            ASSERT_TRUE(db->Send(chunk));
        other->Scan("2\r");
        db->Send("<data id=" + other->Id() + ">served</data>");
        EXPECT_TRUE(other->WaitForDisplay("served", 30000));
        EXPECT_TRUE(run->WaitForLog("gave up an incomplete message of "));
    }
    EXPECT_TRUE(PeakBelow(*run, 32)) << run->PeakRssKiB() << " KiB";
}

TEST_F(ReliabilityTest, AFailedAcceptLogsNoRemovedDevice)
{
    StartOutOfDescriptors();
    // No new descriptor for the daemon: its limit is its lowest free one.
    rlimit old{};
    ASSERT_TRUE(TightenDescriptors(0, old));
    std::vector<std::unique_ptr<SimDevice>> devices;
    for (int i = 0; i < 10; ++i)
        devices.emplace_back(new SimDevice(run->devicePort, "VX310"));
    ASSERT_TRUE(run->WaitForLog("no descriptor left to accept a connection, waiting"));
    // Several failed accepts, 100 ms apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    ASSERT_EQ(prlimit(run->Pid(), RLIMIT_NOFILE, &old, nullptr), 0);
    ASSERT_TRUE(run->WaitForLog("accepting connections again"));
    ASSERT_TRUE(run->WaitForLogCount("Connected PC_Device type: VX310, ID: ", 10, 10000));
    devices.clear();
    ASSERT_TRUE(run->WaitForLogCount("Removed PC_Device type: VX310, ID: 127.0.0.1:", 10, 10000));
    EXPECT_EQ(CountOf(run->Log(), "Removed PC_Device"), 10u) << run->Log();
}

TEST_F(ReliabilityTest, ASlowConsoleReaderGetsEveryReplyWholeAndAStalledOneIsClosed)
{
    Start();
    const int commands = 20000;  // about 5 MB of help texts
    {
        TcpClient console(run->controlPort);
        ASSERT_FALSE(console.ReadUntil("rk-telnet> ").empty());
        std::string burst;
        for (int i = 0; i < commands; ++i)
            burst += "help\r";
        ASSERT_TRUE(console.Send(burst));
        // Read slowly at first, then at full speed.
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            console.ReadFor(1);
        }
        std::string all = console.Pending();
        while (CountOf(all, "==========\r\n") < 2 * static_cast<size_t>(commands)) {  // each help text has two
            const std::string more = console.ReadFor(2000);
            if (more.empty())
                break;
            all += more;
        }
        // Every reply whole, the prompts (one per batch of commands) between them.
        for (std::string::size_type at; (at = all.find("rk-telnet> ")) != std::string::npos;)
            all.erase(at, 11);
        const std::string one = all.substr(0, all.find("Telnet help:", 1));
        ASSERT_NE(one.find("quit   : quits the entire application.\r\n"), std::string::npos) << one;
        std::string replies;
        for (int i = 0; i < commands; ++i)
            replies += one;
        EXPECT_TRUE(all == replies) << all.size() << " bytes instead of " << replies.size();
        console.Send("close\r");
    }
    // One that never reads is closed after the write limit, and logged.
    TcpClient stalled(run->controlPort);
    const int fd = stalled.Fd();
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string burst;
    for (int i = 0; i < commands; ++i)
        burst += "help\r";
    stalled.Send(burst);
    EXPECT_TRUE(run->WaitForLog("the console client took no reply for 5000 ms, closing it", 15000));
    // The console serves the next operator.
    TcpClient next(run->controlPort);
    EXPECT_FALSE(next.ReadUntil("rk-telnet> ", 5000).empty());
}

TEST_F(ReliabilityTest, AnIdleConsoleClientIsClosedAfterIdleTimeout)
{
    Start({{"ControlServer", {{"IdleTimeout", "1"}}}});
    TcpClient idle(run->controlPort);
    ASSERT_FALSE(idle.ReadUntil("rk-telnet> ").empty());
    EXPECT_TRUE(idle.WaitClosed(5000));
    EXPECT_TRUE(run->WaitForLog("the console client sent nothing for 1 s, closing it"));
    // Whoever waited behind it is served.
    EXPECT_EQ(run->Quit(), 0);
}

TEST_F(ReliabilityTest, HealthyDevicesGetEveryTextWholeAndAStalledOneLosesWholeTextsOnly)
{
    Start();
    auto db = Database();
    std::vector<std::unique_ptr<SimDevice>> healthy;
    for (int i = 0; i < 3; ++i)
        healthy.push_back(Device());
    // A device that is identified, then never reads again.
    TcpClient stalled = IdentifiedRawDevice();

    // 1024 broadcasts of 10 kB, each numbered at both ends, in batches of
    // just under the queue's bound: a device that keeps reading, however
    // slowly, is never more than that behind, so it loses nothing.
    std::string expected;
    for (int i = 0; i < 1024;) {
        for (const int end = std::min(i + 100, 1024); i < end; ++i) {
            const std::string tag = "[" + std::to_string(10000 + i) + "]";
            const std::string body = tag + std::string(10000 - 2 * tag.size(), 'b') + tag;
            expected += body;
            db->Send("<bc>" + body + "</bc>");
        }
        for (auto& device : healthy)
            ASSERT_TRUE(device->WaitForDisplaySize(expected.size(), 30000)) << device->Display().size();
    }
    for (auto& device : healthy)
        EXPECT_TRUE(device->Display() == expected) << device->Display().size();
    EXPECT_TRUE(run->WaitForLog("Connection " + stalled.LocalId() + ": more than 1048576 bytes wait to be written"));
    // What the stalled one gets is whole texts, in order.
    std::string got;
    for (std::string more; !(more = stalled.ReadFor(500)).empty();)
        got += more;
    got = stalled.Pending() + got;
    const std::string dropped = "Connection " + stalled.LocalId() + ": caught up; ";
    EXPECT_TRUE(run->WaitForLog(dropped));
    ASSERT_EQ(got.size() % 10000, 0u) << got.size();
    for (size_t at = 0; at < got.size(); at += 10000) {
        const std::string text = got.substr(at, 10000);
        EXPECT_EQ(text.substr(0, 7), text.substr(10000 - 7)) << at;
    }
    // One 3 MB broadcast reaches every reading device whole.
    const std::string big(3 << 20, 'Z');
    db->Send("<bc>" + big + "</bc>");
    for (auto& device : healthy)
        EXPECT_TRUE(device->WaitForDisplaySize(expected.size() + big.size(), 30000));
}

TEST_F(ReliabilityTest, ALogReaderThatGoesAwayCostsLogLinesNotTheProcess)
{
    int pipeFds[2];
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);  // the daemon gets the write end only
    run.reset(new KestrelRun({{"", {{"logpath", "/nonexistent/dir/pclog.txt"}}},
                              {"Socket", {{"AliveTimeout", "3600"}}}}));
    run->stdoutFd = pipeFds[1];
    ASSERT_EQ(run->Start(), 0);
    close(pipeFds[1]);
    // Read the first lines, then go away.
    std::string seen;
    char buffer[4096];
    for (int i = 0; i < 200 && seen.find("socketserver Connection_Manager (port") == std::string::npos; ++i) {
        pollfd p{pipeFds[0], POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
            if (got <= 0)
                break;
            seen.append(buffer, static_cast<size_t>(got));
        }
    }
    ASSERT_NE(seen.find("socketserver Connection_Manager (port"), std::string::npos) << seen;
    close(pipeFds[0]);
    // Lines logged now go nowhere; the daemon lives on and quits in order.
    {
        SimDevice device(run->devicePort, "VX310");
        // Scans from the first identification request on, until one is
        // answered: one that crosses the identification reply is taken as
        // part of it. (Nothing logs when the device is identified.)
        ASSERT_TRUE(device.WaitForPolls(1, 20000));
        bool shown = false;
        for (int i = 0; i < 100 && !shown; ++i) {
            device.Scan("1\r");
            shown = device.WaitForDisplay(offline, 200);
        }
        EXPECT_TRUE(shown) << "polls: " << device.Polls() << ", display: " << device.Display();
    }
    EXPECT_EQ(run->Quit(), 0);
    EXPECT_NE(run->Ini().find("[Socket]"), std::string::npos);  // written back
}

TEST_F(ReliabilityTest, AnUnansweredRequestGetsTheAnswerTimeoutTextAndALateAnswerStillArrives)
{
    Start({{"Socket", {{"AnswerTimeout", "300"}, {"AnswerTimeoutText", "no<ESC>answer"}}}});
    auto db = Database();  // connected, never answers by itself
    auto device = Device();
    device->Scan("1\r");
    ASSERT_TRUE(db->WaitForRequests(1));
    ASSERT_TRUE(device->WaitForDisplay("no\x1b" "answer", 3000));
    device->Scan("2\r");
    ASSERT_TRUE(db->WaitForRequests(2));
    // The late answer of the first, then the second's in time: no second text.
    db->Send("<data id=" + device->Id() + ">late</data><data id=" + device->Id() + ">p2</data>");
    ASSERT_TRUE(device->WaitForDisplay("p2"));
    device->Scan("3\r");
    ASSERT_TRUE(db->WaitForRequests(3));
    db->Send("<data id=" + device->Id() + ">p3</data>");
    ASSERT_TRUE(device->WaitForDisplay("p3"));
    // Give a due time-out for the answered ones its chance to show, wrongly.
    device->Scan("4\r");
    ASSERT_TRUE(device->WaitForDisplay("p3no\x1b" "answer", 3000));
    EXPECT_EQ(device->Display(), "no\x1b" "answerlatep2p3no\x1b" "answer");
}

TEST(ListenerAddressTest, AnAddressAListenerCannotTakeIsAFatalStartUpError)
{
    for (const std::string address : {"not-an-address", "::1", ""}) {
        SCOPED_TRACE(address);
        KestrelRun run({{"DBServer", {{"address", address}}}});
        EXPECT_EQ(run.Start(), 1);  // the starting process waits for the daemon's outcome
        EXPECT_TRUE(run.WaitForCount(KestrelRun::STDERR,
                                     "Fatal Error: in  (MAIN): Fatal Error -  address '" + address +
                                         "' in /DBServer/ cannot be used for a listener (key \"address\")",
                                     1));
    }
}

namespace {

// A cap on the threads of one process, through the pids controller of the
// system's control groups, as a service manager's TasksMax= is; undone at the end.
class ThreadCap {
public:
    ThreadCap(pid_t pid_, const std::string& root_ = "/sys/fs/cgroup/pids") : pid(pid_), root(root_)
    {
        group = root + "/kestrel-test-" + std::to_string(getpid());
        usable = mkdir(group.c_str(), 0755) == 0 && Write(group + "/cgroup.procs", std::to_string(pid));
    }
    ~ThreadCap()
    {
        if (usable)
            Write(root + "/cgroup.procs", std::to_string(pid));
        rmdir(group.c_str());
    }
    bool Usable() const { return usable; }
    bool Set(const std::string& limit) { return Write(group + "/pids.max", limit); }

private:
    static bool Write(const std::string& path, const std::string& text)
    {
        const int fd = open(path.c_str(), O_WRONLY);
        const bool done = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0)
            close(fd);
        return done;
    }
    pid_t pid;
    std::string root, group;
    bool usable = false;
};

size_t EntriesIn(const std::string& dir)
{
    size_t count = 0;
    if (DIR* listing = opendir(dir.c_str())) {
        while (const dirent* entry = readdir(listing))
            count += entry->d_name[0] != '.';
        closedir(listing);
    }
    return count;
}

}  // namespace

TEST_F(ReliabilityTest, DevicesNeedNoThreadsOfTheirOwnSoAThreadCapRefusesNone)
{
    Start();
    const std::string proc = "/proc/" + std::to_string(run->Pid());
    ThreadCap cap(run->Pid());
    if (!cap.Usable())
        GTEST_SKIP() << "no pids control group can be made here (needs root and /sys/fs/cgroup/pids)";
    const size_t descriptors = EntriesIn(proc + "/fd");
    // Not one thread more than it runs now.
    const size_t threads = EntriesIn(proc + "/task");
    ASSERT_TRUE(cap.Set(std::to_string(threads)));
    std::vector<std::unique_ptr<SimDevice>> devices;
    for (int i = 0; i < 40; ++i)
        devices.emplace_back(new SimDevice(run->devicePort, "VX310"));
    for (auto& device : devices) {
        ASSERT_TRUE(run->WaitForLog("Connected PC_Device type: VX310, ID: " + device->Id()));
        device->Scan("4000\r");
    }
    for (auto& device : devices)
        EXPECT_TRUE(device->WaitForDisplay(offline)) << device->Id();
    EXPECT_EQ(EntriesIn(proc + "/task"), threads);
    EXPECT_EQ(run->Log().find("could not start"), std::string::npos);
    ASSERT_TRUE(cap.Set("max"));
    devices.clear();
    // Every descriptor comes back once the peers have gone.
    bool back = false;
    for (int i = 0; i < 500 && !(back = EntriesIn(proc + "/fd") == descriptors); ++i)
        poll(nullptr, 0, 10);
    EXPECT_TRUE(back) << EntriesIn(proc + "/fd") << " descriptors, " << descriptors << " before";
}

TEST_F(ReliabilityTest, WhenDescriptorsRunOutEachPeerThatLeavesMakesRoomAtOnceAndTheLogStaysShort)
{
    StartOutOfDescriptors();
    const rlim_t room = 20;
    rlimit old{};
    ASSERT_TRUE(TightenDescriptors(room, old));
    // Ten times as many devices as there is room for: the others wait to be accepted.
    const size_t rounds = 10;
    std::vector<std::unique_ptr<TcpClient>> devices;
    for (size_t i = 0; i < rounds * room; ++i)
        devices.emplace_back(new TcpClient(run->devicePort));
    // Each round, the connected ones leave and the next ones are accepted:
    // a removal is never held up by the wait for a descriptor (at 100 ms a
    // removal, as it was, the rounds would take 20 s).
    const auto start = std::chrono::steady_clock::now();
    for (size_t round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Accepted: asked for its identification.
        for (size_t d = (round - 1) * room; d < round * room; ++d)
            ASSERT_FALSE(devices[d]->ReadUntil("\x1b`", 10000).empty()) << "device " << d << " was not accepted";
        for (size_t d = (round - 1) * room; d < round * room; ++d)
            devices[d]->Close();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_EQ(prlimit(run->Pid(), RLIMIT_NOFILE, &old, nullptr), 0);
    // One episode after another within a minute: told once, with a count.
    const std::string log = run->Log();
    EXPECT_EQ(CountOf(log, "no descriptor left to accept a connection, waiting"), 1u) << log;
    EXPECT_LE(CountOf(log, "accepting connections again"), 1u) << log;
    EXPECT_NE(log.find("accepts failed for want of a descriptor)"), std::string::npos) << log;
}

TEST_F(ReliabilityTest, ADeviceHasAShareOfUnansweredScansAndOneThatFloodsHoldsNobodyUp)
{
    Start({{"Socket", {{"AnswerTimeout", "1500"}, {"AnswerTimeoutText", "{T}"}}}});
    auto db = Database();
    auto flood = Device();
    auto other = Device();
    // Fifty codes at once and no answer yet: eight go to the database, the rest are dropped.
    std::string burst;
    for (int i = 0; i < 50; ++i)
        burst += "f" + std::to_string(i) + "\r";
    flood->Scan(burst);
    ASSERT_TRUE(run->WaitForLog("PC_Device " + flood->Id() + ": 8 scans wait for answers; its further codes are dropped"));
    other->Scan("o1\r");
    ASSERT_TRUE(db->WaitForRequests(9));
    auto requests = db->Requests();
    EXPECT_EQ(requests.size(), 9u);
    EXPECT_EQ(requests.back().id, other->Id());  // the other device's scan went straight through
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(requests[i].code, "f" + std::to_string(i));
    // An answer frees one place.
    db->Send("<data id=" + flood->Id() + ">a0</data>");
    ASSERT_TRUE(flood->WaitForDisplay("a0"));
    flood->Scan("g\r");
    ASSERT_TRUE(db->WaitForRequests(10));
    EXPECT_EQ(db->Requests().back().code, "g");
    // The answer time-out frees the others: the device is served again, and
    // the end of the episode says what it cost.
    ASSERT_TRUE(flood->WaitForDisplay("{T}", 5000));
    for (int tries = 0; tries < 100 && db->Requests().size() < 11; ++tries) {
        flood->Scan("h\r");
        db->WaitForRequests(11, 50);
    }
    ASSERT_EQ(db->Requests().size(), 11u);
    EXPECT_EQ(db->Requests().back().code, "h");
    EXPECT_TRUE(run->WaitForLog("PC_Device " + flood->Id() + ": answered again; "));
    EXPECT_EQ(CountOf(run->Log(), "its further codes are dropped"), 1u) << run->Log();
}
