// The command line: with no options kestrel runs as designed (detached, no
// signal handling); the options add a service mode and operator checks.
#pragma once

#include <string>

struct RunOptions {
    bool foreground = false;   // --foreground: no detach, signals, readiness
    bool checkConfig = false;  // --check-config
    bool defaults = false;     // --defaults: a --config file that sets nothing is taken on purpose
    std::string printSettings;  // --print-settings FILE
    bool settingsReference = false;  // --settings-reference
    std::string directory;     // --directory
    std::string pidFile;       // --pidfile
    std::string configFile;    // --config: settings read from it, never written
    int pidFileFd = -1;        // the pid file, open and locked (TakePidFile)
};

// Parses argv into options. Returns the exit status when the program is to
// end at once (0 after --help or --version, 2 for a command line that is not
// understood, with the usage on standard error), or -1 to go on.
int ParseCommandLine(int argc, char** argv, RunOptions& options);

// Changes to --directory, if given; false (reported) when that fails.
bool EnterDirectory(const RunOptions& options);

// Opens and locks --pidfile, if given, for the daemon's life (the lock goes
// with the descriptor into the detached process). False (reported) when
// another kestrel holds it or it cannot be opened.
bool TakePidFile(RunOptions& options);
// Writes this process's ID into the locked pid file; false (with the reason) when it cannot.
bool WritePidFile(const RunOptions& options, std::string& why);
// Removes the pid file if it is still this process's (not one that another
// kestrel made in its place), and lets go of the lock.
void ReleasePidFile(RunOptions& options);

// The version line of --version.
extern const char* const versionLine;
