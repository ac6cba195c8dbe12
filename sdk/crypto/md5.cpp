/*
 * Computes MD5 over a message fed in pieces, with one-shot forms for raw bytes, strings and
 * buffers, and a helper that turns bytes into hexadecimal text. The one-shot forms all go through
 * digestBytes, which runs initialize, update and final in that order. update and final share the
 * pending block and the byte count, and pass whole 64-byte blocks to compressBlocks, the one place
 * where message bytes change the state.
 */
#include "sdk/crypto/md5.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/byteorder.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/crypto/mdblock.h"

namespace sarvik {

using namespace byteorder;

_svMd5::_svMd5() {
    initialize();
}

// The pending block can still hold the tail of the message, and the state is derived from it, so
// both are wiped.
_svMd5::~_svMd5() {
    secureWipe(m_state, sizeof(m_state));
    secureWipe(m_block, sizeof(m_block));
}

void _svMd5::initialize() {
    m_state[0] = 0x67452301;
    m_state[1] = 0xefcdab89;
    m_state[2] = 0x98badcfe;
    m_state[3] = 0x10325476;
    m_byteCount = 0;
}

void _svMd5::update(const void *data, uint32_t len) {
    if (!data || !len) return;
    // The count before this call gives the pending bytes: after 100 bytes, 100 % 64 = 36 are
    // waiting in m_block and 28 more complete it.
    const size_t fill = size_t(m_byteCount % 64);
    m_byteCount += len;
    mdblock::update<64>(m_block, fill, static_cast<const uint8_t *>(data), len,
                        [this](const uint8_t *p, size_t n) { compressBlocks(m_state, p, n); });
}

void _svMd5::final(uint8_t *out) {
    uint8_t length[8];
    // Bits, not bytes: a 3-byte message stores 24. The count must be read before padding, which
    // adds bytes that are not part of the message.
    store64le(length, m_byteCount << 3);
    // Padding may take two blocks: with 60 bytes pending, the 0x80 byte makes 61, past the 56 that
    // leave room for the length, so the length goes into a second block.
    mdblock::pad<64>(m_block, size_t(m_byteCount % 64), length,
                     [this](const uint8_t *p, size_t n) { compressBlocks(m_state, p, n); });
    for (int i = 0; i < 4; ++i)
        store32le(out + 4 * i, m_state[i]);
}

// Drops any message in progress, so one object can serve several digests in turn. Null data gives
// the digest of the empty message, because update ignores it.
void _svMd5::digestBytes(const void *data, uint32_t len, uint8_t *out) {
    initialize();
    update(data, len);
    final(out);
}

// The length comes from the buffer rather than from a search for a terminator.
void _svMd5::digestString(const StringBuffer &sb, uint8_t *out) {
    digestBytes(sb.getString(), sb.getSize(), out);
}

void _svMd5::digestDb(const DataBuffer &db, uint8_t *out) {
    digestBytes(db.getData(), db.getSize(), out);
}

bool toLowerHex(const void *bytes, uint32_t len, StringBuffer &out) {
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    // Null bytes append nothing and count as success. When an append fails, the digits already
    // added stay in out.
    for (uint32_t i = 0; p && i < len; ++i)
        if (!out.appendHex(p[i], true, 2)) return false;
    return true;
}

// The four auxiliary functions; G is written as a sum of disjoint terms, which schedules better than the OR.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Picks x where z has a 1 bit and y where it has a 0, so no bit is set in both terms and the sum
// cannot carry: x = 12, y = 10, z = 6 gives 4 + 8 = 12.
#define MD5_G(x, y, z) (((x) & (z)) + ((y) & ~(z)))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Expands to two statements and names a several times, so use it only inside a braced body and
// with plain variables.
#define MD5_STEP(f, a, b, c, d, w, k, s)                                                                               \
    a += f(b, c, d) + (w) + (k);                                                                                       \
    a = rotl32(a, s) + b;

void _svMd5::compressBlocks(uint32_t *state, const uint8_t *p, size_t count) {
    // The chaining values stay in locals for the whole run of blocks and are stored once after the
    // loop; a count of 0 writes the state back unchanged.
    uint32_t a0 = state[0], b0 = state[1], c0 = state[2], d0 = state[3];
    for (; count; --count, p += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i)
            x[i] = load32le(p + 4 * i);
        uint32_t a = a0, b = b0, c = c0, d = d0;

        // The register names rotate from step to step instead of the values being moved. For step
        // k of 0 to 15, the rounds read word k, (5k + 1) % 16, (3k + 5) % 16 and 7k % 16; step 3
        // of the second round thus reads word 0.
        MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7)
        MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12)
        MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17)
        MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22)
        MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7)
        MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12)
        MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17)
        MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22)
        MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7)
        MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12)
        MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17)
        MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22)
        MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7)
        MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12)
        MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17)
        MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22)

        MD5_STEP(MD5_G, a, b, c, d, x[1], 0xf61e2562, 5)
        MD5_STEP(MD5_G, d, a, b, c, x[6], 0xc040b340, 9)
        MD5_STEP(MD5_G, c, d, a, b, x[11], 0x265e5a51, 14)
        MD5_STEP(MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20)
        MD5_STEP(MD5_G, a, b, c, d, x[5], 0xd62f105d, 5)
        MD5_STEP(MD5_G, d, a, b, c, x[10], 0x02441453, 9)
        MD5_STEP(MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14)
        MD5_STEP(MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20)
        MD5_STEP(MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5)
        MD5_STEP(MD5_G, d, a, b, c, x[14], 0xc33707d6, 9)
        MD5_STEP(MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14)
        MD5_STEP(MD5_G, b, c, d, a, x[8], 0x455a14ed, 20)
        MD5_STEP(MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5)
        MD5_STEP(MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9)
        MD5_STEP(MD5_G, c, d, a, b, x[7], 0x676f02d9, 14)
        MD5_STEP(MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20)

        MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4)
        MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11)
        MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16)
        MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23)
        MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4)
        MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11)
        MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16)
        MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23)
        MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4)
        MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11)
        MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16)
        MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23)
        MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4)
        MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11)
        MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16)
        MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23)

        MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6)
        MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10)
        MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15)
        MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21)
        MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6)
        MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10)
        MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15)
        MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21)
        MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6)
        MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10)
        MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15)
        MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21)
        MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6)
        MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10)
        MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15)
        MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21)

        a0 += a;
        // Adding the values from before the block keeps the 64 steps from being simply run
        // backwards, and gives the next block its starting point.
        b0 += b;
        c0 += c;
        d0 += d;
    }
    state[0] = a0;
    state[1] = b0;
    state[2] = c0;
    state[3] = d0;
}

} // namespace sarvik
