// Base64 encoding with AVX-512 VBMI: a byte permute spreads each 3-byte group over a 32-bit lane
// (its bytes in the order 1 0 2 1), a multishift picks the four 6-bit fields out of each lane, and
// a second byte permute looks them up in the 64-character alphabet.
#include "sdk/codecs/base64.h"

#if defined(__x86_64__) || defined(__i386__)

// GCC 12's AVX-512 headers initialise "undefined" vectors from themselves (GCC PR 105593).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

namespace sarvik {
namespace base64simd {

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void encodeVbmi(const uint8_t *p, uint64_t blocks,
                                                                       const char *alphabet, char *out) {
    const __m512i spread = _mm512_setr_epi32(0x01020001, 0x04050304, 0x07080607, 0x0a0b090a, 0x0d0e0c0d, 0x10110f10,
                                             0x13141213, 0x16171516, 0x191a1819, 0x1c1d1b1c, 0x1f201e1f, 0x22232122,
                                             0x25262425, 0x28292728, 0x2b2c2a2b, 0x2e2f2d2e);
    const __m512i fields = _mm512_set1_epi64(0x3036242a1016040a);
    const __m512i table = _mm512_loadu_si512(alphabet);
    const __mmask64 group48 = 0x0000FFFFFFFFFFFFull; // no read past the 48 bytes of the block
    for (; blocks; --blocks, p += 48, out += 64) {
        const __m512i in = _mm512_permutexvar_epi8(spread, _mm512_maskz_loadu_epi8(group48, p));
        const __m512i indices = _mm512_multishift_epi64_epi8(fields, in);
        _mm512_storeu_si512(out, _mm512_permutexvar_epi8(indices, table));
    }
}

} // namespace base64simd
} // namespace sarvik

#endif
