/*
 * Runs GCM over whole groups of 16 blocks and leaves any remainder to the caller, which learns
 * from the return value how far it got. Each pass encrypts sixteen counters, XORs them with the
 * input and feeds the ciphertext to hash16(), which sums sixteen products before a single
 * reduction. The table has to hold all powers from H^16 to H^1 beforehand. The counter and y are
 * written back in the form the 128-bit code reads, so gcmCryptBlocks() can carry on from the first
 * block not done.
 */
#include "sdk/crypto/cipher/ghash.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#define VAES_CLMUL_TARGET __attribute__((target("vaes,vpclmulqdq,avx2,aes,pclmul,ssse3,sse4.1")))

// GCM with two blocks per 256-bit register: 16 blocks per step through eight registers of AES
// state, and their GHASH as one aggregated product with H^16 .. H^1. As in the 128-bit code,
// encryption hashes each group of ciphertext during the next group's rounds.

namespace sarvik {
namespace clmul {

namespace {

VAES_CLMUL_TARGET inline __m256i reverseBytes2(__m256i v) {
    // The shuffle works within each 128-bit lane, so the pattern appears twice and the two blocks
    // keep their places.
    const __m256i rev = _mm256_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8,
                                        9, 10, 11, 12, 13, 14, 15);
    return _mm256_shuffle_epi8(v, rev);
}

VAES_CLMUL_TARGET inline __m128i reverseBytes1(__m128i v) {
    return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

VAES_CLMUL_TARGET inline __m256i roundKey(const uint8_t *rk, unsigned i) {
    // Both lanes get the same round key, as each holds a separate block; rk has to be 16-byte
    // aligned.
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(rk + 16 * i)));
}

// (acc + x0) * H^16 + x1 * H^15 + ... + x15 * H, x in reflected form, two blocks per register.
VAES_CLMUL_TARGET inline __m128i hash16(const uint64_t pow[16][2], __m128i acc, const __m256i x[8]) {
    __m256i lo = _mm256_setzero_si256(), mid = lo, hi = lo;
    for (unsigned j = 0; j < 8; ++j) {
        __m256i v = x[j];
        // The running hash belongs to the first block of the group alone, which is in lane 0; the
        // zero extension leaves the block in lane 1 unchanged.
        if (j == 0) v = _mm256_xor_si256(v, _mm256_zextsi128_si256(acc));
        // Loads two neighbouring entries, so each lane meets its own power: j = 0 gives H^16 and
        // H^15, j = 7 gives H^2 and H^1.
        const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(pow[2 * j]));
        lo = _mm256_xor_si256(lo, _mm256_clmulepi64_epi128(v, p, 0x00));
        hi = _mm256_xor_si256(hi, _mm256_clmulepi64_epi128(v, p, 0x11));
        mid = _mm256_xor_si256(
            mid, _mm256_xor_si256(_mm256_clmulepi64_epi128(v, p, 0x01), _mm256_clmulepi64_epi128(v, p, 0x10)));
    }
    // The lanes hold separate partial sums of the same weight, so XORing them gives the totals for
    // the whole group.
    const __m128i l = _mm_xor_si128(_mm256_castsi256_si128(lo), _mm256_extracti128_si256(lo, 1));
    const __m128i m = _mm_xor_si128(_mm256_castsi256_si128(mid), _mm256_extracti128_si256(mid, 1));
    const __m128i h = _mm_xor_si128(_mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1));
    // Reduction as in the 128-bit code: fold the middle, then two folds by x^63 + x^62 + x^57.
    const __m128i poly = _mm_set_epi64x(static_cast<long long>(0xC200000000000000ull), 1);
    __m128i r = _mm_xor_si128(l, _mm_slli_si128(m, 8));
    const __m128i top = _mm_xor_si128(h, _mm_srli_si128(m, 8));
    r = _mm_xor_si128(_mm_shuffle_epi32(r, 0x4e), _mm_clmulepi64_si128(r, poly, 0x10));
    r = _mm_xor_si128(_mm_shuffle_epi32(r, 0x4e), _mm_clmulepi64_si128(r, poly, 0x10));
    return _mm_xor_si128(r, top);
}

} // namespace

VAES_CLMUL_TARGET size_t gcmCryptBlocksVaes(const uint8_t *rk, unsigned rounds, const uint64_t pow[16][2],
                                            uint8_t counter[16], uint8_t y[16], bool encrypt, const uint8_t *in,
                                            uint8_t *out, size_t blocks) {
    __m128i acc = reverseBytes1(_mm_loadu_si128(reinterpret_cast<const __m128i *>(y)));
    const __m128i ctr1 = reverseBytes1(_mm_loadu_si128(reinterpret_cast<const __m128i *>(counter)));
    // Counters in reflected form: lane 0 holds counter n, lane 1 counter n + 1.
    __m256i ctr = _mm256_add_epi32(_mm256_broadcastsi128_si256(ctr1), _mm256_set_epi32(0, 0, 0, 1, 0, 0, 0, 0));
    // Each register covers two counters, so both lanes step by 2. The addition is per 32-bit lane
    // and wraps without touching the other 96 bits of the counter block.
    const __m256i two = _mm256_set_epi32(0, 0, 0, 2, 0, 0, 0, 2);
    __m256i pending[8];
    bool havePending = false;
    size_t done = 0;
    // With fewer than 16 blocks the loop is skipped, 0 is returned, and counter and y are stored
    // back unchanged; 40 blocks give two passes and a return of 32.
    for (; blocks - done >= 16; done += 16, in += 256, out += 256) {
        __m256i b[8];
        const __m256i k0 = roundKey(rk, 0);
        for (unsigned j = 0; j < 8; ++j) {
            b[j] = _mm256_xor_si256(reverseBytes2(ctr), k0);
            ctr = _mm256_add_epi32(ctr, two);
        }
        // The input is hashed before the stores below can overwrite it in place. When encrypting,
        // the first pass has nothing to hash yet.
        if (!encrypt) {
            for (unsigned j = 0; j < 8; ++j)
                pending[j] = reverseBytes2(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 32 * j)));
            acc = hash16(pow, acc, pending);
        } else if (havePending) {
            acc = hash16(pow, acc, pending);
        }
        for (unsigned r = 1; r < rounds; ++r) {
            const __m256i k = roundKey(rk, r);
#pragma GCC unroll 8
            for (unsigned j = 0; j < 8; ++j)
                b[j] = _mm256_aesenc_epi128(b[j], k);
        }
        const __m256i kl = roundKey(rk, rounds);
        for (unsigned j = 0; j < 8; ++j) {
            const __m256i c = _mm256_xor_si256(_mm256_aesenclast_epi128(b[j], kl),
                                               _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 32 * j)));
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + 32 * j), c);
            if (encrypt) pending[j] = reverseBytes2(c);
        }
        havePending = encrypt;
    }
    // The last encrypted group has not been hashed at this point; without this step y would lack
    // its 16 blocks.
    if (havePending) acc = hash16(pow, acc, pending);
    // Lane 0 holds the next unused counter: after one pass from n it is n + 16. Lane 1, one
    // further on, is dropped.
    _mm_storeu_si128(reinterpret_cast<__m128i *>(counter), reverseBytes1(_mm256_castsi256_si128(ctr)));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(y), reverseBytes1(acc));
    return done;
}

} // namespace clmul
} // namespace sarvik

#endif
