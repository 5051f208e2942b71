// Fuzz target: a settings file's bytes as kestrel's line reader takes them
// (groups, keys, the byte order mark, CR line ends), and what a reload
// compares of two readings.
#include "base/Config.h"
#include "tests/fuzz/Check.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::vector<ConfigLineProblem> problems;
    const std::vector<ConfigEntry> entries = ConfigEntries(bytes, &problems);
    int last = 0;
    for (const ConfigEntry& entry : entries) {
        Check(entry.line > last || entry.line == last);
        last = entry.line;
    }
    Check(SettingsLost(bytes, bytes).empty());
    const size_t half = size / 2;
    SettingsLost(bytes.substr(0, half), bytes);
    SettingsLost(bytes, bytes.substr(0, half));
    return 0;
}
