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

// Prints the tally and the daemon's resources at start and end; true when
// no scan was lost, doubled or misrouted.
bool RunSoak(const SoakSettings& settings);
