// Every benchmark checks its output once, before it is timed, against its peer's or a known
// answer: a figure for code that gives a wrong result is worthless, so a mismatch stops the run.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace benchcheck {

inline void require(bool ok, const char *what) {
    if (ok) return;
    std::fprintf(stderr, "benchmark output check failed: %s\n", what);
    std::abort();
}

inline void requireSame(const void *a, size_t aLen, const void *b, size_t bLen, const char *what) {
    require(aLen == bLen && (aLen == 0 || std::memcmp(a, b, aLen) == 0), what);
}

} // namespace benchcheck
