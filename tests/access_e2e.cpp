// Who may connect: the "allow" list of each listener, end to end.
#include "tests/support/KestrelTest.h"

#include <gtest/gtest.h>

TEST(AllowListTest, APeerOutsideTheListIsRefusedOnEveryPortBeforeAByteIsSent)
{
    KestrelRun run({{"ControlServer", {{"allow", "10.0.0.0/8"}}},
                    {"DBServer", {{"allow", "192.168.0.0/16, 10.1.2.3"}}},
                    {"ConnectManager", {{"allow", "10.0.0.0/8 172.16.0.0/12"}}}});
    ASSERT_TRUE(run.StartAndWaitReady());
    const struct {
        int port;
        const char* name;
    } listeners[] = {{run.controlPort, "Control_Server"}, {run.dbPort, "DB_Server"}, {run.devicePort, "Connection_Manager"}};
    for (const auto& listener : listeners) {
        SCOPED_TRACE(listener.name);
        // Three tries from the same address: each closed unserved, one log line.
        for (int i = 0; i < 3; ++i) {
            TcpClient client(listener.port);
            ASSERT_TRUE(client.IsOpen());
            EXPECT_TRUE(client.WaitClosed(3000));
            EXPECT_EQ(client.Pending(), "");  // no greeting, no identification request
        }
        const std::string refused = "Server '" + std::string(listener.name) + "' (port " +
                                    std::to_string(listener.port) + "): refused connection from 127.0.0.1\n";
        EXPECT_TRUE(run.WaitForLog(refused));
        EXPECT_EQ(CountOf(run.Log(), refused), 1u) << run.Log();
    }
    const std::string log = run.Log();
    EXPECT_EQ(log.find("accepted connection"), std::string::npos) << log;
    EXPECT_EQ(log.find("PC_Device"), std::string::npos) << log;
}

TEST(AllowListTest, ListedPeersAreServedAsBefore)
{
    KestrelRun run({{"ControlServer", {{"allow", "127.0.0.1"}}},
                    {"DBServer", {{"allow", "10.0.0.0/8,127.0.0.0/8"}}},
                    {"ConnectManager", {{"allow", "0.0.0.0/0"}}},
                    {"Socket", {{"AliveTimeout", "3600"}}}});
    ASSERT_TRUE(run.StartAndWaitReady());
    SimDatabase db(run.dbPort);
    ASSERT_TRUE(run.WaitForLog("Server 'DB_Server' (port " + std::to_string(run.dbPort) + "): accepted"));
    SimDevice device(run.devicePort, "VX310");
    ASSERT_TRUE(run.WaitForLog("Connected PC_Device type: VX310, ID: " + device.Id()));
    device.Scan("5\r");
    ASSERT_TRUE(db.WaitForRequests(1));
    EXPECT_EQ(run.Quit(), 0);
    EXPECT_EQ(run.Log().find("refused"), std::string::npos);
    EXPECT_NE(run.Ini().find("allow=127.0.0.1\n"), std::string::npos);
}

TEST(AllowListTest, AListThatIsNotValidStopsTheStart)
{
    KestrelRun run({{"ConnectManager", {{"allow", "127.0.0.1, 10.0.0.300/8"}}}});
    EXPECT_EQ(run.Start(), 1);  // the starting process waits for the daemon's outcome, as for a port in use
    EXPECT_TRUE(run.WaitForCount(KestrelRun::STDERR,
                                 "'10.0.0.300/8' in key \"allow\" of [ConnectManager] is not an IPv4 address or block",
                                 1));
}

TEST(AllowListTest, RefusalsFromManyAddressesWriteABoundedLog)
{
    KestrelRun run({{"ConnectManager", {{"allow", "127.0.0.1"}}}});
    ASSERT_TRUE(run.StartAndWaitReady());
    // More addresses than a listener remembers (1024 a minute), each twice.
    const int addresses = 1500;
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < addresses; ++i) {
            const std::string from = "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
            const int fd = ConnectFromAddress(from, run.devicePort);
            ASSERT_GE(fd, 0) << from;
            close(fd);
        }
    const std::string last = "refused connection from 127.1.4.24\n";  // the 1024th address
    ASSERT_TRUE(run.WaitForLog(last, 10000));
    // A connection that is admitted comes after every refusal: they are all handled.
    SimDevice device(run.devicePort, "VX310");
    ASSERT_TRUE(run.WaitForLog("Connected PC_Device type: VX310, ID: " + device.Id()));
    EXPECT_EQ(CountOf(run.Log(), "refused connection from "), 1024u);
    EXPECT_EQ(run.Log().find("refused connection from 127.1.4.25\n"), std::string::npos);
}

// Devices cannot take the descriptors the database application, the console
// and the metrics need, and one address can be held to a few connections.
TEST(AllowListTest, DevicesLeaveDescriptorsForTheOtherListenersAndOneAddressCanBeBounded)
{
    KestrelRun run({{"Socket", {{"AliveTimeout", "3600"}}}, {"ConnectManager", {{"MaxPerAddress", "3"}}}});
    run.descriptorLimit = 600;  // the reserve is 320
    ASSERT_TRUE(run.StartAndWaitReady());
    // From 127.0.0.2: three are served, the fourth is closed unserved.
    std::vector<TcpClient> few(4);
    for (TcpClient& client : few)
        ASSERT_TRUE(client.ConnectFrom(run.devicePort, 0, 3000, "127.0.0.2"));
    EXPECT_TRUE(few.back().WaitClosed());
    EXPECT_TRUE(run.WaitForLog("refused connection from 127.0.0.2: 3 connections from it already (MaxPerAddress)"));
    for (size_t i = 0; i + 1 < few.size(); ++i)
        EXPECT_FALSE(few[i].ReadUntil("\x1b`").empty()) << i;  // asked for their model

    // More devices than descriptors, one per address: those beyond the reserve are refused.
    std::vector<TcpClient> many;
    for (int i = 0; i < 300; ++i) {
        many.emplace_back();
        ASSERT_TRUE(many.back().ConnectFrom(run.devicePort, 0, 3000, "127.0.1." + std::to_string(i % 250 + 1) ));
    }
    EXPECT_TRUE(run.WaitForLog(": only the descriptors kept for the other listeners are left", 10000)) << run.Log();
    // The database application, the console and the devices' peers still get in.
    SimDatabase db(run.dbPort);
    EXPECT_TRUE(run.WaitForLog("Server 'DB_Server' (port " + std::to_string(run.dbPort) + "): accepted"));
    TcpClient console(run.controlPort);
    EXPECT_FALSE(console.ReadUntil("rk-telnet> ").empty());
    console.Close();
    many.clear();
    few.clear();
    EXPECT_EQ(run.Quit(), 0);
}
