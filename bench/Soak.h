// The soak run of kestrel-bench: devices scanning unique codes while devices
// and the database application come and go, against a kestrel started with
// an answer time-out, so every scan must end in exactly one outcome: its own
// answer, the offline text, or the answer time-out text (then its answer may
// still come, once). Any scan without an outcome, any answer that comes twice
// or reaches another device, fails the run.
#pragma once

#include <string>
#include <sys/types.h>

struct SoakSettings {
    int devices = 20;
    double seconds = 30;
    int devicePort = 0;
    int dbPort = 0;
    int answerTimeoutMs = 1000;
    pid_t daemon = -1;
    std::string logPath;  // kestrel's log: a device scans once its identification is logged
};

// The address device number connects from: each its own, as in a shop, so
// that no address's log budget (which a device leaving within seconds of
// its identification spends) holds back the identification lines the soak
// waits for. The soak runs at most 240 devices.
std::string SoakDeviceAddress(int number);
static constexpr int soakMostDevices = 240;

// Prints the tally and the daemon's resources at start and end; true when
// no scan was lost, doubled or misrouted and at most one connection in ten
// was not seen identified within 5 s.
bool RunSoak(const SoakSettings& settings);
