// The database link in this process: what cannot be arranged from outside
// the program (a request queued while nobody is connected, the Connection
// manager inactive, a request slot that stays taken).
#include "app/Application.h"
#include "db/DBconnect.h"
#include "device/Connect.h"
#include "tests/support/InProcess.h"
#include "tests/support/Sim.h"
#include "tests/support/WxMain.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

class DbLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        int port = 0;
        db = new RK_DBconnect(application.DBStateWord(), application.Counters(), &application.Devices(),
                              LoopbackAddress(port), "DB_Server", "/DBServer/", wxSOCKET_REUSEADDR);
        dbPort = port;
        application.SetDBServer(db);
        db->Start();
        devices = new RK_Connect(application.ConnectStateWord(), application.Counters(), db, LoopbackAddress(port),
                                 "Connection_Manager", "/ConnectManager/", wxSOCKET_REUSEADDR);
        devicePort = port;
        application.SetConnectManager(devices);
        devices->Start();
        ASSERT_TRUE(WaitUntil([&] { return application.GetConnectState() == SERVER_ACTIVE; }));
    }
    void TearDown() override
    {
        application.RetireConnectManager();  // as the program's stop does
        devices->Shutdown();
        db->Shutdown();
    }

    InProcessConfig config{"[TagDefinitions]\n[DBServer]\nTagTimeout=300\n[Socket]\nAliveTimeout=3600\n"};
    RK_Application application;
    RK_DBconnect* db = nullptr;
    RK_Connect* devices = nullptr;
    int dbPort = 0;
    int devicePort = 0;
};

}  // namespace

TEST_F(DbLinkTest, RequestsQueuedWhileNobodyIsConnectedGoOutFirstAndInOrderToTheNext)
{
    EXPECT_NE(application.GetDBState(), SERVER_ACTIVE);
    EXPECT_TRUE(db->SendRequest("123", "10.0.0.7:3120", "TERMINAL"));
    EXPECT_TRUE(db->SendRequest("456", "10.0.0.8:4000", "VX310"));
    SimDatabase app(dbPort);
    const std::string both =
        "<request id=10.0.0.7:3120 type=TERMINAL>123</request><request id=10.0.0.8:4000 type=VX310>456</request>";
    EXPECT_TRUE(app.WaitForReceived(both));
    EXPECT_EQ(app.Received(), both);
    EXPECT_EQ(db->GetCurrentDeviceId(), "10.0.0.8:4000");  // the newest request's device
}

TEST_F(DbLinkTest, AFullOutboxIsGivenUpAfterTheLimit)
{
    // Connected with a small window, and never reads.
    const int app = ConnectWithSmallWindow(dbPort);
    ASSERT_GE(app, 0);
    ASSERT_TRUE(WaitUntil([&] { return application.GetDBState() == SERVER_ACTIVE; }));
    const std::string huge(16 << 20, '9');  // more than the socket buffers hold
    EXPECT_TRUE(db->SendRequest(huge, "1.2.3.4:5", "RT8"));
    // The outbox takes its bound of requests behind it, then a caller waits
    // for the limit and gives up.
    size_t accepted = 0;
    std::chrono::steady_clock::duration waited{};
    for (size_t i = 0; i < RK_DBconnect::requestQueueSize + 200; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!db->SendRequest("1", "1.2.3.4:5", "RT8")) {
            waited = std::chrono::steady_clock::now() - start;
            break;
        }
        ++accepted;
    }
    EXPECT_GE(accepted, RK_DBconnect::requestQueueSize);
    EXPECT_LT(accepted, RK_DBconnect::requestQueueSize + 200);
    EXPECT_GE(waited, std::chrono::milliseconds(290));
    EXPECT_LT(waited, std::chrono::milliseconds(5000));
    // A caller that stops wanting gives up at once.
    EXPECT_FALSE(db->SendRequest("1", "1.2.3.4:5", "RT8", [] { return false; }));
    close(app);
}

TEST_F(DbLinkTest, NothingIsDeliveredWhileTheConnectionManagerIsNotActive)
{
    SimDatabase app(dbPort);
    SimDevice device(devicePort, "VX310");
    ASSERT_TRUE(WaitUntil([&] { return devices->GetSocketCount() == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return TestLog().find("Connected PC_Device type: VX310, ID: " + device.Id()) != std::string::npos; }));
    application.SetConnectState(SERVER_CLOSED);
    app.Send("<data id=" + device.Id() + ">dropped</data>plain<bc>all</bc>");
    EXPECT_FALSE(device.WaitForDisplay("dropped", 300));
    application.SetConnectState(SERVER_ACTIVE);
    app.Send("<data id=" + device.Id() + ">kept</data>");
    EXPECT_TRUE(device.WaitForDisplay("kept"));
    EXPECT_EQ(device.Display(), "kept");
}

TEST_F(DbLinkTest, AnAnswerGoesToTheDeviceItNamesWhileOthersAreRequesting)
{
    SimDatabase app(dbPort);
    SimDevice named(devicePort, "VX310");
    SimDevice requesting(devicePort, "VX310");
    ASSERT_TRUE(WaitUntil([&] { return devices->GetSocketCount() == 2; }));
    ASSERT_TRUE(WaitUntil([&] { return CountOf(TestLog(), "Connected PC_Device type: VX310, ID: ") >= 2; }));
    // Requests keep making the other device current while the answers for
    // the named one are being routed.
    std::atomic<bool> stop{false};
    std::vector<std::thread> requesters;
    for (int i = 0; i < 4; ++i)
        requesters.emplace_back([&] {
            while (!stop)
                db->SendRequest("1", requesting.Id(), "VX310");
        });
    const size_t count = 20000;
    std::string answers;
    for (size_t i = 0; i < count; ++i)
        answers += "<data id=" + named.Id() + ">x</data>";
    app.Send(answers);
    EXPECT_TRUE(named.WaitForDisplaySize(count, 20000));
    stop = true;
    for (std::thread& requester : requesters)
        requester.join();
    EXPECT_EQ(named.Display().size(), count);
    EXPECT_EQ(named.Display().find_first_not_of('x'), std::string::npos);
    EXPECT_EQ(requesting.Display().size(), 0u) << "answers for another device arrived here";
}
