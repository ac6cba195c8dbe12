#include "sdk/crypto/cipher/ghash.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/byteorder.h"
#include "sdk/core/cpufeatures.h"
#include "sdk/crypto/cipher/aescore.h"

#include <cstring>

namespace sarvik {

namespace {

inline uint64_t reverseBits(uint64_t x) {
    x = ((x >> 1) & 0x5555555555555555ull) | ((x & 0x5555555555555555ull) << 1);
    x = ((x >> 2) & 0x3333333333333333ull) | ((x & 0x3333333333333333ull) << 2);
    x = ((x >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((x & 0x0F0F0F0F0F0F0F0Full) << 4);
    return __builtin_bswap64(x);
}

// The low 64 bits of the carry-less product, with integer multiplications on operands whose
// set bits are four apart, so that the sums of the partial products cannot carry into each
// other (constant time where integer multiplication is).
inline uint64_t clmulLow(uint64_t x, uint64_t y) {
    const uint64_t m0 = 0x1111111111111111ull, m1 = m0 << 1, m2 = m0 << 2, m3 = m0 << 3;
    const uint64_t x0 = x & m0, x1 = x & m1, x2 = x & m2, x3 = x & m3;
    const uint64_t y0 = y & m0, y1 = y & m1, y2 = y & m2, y3 = y & m3;
    const uint64_t z0 = (x0 * y0) ^ (x1 * y3) ^ (x2 * y2) ^ (x3 * y1);
    const uint64_t z1 = (x0 * y1) ^ (x1 * y0) ^ (x2 * y3) ^ (x3 * y2);
    const uint64_t z2 = (x0 * y2) ^ (x1 * y1) ^ (x2 * y0) ^ (x3 * y3);
    const uint64_t z3 = (x0 * y3) ^ (x1 * y2) ^ (x2 * y1) ^ (x3 * y0);
    return (z0 & m0) | (z1 & m1) | (z2 & m2) | (z3 & m3);
}

// The 128-bit carry-less product; its high half is the low half of the bit-reversed product.
inline void clmul64(uint64_t x, uint64_t y, uint64_t &lo, uint64_t &hi) {
    lo = clmulLow(x, y);
    hi = reverseBits(clmulLow(reverseBits(x), reverseBits(y))) >> 1;
}

// POLYVAL's dot(a, b) = a * b * x^-128 modulo x^128 + x^127 + x^126 + x^121 + 1.
void dot(const uint64_t a[2], const uint64_t b[2], uint64_t r[2]) {
    uint64_t p0l, p0h, p1l, p1h, pml, pmh;
    clmul64(a[0], b[0], p0l, p0h);
    clmul64(a[1], b[1], p1l, p1h);
    clmul64(a[0] ^ a[1], b[0] ^ b[1], pml, pmh);
    pml ^= p0l ^ p1l;
    pmh ^= p0h ^ p1h;
    uint64_t lo = p0l, hi = p0h ^ pml;
    const uint64_t t2 = p1l ^ pmh, t3 = p1h;
    // Two Montgomery-style folds of 64 bits: A0 * x^-64 = A0 * (x^64 + x^63 + x^62 + x^57).
    for (int i = 0; i < 2; ++i) {
        const uint64_t a0 = lo, a1 = hi;
        lo = a1 ^ (a0 << 63) ^ (a0 << 62) ^ (a0 << 57);
        hi = a0 ^ (a0 >> 1) ^ (a0 >> 2) ^ (a0 >> 7);
    }
    r[0] = lo ^ t2;
    r[1] = hi ^ t3;
}

} // namespace

GhashKey::~GhashKey() {
    secureWipe(m_pow, sizeof(m_pow));
}

void GhashKey::setKey(const uint8_t h[16]) {
    // The reflected H, multiplied by x.
    uint64_t lo = byteorder::load64be(h + 8), hi = byteorder::load64be(h);
    const uint64_t carry = 0 - (hi >> 63);
    hi = (hi << 1) | (lo >> 63);
    lo <<= 1;
    lo ^= carry & 1;
    hi ^= carry & 0xC200000000000000ull;
    // A new message under the same key (the next TLS record) keeps the powers already made.
    const bool hw = cpuHas(CPU_PCLMUL);
    const bool same = ((m_pow[kPowers - 1][0] ^ lo) | (m_pow[kPowers - 1][1] ^ hi)) == 0 && hw == m_hw;
    m_pow[kPowers - 1][0] = lo;
    m_pow[kPowers - 1][1] = hi;
    m_hw = hw;
    m_havePowers = m_havePowers && same;
}

const uint64_t (*GhashKey::powerTable())[2] {
    if (!m_havePowers) {
        clmul::computePowers(m_pow);
        m_havePowers = true;
    }
    return m_pow;
}

void GhashKey::update(uint8_t y[16], const uint8_t *blocks, size_t n) {
    if (n == 0) return;
    if (m_hw) {
        clmul::update(n >= 8 ? powerTable() : m_pow, y, blocks, n);
        return;
    }
    uint64_t v[2] = {byteorder::load64be(y + 8), byteorder::load64be(y)};
    for (size_t i = 0; i < n; ++i, blocks += 16) {
        v[0] ^= byteorder::load64be(blocks + 8);
        v[1] ^= byteorder::load64be(blocks);
        dot(v, m_pow[kPowers - 1], v);
    }
    byteorder::store64be(y + 8, v[0]);
    byteorder::store64be(y, v[1]);
}

void gcmCryptBlocks(const AesCore &aes, GhashKey &gh, uint8_t counter[16], uint8_t y[16], bool encrypt,
                    const uint8_t *in, uint8_t *out, size_t blocks) {
    if (blocks == 0) return;
    if (aes.accelerated() && gh.accelerated()) {
        const uint64_t(*pow)[2] = gh.powerTable();
        size_t done = 0;
        if (cpuHas(CPU_VAES))
            done = clmul::gcmCryptBlocksVaes(aes.roundKeys(), aes.rounds(), pow, counter, y, encrypt, in, out, blocks);
        clmul::gcmCryptBlocks(aes.roundKeys(), aes.rounds(), pow, counter, y, encrypt, in + 16 * done, out + 16 * done,
                              blocks - done);
        return;
    }
    // In pieces, so that the ciphertext is hashed while it is still in the cache.
    const size_t piece = 64;
    for (size_t done = 0; done < blocks; done += piece) {
        const size_t n = blocks - done < piece ? blocks - done : piece;
        const uint8_t *src = in + 16 * done;
        uint8_t *dst = out + 16 * done;
        if (!encrypt) gh.update(y, src, n);
        aes.ctrXor(counter, true, src, dst, n);
        if (encrypt) gh.update(y, dst, n);
    }
}

void gcmGfMul(const uint8_t x[16], const uint8_t y[16], uint8_t out[16]) {
    uint8_t z[16] = {}, v[16];
    std::memcpy(v, y, 16);
    for (unsigned i = 0; i < 128; ++i) {
        if ((x[i / 8] >> (7 - i % 8)) & 1)
            for (unsigned j = 0; j < 16; ++j)
                z[j] ^= v[j];
        const bool lsb = v[15] & 1;
        for (int j = 15; j > 0; --j)
            v[j] = static_cast<uint8_t>((v[j] >> 1) | (v[j - 1] << 7));
        v[0] >>= 1;
        if (lsb) v[0] ^= 0xE1;
    }
    std::memcpy(out, z, 16);
}

} // namespace sarvik
