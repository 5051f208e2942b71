// kestrel-pricedb's options, each named once: its value, default and range,
// what a SIGHUP does with a changed value, and its line of --help. The
// command line, the --config file, --check-config, the reload and the
// manual page (held against it by a test) all take them from here.
#pragma once

#include <string>
#include <vector>

enum class OptionReload {
    Applies,    // a SIGHUP applies it
    NextStart,  // a SIGHUP names it as taken at the next start
    Run,        // what the run does (--try, --import, --check-config, the report's): not a setting kept
};

struct BridgeOption {
    const char* name;         // without the dashes
    const char* value;        // what it takes, as --help shows it ("URL", "N"); null: a switch
    const char* fallback;     // its default as text; empty: none
    long low, high;           // a number's range; low > high: not a number
    OptionReload reload;
    const char* restartWhat;  // NextStart: what the reload log says changes at the next start
    const char* help;         // --help's text, the default added to it; empty: not listed (see another's)
    bool report;              // an option of "kestrel-pricedb report"
};

// Every option, in --help's order.
const std::vector<BridgeOption>& BridgeOptions();
// The option of that name; null when there is none.
const BridgeOption* FindBridgeOption(const std::string& name);
// The default of an option that has one; the option must be in the table.
const char* OptionDefault(const std::string& name);
// The same as a number.
long OptionDefaultNumber(const std::string& name);
// --help's list of the options (not the report's), each with its default,
// wrapped to 80 columns.
std::string OptionsUsage();
