// The operator tools against a real kestrel: the device simulator scanning
// through the demo price database.
#include "tests/support/Kestrel.h"
#include "tests/support/Sim.h"
#include "tests/support/Tcp.h"
#include "tests/support/Tool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string tools = KESTREL_TOOLS_DIR;

// Each test gets a kestrel of its own, started in SetUp and asked to quit in TearDown, where a
// status other than 0 fails the test. The tools' files go into run.Dir().
class ToolsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(run.StartAndWaitReady()); }
    // Starts the price database with its sample items; extra options follow the standard ones. The
    // caller must keep the returned pointer, because destroying the Background ends the tool. A
    // second one in the same test needs another name, or it would empty the first one's output
    // file.
    std::unique_ptr<Background> PriceDb(const std::vector<std::string>& extra = {}, const std::string& name = "pricedb")
    {
        std::vector<std::string> args{"--port", std::to_string(run.dbPort), "--db", run.Dir() + "/prices.db", "--demo"};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::unique_ptr<Background>(new Background("kestrel-pricedb", args, run.Dir() + "/" + name + ".out"));
    }
    // Runs the simulator to its end and returns what it printed.
    std::string Scan(const std::vector<std::string>& args)
    {
        std::vector<std::string> all{"--port", std::to_string(run.devicePort)};
        all.insert(all.end(), args.begin(), args.end());
        // The counter gives each scan its own file, device-1.out, then device-2.out, so an earlier
        // output is still there when a test fails. Output is read after Wait, when the simulator
        // has written everything.
        Background device(tools + "/kestrel-device", all, run.Dir() + "/device-" + std::to_string(++scans) + ".out");
        EXPECT_EQ(device.Wait(), 0);
        return device.Output();
    }
    void TearDown() override
    {
        // A test may have made kestrel quit itself, as the kestrelctl one below does; there is
        // nothing left to stop then.
        if (run.IsRunning()) {
            EXPECT_EQ(run.Quit(), 0);
        }
    }
    KestrelRun run;
    int scans = 0;
};

}  // namespace

TEST_F(ToolsTest, ASampleCodeShowsItsPriceAndAnUnknownOneNotFound)
{
    auto db = PriceDb();
    // A scan sent before the database is connected would have nobody to answer it, so this has to
    // come first.
    ASSERT_TRUE(db->WaitFor("connected to kestrel"));
    EXPECT_EQ(Scan({"4006381333931"}), "<ESC>%<ESC>'00Pencil HB<ESC>'01\n0.99\n");
    EXPECT_EQ(Scan({"999"}), "<ESC>%<ESC>'00not found<ESC>'01\n999\n");
    EXPECT_TRUE(db->WaitFor("made " + run.Dir() + "/prices.db with 5 sample items"));
    EXPECT_TRUE(db->WaitFor("lookup 4006381333931 from 127.0.0.1:"));
    EXPECT_TRUE(db->WaitFor("(VX310): found, "));
    EXPECT_TRUE(db->WaitFor("lookup 999 from 127.0.0.1:"));
    EXPECT_TRUE(db->WaitFor("(VX310): not found, "));
}

TEST_F(ToolsTest, ABroadcastReachesEveryDevice)
{
    Background devices(tools + "/kestrel-device", {"--port", std::to_string(run.devicePort), "--devices", "2", "--listen", "8"},
                       run.Dir() + "/listening.out");
    // Both devices must be connected before the price database starts, since that is the tool that
    // gets the text to broadcast; a device joining later could miss it.
    ASSERT_TRUE(run.WaitForLogCount("Connected PC_Device type: VX310", 2));
    auto db = PriceDb({"--broadcast", "Closing in 5 minutes"});
    EXPECT_TRUE(devices.WaitFor("[device 1] Closing in 5 minutes"));
    EXPECT_TRUE(devices.WaitFor("[device 2] Closing in 5 minutes"));
}

TEST_F(ToolsTest, TheDemoDatabaseReconnectsWhenKestrelRestarts)
{
    auto db = PriceDb();
    ASSERT_TRUE(db->WaitFor("connected to kestrel"));
    ASSERT_EQ(run.Quit(), 0);
    EXPECT_TRUE(db->WaitFor("kestrel closed the connection"));
    // The same run is started again while the database process from before keeps running, so the
    // scan below can succeed only if that process reconnects by itself.
    ASSERT_TRUE(run.StartAndWaitReady());
    // The database reconnects in its own time, so it gets up to 10 seconds; scanning earlier could
    // find no database.
    ASSERT_TRUE(run.WaitForLog("Server 'DB_Server' (port " + std::to_string(run.dbPort) + "): accepted", 10000));
    EXPECT_EQ(Scan({"123"}), "<ESC>%<ESC>'00Demo item<ESC>'01\n4.99\n");
}

// No kestrel is started here: both options make a tool print and end by itself. The help is
// searched for a few words, but the version output is compared whole, so one extra line would fail
// it.
TEST(ToolsHelpTest, EveryToolExplainsItsOptionsAndSaysItsVersion)
{
    for (const char* tool : {"kestrel-device", "kestrel-pricedb", "kestrelctl"}) {
        TempDir dir;
        Background help(tools + "/" + tool, {"--help"}, dir.Path() + "/help.out");
        EXPECT_EQ(help.Wait(), 0);
        EXPECT_NE(help.Output().find("usage: "), std::string::npos) << tool;
        EXPECT_NE(help.Output().find("--port"), std::string::npos) << tool;
        EXPECT_NE(help.Output().find("--version"), std::string::npos) << tool;
        Background version(tools + "/" + tool, {"--version"}, dir.Path() + "/version.out");
        EXPECT_EQ(version.Wait(), 0) << tool;
        EXPECT_EQ(version.Output(), std::string(tool) + " 1.01\n");
    }
}

TEST_F(ToolsTest, KestrelctlSendsOneCommandAndSaysWhatHappened)
{
    const std::string port = std::to_string(run.controlPort);
    {
        Background ctl(tools + "/kestrelctl", {"--port", port, "version"}, run.Dir() + "/ctl-1.out");
        EXPECT_EQ(ctl.Wait(), 0);
        EXPECT_EQ(ctl.Output(), "Telnet Server Socket for the ZO_RUR ethernet driver\n\tTARNWELL\n\tversion 0.1\n");
    }
    {
        // The console serves one operator at a time: while another holds it, "console busy".
        TcpClient holder(run.controlPort);
        // Reading up to the prompt shows that holder really has the console. Without this wait
        // kestrelctl might get in first and succeed.
        ASSERT_FALSE(holder.ReadUntil("> ").empty());
        Background ctl(tools + "/kestrelctl", {"--port", port, "--timeout", "1", "status"}, run.Dir() + "/ctl-2.out");
        EXPECT_EQ(ctl.Wait(), 3);
        EXPECT_NE(ctl.Output().find("console busy"), std::string::npos) << ctl.Output();
    }
    // A line end or a telnet command byte in an argument would smuggle in
    // another command: refused before anything is sent.
    for (const char* smuggled : {"Back in 5 min\rquit", "Back\nquit", "x\xff\xf4"}) {
        // The three arguments carry a carriage return, a line feed and the byte 0xFF, which starts
        // a command in the telnet protocol. Status 2 marks them as usage mistakes, unlike the 3 of
        // a console that cannot be had.
        Background ctl(tools + "/kestrelctl", {"--port", port, "broadcast", smuggled}, run.Dir() + "/ctl-s.out");
        EXPECT_EQ(ctl.Wait(), 2);
        EXPECT_NE(ctl.Output().find("which a console command cannot carry"), std::string::npos) << ctl.Output();
    }
    // The first two arguments contain "quit" after the line end, so a kestrel that still runs
    // shows that none of it was carried out.
    EXPECT_TRUE(run.IsRunning());
    {
        Background ctl(tools + "/kestrelctl", {"--port", port, "quit"}, run.Dir() + "/ctl-3.out");
        EXPECT_EQ(ctl.Wait(), 0);
        EXPECT_EQ(ctl.Output(), "Quiting Application\n");
        EXPECT_EQ(run.WaitForExit(), 0);  // it returned once kestrel had closed the console
    }
    {
        // Kestrel has exited by now. The status is 3 as for a busy console, so the text is what
        // tells the two cases apart.
        Background ctl(tools + "/kestrelctl", {"--port", port, "status"}, run.Dir() + "/ctl-4.out");
        EXPECT_EQ(ctl.Wait(), 3);
        EXPECT_NE(ctl.Output().find("nothing listens"), std::string::npos) << ctl.Output();
    }
}

// kestrelctl's exit status is a contract for scripts: 0 done, 1 answered but
// refused or found nothing, 2 a usage mistake, 3 no console to talk to.
TEST(KestrelctlTest, EachCommandsExitStatusSaysWhatHappened)
{
    KestrelRun run({{"ControlServer", {{"StrictCommands", "1"}}}, {"Socket", {{"AliveTimeout", "3600"}}},
                    {"Devices", {{"127.0.0.2", "pc01"}}}});
    ASSERT_TRUE(run.StartAndWaitReady());
    const std::string port = std::to_string(run.controlPort);
    // Runs kestrelctl once with these words after the port, and returns its exit status. Each call
    // writes to the same ctl.out and empties it first, so a caller who wants the text must take it
    // through out.
    const auto status = [&](const std::vector<std::string>& words, std::string* out = nullptr) {
        std::vector<std::string> args = {"--port", port};
        args.insert(args.end(), words.begin(), words.end());
        Background ctl(tools + "/kestrelctl", args, run.Dir() + "/ctl.out");
        const int exit = ctl.Wait();
        if (out)
            *out = ctl.Output();
        return exit;
    };
    EXPECT_EQ(status({"broadcast", "Nobody there"}), 1);  // sent to 0 devices
    // Made after the broadcast above, which needs a kestrel without devices. The log line is
    // awaited so that the sends in the table find pc01 registered.
    SimDevice device(run.devicePort, "VX310", "127.0.0.2");
    ASSERT_TRUE(run.WaitForLog("Connected PC_Device type: VX310, ID: " + device.Id()));
    std::string ini = ReadFile(run.Dir() + "/kestrel.ini");
    const struct {
        std::vector<std::string> words;
        int status;
    } cases[] = {
        {{"status"}, 0},
        {{"devices"}, 0},
        {{"send", "pc01", "Hello"}, 0},
        {{"send", device.Id(), "Hello"}, 0},
        {{"send", "pc99", "Hello"}, 1},
        {{"broadcast", "Hello all"}, 0},
        {{"frobnicate"}, 1},
        {{"reload"}, 0},
        {{"--no-such-option", "status"}, 2},
        {{}, 2},
        {{"disconnect", "pc99"}, 1},
        {{"disconnect", "pc01"}, 0},
        {{"send"}, 2},                // usage mistakes: the words a command needs
        {{"send", "pc01"}, 2},
        {{"disconnect"}, 2},
        {{"broadcast"}, 2},
        {{"--port", "x", "status"}, 2},
    };
    // The rows run in order against one kestrel, so "disconnect pc01" has to follow the sends and
    // the broadcast that need the device. In the last row the words come after the port added by
    // status, giving "--port N --port x status", and the bad second value must be refused.
    for (const auto& c : cases) {
        std::string out;
        std::string shown;
        for (const std::string& word : c.words)
            shown += word + " ";
        EXPECT_EQ(status(c.words, &out), c.status) << shown << "-> " << out;
    }
    // The saved settings plus a time-out that is no number. The same reload gave 0 in the table,
    // where the file was unchanged, so the 1 comes from this addition; the quit below shows that
    // kestrel survives the refusal.
    WriteFile(run.Dir() + "/kestrel.ini", ini + "[Socket]\nAliveTimeout=soon\n");
    EXPECT_EQ(status({"reload"}), 1);  // refused: a mistake
    TcpClient holder(run.controlPort);
    ASSERT_FALSE(holder.ReadUntil("> ").empty());
    EXPECT_EQ(status({"--timeout", "1", "status"}), 3);  // busy
    // The console must be free again, or the quit would end with 3 like the call before it.
    holder.Close();
    EXPECT_EQ(status({"quit"}), 0);
    EXPECT_EQ(run.WaitForExit(), 0);
    EXPECT_EQ(status({"status"}), 3);  // nothing listens
}

// The console's replies say what they could of a target that reached no
// device: a configured device that is missing, an address with several
// connections; an address with one connection stands for it; "devices NAME"
// shows that device alone.
TEST(KestrelctlTest, RepliesSayWhyATargetReachedNoDeviceAndAnAddressStandsForItsOneDevice)
{
    KestrelRun run({{"Socket", {{"AliveTimeout", "3600"}}},
                    {"Devices", {{"127.0.0.13", "till-03 Aisle 3"}, {"127.0.0.22", "till-12"}}}});
    ASSERT_TRUE(run.StartAndWaitReady());
    SimDevice one(run.devicePort, "VX310", "127.0.0.22");
    SimDevice first(run.devicePort, "VX310", "127.0.0.23"), second(run.devicePort, "VX310", "127.0.0.23");
    for (const SimDevice* device : {&one, &first, &second})
        ASSERT_TRUE(run.WaitForLog("Connected PC_Device type: VX310, ID: " + device->Id()));
    const std::string port = std::to_string(run.controlPort);
    // The texts are parts of the replies. Those ending in "since 20" or "connected 20" stop at the
    // start of the time, which the test cannot know in full, while the line end in "no device
    // nobody\n" demands that no explanation follows.
    const struct {
        std::vector<std::string> words;
        int status;
        std::string says;
    } cases[] = {
        {{"send", "till-03", "hello"}, 1, "no device till-03: till-03 (127.0.0.13) is missing since 20"},
        {{"send", "127.0.0.13", "hello"}, 1, "no device 127.0.0.13: till-03 (127.0.0.13) is missing since 20"},
        {{"disconnect", "till-03"}, 1, "no device till-03: till-03 (127.0.0.13) is missing since 20"},
        {{"send", "127.0.0.22", "hello"}, 0, "sent to 127.0.0.22"},
        {{"send", "127.0.0.23", "hello"}, 1, "no device 127.0.0.23: 2 devices are connected from it ("},
        {{"send", "nobody", "hello"}, 1, "no device nobody\n"},
        {{"devices", "till-03"}, 0, "till-03 127.0.0.13 missing since 20"},
        {{"devices", "till-12"}, 0, one.Id() + " VX310 connected 20"},
        {{"devices", "nobody"}, 1, "no device nobody\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--port", port};
        args.insert(args.end(), c.words.begin(), c.words.end());
        Background ctl(tools + "/kestrelctl", args, run.Dir() + "/ctl.out");
        // The failure message uses the first two words, so a new row needs at least two.
        EXPECT_EQ(ctl.Wait(), c.status) << c.words[0] << " " << c.words[1];
        EXPECT_NE(ctl.Output().find(c.says), std::string::npos) << ctl.Output();
    }
    // The status alone says what kestrelctl reported; this checks that the text sent to the bare
    // address arrived at its one device.
    EXPECT_TRUE(one.WaitForDisplay("hello"));
}

// Without --port, kestrelctl finds the console in kestrel's settings file
// (--config) or in KESTRELCTL_CONSOLE.
TEST(KestrelctlTest, TheConsoleIsFoundFromTheSettingsFileOrTheEnvironment)
{
    KestrelRun run;
    ASSERT_TRUE(run.StartAndWaitReady());
    const std::string port = std::to_string(run.controlPort);
    // As an editor on another system may save it.
    WriteFile(run.Dir() + "/copy.ini", "\xEF\xBB\xBF[ControlServer]\r\nport = " + port + "\r\naddress=127.0.0.1\r\n");
    // No --port is given, so the port has to come from the copy. Its byte order mark, CR LF line
    // ends and the spaces around "=" must not hide the section or the key.
    Background fromFile(tools + "/kestrelctl", {"--config", run.Dir() + "/copy.ini", "version"}, run.Dir() + "/file.out");
    EXPECT_EQ(fromFile.Wait(), 0) << fromFile.Output();
    EXPECT_NE(fromFile.Output().find("version"), std::string::npos) << fromFile.Output();
    // The variable is set in the child after the fork, so the runs before and after this one do
    // not see it.
    Background fromEnvironment(tools + "/kestrelctl", {"version"}, run.Dir() + "/env.out",
                               {{"KESTRELCTL_CONSOLE", "127.0.0.1:" + port}});
    EXPECT_EQ(fromEnvironment.Wait(), 0) << fromEnvironment.Output();
    // A settings file that was asked for but does not exist counts as a usage mistake, 2, and not
    // as a console that cannot be reached, 3.
    Background missing(tools + "/kestrelctl", {"--config", run.Dir() + "/nothing.ini", "version"},
                       run.Dir() + "/missing.out");
    EXPECT_EQ(missing.Wait(), 2);
    EXPECT_EQ(run.Quit(), 0);
}

// The console serves one operator at a time: a second one is told who holds
// it and since when, from the status page's data, when kestrelctl knows where
// that is (--config).
TEST(KestrelctlTest, ABusyConsoleSaysWhoHoldsItAndSinceWhen)
{
    const int metricsPort = FreeLoopbackPort();
    KestrelRun run({{"Metrics", {{"port", std::to_string(metricsPort)}}}});
    ASSERT_TRUE(run.StartAndWaitReady());
    // The holder's name comes from the status page, so the page must be up before kestrelctl asks
    // for it.
    ASSERT_TRUE(run.WaitForLog("metrics: http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics"));
    TcpClient holder(run.controlPort);
    ASSERT_FALSE(holder.ReadUntil("> ").empty());
    // --config is used in place of --port because kestrel.ini tells where the metrics port is as
    // well as the console.
    Background ctl(tools + "/kestrelctl", {"--config", run.Dir() + "/kestrel.ini", "--timeout", "1", "status"},
                   run.Dir() + "/busy.out");
    EXPECT_EQ(ctl.Wait(), 3);
    // LocalId asks the open socket for its address and port, so this must come before
    // holder.Close().
    EXPECT_NE(ctl.Output().find("kestrelctl: console busy: held by " + holder.LocalId() + " since "), std::string::npos)
        << ctl.Output();
    // The test sets no IdleTimeout, so 600 s is the value kestrel uses by default.
    EXPECT_NE(ctl.Output().find("; it is closed after IdleTimeout (600 s) without input"), std::string::npos)
        << ctl.Output();
    holder.Close();
    EXPECT_EQ(run.Quit(), 0);
}

// The simulator as a shop: 20 checkers from addresses of their own, codes
// from a file at a checker's pace, and one waiting for codes to be typed;
// all of them answer the alive polls meanwhile and none is dropped.
TEST(ShopSimulatorTest, TwentyCheckersFromTheirOwnAddressesScanAtTheirPaceAndStay)
{
    KestrelRun run({{"Socket", {{"AliveTimeout", "1"}}}});
    ASSERT_TRUE(run.StartAndWaitReady());
    Background db("kestrel-pricedb", {"--port", std::to_string(run.dbPort), "--db", run.Dir() + "/prices.db", "--demo"},
                  run.Dir() + "/pricedb.out");
    ASSERT_TRUE(db.WaitFor("connected to kestrel"));
    WriteFile(run.Dir() + "/codes.txt", "4006381333931\n999\n4006381333931\n999\n4006381333931\n");
    Background shop(tools + "/kestrel-device", {"--port", std::to_string(run.devicePort), "--source", "127.0.0.11",
                                                "--devices", "20", "--codes", run.Dir() + "/codes.txt", "--every", "1500"},
                    run.Dir() + "/shop.out");
    // Waiting at the keyboard for longer than the alive time-out.
    const std::string fifo = run.Dir() + "/typed";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Background connects standard input to /dev/null, so a shell is needed to read from the FIFO
    // instead. Its exec makes the simulator take over the shell's process, so that Wait and the
    // destructor deal with the simulator itself.
    Background typed("/bin/sh", {"-c", "exec " + tools + "/kestrel-device --port " + std::to_string(run.devicePort) +
                                           " --source 127.0.0.40 < " + fifo},
                     run.Dir() + "/typed.out");
    // Opening a FIFO for writing blocks until the other side has it open for reading, so after
    // this line the shell has got as far as its redirection.
    const int keyboard = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(keyboard, 0);
    // The shop runs to its end before anything is typed, which leaves the other checker without
    // input for all that time.
    EXPECT_EQ(shop.Wait(30000), 0) << shop.Output();
    ASSERT_EQ(write(keyboard, "999\n", 4), 4);
    EXPECT_TRUE(typed.WaitFor("[127.0.0.40] <ESC>%<ESC>'00not found<ESC>'01\n999"));
    // This is the FIFO's one writing end: closing it gives the simulator the end of its input,
    // upon which it should finish with 0.
    close(keyboard);
    EXPECT_EQ(typed.Wait(), 0) << typed.Output();
    const std::string out = shop.Output();
    for (int i = 11; i <= 30; ++i) {
        const std::string checker = "[127.0.0." + std::to_string(i) + "] ";
        // The file holds the pencil's code three times and 999 twice, so each checker must show
        // exactly 3 and 2 answers; a lost or doubled one changes the count.
        EXPECT_EQ(CountOf(out, checker + "<ESC>%<ESC>'00Pencil HB"), 3u) << checker << "\n" << out;
        EXPECT_EQ(CountOf(out, checker + "<ESC>%<ESC>'00not found"), 2u) << checker;
        EXPECT_TRUE(run.WaitForLog("Connected PC_Device type: VX310, ID: 127.0.0." + std::to_string(i) + ":"));
    }
    // Nobody was dropped while the codes came slowly (or not at all), though
    // kestrel polled each one every second.
    EXPECT_EQ(out.find("closed the connection"), std::string::npos) << out;
    EXPECT_EQ(typed.Output().find("closed the connection"), std::string::npos) << typed.Output();
}
