// What the two AVX-512 IFMA Montgomery engines share: the instruction set they are compiled for,
// their 52-bit limbs, and how many registers a modulus needs.
#pragma once

#include "sdk/core/cpufeatures.h"
#include "sdk/pubkey/montgomery.h"

#if defined(__x86_64__)
// GCC 12's AVX-512 headers initialise "undefined" vectors from themselves (GCC PR 105593).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#define MONT_IFMA_TARGET __attribute__((target("avx512f,avx512ifma,avx512vl,bmi2")))
#define IFMA_INLINE __attribute__((target("avx512f,avx512ifma,avx512vl,bmi2"), always_inline)) inline

namespace sarvik {
namespace montgomery {

typedef unsigned __int128 uint128;
const uint64_t kMask52 = (uint64_t(1) << 52) - 1;

// The registers of bitsPerRegister bits that p (n limbs) needs so that R passes 4p; 0 when the
// processor has no IFMA or p is not a normalised modulus.
inline int ifmaRegistersFor(const uint64_t *p, int n, int bitsPerRegister) {
    if (!cpuHas(CPU_IFMA) || n <= 0 || p[n - 1] == 0) return 0;
    return (bitLength(p, n) + 2 + bitsPerRegister - 1) / bitsPerRegister;
}

} // namespace montgomery
} // namespace sarvik
#endif
