/*
 * Runs DES and three-key or two-key triple DES on 8-byte blocks. initCrypt turns the key into two
 * complete schedules, one for each direction, and the block methods pass the matching one to
 * desBlock, which is the same code both ways. The S-boxes and the permutation P are merged into
 * lookup tables at compile time. Those tables, the initial permutation and feistel all rely on
 * halves held rotated left by one bit, so none of them can be changed alone.
 */
#include "sdk/crypto/cipher/cryptdes.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/byteorder.h"
#include "sdk/core/log.h"

#include <cstring>

namespace sarvik {

namespace {

using byteorder::rotl32;
using byteorder::rotr32;

// The tables of FIPS 46-3, bit positions counted from 1 at the most significant bit.
constexpr uint8_t kSBoxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8, 14, 6,  11, 3,  4, 9, 7, 2,  13, 12, 0, 5, 10, 3,  13, 4,  7, 15, 2,  8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0,  14, 7, 11, 10, 4,  13, 1, 5, 8, 12, 6,  9,  3, 2, 15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0, 8, 13, 3,  12, 9, 7, 5, 10, 6, 1, 13, 0,  11, 7, 4, 9, 1,  10, 14, 3, 5, 12, 2,  15, 8, 6,
     1, 4,  11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5,  9, 2, 6,  11, 13, 8, 1, 4, 10, 7,  9,  5, 0, 15, 14, 2,  3, 12},
    {13, 2,  8, 4, 6, 15, 11, 1, 10, 9, 3,  14, 5,  0, 12, 7, 1, 15, 13, 8, 10, 3,  7, 4,  12, 5,  6, 11, 0, 14, 9, 2,
     7,  11, 4, 1, 9, 12, 14, 2, 0,  6, 10, 13, 15, 3, 5,  8, 2, 1,  14, 7, 4,  10, 8, 13, 15, 12, 9, 0,  3, 5,  6, 11},
};

constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};

// The first 28 entries fill C and the other 28 fill D. The positions 8, 16 and so on to 64 do not
// occur, so the lowest bit of each key byte, the parity bit, has no effect.
const uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                          35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                          46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};

const uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                          26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                          51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};

// The shifts add up to 28, the width of C and D, so after round 16 both are back at their starting
// value.
const uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// S-box i and the permutation P combined, for 6-bit inputs, on halves held rotated left by one
// bit: then the expansion E is a rotation and four masks per half round.
struct SpTables {
    uint32_t sp[8][64];
};

constexpr SpTables makeSpTables() {
    SpTables t{};
    for (int box = 0; box < 8; ++box) {
        for (int v = 0; v < 64; ++v) {
            // The outer two bits of v choose the row and the middle four the column. For box 0 and
            // v = 27 (binary 011011) that is row 1, column 13, with the value 5. pre is then
            // 0x50000000, P moves its two bits to give 0x00008002, and the rotation stores
            // 0x00010004.
            const int row = ((v >> 4) & 2) | (v & 1);
            const int col = (v >> 1) & 15;
            const uint32_t pre = static_cast<uint32_t>(kSBoxes[box][row * 16 + col]) << (28 - 4 * box);
            uint32_t post = 0;
            for (int j = 0; j < 32; ++j)
                post |= ((pre >> (32 - kP[j])) & 1u) << (31 - j);
            t.sp[box][v] = (post << 1) | (post >> 31);
        }
    }
    return t;
}

constexpr SpTables kSp = makeSpTables();

// The 16 round keys of one DES key, each as two words: the 6-bit groups 1, 3, 5, 7 in the bytes
// of the first word (most significant first) and 2, 4, 6, 8 in the second.
void roundKeys(const uint8_t key[8], uint32_t out[32]) {
    const uint64_t k = byteorder::load64be(key);
    uint32_t c = 0, d = 0;
    for (int i = 0; i < 28; ++i) {
        // The tables count from 1 at the top, so position p is reached by a shift of 64 - p: the
        // first entry, 57, shifts by 7.
        c = (c << 1) | static_cast<uint32_t>((k >> (64 - kPc1[i])) & 1);
        d = (d << 1) | static_cast<uint32_t>((k >> (64 - kPc1[28 + i])) & 1);
    }
    for (int r = 0; r < 16; ++r) {
        const int s = kShifts[r];
        // Rotates within 28 bits: the bits leaving at the top come back at the bottom, and the
        // mask removes their copies above bit 27.
        c = ((c << s) | (c >> (28 - s))) & 0x0FFFFFFF;
        d = ((d << s) | (d >> (28 - s))) & 0x0FFFFFFF;
        const uint64_t cd = (static_cast<uint64_t>(c) << 28) | d;
        uint64_t sub = 0;
        for (int i = 0; i < 48; ++i)
            sub = (sub << 1) | ((cd >> (56 - kPc2[i])) & 1);
        uint32_t groups[8];
        for (int g = 0; g < 8; ++g)
            groups[g] = static_cast<uint32_t>(sub >> (42 - 6 * g)) & 0x3F;
        // Odd and even groups are kept apart because feistel takes them from two differently
        // rotated copies of the half.
        out[2 * r] = (groups[0] << 24) | (groups[2] << 16) | (groups[4] << 8) | groups[6];
        out[2 * r + 1] = (groups[1] << 24) | (groups[3] << 16) | (groups[5] << 8) | groups[7];
        secureWipe(groups, sizeof(groups));
    }
}

// The same 16 round keys in the order of the other direction.
void reversedRoundKeys(const uint32_t in[32], uint32_t out[32]) {
    // The two words of a round keep their places and only the rounds change order. in and out must
    // be different arrays, since working in place would overwrite pairs before they are read.
    for (int r = 0; r < 16; ++r) {
        out[2 * r] = in[2 * (15 - r)];
        out[2 * r + 1] = in[2 * (15 - r) + 1];
    }
}

// Exchanges the bits of b under mask with the bits of a under mask << shift. With shift 4 and
// 0x0F0F0F0F, the low nibbles of b trade places with the high nibbles of a. A second call with the
// same arguments restores both, so finalPermutation can undo the steps by repeating them in
// reverse order.
inline void swapMove(uint32_t &a, uint32_t &b, int shift, uint32_t mask) {
    const uint32_t t = ((a >> shift) ^ b) & mask;
    b ^= t;
    a ^= t << shift;
}

// The initial permutation, leaving both halves rotated left by one bit.
inline void initialPermutation(uint32_t &l, uint32_t &r) {
    swapMove(l, r, 4, 0x0F0F0F0F);
    swapMove(l, r, 16, 0x0000FFFF);
    swapMove(r, l, 2, 0x33333333);
    swapMove(r, l, 8, 0x00FF00FF);
    r = rotl32(r, 1);
    // With r already turned by one bit, the bits of the last exchange line up in both halves, so
    // it needs a mask but no shift.
    const uint32_t t = (l ^ r) & 0xAAAAAAAA;
    l ^= t;
    r ^= t;
    l = rotl32(l, 1);
}

// The inverse of initialPermutation; hi and lo become the output's two big-endian words.
inline void finalPermutation(uint32_t &hi, uint32_t &lo) {
    hi = rotr32(hi, 1);
    const uint32_t t = (lo ^ hi) & 0xAAAAAAAA;
    lo ^= t;
    hi ^= t;
    lo = rotr32(lo, 1);
    swapMove(lo, hi, 8, 0x00FF00FF);
    swapMove(lo, hi, 2, 0x33333333);
    swapMove(hi, lo, 16, 0x0000FFFF);
    swapMove(hi, lo, 4, 0x0F0F0F0F);
}

// The expansion E gives each S-box six neighbouring bits, overlapping by two. Because x is held
// rotated left by one, its low six bits are already group 8 and each higher byte holds another
// even group; turning x right by 4 does the same for the odd groups. The table outputs occupy
// separate bits and are already rotated, so they xor straight into the other half.
inline uint32_t feistel(uint32_t x, const uint32_t *k) {
    const uint32_t a = rotr32(x, 4) ^ k[0];
    const uint32_t b = x ^ k[1];
    return kSp.sp[6][a & 0x3F] ^ kSp.sp[4][(a >> 8) & 0x3F] ^ kSp.sp[2][(a >> 16) & 0x3F] ^
           kSp.sp[0][(a >> 24) & 0x3F] ^ kSp.sp[7][b & 0x3F] ^ kSp.sp[5][(b >> 8) & 0x3F] ^
           kSp.sp[3][(b >> 16) & 0x3F] ^ kSp.sp[1][(b >> 24) & 0x3F];
}

// One block through `stages` schedules of 16 rounds; between stages the final and initial
// permutations cancel, leaving only the swap of the halves.
inline void desBlock(const uint32_t *schedule, int stages, const uint8_t *in, uint8_t *out) {
    // Both halves are read before anything is stored, so in and out may be the same block.
    uint32_t l = byteorder::load32be(in), r = byteorder::load32be(in + 4);
    initialPermutation(l, r);
    for (int s = 0; s < stages; ++s) {
        const uint32_t *k = schedule + 32 * s;
        // Two rounds per pass let l and r take turns as the target, without a swap in each round.
        // A round uses two key words, so the pass with round = 2 starts at k + 4.
        for (int round = 0; round < 16; round += 2) {
            l ^= feistel(r, k + 2 * round);
            r ^= feistel(l, k + 2 * round + 2);
        }
        // DES puts out the right half first after round 16. The next stage needs this order too,
        // so the swap belongs inside the stage loop.
        const uint32_t t = l;
        l = r;
        r = t;
    }
    finalPermutation(l, r);
    byteorder::store32be(out, l);
    byteorder::store32be(out + 4, r);
}

} // namespace

_svCryptDes::_svCryptDes() : m_encrypt(), m_decrypt(), m_triple(false) {
    cryptAlg = CRYPT_DES;
    (void)cryptName.append("des"); // a short name: the inline buffer holds it
    blockSize = 8;
    segmentUnit = 8;
}

_svCryptDes::~_svCryptDes() {
    secureWipe(m_encrypt, sizeof(m_encrypt));
    secureWipe(m_decrypt, sizeof(m_decrypt));
}

// Prepares both directions whichever one is asked for, so the direction argument goes unused and
// one keyed object can both encrypt and decrypt.
bool _svCryptDes::initCrypt(bool, _svSymSettings &settings, _svCryptContext *ctx, LogBase &log) {
    LogContextExitor logCtx(log, "initCrypt_des");
    const int bits = settings.keyLength;
    // Fewer than 112 bits select one key, 112 to 167 two and 168 or more three: 64 uses 8 key
    // bytes, 128 uses 16 and 192 uses 24.
    const unsigned keys = bits < 112 ? 1 : (bits < 168 ? 2 : 3);
    // The key is zero-extended for the schedule only; the settings keep it as given.
    uint8_t key[24] = {};
    const uint32_t have = settings.secretKey.getSize();
    if (have) std::memcpy(key, settings.secretKey.getData(), have < 8 * keys ? have : 8 * keys);
    uint32_t k1[32], k2[32], k3[32];
    roundKeys(key, k1);
    if (keys == 1) {
        // Only the first 32 words of each schedule are filled here; m_triple, false in this case,
        // keeps desBlock from reading further.
        std::memcpy(m_encrypt, k1, sizeof(k1));
        reversedRoundKeys(k1, m_decrypt);
    } else {
        roundKeys(key + 8, k2);
        if (keys == 3)
            roundKeys(key + 16, k3);
        else
            std::memcpy(k3, k1, sizeof(k1));
        // Encryption E(K1) D(K2) E(K3); decryption D(K3) E(K2) D(K1).
        std::memcpy(m_encrypt, k1, sizeof(k1));
        // A decrypting stage is just the key's rounds in reverse order. If K1 equals K2, the first
        // two stages cancel and the result is single DES under K3.
        reversedRoundKeys(k2, m_encrypt + 32);
        std::memcpy(m_encrypt + 64, k3, sizeof(k3));
        reversedRoundKeys(k3, m_decrypt);
        std::memcpy(m_decrypt + 32, k2, sizeof(k2));
        reversedRoundKeys(k1, m_decrypt + 64);
    }
    m_triple = keys > 1;
    secureWipe(key, sizeof(key));
    secureWipe(k1, sizeof(k1));
    secureWipe(k2, sizeof(k2));
    secureWipe(k3, sizeof(k3));
    if (ctx != nullptr && (settings.cipherMode == CIPHER_MODE_CTR || settings.cipherMode == CIPHER_MODE_NONE))
        ctx->ctr.init(settings.iv.getData(), settings.iv.getSize());
    return true;
}

void _svCryptDes::encryptBlock(const uint8_t *in, uint8_t *out) {
    desBlock(m_encrypt, m_triple ? 3 : 1, in, out);
}

// Differs from encryption only in the schedule: the reversed keys and stages in m_decrypt make the
// same rounds undo the cipher.
void _svCryptDes::decryptBlock(const uint8_t *in, uint8_t *out) {
    desBlock(m_decrypt, m_triple ? 3 : 1, in, out);
}

void _svCryptDes::encryptBlocks(const uint8_t *in, uint8_t *out, size_t blocks) {
    const int stages = m_triple ? 3 : 1;
    for (size_t i = 0; i < blocks; ++i)
        desBlock(m_encrypt, stages, in + 8 * i, out + 8 * i);
}

void _svCryptDes::decryptBlocks(const uint8_t *in, uint8_t *out, size_t blocks) {
    const int stages = m_triple ? 3 : 1;
    for (size_t i = 0; i < blocks; ++i)
        desBlock(m_decrypt, stages, in + 8 * i, out + 8 * i);
}

} // namespace sarvik
