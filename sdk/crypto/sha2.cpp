/*
 * Computes SHA-224, SHA-256, SHA-384 and SHA-512 digests, streamed or in one call. The variant
 * selects one of two engines: 32-bit words with 64-byte blocks for 224 and 256, or 64-bit words
 * with 128-byte blocks for 384 and 512. update and final hand bytes to the mdblock helpers, which
 * call back into compress256Blocks or compress512Blocks, and these choose an accelerated or
 * portable routine at run time. m_byteCount supplies both the fill of m_block and the length in
 * the padding. The one-shot functions try the platform service first and otherwise run a temporary
 * hasher.
 */
#include "sdk/crypto/sha2.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/byteorder.h"
#include "sdk/core/cpufeatures.h"
#include "sdk/core/databuffer.h"
#include "sdk/crypto/mdblock.h"
#include "sdk/crypto/platformhash.h"

#include <new>

namespace sarvik {

using namespace byteorder;

// The variants of one engine differ in their starting values as well as in digest length, so a
// SHA-224 digest is not a shortened SHA-256 digest.
static const uint32_t kIv224[8] = {0xc1059ed8, 0x367cd507, 0x3070dd17, 0xf70e5939,
                                   0xffc00b31, 0x68581511, 0x64f98fa7, 0xbefa4fa4};
static const uint32_t kIv256[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
static const uint64_t kIv384[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17, 0x152fecd8f70e5939,
                                   0x67332667ffc00b31, 0x8eb44a8768581511, 0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
static const uint64_t kIv512[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
                                   0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

// The size is checked here because the constructor would quietly turn an unsupported one into 256.
// The nothrow form makes a failed allocation return null instead of throwing.
_svSha2 *_svSha2::createNewObject(int bits) {
    if (bits != 224 && bits != 256 && bits != 384 && bits != 512) return nullptr;
    return new (std::nothrow) _svSha2(bits);
}

// m_variant has to be set before initialize runs, since that reads it to choose the starting
// values. A request for 300, for example, becomes 256.
_svSha2::_svSha2(int bits) : m_variant(bits == 224 || bits == 384 || bits == 512 ? bits : 256) {
    initialize();
}

_svSha2::~_svSha2() {
    secureWipe(m_state32, sizeof(m_state32));
    secureWipe(m_state64, sizeof(m_state64));
    secureWipe(m_block, sizeof(m_block));
}

// The pointer refers to a shared constant table. Copy the eight words before compressing, because
// the compression functions update their state in place.
const uint32_t *_svSha2::initialState256(int bits) {
    return bits == 224 ? kIv224 : kIv256;
}

// Both state arrays are loaded whatever the variant, though update and final use only the one that
// matches it. m_block needs no clearing: a zero count means that none of its bytes are pending.
void _svSha2::initialize() {
    for (int i = 0; i < 8; ++i) {
        m_state32[i] = m_variant == 224 ? kIv224[i] : kIv256[i];
        m_state64[i] = m_variant == 384 ? kIv384[i] : kIv512[i];
    }
    m_byteCount = 0;
}

void _svSha2::update(const void *data, uint32_t len) {
    if (!data || !len) return;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // Taken before the count grows, and dependent on the variant: after 200 bytes, 8 are pending
    // with 64-byte blocks but 72 with 128-byte blocks.
    const size_t fill = size_t(m_byteCount % blockSize());
    m_byteCount += len;
    // The block size is a template argument of the helper, so it has to be chosen by a branch
    // rather than passed as a value.
    if (blockSize() == 64)
        mdblock::update<64>(m_block, fill, p, len,
                            [this](const uint8_t *b, size_t n) { compress256Blocks(m_state32, b, n); });
    else
        mdblock::update<128>(m_block, fill, p, len,
                             [this](const uint8_t *b, size_t n) { compress512Blocks(m_state64, b, n); });
}

// A null out returns before any padding, so the message stays open and can still be continued.
void _svSha2::final(uint8_t *out) {
    if (!out) return;
    if (blockSize() == 64) {
        uint8_t length[8];
        // The length field counts bits and is 8 bytes wide here: 200 bytes are stored as 1600.
        store64be(length, m_byteCount << 3);
        mdblock::pad<64>(m_block, size_t(m_byteCount % 64), length,
                         [this](const uint8_t *b, size_t n) { compress256Blocks(m_state32, b, n); });
        // SHA-224 writes 28 / 4 = 7 words and leaves out the eighth; SHA-256 writes all 8.
        for (int i = 0; i < digestLength() / 4; ++i)
            store32be(out + 4 * i, m_state32[i]);
    } else {
        // The larger block has a 16-byte length field, high half first. The high half receives the
        // three bits that the shift by 3 pushes out of the low half: a count of 2^61 bytes gives 1
        // and 0.
        uint8_t length[16];
        store64be(length, m_byteCount >> 61);
        store64be(length + 8, m_byteCount << 3);
        mdblock::pad<128>(m_block, size_t(m_byteCount % 128), length,
                          [this](const uint8_t *b, size_t n) { compress512Blocks(m_state64, b, n); });
        // SHA-384 writes 48 / 8 = 6 of the eight words; SHA-512 writes all 8.
        for (int i = 0; i < digestLength() / 8; ++i)
            store64be(out + 8 * i, m_state64[i]);
    }
    // Padding has changed the state, so it is reloaded here and the object can take another
    // message at once. _svSha1 does not do this.
    initialize();
}

// bits configures the local hasher and hashId goes to the platform service. Nothing here checks
// that they name the same algorithm, so callers must pass a matching pair. Null data is ignored by
// update, so the local path then returns the digest of an empty message.
static bool calcSha2Bytes(int bits, int hashId, const void *data, uint32_t len, uint8_t *out) {
    if (!out) return false;
    if (platformHashBytes(hashId, data, len, out)) return true;
    _svSha2 sha(bits);
    sha.update(data, len);
    sha.final(out);
    return true;
}

// The ids follow no numeric order with the digest size (7, 2 and 3 for 256, 384 and 512), so keep
// each one with its size when editing.
bool _svSha2::calcSha256Bytes(const void *data, uint32_t len, uint8_t *out) {
    return calcSha2Bytes(256, 7, data, len, out);
}
bool _svSha2::calcSha384Bytes(const void *data, uint32_t len, uint8_t *out) {
    return calcSha2Bytes(384, 2, data, len, out);
}
bool _svSha2::calcSha512Bytes(const void *data, uint32_t len, uint8_t *out) {
    return calcSha2Bytes(512, 3, data, len, out);
}

bool _svSha2::calcSha256Db(const DataBuffer &db, uint8_t *out) {
    return calcSha256Bytes(db.getData(), db.getSize(), out);
}
bool _svSha2::calcSha384Db(const DataBuffer &db, uint8_t *out) {
    return calcSha384Bytes(db.getData(), db.getSize(), out);
}
bool _svSha2::calcSha512Db(const DataBuffer &db, uint8_t *out) {
    return calcSha512Bytes(db.getData(), db.getSize(), out);
}

// The choice is made on each call, and both routines must produce identical states, as digests may
// not vary with the processor.
void _svSha2::compress512Blocks(uint64_t *state, const uint8_t *blocks, size_t count) {
    if (cpuHas(CPU_AVX512 | CPU_BMI2))
        compress512Vector(state, blocks, count);
    else
        compress512Portable(state, blocks, count);
}

void _svSha2::compress256Blocks(uint32_t *state, const uint8_t *blocks, size_t count) {
    if (cpuHas(CPU_SHA))
        compress256ShaNi(state, blocks, count);
    else
        compress256Portable(state, blocks, count);
}

// Shared with the SHA-extensions code, which adds them four at a time.
extern const uint32_t kSha256K[64];
// One constant per round, in round order; the index is the round number, so the order of the
// entries matters.
const uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// A const at namespace scope is private to its source file unless it has been declared extern
// first. Without this line, another source file could not link to the table.
extern const uint64_t kSha512K[80];
const uint64_t kSha512K[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817};

// One round: h receives the new a, d the new e; callers rotate the names instead of moving values.
#define SHA2_ROUND(a, b, c, d, e, f, g, h, k, w, S0, S1)                                                               \
    {                                                                                                                  \
        const auto t1 = h + S1(e) + (g ^ (e & (f ^ g))) + (k) + (w);                                                   \
        d += t1;                                                                                                       \
        h = t1 + S0(a) + ((a & b) | (c & (a | b)));                                                                    \
    }
// Each line shifts the eight names by one place, and after eight rounds they are back where they
// began, so groups can be chained. W is expanded once per round, which the schedule macros rely on
// because they modify w. SHA2_ROUND takes its word type from h, so the same text serves both the
// 32-bit and the 64-bit engine.
#define SHA2_EIGHT(t, K, W, S0, S1)                                                                                    \
    SHA2_ROUND(a, b, c, d, e, f, g, h, K[(t)], W((t)), S0, S1)                                                         \
    SHA2_ROUND(h, a, b, c, d, e, f, g, K[(t) + 1], W((t) + 1), S0, S1)                                                 \
    SHA2_ROUND(g, h, a, b, c, d, e, f, K[(t) + 2], W((t) + 2), S0, S1)                                                 \
    SHA2_ROUND(f, g, h, a, b, c, d, e, K[(t) + 3], W((t) + 3), S0, S1)                                                 \
    SHA2_ROUND(e, f, g, h, a, b, c, d, K[(t) + 4], W((t) + 4), S0, S1)                                                 \
    SHA2_ROUND(d, e, f, g, h, a, b, c, K[(t) + 5], W((t) + 5), S0, S1)                                                 \
    SHA2_ROUND(c, d, e, f, g, h, a, b, K[(t) + 6], W((t) + 6), S0, S1)                                                 \
    SHA2_ROUND(b, c, d, e, f, g, h, a, K[(t) + 7], W((t) + 7), S0, S1)
// Valid only for rounds 0 to 15, whose words come straight from the block. It refers to the local
// array w of the function that uses it.
#define SHA2_WLOAD(t) w[t]

// The capital pair mixes the working variables a and e within a round and consists of rotations
// only.
#define S256_0(x) (rotr32(x, 2) ^ rotr32(x, 13) ^ rotr32(x, 22))
#define S256_1(x) (rotr32(x, 6) ^ rotr32(x, 11) ^ rotr32(x, 25))
// The lower-case pair belongs to the message schedule, and its last term is a plain shift, not a
// rotation. The names differ from the pair above only in case, so they are easy to swap by
// mistake.
#define s256_0(x) (rotr32(x, 7) ^ rotr32(x, 18) ^ ((x) >> 3))
#define s256_1(x) (rotr32(x, 17) ^ rotr32(x, 19) ^ ((x) >> 10))
// The slot for round t still holds the word from round t - 16, so += includes that term. For t =
// 16, w[0] gains terms from w[14], w[9] and w[1]. Each t must be evaluated once and in ascending
// order.
#define S256_W(t) (w[(t)&15] += s256_1(w[((t) + 14) & 15]) + w[((t) + 9) & 15] + s256_0(w[((t) + 1) & 15]))

// Chains count consecutive blocks through state; a count of zero leaves it unchanged.
void _svSha2::compress256Portable(uint32_t *state, const uint8_t *p, size_t count) {
    for (; count; --count, p += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i)
            w[i] = load32be(p + 4 * i);
        // The rounds run on copies, because the values held in state are needed again for the sums
        // after the last round.
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
        SHA2_EIGHT(0, kSha256K, SHA2_WLOAD, S256_0, S256_1)
        SHA2_EIGHT(8, kSha256K, SHA2_WLOAD, S256_0, S256_1)
        for (int t = 16; t < 64; t += 16) {
            // Each pass covers 16 rounds and renews all of w once; three passes take t from 16 to
            // 63.
            SHA2_EIGHT(t, kSha256K, S256_W, S256_0, S256_1)
            SHA2_EIGHT(t + 8, kSha256K, S256_W, S256_0, S256_1)
        }
        // Adding the old state makes the step hard to run backwards. The 64 rounds are eight full
        // groups, so every letter is back in its own role, and the sums wrap modulo 2^32.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

// The 64-bit engine has the same structure as the 32-bit one, with its own rotation and shift
// distances; the two sets are not interchangeable.
#define S512_0(x) (rotr64(x, 28) ^ rotr64(x, 34) ^ rotr64(x, 39))
#define S512_1(x) (rotr64(x, 14) ^ rotr64(x, 18) ^ rotr64(x, 41))
#define s512_0(x) (rotr64(x, 1) ^ rotr64(x, 8) ^ ((x) >> 7))
#define s512_1(x) (rotr64(x, 19) ^ rotr64(x, 61) ^ ((x) >> 6))
// Uses the same slot distances as S256_W, so the same rule of one evaluation per round in
// ascending order applies.
#define S512_W(t) (w[(t)&15] += s512_1(w[((t) + 14) & 15]) + w[((t) + 9) & 15] + s512_0(w[((t) + 1) & 15]))

// Differs from compress256Portable in its 8-byte words, 128-byte blocks and 80 rounds; the round
// macros are shared, so a change to them affects both.
void _svSha2::compress512Portable(uint64_t *state, const uint8_t *p, size_t count) {
    for (; count; --count, p += 128) {
        uint64_t w[16];
        for (int i = 0; i < 16; ++i)
            w[i] = load64be(p + 8 * i);
        uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
        uint64_t e = state[4], f = state[5], g = state[6], h = state[7];
        SHA2_EIGHT(0, kSha512K, SHA2_WLOAD, S512_0, S512_1)
        SHA2_EIGHT(8, kSha512K, SHA2_WLOAD, S512_0, S512_1)
        for (int t = 16; t < 80; t += 16) {
            // Four passes here, with t starting at 16, 32, 48 and 64, so the last constant read is
            // kSha512K[79].
            SHA2_EIGHT(t, kSha512K, S512_W, S512_0, S512_1)
            SHA2_EIGHT(t + 8, kSha512K, S512_W, S512_0, S512_1)
        }
        // These sums wrap modulo 2^64, and the result is the starting state for the next block.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

} // namespace sarvik
