#include "sdk/crypto/cipher/chachacore.h"
#include "sdk/crypto/cipher/poly1305_avx2.h"

#if defined(__x86_64__) || defined(__i386__)

// GCC 12's AVX-512 headers initialise "undefined" vectors from themselves (GCC PR 105593).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#define AVX2_TARGET __attribute__((target("avx2")))
#define AVX512_TARGET __attribute__((target("avx512f,avx512vl,avx512bw,avx2")))

// Both kernels keep word i of N blocks in one vector (block j in lane j), run the rounds on all
// lanes at once and transpose the words back into consecutive 64-byte blocks.

namespace sarvik {
namespace chachasimd {

namespace {

void advance(uint32_t state[16], uint64_t n) {
    const uint64_t c = ((static_cast<uint64_t>(state[13]) << 32) | state[12]) + n;
    state[12] = static_cast<uint32_t>(c);
    state[13] = static_cast<uint32_t>(c >> 32);
}

// ---- AVX2: 8 blocks ----

AVX2_TARGET inline __m256i rotl256(__m256i v, int n) {
    return _mm256_or_si256(_mm256_slli_epi32(v, n), _mm256_srli_epi32(v, 32 - n));
}

AVX2_TARGET inline void quarter256(__m256i &a, __m256i &b, __m256i &c, __m256i &d, __m256i rot16, __m256i rot8) {
    a = _mm256_add_epi32(a, b);
    d = _mm256_shuffle_epi8(_mm256_xor_si256(d, a), rot16);
    c = _mm256_add_epi32(c, d);
    b = rotl256(_mm256_xor_si256(b, c), 12);
    a = _mm256_add_epi32(a, b);
    d = _mm256_shuffle_epi8(_mm256_xor_si256(d, a), rot8);
    c = _mm256_add_epi32(c, d);
    b = rotl256(_mm256_xor_si256(b, c), 7);
}

// Rows r[0..7] (one word of 8 blocks each) become, in r[j], words 0..7 of block j.
AVX2_TARGET inline void transpose8(__m256i r[8]) {
    __m256i t[8], u[8];
    for (unsigned i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_epi32(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_epi32(r[i], r[i + 1]);
    }
    for (unsigned i = 0; i < 8; i += 4) {
        u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
        u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
        u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
        u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
    }
    for (unsigned k = 0; k < 4; ++k) {
        r[k] = _mm256_permute2x128_si256(u[k], u[k + 4], 0x20);
        r[k + 4] = _mm256_permute2x128_si256(u[k], u[k + 4], 0x31);
    }
}

// ---- AVX-512: 16 blocks ----

AVX512_TARGET inline void quarter512(__m512i &a, __m512i &b, __m512i &c, __m512i &d) {
    a = _mm512_add_epi32(a, b);
    d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 16);
    c = _mm512_add_epi32(c, d);
    b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 12);
    a = _mm512_add_epi32(a, b);
    d = _mm512_rol_epi32(_mm512_xor_si512(d, a), 8);
    c = _mm512_add_epi32(c, d);
    b = _mm512_rol_epi32(_mm512_xor_si512(b, c), 7);
}

// Rows x[0..15] (one word of 16 blocks each) become, in x[j], the 16 words of block j.
AVX512_TARGET inline void transpose16(__m512i x[16]) {
    __m512i a[16], b[16];
    for (unsigned i = 0; i < 16; i += 2) {
        a[i] = _mm512_unpacklo_epi32(x[i], x[i + 1]);
        a[i + 1] = _mm512_unpackhi_epi32(x[i], x[i + 1]);
    }
    for (unsigned g = 0; g < 16; g += 4) {
        b[g] = _mm512_unpacklo_epi64(a[g], a[g + 2]);
        b[g + 1] = _mm512_unpackhi_epi64(a[g], a[g + 2]);
        b[g + 2] = _mm512_unpacklo_epi64(a[g + 1], a[g + 3]);
        b[g + 3] = _mm512_unpackhi_epi64(a[g + 1], a[g + 3]);
    }
    // b[4g + k] holds, in 128-bit lane L, words 4g..4g+3 of block 4L + k.
    for (unsigned k = 0; k < 4; ++k) {
        const __m512i c0 = _mm512_shuffle_i32x4(b[k], b[4 + k], 0x44);
        const __m512i c1 = _mm512_shuffle_i32x4(b[k], b[4 + k], 0xEE);
        const __m512i d0 = _mm512_shuffle_i32x4(b[8 + k], b[12 + k], 0x44);
        const __m512i d1 = _mm512_shuffle_i32x4(b[8 + k], b[12 + k], 0xEE);
        x[k] = _mm512_shuffle_i32x4(c0, d0, 0x88);
        x[4 + k] = _mm512_shuffle_i32x4(c0, d0, 0xDD);
        x[8 + k] = _mm512_shuffle_i32x4(c1, d1, 0x88);
        x[12 + k] = _mm512_shuffle_i32x4(c1, d1, 0xDD);
    }
}

// The 8 blocks at the state's counter, XORed in -> out. The ten double rounds run in kSlices
// slices, each followed by `between(slice)`: other work the out-of-order core can overlap with them.
template <unsigned kSlices, class Between>
AVX2_TARGET inline void group8(const uint32_t state[16], const uint8_t *in, uint8_t *out, Between between) {
    const __m256i rot16 = _mm256_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2, 13, 12, 15, 14, 9, 8,
                                          11, 10, 5, 4, 7, 6, 1, 0, 3, 2);
    const __m256i rot8 = _mm256_set_epi8(14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3, 14, 13, 12, 15, 10, 9, 8,
                                         11, 6, 5, 4, 7, 2, 1, 0, 3);
    // The counters of the 8 blocks, with the carry into word 13 where the low word wraps.
    const __m256i laneIndex = _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    const __m256i signBit = _mm256_set1_epi32(static_cast<int>(0x80000000u));
    const __m256i lo = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(state[12])), laneIndex);
    const __m256i wrapped = _mm256_cmpgt_epi32(_mm256_xor_si256(laneIndex, signBit), _mm256_xor_si256(lo, signBit));
    const __m256i hi = _mm256_sub_epi32(_mm256_set1_epi32(static_cast<int>(state[13])), wrapped);
    __m256i x[16];
    for (unsigned i = 0; i < 16; ++i)
        x[i] = _mm256_set1_epi32(static_cast<int>(state[i]));
    x[12] = lo;
    x[13] = hi;
    for (unsigned slice = 0; slice < kSlices; ++slice) {
        for (unsigned i = 0; i < 10 / kSlices; ++i) {
            quarter256(x[0], x[4], x[8], x[12], rot16, rot8);
            quarter256(x[1], x[5], x[9], x[13], rot16, rot8);
            quarter256(x[2], x[6], x[10], x[14], rot16, rot8);
            quarter256(x[3], x[7], x[11], x[15], rot16, rot8);
            quarter256(x[0], x[5], x[10], x[15], rot16, rot8);
            quarter256(x[1], x[6], x[11], x[12], rot16, rot8);
            quarter256(x[2], x[7], x[8], x[13], rot16, rot8);
            quarter256(x[3], x[4], x[9], x[14], rot16, rot8);
        }
        between(slice);
    }
    // The feed-forward from memory (broadcasts), so the input state needs no registers.
    for (unsigned i = 0; i < 16; ++i)
        if (i != 12 && i != 13) x[i] = _mm256_add_epi32(x[i], _mm256_set1_epi32(static_cast<int>(state[i])));
    x[12] = _mm256_add_epi32(x[12], lo);
    x[13] = _mm256_add_epi32(x[13], hi);
    transpose8(x);
    transpose8(x + 8);
    for (unsigned j = 0; j < 8; ++j) {
        const __m256i *p = reinterpret_cast<const __m256i *>(in + 64 * j);
        __m256i *q = reinterpret_cast<__m256i *>(out + 64 * j);
        _mm256_storeu_si256(q, _mm256_xor_si256(_mm256_loadu_si256(p), x[j]));
        _mm256_storeu_si256(q + 1, _mm256_xor_si256(_mm256_loadu_si256(p + 1), x[8 + j]));
    }
}

} // namespace

AVX2_TARGET size_t xorBlocksAvx2(uint32_t state[16], const uint8_t *in, uint8_t *out, size_t blocks) {
    size_t done = 0;
    for (; blocks - done >= 8; done += 8) {
        group8<5>(state, in + 64 * done, out + 64 * done, [](unsigned) {});
        advance(state, 8);
    }
    return done;
}

AVX2_TARGET size_t xorBlocksPolyAvx2(uint32_t state[16], uint64_t h[3], const uint32_t rPowers[8][5], const uint8_t *in,
                                     uint8_t *out, size_t blocks, bool encrypt) {
    // Poly1305 takes 128 bytes a step, four steps a group: when encrypting, the steps over a group's
    // output run during the next group's rounds (and the last group's after them); when decrypting,
    // over a group's input during its own rounds, before its output overwrites what may be the input.
    // A half step follows each of the double rounds 2 to 9: spread so thin, the multiplications keep
    // out of the rounds' way better than whole steps after every second one (the pass over 16 KiB
    // takes a tenth less time).
    const size_t groups = blocks / 8, steps = 4 * groups;
    const uint8_t *text = encrypt ? out : in;
    poly1305simd::Avx2Lanes lanes(h, rPowers);
    size_t stepsDone = 0;
    for (size_t g = 0; g < groups; ++g) {
        const size_t ready = encrypt ? 4 * g : 4 * (g + 1);
        group8<10>(state, in + 512 * g, out + 512 * g, [&](unsigned slice) {
            if (slice == 0 || slice == 9 || stepsDone >= ready) return;
            const unsigned half = (slice - 1) & 1;
            lanes.stepHalf(text + 128 * stepsDone, half, stepsDone + 1 == steps);
            if (half == 1) ++stepsDone;
        });
        advance(state, 8);
    }
    for (; stepsDone < steps; ++stepsDone)
        lanes.step(text + 128 * stepsDone, stepsDone + 1 == steps);
    lanes.finish(h);
    return 8 * groups;
}

AVX512_TARGET size_t xorBlocksAvx512(uint32_t state[16], const uint8_t *in, uint8_t *out, size_t blocks) {
    const __m512i laneIndex = _mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    size_t done = 0;
    for (; blocks - done >= 16; done += 16) {
        // The counters of the 16 blocks, with the carry into word 13 where the low word wraps.
        const __m512i lo = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(state[12])), laneIndex);
        const __mmask16 wrapped = _mm512_cmplt_epu32_mask(lo, laneIndex);
        const __m512i hi = _mm512_mask_add_epi32(_mm512_set1_epi32(static_cast<int>(state[13])), wrapped,
                                                 _mm512_set1_epi32(static_cast<int>(state[13])), _mm512_set1_epi32(1));
        __m512i x[16];
        for (unsigned i = 0; i < 16; ++i)
            x[i] = _mm512_set1_epi32(static_cast<int>(state[i]));
        x[12] = lo;
        x[13] = hi;
        for (unsigned i = 0; i < 10; ++i) {
            quarter512(x[0], x[4], x[8], x[12]);
            quarter512(x[1], x[5], x[9], x[13]);
            quarter512(x[2], x[6], x[10], x[14]);
            quarter512(x[3], x[7], x[11], x[15]);
            quarter512(x[0], x[5], x[10], x[15]);
            quarter512(x[1], x[6], x[11], x[12]);
            quarter512(x[2], x[7], x[8], x[13]);
            quarter512(x[3], x[4], x[9], x[14]);
        }
        // The feed-forward from memory (broadcasts), so the input state needs no registers.
        for (unsigned i = 0; i < 16; ++i)
            if (i != 12 && i != 13) x[i] = _mm512_add_epi32(x[i], _mm512_set1_epi32(static_cast<int>(state[i])));
        x[12] = _mm512_add_epi32(x[12], lo);
        x[13] = _mm512_add_epi32(x[13], hi);
        transpose16(x);
        const uint8_t *src = in + 64 * done;
        uint8_t *dst = out + 64 * done;
        for (unsigned j = 0; j < 16; ++j)
            _mm512_storeu_si512(dst + 64 * j, _mm512_xor_si512(_mm512_loadu_si512(src + 64 * j), x[j]));
        advance(state, 16);
    }
    return done;
}

} // namespace chachasimd
} // namespace sarvik

#else

namespace sarvik {
namespace chachasimd {
size_t xorBlocksAvx2(uint32_t *, const uint8_t *, uint8_t *, size_t) {
    return 0;
}
size_t xorBlocksAvx512(uint32_t *, const uint8_t *, uint8_t *, size_t) {
    return 0;
}
size_t xorBlocksPolyAvx2(uint32_t *, uint64_t *, const uint32_t (*)[5], const uint8_t *, uint8_t *, size_t, bool) {
    return 0;
}
} // namespace chachasimd
} // namespace sarvik

#endif
