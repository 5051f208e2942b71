// Small loopback-or-LAN TCP helpers shared by kestrel's operator tools.
#pragma once

#include <string>

// A port that was free on 127.0.0.1 a moment ago.
int FreeLoopbackPort();
// Connects to host:port; -1 on failure.
int ConnectTo(const std::string& host, int port);
// Writes all of bytes; false when the peer has gone.
bool SendAll(int fd, const std::string& bytes);
// Waits up to ms for input on fd; appends what came to out. False when the
// peer closed the connection.
bool ReadInto(int fd, std::string& out, int ms);
// The value after option argv[i] (i moves on to it); a missing one ends the
// program with status 2 and a line naming tool and option.
const char* OptionValue(int argc, char** argv, int& i, const char* tool);
// Takes the first whole request '<request id=ID type=TYPE>CODE</request>'
// out of buffer (and what stood ahead of it); false while none is whole.
bool TakeRequest(std::string& buffer, std::string& id, std::string& type, std::string& code);
// A listening socket on 127.0.0.1 on a port the system picks; the port in port.
int ListenOnLoopback(int& port, int flags = 0);
// A text with ESC shown as <ESC> and other control bytes as <NN> (line feeds stay).
std::string Readable(const std::string& bytes);
