// The operator's commands on the console, end to end: status, devices,
// send, broadcast and disconnect, with devices of two models and a database
// application.
#include "tests/support/KestrelTest.h"

#include <gtest/gtest.h>

namespace {

const std::string prompt = "rk-telnet> ";

class OperatorTest : public KestrelTest {
protected:
    void SetUp() override
    {
        Start({{"Socket", {{"AliveTimeout", "3600"}}}});
        console.Connect(run->controlPort);
        ASSERT_FALSE(console.ReadUntil(prompt).empty());
    }
    // The reply to one command, without its prompt.
    std::string Ask(const std::string& command)
    {
        console.Send(command + "\r\n");
        const std::string reply = console.ReadUntil(prompt);
        return reply.substr(0, reply.size() - (reply.size() >= prompt.size() ? prompt.size() : 0));
    }
    void TearDown() override
    {
        console.Close();  // the console serves one operator: the fixture's quit needs it
        KestrelTest::TearDown();
    }
    TcpClient console;
};

}  // namespace

TEST_F(OperatorTest, StatusAndDevicesShowWhatIsConnectedAndWhatItDid)
{
    std::string status = Ask("status");
    EXPECT_NE(status.find("database: not connected\r\n"), std::string::npos) << status;
    EXPECT_NE(status.find("devices: 0\r\n"), std::string::npos) << status;
    EXPECT_NE(status.find("uptime: 0d 00:00:"), std::string::npos) << status;

    auto vx = Device("VX310", "VX310");
    auto rt = Device("PRD term", "RT8");
    vx->Scan("1\r");  // no database: offline
    ASSERT_TRUE(vx->WaitForDisplay("Database Offline"));
    auto db = Database();
    db->AnswerWith([](const SimDatabase::Request& request) { return "p" + request.code; });
    rt->Scan("2\r");
    ASSERT_TRUE(rt->WaitForDisplay("p2"));
    rt->Scan("3\r");
    ASSERT_TRUE(rt->WaitForDisplay("p2p3"));

    status = Ask("STATUS");
    EXPECT_NE(status.find("database: connected since 20"), std::string::npos) << status;
    EXPECT_NE(status.find("devices: 2 (RT8 1, VX310 1)\r\n"), std::string::npos) << status;
    EXPECT_NE(status.find("scans: 3\r\nanswered: 2\r\noffline: 1\r\n"), std::string::npos) << status;

    const std::string devices = Ask("devices");
    const std::string first = std::min(vx->Id(), rt->Id()) == vx->Id() ? vx->Id() : rt->Id();
    EXPECT_NE(devices.find(vx->Id() + " VX310 connected 20"), std::string::npos) << devices;
    EXPECT_NE(devices.find(rt->Id() + " RT8 connected 20"), std::string::npos) << devices;
    EXPECT_NE(devices.find(" scans 2 last scan 20"), std::string::npos) << devices;
    EXPECT_NE(devices.find(" scans 1 last scan 20"), std::string::npos) << devices;
    EXPECT_EQ(devices.compare(0, first.size(), first), 0) << devices;  // in ID order
    EXPECT_EQ(LastLine(devices), "devices: 2");
}

TEST_F(OperatorTest, SendBroadcastAndDisconnect)
{
    auto vx = Device("VX310", "VX310");
    auto term = Device("vt100 term", "TERMINAL");
    // The bytes arrive exactly, escapes made bytes.
    EXPECT_EQ(Ask("send " + vx->Id() + " <ESC>%<ESC>'00Back soon\\nCash desk 2"), "sent to " + vx->Id() + "\r\n");
    const std::string sent = "\x1b%\x1b'00Back soon\nCash desk 2";
    ASSERT_TRUE(vx->WaitForDisplay(sent));
    EXPECT_EQ(vx->Display(), sent);
    EXPECT_EQ(term->Display(), "");
    EXPECT_EQ(Ask("send 10.9.9.9:1 hello"), "no device 10.9.9.9:1\r\n");

    EXPECT_EQ(Ask("Broadcast Closing in 5 minutes\\r"), "sent to 2 devices\r\n");
    ASSERT_TRUE(term->WaitForDisplay("Closing in 5 minutes\r"));
    ASSERT_TRUE(vx->WaitForDisplay(sent + "Closing in 5 minutes\r"));

    EXPECT_EQ(Ask("disconnect " + term->Id()), "disconnected " + term->Id() + "\r\n");
    EXPECT_TRUE(term->WaitClosed());
    EXPECT_TRUE(run->WaitForLog("Removed PC_Device type: TERMINAL, ID: " + term->Id()));
    EXPECT_EQ(Ask("disconnect " + term->Id()), "no device " + term->Id() + "\r\n");
    EXPECT_EQ(LastLine(Ask("devices")), "devices: 1");
}
