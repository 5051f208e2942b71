// Devices end to end: identification, offline text, code lines, alive
// checks, removal, and the whole road of a scan through a simulated database.
#include "tests/support/KestrelTest.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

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

TEST_F(DeviceTest, AnUnknownDeviceThatAnswersIsReconnectedAboutOnceASecond)
{
    Start({{"Socket", {{"StartTime", "1"}}}});
    SimDevice device(run->devicePort, "Terminal");
    ASSERT_TRUE(run->WaitForLog("Connected PC_Device type: UNKNOWN, ID: " + device.Id()));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(run->WaitForLogCount("Reconnected PC_Device type: UNKNOWN, ID: " + device.Id(), 3, 6000));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(1800));
    EXPECT_LT(took, std::chrono::milliseconds(4500));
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
