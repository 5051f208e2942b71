// The database link end to end: requests out, tagged answers routed to
// devices, one database application at a time.
#include "tests/support/KestrelTest.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

class DatabaseTest : public QuietKestrelTest {};

}  // namespace

TEST_F(DatabaseTest, RequestsCarryTheDeviceIdAndTypeAndAnswersComeBackById)
{
    Start({{"DBServer", {{"reuseport", "0"}}}});  // the link then listens with its own flags (no wait)
    auto db = Database();
    auto device = Device();
    device->Scan("123\r\n");
    ASSERT_TRUE(db->WaitForRequests(1));
    EXPECT_EQ(db->Received(), "<request id=" + device->Id() + " type=VX310>123</request>");
    db->Send("<data id=" + device->Id() + ">4.99</data>");
    EXPECT_TRUE(device->WaitForDisplay("4.99"));
    EXPECT_EQ(device->Display(), "4.99");
}

TEST_F(DatabaseTest, Routing)
{
    Start();
    auto db = Database();
    auto a = Device();
    auto b = Device();
    auto c = Device();

    // No id: the device of the latest request.
    b->Scan("1\r");
    ASSERT_TRUE(db->WaitForRequests(1));
    db->Send("<data>to-b</data>");
    ASSERT_TRUE(b->WaitForDisplay("to-b"));

    // By id; the id stays current for the next message and for plain text.
    db->Send("<data id=" + a->Id() + ">x</data>");
    db->Send("<data>y</data>Hello");
    ASSERT_TRUE(a->WaitForDisplay("xyHello"));

    // An ignored tag still makes its id current.
    db->Send("<price id=" + c->Id() + ">ignored</price><data>z</data>");
    ASSERT_TRUE(c->WaitForDisplay("z"));
    EXPECT_EQ(c->Display(), "z");

    // To every device, in any letter case; two messages in one read, in order.
    db->Send("<BC>one</BC><Broadcast>two</Broadcast>");
    for (SimDevice* device : {a.get(), b.get(), c.get()})
        EXPECT_TRUE(device->WaitForDisplay("onetwo"));

    // An empty body reaches nobody; escapes and every byte pass unchanged.
    const std::string bytes("\x1b%\x1b'01\xff\xe9\x01", 9);
    db->Send("<data></data><data id=" + b->Id() + ">" + bytes + "</data>");
    EXPECT_TRUE(b->WaitForDisplay(bytes));
    EXPECT_EQ(b->Display(), "to-b" "onetwo" + bytes);
    EXPECT_EQ(c->Display(), "zonetwo");
    EXPECT_EQ(a->Display(), "xyHelloonetwo");
}

// An id is an address and a port, which a new connection may take again
// once the old one has gone: the answer to the old one's scan never reaches
// the newcomer, nor does it count against its share; the newcomer's own
// answers, and a text sent to it unasked, do.
TEST_F(DatabaseTest, AnAnswerReachesOnlyTheConnectionThatAskedNotANewcomerOnItsAddressAndPort)
{
    Start({{"Socket", {{"MaxPendingScans", "1"}}}});
    auto db = Database();
    const int port = FreeLoopbackPort();
    ReleaseHeldPort(port);
    auto first = std::make_unique<SimDevice>(run->devicePort, "VX310", "127.0.0.1", port);
    const std::string id = first->Id();
    ASSERT_TRUE(run->WaitForLog("Connected PC_Device type: VX310, ID: " + id));
    first->Scan("4006381333931\r");
    ASSERT_TRUE(db->WaitForRequests(1));
    first->Reset();
    ASSERT_TRUE(run->WaitForLog("Removed PC_Device type: VX310, ID: " + id));
    SimDevice second(run->devicePort, "VX310", "127.0.0.1", port);
    ASSERT_EQ(second.Id(), id);
    ASSERT_TRUE(run->WaitForLogCount("Connected PC_Device type: VX310, ID: " + id, 2));
    db->Send(DataFor(id, "PRICE FOR CUSTOMER A"));
    second.Scan("5000112637922\r");
    ASSERT_TRUE(db->WaitForRequests(2));
    db->Send(DataFor(id, "PRICE FOR CUSTOMER B"));
    EXPECT_TRUE(second.WaitForDisplay("PRICE FOR CUSTOMER B"));
    db->Send(DataFor(id, "unasked"));
    EXPECT_TRUE(second.WaitForDisplay("unasked"));
    EXPECT_EQ(second.Display(), "PRICE FOR CUSTOMER Bunasked");
}

TEST_F(DatabaseTest, AnIncompleteMessageIsHandedOnAsTextAfterTheTagTimeout)
{
    Start({{"DBServer", {{"TagTimeout", "300"}}}});
    auto db = Database();
    auto device = Device();
    // Completed within the time-out: one message.
    db->Send("<data id=" + device->Id() + ">4.");
    db->Send("99</data>");
    ASSERT_TRUE(device->WaitForDisplay("4.99"));
    // Never completed, naming no device: the cut text goes to the current
    // device as it stands, not before the time-out.
    auto sent = std::chrono::steady_clock::now();
    db->Send("<data>5.");
    ASSERT_TRUE(device->WaitForDisplay("4.99<data>5.", 3000));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(300));
    // Never completed, naming a device: the cut text goes to that device,
    // never to the current one; named one that is not connected, it is dropped.
    auto other = Device();
    sent = std::chrono::steady_clock::now();
    db->Send("<data id=" + other->Id() + ">7.");
    ASSERT_TRUE(other->WaitForDisplay("<data id=" + other->Id() + ">7.", 3000));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(300));
    db->Send("<data id=10.9.9.9:1>8.");
    ASSERT_TRUE(run->WaitForLog("its text goes to 10.9.9.9:1"));
    // Neither id was applied: the current device is the same.
    db->Send("<data>6</data>");
    EXPECT_TRUE(device->WaitForDisplay("5.6"));
    EXPECT_EQ(device->Display(), "4.99<data>5.6");
    EXPECT_EQ(other->Display(), "<data id=" + other->Id() + ">7.");
}

TEST_F(DatabaseTest, ZeroReplyTimeAndZeroTagTimeout)
{
    // A tag time-out of 0 would show every answer that arrives in two pieces
    // raw: it is taken as not valid, logged, and the default used.
    Start({{"DBServer", {{"DbReplyTime", "0"}, {"TagTimeout", "0"}}}});
    EXPECT_TRUE(run->WaitForLog("Warning: kestrel.ini: [DBServer] TagTimeout = '0': below 1; using 5000"));
    auto db = Database();
    auto device = Device();
    device->Scan("7\n");
    ASSERT_TRUE(db->WaitForRequests(1));
    db->Send("<data id=" + device->Id() + ">ok</data>");
    ASSERT_TRUE(device->WaitForDisplay("ok"));
    db->Send("<data>4.");
    db->Send("99</data>");
    EXPECT_TRUE(device->WaitForDisplay("ok4.99", 2000));
    EXPECT_EQ(device->Display(), "ok4.99");
}

TEST_F(DatabaseTest, LargeAnswersArriveWhole)
{
    Start();
    auto db = Database();
    auto device = Device();
    std::string body(5000, 'p');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>('a' + i % 26);
    db->Send("<data id=" + device->Id() + ">" + body + "</data>");
    ASSERT_TRUE(device->WaitForDisplaySize(5000));
    EXPECT_EQ(device->Display(), body);
}

TEST_F(DatabaseTest, OneDatabaseApplicationAtATimeAndANewOneAfterACrash)
{
    Start();
    auto first = Database();
    auto device = Device();
    SimDatabase second(run->dbPort);
    device->Scan("1\r\n");
    ASSERT_TRUE(first->WaitForRequests(1));
    EXPECT_FALSE(second.WaitForRequests(1, 300));
    // The first crashes (its connection is reset): the second is served.
    first->Reset();
    ASSERT_TRUE(run->WaitForLogCount("Server 'DB_Server'", 3));  // accepted, closed, accepted
    device->Scan("2\r\n");
    ASSERT_TRUE(second.WaitForRequests(1));
    EXPECT_EQ(second.Requests()[0].code, "2");
    EXPECT_EQ(run->Log().find("Error"), std::string::npos) << run->Log();
}

TEST_F(DatabaseTest, ReceiveSizeBelowOneFallsBackToTheDefault)
{
    Start({{"DBServer", {{"DbReceiveSize", "0"}}}});
    EXPECT_TRUE(run->WaitForLog("DB_Server: DbReceiveSize 0 is below 1, using 1000"));
    auto db = Database();
    auto device = Device();
    db->Send("<data id=" + device->Id() + ">fine</data>");
    EXPECT_TRUE(device->WaitForDisplay("fine"));
}

TEST_F(DatabaseTest, AnythingTheDatabaseSendsLeavesKestrelWorking)
{
    Start({{"DBServer", {{"TagTimeout", "300"}}}});
    auto db = Database();
    auto device = Device();
    db->Send("<data id=" + device->Id() + "></data>");  // the current device

    // Every byte but a tag start, in pieces of many sizes: handed on unchanged.
    std::string noise;
    unsigned seed = 12345;
    while (noise.size() < 300000) {
        seed = seed * 1103515245 + 12345;
        const char c = static_cast<char>((seed >> 16) & 0xFF);
        if (c != '<' && c != '\x1b')  // (ESC '`' would look like a poll to the simulated device)
            noise += c;
    }
    for (size_t at = 0, piece = 1; at < noise.size(); at += piece, piece = piece % 3001 + 7)
        db->Send(noise.substr(at, piece));
    ASSERT_TRUE(device->WaitForDisplaySize(noise.size(), 10000));
    EXPECT_EQ(device->Display(), noise);

    // A body of 100 kB, and a message cut in two.
    const std::string big(100000, 'B');
    db->Send("<data>" + big + "</data><data>4.");
    db->Send("99</data>");
    ASSERT_TRUE(device->WaitForDisplay(big + "4.99", 10000, noise.size()));

    // A tag that never ends, then steady traffic: it is given up after the
    // time-out (300 ms) although bytes keep arriving, and what follows gets
    // through. A time-out restarted by every byte would never give it up while
    // the traffic lasts: ten time-outs of traffic tell the two apart on any
    // machine.
    const auto start = std::chrono::steady_clock::now();
    const auto traffic = start + std::chrono::milliseconds(10 * 300);
    db->Send("<dat");
    bool through = false;
    for (int i = 0; std::chrono::steady_clock::now() < traffic && !through; ++i) {
        db->Send("<data>ok" + std::to_string(i) + "</data>");
        through = device->WaitForDisplay("ok", 50, noise.size() + big.size() + 4);
    }
    EXPECT_TRUE(through);
    EXPECT_NE(device->Display().find("<dat"), std::string::npos);

    const std::string status = ReadFile("/proc/" + std::to_string(run->Pid()) + "/status");
    const auto rss = status.find("VmRSS:");
    ASSERT_NE(rss, std::string::npos);
    EXPECT_LT(std::atol(status.c_str() + rss + 6), 64 * 1024) << status.substr(rss, 30);
}
