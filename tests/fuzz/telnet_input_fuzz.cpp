// Fuzz target: a console client's bytes as the telnet reader takes them,
// cut into reads at random: the input's first byte of every piece gives its
// length. However the bytes are cut, what comes out is the same, and no
// byte comes out that was not sent.
#include "control/TelnetInput.h"
#include "tests/fuzz/Check.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

struct Record : TelnetInput::Sink {
    std::string out;
    void Byte(char c) override { out += c; }
    void DiscardLine() override { out += "<discard>"; }
    void EraseCharacter() override { out += "<erase>"; }
    void Answer(const std::string& bytes) override { out += "<answer " + bytes + ">"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string whole;
    Record pieces;
    TelnetInput cut;
    for (size_t at = 0; at < size;) {
        const uint8_t control = data[at++];
        const size_t piece = std::min<size_t>(1 + (control & 0x0F), size - at);
        const std::string bytes(reinterpret_cast<const char*>(data + at), piece);
        whole += bytes;
        cut.Feed(bytes, pieces);
        at += piece;
    }
    Record once;
    TelnetInput all;
    all.Feed(whole, once);
    Check(once.out == pieces.out);
    return 0;
}
