// The database link in this process: what cannot be arranged from outside
// the program (a request queued while nobody is connected, a full outbox,
// answers routed while other devices keep requesting), against a small fake
// of the device side; and the application's guard of the Connection manager
// (nothing delivered while it is not active), with both servers wired as the
// program wires them.
#include "app/Application.h"
#include "db/DBconnect.h"
#include "device/Connect.h"
#include "links/DeviceSide.h"
#include "tests/support/InProcess.h"
#include "tests/support/Sim.h"
#include "tests/support/WxMain.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The link's settings in these tests: a short tag time-out, so that a full
// outbox is given up soon.
DbLinkSettings Link()
{
    DbLinkSettings link;
    link.tagTimeout = 300;
    return link;
}

// The device side as the database link sees it: every text handed over, in order.
class FakeDevices : public DeviceSide {
public:
    void DeliverBatch(std::vector<S_MultiSocketServer::Outgoing>&& batch) override
    {
        std::lock_guard<std::mutex> hold(lock);
        for (auto& outgoing : batch)
            delivered.push_back(std::move(outgoing));
    }
    std::vector<DeviceInfo> ListDevices() override { return {}; }
    std::vector<NamedStatus> ListNamed() override { return {}; }
    bool SendToDevice(const std::string&, const std::string&) override { return false; }
    size_t SendToAllDevices(const std::string&) override { return 0; }
    bool DisconnectDevice(const std::string&) override { return false; }

    size_t Count()
    {
        std::lock_guard<std::mutex> hold(lock);
        return delivered.size();
    }
    std::vector<S_MultiSocketServer::Outgoing> Delivered()
    {
        std::lock_guard<std::mutex> hold(lock);
        return delivered;
    }

private:
    std::mutex lock;
    std::vector<S_MultiSocketServer::Outgoing> delivered;
};

// The database link alone, its texts going to the fake device side.
class DbLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        int port = 0;
        db = new RK_DBconnect(state, counters, &devices, LoopbackAddress(port), "DB_Server", "/DBServer/",
                              wxSOCKET_REUSEADDR, Link());
        dbPort = port;
        db->Start();
    }
    void TearDown() override { db->Shutdown(); }

    StateWord state{SERVER_NONE};
    RK_Counters counters;
    FakeDevices devices;
    RK_DBconnect* db = nullptr;
    int dbPort = 0;
};

// The link and the real Connection manager, wired as the program wires them.
class DeviceGuardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        int port = 0;
        db = new RK_DBconnect(application.DBStateWord(), application.Counters(), &application.Devices(),
                              LoopbackAddress(port), "DB_Server", "/DBServer/", wxSOCKET_REUSEADDR, Link());
        dbPort = port;
        application.SetDBServer(db);
        db->Start();
        DeviceSettings device;
        device.aliveTimeout = 3600;
        devices = new RK_Connect(application.ConnectStateWord(), application.Counters(), db, LoopbackAddress(port),
                                 "Connection_Manager", "/ConnectManager/", wxSOCKET_REUSEADDR, device);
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

    RK_Application application;
    RK_DBconnect* db = nullptr;
    RK_Connect* devices = nullptr;
    int dbPort = 0;
    int devicePort = 0;
};

}  // namespace

TEST_F(DbLinkTest, RequestsQueuedWhileNobodyIsConnectedGoOutFirstAndInOrderToTheNext)
{
    EXPECT_FALSE(db->IsConnected());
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
    ASSERT_TRUE(WaitUntil([&] { return db->IsConnected(); }));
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
    EXPECT_FALSE(db->SendRequest("1", "1.2.3.4:5", "RT8", "", [] { return false; }));
    close(app);
}

TEST_F(DeviceGuardTest, NothingIsDeliveredWhileTheConnectionManagerIsNotActive)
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
    ASSERT_TRUE(WaitUntil([&] { return db->IsConnected(); }));
    // Requests keep making another device current while the answers for
    // the named one are being routed.
    const std::string named = "10.0.0.7:3120", requesting = "10.0.0.8:4000";
    std::atomic<bool> stop{false};
    std::vector<std::thread> requesters;
    for (int i = 0; i < 4; ++i)
        requesters.emplace_back([&] {
            while (!stop)
                db->SendRequest("1", requesting, "VX310");
        });
    const size_t count = 20000;
    std::string answers;
    for (size_t i = 0; i < count; ++i)
        answers += "<data id=" + named + ">x</data>";
    app.Send(answers);
    EXPECT_TRUE(WaitUntil([&] { return devices.Count() >= count; }, 20000));
    stop = true;
    for (std::thread& requester : requesters)
        requester.join();
    const auto delivered = devices.Delivered();
    EXPECT_EQ(delivered.size(), count);
    for (const auto& outgoing : delivered) {
        EXPECT_FALSE(outgoing.toAll);
        EXPECT_EQ(outgoing.id, named) << "an answer for another device went elsewhere";
        EXPECT_EQ(*outgoing.text, "x");
        if (outgoing.id != named || *outgoing.text != "x")
            break;
    }
    EXPECT_EQ(counters.dataMessages.load(), count);
}
