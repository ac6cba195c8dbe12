// Constant-time code computes masks from secrets; an optimiser that can prove a mask is all zeros or
// all ones may turn the masked arithmetic back into a branch (clang does, at -O2). Passing the mask
// through an empty assembly statement hides its value.
#pragma once

#include <cstdint>

namespace sarvik {

template <class Word> inline Word valueBarrier(Word v) {
#if defined(__GNUC__) || defined(__clang__)
    __asm__("" : "+r"(v));
#endif
    return v;
}

// Masks of all ones (true) or all zeros (false), computed without a branch on the values.
inline uint32_t ctMsb(uint32_t a) {
    return valueBarrier(0u - (a >> 31));
}
inline uint32_t ctLt(uint32_t a, uint32_t b) { // a < b, unsigned
    return ctMsb(a ^ ((a ^ b) | ((a - b) ^ b)));
}
inline uint32_t ctIsZero(uint32_t a) {
    return ctMsb(~a & (a - 1));
}
inline uint32_t ctEq(uint32_t a, uint32_t b) {
    return ctIsZero(a ^ b);
}

} // namespace sarvik
