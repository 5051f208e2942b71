// Fuzz target: a device's answer to the identification request as its loop
// reads it, in pieces and with time as input: the first byte of every piece
// gives its length and whether the answer's second ran out before it. What
// is taken is every byte that came, in order, never more than the bound and
// a piece; taken apart, its answer and codes are bytes of it.
#include "device/IdentifyReply.h"
#include "tests/fuzz/Check.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

bool NamesModel(const std::string& text)
{
    return text.find("VX310") != std::string::npos || text.find("RT8") != std::string::npos ||
           text.find("term") != std::string::npos;
}

void Taken(const std::string& reply, size_t bound)
{
    Check(reply.size() <= bound + 32);
    std::string answer, codes;
    IdentifyReply::Split(reply, NamesModel, answer, codes);
    Check(answer.size() + codes.size() <= reply.size());
    Check(reply.find(answer) != std::string::npos);
    // The codes are the reply's bytes in their order, the answer's line left out.
    size_t in = 0;
    for (const char c : codes) {
        in = reply.find(c, in);
        Check(in != std::string::npos);
        ++in;
    }
    if (NamesModel(answer))
        Check(answer.find_first_of("\r\n") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const size_t bound = 256;
    IdentifyReply reply(bound);
    std::string sent, taken;
    for (size_t at = 0; at < size;) {
        const uint8_t control = data[at++];
        const size_t length = std::min<size_t>(1 + (control & 0x1F), size - at);
        if (control & 0x40) {  // the second is over before this piece
            const std::string whole = reply.Take();
            taken += whole;
            Taken(whole, bound);
        }
        const std::string piece(reinterpret_cast<const char*>(data + at), length);
        at += length;
        sent += piece;
        if (reply.Add(piece, NamesModel)) {
            const std::string whole = reply.Take();
            taken += whole;
            Taken(whole, bound);
        }
    }
    taken += reply.Take();
    Check(taken == sent);
    return 0;
}
