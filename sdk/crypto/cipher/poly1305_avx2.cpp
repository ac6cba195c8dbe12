/*
 * Drives the eight-lane accumulator in 128-byte steps and flags the last, where each lane takes
 * its own power before the sum.
 */
#include "sdk/crypto/cipher/poly1305_avx2.h"

#if defined(__x86_64__) || defined(__i386__)

namespace sarvik {
namespace poly1305simd {

SARVIK_POLY_AVX2 void blocksAvx2(uint64_t hs[3], const uint32_t rPowers[8][5], const uint8_t *m, size_t blocks) {
    Avx2Lanes lanes(hs, rPowers);
    for (; blocks >= 8; blocks -= 8, m += 128)
        lanes.step(m, blocks == 8);
    lanes.finish(hs);
}

} // namespace poly1305simd
} // namespace sarvik

#endif
