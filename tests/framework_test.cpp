// The socket framework in this process: a multi-connection server with a
// small recording connection behind a real loopback listener, and real
// client sockets.
#include "base/Error.h"
#include "net/IoLoop.h"
#include "net/MultiSocketServer.h"
#include "net/Socket.h"
#include "tests/support/InProcess.h"
#include "tests/support/Tcp.h"
#include "tests/support/WxMain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <random>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/epoll.h>
#include <thread>
#include <functional>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

// What the recording connections saw, shared with the test thread.
struct Record {
    std::mutex lock;
    std::string received;
    std::vector<std::string> started;  // IDs, in start order
    std::vector<std::string> ended;    // IDs, in end order
    std::vector<std::string> removed;  // IDs whose removal the server carried out
    size_t delivered = 0;               // texts posted and written by the loop
    std::vector<DaemonClock::time_point> toldAhead;  // when the texts written ahead were, as the loop learnt it
    size_t toldAtInput = 0;             // how many of those the loop knew of at the last input
};

// Reads and records; 'X' ends the connection from inside, 'E' raises a
// socket error in the hook. A deaf one never reads (it does not notice its
// peer going) and a stillborn one is never handed to a loop.
class RecordingSocket : public S_Socket {
public:
    RecordingSocket(Record& record_, bool deaf_, bool stillborn_, bool ahead_)
        : S_Socket("", "", ""), record(record_), deaf(deaf_), stillborn(stillborn_), ahead(ahead_)
    {
    }
    ~RecordingSocket() override
    {
        std::lock_guard<std::mutex> hold(record.lock);
        record.ended.push_back(GetId());
    }
    void Start(IoLoop* loop_) override
    {
        if (!stillborn)
            S_Socket::Start(loop_);
    }
    void OnStart() override
    {
        WatchInput(!deaf);
        AllowWriteAhead(ahead);
        std::lock_guard<std::mutex> hold(record.lock);
        record.started.push_back(GetId());
    }
    void OnInput() override
    {
        if (!IsConnected())
            return;
        std::string bytes;
        if (io.Read(bytes, 100) != SocketIo::IO_DATA)
            return;
        {
            std::lock_guard<std::mutex> hold(record.lock);
            record.received += bytes;
            record.toldAtInput = record.toldAhead.size();
        }
        if (bytes.find('E') != std::string::npos)
            throw S_Error(ERR_SOCKET, 2, "");
        if (bytes.find('X') != std::string::npos)
            stopRequested = true;
    }
    void Deliver(const std::shared_ptr<const std::string>& text, Delivery kind) override
    {
        {
            std::lock_guard<std::mutex> hold(record.lock);
            ++record.delivered;
        }
        S_Socket::Deliver(text, kind);
    }
    void DeliveredAhead(Delivery, uint32_t, Clock::time_point writtenAt) override
    {
        std::lock_guard<std::mutex> hold(record.lock);
        record.toldAhead.push_back(writtenAt);
    }
    using S_Socket::Stop;

private:
    Record& record;
    bool deaf;
    bool stillborn;
    bool ahead;
};

class TestServer : public S_MultiSocketServer {
public:
    TestServer(const wxIPV4address& listenOn, Record& record_)
        : S_MultiSocketServer(listenOn, "Test_Server", "", wxSOCKET_REUSEADDR), record(record_)
    {
    }
    S_Socket* CreateSocket() override
    {
        const int number = created++;
        if (number == nullAt)
            return nullptr;
        auto* connection = new RecordingSocket(record, deafUpTo > number, stillbornUpTo > number, aheadUpTo > number);
        std::lock_guard<std::mutex> hold(socketsMade);
        made.push_back(connection);
        return connection;
    }
    void RemoveSocket(const std::string& id) override
    {
        if (holdRemovals)
            WaitUntil([this] { return IsStopRequested(); }, 10000);
        S_MultiSocketServer::RemoveSocket(id);
        // Recorded once carried out, so that a test that sees it sees the registry without it.
        std::lock_guard<std::mutex> hold(record.lock);
        record.removed.push_back(id);
    }
    RecordingSocket* Made(size_t index)
    {
        std::lock_guard<std::mutex> hold(socketsMade);
        return index < made.size() ? made[index] : nullptr;
    }

    std::atomic<int> created{0};
    std::atomic<int> deafUpTo{0};
    std::atomic<int> stillbornUpTo{0};
    std::atomic<int> aheadUpTo{0};
    std::atomic<bool> holdRemovals{false};
    std::atomic<int> nullAt{-1};

private:
    Record& record;
    std::mutex socketsMade;
    std::vector<RecordingSocket*> made;
};

// A local port for a client that connects from it twice: reserved like a
// listener's, so no other test process (nor a client the system gives a port)
// takes it in between.
int QuietPort()
{
    const int port = FreeLoopbackPort();
    ReleaseHeldPort(port);  // the client binds it
    return port;
}

class FrameworkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = new TestServer(LoopbackAddress(port), record);
        server->Start();
        ASSERT_TRUE(WaitUntil([&] { return TestLog().find("socketserver Test_Server (port " + std::to_string(port)) != std::string::npos; }));
    }
    void TearDown() override
    {
        if (server)
            server->Shutdown();
    }
    // Connects n clients and waits until all are registered and started.
    std::vector<TcpClient> Connect(size_t n)
    {
        const size_t before = Started();
        std::vector<TcpClient> clients(n);
        for (TcpClient& client : clients)
            EXPECT_TRUE(client.Connect(port));
        EXPECT_TRUE(WaitUntil([&] { return Started() >= before + n; }, 20000));
        return clients;
    }
    size_t Started()
    {
        std::lock_guard<std::mutex> hold(record.lock);
        return record.started.size();
    }
    std::string Received()
    {
        std::lock_guard<std::mutex> hold(record.lock);
        return record.received;
    }
    bool Contains(const std::vector<std::string>& list, const std::string& id)
    {
        std::lock_guard<std::mutex> hold(record.lock);
        return std::find(list.begin(), list.end(), id) != list.end();
    }

    Record record;
    int port = 0;
    TestServer* server = nullptr;
};

}  // namespace

TEST_F(FrameworkTest, ConnectionsAreRegisteredUnderTheirIdsAndServedAtOnce)
{
    std::vector<TcpClient> clients = Connect(2);
    EXPECT_EQ(server->GetSocketCount(), 2u);
    {
        std::lock_guard<std::mutex> hold(record.lock);
        const std::set<std::string> ids(record.started.begin(), record.started.end());
        EXPECT_EQ(ids, (std::set<std::string>{clients[0].LocalId(), clients[1].LocalId()}));
    }
    clients[0].Send("a1");
    clients[1].Send("b2");
    EXPECT_TRUE(WaitUntil([&] { return Received().size() == 4; })) << Received();

    // A peer that closes is removed.
    const std::string gone = clients[0].LocalId();
    clients[0].Close();
    EXPECT_TRUE(WaitUntil([&] { return server->GetSocketCount() == 1; }));
    EXPECT_TRUE(Contains(record.removed, gone));
    EXPECT_TRUE(Contains(record.ended, gone));
}

TEST_F(FrameworkTest, StopWithAndWithoutRemoval)
{
    std::vector<TcpClient> clients = Connect(2);
    const std::string first = clients[0].LocalId();
    const std::string second = clients[1].LocalId();
    RecordingSocket* const a = server->Made(0);
    RecordingSocket* const b = server->Made(1);
    RecordingSocket* const withRemoval = a->GetId() == first ? a : b;
    RecordingSocket* const without = withRemoval == a ? b : a;
    withRemoval->Stop(true);  // destroyed once removed: not touched again
    EXPECT_TRUE(WaitUntil([&] { return Contains(record.removed, first); }));
    EXPECT_TRUE(clients[0].WaitClosed());
    without->Stop(false);
    // Without removal the ended connection stays registered until the server ends.
    EXPECT_TRUE(WaitUntil([&] { return !without->IsRunning(); }));
    EXPECT_EQ(server->GetSocketCount(), 1u);
    EXPECT_FALSE(Contains(record.removed, second));
    server->Shutdown();
    server = nullptr;
    EXPECT_TRUE(Contains(record.ended, second));
}

TEST_F(FrameworkTest, AHookErrorClosesLogsAndRemovesTheConnection)
{
    std::vector<TcpClient> clients = Connect(1);
    const std::string id = clients[0].LocalId();
    clients[0].Send("E");
    EXPECT_TRUE(WaitUntil([&] { return Contains(record.removed, id); }));
    EXPECT_TRUE(clients[0].WaitClosed());
    EXPECT_EQ(CountOf(TestLog(), ": Error: in Socket (Socket): SocketError - Input/Output error. \n"), 1u) << TestLog();

    // A subclass that ends its own connection keeps the removal request.
    std::vector<TcpClient> more = Connect(2);
    const std::string other = more[1].LocalId();
    more[1].Send("X");
    EXPECT_TRUE(WaitUntil([&] { return Contains(record.removed, other); }));
}

TEST_F(FrameworkTest, SendToIdAndSendToAll)
{
    EXPECT_TRUE(server->SendToAll("nobody"));  // an empty registry
    EXPECT_TRUE(server->SendToAll(""));
    std::vector<TcpClient> clients = Connect(2);
    EXPECT_TRUE(server->SendToId(clients[0].LocalId(), "one"));
    EXPECT_EQ(clients[0].ReadExactly(3), "one");
    EXPECT_TRUE(server->SendToId("10.9.9.9:1", "lost"));
    EXPECT_TRUE(server->SendToId(clients[0].LocalId(), ""));
    const std::string bytes("\x1b%\xff\0\xe9", 5);
    EXPECT_TRUE(server->SendToAll(bytes));
    EXPECT_EQ(clients[0].ReadExactly(5), bytes);
    EXPECT_EQ(clients[1].ReadExactly(5), bytes);
    EXPECT_EQ(clients[0].ReadFor(100), "");
    EXPECT_EQ(clients[1].ReadFor(100), "");

    // Texts to one connection are written in the order they were sent.
    server->SendToId(clients[1].LocalId(), "first");
    server->SendToId(clients[1].LocalId(), "second");
    EXPECT_EQ(clients[1].ReadExactly(11), "firstsecond");
}

TEST_F(FrameworkTest, APeerThatDoesNotReadDelaysNobodyElse)
{
    std::vector<TcpClient> clients = Connect(2);
    const std::string big(1 << 20, 'z');
    for (int i = 0; i < 20; ++i)
        server->SendToId(clients[0].LocalId(), big);  // far more than its socket buffers hold
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) {
        server->SendToAll(big.substr(0, 10000));
        ASSERT_TRUE(server->SendToId(clients[1].LocalId(), "ping"));
        ASSERT_FALSE(clients[1].ReadUntil("ping", 2000).empty());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// A text for a connection whose loop sleeps is written by its sender: the
// loop is not woken for it and learns of it, with its time, before its next
// hook. One that would overtake what waits to be written is posted, as is
// every text for a connection that does not allow it.
TEST_F(FrameworkTest, ATextForASleepingLoopIsWrittenByItsSenderAndToldToTheLoopBeforeItsNextHook)
{
    server->aheadUpTo = 1;
    std::vector<TcpClient> clients = Connect(2);
    TcpClient& allowing = clients[0].LocalId() == server->Made(0)->GetId() ? clients[0] : clients[1];
    TcpClient& other = &allowing == &clients[0] ? clients[1] : clients[0];
    const auto counts = [&] {
        std::lock_guard<std::mutex> hold(record.lock);
        return std::make_pair(record.delivered, record.toldAhead.size());
    };

    ASSERT_TRUE(WaitUntil(DaemonLoopsAsleep));
    const auto before = DaemonClock::now();
    ASSERT_TRUE(server->SendToId(allowing.LocalId(), "one"));
    EXPECT_EQ(allowing.ReadExactly(3), "one");
    EXPECT_EQ(counts(), std::make_pair(size_t{0}, size_t{0}));  // its loop still sleeps
    allowing.Send("x");
    ASSERT_TRUE(WaitUntil([&] { return Received().find('x') != std::string::npos; }));
    {
        std::lock_guard<std::mutex> hold(record.lock);
        EXPECT_EQ(record.toldAtInput, 1u);
        ASSERT_EQ(record.toldAhead.size(), 1u);
        EXPECT_GE(record.toldAhead[0], before);
        EXPECT_LE(record.toldAhead[0], DaemonClock::now());
        EXPECT_EQ(record.delivered, 0u);
    }
    // Texts posted while one written ahead waits to be told still wake the loop.
    ASSERT_TRUE(WaitUntil(DaemonLoopsAsleep));
    ASSERT_TRUE(server->SendToId(allowing.LocalId(), "two"));
    EXPECT_EQ(allowing.ReadExactly(3), "two");
    const auto text = [](const char* bytes) { return std::make_shared<const std::string>(bytes); };
    ASSERT_TRUE(server->SendBatch({{false, allowing.LocalId(), text("three"), S_Socket::DELIVER_TEXT, 0},
                                   {false, allowing.LocalId(), text("four"), S_Socket::DELIVER_TEXT, 0}}));
    EXPECT_EQ(allowing.ReadExactly(9), "threefour");
    EXPECT_TRUE(WaitUntil([&] { return counts() == std::make_pair(size_t{2}, size_t{2}); }));

    // More than the socket takes at once while the peer does not read, then
    // a short text: both whole, in order.
    std::string big(S_Socket::outgoingLimit - 1, 'b');
    big.back() = 'B';
    ASSERT_TRUE(WaitUntil(DaemonLoopsAsleep));
    ASSERT_TRUE(server->SendToId(allowing.LocalId(), big));
    ASSERT_TRUE(server->SendToId(allowing.LocalId(), "tail"));
    EXPECT_TRUE(allowing.ReadExactly(big.size() + 4, 10000) == big + "tail");

    ASSERT_TRUE(WaitUntil(DaemonLoopsAsleep));
    const size_t delivered = counts().first;
    ASSERT_TRUE(server->SendToId(other.LocalId(), "two"));
    EXPECT_EQ(other.ReadExactly(3), "two");
    EXPECT_EQ(counts().first, delivered + 1);
}

TEST_F(FrameworkTest, AReconnectFromTheSameAddressReplacesTheHolder)
{
    server->deafUpTo = 1;  // the first connection never notices its peer going
    // From a port outside the range the system hands out, so no other
    // connection takes it in between.
    const int localPort = QuietPort();
    TcpClient first;
    ASSERT_TRUE(first.ConnectFrom(port, localPort));
    const std::string id = first.LocalId();
    ASSERT_EQ(id, "127.0.0.1:" + std::to_string(localPort));
    ASSERT_TRUE(WaitUntil([&] { return Started() == 1; }));
    first.Reset();
    TcpClient again;
    ASSERT_TRUE(again.ConnectFrom(port, localPort));
    ASSERT_EQ(again.LocalId(), id);
    ASSERT_TRUE(WaitUntil([&] { return Started() == 2; }));
    EXPECT_TRUE(Contains(record.removed, id));
    EXPECT_TRUE(Contains(record.ended, id));
    EXPECT_EQ(server->GetSocketCount(), 1u);
    again.Send("hi");
    EXPECT_TRUE(WaitUntil([&] { return Received() == "hi"; }));
}

TEST_F(FrameworkTest, AConnectionWhoseThreadNeverStartedIsClosedAtOnce)
{
    server->stillbornUpTo = 1;
    // From a port outside the range the system hands out, so no other
    // connection takes it in between.
    const int localPort = QuietPort();
    TcpClient first;
    ASSERT_TRUE(first.ConnectFrom(port, localPort));
    const std::string id = first.LocalId();
    ASSERT_EQ(id, "127.0.0.1:" + std::to_string(localPort));
    // No thread will serve it: closed, out of the registry, never "removed".
    EXPECT_TRUE(first.WaitClosed());
    ASSERT_TRUE(WaitUntil([&] { return Contains(record.ended, id); }));
    EXPECT_EQ(server->GetSocketCount(), 0u);
    EXPECT_FALSE(Contains(record.removed, id));
    EXPECT_NE(TestLog().find("connection " + id + " closed: its thread could not start"), std::string::npos);
    // Accepting goes on.
    std::vector<TcpClient> more = Connect(3);
    EXPECT_EQ(server->GetSocketCount(), 3u);
}

TEST_F(FrameworkTest, ShutdownEndsEveryConnectionEvenOneWaitingToBeRemoved)
{
    std::vector<TcpClient> clients = Connect(3);
    server->holdRemovals = true;
    clients[0].Close();  // the server's thread is held in its removal...
    ASSERT_TRUE(WaitUntil([&] { return !server->Made(0)->IsRunning() || !server->Made(1)->IsRunning() ||
                                       !server->Made(2)->IsRunning(); }));
    clients[1].Close();  // ...so this one's waits in the removal queue
    std::this_thread::yield();
    const size_t before = TestLog().size();
    const auto start = std::chrono::steady_clock::now();
    server->Shutdown();
    server = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    {
        std::lock_guard<std::mutex> hold(record.lock);
        EXPECT_EQ(record.ended.size(), 3u);
    }
    const std::string log = TestLog().substr(before);
    EXPECT_EQ(LastLine(log).substr(LastLine(log).find(": ") + 2), "socketserver Test_Server: server-thread exited");
    EXPECT_TRUE(clients[2].WaitClosed());
}

TEST_F(FrameworkTest, ElevenHundredConnectionsAtOnce)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < 4096) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    ASSERT_GE(limit.rlim_cur, 2400u) << "the descriptor limit is too low for this test";
    const size_t count = getenv("KCOUNT") ? std::atoi(getenv("KCOUNT")) : 1100;
    std::vector<TcpClient> clients = Connect(count);
    ASSERT_TRUE(WaitUntil([&] { return server->GetSocketCount() == count; }, 20000));
    EXPECT_GT(clients.back().Fd(), 1023);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(server->SendToAll("all"));
    for (TcpClient& client : clients)
        ASSERT_EQ(client.ReadExactly(3, 5000), "all");
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    std::printf("SendToAll to %zu connections: %lld us to the last receipt\n", count,
                static_cast<long long>(took.count()));
    for (TcpClient& client : clients)
        client.Send("k");
    EXPECT_TRUE(WaitUntil([&] { return Received().size() == count; }, 20000));
}

TEST_F(FrameworkTest, RunningOutOfDescriptorsPausesAcceptingUntilSomeAreFree)
{
#ifdef __SANITIZE_ADDRESS__
    // UndefinedBehaviorSanitizer checks an object's type through a pipe: with
    // no descriptor left it reports every virtual call as a bad object.
    GTEST_SKIP() << "not under the address sanitizer build";
#endif
    // Every descriptor but one taken; the last one is the client's.
    std::vector<int> hoard;
    for (int fd; (fd = dup(0)) >= 0;)
        hoard.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    close(hoard.back());
    hoard.pop_back();
    TcpClient waiting;
    ASSERT_TRUE(waiting.Connect(port));
    // The server cannot accept it meanwhile; it must neither spin nor log each try.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(Started(), 0u);
    for (const int fd : hoard)
        close(fd);
    EXPECT_TRUE(WaitUntil([&] { return Started() == 1; }));
    const std::string prefix = "socketserver Test_Server (port " + std::to_string(port) + "): ";
    EXPECT_EQ(CountOf(TestLog(), prefix + "no descriptor left to accept a connection, waiting"), 1u) << TestLog();
    EXPECT_EQ(CountOf(TestLog(), prefix + "accepting connections again"), 1u);
}

TEST_F(FrameworkTest, AFactoryThatYieldsNothingEndsTheServerAndItsConnections)
{
    // (The log holds the earlier tests' servers' lines too.)
    const size_t before = TestLog().size();
    std::vector<TcpClient> clients = Connect(1);
    server->nullAt = 1;
    TcpClient second(port);
    EXPECT_TRUE(clients[0].WaitClosed());
    const std::string prefix = "socketserver Test_Server";
    EXPECT_TRUE(WaitUntil(
        [&] { return TestLog().find(prefix + ": server-thread exited", before) != std::string::npos; }));
    const std::string log = TestLog().substr(before);
    const auto error = log.find(": Error: in Test_Server (SocketServer):  -  Attempt to create a NULL socket\n");
    EXPECT_NE(error, std::string::npos) << log;
    EXPECT_LT(error, log.find(prefix + ": server-thread exited"));
    EXPECT_EQ(server->GetSocketCount(), 0u);
}

namespace {

// A loop member that only runs what the test gives it.
class ScriptedMember : public LoopMember {
public:
    std::function<void(ScriptedMember&)> joined, due, rung;
    IoLoop& Loop() { return *LoopMember::Loop(); }

private:
    void LoopJoined() override { if (joined) joined(*this); }
    void LoopEvents(uint32_t) override {}
    void LoopDue() override { if (due) due(*this); }
    void LoopRung() override { if (rung) rung(*this); }
};

}  // namespace

TEST(IoLoopTest, EachMemberIsWokenOnceAtItsLatestTimeInTheOrderOfTheTimes)
{
    IoLoop loop;
    ASSERT_TRUE(loop.Start());
    const int fd = dup(0);
    const size_t count = 300;
    std::vector<ScriptedMember> members(count);
    std::vector<int> offsets(count);  // ms from the start; negative: woken never
    std::mt19937 random(7);
    std::mutex lock;
    std::vector<std::pair<size_t, std::chrono::steady_clock::time_point>> woken;
    std::atomic<size_t> joined{0};
    // Far enough ahead that every member has joined before the first time
    // comes, even on a slow machine.
    const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    for (size_t i = 0; i < count; ++i) {
        offsets[i] = static_cast<int>(random() % 300);
        const int first = static_cast<int>(random() % 300);
        const int kind = static_cast<int>(i % 10);  // 0: cleared, 1-3: moved, others: set once
        members[i].joined = [&, i, first, kind](ScriptedMember& member) {
            member.Loop().WakeAt(member, start + std::chrono::milliseconds(kind >= 1 && kind <= 3 ? first : offsets[i]));
            if (kind >= 1 && kind <= 3)
                member.Loop().WakeAt(member, start + std::chrono::milliseconds(offsets[i]));
            if (kind == 0)
                member.Loop().NoWake(member);
            ++joined;
        };
        if (i % 10 == 0)
            offsets[i] = -1;
        members[i].due = [&, i](ScriptedMember&) {
            std::lock_guard<std::mutex> hold(lock);
            woken.emplace_back(i, std::chrono::steady_clock::now());
        };
        ASSERT_TRUE(loop.Add(members[i], fd));
    }
    // Woken after all of them: by then a cleared one would have been woken too.
    std::atomic<bool> last{false};
    ScriptedMember sentinel;
    sentinel.joined = [&](ScriptedMember& member) {
        member.Loop().WakeAt(member, start + std::chrono::milliseconds(400));
    };
    sentinel.due = [&](ScriptedMember&) { last = true; };
    ASSERT_TRUE(loop.Add(sentinel, fd));
    ASSERT_TRUE(WaitUntil([&] { return last.load(); }, 10000));
    const size_t expected = count - count / 10;
    ASSERT_EQ(joined.load(), count);
    loop.Stop();
    close(fd);
    ASSERT_EQ(woken.size(), expected);
    for (size_t n = 0; n < woken.size(); ++n) {
        const size_t i = woken[n].first;
        ASSERT_GE(offsets[i], 0) << "member " << i << " was woken though its time was cleared";
        EXPECT_GE(woken[n].second, start + std::chrono::milliseconds(offsets[i])) << "member " << i << " woke early";
        if (n > 0) {
            EXPECT_LE(offsets[woken[n - 1].first], offsets[i]) << "out of order at " << n;
        }
    }
}

TEST(IoLoopTest, AMemberThatLeavesInItsFirstHookGetsNoRingQueuedBeforeIt)
{
    IoLoop loop;
    ASSERT_TRUE(loop.Start());
    const int fd = dup(0);
    // A member that holds the loop's thread until it is let go, so that
    // the next member's join and ring are both queued before either runs.
    std::mutex lock;
    std::condition_variable changed;
    bool holding = false, release = false;
    ScriptedMember blocker;
    blocker.joined = [&](ScriptedMember&) {
        std::unique_lock<std::mutex> hold(lock);
        holding = true;
        changed.notify_all();
        changed.wait(hold, [&] { return release; });
    };
    ASSERT_TRUE(loop.Add(blocker, fd));
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return holding; });
    }
    std::atomic<int> rings{0};
    std::atomic<bool> left{false};
    auto leaving = std::make_unique<ScriptedMember>();
    leaving->joined = [&](ScriptedMember& member) {
        member.Loop().Remove(member);
        left = true;
    };
    leaving->rung = [&](ScriptedMember&) { ++rings; };
    ASSERT_TRUE(loop.Add(*leaving, fd));
    loop.Ring(*leaving);
    loop.Ring(*leaving);
    {
        std::lock_guard<std::mutex> hold(lock);
        release = true;
        changed.notify_all();
    }
    ASSERT_TRUE(WaitUntil([&] { return left.load(); }));
    // A later member's ring still runs, after the one that left.
    std::atomic<int> later{0};
    ScriptedMember next;
    next.rung = [&](ScriptedMember&) { ++later; };
    ASSERT_TRUE(loop.Add(next, fd));
    loop.Ring(next);
    EXPECT_TRUE(WaitUntil([&] { return later.load() == 1; }));
    EXPECT_EQ(rings.load(), 0);
    EXPECT_EQ(loop.Members(), 2u);
    loop.Stop();
    close(fd);
}

// The loop that carries the database link, which reads every answer, gets
// about half as many devices as each of the others; when it stops carrying
// it is filled up again.
TEST(IoLoopTest, TheLoopCarryingTheLinkGetsHalfAsManyNewMembers)
{
    IoLoops loops;
    ASSERT_TRUE(loops.Start(3));
    ASSERT_EQ(loops.Count(), 3u);
    const int fd = dup(0);
    IoLoop* const carrier = loops.Next();
    carrier->SetCarrying(true);
    std::vector<ScriptedMember> members(40);
    std::map<IoLoop*, size_t> served;
    const auto place = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            IoLoop* const loop = loops.Next();
            ASSERT_TRUE(loop->Add(members[i], fd));
            ++served[loop];
        }
    };
    place(0, 20);
    ASSERT_EQ(served.size(), 3u);
    for (const auto& loop : served)
        if (loop.first != carrier) {
            EXPECT_GE(loop.second, 2 * served[carrier]) << "the carrier has " << served[carrier];
            EXPECT_LE(loop.second, 2 * served[carrier] + 2) << "the carrier has " << served[carrier];
        }
    carrier->SetCarrying(false);
    place(20, 40);
    const size_t most = std::max_element(served.begin(), served.end(), [](const auto& a, const auto& b) {
                            return a.second < b.second;
                        })->second;
    EXPECT_LE(most - served[carrier], 1u);
    loops.Stop();
    close(fd);
}

namespace {

// A member on one end of a socket pair: each hook notes the thread it ran on;
// input is read and, as the member's last act, offered for a hand-over.
class ReadingMember : public LoopMember {
public:
    ReadingMember()
    {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) == 0) {
            fd = pair[0];
            peer = pair[1];
        }
    }
    ~ReadingMember() override
    {
        close(fd);
        close(peer);
    }
    int fd = -1, peer = -1;
    std::atomic<size_t> bytes{0}, rings{0}, dues{0};
    std::atomic<std::thread::id> lastThread{};
    std::atomic<bool> handedOver{false};
    std::chrono::steady_clock::time_point dueAt{};
    std::function<void()> onRung;

private:
    void LoopJoined() override
    {
        lastThread = std::this_thread::get_id();
        Loop()->Watch(*this, EPOLLIN);
        if (dueAt != std::chrono::steady_clock::time_point())
            Loop()->WakeAt(*this, dueAt);
    }
    void LoopEvents(uint32_t) override
    {
        lastThread = std::this_thread::get_id();
        char buffer[64];
        for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
            bytes += static_cast<size_t>(got);
        if (Loop()->MayHandOver(*this))
            handedOver = true;  // (the test's own flag: atomic, read by the test only)
    }
    void LoopDue() override
    {
        lastThread = std::this_thread::get_id();
        ++dues;
    }
    void LoopRung() override
    {
        lastThread = std::this_thread::get_id();
        if (onRung)
            onRung();
        ++rings;
    }
};

}  // namespace

// While both rest, a member that brings input to another loop is handed to
// the loop carrying the database link, with its descriptor, its time and its
// rings; in a busy turn the carrier hands members to the loop that serves the
// fewest, until that one serves as many as it.
TEST(IoLoopTest, MembersGatherOnTheCarrierWhileTheLoadIsLightAndSpreadFromItInABusyTurn)
{
    // The members outlive the loops, whichever way the test ends.
    ReadingMember gathered;
    std::vector<std::unique_ptr<ReadingMember>> busy;
    for (int i = 0; i < 12; ++i)
        busy.push_back(std::make_unique<ReadingMember>());
    ScriptedMember placeholder;
    IoLoops loops;
    ASSERT_TRUE(loops.Start(2, true));
    ASSERT_EQ(loops.Count(), 2u);
    IoLoop* const carrier = loops.Next();
    carrier->SetCarrying(true);
    // The other loop is the next one only while the carrier serves somebody.
    std::atomic<std::thread::id> carrierThread{};
    placeholder.rung = [&](ScriptedMember& member) {
        member.Loop().Remove(member);
        carrierThread = std::this_thread::get_id();
    };
    const int placeholderFd = dup(0);
    ASSERT_TRUE(carrier->Add(placeholder, placeholderFd));
    IoLoop* const other = loops.Next();
    ASSERT_NE(carrier, other);
    carrier->Ring(placeholder);
    ASSERT_TRUE(WaitUntil([&] { return carrierThread.load() != std::thread::id(); }));
    close(placeholderFd);

    gathered.dueAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    ASSERT_TRUE(other->Add(gathered, gathered.fd));
    ASSERT_TRUE(WaitUntil([&] { return gathered.lastThread.load() != std::thread::id(); }));
    const std::thread::id otherThread = gathered.lastThread.load();
    ASSERT_NE(otherThread, carrierThread.load());
    // Neither loop has anything to do for longer than a rest.
    std::this_thread::sleep_for(IoLoops::restLeast * 5);
    ASSERT_EQ(write(gathered.peer, "1", 1), 1);
    ASSERT_TRUE(WaitUntil([&] { return gathered.handedOver.load(); }));
    EXPECT_EQ(gathered.Loop(), carrier);
    // Its first hook there is the arrival's ring; then input, a ring sent to
    // the loop it left, and the time it had asked for all reach it there.
    ASSERT_TRUE(WaitUntil([&] { return gathered.rings.load() == 1; }));
    EXPECT_EQ(gathered.lastThread.load(), carrierThread.load());
    ASSERT_EQ(write(gathered.peer, "23", 2), 2);
    ASSERT_TRUE(WaitUntil([&] { return gathered.bytes.load() == 3; }));
    EXPECT_EQ(gathered.lastThread.load(), carrierThread.load());
    other->Ring(gathered);
    ASSERT_TRUE(WaitUntil([&] { return gathered.rings.load() == 2; }));
    EXPECT_EQ(gathered.lastThread.load(), carrierThread.load());
    ASSERT_TRUE(WaitUntil([&] { return gathered.dues.load() == 1; }));
    EXPECT_EQ(gathered.lastThread.load(), carrierThread.load());
    EXPECT_EQ(other->Members(), 0u);
    EXPECT_EQ(carrier->Members(), 1u);

    // The carrier's thread held while twelve more members' input arrives: its
    // next turn finds them all ready.
    for (const auto& member : busy)
        ASSERT_TRUE(carrier->Add(*member, member->fd));
    ASSERT_TRUE(WaitUntil([&] {
        return std::all_of(busy.begin(), busy.end(), [&](const auto& member) { return member->lastThread.load() == carrierThread.load(); });
    }));
    std::mutex lock;
    std::condition_variable changed;
    bool holding = false, release = false;
    gathered.onRung = [&] {
        std::unique_lock<std::mutex> hold(lock);
        holding = true;
        changed.notify_all();
        changed.wait(hold, [&] { return release; });
    };
    carrier->Ring(gathered);
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return holding; });
    }
    for (const auto& member : busy)
        ASSERT_EQ(write(member->peer, "x", 1), 1);
    {
        std::lock_guard<std::mutex> hold(lock);
        release = true;
        changed.notify_all();
    }
    ASSERT_TRUE(WaitUntil([&] {
        return std::all_of(busy.begin(), busy.end(), [](const auto& member) { return member->bytes.load() == 1; });
    }));
    // 13 on the carrier, which counts each twice: handed over while the other
    // serves at least three fewer, so 8 go and 5 stay.
    size_t moved = 0;
    for (const auto& member : busy)
        moved += member->handedOver.load() ? 1 : 0;
    EXPECT_EQ(moved, 8u);
    EXPECT_EQ(other->Members(), 8u);
    EXPECT_EQ(carrier->Members(), 5u);
    // Each is served where it went.
    for (const auto& member : busy)
        ASSERT_EQ(write(member->peer, "y", 1), 1);
    ASSERT_TRUE(WaitUntil([&] {
        return std::all_of(busy.begin(), busy.end(), [](const auto& member) { return member->bytes.load() == 2; });
    }));
    for (const auto& member : busy)
        EXPECT_EQ(member->lastThread.load(), member->handedOver.load() ? otherThread : carrierThread.load());
    loops.Stop();
}

// A loop's own work done from another thread ends a checked build at once,
// naming what was called (the plain build does not check).
TEST(IoLoopDeathTest, ALoopsOwnWorkFromAnotherThreadEndsTheProgram)
{
#ifndef KESTREL_CHECK_THREADS
    GTEST_SKIP() << "the loop's thread is checked in the sanitizer and debug builds";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            IoLoop loop;
            if (!loop.Start())
                std::abort();
            ScriptedMember member;
            const int fd = dup(0);
            loop.Add(member, fd);
            loop.WakeAt(member, std::chrono::steady_clock::now());  // this thread is not the loop's
        },
        "IoLoop::WakeAt ran outside its I/O loop's thread");
#endif
}
