// Fuzz target: [Shop] Hours (and an idle message's Hours and Days, read the
// same way) as OpeningHours reads them; what it takes answers for every
// minute of the week.
#include "base/OpeningHours.h"
#include "tests/fuzz/Check.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    OpeningHours hours;
    std::string why;
    if (!hours.Parse(text, why)) {
        Check(!why.empty());
        return 0;
    }
    for (int day = 0; day < 7; ++day)
        for (int minute = 0; minute < 24 * 60; minute += 7)
            hours.OpenAtLocal(day, minute);
    hours.OpenAt(0);
    return 0;
}
