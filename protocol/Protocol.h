// The database application's side of kestrel's tag protocol and the TCP
// pieces kestrel's programs share (the bridge, kestrelctl, the device
// simulator; the benchmarks and the tests too).
#pragma once

#include <string>

// Connects to host:port, from the local address source when one is given;
// -1 on failure.
int ConnectTo(const std::string& host, int port, const std::string& source = std::string());
// Writes all of bytes; false when the peer has gone.
bool SendAll(int fd, const std::string& bytes);
// Waits up to ms for input on fd; appends what came to out. False when the
// peer closed the connection.
bool ReadInto(int fd, std::string& out, int ms);
// The value after option argv[i] (i moves on to it); a missing one ends the
// program with status 2 and a line naming tool and option.
const char* OptionValue(int argc, char** argv, int& i, const char* tool);
// A request as kestrel writes it to the database application:
// '<request id=ID type=TYPE>CODE</request>'.
struct Request {
    std::string id, type, code;
    std::string name;  // with kestrel's [DBServer] RequestName=1, the device's name
};
// Takes the first whole request out of buffer (and what stood ahead of it);
// false while none is whole.
bool TakeRequest(std::string& buffer, Request& request);
// The database application's answer for one device: '<data id=ID>BODY</data>'
// ('<data>' for the device of the latest request when id is empty).
std::string DataFor(const std::string& id, const std::string& body);
// A text with ESC shown as <ESC> and other control bytes as <NN> (line feeds stay).
std::string Readable(const std::string& bytes);

