// A device's handler (RK_Device) alone, in this process: the Connection
// manager serves a simulated checker, and the database link is a fake that
// records each request and takes it, refuses it or is closed, as a case
// needs. Identification, the request a scan makes, the answer's way back,
// the offline and invalid-code texts and a device's share of the outbox;
// with the daemon's clock moved forward, the alive polls, the idle texts and
// the answer's time-out, each without waiting for it.
#include "base/Counters.h"
#include "base/ServerState.h"
#include "device/Connect.h"
#include "net/IoLoop.h"
#include "tests/support/Fakes.h"
#include "tests/support/InProcess.h"
#include "tests/support/Sim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace {

class DeviceTest : public ::testing::Test {
protected:
    void Start(DeviceSettings settings)
    {
        settings.aliveTimeout = 3600;
        settings.offlineText = "[offline]";
        settings.invalidCodeText = "[invalid]";
        int port = 0;
        devices = new RK_Connect(state, counters, &link, LoopbackAddress(port), "Connection_Manager",
                                 "/ConnectManager/", wxSOCKET_REUSEADDR, settings);
        devicePort = port;
        devices->Start();
        ASSERT_TRUE(WaitUntil([&] { return state.load() == SERVER_ACTIVE; }));
    }
    void TearDown() override
    {
        if (devices)
            devices->Shutdown();
    }
    // A checker of model reply that has been identified.
    std::unique_ptr<SimDevice> Identified(const std::string& reply = "VX310")
    {
        std::unique_ptr<SimDevice> device(new SimDevice(devicePort, reply));
        const bool listed = WaitUntil([&] {
            for (const auto& info : devices->ListDevices())
                if (info.id == device->Id() && info.connectedAt != 0)
                    return true;
            return false;
        });
        EXPECT_TRUE(listed) << device->Id();
        return device;
    }
    // An answer of the database application for id, as the link hands it over.
    void Answer(const std::string& id, const std::string& text)
    {
        RoutedText answer;
        answer.id = id;
        answer.text = std::make_shared<const std::string>(text);
        answer.kind = RoutedText::ANSWER;
        std::vector<RoutedText> batch;
        batch.push_back(std::move(answer));
        devices->Route(std::move(batch));
    }

    StateWord state{SERVER_NONE};
    RK_Counters counters;
    FakeDatabaseLink link;
    RK_Connect* devices = nullptr;
    int devicePort = 0;
};

}  // namespace

// Identified by its reply; each code line becomes one request with the
// device's ID, model and name; the answer reaches its display.
TEST_F(DeviceTest, AScanIsOneRequestWithItsDeviceAndTheAnswerComesBack)
{
    DeviceSettings settings;
    settings.names = std::make_shared<const DeviceSettings::Names>(
        DeviceSettings::Names{{"127.0.0.1", NamedDevice{"till-1", "Checkout 1"}}});
    Start(settings);
    auto device = Identified("VX310");
    ASSERT_TRUE(device->Scan("4006381333931\r\n"));
    const auto offered = link.WaitForOffers(1);
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].code, "4006381333931");
    EXPECT_EQ(offered[0].id, device->Id());
    EXPECT_EQ(offered[0].typeName, "VX310");
    EXPECT_EQ(offered[0].name, "till-1");
    EXPECT_NE(offered[0].connection, 0u);
    Answer(device->Id(), "Pencil HB 0.99");
    EXPECT_TRUE(device->WaitForDisplay("Pencil HB 0.99")) << device->Display();
    EXPECT_EQ(counters.scans.load(), 1u);
}

// What a device is shown without a request: the offline text while no
// database application is connected, the invalid-code text for a code that
// holds a tag character; neither reaches the link.
TEST_F(DeviceTest, OfflineAndInvalidCodesAreAnsweredOnTheSpotWithoutARequest)
{
    Start(DeviceSettings());
    auto device = Identified();
    const struct {
        bool connected;
        const char* scan;
        const char* shown;
    } cases[] = {
        {false, "123\r\n", "[offline]"},
        {true, "12<data>3\r\n", "[invalid]"},
        {true, "12>3\r\n", "[invalid]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scan);
        link.SetConnected(c.connected);
        const size_t from = device->Display().size();
        ASSERT_TRUE(device->Scan(c.scan));
        EXPECT_TRUE(device->WaitForDisplay(c.shown, 5000, from)) << device->Display();
    }
    EXPECT_TRUE(link.Offers().empty());
}

// A device may have MaxPendingScans requests unanswered: its further codes
// are dropped (counted) until an answer frees a place.
TEST_F(DeviceTest, ADeviceBeyondItsShareIsDroppedUntilAnAnswerFreesAPlace)
{
    DeviceSettings settings;
    settings.maxPendingScans = 2;
    Start(settings);
    auto device = Identified();
    ASSERT_TRUE(device->Scan("1\r\n2\r\n3\r\n"));
    ASSERT_EQ(link.WaitForOffers(2).size(), 2u);
    ASSERT_TRUE(WaitUntil([&] { return counters.scans.load() == 3; }));
    EXPECT_EQ(link.Offers().size(), 2u);  // the third was over the share
    Answer(device->Id(), "one");
    ASSERT_TRUE(device->WaitForDisplay("one"));
    ASSERT_TRUE(device->Scan("4\r\n"));
    const auto offered = link.WaitForOffers(3);
    ASSERT_EQ(offered.size(), 3u);
    EXPECT_EQ(offered[2].code, "4");
}

// A device that is gone (reset; one that only closed its side is still
// served while its request waits) has its connection withdrawn from the
// link, so no answer of its reaches a newcomer on the same address and port.
TEST_F(DeviceTest, AGoneDeviceIsWithdrawnFromTheLink)
{
    Start(DeviceSettings());
    auto device = Identified();
    ASSERT_TRUE(device->Scan("1\r\n"));
    const auto offered = link.WaitForOffers(1);
    ASSERT_EQ(offered.size(), 1u);
    const std::string id = device->Id();
    device->Reset();
    EXPECT_TRUE(WaitUntil([&] {
        for (const auto& info : devices->ListDevices())
            if (info.id == id)
                return false;
        return true;
    })) << "still listed";
    EXPECT_TRUE(WaitUntil([&] {
        const auto withdrawn = link.Withdrawn();
        return std::find(withdrawn.begin(), withdrawn.end(), offered[0].connection) != withdrawn.end();
    }));
}

// The alive poll: nothing before the alive time-out, one poll as it passes
// (answered: the device stays), and a device that stops answering is given
// up after its second. Each hour is the clock moved, not waited for.
TEST_F(DeviceTest, AnIdentifiedDeviceIsPolledAsItsAliveTimeOutPassesAndGivenUpWhenSilent)
{
    Start(DeviceSettings());
    auto device = Identified();
    const size_t identified = device->Polls();
    MoveDaemonClock(std::chrono::seconds(3500));
    EXPECT_EQ(device->Polls(), identified);
    MoveDaemonClock(std::chrono::seconds(101));
    EXPECT_TRUE(device->WaitForPolls(identified + 1)) << device->Polls();
    EXPECT_EQ(devices->ListDevices().size(), 1u);
    // Silent from now on: its next poll goes unanswered and the device is let
    // go after that poll's second. (The answer to the poll above may or may
    // not have gone out before this: the clock is moved until it is let go,
    // a few times at most.)
    device->SetAnswering(false);
    bool closed = false;
    for (int move = 0; move < 3 && !closed; ++move) {
        MoveDaemonClock(std::chrono::seconds(3601));
        closed = device->WaitClosed(2000);
    }
    EXPECT_TRUE(closed) << "still served after " << device->Polls() << " polls";
}

// Idle texts: none before [Idle] After, then one each Every seconds while
// the device stays idle, the messages in turn; a scan starts the wait anew.
TEST_F(DeviceTest, IdleTextsComeAfterTheIdleTimeAndInTurnUntilAScan)
{
    DeviceSettings settings;
    settings.idleAfter = 600;
    settings.idleEvery = 60;
    DeviceSettings::IdleMessages messages;
    for (const auto& named : {std::make_pair("bread", "Fresh bread"), std::make_pair("deal", "Two for one")}) {
        IdleMessage message;
        ASSERT_EQ(IdleMessageProblem(named.first, {{"Text", named.second}}, DeviceSettings::Groups(), message), "");
        messages.push_back(message);
    }
    settings.idleMessages = std::make_shared<const DeviceSettings::IdleMessages>(messages);
    Start(settings);
    auto device = Identified();
    MoveDaemonClock(std::chrono::seconds(599));
    ASSERT_TRUE(device->Scan("1\r\n"));  // something the loop wakes for, well before the idle time
    ASSERT_EQ(link.WaitForOffers(1).size(), 1u);
    Answer(device->Id(), "one");
    ASSERT_TRUE(device->WaitForDisplay("one"));
    EXPECT_EQ(device->Display().find("Fresh bread"), std::string::npos);
    const size_t from = device->Display().size();  // (before the move: the text may come at once)
    MoveDaemonClock(std::chrono::seconds(601));
    EXPECT_TRUE(device->WaitForDisplay("Fresh bread", 5000, from)) << device->Display();
    MoveDaemonClock(std::chrono::seconds(61));
    EXPECT_TRUE(device->WaitForDisplay("Two for one", 5000, from)) << device->Display();
}

// An answer that does not come within AnswerTimeout seconds: the device is
// shown the time-out text and the request is given up.
TEST_F(DeviceTest, AnAnswerThatDoesNotComeInTimeShowsTheTimeOutText)
{
    DeviceSettings settings;
    settings.answerTimeout = 30;
    settings.answerTimeoutText = "[no answer]";
    Start(settings);
    auto device = Identified();
    ASSERT_TRUE(device->Scan("1\r\n"));
    ASSERT_EQ(link.WaitForOffers(1).size(), 1u);
    MoveDaemonClock(std::chrono::seconds(29));
    MoveDaemonClock(std::chrono::seconds(2));
    EXPECT_TRUE(device->WaitForDisplay("[no answer]")) << device->Display();
}

// An answer written by the link's loop while the device's loop sleeps is
// accounted for before the device's next hook, at the time it was written:
// its request does not time out later, and the idle time runs from it.
TEST_F(DeviceTest, AnAnswerWrittenAheadIsAccountedBeforeTheTimeOutAndTheIdleTimeRunsFromIt)
{
    DeviceSettings settings;
    settings.answerTimeout = 30;
    settings.answerTimeoutText = "[no answer]";
    settings.idleAfter = 600;
    settings.idleEvery = 60;
    IdleMessage message;
    ASSERT_EQ(IdleMessageProblem("bread", {{"Text", "Fresh bread"}}, DeviceSettings::Groups(), message), "");
    settings.idleMessages = std::make_shared<const DeviceSettings::IdleMessages>(DeviceSettings::IdleMessages{message});
    Start(settings);
    auto device = Identified();
    ASSERT_TRUE(device->Scan("1\r\n"));
    ASSERT_EQ(link.WaitForOffers(1).size(), 1u);
    ASSERT_TRUE(WaitUntil(DaemonLoopsAsleep));
    Answer(device->Id(), "one");
    ASSERT_TRUE(device->WaitForDisplay("one"));
    // Past the answer's time-out: the loop wakes for it and finds it answered.
    MoveDaemonClock(std::chrono::seconds(300));
    // A second scan answered after the wake: a time-out text for the first would come before it.
    ASSERT_TRUE(device->Scan("2\r\n"));
    ASSERT_EQ(link.WaitForOffers(2).size(), 2u);
    ASSERT_TRUE(WaitUntil(DaemonLoopsAsleep));
    const size_t from = device->Display().size();
    Answer(device->Id(), "two");
    ASSERT_TRUE(device->WaitForDisplay("two", 5000, from));
    EXPECT_EQ(device->Display().find("[no answer]"), std::string::npos) << device->Display();
    // The idle text comes [Idle] After the answer, not after the loop learnt of it.
    MoveDaemonClock(std::chrono::seconds(601));
    EXPECT_TRUE(device->WaitForDisplay("Fresh bread", 5000, from)) << device->Display();
}
