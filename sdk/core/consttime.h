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

} // namespace sarvik
