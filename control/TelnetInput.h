// TelnetInput: takes a console client's bytes apart as RFC 854 and 855 say.
// Data bytes go on (IAC IAC is a data byte 255; the NUL after a CR is
// dropped); two-byte commands and three-byte option negotiations are taken
// out whole, however the bytes are cut between reads; a subnegotiation is
// skipped up to its IAC SE. Interrupt Process, Abort Output and Erase Line
// discard the line being typed, Erase Character its last byte; DO
// TIMING-MARK is answered WILL TIMING-MARK (a client's ^C waits for it).
// Other negotiations are let be, as before. A pure value class: its owner's
// thread feeds it.
#pragma once

#include <cstddef>
#include <string>

class TelnetInput {
public:
    // What the input means, in order.
    class Sink {
    public:
        virtual ~Sink() = default;
        virtual void Byte(char c) = 0;
        virtual void DiscardLine() = 0;
        virtual void EraseCharacter() = 0;
        // Bytes to write back to the client at once.
        virtual void Answer(const std::string& bytes) = 0;
    };

    void Feed(const std::string& bytes, Sink& sink);
    // A new connection.
    void Reset();

    static const unsigned char IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, GA = 249,
                               EL = 248, EC = 247, AYT = 246, AO = 245, IP = 244, BRK = 243, DM = 242, NOP = 241,
                               SE = 240, TIMING_MARK = 6;

private:
    enum State { DATA, COMMAND, OPTION, SUBNEGOTIATION, SUBNEGOTIATION_COMMAND };
    State state = DATA;
    unsigned char verb = 0;  // WILL, WONT, DO or DONT while its option is awaited
    bool afterCr = false;    // the last data byte was a CR
};
