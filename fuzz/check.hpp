#pragma once
// Property checks of the fuzz targets. Unlike assert() they stay on in every
// build type, and a failure names the broken property before aborting, so
// libFuzzer keeps the input and a corpus replay fails its test.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                                \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition);            \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (false)
