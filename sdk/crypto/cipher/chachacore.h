// The ChaCha20 block function (RFC 8439 section 2.3) and bulk keystream XOR. The state is the
// sixteen 32-bit words; words 12 and 13 form the block counter, which advances by one per block
// with the carry from word 12 into word 13 (callers with a 96-bit nonce keep it from wrapping).
#pragma once

#include <cstddef>
#include <cstdint>

namespace sarvik {

// 64 keystream bytes for the state (20 rounds and the feed-forward); the state is not changed.
void chachaBlock(const uint32_t state[16], uint8_t out[64]);

// XORs the keystream of `blocks` consecutive blocks into in -> out and advances the counter.
// In and out may be the same buffer. Uses AVX2 or AVX-512 when the CPU has them.
void chachaXorBlocks(uint32_t state[16], const uint8_t *in, uint8_t *out, size_t blocks);

namespace chachasimd {
// Whole groups only: 8 blocks per step (AVX2) or 16 (AVX-512); return the blocks done.
size_t xorBlocksAvx2(uint32_t state[16], const uint8_t *in, uint8_t *out, size_t blocks);
size_t xorBlocksAvx512(uint32_t state[16], const uint8_t *in, uint8_t *out, size_t blocks);
// The AVX2 kernel with Poly1305 over the same bytes (`out` when encrypting, `in` when decrypting)
// interleaved with its rounds: h in 44-bit limbs and rPowers r^1..r^8 in 26-bit limbs, as
// poly1305simd::blocksAvx2 takes them. Whole groups of 8 blocks; returns the blocks done.
size_t xorBlocksPolyAvx2(uint32_t state[16], uint64_t h[3], const uint32_t rPowers[8][5], const uint8_t *in,
                         uint8_t *out, size_t blocks, bool encrypt);
} // namespace chachasimd

} // namespace sarvik
