// SHA-384/512 compression for x86-64 with AVX-512VL and BMI2: the message schedule is computed two words at a
// time in vector registers (with native 64-bit rotates), interleaved with the scalar rounds, which read W+K from a
// small table.
#include "sdk/core/bytearray.h"
#include "sdk/core/byteorder.h"
#include "sdk/crypto/sha2.h"

#if defined(__x86_64__)
#include <immintrin.h>

#define VECTOR_TARGET __attribute__((target("avx512vl,avx512f,bmi2")))

namespace sarvik {

extern const uint64_t kSha512K[80];

using byteorder::rotr64;

// Two schedule words: W[t..t+1] from W[t-16..t-1], held as eight pairs p[(t/2) & 7].
VECTOR_TARGET static inline __m128i schedulePair(const __m128i *p, int t) {
    const __m128i w16 = p[(t / 2) & 7];     // W[t-16], W[t-15]
    const __m128i w14 = p[(t / 2 + 1) & 7]; // W[t-14], W[t-13]
    const __m128i w8 = p[(t / 2 + 4) & 7];  // W[t-8], W[t-7]
    const __m128i w6 = p[(t / 2 + 5) & 7];  // W[t-6], W[t-5]
    const __m128i w2 = p[(t / 2 + 7) & 7];  // W[t-2], W[t-1]
    const __m128i w15 = _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(w16), _mm_castsi128_pd(w14), 1));
    const __m128i w7 = _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(w8), _mm_castsi128_pd(w6), 1));
    // 0x96: the three-way XOR.
    const __m128i s0 =
        _mm_ternarylogic_epi64(_mm_ror_epi64(w15, 1), _mm_ror_epi64(w15, 8), _mm_srli_epi64(w15, 7), 0x96);
    const __m128i s1 =
        _mm_ternarylogic_epi64(_mm_ror_epi64(w2, 19), _mm_ror_epi64(w2, 61), _mm_srli_epi64(w2, 6), 0x96);
    return _mm_add_epi64(_mm_add_epi64(w16, s0), _mm_add_epi64(w7, s1));
}

#define S512_0(x) (rotr64(x, 28) ^ rotr64(x, 34) ^ rotr64(x, 39))
#define S512_1(x) (rotr64(x, 14) ^ rotr64(x, 18) ^ rotr64(x, 41))
// Few operations per round, since the rounds fill the CPU's issue width: h + W + K does not wait for e,
// and Maj takes b | c and b & c, which do not wait for a.
#define SHA512_ROUND(a, b, c, d, e, f, g, h, wk)                                                                       \
    {                                                                                                                  \
        const uint64_t t1 = (h + (wk)) + (g ^ (e & (f ^ g))) + S512_1(e);                                              \
        d += t1;                                                                                                       \
        h = (t1 + ((a & (b | c)) | (b & c))) + S512_0(a);                                                              \
    }
// Two schedule words for round T (T even) into their pair slot and, with K added, into the W+K ring.
#define SHA512_SCHEDULE(T)                                                                                             \
    {                                                                                                                  \
        const __m128i np = schedulePair(pairs, (T));                                                                   \
        pairs[((T) / 2) & 7] = np;                                                                                     \
        _mm_store_si128(reinterpret_cast<__m128i *>(wk + ((T)&31)),                                                    \
                        _mm_add_epi64(np, _mm_loadu_si128(reinterpret_cast<const __m128i *>(k + (T)))));               \
    }
// Eight rounds reading wk[t..t+7].
#define SHA512_EIGHT(t)                                                                                                \
    SHA512_ROUND(a, b, c, d, e, f, g, h, wk[((t) + 0) & 31])                                                           \
    SHA512_ROUND(h, a, b, c, d, e, f, g, wk[((t) + 1) & 31])                                                           \
    SHA512_ROUND(g, h, a, b, c, d, e, f, wk[((t) + 2) & 31])                                                           \
    SHA512_ROUND(f, g, h, a, b, c, d, e, wk[((t) + 3) & 31])                                                           \
    SHA512_ROUND(e, f, g, h, a, b, c, d, wk[((t) + 4) & 31])                                                           \
    SHA512_ROUND(d, e, f, g, h, a, b, c, wk[((t) + 5) & 31])                                                           \
    SHA512_ROUND(c, d, e, f, g, h, a, b, wk[((t) + 6) & 31])                                                           \
    SHA512_ROUND(b, c, d, e, f, g, h, a, wk[((t) + 7) & 31])
// Eight rounds while the words for sixteen rounds later are made.
#define SHA512_EIGHT_AHEAD(t)                                                                                          \
    SHA512_SCHEDULE((t) + 16)                                                                                          \
    SHA512_SCHEDULE((t) + 18)                                                                                          \
    SHA512_SCHEDULE((t) + 20)                                                                                          \
    SHA512_SCHEDULE((t) + 22)                                                                                          \
    SHA512_EIGHT(t)

VECTOR_TARGET void _svSha2::compress512Vector(uint64_t *state, const uint8_t *p, size_t count) {
    const __m128i byteSwap = _mm_set_epi64x(0x08090a0b0c0d0e0fLL, 0x0001020304050607LL);
    alignas(16) uint64_t wk[32];
    for (; count; --count, p += 128) {
        // Hidden from the optimiser so the constants are read where they are added, not hoisted out of
        // the loop and spilled to the stack on every call.
        const uint64_t *k = kSha512K;
        __asm__("" : "+r"(k));
        __m128i pairs[8];
        for (int i = 0; i < 8; ++i) {
            pairs[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * i)), byteSwap);
            _mm_store_si128(reinterpret_cast<__m128i *>(wk + 2 * i),
                            _mm_add_epi64(pairs[i], _mm_loadu_si128(reinterpret_cast<const __m128i *>(k + 2 * i))));
        }
        uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
        SHA512_EIGHT_AHEAD(0)
        SHA512_EIGHT_AHEAD(8)
        SHA512_EIGHT_AHEAD(16)
        SHA512_EIGHT_AHEAD(24)
        SHA512_EIGHT_AHEAD(32)
        SHA512_EIGHT_AHEAD(40)
        SHA512_EIGHT_AHEAD(48)
        SHA512_EIGHT_AHEAD(56)
        SHA512_EIGHT(64)
        SHA512_EIGHT(72)
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

} // namespace sarvik

#else

namespace sarvik {
void _svSha2::compress512Vector(uint64_t *state, const uint8_t *p, size_t count) {
    compress512Portable(state, p, count);
}
} // namespace sarvik

#endif
