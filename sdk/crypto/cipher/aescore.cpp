/*
 * Expands an AES key and runs plain, CBC and CTR processing over whole blocks, on AES-NI or on
 * bitsliced software. setKey must come first: it fixes the path in m_hw and fills the round keys
 * which the const methods then only read. On the software path slicedLoad turns up to four blocks
 * into eight bit planes, the rounds work on those, and slicedStore turns them back. Chain and
 * counter live in the caller's buffer, so a message can be split over several calls.
 */
#include "sdk/crypto/cipher/aescore.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/byteorder.h"
#include "sdk/core/cpufeatures.h"
#include "sdk/crypto/cipher/aesni.h"

#include <cstring>

namespace sarvik {

namespace {

// Bitsliced AES for up to four blocks at once. Plane b (0..7) of the state holds bit b of every
// state byte; within a plane, block k owns bits 16k..16k+15 and the byte at row r, column c
// sits at bit 16k + 4r + c, so ShiftRows rotates 4-bit groups and the rows of a column are
// 4 bits apart. Only logic operations and fixed shifts touch the data.

// Transposes the 8x8 bit matrix whose rows are the bytes of x (bit 8i+j <-> bit 8j+i).
inline uint64_t transpose8(uint64_t x) {
    // Swaps across the diagonal in three passes: single bits 7 apart (bit 1 with 8), 2x2 squares
    // 14 apart (bit 2 with 16), 4x4 squares 28 apart (bit 4 with 32). It is its own inverse, so
    // slicedStore uses it too.
    uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
    x ^= t ^ (t << 28);
    return x;
}

// The planes are zeroed because blocks are ORed in; lanes of absent blocks stay zero and
// slicedStore never writes them out.
void slicedLoad(uint64_t q[8], const uint8_t *in, size_t blocks) {
    std::memset(q, 0, 8 * sizeof(uint64_t));
    for (size_t k = 0; k < blocks; ++k) {
        const uint8_t *b = in + 16 * k;
        uint64_t lo = 0, hi = 0;
        // AES bytes run down the columns, so row r, column c is b[4c + r]. For j = 6 (column 2),
        // lo takes b[9] from row 1 and hi takes b[11] from row 3; they land at bits 6 and 14 of
        // the lane.
        for (unsigned j = 0; j < 8; ++j) {
            lo |= static_cast<uint64_t>(b[4 * (j % 4) + j / 4]) << (8 * j);
            hi |= static_cast<uint64_t>(b[4 * (j % 4) + 2 + j / 4]) << (8 * j);
        }
        lo = transpose8(lo);
        hi = transpose8(hi);
        for (unsigned p = 0; p < 8; ++p)
            q[p] |= (((lo >> (8 * p)) & 0xff) | (((hi >> (8 * p)) & 0xff) << 8)) << (16 * k);
    }
}

void slicedStore(const uint64_t q[8], uint8_t *out, size_t blocks) {
    for (size_t k = 0; k < blocks; ++k) {
        uint64_t lo = 0, hi = 0;
        for (unsigned p = 0; p < 8; ++p) {
            const uint64_t lane = q[p] >> (16 * k);
            lo |= (lane & 0xff) << (8 * p);
            hi |= ((lane >> 8) & 0xff) << (8 * p);
        }
        lo = transpose8(lo);
        hi = transpose8(hi);
        uint8_t *b = out + 16 * k;
        for (unsigned j = 0; j < 8; ++j) {
            b[4 * (j % 4) + j / 4] = static_cast<uint8_t>(lo >> (8 * j));
            b[4 * (j % 4) + 2 + j / 4] = static_cast<uint8_t>(hi >> (8 * j));
        }
    }
}

// The S-box as the Boyar-Peralta circuit (inversion in GF(2^8) and the affine map).
void slicedSbox(uint64_t q[8]) {
    // The circuit numbers bits from the top: x0 and s0 are bit 7, x7 and s7 are bit 0.
    const uint64_t x0 = q[7], x1 = q[6], x2 = q[5], x3 = q[4], x4 = q[3], x5 = q[2], x6 = q[1], x7 = q[0];

    const uint64_t y14 = x3 ^ x5, y13 = x0 ^ x6, y9 = x0 ^ x3, y8 = x0 ^ x5;
    const uint64_t t0 = x1 ^ x2, y1 = t0 ^ x7, y4 = y1 ^ x3, y12 = y13 ^ y14;
    const uint64_t y2 = y1 ^ x0, y5 = y1 ^ x6, y3 = y5 ^ y8, t1 = x4 ^ y12;
    const uint64_t y15 = t1 ^ x5, y20 = t1 ^ x1, y6 = y15 ^ x7, y10 = y15 ^ t0;
    const uint64_t y11 = y20 ^ y9, y7 = x7 ^ y11, y17 = y10 ^ y11, y19 = y10 ^ y8;
    const uint64_t y16 = t0 ^ y11, y21 = y13 ^ y16, y18 = x0 ^ y16;

    // Nine ANDs reduce the inversion in GF(2^8) to one of a four-bit value, held in t21 to t24.
    const uint64_t t2 = y12 & y15, t3 = y3 & y6, t4 = t3 ^ t2, t5 = y4 & x7;
    const uint64_t t6 = t5 ^ t2, t7 = y13 & y16, t8 = y5 & y1, t9 = t8 ^ t7;
    const uint64_t t10 = y2 & y7, t11 = t10 ^ t7, t12 = y9 & y11, t13 = y14 & y17;
    const uint64_t t14 = t13 ^ t12, t15 = y8 & y10, t16 = t15 ^ t12, t17 = t4 ^ t14;
    const uint64_t t18 = t6 ^ t16, t19 = t9 ^ t14, t20 = t11 ^ t16, t21 = t17 ^ y20;
    const uint64_t t22 = t18 ^ y19, t23 = t19 ^ y21, t24 = t20 ^ y18;

    // Inverts that four-bit value; the result is t29, t33, t37 and t40.
    const uint64_t t25 = t21 ^ t22, t26 = t21 & t23, t27 = t24 ^ t26, t28 = t25 & t27;
    const uint64_t t29 = t28 ^ t22, t30 = t23 ^ t24, t31 = t22 ^ t26, t32 = t31 & t30;
    const uint64_t t33 = t32 ^ t24, t34 = t23 ^ t33, t35 = t27 ^ t33, t36 = t24 & t35;
    const uint64_t t37 = t36 ^ t34, t38 = t27 ^ t36, t39 = t29 & t38, t40 = t25 ^ t39;

    // Eighteen ANDs multiply the small inverse back into the input combinations.
    const uint64_t t41 = t40 ^ t37, t42 = t29 ^ t33, t43 = t29 ^ t40, t44 = t33 ^ t37;
    const uint64_t t45 = t42 ^ t41;
    const uint64_t z0 = t44 & y15, z1 = t37 & y6, z2 = t33 & x7, z3 = t43 & y16;
    const uint64_t z4 = t40 & y1, z5 = t29 & y7, z6 = t42 & y11, z7 = t45 & y17;
    const uint64_t z8 = t41 & y10, z9 = t44 & y12, z10 = t37 & y3, z11 = t33 & y4;
    const uint64_t z12 = t43 & y13, z13 = t40 & y5, z14 = t29 & y2, z15 = t42 & y9;
    const uint64_t z16 = t45 & y14, z17 = t41 & y8;

    // The linear output layer includes the affine map. The complements in s1, s2, s6 and s7 add
    // its constant 0x63 (bits 6, 5, 1 and 0): for input 0 every AND gives 0 and only they remain,
    // so S(0) = 0x63.
    const uint64_t t46 = z15 ^ z16, t47 = z10 ^ z11, t48 = z5 ^ z13, t49 = z9 ^ z10;
    const uint64_t t50 = z2 ^ z12, t51 = z2 ^ z5, t52 = z7 ^ z8, t53 = z0 ^ z3;
    const uint64_t t54 = z6 ^ z7, t55 = z16 ^ z17, t56 = z12 ^ t48, t57 = t50 ^ t53;
    const uint64_t t58 = z4 ^ t46, t59 = z3 ^ t54, t60 = t46 ^ t57, t61 = z14 ^ t57;
    const uint64_t t62 = t52 ^ t58, t63 = t49 ^ t58, t64 = z4 ^ t59, t65 = t61 ^ t62;
    const uint64_t t66 = z1 ^ t63;
    const uint64_t s0 = t59 ^ t63, s6 = t56 ^ ~t62, s7 = t48 ^ ~t60, t67 = t64 ^ t65;
    const uint64_t s3 = t53 ^ t66, s4 = t51 ^ t66, s5 = t47 ^ t65, s1 = t64 ^ ~s3;
    const uint64_t s2 = t55 ^ ~t67;

    q[7] = s0;
    q[6] = s1;
    q[5] = s2;
    q[4] = s3;
    q[3] = s4;
    q[2] = s5;
    q[1] = s6;
    q[0] = s7;
}

// The inverse affine map with its constant 0x05: maps S(x) back to the inverse of x, and y to
// the input whose inverse InvS(y) is; so InvS = G o S o G.
void slicedInverseAffine(uint64_t q[8]) {
    // Each output plane reads three input planes, so q must stay unchanged until all eight are
    // done.
    uint64_t r[8];
    for (unsigned i = 0; i < 8; ++i)
        r[i] = q[(i + 2) % 8] ^ q[(i + 5) % 8] ^ q[(i + 7) % 8];
    // Flipping planes 0 and 2 adds 0x05. For 0x63, bit 0 is bit 2 ^ bit 5 ^ bit 7 = 0 ^ 1 ^ 0 = 1,
    // flipped to 0, which agrees with S(0) = 0x63.
    r[0] = ~r[0];
    r[2] = ~r[2];
    std::memcpy(q, r, sizeof(r));
}

void slicedInvSbox(uint64_t q[8]) {
    slicedInverseAffine(q);
    slicedSbox(q);
    slicedInverseAffine(q);
}

// Bit 4r + c comes from bit 4r + (c + r) % 4. In row 1, bits 4 to 6 come from one place up
// (0x0070) and bit 7 wraps round to bit 4 (0x0080). The masks repeat every 16 bits, which keeps
// the blocks apart.
inline uint64_t shiftRowsPlane(uint64_t x) {
    return (x & 0x000F000F000F000Full) | ((x >> 1) & 0x0070007000700070ull) | ((x << 3) & 0x0080008000800080ull) |
           ((x >> 2) & 0x0300030003000300ull) | ((x << 2) & 0x0C000C000C000C00ull) |
           ((x >> 3) & 0x1000100010001000ull) | ((x << 1) & 0xE000E000E000E000ull);
}

inline uint64_t invShiftRowsPlane(uint64_t x) {
    return (x & 0x000F000F000F000Full) | ((x << 1) & 0x00E000E000E000E0ull) | ((x >> 3) & 0x0010001000100010ull) |
           ((x >> 2) & 0x0300030003000300ull) | ((x << 2) & 0x0C000C000C000C00ull) |
           ((x << 3) & 0x8000800080008000ull) | ((x >> 1) & 0x7000700070007000ull);
}

// Moves every row up by one within its 16-bit block: row r receives row r+1 (mod 4).
inline uint64_t nextRow(uint64_t x) {
    // The masks drop bits shifted in from the neighbouring block; row 3 gets row 0 of its own
    // block.
    return ((x >> 4) & 0x0FFF0FFF0FFF0FFFull) | ((x << 12) & 0xF000F000F000F000ull);
}
inline uint64_t rowPlus2(uint64_t x) {
    return ((x >> 8) & 0x00FF00FF00FF00FFull) | ((x << 8) & 0xFF00FF00FF00FF00ull);
}

// Multiplication by x in GF(2^8) on bit planes (reduction by 0x1B).
inline void xtimePlanes(const uint64_t a[8], uint64_t r[8]) {
    // Plane 7 is the bit shifted out of each byte, and 0x1B has bits 0, 1, 3 and 4 set, so it goes
    // into those planes. a and r must be different arrays, as r[0] is written before a[0] is read.
    r[0] = a[7];
    r[1] = a[0] ^ a[7];
    r[2] = a[1];
    r[3] = a[2] ^ a[7];
    r[4] = a[3] ^ a[7];
    r[5] = a[4];
    r[6] = a[5];
    r[7] = a[6];
}

// Computes 2*(a(r) + a(r+1)) + a(r+1) + a(r+2) + a(r+3), so one doubling is enough. For the column
// db 13 53 45, row 0 is 2*c8 + 05 = 8b ^ 05 = 8e.
void slicedMixColumns(uint64_t q[8]) {
    uint64_t sum[8], rest[8], doubled[8];
    for (unsigned i = 0; i < 8; ++i) {
        const uint64_t n1 = nextRow(q[i]), n2 = rowPlus2(q[i]);
        sum[i] = q[i] ^ n1;
        rest[i] = n1 ^ n2 ^ nextRow(n2);
    }
    xtimePlanes(sum, doubled);
    for (unsigned i = 0; i < 8; ++i)
        q[i] = doubled[i] ^ rest[i];
}

// InvMixColumns = MixColumns after adding 4*(a(r) + a(r+2)) to every row.
void slicedInvMixColumns(uint64_t q[8]) {
    // Each row becomes 5*a(r) + 4*a(r+2), from which MixColumns forms the inverse coefficients;
    // that of a(r) itself is 2*5 + 1*4 = 0a ^ 04 = 0e.
    uint64_t t[8], t2[8], t4[8];
    for (unsigned i = 0; i < 8; ++i)
        t[i] = q[i] ^ rowPlus2(q[i]);
    xtimePlanes(t, t2);
    xtimePlanes(t2, t4);
    for (unsigned i = 0; i < 8; ++i)
        q[i] ^= t4[i];
    slicedMixColumns(q);
}

inline void addRoundKey(uint64_t q[8], const uint64_t *k) {
    for (unsigned i = 0; i < 8; ++i)
        q[i] ^= k[i];
}

void slicedEncrypt(const uint64_t *sk, unsigned rounds, uint64_t q[8]) {
    addRoundKey(q, sk);
    for (unsigned r = 1; r < rounds; ++r) {
        slicedSbox(q);
        for (unsigned i = 0; i < 8; ++i)
            q[i] = shiftRowsPlane(q[i]);
        slicedMixColumns(q);
        addRoundKey(q, sk + 8 * r);
    }
    slicedSbox(q);
    for (unsigned i = 0; i < 8; ++i)
        q[i] = shiftRowsPlane(q[i]);
    addRoundKey(q, sk + 8 * rounds);
}

// Undoes slicedEncrypt with the same keys in reverse. Each key is removed before
// slicedInvMixColumns, so the keys need no transformation, unlike those in m_dec.
void slicedDecrypt(const uint64_t *sk, unsigned rounds, uint64_t q[8]) {
    addRoundKey(q, sk + 8 * rounds);
    for (unsigned r = rounds - 1; r > 0; --r) {
        for (unsigned i = 0; i < 8; ++i)
            q[i] = invShiftRowsPlane(q[i]);
        slicedInvSbox(q);
        addRoundKey(q, sk + 8 * r);
        slicedInvMixColumns(q);
    }
    for (unsigned i = 0; i < 8; ++i)
        q[i] = invShiftRowsPlane(q[i]);
    slicedInvSbox(q);
    addRoundKey(q, sk);
}

// Puts the four bytes at bits 0 to 3 of each plane; the S-box treats all bit positions alike, so
// any placing works if it is read back the same way.
uint32_t subWordPortable(uint32_t w) {
    uint64_t q[8];
    for (unsigned b = 0; b < 8; ++b) {
        q[b] = 0;
        for (unsigned k = 0; k < 4; ++k)
            q[b] |= static_cast<uint64_t>((w >> (8 * k + b)) & 1) << k;
    }
    slicedSbox(q);
    uint32_t r = 0;
    for (unsigned b = 0; b < 8; ++b)
        for (unsigned k = 0; k < 4; ++k)
            r |= static_cast<uint32_t>((q[b] >> k) & 1) << (8 * k + b);
    return r;
}

// FIPS-197 key expansion into (rounds + 1) 16-byte round keys.
void expandKey(const uint8_t *key, unsigned nk, uint32_t (*subWord)(uint32_t), uint8_t *out) {
    static const uint8_t rcon[10] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};
    // That is rounds + 1 keys of four words: 44, 52 or 60 for nk = 4, 6 or 8. The last fills w
    // exactly, so nk must not exceed 8.
    const unsigned total = 4 * (nk + 7);
    uint32_t w[60];
    for (unsigned i = 0; i < nk; ++i)
        w[i] = byteorder::load32be(key + 4 * i);
    for (unsigned i = nk; i < total; ++i) {
        uint32_t t = w[i - 1];
        // Each nk-th word is rotated, substituted and given a round constant; for nk = 4 the last
        // such word is i = 40, using rcon[9]. A 256-bit key also substitutes the word halfway
        // between.
        if (i % nk == 0)
            t = subWord((t << 8) | (t >> 24)) ^ (uint32_t(rcon[i / nk - 1]) << 24);
        else if (nk > 6 && i % nk == 4)
            t = subWord(t);
        w[i] = w[i - nk] ^ t;
    }
    for (unsigned i = 0; i < total; ++i)
        byteorder::store32be(out + 4 * i, w[i]);
    secureWipe(w, sizeof(w));
}

void xorBlock(uint8_t *dst, const uint8_t *a, const uint8_t *b) {
    for (unsigned i = 0; i < 16; ++i)
        dst[i] = a[i] ^ b[i];
}

// Goes on to the next higher byte only while one wraps to 0, so 00 ff becomes 01 00. With inc32 a
// carry out of byte 12 is dropped and bytes 0 to 11 never change.
void incrementCounter(uint8_t counter[16], bool inc32) {
    for (int i = 15; i >= (inc32 ? 12 : 0); --i)
        if (++counter[i] != 0) break;
}

} // namespace

AesCore::~AesCore() {
    secureWipe(m_enc, sizeof(m_enc));
    secureWipe(m_dec, sizeof(m_dec));
    secureWipe(m_sliced, sizeof(m_sliced));
}

void AesCore::setKey(const uint8_t *key, unsigned keyBytes) {
    const unsigned nk = keyBytes / 4;
    m_rounds = nk + 6;
    m_hw = cpuHas(CPU_AESNI);
    // Both paths need m_enc: roundKeys() exposes it, and m_dec or the bit planes are derived from
    // it.
    expandKey(key, nk, m_hw ? aesni::subWord : subWordPortable, m_enc);
    if (m_hw) {
        aesni::invertKeys(m_enc, m_dec, m_rounds);
        return;
    }
    uint64_t one[8];
    for (unsigned r = 0; r <= m_rounds; ++r) {
        slicedLoad(one, m_enc + 16 * r, 1);
        // With one block loaded each plane is below 2^16, so the multiplication copies it into all
        // four lanes without carries: 0x1234 becomes 0x1234123412341234.
        for (unsigned i = 0; i < 8; ++i)
            m_sliced[8 * r + i] = one[i] * 0x0001000100010001ull;
    }
    secureWipe(one, sizeof(one));
}

void AesCore::encryptBlocks(const uint8_t *in, uint8_t *out, size_t blocks) const {
    if (m_hw) {
        aesni::encryptBlocks(m_enc, m_rounds, in, out, blocks);
        return;
    }
    uint64_t q[8];
    // Five blocks make groups of 4 and 1. A group is fully loaded before it is stored, which is
    // what allows in and out to be the same buffer.
    for (size_t done = 0; done < blocks; done += 4) {
        const size_t n = blocks - done < 4 ? blocks - done : 4;
        slicedLoad(q, in + 16 * done, n);
        slicedEncrypt(m_sliced, m_rounds, q);
        slicedStore(q, out + 16 * done, n);
    }
    secureWipe(q, sizeof(q));
}

void AesCore::decryptBlocks(const uint8_t *in, uint8_t *out, size_t blocks) const {
    if (m_hw) {
        aesni::decryptBlocks(m_dec, m_rounds, in, out, blocks);
        return;
    }
    uint64_t q[8];
    for (size_t done = 0; done < blocks; done += 4) {
        const size_t n = blocks - done < 4 ? blocks - done : 4;
        slicedLoad(q, in + 16 * done, n);
        slicedDecrypt(m_sliced, m_rounds, q);
        slicedStore(q, out + 16 * done, n);
    }
    secureWipe(q, sizeof(q));
}

void AesCore::cbcEncrypt(uint8_t chain[16], const uint8_t *in, uint8_t *out, size_t blocks) const {
    if (m_hw) {
        aesni::cbcEncrypt(m_enc, m_rounds, chain, in, out, blocks);
        return;
    }
    // Each block needs the ciphertext before it, so only one of the four lanes is used per call.
    // chain ends as the last ciphertext block.
    for (size_t i = 0; i < blocks; ++i) {
        xorBlock(chain, chain, in + 16 * i);
        encryptBlock(chain, chain);
        std::memcpy(out + 16 * i, chain, 16);
    }
}

void AesCore::cbcDecrypt(uint8_t chain[16], const uint8_t *in, uint8_t *out, size_t blocks) const {
    if (m_hw) {
        aesni::cbcDecrypt(m_dec, m_rounds, chain, in, out, blocks);
        return;
    }
    uint8_t cipher[64], plain[64];
    for (size_t done = 0; done < blocks; done += 4) {
        const size_t n = blocks - done < 4 ? blocks - done : 4;
        // Copied first because, with in and out the same buffer, the writes below would destroy
        // ciphertext still needed as chain values.
        std::memcpy(cipher, in + 16 * done, 16 * n);
        decryptBlocks(cipher, plain, n);
        for (size_t k = 0; k < n; ++k) {
            // The XOR must come before chain is replaced, as block k needs ciphertext k - 1.
            xorBlock(out + 16 * (done + k), plain + 16 * k, chain);
            std::memcpy(chain, cipher + 16 * k, 16);
        }
    }
    secureWipe(plain, sizeof(plain));
}

void AesCore::ctrXor(uint8_t counter[16], bool inc32, const uint8_t *in, uint8_t *out, size_t blocks) const {
    if (m_hw) {
        aesni::ctrXor(m_enc, m_rounds, counter, inc32, in, out, blocks);
        return;
    }
    uint8_t ks[64];
    for (size_t done = 0; done < blocks; done += 4) {
        const size_t n = blocks - done < 4 ? blocks - done : 4;
        // The counter is copied before it is advanced, so on return it holds the first unused
        // value and the next call continues the keystream.
        for (size_t k = 0; k < n; ++k) {
            std::memcpy(ks + 16 * k, counter, 16);
            incrementCounter(counter, inc32);
        }
        encryptBlocks(ks, ks, n);
        for (size_t i = 0; i < 16 * n; ++i)
            out[16 * done + i] = in[16 * done + i] ^ ks[i];
    }
    secureWipe(ks, sizeof(ks));
}

} // namespace sarvik
