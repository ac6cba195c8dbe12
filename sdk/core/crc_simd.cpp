// The checksums with vector instructions: CRC-32 by carry-less multiplication (folding the message
// 128 bits at a time by x^(128k ± 32) mod P in the bit-reflected domain, then a Barrett reduction
// to 32 bits), 512 bits at a time with VPCLMULQDQ, and Adler-32 with byte sums and weighted sums
// over 32-byte vectors. The folding constants are reflect(x^n mod P) << 1 for the distances n given.
#include "sdk/core/crc.h"

#if defined(__x86_64__) || defined(__i386__)

// GCC 12's AVX-512 headers initialise "undefined" vectors from themselves (GCC PR 105593).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#define CRC_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))
#define VPCLMUL_TARGET __attribute__((target("vpclmulqdq,avx512f,avx512vl,pclmul,sse4.1")))
#define AVX2_TARGET __attribute__((target("avx2")))

namespace sarvik {
namespace crcsimd {

namespace {

const long long kFold128[2] = {0x1751997d0, 0x0ccaa009e};  // x^(128+32), x^(128-32)
const long long kFold512[2] = {0x154442bd4, 0x1c6e41596};  // x^(512+32), x^(512-32)
const long long kFold2048[2] = {0x11542778a, 0x1322d1430}; // x^(2048+32), x^(2048-32)
const long long kFold64 = 0x163cd6124;                     // x^64
const long long kBarrett[2] = {0x1db710641, 0x1f7011641};  // P', floor(x^64 / P)

CRC_CLMUL_TARGET inline __m128i load(const uint8_t *p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
}

CRC_CLMUL_TARGET inline __m128i pair(const long long k[2]) {
    return _mm_set_epi64x(k[1], k[0]);
}

// x moved on by the distance of k, plus the next data d.
CRC_CLMUL_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i d) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), d);
}

// The CRC register of 128 pending bits: down to 64 bits, then to 32 by Barrett reduction.
CRC_CLMUL_TARGET inline uint32_t reduce128(__m128i x) {
    const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    x = _mm_xor_si128(_mm_clmulepi64_si128(x, pair(kFold128), 0x10), _mm_srli_si128(x, 8));
    x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), _mm_cvtsi64_si128(kFold64), 0x00),
                      _mm_srli_si128(x, 4));
    const __m128i barrett = pair(kBarrett);
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), barrett, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
    return static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}

// The 128-bit lanes folded into one, then the 16-byte blocks left.
CRC_CLMUL_TARGET inline uint32_t finish(__m128i x, const uint8_t *p, size_t blocks) {
    const __m128i k = pair(kFold128);
    for (; blocks; --blocks, p += 16)
        x = fold(x, k, load(p));
    return reduce128(x);
}

VPCLMUL_TARGET inline __m512i fold512(__m512i x, __m512i k, __m512i d) {
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00), _mm512_clmulepi64_epi128(x, k, 0x11), d,
                                     0x96);
}

VPCLMUL_TARGET inline __m512i broadcast(const long long k[2]) {
    return _mm512_broadcast_i32x4(_mm_set_epi64x(k[1], k[0]));
}

} // namespace

CRC_CLMUL_TARGET uint32_t crc32Clmul(uint32_t r, const uint8_t *p, size_t blocks) {
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(r))), x1 = load(p + 16), x2 = load(p + 32),
            x3 = load(p + 48);
    const __m128i k = pair(kFold512);
    for (p += 64, blocks -= 4; blocks >= 4; p += 64, blocks -= 4) {
        x0 = fold(x0, k, load(p));
        x1 = fold(x1, k, load(p + 16));
        x2 = fold(x2, k, load(p + 32));
        x3 = fold(x3, k, load(p + 48));
    }
    const __m128i k128 = pair(kFold128);
    return finish(fold(fold(fold(x0, k128, x1), k128, x2), k128, x3), p, blocks);
}

VPCLMUL_TARGET uint32_t crc32Vpclmul(uint32_t r, const uint8_t *p, size_t blocks) {
    __m512i x0 = _mm512_loadu_si512(p), x1 = _mm512_loadu_si512(p + 64), x2 = _mm512_loadu_si512(p + 128),
            x3 = _mm512_loadu_si512(p + 192);
    x0 = _mm512_xor_si512(x0, _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(r))));
    const __m512i k2048 = broadcast(kFold2048);
    for (p += 256, blocks -= 16; blocks >= 16; p += 256, blocks -= 16) {
        x0 = fold512(x0, k2048, _mm512_loadu_si512(p));
        x1 = fold512(x1, k2048, _mm512_loadu_si512(p + 64));
        x2 = fold512(x2, k2048, _mm512_loadu_si512(p + 128));
        x3 = fold512(x3, k2048, _mm512_loadu_si512(p + 192));
    }
    const __m512i k512 = broadcast(kFold512);
    x0 = fold512(fold512(fold512(x0, k512, x1), k512, x2), k512, x3);
    for (; blocks >= 4; p += 64, blocks -= 4)
        x0 = fold512(x0, k512, _mm512_loadu_si512(p));
    const __m128i k128 = pair(kFold128);
    __m128i x = fold(_mm512_extracti32x4_epi32(x0, 0), k128, _mm512_extracti32x4_epi32(x0, 1));
    x = fold(fold(x, k128, _mm512_extracti32x4_epi32(x0, 2)), k128, _mm512_extracti32x4_epi32(x0, 3));
    return finish(x, p, blocks);
}

// Blocks of 32 bytes, at most 5552 / 32 between reductions so that no 32-bit sum overflows: s1
// gains the byte sums; s2 gains 32 s1 per block (kept as the running sum of earlier blocks' byte
// sums, times 32 at the end) and the bytes weighted 32 down to 1.
AVX2_TARGET uint32_t adler32Avx2(uint32_t s1, uint32_t s2, const uint8_t *p, size_t blocks) {
    const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                                             13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i ones = _mm256_set1_epi16(1), zero = _mm256_setzero_si256();
    while (blocks) {
        const size_t n = blocks < 5552 / 32 ? blocks : 5552 / 32;
        blocks -= n;
        __m256i sums = zero, earlier = zero, weighted = zero;
        for (size_t i = 0; i < n; ++i, p += 32) {
            const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
            earlier = _mm256_add_epi32(earlier, sums);
            sums = _mm256_add_epi32(sums, _mm256_sad_epu8(bytes, zero));
            weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, weights), ones));
        }
        alignas(32) uint32_t a[8], b[8], c[8];
        _mm256_store_si256(reinterpret_cast<__m256i *>(a), sums);
        _mm256_store_si256(reinterpret_cast<__m256i *>(b), earlier);
        _mm256_store_si256(reinterpret_cast<__m256i *>(c), weighted);
        uint64_t byteSum = 0, earlierSum = 0, weightedSum = 0;
        for (int i = 0; i < 8; ++i) {
            byteSum += a[i];
            earlierSum += b[i];
            weightedSum += c[i];
        }
        s2 = static_cast<uint32_t>((s2 + 32 * (n * s1 + earlierSum) + weightedSum) % 65521);
        s1 = static_cast<uint32_t>((s1 + byteSum) % 65521);
    }
    return (s2 << 16) | s1;
}

} // namespace crcsimd
} // namespace sarvik

#endif
