// The database link in this process: what cannot be arranged from outside
// the program (requests left over when a connection ends, a full outbox,
// answers routed while other devices keep requesting), against a small fake
// of the device side; and, with both servers wired as the program wires
// them, the application's guard of the Connection manager (nothing delivered
// while it is not active) and a device offering its code to a full outbox.
#include "app/Application.h"
#include "db/DBconnect.h"
#include "device/Connect.h"
#include "links/DeviceSide.h"
#include "tests/support/Fakes.h"
#include "tests/support/InProcess.h"
#include "tests/support/Sim.h"
#include "tests/support/WxMain.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/ioctl.h>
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
        device.offlineText = "[offline]";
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

// Bytes wait unread at fd: the request offered first has begun to go out
// (it is no longer in the outbox).
bool WaitForUnread(int fd)
{
    return WaitUntil([&] {
        int waiting = 0;
        return ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
    });
}

// A database application connected with a small window that never reads,
// and a request in front of the outbox that its socket cannot take: what
// follows waits. Its descriptor (-1 when it could not be set up).
int StalledApplication(RK_DBconnect& db, int port)
{
    const int app = ConnectWithSmallWindow(port);
    if (app < 0 || !WaitUntil([&] { return db.IsConnected(); }) ||
        db.OfferRequest(std::string(16 << 20, '9'), "1.2.3.4:5", "RT8", "") != DatabaseLink::OFFER_QUEUED ||
        !WaitForUnread(app)) {
        if (app >= 0)
            close(app);
        return -1;
    }
    return app;
}

// Offers as a device's loop makes them: what became of each.
std::vector<DatabaseLink::Offer> OfferEach(RK_DBconnect& db, const std::vector<std::pair<std::string, std::string>>& codes)
{
    std::vector<DatabaseLink::Offer> outcomes;
    for (const auto& code : codes)
        outcomes.push_back(db.OfferRequest(code.first, code.second, "VX310", std::string()));
    return outcomes;
}

TEST_F(DbLinkTest, RequestsNotBegunWhenAConnectionEndsGoOutFirstAndInOrderToTheNext)
{
    EXPECT_EQ(db->OfferRequest("1", "10.0.0.9:1", "RT8", ""), DatabaseLink::OFFER_CLOSED);  // nobody connected
    // The first request is cut short, the next two wait behind it.
    const int reader = StalledApplication(*db, dbPort);
    ASSERT_GE(reader, 0);
    const auto outcomes = OfferEach(*db, {{"123", "10.0.0.7:3120"}, {"456", "10.0.0.8:4000"}});
    EXPECT_EQ(outcomes, std::vector<DatabaseLink::Offer>(2, DatabaseLink::OFFER_QUEUED));
    close(reader);
    // The cut request is dropped and its device told; the others wait whole.
    ASSERT_TRUE(WaitUntil([&] { return devices.Count() == 1; }));
    const RoutedText cut = devices.Delivered()[0];
    EXPECT_EQ(cut.id, "1.2.3.4:5");  // the stalled request's device
    EXPECT_EQ(cut.kind, RoutedText::OFFLINE);
    EXPECT_NE(TestLog().find("connection ended inside the request of 1.2.3.4:5"), std::string::npos);
    SimDatabase app(dbPort);
    const std::string both =
        "<request id=10.0.0.7:3120 type=VX310>123</request><request id=10.0.0.8:4000 type=VX310>456</request>";
    EXPECT_TRUE(app.WaitForReceived(both));
    EXPECT_EQ(app.Received(), both);
    EXPECT_EQ(db->GetCurrentDeviceId(), "10.0.0.8:4000");  // the newest request's device
    // With nothing waiting, a request is written at once, and in order after them.
    EXPECT_EQ(db->OfferRequest("789", "10.0.0.7:3120", "VX310", ""), DatabaseLink::OFFER_QUEUED);
    EXPECT_TRUE(app.WaitForReceived(both + "<request id=10.0.0.7:3120 type=VX310>789</request>"));
    EXPECT_EQ(db->GetCurrentDeviceId(), "10.0.0.7:3120");
}

// A device's connection that goes while its requests wait in the outbox:
// they are never written, and the requests of others around them are.
TEST_F(DbLinkTest, TheWaitingRequestsOfAConnectionThatWentAreNeverWritten)
{
    const int reader = StalledApplication(*db, dbPort);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(db->OfferRequest("111", "10.0.0.7:3120", "VX310", "", 7), DatabaseLink::OFFER_QUEUED);
    EXPECT_EQ(db->OfferRequest("222", "10.0.0.8:4000", "VX310", "", 8), DatabaseLink::OFFER_QUEUED);
    EXPECT_EQ(db->OfferRequest("333", "10.0.0.7:3120", "VX310", "", 7), DatabaseLink::OFFER_QUEUED);
    db->Withdraw(7);
    close(reader);
    SimDatabase app(dbPort);
    const std::string kept = "<request id=10.0.0.8:4000 type=VX310>222</request>";
    EXPECT_TRUE(app.WaitForReceived(kept));
    EXPECT_EQ(db->OfferRequest("444", "10.0.0.9:1", "VX310", "", 9), DatabaseLink::OFFER_QUEUED);
    EXPECT_TRUE(app.WaitForReceived(kept + "<request id=10.0.0.9:1 type=VX310>444</request>"));
    EXPECT_EQ(app.Received().find("111"), std::string::npos);
    EXPECT_EQ(app.Received().find("333"), std::string::npos);
}

TEST_F(DbLinkTest, AFullOutboxTakesNothingMoreAndNeverWaits)
{
    const int app = StalledApplication(*db, dbPort);
    ASSERT_GE(app, 0);
    // The outbox takes its bound of requests behind it, then refuses at once.
    size_t accepted = 0;
    while (accepted < RK_DBconnect::requestQueueSize + 200 &&
           db->OfferRequest("1", "1.2.3.4:5", "RT8", "") == DatabaseLink::OFFER_QUEUED)
        ++accepted;
    EXPECT_EQ(accepted, RK_DBconnect::requestQueueSize);
    EXPECT_EQ(db->OfferRequest("2", "1.2.3.4:6", "RT8", ""), DatabaseLink::OFFER_FULL);
    close(app);
    ASSERT_TRUE(WaitUntil([&] { return !db->IsConnected(); }));
    EXPECT_EQ(db->OfferRequest("3", "1.2.3.4:6", "RT8", ""), DatabaseLink::OFFER_CLOSED);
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

TEST_F(DeviceGuardTest, ADeviceOffersItsCodeToAFullOutboxUntilTheLimitThenShowsTheOfflineText)
{
    // A database application that never reads, and an outbox filled behind
    // a request it cannot take.
    SimDevice device(devicePort, "VX310");
    ASSERT_TRUE(WaitUntil([&] { return TestLog().find("Connected PC_Device type: VX310, ID: " + device.Id()) != std::string::npos; }));
    const int app = StalledApplication(*db, dbPort);
    ASSERT_GE(app, 0);
    while (db->OfferRequest("1", "1.2.3.4:5", "RT8", "") == DatabaseLink::OFFER_QUEUED) {
    }
    // Two codes in one read: the first is offered again and again for the
    // limit (300 ms here), the second waits unread behind it, then gets its own turn.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(device.Scan("4006381333931\r5012345678900\r"));
    ASSERT_TRUE(device.WaitForDisplay("[offline][offline]"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2 * 300));
    EXPECT_EQ(device.Display(), "[offline][offline]");
    EXPECT_EQ(application.Counters().offline.load(), 2u);
    close(app);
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
                if (db->OfferRequest("1", requesting, "VX310", "") == DatabaseLink::OFFER_FULL)
                    std::this_thread::yield();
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
