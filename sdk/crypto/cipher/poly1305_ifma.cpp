#include "sdk/crypto/cipher/poly1305.h"

#if defined(__x86_64__)

// GCC 12's AVX-512 headers initialise "undefined" vectors from themselves (GCC PR 105593).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#define IFMA_TARGET __attribute__((target("avx512f,avx512ifma")))

// Sixteen accumulators in 44/44/42-bit limbs, eight lanes in each of two sets (so that two chains
// of products overlap): lane j of the first set takes blocks j, j+16, j+32 ... and lane j of the
// second blocks j+8, j+24 ...; each is multiplied by r^16 per step and, at the last step, by
// r^(16-j) and r^(8-j). The products come in halves of 52 bits (the low and high halves of the
// IFMA multiplier), which the carries fold back into the limbs.

namespace sarvik {
namespace poly1305simd {

namespace {

struct Limbs {
    __m512i l0, l1, l2;
};

// A power of r in each lane, with its two limbs times 20 for the terms past 2^130 (= 5).
struct Power {
    __m512i r0, r1, r2, s1, s2;
};

IFMA_TARGET inline __m512i times20(__m512i v) {
    return _mm512_add_epi64(_mm512_slli_epi64(v, 4), _mm512_slli_epi64(v, 2));
}

IFMA_TARGET inline Power power(__m512i r0, __m512i r1, __m512i r2) {
    return {r0, r1, r2, times20(r1), times20(r2)};
}

IFMA_TARGET inline Power lanePowers(const uint64_t rPowers[16][3], int first) {
    __m512i limb[3];
    for (int k = 0; k < 3; ++k)
        limb[k] = _mm512_set_epi64(
            static_cast<long long>(rPowers[first - 7][k]), static_cast<long long>(rPowers[first - 6][k]),
            static_cast<long long>(rPowers[first - 5][k]), static_cast<long long>(rPowers[first - 4][k]),
            static_cast<long long>(rPowers[first - 3][k]), static_cast<long long>(rPowers[first - 2][k]),
            static_cast<long long>(rPowers[first - 1][k]), static_cast<long long>(rPowers[first][k]));
    return power(limb[0], limb[1], limb[2]);
}

// Eight blocks at m, block j in lane j, with the 2^128 bit.
IFMA_TARGET inline Limbs loadBlocks(const uint8_t *m) {
    const __m512i a = _mm512_loadu_si512(m), b = _mm512_loadu_si512(m + 64);
    const __m512i lo = _mm512_permutex2var_epi64(a, _mm512_set_epi64(14, 12, 10, 8, 6, 4, 2, 0), b);
    const __m512i hi = _mm512_permutex2var_epi64(a, _mm512_set_epi64(15, 13, 11, 9, 7, 5, 3, 1), b);
    const __m512i m44 = _mm512_set1_epi64(kPolyMask44);
    return {_mm512_and_si512(lo, m44),
            _mm512_and_si512(_mm512_or_si512(_mm512_srli_epi64(lo, 44), _mm512_slli_epi64(hi, 20)), m44),
            _mm512_or_si512(_mm512_srli_epi64(hi, 24), _mm512_set1_epi64(1ll << 40))};
}

IFMA_TARGET inline __m512i add(__m512i a, __m512i b) {
    return _mm512_add_epi64(a, b);
}

// h = h * r mod 2^130 - 5, carried so that every limb is back near its width.
IFMA_TARGET inline void mulReduce(Limbs &h, const Power &p) {
    const __m512i z = _mm512_setzero_si512();
    const __m512i lo0 =
        _mm512_madd52lo_epu64(_mm512_madd52lo_epu64(_mm512_madd52lo_epu64(z, h.l0, p.r0), h.l1, p.s2), h.l2, p.s1);
    const __m512i hi0 =
        _mm512_madd52hi_epu64(_mm512_madd52hi_epu64(_mm512_madd52hi_epu64(z, h.l0, p.r0), h.l1, p.s2), h.l2, p.s1);
    const __m512i lo1 =
        _mm512_madd52lo_epu64(_mm512_madd52lo_epu64(_mm512_madd52lo_epu64(z, h.l0, p.r1), h.l1, p.r0), h.l2, p.s2);
    const __m512i hi1 =
        _mm512_madd52hi_epu64(_mm512_madd52hi_epu64(_mm512_madd52hi_epu64(z, h.l0, p.r1), h.l1, p.r0), h.l2, p.s2);
    const __m512i lo2 =
        _mm512_madd52lo_epu64(_mm512_madd52lo_epu64(_mm512_madd52lo_epu64(z, h.l0, p.r2), h.l1, p.r1), h.l2, p.r0);
    const __m512i hi2 =
        _mm512_madd52hi_epu64(_mm512_madd52hi_epu64(_mm512_madd52hi_epu64(z, h.l0, p.r2), h.l1, p.r1), h.l2, p.r0);
    // A high half weighs 2^52: 2^8 of the next 44-bit limb (2^10 past the 42-bit one).
    const __m512i m44 = _mm512_set1_epi64(kPolyMask44), m42 = _mm512_set1_epi64(kPolyMask42);
    __m512i d1 = add(lo1, add(_mm512_srli_epi64(lo0, 44), _mm512_slli_epi64(hi0, 8)));
    __m512i d2 = add(lo2, add(_mm512_srli_epi64(d1, 44), _mm512_slli_epi64(hi1, 8)));
    const __m512i c = add(_mm512_srli_epi64(d2, 42), _mm512_slli_epi64(hi2, 10));
    __m512i d0 = add(_mm512_and_si512(lo0, m44), add(c, _mm512_slli_epi64(c, 2)));
    d1 = add(_mm512_and_si512(d1, m44), _mm512_srli_epi64(d0, 44));
    h.l0 = _mm512_and_si512(d0, m44);
    h.l1 = d1;
    h.l2 = _mm512_and_si512(d2, m42);
}

} // namespace

IFMA_TARGET void blocksIfma(uint64_t hs[3], const uint64_t rPowers[16][3], const uint8_t *m, size_t blocks) {
    Limbs a = {_mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, static_cast<long long>(hs[0])),
               _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, static_cast<long long>(hs[1])),
               _mm512_set_epi64(0, 0, 0, 0, 0, 0, 0, static_cast<long long>(hs[2]))};
    Limbs b = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
    const Power r16 = power(_mm512_set1_epi64(static_cast<long long>(rPowers[15][0])),
                            _mm512_set1_epi64(static_cast<long long>(rPowers[15][1])),
                            _mm512_set1_epi64(static_cast<long long>(rPowers[15][2])));
    const Power lastA = lanePowers(rPowers, 15), lastB = lanePowers(rPowers, 7); // r^16..r^9, r^8..r^1
    for (; blocks >= 16; blocks -= 16, m += 256) {
        const bool last = blocks == 16;
        const Limbs ma = loadBlocks(m), mb = loadBlocks(m + 128);
        a = {add(a.l0, ma.l0), add(a.l1, ma.l1), add(a.l2, ma.l2)};
        b = {add(b.l0, mb.l0), add(b.l1, mb.l1), add(b.l2, mb.l2)};
        mulReduce(a, last ? lastA : r16);
        mulReduce(b, last ? lastB : r16);
    }
    // Sum the lanes, carry, and fold past 2^130.
    uint64_t l0 = static_cast<uint64_t>(_mm512_reduce_add_epi64(add(a.l0, b.l0)));
    uint64_t l1 = static_cast<uint64_t>(_mm512_reduce_add_epi64(add(a.l1, b.l1)));
    uint64_t l2 = static_cast<uint64_t>(_mm512_reduce_add_epi64(add(a.l2, b.l2)));
    l1 += l0 >> 44;
    l0 &= kPolyMask44;
    l2 += l1 >> 44;
    l1 &= kPolyMask44;
    l0 += (l2 >> 42) * 5;
    l2 &= kPolyMask42;
    l1 += l0 >> 44;
    l0 &= kPolyMask44;
    hs[0] = l0;
    hs[1] = l1;
    hs[2] = l2;
}

} // namespace poly1305simd
} // namespace sarvik

#else

namespace sarvik {
namespace poly1305simd {
void blocksIfma(uint64_t *, const uint64_t (*)[3], const uint8_t *, size_t) {}
} // namespace poly1305simd
} // namespace sarvik

#endif
