/*
 * Computes MD4 over a message fed in pieces, and over a text's UTF-16LE form in one call. update
 * hands its bytes to the shared block buffering and final to the shared padding; both end in
 * compressBlocks, which folds whole 64-byte blocks into the four-word state. A new message needs
 * initialize first, since final leaves the padding folded into that state.
 */
#include "sdk/crypto/md4.h"

#include "sdk/core/databuffer.h"
#include "sdk/core/xstring.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/byteorder.h"
#include "sdk/crypto/mdblock.h"

namespace sarvik {

using namespace byteorder;

_svMd4::_svMd4() {
    initialize();
}

_svMd4::~_svMd4() {
    secureWipe(m_state, sizeof(m_state));
    secureWipe(m_block, sizeof(m_block));
}

void _svMd4::initialize() {
    m_state[0] = 0x67452301;
    m_state[1] = 0xefcdab89;
    m_state[2] = 0x98badcfe;
    m_state[3] = 0x10325476;
    m_byteCount = 0;
}

void _svMd4::update(const void *data, uint32_t len) {
    if (!data || !len) return;
    // Taken before the count moves: with 70 bytes counted, 6 are pending, so the new bytes go in
    // at offset 6 of m_block.
    const size_t fill = size_t(m_byteCount % 64);
    m_byteCount += len;
    mdblock::update<64>(m_block, fill, static_cast<const uint8_t *>(data), len,
                        [this](const uint8_t *p, size_t n) { compressBlocks(m_state, p, n); });
}

void _svMd4::final(uint8_t *out) {
    if (!out) return;
    uint8_t length[8];
    // The length field counts bits, little-endian, modulo 2^64.
    store64le(length, m_byteCount << 3);
    mdblock::pad<64>(m_block, size_t(m_byteCount % 64), length,
                     [this](const uint8_t *p, size_t n) { compressBlocks(m_state, p, n); });
    for (int i = 0; i < 4; ++i)
        store32le(out + 4 * i, m_state[i]);
}

#define MD4_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD4_G(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define MD4_H(x, y, z) ((x) ^ (y) ^ (z))
// Unlike MD5's step, nothing is added after the rotation.
#define MD4_STEP(f, a, b, c, d, w, k, s) a = rotl32(a + f(b, c, d) + (w) + (k), s);
#define MD4_ROUND(f, k, i0, i1, i2, i3, s0, s1, s2, s3)                                                                \
    MD4_STEP(f, a, b, c, d, x[i0], k, s0)                                                                              \
    MD4_STEP(f, d, a, b, c, x[i1], k, s1)                                                                              \
    MD4_STEP(f, c, d, a, b, x[i2], k, s2)                                                                              \
    MD4_STEP(f, b, c, d, a, x[i3], k, s3)

void _svMd4::compressBlocks(uint32_t *state, const uint8_t *p, size_t count) {
    for (; count; --count, p += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i)
            x[i] = load32le(p + 4 * i);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        for (int i = 0; i < 16; i += 4) {
            MD4_ROUND(MD4_F, 0u, i, i + 1, i + 2, i + 3, 3, 7, 11, 19)
        }
        for (int i = 0; i < 4; ++i) {
            MD4_ROUND(MD4_G, 0x5a827999u, i, i + 4, i + 8, i + 12, 3, 5, 9, 13)
        }
        // Starting indexes of the four rows: with i, i + 8, i + 4, i + 12 they read words 0 8 4
        // 12, 2 10 6 14, 1 9 5 13 and 3 11 7 15.
        static const int kOrder3[4] = {0, 2, 1, 3};
        for (int i : kOrder3) {
            MD4_ROUND(MD4_H, 0x6ed9eba1u, i, i + 8, i + 4, i + 12, 3, 9, 11, 15)
        }
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
    }
}

bool _svMd4::digestUtf16Db(XString &text, DataBuffer &out) {
    DataBuffer utf16;
    utf16.setSecure(true); // a password, usually
    if (!text.getUtf16LEDb(false, utf16)) return false;
    // This only reserves the space; addToSize counts it in once the digest is written, so a
    // failure up to here leaves out's size as it was.
    uint8_t *digest = out.getAppendPtr(16);
    if (!digest) return false;
    initialize();
    update(utf16.getData(), utf16.getSize());
    final(digest);
    out.addToSize(16);
    return true;
}

} // namespace sarvik
