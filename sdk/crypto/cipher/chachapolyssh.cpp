/*
 * Opens one SSH ChaCha20-Poly1305 packet: keystream block 0 keys the tag check, and only a
 * matching tag leads to decryption from block 1. One state array serves both steps, and it is
 * wiped with the last keystream block on success and failure alike.
 */
#include "sdk/crypto/cipher/chachapolyssh.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/byteorder.h"
#include "sdk/core/databuffer.h"
#include "sdk/crypto/cipher/chachacore.h"
#include "sdk/crypto/cipher/poly1305.h"

namespace sarvik {

namespace {

// The original ChaCha20 layout: constant, key, 64-bit block counter, 64-bit nonce.
void initState(uint32_t state[16], const uint8_t key[32], uint64_t seqNr) {
    static const uint8_t kSigma[] = "expand 32-byte k";
    uint8_t nonce[8];
    // Stored big-endian but loaded little-endian below: sequence number 1 gives state[14] = 0 and
    // state[15] = 0x01000000.
    byteorder::store64be(nonce, seqNr);
    for (unsigned i = 0; i < 4; ++i)
        state[i] = byteorder::load32le(kSigma + 4 * i);
    for (unsigned i = 0; i < 8; ++i)
        state[4 + i] = byteorder::load32le(key + 4 * i);
    state[12] = 0;
    state[13] = 0;
    state[14] = byteorder::load32le(nonce);
    state[15] = byteorder::load32le(nonce + 4);
}

} // namespace

bool sshChachaPolyOpen(const uint8_t key[32], uint64_t seqNr, const uint8_t *aad, uint32_t aadLen, const uint8_t *in,
                       uint32_t len, const uint8_t tag[16], DataBuffer &out) {
    uint32_t state[16];
    initState(state, key, seqNr);
    uint8_t block[64];
    chachaBlock(state, block);
    _svPoly1305 poly;
    poly.init(block);
    uint8_t expected[16];
    const bool tagOk = poly.update(aad, aadLen) && poly.update(in, len) && poly.finalize(expected) &&
                       constantTimeEquals(expected, tag, 16);
    // Output space is not even requested until the tag matches, so unauthenticated plaintext is
    // never produced.
    uint8_t *dst = tagOk ? out.getAppendPtr(len) : nullptr;
    if (dst) {
        state[12] = 1;
        const uint32_t whole = len - len % 64;
        chachaXorBlocks(state, in, dst, whole / 64);
        // The bulk call left the counter on the next block: for 100 bytes it did block 1, and
        // block 2 covers the last 36.
        chachaBlock(state, block);
        for (uint32_t i = whole; i < len; ++i)
            dst[i] = in[i] ^ block[i - whole];
        out.addToSize(len);
    }
    secureWipe(block, sizeof(block));
    secureWipe(state, sizeof(state));
    return dst != nullptr;
}

} // namespace sarvik
