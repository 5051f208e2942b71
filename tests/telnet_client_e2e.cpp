// The console driven by a real telnet client (inetutils-telnet) through a
// pseudo-terminal, as an operator uses it.
#include "tests/support/Kestrel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs telnet in a child on a pseudo-terminal and plays its user through the master side. screen
// gathers everything shown, and seen marks the end of the last match, so each Expect looks only at
// what came after the one before.
class TelnetSession {
public:
    explicit TelnetSession(int port)
    {
        // The child gets the terminal's other side as its stdin, stdout and stderr, so telnet
        // behaves as it does for a person at a terminal.
        pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            execlp("telnet", "telnet", "127.0.0.1", std::to_string(port).c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~TelnetSession()
    {
        if (pid > 0) {
            // SIGKILL cannot be caught or ignored, so the wait below does not hang on a telnet
            // that will not quit.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (master >= 0)
            close(master);
    }
    // Reads the terminal until it shows text; false on time-out.
    bool Expect(const std::string& text, int ms = 5000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // Starting at seen keeps an old prompt from passing for a new one: a second wait for
        // "rk-telnet> " needs a second prompt. A failed wait leaves seen where it was.
        while (screen.find(text, seen) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{master, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char buffer[4096];
            const ssize_t got = read(master, buffer, sizeof buffer);
            // On Linux a read from the master fails with EIO once telnet has gone, so its end
            // shows as an error rather than as 0.
            if (got <= 0)
                return false;
            screen.append(buffer, static_cast<size_t>(got));
        }
        seen = screen.find(text, seen) + text.size();
        return true;
    }
    void Type(const std::string& keys) { ASSERT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }
    const std::string& Screen() const { return screen; }

private:
    pid_t pid = -1;
    int master = -1;
    std::string screen;
    std::string::size_type seen = 0;
};

}  // namespace

TEST(TelnetClientTest, VersionAndQuitWithARealTelnetClient)
{
    KestrelRun run;
    ASSERT_TRUE(run.StartAndWaitReady());
    TelnetSession telnet(run.controlPort);
    ASSERT_TRUE(telnet.Expect("Socket: Control_Server is connected")) << telnet.Screen();
    ASSERT_TRUE(telnet.Expect("rk-telnet> ")) << telnet.Screen();
    // The Enter key on a terminal sends a carriage return, hence \r and not \n.
    telnet.Type("version\r");
    ASSERT_TRUE(telnet.Expect("Telnet Server Socket for the ZO_RUR ethernet driver")) << telnet.Screen();
    ASSERT_TRUE(telnet.Expect("version 0.1")) << telnet.Screen();
    ASSERT_TRUE(telnet.Expect("rk-telnet> ")) << telnet.Screen();
    telnet.Type("quit\r");
    ASSERT_TRUE(telnet.Expect("Quiting Application")) << telnet.Screen();
    EXPECT_EQ(run.WaitForExit(), 0);
    EXPECT_NE(LastLine(run.Log()).find("Kestrel: finished"), std::string::npos) << run.Log();
}

TEST(TelnetClientTest, ControlCDiscardsTheLineAndTheNextCommandIsServed)
{
    KestrelRun run;
    ASSERT_TRUE(run.StartAndWaitReady());
    TelnetSession telnet(run.controlPort);
    ASSERT_TRUE(telnet.Expect("rk-telnet> ")) << telnet.Screen();
    // ^C while a line is typed: the client sends IAC IP and IAC DO TIMING-MARK,
    // and shows nothing more until the timing mark is answered.
    telnet.Type("quit");
    telnet.Type("\x03");
    // The first return ends whatever is left of the line. Had ^C not discarded "quit", it would be
    // run here and kestrel would stop instead of serving version.
    telnet.Type("\rversion\r");
    ASSERT_TRUE(telnet.Expect("version 0.1")) << telnet.Screen();
    ASSERT_TRUE(telnet.Expect("rk-telnet> ")) << telnet.Screen();
    EXPECT_TRUE(run.IsRunning()) << "the discarded line was taken as a command";
    telnet.Type("quit\r");
    ASSERT_TRUE(telnet.Expect("Quiting Application")) << telnet.Screen();
    EXPECT_EQ(run.WaitForExit(), 0);
}
