// What every fuzz target uses to report a broken property: a trap, which libFuzzer records as a
// crash with the input that caused it.
#pragma once

inline void check(bool ok) {
    if (!ok) __builtin_trap();
}
