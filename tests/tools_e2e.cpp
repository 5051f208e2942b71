// The operator tools against a real kestrel: the device simulator scanning
// through the demo price database.
#include "tests/support/Kestrel.h"
#include "tests/support/Tcp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A tool running in the background, its output going to a file.
class Background {
public:
    Background(const std::string& program, const std::vector<std::string>& args, const std::string& output)
        : path(output)
    {
        pid = fork();
        if (pid == 0) {
            const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
            dup2(out, 1);
            dup2(out, 2);
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (const std::string& arg : args)
                argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
    }
    ~Background()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    // Waits for text in the output.
    bool WaitFor(const std::string& text, int ms = 10000) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (ReadFile(path).find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // Waits for the tool to end; its exit status, -1 on time-out.
    int Wait(int ms = 20000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string Output() const { return ReadFile(path); }

private:
    pid_t pid = -1;
    std::string path;
};

const std::string tools = KESTREL_TOOLS_DIR;

class ToolsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(run.StartAndWaitReady()); }
    std::unique_ptr<Background> PriceDb(const std::vector<std::string>& extra = {}, const std::string& name = "pricedb")
    {
        std::vector<std::string> args{"--port", std::to_string(run.dbPort), "--db", run.Dir() + "/prices.db"};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::unique_ptr<Background>(new Background(tools + "/kestrel-pricedb", args, run.Dir() + "/" + name + ".out"));
    }
    // Runs the simulator to its end and returns what it printed.
    std::string Scan(const std::vector<std::string>& args)
    {
        std::vector<std::string> all{"--port", std::to_string(run.devicePort)};
        all.insert(all.end(), args.begin(), args.end());
        Background device(tools + "/kestrel-device", all, run.Dir() + "/device-" + std::to_string(++scans) + ".out");
        EXPECT_EQ(device.Wait(), 0);
        return device.Output();
    }
    void TearDown() override
    {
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
    ASSERT_TRUE(db->WaitFor("connected to kestrel"));
    EXPECT_EQ(Scan({"4006381333931"}), "<ESC>%<ESC>'00Pencil HB<ESC>'01\n0.99\n");
    EXPECT_EQ(Scan({"999"}), "<ESC>%<ESC>'00not found<ESC>'01\n999\n");
    EXPECT_TRUE(db->WaitFor("lookup 4006381333931 from 127.0.0.1:"));
    EXPECT_TRUE(db->WaitFor("Pencil HB 0.99"));
}

TEST_F(ToolsTest, CodesAreLookedUpAsPlainValues)
{
    const std::string csv = run.Dir() + "/items.csv";
    WriteFile(csv, "42,Answer,4.20\n7';DROP TABLE items;--,Tricky,1.00\n");
    auto db = PriceDb({"--import", csv});
    ASSERT_TRUE(db->WaitFor("connected to kestrel"));
    EXPECT_TRUE(db->WaitFor("imported 2 items"));
    EXPECT_EQ(Scan({"1' OR '1'='1"}), "<ESC>%<ESC>'00not found<ESC>'01\n1' OR '1'='1\n");
    EXPECT_EQ(Scan({"7';DROP TABLE items;--"}), "<ESC>%<ESC>'00Tricky<ESC>'01\n1.00\n");
    EXPECT_EQ(Scan({"42"}), "<ESC>%<ESC>'00Answer<ESC>'01\n4.20\n");
}

TEST_F(ToolsTest, ABroadcastReachesEveryDevice)
{
    Background devices(tools + "/kestrel-device", {"--port", std::to_string(run.devicePort), "--devices", "2", "--listen", "8"},
                       run.Dir() + "/listening.out");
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
    ASSERT_TRUE(run.StartAndWaitReady());
    ASSERT_TRUE(run.WaitForLog("Server 'DB_Server' (port " + std::to_string(run.dbPort) + "): accepted", 10000));
    EXPECT_EQ(Scan({"123"}), "<ESC>%<ESC>'00Demo item<ESC>'01\n4.99\n");
}

TEST(ToolsHelpTest, EveryToolExplainsItsOptions)
{
    for (const char* tool : {"kestrel-device", "kestrel-pricedb"}) {
        TempDir dir;
        Background help(tools + "/" + tool, {"--help"}, dir.Path() + "/help.out");
        EXPECT_EQ(help.Wait(), 0);
        EXPECT_NE(help.Output().find("usage: "), std::string::npos) << tool;
        EXPECT_NE(help.Output().find("--port"), std::string::npos) << tool;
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
        ASSERT_FALSE(holder.ReadUntil("> ").empty());
        Background ctl(tools + "/kestrelctl", {"--port", port, "--timeout", "1", "status"}, run.Dir() + "/ctl-2.out");
        EXPECT_EQ(ctl.Wait(), 3);
        EXPECT_NE(ctl.Output().find("console busy"), std::string::npos) << ctl.Output();
    }
    {
        Background ctl(tools + "/kestrelctl", {"--port", port, "quit"}, run.Dir() + "/ctl-3.out");
        EXPECT_EQ(ctl.Wait(), 0);
        EXPECT_EQ(ctl.Output(), "Quiting Application\n");
        EXPECT_EQ(run.WaitForExit(), 0);  // it returned once kestrel had closed the console
    }
    {
        Background ctl(tools + "/kestrelctl", {"--port", port, "status"}, run.Dir() + "/ctl-4.out");
        EXPECT_EQ(ctl.Wait(), 1);
        EXPECT_NE(ctl.Output().find("nothing listens"), std::string::npos) << ctl.Output();
    }
}
