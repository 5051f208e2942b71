// The escapes of display texts that kestrel.ini and the console take:
// "<ESC>" for byte 27.
#pragma once

#include <string>

// text with every "<ESC>" replaced by byte 27.
std::string WithEscapeBytes(std::string text);
