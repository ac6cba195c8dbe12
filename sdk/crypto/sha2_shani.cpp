// SHA-256 compression with the x86 SHA extensions. Only called when cpuid reported them.
#include "sdk/crypto/sha2.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// The attribute turns these instruction sets on for one function instead of the whole file: SSSE3
// gives the byte shuffle and alignr, SSE4.1 the 16-bit blend.
#define SHANI_TARGET __attribute__((target("sha,sse4.1,ssse3")))

namespace sarvik {

extern const uint32_t kSha256K[64];

// Four rounds: the state is held as ABEF and CDGH; each sha256rnds2 does two rounds with the low two words.
#define SHA256NI_ROUNDS(g, wcur)                                                                                       \
    {                                                                                                                  \
        __m128i m = _mm_add_epi32(wcur, _mm_loadu_si128(reinterpret_cast<const __m128i *>(kSha256K + 4 * (g))));       \
        cdgh = _mm_sha256rnds2_epu32(cdgh, abef, m);                                                                   \
        abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(m, 0x0e));                                          \
    }
// Schedule: w0 (W[t-16..t-13]) becomes W[t..t+3].
#define SHA256NI_SCHEDULE(w0, w1, w2, w3)                                                                              \
    w0 = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4)), w3);

// The state is rearranged once before the loop and put back once after it, so a count of 0 writes
// it back unchanged. All loads are unaligned ones; p must supply 64 * count bytes.
SHANI_TARGET void _svSha2::compress256ShaNi(uint32_t *state, const uint8_t *p, size_t count) {
    // Reverses the bytes within each 32-bit word, as the message is big-endian: bytes 61 62 63 80
    // become the word 0x61626380.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    const __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state));
    const __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4));
    // Listed from the high lane down, cdab and efgh are shuffled so that alignr joins "ab" with
    // "ef" and the blend joins "cd" with "gh", the order sha256rnds2 expects.
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);

    for (; count; --count, p += 64) {
        const __m128i abefSave = abef;
        const __m128i cdghSave = cdgh;
        __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), byteSwap);
        __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16)), byteSwap);
        __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32)), byteSwap);
        __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48)), byteSwap);

        // Rounds 0 to 15 use the message words directly; group g covers rounds 4g to 4g + 3.
        SHA256NI_ROUNDS(0, w0)
        SHA256NI_ROUNDS(1, w1)
        SHA256NI_ROUNDS(2, w2)
        SHA256NI_ROUNDS(3, w3)
        for (int g = 4; g < 16; g += 4) {
            // With g = 4, w0 goes from W[0..3] to W[16..19]. After four such steps w0 to w3 are in
            // order again, so the next pass can use the same argument pattern.
            SHA256NI_SCHEDULE(w0, w1, w2, w3)
            SHA256NI_ROUNDS(g, w0)
            SHA256NI_SCHEDULE(w1, w2, w3, w0)
            SHA256NI_ROUNDS(g + 1, w1)
            SHA256NI_SCHEDULE(w2, w3, w0, w1)
            SHA256NI_ROUNDS(g + 2, w2)
            SHA256NI_SCHEDULE(w3, w0, w1, w2)
            SHA256NI_ROUNDS(g + 3, w3)
        }
        // The block's input state is added back to its result, which chains one block to the next.
        abef = _mm_add_epi32(abef, abefSave);
        cdgh = _mm_add_epi32(cdgh, cdghSave);
    }
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
    // Undoes the entry shuffle: the low halves of feba and dchg give a, b, c, d, and their high
    // halves e, f, g, h.
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_blend_epi16(feba, dchg, 0xf0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

} // namespace sarvik

#else

namespace sarvik {
// On other processors the same entry point exists and gives the portable result.
void _svSha2::compress256ShaNi(uint32_t *state, const uint8_t *p, size_t count) {
    compress256Portable(state, p, count);
}
} // namespace sarvik

#endif
