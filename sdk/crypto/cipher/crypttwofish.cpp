/*
 * Encrypts and decrypts 16-byte blocks with Twofish, reading all key-dependent data from two
 * members, the subkeys in m_k and the four tables in m_sbox. The fixed q permutations are worked
 * out at compile time; initCrypt() combines them with the key and the MDS matrix, through h() for
 * the subkeys and through qChain() and mdsColumn() for the tables. Processing a block then takes
 * only lookups, additions, XORs and rotations. initCrypt() has to succeed before a block is
 * processed, because the constructor leaves both members zero. One schedule serves both
 * directions, as decryption applies the same subkeys in reverse.
 */
#include "sdk/crypto/cipher/crypttwofish.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/byteorder.h"
#include "sdk/core/log.h"

namespace sarvik {

namespace {

using byteorder::rotl32;
using byteorder::rotr32;

// The 4-bit permutations from which q0 and q1 are built.
constexpr uint8_t kQt[2][4][16] = {
    {{0x8, 0x1, 0x7, 0xD, 0x6, 0xF, 0x3, 0x2, 0x0, 0xB, 0x5, 0x9, 0xE, 0xC, 0xA, 0x4},
     {0xE, 0xC, 0xB, 0x8, 0x1, 0x2, 0x3, 0x5, 0xF, 0x4, 0xA, 0x6, 0x7, 0x0, 0x9, 0xD},
     {0xB, 0xA, 0x5, 0xE, 0x6, 0xD, 0x9, 0x0, 0xC, 0x8, 0xF, 0x3, 0x2, 0x4, 0x7, 0x1},
     {0xD, 0x7, 0xF, 0x4, 0x1, 0x2, 0x6, 0xE, 0x9, 0xB, 0x3, 0x0, 0x8, 0x5, 0xC, 0xA}},
    {{0x2, 0x8, 0xB, 0xD, 0xF, 0x7, 0x6, 0xE, 0x3, 0x1, 0x9, 0x4, 0x0, 0xA, 0xC, 0x5},
     {0x1, 0xE, 0x2, 0xB, 0x4, 0xC, 0x3, 0x7, 0x6, 0xD, 0xA, 0x5, 0xF, 0x9, 0x0, 0x8},
     {0x4, 0xC, 0x7, 0x5, 0x1, 0x6, 0x9, 0xA, 0x0, 0xE, 0xD, 0x8, 0x2, 0xB, 0x3, 0xF},
     {0xB, 0x9, 0x5, 0x1, 0xC, 0x3, 0xD, 0xE, 0x6, 0x4, 0x7, 0xF, 0x2, 0x0, 0x8, 0xA}},
};

struct QTables {
    uint8_t q[2][256];
};

// x has to be a 4-bit value: bit 0 wraps round to bit 3, so 1 becomes 8, and the mask drops what
// the left shift pushes higher.
constexpr uint8_t ror4(uint8_t x) {
    return static_cast<uint8_t>(((x >> 1) | (x << 3)) & 0xF);
}

constexpr QTables makeQTables() {
    QTables t{};
    for (int which = 0; which < 2; ++which) {
        for (int x = 0; x < 256; ++x) {
            uint8_t a = static_cast<uint8_t>(x >> 4), b = static_cast<uint8_t>(x & 0xF);
            // For q0 at x = 0 the first half looks up a = 8 and b = 0xE; the second mixes these to
            // 6 and 0xF, looks up 9 and 0xA, and the nibbles are joined with b on top as 0xA9.
            for (int half = 0; half < 2; ++half) {
                // Both mixed nibbles are taken before a and b change, since each depends on the
                // two old values.
                const uint8_t a1 = a ^ b;
                const uint8_t b1 = static_cast<uint8_t>((a ^ ror4(b) ^ (a << 3)) & 0xF);
                a = kQt[which][2 * half][a1];
                b = kQt[which][2 * half + 1][b1];
            }
            t.q[which][x] = static_cast<uint8_t>((b << 4) | a);
        }
    }
    return t;
}

constexpr QTables kQ = makeQTables();

// Products in GF(2^8) modulo the given polynomial.
constexpr uint8_t gfMul(uint8_t a, uint8_t b, unsigned poly) {
    unsigned r = 0, x = a;
    for (int i = 0; i < 8; ++i) {
        if (b & (1u << i)) r ^= x;
        x <<= 1;
        // poly includes the x^8 bit, so the XOR also clears bit 8 and x stays a byte: 0x80 doubled
        // is 0x100, which 0x169 brings back to 0x69.
        if (x & 0x100) x ^= poly;
    }
    return static_cast<uint8_t>(r);
}

const unsigned kMdsPoly = 0x169; // x^8 + x^6 + x^5 + x^3 + 1
const unsigned kRsPoly = 0x14D;  // x^8 + x^6 + x^3 + x^2 + 1

const uint8_t kMds[4][4] = {
    {0x01, 0xEF, 0x5B, 0x5B}, {0x5B, 0xEF, 0xEF, 0x01}, {0xEF, 0x5B, 0x01, 0xEF}, {0xEF, 0x01, 0xEF, 0x5B}};

// Maps the eight bytes of a key group to the four bytes of one S-box key word, one row per output
// byte.
const uint8_t kRs[4][8] = {{0x01, 0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E},
                           {0xA4, 0x56, 0x82, 0xF3, 0x1E, 0xC6, 0x68, 0xE5},
                           {0x02, 0xA1, 0xFC, 0xC1, 0x47, 0xAE, 0x3D, 0x19},
                           {0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E, 0x03}};

// Column `col` of the MDS matrix times y, as the little-endian word it adds to the result.
uint32_t mdsColumn(int col, uint8_t y) {
    // The matrix is linear over XOR, so the columns for the four input bytes can be computed apart
    // and XORed together, which lets h() and the m_sbox tables treat each byte alone.
    uint32_t w = 0;
    for (int row = 0; row < 4; ++row)
        w |= static_cast<uint32_t>(gfMul(kMds[row][col], y, kMdsPoly)) << (8 * row);
    return w;
}

// Byte `pos` of the input through the chain of q permutations, xored with byte `pos` of the
// list's words between them (list[0] last), for a key of k 64-bit words.
uint8_t qChain(int pos, uint8_t y, const uint32_t *list, int k) {
    // The permutation at each stage, from the first applied (stage 4, used by 256-bit keys) down
    // to the last (stage 0).
    static const uint8_t kOrder[5][4] = {{1, 0, 1, 0}, {0, 0, 1, 1}, {0, 1, 0, 1}, {1, 1, 0, 0}, {1, 0, 0, 1}};
    // A 128-bit key (k = 2) enters at stage 2, XORs in list[1], then list[0], and ends with the
    // stage 0 permutation, which no key byte follows. Nothing beyond list[k - 1] is read, so
    // callers may leave the rest unset.
    for (int stage = k; stage >= 1; --stage)
        y = static_cast<uint8_t>(kQ.q[kOrder[stage][pos]][y] ^ static_cast<uint8_t>(list[stage - 1] >> (8 * pos)));
    return kQ.q[kOrder[0][pos]][y];
}

// h(X, L): each byte through its q chain, then the MDS matrix.
uint32_t h(uint32_t x, const uint32_t *list, int k) {
    uint32_t z = 0;
    for (int pos = 0; pos < 4; ++pos)
        z ^= mdsColumn(pos, qChain(pos, static_cast<uint8_t>(x >> (8 * pos)), list, k));
    return z;
}

} // namespace

_svCryptTwofish::_svCryptTwofish() : m_sbox(), m_k() {
    cryptAlg = CRYPT_TWOFISH;
    (void)cryptName.append("twofish"); // a short name: the inline buffer holds it
    blockSize = 16;
    segmentUnit = 16;
}

_svCryptTwofish::~_svCryptTwofish() {
    secureWipe(m_sbox, sizeof(m_sbox));
    secureWipe(m_k, sizeof(m_k));
}

// The direction is ignored because m_k and m_sbox serve both. A stored key longer than keyLength
// is accepted and its first n bytes are used. Both failures return before m_k or m_sbox is
// touched, so an earlier schedule stays in place.
bool _svCryptTwofish::initCrypt(bool, _svSymSettings &settings, _svCryptContext *ctx, LogBase &log) {
    LogContextExitor logCtx(log, "initCrypt_twofish");
    const int bits = settings.keyLength;
    if (bits != 128 && bits != 192 && bits != 256) {
        log.logError("Twofish key length must be 128, 192 or 256 bits.");
        log.logDataLong("keyLength", bits);
        return false;
    }
    const uint32_t n = static_cast<uint32_t>(bits) / 8;
    if (settings.secretKey.getSize() < n) {
        log.logError("Not enough key material for twofish.");
        return false;
    }
    const uint8_t *key = settings.secretKey.getData();
    const int k = static_cast<int>(n / 8);
    uint32_t even[4], odd[4], sVector[4];
    for (int i = 0; i < k; ++i) {
        even[i] = byteorder::load32le(key + 8 * i);
        odd[i] = byteorder::load32le(key + 8 * i + 4);
        // The Reed-Solomon code of each 8-byte group, the groups in reverse order.
        uint32_t s = 0;
        for (int row = 0; row < 4; ++row) {
            uint8_t acc = 0;
            for (int col = 0; col < 8; ++col)
                acc ^= gfMul(kRs[row][col], key[8 * i + col], kRsPoly);
            s |= static_cast<uint32_t>(acc) << (8 * row);
        }
        // With a 128-bit key, group 0 goes to sVector[1] and group 1 to sVector[0], so qChain()
        // mixes in the word of the first group first.
        sVector[k - 1 - i] = s;
    }
    // Multiplying by rho copies a number into all four bytes; the largest, 39, gives 0x27272727,
    // so no byte carries into the next.
    const uint32_t rho = 0x01010101;
    for (uint32_t i = 0; i < 20; ++i) {
        const uint32_t a = h(2 * i * rho, even, k);
        const uint32_t b = rotl32(h((2 * i + 1) * rho, odd, k), 8);
        m_k[2 * i] = a + b;
        m_k[2 * i + 1] = rotl32(a + 2 * b, 9);
    }
    // Tabulates h() with sVector as its list, one table per input byte, so that g() costs four
    // lookups and three XORs whatever the key length.
    for (int pos = 0; pos < 4; ++pos)
        for (int x = 0; x < 256; ++x)
            m_sbox[pos][x] = mdsColumn(pos, qChain(pos, static_cast<uint8_t>(x), sVector, k));
    secureWipe(even, sizeof(even));
    secureWipe(odd, sizeof(odd));
    secureWipe(sVector, sizeof(sVector));
    // ctx may be null; the counter is loaded from the iv only in these two modes.
    if (ctx != nullptr && (settings.cipherMode == CIPHER_MODE_CTR || settings.cipherMode == CIPHER_MODE_NONE))
        ctx->ctr.init(settings.iv.getData(), settings.iv.getSize());
    return true;
}

void _svCryptTwofish::encryptBlock(const uint8_t *in, uint8_t *out) {
    encryptBlocks(in, out, 1);
}

void _svCryptTwofish::decryptBlock(const uint8_t *in, uint8_t *out) {
    decryptBlocks(in, out, 1);
}

void _svCryptTwofish::encryptBlocks(const uint8_t *in, uint8_t *out, size_t blocks) {
    for (size_t blk = 0; blk < blocks; ++blk, in += 16, out += 16) {
        // The whole block is loaded before any output is stored, so in and out may be the same
        // buffer.
        uint32_t a = byteorder::load32le(in) ^ m_k[0], b = byteorder::load32le(in + 4) ^ m_k[1];
        uint32_t c = byteorder::load32le(in + 8) ^ m_k[2], d = byteorder::load32le(in + 12) ^ m_k[3];
        // Each pass does two rounds with the halves changing roles, which saves the swap between
        // them. It uses subkeys 8 + 2r to 11 + 2r, from K8-K11 at r = 0 to K36-K39 at r = 14.
        for (int r = 0; r < 16; r += 2) {
            uint32_t t0 = g(a), t1 = g(rotl32(b, 8));
            c = rotr32(c ^ (t0 + t1 + m_k[8 + 2 * r]), 1);
            d = rotl32(d, 1) ^ (t0 + 2 * t1 + m_k[9 + 2 * r]);
            t0 = g(c);
            t1 = g(rotl32(d, 8));
            a = rotr32(a ^ (t0 + t1 + m_k[10 + 2 * r]), 1);
            b = rotl32(b, 1) ^ (t0 + 2 * t1 + m_k[11 + 2 * r]);
        }
        // The last round's swap is undone.
        byteorder::store32le(out, c ^ m_k[4]);
        byteorder::store32le(out + 4, d ^ m_k[5]);
        byteorder::store32le(out + 8, a ^ m_k[6]);
        byteorder::store32le(out + 12, b ^ m_k[7]);
    }
}

void _svCryptTwofish::decryptBlocks(const uint8_t *in, uint8_t *out, size_t blocks) {
    for (size_t blk = 0; blk < blocks; ++blk, in += 16, out += 16) {
        uint32_t c = byteorder::load32le(in) ^ m_k[4], d = byteorder::load32le(in + 4) ^ m_k[5];
        uint32_t a = byteorder::load32le(in + 8) ^ m_k[6], b = byteorder::load32le(in + 12) ^ m_k[7];
        // Undoes the rounds last first. A round leaves the half it feeds to g() unchanged, so the
        // same t0 and t1 come out again; the one-bit rotations are inverted, and each moves to the
        // other side of its XOR.
        for (int r = 14; r >= 0; r -= 2) {
            uint32_t t0 = g(c), t1 = g(rotl32(d, 8));
            a = rotl32(a, 1) ^ (t0 + t1 + m_k[10 + 2 * r]);
            b = rotr32(b ^ (t0 + 2 * t1 + m_k[11 + 2 * r]), 1);
            t0 = g(a);
            t1 = g(rotl32(b, 8));
            c = rotl32(c, 1) ^ (t0 + t1 + m_k[8 + 2 * r]);
            d = rotr32(d ^ (t0 + 2 * t1 + m_k[9 + 2 * r]), 1);
        }
        byteorder::store32le(out, a ^ m_k[0]);
        byteorder::store32le(out + 4, b ^ m_k[1]);
        byteorder::store32le(out + 8, c ^ m_k[2]);
        byteorder::store32le(out + 12, d ^ m_k[3]);
    }
}

} // namespace sarvik
