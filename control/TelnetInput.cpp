#include "control/TelnetInput.h"

void TelnetInput::Reset()
{
    state = DATA;
    verb = 0;
    afterCr = false;
}

void TelnetInput::Feed(const std::string& bytes, Sink& sink)
{
    for (const char c : bytes) {
        const unsigned char u = static_cast<unsigned char>(c);
        switch (state) {
        case DATA:
            if (u == IAC) {
                state = COMMAND;
            } else if (!(afterCr && u == 0)) {  // CR NUL is a bare CR
                sink.Byte(c);
                afterCr = c == '\r';
            } else {
                afterCr = false;
            }
            break;
        case COMMAND:
            state = DATA;
            if (u == IAC) {
                sink.Byte(c);
                afterCr = false;
            } else if (u >= WILL) {
                verb = u;
                state = OPTION;
            } else if (u == SB) {
                state = SUBNEGOTIATION;
            } else if (u == IP || u == AO || u == EL) {
                sink.DiscardLine();
            } else if (u == EC) {
                sink.EraseCharacter();
            }
            // NOP, DM, BRK, AYT, GA, a stray SE and anything else: nothing to do
            break;
        case OPTION:
            state = DATA;
            if (verb == DO && u == TIMING_MARK)
                sink.Answer(std::string{static_cast<char>(IAC), static_cast<char>(WILL), static_cast<char>(TIMING_MARK)});
            break;
        case SUBNEGOTIATION:
            if (u == IAC)
                state = SUBNEGOTIATION_COMMAND;
            break;
        case SUBNEGOTIATION_COMMAND:
            // IAC SE ends it; IAC IAC is a data byte of it; anything else, too.
            state = u == SE ? DATA : SUBNEGOTIATION;
            break;
        }
    }
}
