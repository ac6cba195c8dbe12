// The eight-lane AVX2 Poly1305 accumulator, for the Poly1305 kernel and for the ChaCha20 kernel that
// absorbs the text it makes between its rounds (the two kinds of work use different execution units,
// so interleaved they overlap). Only for code compiled with the AVX2 target.
//
// Eight accumulators in 26-bit limbs, in two independent sets of four 64-bit lanes (so that two
// multiplication chains overlap): accumulator j takes blocks j, j+8, j+16 ... and is multiplied by
// r^8 per step; the last step multiplies accumulator j by r^(8-j) (in the lane order the loads
// produce), and the sum of all is the sequential result.
#pragma once

#include "sdk/crypto/cipher/poly1305.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#define SARVIK_POLY_AVX2 __attribute__((target("avx2")))

namespace sarvik {
namespace poly1305simd {

class Avx2Lanes {
public:
    // h (44-bit limbs) into the first lane; rPowers r^1..r^8 in 26-bit limbs.
    SARVIK_POLY_AVX2 inline Avx2Lanes(const uint64_t h[3], const uint32_t rPowers[8][5]);
    // Eight 16-byte blocks at m; `last` for the final eight, which end with each lane's own power.
    SARVIK_POLY_AVX2 inline void step(const uint8_t *m, bool last);
    // One half of that step: blocks 0-3 (half 0) or 4-7 (half 1) of the eight at m, into their own
    // set of lanes, so that a step's two halves may run apart.
    SARVIK_POLY_AVX2 inline void stepHalf(const uint8_t *m, unsigned half, bool last);
    // The sum of the lanes, carried, back in 44-bit limbs.
    SARVIK_POLY_AVX2 inline void finish(uint64_t h[3]) const;

private:
    static const uint64_t kMask26 = 0x3ffffff;
    __m256i m_ha[5], m_hb[5], m_r8[5], m_s8[5], m_ra[5], m_sa[5], m_rb[5], m_sb[5];
};

namespace avx2detail {

typedef unsigned __int128 u128;

SARVIK_POLY_AVX2 inline __m256i mul(__m256i a, __m256i b) {
    return _mm256_mul_epu32(a, b);
}
SARVIK_POLY_AVX2 inline __m256i add(__m256i a, __m256i b) {
    return _mm256_add_epi64(a, b);
}

// Blocks 0..3 at m, as limbs in lanes ordered (0, 2, 1, 3), with the 2^128 bit.
SARVIK_POLY_AVX2 inline void loadBlocks(const uint8_t *m, __m256i out[5]) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(m));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(m + 32));
    const __m256i t0 = _mm256_unpacklo_epi64(a, b), t1 = _mm256_unpackhi_epi64(a, b);
    const __m256i mask = _mm256_set1_epi64x(0x3ffffff);
    out[0] = _mm256_and_si256(t0, mask);
    out[1] = _mm256_and_si256(_mm256_srli_epi64(t0, 26), mask);
    out[2] = _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(t0, 52), _mm256_slli_epi64(t1, 12)), mask);
    out[3] = _mm256_and_si256(_mm256_srli_epi64(t1, 14), mask);
    out[4] = _mm256_or_si256(_mm256_srli_epi64(t1, 40), _mm256_set1_epi64x(1 << 24));
}

// h = (h + m) * r mod 2^130 - 5, s = 5r, with a partial carry that leaves every limb near 26 bits.
SARVIK_POLY_AVX2 inline void absorb(__m256i h[5], const uint8_t *m, const __m256i r[5], const __m256i s[5]) {
    __m256i t[5];
    loadBlocks(m, t);
    for (unsigned i = 0; i < 5; ++i)
        t[i] = add(h[i], t[i]);
    __m256i d0 =
        add(add(add(mul(t[0], r[0]), mul(t[1], s[4])), add(mul(t[2], s[3]), mul(t[3], s[2]))), mul(t[4], s[1]));
    __m256i d1 =
        add(add(add(mul(t[0], r[1]), mul(t[1], r[0])), add(mul(t[2], s[4]), mul(t[3], s[3]))), mul(t[4], s[2]));
    __m256i d2 =
        add(add(add(mul(t[0], r[2]), mul(t[1], r[1])), add(mul(t[2], r[0]), mul(t[3], s[4]))), mul(t[4], s[3]));
    __m256i d3 =
        add(add(add(mul(t[0], r[3]), mul(t[1], r[2])), add(mul(t[2], r[1]), mul(t[3], r[0]))), mul(t[4], s[4]));
    __m256i d4 =
        add(add(add(mul(t[0], r[4]), mul(t[1], r[3])), add(mul(t[2], r[2]), mul(t[3], r[1]))), mul(t[4], r[0]));
    const __m256i mask = _mm256_set1_epi64x(0x3ffffff);
    __m256i c;
    c = _mm256_srli_epi64(d0, 26), d0 = _mm256_and_si256(d0, mask), d1 = add(d1, c);
    c = _mm256_srli_epi64(d3, 26), d3 = _mm256_and_si256(d3, mask), d4 = add(d4, c);
    c = _mm256_srli_epi64(d1, 26), d1 = _mm256_and_si256(d1, mask), d2 = add(d2, c);
    c = _mm256_srli_epi64(d4, 26), d4 = _mm256_and_si256(d4, mask), d0 = add(d0, add(c, _mm256_slli_epi64(c, 2)));
    c = _mm256_srli_epi64(d2, 26), d2 = _mm256_and_si256(d2, mask), d3 = add(d3, c);
    c = _mm256_srli_epi64(d0, 26), d0 = _mm256_and_si256(d0, mask), d1 = add(d1, c);
    c = _mm256_srli_epi64(d3, 26), d3 = _mm256_and_si256(d3, mask), d4 = add(d4, c);
    h[0] = d0, h[1] = d1, h[2] = d2, h[3] = d3, h[4] = d4;
}

SARVIK_POLY_AVX2 inline void setPowers(__m256i r[5], __m256i s[5], const uint32_t *l0, const uint32_t *l1,
                                       const uint32_t *l2, const uint32_t *l3) {
    for (unsigned i = 0; i < 5; ++i) {
        r[i] = _mm256_set_epi64x(l3[i], l2[i], l1[i], l0[i]);
        s[i] = add(r[i], _mm256_slli_epi64(r[i], 2));
    }
}

} // namespace avx2detail

SARVIK_POLY_AVX2 inline Avx2Lanes::Avx2Lanes(const uint64_t hs[3], const uint32_t rPowers[8][5]) {
    using namespace avx2detail;
    const uint64_t h1 = hs[1] & kPolyMask44, h2 = hs[2] + (hs[1] >> 44);
    const uint64_t lane0[5] = {hs[0] & kMask26, ((hs[0] >> 26) | (h1 << 18)) & kMask26, (h1 >> 8) & kMask26,
                               ((h1 >> 34) | (h2 << 10)) & kMask26, h2 >> 16};
    for (unsigned i = 0; i < 5; ++i) {
        m_ha[i] = _mm256_set_epi64x(0, 0, 0, static_cast<long long>(lane0[i]));
        m_hb[i] = _mm256_setzero_si256();
    }
    // Loads give lanes in block order (0, 2, 1, 3), hence the order of the final powers.
    setPowers(m_r8, m_s8, rPowers[7], rPowers[7], rPowers[7], rPowers[7]);
    setPowers(m_ra, m_sa, rPowers[7], rPowers[5], rPowers[6], rPowers[4]);
    setPowers(m_rb, m_sb, rPowers[3], rPowers[1], rPowers[2], rPowers[0]);
}

SARVIK_POLY_AVX2 inline void Avx2Lanes::step(const uint8_t *m, bool last) {
    stepHalf(m, 0, last);
    stepHalf(m, 1, last);
}

SARVIK_POLY_AVX2 inline void Avx2Lanes::stepHalf(const uint8_t *m, unsigned half, bool last) {
    if (half == 0)
        avx2detail::absorb(m_ha, m, last ? m_ra : m_r8, last ? m_sa : m_s8);
    else
        avx2detail::absorb(m_hb, m + 64, last ? m_rb : m_r8, last ? m_sb : m_s8);
}

SARVIK_POLY_AVX2 inline void Avx2Lanes::finish(uint64_t hs[3]) const {
    using avx2detail::u128;
    uint64_t l[5];
    for (unsigned i = 0; i < 5; ++i) {
        alignas(32) uint64_t v[4];
        _mm256_store_si256(reinterpret_cast<__m256i *>(v), avx2detail::add(m_ha[i], m_hb[i]));
        l[i] = v[0] + v[1] + v[2] + v[3];
    }
    for (unsigned i = 0; i < 4; ++i) {
        l[i + 1] += l[i] >> 26;
        l[i] &= kMask26;
    }
    l[0] += (l[4] >> 26) * 5;
    l[4] &= kMask26;
    l[1] += l[0] >> 26;
    l[0] &= kMask26;
    const u128 w =
        l[0] + (static_cast<u128>(l[1]) << 26) + (static_cast<u128>(l[2]) << 52) + (static_cast<u128>(l[3]) << 78);
    hs[0] = static_cast<uint64_t>(w) & kPolyMask44;
    hs[1] = static_cast<uint64_t>(w >> 44) & kPolyMask44;
    hs[2] = static_cast<uint64_t>(w >> 88) + (l[4] << 16);
}

} // namespace poly1305simd
} // namespace sarvik

#endif
