/*
 * Computes SHA-1 digests, either streamed through a hasher object or in one call. update and final
 * pass input to the mdblock helpers, which call back into compressBlocks with whole 64-byte
 * blocks, and compressBlocks picks the SHA-extensions or the portable code at run time.
 * m_byteCount links the steps: its remainder modulo 64 says how much of m_block is pending, and
 * its full value becomes the length in the padding. Call initialize between final and the next
 * message, because final leaves the state as the padding left it.
 */
#include "sdk/crypto/sha1.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/byteorder.h"
#include "sdk/core/cpufeatures.h"
#include "sdk/core/databuffer.h"
#include "sdk/crypto/mdblock.h"
#include "sdk/crypto/platformhash.h"

namespace sarvik {

using namespace byteorder;

// The state is loaded here rather than left for initialize, so a hasher is never used uninitialised.
_svSha1::_svSha1() {
    initialize();
}

// The chaining state and the pending message bytes both depend on the input, so neither is left
// behind in released memory.
_svSha1::~_svSha1() {
    secureWipe(m_state, sizeof(m_state));
    secureWipe(m_block, sizeof(m_block));
}

// The digest is finished in a local array before out is touched, so in and out may be the same
// buffer.
bool _svSha1::digestDb(const DataBuffer &in, DataBuffer &out) {
    _svSha1 sha;
    sha.update(in.getData(), in.getSize());
    uint8_t digest[20];
    sha.final(digest);
    return out.append(digest, sizeof(digest));
}

void _svSha1::initialize() {
    m_state[0] = 0x67452301;
    m_state[1] = 0xefcdab89;
    m_state[2] = 0x98badcfe;
    m_state[3] = 0x10325476;
    m_state[4] = 0xc3d2e1f0;
    m_byteCount = 0;
}

void _svSha1::update(const void *data, uint32_t len) {
    if (!data || !len) return;
    // The fill must be taken before the count grows. With 70 bytes already seen, 6 are pending;
    // adding 60 makes the count 130, so the next call starts from 2.
    const size_t fill = size_t(m_byteCount % 64);
    m_byteCount += len;
    mdblock::update<64>(m_block, fill, static_cast<const uint8_t *>(data), len,
                        [this](const uint8_t *p, size_t n) { compressBlocks(m_state, p, n); });
}

void _svSha1::final(uint8_t *out) {
    if (!out) return;
    uint8_t length[8];
    // The padding holds the length in bits, so the byte count is multiplied by 8: 3 bytes are
    // stored as 24. The shift drops the top three bits, which gives the length modulo 2^64.
    store64be(length, m_byteCount << 3);
    mdblock::pad<64>(m_block, size_t(m_byteCount % 64), length,
                     [this](const uint8_t *p, size_t n) { compressBlocks(m_state, p, n); });
    for (int i = 0; i < 5; ++i)
        store32be(out + 4 * i, m_state[i]);
}

void _svSha1::compressBlocks(uint32_t *state, const uint8_t *blocks, size_t count) {
    // Both paths must leave the same state for the same blocks, or digests would depend on the
    // machine.
    if (cpuHas(CPU_SHA))
        compressBlocksShaNi(state, blocks, count);
    else
        compressBlocksPortable(state, blocks, count);
}

// Rounds with the 16-word rolling schedule; the round function and constant change every 20 rounds.
#define SHA1_W(t) (w[(t)&15] = rotl32(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1))
// Picks c where a bit of b is 1 and d where it is 0, with one operation fewer than the usual
// and/not form.
#define SHA1_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
// Majority: a result bit is 1 when at least two of the three inputs have it set.
#define SHA1_F3(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
// Only e and b are written. The other values change role when the caller passes the names shifted
// by one place. wt is expanded once, which matters because SHA1_W stores into w.
#define SHA1_ROUND(f, k, a, b, c, d, e, wt)                                                                            \
    e += rotl32(a, 5) + f(b, c, d) + (k) + (wt);                                                                       \
    b = rotl32(b, 30);
// After five rounds each name is back in its starting role, so groups can follow one another
// without moving values.
#define SHA1_FIVE(f, k, t, wexpr)                                                                                      \
    SHA1_ROUND(f, k, a, b, c, d, e, wexpr(t))                                                                          \
    SHA1_ROUND(f, k, e, a, b, c, d, wexpr(t + 1))                                                                      \
    SHA1_ROUND(f, k, d, e, a, b, c, wexpr(t + 2))                                                                      \
    SHA1_ROUND(f, k, c, d, e, a, b, wexpr(t + 3))                                                                      \
    SHA1_ROUND(f, k, b, c, d, e, a, wexpr(t + 4))
#define SHA1_WLOAD(t) w[t]

void _svSha1::compressBlocksPortable(uint32_t *state, const uint8_t *p, size_t count) {
    for (; count; --count, p += 64) {
        // Sixteen words are enough because SHA1_W overwrites the oldest one. For t = 16 it
        // combines w[13], w[8], w[2] and w[0], and stores the result in w[0]. The rounds must
        // therefore run in ascending order, each expanding its word once.
        uint32_t w[16];
        for (int i = 0; i < 16; ++i)
            w[i] = load32be(p + 4 * i);
        // The rounds work on copies because the old state is added to the result at the end.
        // Eighty rounds are sixteen full groups of five, so a to e finish in their own roles.
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        // Rounds 0 to 15 read the loaded words. The group from 15 to 19 is written out singly
        // because round 15 still reads a loaded word while 16 to 19 need the schedule.
        SHA1_FIVE(SHA1_F1, 0x5a827999, 0, SHA1_WLOAD)
        SHA1_FIVE(SHA1_F1, 0x5a827999, 5, SHA1_WLOAD)
        SHA1_FIVE(SHA1_F1, 0x5a827999, 10, SHA1_WLOAD)
        SHA1_ROUND(SHA1_F1, 0x5a827999, a, b, c, d, e, w[15])
        SHA1_ROUND(SHA1_F1, 0x5a827999, e, a, b, c, d, SHA1_W(16))
        SHA1_ROUND(SHA1_F1, 0x5a827999, d, e, a, b, c, SHA1_W(17))
        SHA1_ROUND(SHA1_F1, 0x5a827999, c, d, e, a, b, SHA1_W(18))
        SHA1_ROUND(SHA1_F1, 0x5a827999, b, c, d, e, a, SHA1_W(19))
        SHA1_FIVE(SHA1_F2, 0x6ed9eba1, 20, SHA1_W)
        SHA1_FIVE(SHA1_F2, 0x6ed9eba1, 25, SHA1_W)
        SHA1_FIVE(SHA1_F2, 0x6ed9eba1, 30, SHA1_W)
        SHA1_FIVE(SHA1_F2, 0x6ed9eba1, 35, SHA1_W)
        SHA1_FIVE(SHA1_F3, 0x8f1bbcdc, 40, SHA1_W)
        SHA1_FIVE(SHA1_F3, 0x8f1bbcdc, 45, SHA1_W)
        SHA1_FIVE(SHA1_F3, 0x8f1bbcdc, 50, SHA1_W)
        SHA1_FIVE(SHA1_F3, 0x8f1bbcdc, 55, SHA1_W)
        SHA1_FIVE(SHA1_F2, 0xca62c1d6, 60, SHA1_W)
        SHA1_FIVE(SHA1_F2, 0xca62c1d6, 65, SHA1_W)
        SHA1_FIVE(SHA1_F2, 0xca62c1d6, 70, SHA1_W)
        SHA1_FIVE(SHA1_F2, 0xca62c1d6, 75, SHA1_W)
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

// When the platform service declines, the hasher does the work; there null data adds nothing and
// the result is the digest of an empty message.
void sha1DigestBytes(const void *data, uint32_t len, uint8_t *out) {
    if (!out || platformHashBytes(1, data, len, out)) return;
    _svSha1 sha;
    sha.update(data, len);
    sha.final(out);
}

} // namespace sarvik
