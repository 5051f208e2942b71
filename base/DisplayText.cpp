/*
 * Replaces the marks one at a time until a search finds none.
 */
#include "base/DisplayText.h"

std::string WithEscapeBytes(std::string text)
{
    for (std::string::size_type at; (at = text.find("<ESC>")) != std::string::npos;)
        text.replace(at, 5, "\x1B");
    return text;
}
