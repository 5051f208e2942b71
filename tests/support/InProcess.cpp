/*
 * Picks a free loopback port and returns it as a wxWidgets address, its reservation already given
 * up.
 */
#include "tests/support/InProcess.h"

#include "tests/support/Tcp.h"


wxIPV4address LoopbackAddress(int& port)
{
    port = FreeLoopbackPort();
    ReleaseHeldPort(port);  // the caller's server binds it next
    wxIPV4address address;
    address.Hostname("127.0.0.1");
    address.Service(static_cast<unsigned short>(port));
    return address;
}
