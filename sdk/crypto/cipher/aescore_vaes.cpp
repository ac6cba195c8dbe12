/*
 * Handles CTR, CBC decryption and plain block runs in steps of 16 blocks, as eight registers of
 * two. Each exported function returns how many blocks it did, a multiple of 16 that can be 0, and
 * its caller in aesni finishes the rest. Chain and counter are written back before returning, so
 * the caller can go on from them.
 */
#include "sdk/crypto/cipher/aesni.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

// Callers check cpuHas(CPU_VAES) before entering, because a CPU without these instructions would
// fault on them.
#define VAES_TARGET __attribute__((target("vaes,avx2,aes,ssse3,sse4.1")))

// Two blocks per 256-bit register, 16 blocks per step: the modes whose blocks are independent.

namespace sarvik {
namespace aesni {

namespace {

// Both halves get the same round key, one for each block. The load is the aligned form, so rk must
// be 16-byte aligned.
VAES_TARGET inline __m256i roundKey(const uint8_t *rk, unsigned i) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(rk + 16 * i)));
}

VAES_TARGET inline __m256i load2(const uint8_t *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}
VAES_TARGET inline void store2(uint8_t *p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
}

// The byte shuffle works within each 128-bit half, so the pattern is given twice and the two
// counters stay apart.
VAES_TARGET inline __m256i reverseBytes2(__m256i v) {
    const __m256i rev = _mm256_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8,
                                        9, 10, 11, 12, 13, 14, 15);
    return _mm256_shuffle_epi8(v, rev);
}

// b[j] holds block 2j in its low half and block 2j + 1 in its high half.
VAES_TARGET inline void encrypt16(const uint8_t *rk, unsigned rounds, __m256i b[8]) {
    const __m256i k0 = roundKey(rk, 0);
    for (unsigned j = 0; j < 8; ++j)
        b[j] = _mm256_xor_si256(b[j], k0);
    for (unsigned r = 1; r < rounds; ++r) {
        const __m256i k = roundKey(rk, r);
#pragma GCC unroll 8
        for (unsigned j = 0; j < 8; ++j)
            b[j] = _mm256_aesenc_epi128(b[j], k);
    }
    const __m256i kl = roundKey(rk, rounds);
    for (unsigned j = 0; j < 8; ++j)
        b[j] = _mm256_aesenclast_epi128(b[j], kl);
}

// dk is the reversed schedule from invertKeys; its key 0 is the last encryption key.
VAES_TARGET inline void decrypt16(const uint8_t *dk, unsigned rounds, __m256i b[8]) {
    const __m256i k0 = roundKey(dk, 0);
    for (unsigned j = 0; j < 8; ++j)
        b[j] = _mm256_xor_si256(b[j], k0);
    for (unsigned r = 1; r < rounds; ++r) {
        const __m256i k = roundKey(dk, r);
#pragma GCC unroll 8
        for (unsigned j = 0; j < 8; ++j)
            b[j] = _mm256_aesdec_epi128(b[j], k);
    }
    const __m256i kl = roundKey(dk, rounds);
    for (unsigned j = 0; j < 8; ++j)
        b[j] = _mm256_aesdeclast_epi128(b[j], kl);
}

} // namespace

VAES_TARGET size_t ctrXorVaes(const uint8_t *rk, unsigned rounds, uint8_t *counter, bool inc32, const uint8_t *in,
                              uint8_t *out, size_t blocks) {
    const __m128i rev = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i c1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(counter)), rev);
    uint64_t low = static_cast<uint64_t>(_mm_cvtsi128_si64(c1));
    // Counters in reflected form, lane 1 one ahead of lane 0; a 128-bit counter is stepped in its
    // low 64 bits only, so groups stop before that half would wrap (the caller finishes).
    __m256i ctr = _mm256_broadcastsi128_si256(c1);
    __m256i two;
    // The lanes start at c and c + 1 and both step by 2: from 5 they hold 5 and 6, then 7 and 8.
    // With inc32 the adds are 32 bits wide, so a wrap stays within the last four counter bytes.
    if (inc32) {
        ctr = _mm256_add_epi32(ctr, _mm256_set_epi32(0, 0, 0, 1, 0, 0, 0, 0));
        two = _mm256_set_epi32(0, 0, 0, 2, 0, 0, 0, 2);
    } else {
        ctr = _mm256_add_epi64(ctr, _mm256_set_epi64x(0, 1, 0, 0));
        two = _mm256_set_epi64x(0, 2, 0, 2);
    }
    size_t done = 0;
    // The sum wraps, and the loop stops, once low reaches 2^64 - 16. With inc32 the test is
    // skipped, since wrapping within the 32-bit lane is what that mode wants. blocks - done cannot
    // underflow, as done grows only when at least 16 blocks remain.
    for (; blocks - done >= 16 && (inc32 || low + 16 >= low); done += 16, low += 16) {
        __m256i b[8];
        for (unsigned j = 0; j < 8; ++j) {
            b[j] = reverseBytes2(ctr);
            ctr = inc32 ? _mm256_add_epi32(ctr, two) : _mm256_add_epi64(ctr, two);
        }
        encrypt16(rk, rounds, b);
        for (unsigned j = 0; j < 8; ++j)
            store2(out + 32 * j, _mm256_xor_si256(b[j], load2(in + 32 * j)));
        in += 256;
        out += 256;
    }
    // Lane 0 is the first unused counter: 16 blocks from 5 leave the lanes at 21 and 22, and 21 is
    // stored. Lane 1 may have wrapped without its carry by now, but it is dropped.
    _mm_storeu_si128(reinterpret_cast<__m128i *>(counter), _mm_shuffle_epi8(_mm256_castsi256_si128(ctr), rev));
    return done;
}

VAES_TARGET size_t cbcDecryptVaes(const uint8_t *dk, unsigned rounds, uint8_t *chain, const uint8_t *in, uint8_t *out,
                                  size_t blocks) {
    // With fewer than 16 blocks the loop is skipped, chain is written back unchanged and the
    // result is 0.
    __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i *>(chain));
    size_t done = 0;
    for (; blocks - done >= 16; done += 16, in += 256, out += 256) {
        __m256i b[8], c[8];
        for (unsigned j = 0; j < 8; ++j)
            b[j] = c[j] = load2(in + 32 * j);
        decrypt16(dk, rounds, b);
        // The previous ciphertext of each block: the chain value, then the input shifted by one.
        store2(out, _mm256_xor_si256(b[0], _mm256_set_m128i(_mm256_castsi256_si128(c[0]), prev)));
        for (unsigned j = 1; j < 8; ++j)
            store2(out + 32 * j, _mm256_xor_si256(b[j], load2(in + 32 * j - 16)));
        // The upper half of c[7] is the sixteenth ciphertext block, the chain value for whatever
        // follows.
        prev = _mm256_extracti128_si256(c[7], 1);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(chain), prev);
    return done;
}

VAES_TARGET size_t encryptBlocksVaes(const uint8_t *rk, unsigned rounds, const uint8_t *in, uint8_t *out,
                                     size_t blocks) {
    size_t done = 0;
    for (; blocks - done >= 16; done += 16, in += 256, out += 256) {
        __m256i b[8];
        // All 256 bytes are loaded before any are stored, so in and out may be the same buffer.
        for (unsigned j = 0; j < 8; ++j)
            b[j] = load2(in + 32 * j);
        encrypt16(rk, rounds, b);
        for (unsigned j = 0; j < 8; ++j)
            store2(out + 32 * j, b[j]);
    }
    return done;
}

VAES_TARGET size_t decryptBlocksVaes(const uint8_t *dk, unsigned rounds, const uint8_t *in, uint8_t *out,
                                     size_t blocks) {
    size_t done = 0;
    // Forty blocks make two steps and return 32, leaving 8 to the caller.
    for (; blocks - done >= 16; done += 16, in += 256, out += 256) {
        __m256i b[8];
        for (unsigned j = 0; j < 8; ++j)
            b[j] = load2(in + 32 * j);
        decrypt16(dk, rounds, b);
        for (unsigned j = 0; j < 8; ++j)
            store2(out + 32 * j, b[j]);
    }
    return done;
}

} // namespace aesni
} // namespace sarvik

#endif
