// Devices end to end: identification, offline text, code lines, alive
// checks, removal, and the whole road of a scan through a simulated database.
#include "tests/support/KestrelTest.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <sys/socket.h>

namespace {

const std::string defaultOffline =
    "\x1b%\x1b'00Database Offline...\x1b'01\nNo price information\x1b'02\navailable.";

using DeviceTest = KestrelTest;

}  // namespace

TEST_F(DeviceTest, IdentificationRepliesGiveTheirTypes)
{
    Start({{"Socket", {{"StartTime", "1"}, {"AliveTimeout", "3600"}}}});
    const std::pair<const char*, const char*> cases[] = {
        {"VX310", "VX310"}, {"VX310 term", "VX310"}, {"PRD term", "RT8"}, {"SA0A", "RT8"},
        {"prd", "RT8"},     {"RT8", "RT8"},          {"vt term", "TERMINAL"},
    };
    std::vector<std::unique_ptr<SimDevice>> devices;
    for (const auto& c : cases)
        devices.emplace_back(new SimDevice(run->devicePort, c.first));
    for (size_t i = 0; i < devices.size(); ++i)
        EXPECT_TRUE(run->WaitForLog("Connected PC_Device type: " + std::string(cases[i].second) + ", ID: " +
                                    devices[i]->Id()))
            << cases[i].first;
    // "Terminal" matches no token; silence gives NONE. Both are polled on.
    SimDevice capital(run->devicePort, "Terminal");
    SimDevice silent(run->devicePort, "");
    EXPECT_TRUE(run->WaitForLog("Connected PC_Device type: UNKNOWN, ID: " + capital.Id()));
    EXPECT_TRUE(run->WaitForLog("Connected PC_Device type: NONE, ID: " + silent.Id()));
}

TEST_F(DeviceTest, StartTimeZeroConnectsAsNoneAndIdentifiesOnTheFirstPoll)
{
    Start({{"Socket", {{"StartTime", "0"}}}});
    SimDevice device(run->devicePort, "VX310");
    EXPECT_TRUE(run->WaitForLog("Connected PC_Device type: NONE, ID: " + device.Id()));
    EXPECT_TRUE(run->WaitForLog("Reconnected PC_Device type: VX310, ID: " + device.Id()));
    const std::string log = run->Log();
    EXPECT_LT(log.find("Connected PC_Device type: NONE"), log.find("Reconnected PC_Device"));
}

TEST_F(DeviceTest, WithoutADatabaseEveryCodeGetsTheOfflineText)
{
    Start();
    auto device = Device("VX310", "VX310");
    device->Scan("123\r\n");
    ASSERT_TRUE(device->WaitForDisplaySize(65));
    EXPECT_EQ(device->Display(), defaultOffline);
    EXPECT_EQ(defaultOffline.size(), 65u);
    device->Scan("\r\n");
    device->Scan("9\n");
    ASSERT_TRUE(device->WaitForDisplaySize(130));
    EXPECT_EQ(device->Display(), defaultOffline + defaultOffline);
}

TEST_F(DeviceTest, AConfiguredOfflineTextKeepsEveryByte)
{
    const std::string configured = "<ESC>'01Kasse geschlossen \xE9 caf\xC3\xA9\\n\x01\xFF";
    const std::string shown = "\x1b'01Kasse geschlossen \xE9 caf\xC3\xA9\n\x01\xFF";
    Start({{"Socket", {{"DBOfflineText", configured}}}});
    auto device = Device("RT8", "RT8");
    device->Scan("5\r");
    ASSERT_TRUE(device->WaitForDisplaySize(shown.size()));
    EXPECT_EQ(device->Display(), shown);
}

TEST_F(DeviceTest, CodeLines)
{
    Start({{"Socket", {{"AliveTimeout", "3600"}}}});
    auto db = Database();
    auto device = Device("VX310", "VX310");
    device->Scan("1\r\n");
    device->Scan("2\n");
    device->Scan("3\r");
    ASSERT_TRUE(db->WaitForRequests(3));
    device->Scan("4");
    device->Scan("5\r\n");
    device->Scan("66\r\n77\r\n");  // both at once, in order
    ASSERT_TRUE(db->WaitForRequests(6));
    std::vector<std::string> codes;
    for (const auto& request : db->Requests())
        codes.push_back(request.code);
    EXPECT_EQ(codes, (std::vector<std::string>{"1", "2", "3", "45", "66", "77"}));
    for (const auto& request : db->Requests()) {
        EXPECT_EQ(request.id, device->Id());
        EXPECT_EQ(request.type, "VX310");
    }
}

TEST_F(DeviceTest, TwentyDevicesEachGetTheirOwnAnswers)
{
    Start({{"Socket", {{"AliveTimeout", "3600"}}}});
    auto db = Database();
    db->AnswerWith([](const SimDatabase::Request& request) { return "[" + request.id + "/" + request.code + "]"; });
    std::vector<std::unique_ptr<SimDevice>> devices;
    for (int i = 0; i < 20; ++i)
        devices.emplace_back(new SimDevice(run->devicePort, "VX310"));
    for (auto& device : devices)
        ASSERT_TRUE(run->WaitForLog("Connected PC_Device type: VX310, ID: " + device->Id()));
    // Every device scans as fast as its answers come, all at the same time,
    // so answers arrive while other devices' requests are being queued.
    std::vector<std::string> expected(devices.size());
    std::vector<std::thread> scanners;
    for (size_t i = 0; i < devices.size(); ++i)
        scanners.emplace_back([&, i] {
            for (int code = 0; code < 25; ++code) {
                const std::string answer = "[" + devices[i]->Id() + "/" + std::to_string(code) + "]";
                devices[i]->Scan(std::to_string(code) + "\r\n");
                if (!devices[i]->WaitForDisplay(answer, 5000, expected[i].size()))
                    return;
                expected[i] += answer;
            }
        });
    for (std::thread& scanner : scanners)
        scanner.join();
    for (size_t i = 0; i < devices.size(); ++i)
        EXPECT_EQ(devices[i]->Display(), expected[i]);
    EXPECT_EQ(db->Requests().size(), 500u);
}

TEST_F(DeviceTest, AliveChecks)
{
    Start({{"Socket", {{"AliveTimeout", "1"}}}});
    auto keeps = Device("VX310", "VX310");
    auto stops = Device("RT8", "RT8");
    auto terminal = Device("vt term", "TERMINAL");
    const size_t atStart = keeps->Polls();
    stops->SetAnswering(false);
    // Silent for more than a second: polled; the one that answers stays.
    EXPECT_TRUE(keeps->WaitForPolls(atStart + 2, 4000));
    EXPECT_TRUE(run->WaitForLog("Removed PC_Device type: RT8, ID: " + stops->Id(), 4000));
    EXPECT_TRUE(stops->WaitClosed());
    EXPECT_EQ(run->Log().find("Removed PC_Device type: VX310"), std::string::npos);
    // A terminal is never polled.
    EXPECT_EQ(terminal->Polls(), 1u);
    EXPECT_EQ(run->Log().find("Error"), std::string::npos) << run->Log();
}

TEST_F(DeviceTest, AnUnknownDeviceThatAnswersIsAskedAboutOnceASecondAndLoggedOnce)
{
    Start({{"Socket", {{"StartTime", "1"}}}});
    SimDevice device(run->devicePort, "Terminal");
    ASSERT_TRUE(run->WaitForLog("Connected PC_Device type: UNKNOWN, ID: " + device.Id()));
    const size_t polled = device.Polls();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(device.WaitForPolls(polled + 3, 6000));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(1800));
    EXPECT_LT(took, std::chrono::milliseconds(4500));
    // Said once for the connection, however long it stays.
    const std::string log = run->Log();
    EXPECT_EQ(CountOf(log, "Reconnected PC_Device type: UNKNOWN, ID: " + device.Id()), 1u) << log;
    EXPECT_EQ(CountOf(log, "PC_Device " + device.Id() + ": its answer names no model kestrel knows"), 1u) << log;
}

// Connections that never say their model (a client that connects and
// resets, over and over) write a bounded log; identified devices are told
// as ever, and so is the first of such connections.
TEST_F(DeviceTest, ConnectionsThatNeverSayTheirModelWriteABoundedLogPerAddress)
{
    Start({{"Socket", {{"StartTime", "0"}}}});
    for (int i = 0; i < 200; ++i) {
        TcpClient churn;
        ASSERT_TRUE(churn.ConnectFrom(run->devicePort, 0, 3000, "127.0.0.2"));
        churn.Reset();
    }
    SimDevice other(run->devicePort, "VX310", "127.0.0.3");
    ASSERT_TRUE(run->WaitForLog("Connected PC_Device type: NONE, ID: " + other.Id()));
    const std::string log = run->Log();
    EXPECT_EQ(CountOf(log, "Connected PC_Device type: NONE, ID: 127.0.0.2:"), 30u) << log;
    EXPECT_LE(CountOf(log, "Removed PC_Device type: NONE, ID: 127.0.0.2:"), 30u);
}

// Naming a model and leaving at once costs the address's budget all the
// same; a device that stays is logged as ever.
TEST_F(DeviceTest, DevicesThatNameTheirModelAndLeaveAtOnceWriteABoundedLogPerAddress)
{
    Start();
    for (int i = 0; i < 100; ++i) {
        SimDevice named(run->devicePort, "VX310", "127.0.0.4");
        ASSERT_TRUE(named.WaitForPolls(1));
        named.Reset();
    }
    SimDevice last(run->devicePort, "VX310", "127.0.0.5");
    ASSERT_TRUE(run->WaitForLog("Connected PC_Device type: VX310, ID: " + last.Id()));
    const std::string named = run->Log();
    EXPECT_LE(CountOf(named, "Connected PC_Device type: VX310, ID: 127.0.0.4:"), 40u) << named;
    EXPECT_GE(CountOf(named, "Connected PC_Device type: VX310, ID: 127.0.0.4:"), 1u) << named;
}

TEST_F(DeviceTest, DevicesThatLeaveOrStayAreRemovedAndTheFileGainsTheirSection)
{
    Start();
    auto leaves = Device("VX310", "VX310");
    leaves->Close();
    EXPECT_TRUE(run->WaitForLog("Removed PC_Device type: VX310, ID: " + leaves->Id()));
    auto a = Device("VX310", "VX310");
    auto b = Device("RT8", "RT8");
    auto c = Device("vt term", "TERMINAL");
    EXPECT_EQ(run->Quit(), 0);
    const std::string log = run->Log();
    const auto exited = log.find("socketserver Connection_Manager: server-thread exited");
    ASSERT_NE(exited, std::string::npos);
    for (SimDevice* device : {a.get(), b.get(), c.get()}) {
        const auto removed = log.find("Removed PC_Device type: ");
        EXPECT_LT(log.find(", ID: " + device->Id() + "\n", removed), exited) << device->Id();
    }
    EXPECT_EQ(CountOf(log, "Removed PC_Device"), 4u);
    EXPECT_NE(run->Ini().find("[Socket]\nAliveTimeout=30\nStartTime=5\nDBOfflineText=<ESC>%<ESC>'00Database "
                              "Offline...<ESC>'01\\nNo price information<ESC>'02\\navailable.\n"),
              std::string::npos)
        << run->Ini();
}

namespace {

// A device driven by the test byte by byte: identified as a VX310, then
// whatever the test sends.
class RawDevice {
public:
    explicit RawDevice(KestrelRun& run)
    {
        EXPECT_TRUE(client.Connect(run.devicePort));
        EXPECT_FALSE(client.ReadUntil("\x1b`").empty());
        client.Send("VX310");
        EXPECT_TRUE(run.WaitForLog("Connected PC_Device type: VX310, ID: " + client.LocalId()));
    }
    TcpClient client;
};

}  // namespace

// A scan that crosses the alive poll: the code is sent just before the poll
// arrives, the poll's answer a moment after it, or right behind the answer.
// The code is served, and the answer is dropped alone, never glued to the
// next code.
TEST_F(DeviceTest, AScanThatCrossesTheAlivePollIsServedAndOnlyThePollsAnswerGoes)
{
    Start({{"Socket", {{"AliveTimeout", "1"}}}});
    auto db = Database();
    db->AnswerWith([](const SimDatabase::Request& request) { return "price of " + request.code; });
    RawDevice device(*run);
    const struct {
        const char* how;
        std::string before, after;  // sent when the poll arrives, and 50 ms later
        std::string code;           // the code kestrel must request
    } crossings[] = {
        {"the answer after the code", "4006381333931\r", "VX310", "4006381333931"},
        {"the answer as a line of its own", "036000291452\r", "VX310\r", "036000291452"},
        {"the answer in the same write", "96385074\rVX310", "", "96385074"},
        // A code scanned as the poll came, right behind the answer on one line.
        {"the code right behind the answer", "VX3104012345678901\r", "", "4012345678901"},
        // Late answers to asks that crossed on a slow link, then a code.
        {"the code behind several answers", "VX310VX310VX3105012345678900\r", "", "5012345678900"},
    };
    size_t requests = 0;
    for (const auto& crossing : crossings) {
        SCOPED_TRACE(crossing.how);
        ASSERT_FALSE(device.client.ReadUntil("\x1b`", 5000).empty());
        device.client.Send(crossing.before);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the device's own pace
        device.client.Send(crossing.after);
        const std::string& code = crossing.code;
        ASSERT_TRUE(db->WaitForRequests(++requests)) << db->Received();
        EXPECT_EQ(db->Requests().back().code, code);
        EXPECT_FALSE(device.client.ReadUntil("price of " + code).empty());
    }
    // The next code is itself, and the device was never dropped.
    device.client.Send("5000112637922\r");
    ASSERT_TRUE(db->WaitForRequests(++requests)) << db->Received();
    EXPECT_EQ(db->Requests().back().code, "5000112637922");
    EXPECT_EQ(db->Requests().size(), requests);
    EXPECT_EQ(run->Log().find("Removed PC_Device"), std::string::npos) << run->Log();
}

// A peer that sends its code and shuts its sending side down still waits
// for the answer: it gets it, then the connection is closed.
TEST_F(DeviceTest, ADeviceThatHalfClosesAfterItsCodeGetsItsAnswerThenIsClosed)
{
    Start({{"Socket", {{"AliveTimeout", "3600"}}}});
    auto db = Database();
    RawDevice device(*run);
    device.client.Send("4006381333931\r");
    ASSERT_TRUE(db->WaitForRequests(1));
    shutdown(device.client.Fd(), SHUT_WR);
    // The database takes its time; kestrel has seen the end of input by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    db->Send("<data id=" + device.client.LocalId() + ">1.99</data>");
    EXPECT_FALSE(device.client.ReadUntil("1.99").empty());
    EXPECT_TRUE(device.client.WaitClosed());
    EXPECT_TRUE(run->WaitForLog("Removed PC_Device type: VX310, ID: " + device.client.LocalId()));

    // One with nothing to wait for is closed at once, as ever.
    RawDevice idle(*run);
    shutdown(idle.client.Fd(), SHUT_WR);
    EXPECT_TRUE(idle.client.WaitClosed());
    EXPECT_TRUE(run->WaitForLog("Removed PC_Device type: VX310, ID: " + idle.client.LocalId()));
}

// On a slow or lossy link the answer to the first identification request
// comes after kestrel has asked again: the device answers both, and the
// second answer, arriving once it is identified, is dropped, not glued to
// its first code.
TEST_F(DeviceTest, ALateIdentificationAnswerIsNotTakenForTheStartOfACode)
{
    Start({{"Socket", {{"AliveTimeout", "3600"}}}});
    auto db = Database();
    TcpClient device;
    ASSERT_TRUE(device.Connect(run->devicePort));
    ASSERT_FALSE(device.ReadUntil("\x1b`").empty());
    ASSERT_FALSE(device.ReadUntil("\x1b`", 3000).empty());  // asked again after a second
    device.Send("VX310");  // the late answer to the first request
    ASSERT_TRUE(run->WaitForLog("Connected PC_Device type: VX310, ID: " + device.LocalId()));
    device.Send("VX310");  // and the answer to the second
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the device's own pace
    device.Send("4006381333931\r");
    ASSERT_TRUE(db->WaitForRequests(1)) << db->Received();
    EXPECT_EQ(db->Requests()[0].code, "4006381333931");
}

// A code scanned while kestrel's identification request is on its way: it
// comes ahead of the answer in the same read, or alone as the reply to the
// first request (kestrel asks again, and the answer to that names the
// model). Either way the code is served once the device is identified.
// An identification answer that comes in pieces (a slow or lossy link, a
// device that writes a byte at a time) is one answer: assembled across
// reads, never a piece of it taken for a code or for an unknown model.
TEST_F(DeviceTest, AnIdentificationAnswerInPiecesIsOneAnswer)
{
    Start({{"Socket", {{"AliveTimeout", "3600"}}}});
    auto db = Database();
    db->AnswerWith([](const SimDatabase::Request& request) { return "price of " + request.code; });
    const struct {
        const char* how;
        std::vector<std::string> pieces;
        int gapMs;
    } split[] = {
        {"two pieces 200 ms apart", {"VX3", "10\r"}, 200},
        {"a byte every 20 ms", {"V", "X", "3", "1", "0", "\r"}, 20},
        {"a byte every 5 ms", {"R", "T", "8", "\r"}, 5},
    };
    size_t requests = 0;
    for (const auto& c : split) {
        SCOPED_TRACE(c.how);
        TcpClient device;
        ASSERT_TRUE(device.Connect(run->devicePort));
        ASSERT_FALSE(device.ReadUntil("\x1b`", 3000).empty());
        for (const std::string& piece : c.pieces) {
            device.Send(piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(c.gapMs));  // the device's own pace
        }
        const std::string model = c.pieces[0] == "R" ? "RT8" : "VX310";
        ASSERT_TRUE(run->WaitForLog("Connected PC_Device type: " + model + ", ID: " + device.LocalId())) << run->Log();
        device.Send("036000291452\r");
        ASSERT_TRUE(db->WaitForRequests(++requests)) << db->Received();
        EXPECT_EQ(db->Requests().back().code, "036000291452") << db->Received();
        EXPECT_FALSE(device.ReadUntil("price of 036000291452").empty());
    }
}

TEST_F(DeviceTest, ACodeThatCrossesTheIdentificationIsServedOnceTheDeviceIsIdentified)
{
    Start({{"Socket", {{"AliveTimeout", "3600"}}}});
    auto db = Database();
    db->AnswerWith([](const SimDatabase::Request& request) { return "price of " + request.code; });
    const struct {
        const char* how;
        std::vector<std::string> replies;  // one per identification request
        std::string code;
    } crossings[] = {
        {"ahead of the answer in one read", {"4006381333931\r\nVX310"}, "4006381333931"},
        {"as the reply to the first request", {"5012345678900\r", "VX310"}, "5012345678900"},
        {"behind the answer's line", {"VX310\r96385074\r"}, "96385074"},
    };
    size_t requests = 0;
    for (const auto& crossing : crossings) {
        SCOPED_TRACE(crossing.how);
        TcpClient device;
        ASSERT_TRUE(device.Connect(run->devicePort));
        for (const std::string& reply : crossing.replies) {
            ASSERT_FALSE(device.ReadUntil("\x1b`", 3000).empty());
            device.Send(reply);
        }
        ASSERT_TRUE(run->WaitForLog("Connected PC_Device type: VX310, ID: " + device.LocalId()));
        ASSERT_TRUE(db->WaitForRequests(++requests)) << db->Received();
        EXPECT_EQ(db->Requests().back().code, crossing.code);
        EXPECT_FALSE(device.ReadUntil("price of " + crossing.code).empty());
        // And the device's next code is itself.
        device.Send("036000291452\r");
        ASSERT_TRUE(db->WaitForRequests(++requests)) << db->Received();
        EXPECT_EQ(db->Requests().back().code, "036000291452");
    }
}
