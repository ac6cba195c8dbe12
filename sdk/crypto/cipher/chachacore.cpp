/*
 * Produces ChaCha20 keystream and XORs it over whole 64-byte blocks. The bulk routine gives a
 * vector kernel as many blocks as it takes and finishes the rest with the scalar block function.
 * Both move the counter in the caller's state past the blocks done, so consecutive calls continue
 * one stream.
 */
#include "sdk/crypto/cipher/chachacore.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/byteorder.h"
#include "sdk/core/cpufeatures.h"

namespace sarvik {

namespace {

inline void quarterRound(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d) {
    a += b;
    d = byteorder::rotl32(d ^ a, 16);
    c += d;
    b = byteorder::rotl32(b ^ c, 12);
    a += b;
    d = byteorder::rotl32(d ^ a, 8);
    c += d;
    b = byteorder::rotl32(b ^ c, 7);
}

inline void advanceCounter(uint32_t state[16], uint64_t blocks) {
    // Words 12 and 13 count as one 64-bit number: 0xFFFFFFFF in word 12 plus 1 leaves 0 there and
    // raises word 13.
    const uint64_t c = ((static_cast<uint64_t>(state[13]) << 32) | state[12]) + blocks;
    state[12] = static_cast<uint32_t>(c);
    state[13] = static_cast<uint32_t>(c >> 32);
}

} // namespace

void chachaBlock(const uint32_t state[16], uint8_t out[64]) {
    uint32_t x[16];
    for (unsigned i = 0; i < 16; ++i)
        x[i] = state[i];
    for (unsigned i = 0; i < 10; ++i) {
        // Four column rounds, then four diagonal ones; ten passes make the 20 rounds.
        quarterRound(x[0], x[4], x[8], x[12]);
        quarterRound(x[1], x[5], x[9], x[13]);
        quarterRound(x[2], x[6], x[10], x[14]);
        quarterRound(x[3], x[7], x[11], x[15]);
        quarterRound(x[0], x[5], x[10], x[15]);
        quarterRound(x[1], x[6], x[11], x[12]);
        quarterRound(x[2], x[7], x[8], x[13]);
        quarterRound(x[3], x[4], x[9], x[14]);
    }
    for (unsigned i = 0; i < 16; ++i) {
        // Without adding the input back, the rounds could be run backwards from the output to the
        // key.
        const uint32_t v = x[i] + state[i];
        out[4 * i] = static_cast<uint8_t>(v);
        out[4 * i + 1] = static_cast<uint8_t>(v >> 8);
        out[4 * i + 2] = static_cast<uint8_t>(v >> 16);
        out[4 * i + 3] = static_cast<uint8_t>(v >> 24);
    }
    secureWipe(x, sizeof(x));
}

void chachaXorBlocks(uint32_t state[16], const uint8_t *in, uint8_t *out, size_t blocks) {
    size_t done = 0;
    // Of 35 blocks, AVX-512 does 32 and the loop below 3.
    if (cpuHas(CPU_AVX512))
        done = chachasimd::xorBlocksAvx512(state, in, out, blocks);
    else if (cpuHas(CPU_AVX2))
        done = chachasimd::xorBlocksAvx2(state, in, out, blocks);
    uint8_t ks[64];
    for (; done < blocks; ++done) {
        chachaBlock(state, ks);
        for (unsigned i = 0; i < 64; ++i)
            out[64 * done + i] = in[64 * done + i] ^ ks[i];
        advanceCounter(state, 1);
    }
    secureWipe(ks, sizeof(ks));
}

} // namespace sarvik
