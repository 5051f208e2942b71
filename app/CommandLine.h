// The command line: with no options kestrel runs as designed (detached, no
// signal handling); the options add a service mode and operator checks.
#pragma once

#include <string>

struct RunOptions {
    bool foreground = false;   // --foreground: no detach, signals, readiness
    bool checkConfig = false;  // --check-config
    std::string directory;     // --directory
    std::string pidFile;       // --pidfile
};

// Parses argv into options. Returns the exit status when the program is to
// end at once (0 after --help or --version, 2 for a command line that is not
// understood, with the usage on standard error), or -1 to go on.
int ParseCommandLine(int argc, char** argv, RunOptions& options);

// Changes to --directory, if given; false (reported) when that fails.
bool EnterDirectory(const RunOptions& options);

// False (reported) when --pidfile names a kestrel that runs.
bool CheckPidFile(const RunOptions& options);

// The version line of --version.
extern const char* const versionLine;
