/*
 * Computes RIPEMD digests of 128, 160, 256 and 320 bits with one compression routine, which picks
 * the variant by the number of 32-bit state words: 4, 5, 8 or 10. update() takes input in pieces
 * and has 64-byte blocks compressed; final() pads the message and writes the state out in
 * little-endian order. Each block is run through two parallel lines of steps that are then added
 * into the state. final() does not restore the starting state, so initialize() must come before
 * the next message.
 */
#include "sdk/crypto/ripemd.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/byteorder.h"
#include "sdk/crypto/mdblock.h"

#include <utility>

namespace sarvik {

using namespace byteorder;

// Message-word order and rotation amounts of the left and right lines, five rounds of 16 steps
// (the four-round variants use the first four).
static const uint8_t kRL[5][16] = {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
                                   {7, 4, 13, 1, 10, 6, 15, 3, 12, 0, 9, 5, 2, 14, 11, 8},
                                   {3, 10, 14, 4, 9, 15, 8, 1, 2, 7, 0, 6, 13, 11, 5, 12},
                                   {1, 9, 11, 10, 0, 8, 12, 4, 13, 3, 7, 15, 14, 5, 6, 2},
                                   {4, 0, 5, 9, 7, 12, 2, 10, 14, 1, 3, 8, 11, 6, 15, 13}};
// Each row is a permutation of 0 to 15, so a line uses each message word once per round. At the
// first step of the second round, the left line takes word 7 and rotates by 7, while the right
// takes word 6 and rotates by 9.
static const uint8_t kRR[5][16] = {{5, 14, 7, 0, 9, 2, 11, 4, 13, 6, 15, 8, 1, 10, 3, 12},
                                   {6, 11, 3, 7, 0, 13, 5, 10, 14, 15, 8, 12, 4, 9, 1, 2},
                                   {15, 5, 1, 3, 7, 14, 6, 9, 11, 8, 12, 2, 10, 0, 4, 13},
                                   {8, 6, 4, 1, 3, 11, 15, 0, 5, 12, 2, 13, 9, 7, 10, 14},
                                   {12, 15, 10, 4, 1, 5, 8, 7, 6, 2, 13, 14, 0, 3, 9, 11}};
static const uint8_t kSL[5][16] = {{11, 14, 15, 12, 5, 8, 7, 9, 11, 13, 14, 15, 6, 7, 9, 8},
                                   {7, 6, 8, 13, 11, 9, 7, 15, 7, 12, 15, 9, 11, 7, 13, 12},
                                   {11, 13, 6, 7, 14, 9, 13, 15, 14, 8, 13, 6, 5, 12, 7, 5},
                                   {11, 12, 14, 15, 14, 15, 9, 8, 9, 14, 5, 6, 8, 6, 5, 12},
                                   {9, 15, 5, 11, 6, 8, 13, 12, 5, 12, 13, 14, 11, 8, 5, 6}};
static const uint8_t kSR[5][16] = {{8, 9, 9, 11, 13, 15, 15, 5, 7, 7, 8, 11, 14, 14, 12, 6},
                                   {9, 13, 15, 7, 12, 8, 9, 11, 7, 7, 12, 7, 6, 15, 13, 11},
                                   {9, 7, 15, 11, 8, 6, 6, 14, 12, 13, 5, 14, 13, 13, 7, 5},
                                   {15, 5, 8, 11, 14, 14, 6, 14, 6, 9, 12, 9, 12, 5, 15, 8},
                                   {8, 5, 12, 9, 12, 5, 14, 6, 8, 13, 6, 5, 15, 13, 11, 11}};
static const uint32_t kKL[5] = {0x00000000, 0x5a827999, 0x6ed9eba1, 0x8f1bbcdc, 0xa953fd4e};
static const uint32_t kKR5[5] = {0x50a28be6, 0x5c4dd124, 0x6d703ef3, 0x7a6d76e9, 0x00000000};
// The right line's last round adds zero in both families, so the four-round variants need a table
// of their own; the left line can share the first four entries of kKL.
static const uint32_t kKR4[4] = {0x50a28be6, 0x5c4dd124, 0x6d703ef3, 0x00000000};
// The word the double-width variants exchange between the lines after each round.
static const uint8_t kSwap256[4] = {0, 1, 2, 3};
// Indexes into a line's words: b is exchanged after the first round, then d, a, c and e.
static const uint8_t kSwap320[5] = {1, 3, 0, 2, 4};
static const uint32_t kRipemdIv[10] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0,
                                       0x76543210, 0xfedcba98, 0x89abcdef, 0x01234567, 0x3c2d1e0f};

// In case 1 the bits of x choose between y and z; in case 3 the bits of z choose between x and y.
static inline uint32_t boolean(unsigned f, uint32_t x, uint32_t y, uint32_t z) {
    switch (f) {
    case 0:
        return x ^ y ^ z;
    case 1:
        return (x & y) | (~x & z);
    case 2:
        return (x | ~y) ^ z;
    case 3:
        return (x & z) | (y & ~z);
    default:
        return x ^ (y | ~z);
    }
}

// One step of a line, a..e being the line's working words (e unused by the four-word variants).
static inline void step(uint32_t *v, bool five, unsigned f, uint32_t x, uint32_t k, unsigned s) {
    // The words move along the array after each step, so v[0] is the one the next step uses up.
    // The new word t must be computed before the moves overwrite its inputs. With five words, v[4]
    // is added after the rotation, and the third word is rotated by 10 as it moves on.
    if (five) {
        const uint32_t t = rotl32(v[0] + boolean(f, v[1], v[2], v[3]) + x + k, s) + v[4];
        v[0] = v[4];
        v[4] = v[3];
        v[3] = rotl32(v[2], 10);
        v[2] = v[1];
        v[1] = t;
    } else {
        const uint32_t t = rotl32(v[0] + boolean(f, v[1], v[2], v[3]) + x + k, s);
        v[0] = v[3];
        v[3] = v[2];
        v[2] = v[1];
        v[1] = t;
    }
}

_svRipemd::_svRipemd(unsigned words) : m_words(words) {
    initialize();
}

_svRipemd::~_svRipemd() {
    secureWipe(m_state, sizeof(m_state));
    secureWipe(m_block, sizeof(m_block));
}

void _svRipemd::initialize() {
    // The eight-word variant skips entry 4, the fifth word of a five-word line: its words 4 to 7
    // come from entries 5 to 8. The other variants read the table straight through.
    for (unsigned i = 0; i < m_words; ++i)
        m_state[i] = kRipemdIv[m_words == 8 && i >= 4 ? i + 1 : i];
    m_byteCount = 0;
}

void _svRipemd::compressBlocks(const uint8_t *p, size_t count) {
    const bool five = m_words == 5 || m_words == 10;
    const bool dual = m_words == 8 || m_words == 10;
    const unsigned n = five ? 5 : 4;
    const unsigned rounds = n;
    for (; count; --count, p += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i)
            x[i] = load32le(p + 4 * i);
        uint32_t l[5] = {0, 0, 0, 0, 0}, r[5] = {0, 0, 0, 0, 0};
        // The single-width variants start both lines from the same words; the double-width ones
        // give the right line the upper half of the state.
        for (unsigned i = 0; i < n; ++i) {
            l[i] = m_state[i];
            r[i] = m_state[dual ? n + i : i];
        }
        for (unsigned round = 0; round < rounds; ++round) {
            const uint32_t kr = five ? kKR5[round] : kKR4[round];
            for (int j = 0; j < 16; ++j) {
                step(l, five, round, x[kRL[round][j]], kKL[round], kSL[round][j]);
                // The right line takes the boolean functions in reverse: its first round uses
                // function 4 of five, or 3 of four.
                step(r, five, rounds - 1 - round, x[kRR[round][j]], kr, kSR[round][j]);
            }
            // Without this exchange the two halves of a double-width state would never affect each
            // other, as each line starts from its own half and is added back to it.
            if (dual) {
                const unsigned w = five ? kSwap320[round] : kSwap256[round];
                std::swap(l[w], r[w]);
            }
        }
        if (dual) {
            for (unsigned i = 0; i < n; ++i) {
                m_state[i] += l[i];
                m_state[n + i] += r[i];
            }
        } else if (five) {
            // Each new word adds an old word to one word from each line, all at shifted positions.
            // The new word 0 waits in t because the old one is still needed for the last word.
            const uint32_t t = m_state[1] + l[2] + r[3];
            m_state[1] = m_state[2] + l[3] + r[4];
            m_state[2] = m_state[3] + l[4] + r[0];
            m_state[3] = m_state[4] + l[0] + r[1];
            m_state[4] = m_state[0] + l[1] + r[2];
            m_state[0] = t;
        } else {
            const uint32_t t = m_state[1] + l[2] + r[3];
            m_state[1] = m_state[2] + l[3] + r[0];
            m_state[2] = m_state[3] + l[0] + r[1];
            m_state[3] = m_state[0] + l[1] + r[2];
            m_state[0] = t;
        }
    }
}

void _svRipemd::update(const void *data, uint32_t len) {
    if (!data || !len) return;
    // Taken before the count grows, this is how many bytes already wait in m_block: after 70 bytes
    // it is 6.
    const size_t fill = size_t(m_byteCount % 64);
    m_byteCount += len;
    mdblock::update<64>(m_block, fill, static_cast<const uint8_t *>(data), len,
                        [this](const uint8_t *b, size_t n) { compressBlocks(b, n); });
}

void _svRipemd::final(uint8_t *out) {
    if (!out) return;
    uint8_t length[8];
    // The length is in bits and covers the message alone: 3 bytes give 24. Padding goes straight
    // to compressBlocks(), so it does not change m_byteCount.
    store64le(length, m_byteCount << 3);
    mdblock::pad<64>(m_block, size_t(m_byteCount % 64), length,
                     [this](const uint8_t *b, size_t n) { compressBlocks(b, n); });
    // out must have room for 4 bytes per state word, from 16 to 40 in all.
    for (unsigned i = 0; i < m_words; ++i)
        store32le(out + 4 * i, m_state[i]);
}

// Discards any message in progress. Null or empty data gives the digest of the empty message.
void _svRipemd::digestBytes(const void *data, uint32_t len, uint8_t *out) {
    initialize();
    update(data, len);
    final(out);
}

} // namespace sarvik
