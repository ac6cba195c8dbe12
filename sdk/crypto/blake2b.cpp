/*
 * Computes BLAKE2b digests of 1 to 64 bytes, with or without a key, from input given in pieces.
 * init sets the chain from the digest and key lengths, update gathers input into 128-byte blocks
 * and compresses them into the chain, and final pads and compresses the last block and writes the
 * digest. The block, its fill level, the chain and the byte counter carry over between calls.
 * final does not reset them, so init must be called again before the object hashes another
 * message.
 */
#include "sdk/crypto/blake2b.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/byteorder.h"
#include "sdk/core/databuffer.h"

#include <cstring>

namespace sarvik {

using namespace byteorder;

// Used twice: init starts the chain from these words, and each compression loads them as the lower
// half of its working state.
static const uint64_t kBlake2bIv[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
                                       0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

// The order in which each of the 12 rounds takes the message words. The last two rows repeat the
// first two, so the round number can index the table directly.
static const uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};

_svBlake2b::_svBlake2b() {
    clear();
}

_svBlake2b::~_svBlake2b() {
    clear();
}

void _svBlake2b::clear() {
    secureWipe(m_block, sizeof(m_block));
    secureWipe(m_chain, sizeof(m_chain));
    secureWipe(m_counter, sizeof(m_counter));
    m_blockFill = 0;
    m_digestLen = 0;
}

bool _svBlake2b::init(unsigned digestLen, const void *key, unsigned keyLen) {
    clear();
    // The state has been cleared by now, so after a refusal the digest length is 0 and final
    // writes no bytes.
    if (digestLen == 0 || digestLen > 64 || keyLen > 64 || (keyLen && !key)) return false;
    m_digestLen = digestLen;
    std::memcpy(m_chain, kBlake2bIv, sizeof(m_chain));
    // Both lengths enter the chain, so a shorter digest is not a prefix of a longer one. Without a
    // key, a 64-byte digest xors in 0x01010040.
    m_chain[0] ^= 0x01010000u | (uint64_t(keyLen) << 8) | digestLen;
    // The key is the first block, compressed when more input follows or at the end.
    if (keyLen) {
        std::memcpy(m_block, key, keyLen);
        // The fill is 128 whatever the key length, because the bytes after the key were zeroed by
        // clear and count as input.
        m_blockFill = 128;
    }
    return true;
}

// A full block stays pending until more input arrives, so that the last block is always compressed
// with the final flag.
void _svBlake2b::update(const void *data, uint32_t len) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    if (!p) return;
    while (len) {
        if (m_blockFill == 128) {
            m_counter[0] += 128;
            // A sum below the amount added means that the low word wrapped, so the carry goes into
            // the high word.
            if (m_counter[0] < 128) ++m_counter[1];
            compress(false);
            m_blockFill = 0;
        }
        const uint32_t take = len < 128 - m_blockFill ? len : 128 - m_blockFill;
        std::memcpy(m_block + m_blockFill, p, take);
        m_blockFill += take;
        p += take;
        len -= take;
    }
}

void _svBlake2b::final(uint8_t *out) {
    if (!out) return;
    // Only the real bytes are counted, not the padding. For 200 bytes without a key, update
    // counted 128 and this adds 72.
    m_counter[0] += m_blockFill;
    if (m_counter[0] < m_blockFill) ++m_counter[1];
    // The block may still hold bytes of an earlier one beyond the fill level, so the rest has to
    // be zeroed.
    std::memset(m_block + m_blockFill, 0, 128 - m_blockFill);
    compress(true);
    uint8_t digest[64];
    for (int i = 0; i < 8; ++i)
        store64le(digest + 8 * i, m_chain[i]);
    // The digest is built at its full 64 bytes and then cut, so out needs room for only
    // m_digestLen bytes.
    std::memcpy(out, digest, m_digestLen);
    secureWipe(digest, sizeof(digest));
}

bool _svBlake2b::finalDb(DataBuffer &out) {
    uint8_t digest[64];
    final(digest);
    const bool ok = out.append(digest, m_digestLen);
    secureWipe(digest, sizeof(digest));
    return ok;
}

bool blake2bDigest(const void *data, uint32_t len, const void *key, unsigned keyLen, unsigned digestLen,
                   DataBuffer &out) {
    _svBlake2b b;
    if (!b.init(digestLen, key, keyLen)) return false;
    b.update(data, len);
    return b.finalDb(out);
}

// Mixes two message words into four state words. The arguments are evaluated more than once and
// the macro ends with its own semicolon, so the uses below have none.
#define B2B_G(a, b, c, d, x, y)                                                                                        \
    a = a + b + (x);                                                                                                   \
    d = rotr64(d ^ a, 32);                                                                                             \
    c = c + d;                                                                                                         \
    b = rotr64(b ^ c, 24);                                                                                             \
    a = a + b + (y);                                                                                                   \
    d = rotr64(d ^ a, 16);                                                                                             \
    c = c + d;                                                                                                         \
    b = rotr64(b ^ c, 63);

void _svBlake2b::compress(bool last) {
    uint64_t m[16], v[16];
    for (int i = 0; i < 16; ++i)
        m[i] = load64le(m_block + 8 * i);
    for (int i = 0; i < 8; ++i) {
        v[i] = m_chain[i];
        v[i + 8] = kBlake2bIv[i];
    }
    v[12] ^= m_counter[0];
    v[13] ^= m_counter[1];
    // Inverting this word marks the last block and keeps its result apart from that of the same
    // block in mid-message.
    if (last) v[14] = ~v[14];
    for (int r = 0; r < 12; ++r) {
        const uint8_t *s = kSigma[r];
        // The first four mixes work on the columns of the 4 by 4 state and the next four on its
        // diagonals, so that each round spreads changes across columns.
        B2B_G(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]])
        B2B_G(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]])
        B2B_G(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]])
        B2B_G(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]])
        B2B_G(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]])
        B2B_G(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]])
        B2B_G(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]])
        B2B_G(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]])
    }
    // Both halves of the working state are folded into the old chain, which becomes the input of
    // the next block or the digest.
    for (int i = 0; i < 8; ++i)
        m_chain[i] ^= v[i] ^ v[i + 8];
}

} // namespace sarvik
