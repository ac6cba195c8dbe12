// What the constant-time tools tell valgrind's memcheck: a secret is marked undefined, so that any
// branch or memory address that depends on it is reported as a use of an uninitialised value, and a
// result that is public is marked defined again before it is checked.
#pragma once

#include <valgrind/memcheck.h>

#include <cstddef>

namespace ctgrind {

inline void secret(void *p, size_t n) {
    VALGRIND_MAKE_MEM_UNDEFINED(p, n);
}

inline void published(void *p, size_t n) {
    VALGRIND_MAKE_MEM_DEFINED(p, n);
}

} // namespace ctgrind
