// Fuzz target: report --since and --until as the bridge reads them: a date,
// a date and time, or a span back from now; what it takes is never after now
// for a span, never before 1970.
#include "tests/fuzz/Check.h"
#include "pricedb/When.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const int64_t now = 1798000000000;  // a fixed moment (2026-12-23), so that a run is repeatable
    int64_t ms = 0;
    std::string error;
    if (ParseWhen(text, now, ms, error)) {
        Check(ms >= -86400000);  // 1970 in any time zone
        if (!text.empty() && (text.back() == 'd' || text.back() == 'h' || text.back() == 'm'))
            Check(ms <= now);
    } else {
        Check(!error.empty());
    }
    return 0;
}
