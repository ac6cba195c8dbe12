// Almost-Montgomery products with AVX2 for moduli of up to 16 64-bit limbs (RSA-2048's halves):
// residues in 36 limbs of 29 bits, each in a 64-bit lane, R = 2^1044 > 4p, so products of values
// below 2p stay below 2p without a final subtraction. This engine exists to run beside the MULX
// engine: the two CRT halves of a private key multiply at once, one on the integer units and one
// on the vector units (MulxEngine::mulPair), where each alone leaves the other's units idle.
//
// As in the IFMA form, each position of the double-length sum keeps a fixed lane: the multiplicand
// and the modulus are laid out in four copies shifted by 0..3 lanes, so a row adds into whole
// registers of a window that moves up one register every four positions. The reduction digit y of
// each position is the only serial step, in scalar registers, with the products of y by the two
// lowest limbs of p; the position's sum is read a step early, before the row of the last y lands,
// so that row is off the path to the next y. A position takes at most 2 (i + 1) products below
// 2^58 before its y, which would overflow 64 bits after 32 of them: the window gets one carry pass
// after position 15.
//
// A square runs as a product: a squaring that adds each a_i a_j once needs rows of a different
// length at every position, so a body of its own for each block, and that much more code beside
// the MULX rows evicted the pair's loops from the instruction caches and lost more than it saved.
// The steps are inline: MulxEngine runs them between its own rows.
#pragma once

#include "sdk/pubkey/montgomery.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstring>

#define MONT_AVX2_TARGET __attribute__((target("avx2")))
#define MONT_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace sarvik {
namespace montgomery {

class Avx2Engine final : public MontEngine {
public:
    static constexpr int kLimbs = 36;                  // 29-bit limbs of a residue
    static constexpr int kRegs = 9;                    // registers of a residue
    static constexpr int kCopyWords = 4 * (kRegs + 1); // words of a shifted copy
    static constexpr uint64_t kMask = (uint64_t(1) << 29) - 1;

    // The window of sums: eleven registers, named so that the compiler keeps them in registers
    // across the steps (and across the MULX rows run between them).
    struct Window {
        __m256i w0, w1, w2, w3, w4, w5, w6, w7, w8, w9, w10;
        uint64_t next; // the scalar part of the current position
        uint64_t lane; // the vector part of the current position, read a step early
    };

    Avx2Engine(const uint64_t *p, int n);
    bool ok() const { return m_mem.get() != nullptr; }

    void load(const uint64_t *limbs, uint64_t *out) const override;
    void store(const uint64_t *in, uint64_t *limbs) const override;
    MONT_AVX2_TARGET void mul(const uint64_t *a, const uint64_t *b, uint64_t *out) override;
    MONT_AVX2_TARGET void sqr(const uint64_t *a, uint64_t *out) override;
    void select(const uint64_t *table, int entries, uint32_t index, uint64_t *out) const override;

    // The steps of a product, for code that interleaves them with its own: begin, then blocks 0 to
    // 8 (four positions each), then end. One body runs every block, so that callers' loops stay
    // loops and the code stays small enough for the instruction caches.
    MONT_AVX2_INLINE void begin(const uint64_t *a, const uint64_t *b, Window &s) const {
        shiftedCopies(a);
        clear(s);
        rowAdd<kRegs, 0>(s, ash(), _mm256_set1_epi64x(static_cast<long long>(b[0])));
        s.lane = laneOf<0>(s.w0);
    }
    MONT_AVX2_INLINE void blockRun(Window &s, const uint64_t *b, int q) const {
        stepRun<0>(s, b, q);
        stepRun<1>(s, b, q);
        stepRun<2>(s, b, q);
        stepRun<3>(s, b, q);
    }
    // Positions 36.. in limbs of at most 29 bits plus a little (the next product's bound).
    MONT_AVX2_INLINE void end(Window &s, uint64_t *out) const {
        s.w0 = _mm256_add_epi64(s.w0, _mm256_set_epi64x(0, 0, 0, static_cast<long long>(s.next)));
        carryPass(s, 9, false);
        carryPass(s, 9, false);
        __m256i *o = reinterpret_cast<__m256i *>(out);
        _mm256_storeu_si256(o, s.w0);
        _mm256_storeu_si256(o + 1, s.w1);
        _mm256_storeu_si256(o + 2, s.w2);
        _mm256_storeu_si256(o + 3, s.w3);
        _mm256_storeu_si256(o + 4, s.w4);
        _mm256_storeu_si256(o + 5, s.w5);
        _mm256_storeu_si256(o + 6, s.w6);
        _mm256_storeu_si256(o + 7, s.w7);
        _mm256_storeu_si256(o + 8, s.w8);
    }

private:
    // The shifted copies of a and of p from its third limb.
    uint64_t *ash() const { return m_mem.get(); }
    const uint64_t *mlo() const { return m_mem.get() + 4 * kCopyWords; }

    MONT_AVX2_INLINE static __m256i loadWords(const uint64_t *p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    }
    template <int S> MONT_AVX2_INLINE static uint64_t laneOf(__m256i x) {
        if (S == 0) return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(x)));
        if (S == 1) return static_cast<uint64_t>(_mm_extract_epi64(_mm256_castsi256_si128(x), 1));
        if (S == 2) return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm256_extracti128_si256(x, 1)));
        return static_cast<uint64_t>(_mm_extract_epi64(_mm256_extracti128_si256(x, 1), 1));
    }
    template <int V> MONT_AVX2_INLINE static __m256i &reg(Window &s) {
        static_assert(V >= 0 && V <= 10, "window register");
        if constexpr (V == 0)
            return s.w0;
        else if constexpr (V == 1)
            return s.w1;
        else if constexpr (V == 2)
            return s.w2;
        else if constexpr (V == 3)
            return s.w3;
        else if constexpr (V == 4)
            return s.w4;
        else if constexpr (V == 5)
            return s.w5;
        else if constexpr (V == 6)
            return s.w6;
        else if constexpr (V == 7)
            return s.w7;
        else if constexpr (V == 8)
            return s.w8;
        else if constexpr (V == 9)
            return s.w9;
        else
            return s.w10;
    }

    // w += x b lane by lane, as one block the compiler cannot take apart: left to itself it
    // reassociates the sums of many rows and runs out of registers.
    MONT_AVX2_INLINE static void madd(__m256i &w, const uint64_t *x, __m256i b) {
        __m256i t;
        __asm__("vpmuludq %[x], %[b], %[t]\n\tvpaddq %[t], %[w], %[w]"
                : [w] "+x"(w), [t] "=&x"(t)
                : [x] "m"(*reinterpret_cast<const __m256i *>(x)), [b] "x"(b));
    }
    MONT_AVX2_INLINE static void maddReg(__m256i &w, __m256i x, __m256i b) {
        __m256i t;
        __asm__("vpmuludq %[x], %[b], %[t]\n\tvpaddq %[t], %[w], %[w]"
                : [w] "+x"(w), [t] "=&x"(t)
                : [x] "x"(x), [b] "x"(b));
    }
    // Window registers [V, E) += copy registers [V - off, E - off) times b.
    template <int V, int E, int off> MONT_AVX2_INLINE static void rowRange(Window &s, const uint64_t *copy, __m256i b) {
        if constexpr (V < E) {
            madd(reg<V>(s), copy + 4 * (V - off), b);
            rowRange<V + 1, E, off>(s, copy, b);
        }
    }
    template <int R, int off> MONT_AVX2_INLINE static void rowAdd(Window &s, const uint64_t *copy, __m256i b) {
        rowRange<off, off + R, off>(s, copy, b);
    }

    // Position 4q + S: y from the position's value, the row of the next position's multiplier and
    // that position's lane, then the row y p (from p's third limb; the first two are scalar).
    template <int S> MONT_AVX2_INLINE void stepRun(Window &s, const uint64_t *b, int q) const {
        const uint64_t value = s.lane + s.next;
        const uint64_t y = (value * m_k0) & kMask;
        s.next = ((value + y * m_m0) >> 29) + y * m_m1;
        if (S < 3 || q < kRegs - 1) { // b has no limb 36
            const __m256i vb = _mm256_set1_epi64x(static_cast<long long>(b[4 * q + S + 1]));
            if constexpr (S < 3)
                rowAdd<kRegs + 1, 0>(s, ash() + (S + 1) * kCopyWords, vb);
            else
                rowAdd<kRegs, 1>(s, ash(), vb);
            s.lane = S < 3 ? laneOf<(S + 1) % 4>(s.w0) : laneOf<0>(s.w1);
        }
        rowAdd<S == 0 ? kRegs : kRegs + 1, 0>(s, mlo() + S * kCopyWords, _mm256_set1_epi64x(static_cast<long long>(y)));
        if constexpr (S == 3) {
            s.w0 = s.w1, s.w1 = s.w2, s.w2 = s.w3, s.w3 = s.w4, s.w4 = s.w5, s.w5 = s.w6, s.w6 = s.w7, s.w7 = s.w8;
            s.w8 = s.w9, s.w9 = s.w10, s.w10 = _mm256_setzero_si256();
            // Position 16's lane was read already: it keeps its value and passes nothing on.
            if (q == 3) carryPass(s, 11, true);
        }
    }

    // One carry pass over the window's first n registers: each lane keeps 29 bits and passes the
    // rest one lane up (nothing passes the top: the sums there are small).
    MONT_AVX2_INLINE static void carryOne(__m256i &x, __m256i &below, __m256i keep, __m256i pass) {
        const __m256i up = _mm256_permute4x64_epi64(_mm256_and_si256(_mm256_srli_epi64(x, 29), pass), 0x93);
        x = _mm256_add_epi64(_mm256_and_si256(x, keep), _mm256_blend_epi32(up, below, 0x03));
        below = up;
    }
    MONT_AVX2_INLINE static void carryPass(Window &s, int n, bool keepLane0) {
        const __m256i mask = _mm256_set1_epi64x(static_cast<long long>(kMask)), all = _mm256_set1_epi64x(-1);
        __m256i below = _mm256_setzero_si256();
        if (keepLane0)
            carryOne(s.w0, below, _mm256_blend_epi32(mask, all, 0x03), _mm256_blend_epi32(all, below, 0x03));
        else
            carryOne(s.w0, below, mask, all);
        carryOne(s.w1, below, mask, all);
        carryOne(s.w2, below, mask, all);
        carryOne(s.w3, below, mask, all);
        carryOne(s.w4, below, mask, all);
        carryOne(s.w5, below, mask, all);
        carryOne(s.w6, below, mask, all);
        carryOne(s.w7, below, mask, all);
        carryOne(s.w8, below, mask, all);
        if (n > 9) carryOne(s.w9, below, mask, all);
        if (n > 10) carryOne(s.w10, below, mask, all);
    }

    MONT_AVX2_INLINE static void clear(Window &s) {
        s.w0 = s.w1 = s.w2 = s.w3 = s.w4 = s.w5 = s.w6 = s.w7 = s.w8 = s.w9 = s.w10 = _mm256_setzero_si256();
        s.next = 0;
    }

    // The four copies of a moved up 0..3 lanes.
    MONT_AVX2_INLINE void shiftedCopies(const uint64_t *a) const {
        uint64_t *copies = ash();
        __m256i below = _mm256_setzero_si256();
        for (int v = 0; v <= kRegs; ++v) {
            const __m256i cur = v < kRegs ? loadWords(a + 4 * v) : _mm256_setzero_si256();
            __m256i *c = reinterpret_cast<__m256i *>(copies + 4 * v);
            _mm256_store_si256(c, cur);
            _mm256_store_si256(c + kCopyWords / 4, _mm256_blend_epi32(_mm256_permute4x64_epi64(cur, 0x93),
                                                                      _mm256_permute4x64_epi64(below, 0x93), 0x03));
            _mm256_store_si256(c + 2 * kCopyWords / 4, _mm256_permute2x128_si256(cur, below, 0x03));
            _mm256_store_si256(c + 3 * kCopyWords / 4, _mm256_blend_epi32(_mm256_permute4x64_epi64(below, 0x39),
                                                                          _mm256_permute4x64_epi64(cur, 0x39), 0xc0));
            below = cur;
        }
    }

    int m_n;
    uint64_t m_m0 = 0, m_m1 = 0, m_k0 = 0;
    SecureWords m_mem; // ash (4 copies), mlo (4 copies), p in 29-bit limbs
};

} // namespace montgomery
} // namespace sarvik

#endif
