// The known name nearest to one that was given (a misspelt key, a command
// typed wrong): for "did you mean ...?" hints.
#pragma once

#include <string>
#include <vector>

// The edit distance of a and b, letters compared without their case.
size_t NameDistance(const std::string& a, const std::string& b);
// The candidate nearest to name within a distance that grows with its
// length, or empty when none is near.
std::string NearestName(const std::string& name, const std::vector<std::string>& known);
