// Fuzz target: S_TagParser on a receive buffer that grows in random pieces,
// as the database link uses it. The input's first byte of every piece gives
// its length and whether the skip flag is set before the next parse.
#include "db/TagParser.h"
#include "tests/fuzz/Check.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    S_TagParser parser('<', '>', '/', '=');
    std::string buffer;
    size_t at = 0;
    while (at < size) {
        const uint8_t control = data[at++];
        const size_t piece = std::min<size_t>(1 + (control & 0x3F), size - at);
        buffer.append(reinterpret_cast<const char*>(data + at), piece);
        at += piece;
        if (control & 0x40)
            parser.SetSkipTag(true);
        // What the link does with each read: take messages until none is complete.
        for (int rounds = 0;; ++rounds) {
            const size_t before = buffer.size();
            if (!parser.Parse(buffer))
                break;
            Check(buffer.size() <= before);
            const std::string id = parser.GetOption("id");
            const std::string leading = parser.GetLeadingText();
            Check(leading.size() <= before);
            if (!parser.IsComplete())
                break;
            Check(buffer.size() < before);  // a complete message always takes bytes out
            Check(parser.GetBody().size() < before);
            (void)parser.GetName();
            Check(rounds < 100000);
        }
    }
    return 0;
}
