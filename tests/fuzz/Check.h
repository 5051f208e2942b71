// What a fuzz target asserts: a broken property ends the run, so the fuzzer
// keeps the input that broke it.
#pragma once

#include <cstdlib>

inline void Check(bool condition)
{
    if (!condition)
        std::abort();
}
