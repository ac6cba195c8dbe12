/*
 * Multiplies in GHASH's field with carry-less multiply instructions and joins that to AES counter
 * mode, eight blocks at a time. Blocks are byte-reversed on loading, multiplied by descending
 * powers of H into an unreduced Wide sum, and reduced once per group; leftover blocks go one by
 * one with H alone. computePowers() has to fill the table before update() or gcmCryptBlocks() gets
 * eight or more blocks, while shorter runs read just the entry for H. The caller's y and counter
 * are read at the start and written back at the end, so consecutive calls continue one message.
 */
#include "sdk/crypto/cipher/ghash.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

// The attribute enables these instructions per function, whatever the flags of the build, so the
// caller's CPU check is what keeps them from running where they would fault.
#define CLMUL_TARGET __attribute__((target("pclmul,ssse3,sse4.1")))
#define GCM_TARGET __attribute__((target("aes,pclmul,ssse3,sse4.1")))

namespace sarvik {
namespace clmul {

namespace {

CLMUL_TARGET inline __m128i loadu(const void *p) {
    return _mm_loadu_si128(static_cast<const __m128i *>(p));
}
CLMUL_TARGET inline void storeu(void *p, __m128i v) {
    _mm_storeu_si128(static_cast<__m128i *>(p), v);
}

CLMUL_TARGET inline __m128i reverseBytes(__m128i v) {
    return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// An unreduced 256-bit sum of products.
struct Wide {
    // The parts weigh 1, x^64 and x^128; mid overlaps the other two and is split between them in
    // reduce().
    __m128i lo, mid, hi;
};

CLMUL_TARGET inline void mulAdd(Wide &w, __m128i a, __m128i b) {
    // The low digit of the selector picks the half of a, the high digit the half of b. Sums stay
    // unreduced because reduction is linear: reducing once at the end gives the same result.
    w.lo = _mm_xor_si128(w.lo, _mm_clmulepi64_si128(a, b, 0x00));
    w.hi = _mm_xor_si128(w.hi, _mm_clmulepi64_si128(a, b, 0x11));
    w.mid = _mm_xor_si128(w.mid, _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x01), _mm_clmulepi64_si128(a, b, 0x10)));
}

CLMUL_TARGET inline Wide mul(__m128i a, __m128i b) {
    Wide w{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    mulAdd(w, a, b);
    return w;
}

// w * x^-128 modulo the POLYVAL polynomial: two folds of the low 64 bits by x^63 + x^62 + x^57.
CLMUL_TARGET inline __m128i reduce(const Wide &w) {
    const __m128i poly = _mm_set_epi64x(static_cast<long long>(0xC200000000000000ull), 1);
    __m128i lo = _mm_xor_si128(w.lo, _mm_slli_si128(w.mid, 8));
    const __m128i hi = _mm_xor_si128(w.hi, _mm_srli_si128(w.mid, 8));
    // Swapping the halves (0x4e) moves the low 64 bits up, and selector 0x10 multiplies those bits
    // by the upper half of poly. Each fold divides by x^64, so two give x^-128.
    lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4e), _mm_clmulepi64_si128(lo, poly, 0x10));
    lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4e), _mm_clmulepi64_si128(lo, poly, 0x10));
    return _mm_xor_si128(lo, hi);
}

// H^k from the table of H^16 .. H^1.
CLMUL_TARGET inline __m128i power(const uint64_t pow[16][2], unsigned k) {
    return loadu(pow[16 - k]);
}

// Hashes 8 reflected blocks into acc: (acc + x0) * H^8 + x1 * H^7 + ... + x7 * H.
CLMUL_TARGET inline __m128i hash8(const uint64_t pow[16][2], __m128i acc, const __m128i x[8]) {
    Wide w = mul(_mm_xor_si128(acc, x[0]), power(pow, 8));
    for (unsigned i = 1; i < 8; ++i)
        mulAdd(w, x[i], power(pow, 8 - i));
    return reduce(w);
}

GCM_TARGET inline __m128i aesKey(const uint8_t *rk, unsigned i) {
    // An aligned load: rk has to lie on a 16-byte boundary and hold rounds + 1 keys.
    return _mm_load_si128(reinterpret_cast<const __m128i *>(rk + 16 * i));
}

GCM_TARGET inline __m128i encryptCounter(const uint8_t *rk, unsigned rounds, __m128i b) {
    b = _mm_xor_si128(b, aesKey(rk, 0));
    for (unsigned r = 1; r < rounds; ++r)
        b = _mm_aesenc_si128(b, aesKey(rk, r));
    return _mm_aesenclast_si128(b, aesKey(rk, rounds));
}

} // namespace

CLMUL_TARGET void computePowers(uint64_t pow[16][2]) {
    // pow[15] has to hold H already; the loop fills pow[14] (H^2) up to pow[0] (H^16).
    const __m128i h = power(pow, 1);
    __m128i p = h;
    for (unsigned k = 2; k <= 16; ++k) {
        p = reduce(mul(p, h));
        storeu(pow[16 - k], p);
    }
}

CLMUL_TARGET void update(const uint64_t pow[16][2], uint8_t y[16], const uint8_t *blocks, size_t n) {
    __m128i acc = reverseBytes(loadu(y));
    for (; n >= 8; n -= 8, blocks += 128) {
        __m128i x[8];
        for (unsigned i = 0; i < 8; ++i)
            x[i] = reverseBytes(loadu(blocks + 16 * i));
        acc = hash8(pow, acc, x);
    }
    const __m128i h = power(pow, 1);
    for (; n > 0; --n, blocks += 16)
        acc = reduce(mul(_mm_xor_si128(acc, reverseBytes(loadu(blocks))), h));
    storeu(y, reverseBytes(acc));
}

// Encryption hashes each group of ciphertext during the next group's AES rounds, so that the
// two independent chains overlap; decryption hashes its input alongside the rounds.
GCM_TARGET void gcmCryptBlocks(const uint8_t *rk, unsigned rounds, const uint64_t pow[16][2], uint8_t counter[16],
                               uint8_t y[16], bool encrypt, const uint8_t *in, uint8_t *out, size_t blocks) {
    __m128i acc = reverseBytes(loadu(y));
    __m128i ctr = reverseBytes(loadu(counter));
    // With the counter reversed, its big-endian last word sits in the lowest 32-bit lane. The
    // lane-wise add wraps there without carrying into the other 96 bits, as inc32 demands.
    const __m128i one = _mm_set_epi32(0, 0, 0, 1);
    __m128i pending[8];
    bool havePending = false;
    for (; blocks >= 8; blocks -= 8, in += 128, out += 128) {
        __m128i b[8];
        const __m128i k0 = aesKey(rk, 0);
        for (unsigned i = 0; i < 8; ++i) {
            b[i] = _mm_xor_si128(reverseBytes(ctr), k0);
            ctr = _mm_add_epi32(ctr, one);
        }
        // Decryption has to read the ciphertext before the stores below, which overwrite it when
        // in and out are the same buffer.
        if (!encrypt) {
            for (unsigned i = 0; i < 8; ++i)
                pending[i] = reverseBytes(loadu(in + 16 * i));
            acc = hash8(pow, acc, pending);
        } else if (havePending) {
            acc = hash8(pow, acc, pending);
        }
        for (unsigned r = 1; r < rounds; ++r) {
            const __m128i k = aesKey(rk, r);
#pragma GCC unroll 8
            for (unsigned i = 0; i < 8; ++i)
                b[i] = _mm_aesenc_si128(b[i], k);
        }
        const __m128i kl = aesKey(rk, rounds);
        for (unsigned i = 0; i < 8; ++i) {
            const __m128i c = _mm_xor_si128(_mm_aesenclast_si128(b[i], kl), loadu(in + 16 * i));
            storeu(out + 16 * i, c);
            if (encrypt) pending[i] = reverseBytes(c);
        }
        havePending = encrypt;
    }
    // With 20 blocks to encrypt, the second pass hashes the first group and this line the second.
    // It has to come before the four single blocks, since GHASH depends on block order.
    if (havePending) acc = hash8(pow, acc, pending);
    const __m128i h = power(pow, 1);
    for (; blocks > 0; --blocks, in += 16, out += 16) {
        // Kept in a register because decryption hashes it after the store to out, which may be the
        // same memory.
        const __m128i data = loadu(in);
        const __m128i c = _mm_xor_si128(encryptCounter(rk, rounds, reverseBytes(ctr)), data);
        ctr = _mm_add_epi32(ctr, one);
        storeu(out, c);
        acc = reduce(mul(_mm_xor_si128(acc, reverseBytes(encrypt ? c : data)), h));
    }
    storeu(counter, reverseBytes(ctr));
    storeu(y, reverseBytes(acc));
}

} // namespace clmul
} // namespace sarvik

#endif
