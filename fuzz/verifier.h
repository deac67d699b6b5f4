#pragma once

#include <cstdio>
#include <cstdlib>

// A property the fuzzed code must keep: its failure is a finding, like a crash.
#define VERIFIER(condition)                                                                  \
    do {                                                                                     \
        if (!(condition)) {                                                                  \
            std::fprintf(stderr, "%s:%d: propriété fausse : %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                    \
        }                                                                                    \
    } while (0)
