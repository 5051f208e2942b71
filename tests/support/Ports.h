// Test ports and processes, for the tests and the benchmarks (never in a
// shipped program): ports reserved for listeners a test starts, a lock the
// machine's test runs share, and the processes /proc shows.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// A port on 127.0.0.1 reserved for this process until it ends, for a listener
// of a program it starts (or of its own). Reserved twice over: a lock file per
// port in a folder that every process on the machine shares (so that no other
// test run, of this checkout or another, is handed it), and a socket bound to
// it here (so that no other program binds it meanwhile) until
// ReleaseHeldPorts. Below the system's client port range where it can, so that
// no client connection takes (or leaves TIME_WAIT on) a port meant for a
// listener; KESTREL_TEST_PORTS=FIRST-LAST names another range. 0 when no port
// of the range is left. Any thread.
int FreeLoopbackPort();
// The range test ports are handed out from: KESTREL_TEST_PORTS=FIRST-LAST when
// set, else below the client port range when there is room, above it otherwise.
void TestPortRange(int& first, int& last);
// Closes the sockets that hold this process's reserved ports, right before a
// program is started that may listen on any of them; the reservations stay.
// Any thread.
void ReleaseHeldPorts();
// The same for one port, right before its listener binds it.
void ReleaseHeldPort(int port);
// Binds a holding socket to a reserved port again while its listener is away
// (a server stopped to be started again); false when that cannot be done now
// (e.g. its old connections are in TIME_WAIT). Any thread.
bool HoldPort(int port);
// A lock named name that every process on the machine shares (in the folder
// of the port reservations), for a test that needs a fixed resource such as
// kestrel's default ports: waits up to ms for it. The lock's descriptor (close
// it to let go; it ends with the process anyway), or -1 when it was not had.
int TakeMachineLock(const std::string& name, int ms);
// A socket bound to 127.0.0.1:port (with SO_REUSEADDR when reuse is set, as
// servers bind), not listening; -1 when the port cannot be bound now.
int BindLoopback(int port, bool reuse);
// A listening socket on 127.0.0.1 on a port the system picks; the port in port.
int ListenOnLoopback(int& port, int flags = 0);
// A process as /proc shows it.
struct ProcessInfo {
    pid_t pid = 0, parent = 0;
    char state = '?';  // 'Z' for one that ended and was not yet waited for
    std::string name;  // the program's name, as in (kestrel)
    std::string cwd;   // its working directory (empty when not readable)
};
// Every process this user can see (a daemon is found by its name and working directory).
std::vector<ProcessInfo> Processes();
