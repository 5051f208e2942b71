// What the in-process test main offers the tests.
#pragma once

#include <wx/socket.h>

#include <string>

// Everything logged in this test process so far.
std::string TestLog();
std::string TestLogPath();
