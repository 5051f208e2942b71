// The tests' port reservations: a port handed to this process is neither
// handed to another process nor bindable by another program until released.
#include "protocol/Protocol.h"
#include "tests/support/Ports.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <algorithm>
#include <set>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Whether port can be bound on 127.0.0.1 now, as a server that sets
// SO_REUSEADDR binds (kestrel and the SQL servers do).
bool Bindable(int port)
{
    const int fd = BindLoopback(port, true);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

}  // namespace

TEST(PortReservationTest, HeldUntilReleasedAndNeverHandedToAnotherProcess)
{
    // A small range of its own within the tests' (KESTREL_TEST_PORTS, when
    // set), so that another process can be asked for all of it.
    int low = 0, high = 0;
    TestPortRange(low, high);
    const int slices = std::max(1, (high - low + 1) / 60);
    const int from = low + static_cast<int>(getpid() % slices) * 60;
    setenv("KESTREL_TEST_PORTS", (std::to_string(from) + "-" + std::to_string(from + 59)).c_str(), 1);
    std::set<int> mine;
    for (int i = 0; i < 20; ++i) {
        const int port = FreeLoopbackPort();
        ASSERT_GT(port, 0);
        EXPECT_TRUE(mine.insert(port).second) << port << " handed out twice";
        EXPECT_FALSE(Bindable(port)) << port << " can be bound while it is held";
    }

    // Released: its listener can bind it; held again while that one is away.
    const int first = *mine.begin();
    ReleaseHeldPort(first);
    EXPECT_TRUE(Bindable(first));
    EXPECT_TRUE(HoldPort(first));
    EXPECT_FALSE(Bindable(first));
    ReleaseHeldPorts();
    for (const int held : mine)
        EXPECT_TRUE(Bindable(held)) << held;
    // Released, they stay reserved: another process asking for every port of
    // the range gets none of them.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        for (int port; (port = FreeLoopbackPort()) != 0;)
            if (write(pipeFds[1], &port, sizeof port) != sizeof port)
                _exit(1);
        _exit(0);
    }
    close(pipeFds[1]);
    int port = 0;
    size_t theirs = 0;
    while (read(pipeFds[0], &port, sizeof port) == sizeof port) {
        ++theirs;
        EXPECT_EQ(mine.count(port), 0u) << port << " handed to two processes";
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_GT(theirs, 0u);
    unsetenv("KESTREL_TEST_PORTS");

    EXPECT_FALSE(HoldPort(1)) << "a port never reserved here";
}

TEST(PortReservationTest, AMachineLockIsHeldByOneProcessAtATime)
{
    const int lock = TakeMachineLock("ports-test", 1000);
    ASSERT_GE(lock, 0);
    const pid_t child = fork();
    if (child == 0)
        _exit(TakeMachineLock("ports-test", 100) < 0 ? 0 : 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a second process had the lock too";
    close(lock);
    const pid_t again = fork();
    if (again == 0)
        _exit(TakeMachineLock("ports-test", 1000) >= 0 ? 0 : 1);
    waitpid(again, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the lock was not had once let go";
}
