// SHA-1 compression with the x86 SHA extensions. Only called when cpuid reported them.
#include "sdk/crypto/sha1.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

// Lets this one function use these instructions without building the whole program for them, which
// is why the caller has to test the processor first.
#define SHANI_TARGET __attribute__((target("sha,sse4.1,ssse3")))

namespace sarvik {

// Four rounds: e carries the next E plus the schedule words; the function selector changes every 20 rounds.
#define SHA1NI_ROUNDS(f, wcur)                                                                                         \
    e = _mm_sha1nexte_epu32(prev, wcur);                                                                               \
    prev = abcd;                                                                                                       \
    abcd = _mm_sha1rnds4_epu32(abcd, e, f);
// Schedule: w0 (W[t-16..t-13]) becomes W[t..t+3].
#define SHA1NI_SCHEDULE(w0, w1, w2, w3) w0 = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(w0, w1), w2), w3);

// Keeps A to D in one register and E in another across all blocks, converting from and to the
// order of state only on entry and exit. Every four rounds take one register of schedule words.
SHANI_TARGET void _svSha1::compressBlocksShaNi(uint32_t *state, const uint8_t *p, size_t count) {
    // Reverses all 16 bytes of a register. This turns big-endian words into native ones and also
    // puts the first word in the highest lane, where the SHA-1 instructions expect it.
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    // Shuffle 0x1b reverses the four words, so state[0] (A) sits in the highest lane.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0x1b);
    // E belongs in the highest lane. The lower lanes must be zero, because the first message words
    // are added to this register.
    __m128i e0 = _mm_set_epi32(int(state[4]), 0, 0, 0);

    for (; count; --count, p += 64) {
        const __m128i abcdSave = abcd;
        const __m128i eSave = e0;
        __m128i w0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), byteSwap);
        __m128i w1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16)), byteSwap);
        __m128i w2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32)), byteSwap);
        __m128i w3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48)), byteSwap);

        // The first group adds E unchanged. Later groups derive E from the A of four rounds
        // before, rotated by 30, which sha1nexte does from prev.
        __m128i e = _mm_add_epi32(e0, w0);
        __m128i prev = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e, 0);
        // The four registers form a rolling window of 16 words. Each is overwritten only after its
        // rounds have used it: w0 served rounds 0-3 and now becomes the words for 16-19. The last
        // three groups need no schedule step because words up to 79 exist by then.
        SHA1NI_SCHEDULE(w0, w1, w2, w3)
        SHA1NI_ROUNDS(0, w1)
        SHA1NI_SCHEDULE(w1, w2, w3, w0)
        SHA1NI_ROUNDS(0, w2)
        SHA1NI_SCHEDULE(w2, w3, w0, w1)
        SHA1NI_ROUNDS(0, w3)
        SHA1NI_SCHEDULE(w3, w0, w1, w2)
        SHA1NI_ROUNDS(0, w0) // rounds 16-19
        SHA1NI_SCHEDULE(w0, w1, w2, w3)
        SHA1NI_ROUNDS(1, w1)
        SHA1NI_SCHEDULE(w1, w2, w3, w0)
        SHA1NI_ROUNDS(1, w2)
        SHA1NI_SCHEDULE(w2, w3, w0, w1)
        SHA1NI_ROUNDS(1, w3)
        SHA1NI_SCHEDULE(w3, w0, w1, w2)
        SHA1NI_ROUNDS(1, w0)
        SHA1NI_SCHEDULE(w0, w1, w2, w3)
        SHA1NI_ROUNDS(1, w1) // rounds 36-39
        SHA1NI_SCHEDULE(w1, w2, w3, w0)
        SHA1NI_ROUNDS(2, w2)
        SHA1NI_SCHEDULE(w2, w3, w0, w1)
        SHA1NI_ROUNDS(2, w3)
        SHA1NI_SCHEDULE(w3, w0, w1, w2)
        SHA1NI_ROUNDS(2, w0)
        SHA1NI_SCHEDULE(w0, w1, w2, w3)
        SHA1NI_ROUNDS(2, w1)
        SHA1NI_SCHEDULE(w1, w2, w3, w0)
        SHA1NI_ROUNDS(2, w2) // rounds 56-59
        SHA1NI_SCHEDULE(w2, w3, w0, w1)
        SHA1NI_ROUNDS(3, w3)
        SHA1NI_SCHEDULE(w3, w0, w1, w2)
        SHA1NI_ROUNDS(3, w0)
        SHA1NI_ROUNDS(3, w1)
        SHA1NI_ROUNDS(3, w2)
        SHA1NI_ROUNDS(3, w3) // rounds 76-79

        e0 = _mm_sha1nexte_epu32(prev, eSave);
        // Adds the state from before the block. The sha1nexte step above has done the same for E,
        // with prev still holding the value from before the last four rounds.
        abcd = _mm_add_epi32(abcd, abcdSave);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_shuffle_epi32(abcd, 0x1b));
    state[4] = uint32_t(_mm_extract_epi32(e0, 3));
}

} // namespace sarvik

#else

namespace sarvik {
// On other processors the function still exists, so compressBlocks links unchanged, and it gives
// the same result through the portable code.
void _svSha1::compressBlocksShaNi(uint32_t *state, const uint8_t *p, size_t count) {
    compressBlocksPortable(state, p, count);
}
} // namespace sarvik

#endif
