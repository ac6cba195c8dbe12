/*
 * Computes SHA-3 digests with a sponge: message bytes are XORed into a 25-lane state one block at
 * a time, and the state is permuted after each block. absorb sends whole blocks straight to the
 * permutation and keeps a partial one pending; finalize pads that remainder, permutes once more
 * and copies the digest out. Both reach the rounds through absorbLanes, which picks a BMI or a
 * portable build of the same inlined code. The rate in lanes is passed to each call instead of
 * being stored, so absorb and finalize must be given the same one. An object serves one message,
 * since finalize does not reset it.
 */
#include "sdk/crypto/sha3.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/byteorder.h"
#include "sdk/core/cpufeatures.h"

#include <cstring>

namespace sarvik {

using namespace byteorder;

// One constant per round, XORed into lane 0 only: plane b passes it to KECCAK_CHI and the other
// four planes pass 0. They make the rounds differ from each other.
static const uint64_t kRoundConstants[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000, 0x000000000000808b,
    0x0000000080000001, 0x8000000080008081, 0x8000000000008009, 0x000000000000008a, 0x0000000000000088,
    0x0000000080008009, 0x000000008000000a, 0x000000008000808b, 0x800000000000008b, 0x8000000000008089,
    0x8000000000008003, 0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008};

namespace {

// Rotates left by n, which must be below 64. The mask keeps the right shift in range as well: for
// n = 0 it shifts by 0, not by an undefined 64, and the result is x.
inline uint64_t rol(uint64_t x, unsigned n) {
    return (x << n) | (x >> ((64 - n) & 63));
}

// The lanes have names, not array slots, so that the compiler keeps them in registers: A##y##x for
// plane y in b g k m s and column x in a e i o u (lane 5y + x). One round goes from the A set to
// the E set (then back), given A's column parities C0..C4, which it replaces by E's.
#define KECCAK_LANES(E)                                                                                                \
    uint64_t E##ba, E##be, E##bi, E##bo, E##bu, E##ga, E##ge, E##gi, E##go, E##gu, E##ka, E##ke, E##ki, E##ko, E##ku,  \
        E##ma, E##me, E##mi, E##mo, E##mu, E##sa, E##se, E##si, E##so, E##su

// Chi over output plane P from its five lanes after theta, rho and pi; the results start (OP =)
// or update (OP ^=) the parities.
#define KECCAK_CHI(E, P, OP, B0, B1, B2, B3, B4, RC)                                                                   \
    {                                                                                                                  \
        const uint64_t b0 = B0, b1 = B1, b2 = B2, b3 = B3, b4 = B4;                                                    \
        E##P##a = b0 ^ (~b1 & b2) ^ (RC);                                                                              \
        E##P##e = b1 ^ (~b2 & b3);                                                                                     \
        E##P##i = b2 ^ (~b3 & b4);                                                                                     \
        E##P##o = b3 ^ (~b4 & b0);                                                                                     \
        E##P##u = b4 ^ (~b0 & b1);                                                                                     \
        C0 OP E##P##a;                                                                                                 \
        C1 OP E##P##e;                                                                                                 \
        C2 OP E##P##i;                                                                                                 \
        C3 OP E##P##o;                                                                                                 \
        C4 OP E##P##u;                                                                                                 \
    }

// Pi moves lane (x, y) to (y, 2x + 3y), so output plane Y gathers its lanes along a diagonal.
#define KECCAK_ROUND(A, E, RC)                                                                                         \
    {                                                                                                                  \
        const uint64_t Da = C4 ^ rol(C1, 1), De = C0 ^ rol(C2, 1), Di = C1 ^ rol(C3, 1), Do = C2 ^ rol(C4, 1),         \
                       Du = C3 ^ rol(C0, 1);                                                                           \
        KECCAK_CHI(E, b, =, A##ba ^ Da, rol(A##ge ^ De, 44), rol(A##ki ^ Di, 43), rol(A##mo ^ Do, 21),                 \
                   rol(A##su ^ Du, 14), RC)                                                                            \
        KECCAK_CHI(E, g, ^=, rol(A##bo ^ Do, 28), rol(A##gu ^ Du, 20), rol(A##ka ^ Da, 3), rol(A##me ^ De, 45),        \
                   rol(A##si ^ Di, 61), 0)                                                                             \
        KECCAK_CHI(E, k, ^=, rol(A##be ^ De, 1), rol(A##gi ^ Di, 6), rol(A##ko ^ Do, 25), rol(A##mu ^ Du, 8),          \
                   rol(A##sa ^ Da, 18), 0)                                                                             \
        KECCAK_CHI(E, m, ^=, rol(A##bu ^ Du, 27), rol(A##ga ^ Da, 36), rol(A##ke ^ De, 10), rol(A##mi ^ Di, 15),       \
                   rol(A##so ^ Do, 56), 0)                                                                             \
        KECCAK_CHI(E, s, ^=, rol(A##bi ^ Di, 62), rol(A##go ^ Do, 55), rol(A##ku ^ Du, 39), rol(A##ma ^ Da, 41),       \
                   rol(A##se ^ De, 2), 0)                                                                              \
    }

// All 24 rounds, two per turn so that no lane is copied.
__attribute__((always_inline)) inline void keccakRounds(uint64_t *s) {
    // These start without values; the first round of each pair writes all 25 before the second
    // reads them.
    KECCAK_LANES(E);
    uint64_t Aba = s[0], Abe = s[1], Abi = s[2], Abo = s[3], Abu = s[4], Aga = s[5], Age = s[6], Agi = s[7], Ago = s[8],
             Agu = s[9], Aka = s[10], Ake = s[11], Aki = s[12], Ako = s[13], Aku = s[14], Ama = s[15], Ame = s[16],
             Ami = s[17], Amo = s[18], Amu = s[19], Asa = s[20], Ase = s[21], Asi = s[22], Aso = s[23], Asu = s[24];
    // Column parities are computed in full just once, here. From then on each round's chi step
    // leaves the parities of its output for the theta step of the next round.
    uint64_t C0 = Aba ^ Aga ^ Aka ^ Ama ^ Asa, C1 = Abe ^ Age ^ Ake ^ Ame ^ Ase, C2 = Abi ^ Agi ^ Aki ^ Ami ^ Asi,
             C3 = Abo ^ Ago ^ Ako ^ Amo ^ Aso, C4 = Abu ^ Agu ^ Aku ^ Amu ^ Asu;
    // Each turn goes from A to E and back, so after the even total of 24 the result is in the A
    // lanes.
    for (int round = 0; round < 24; round += 2) {
        KECCAK_ROUND(A, E, kRoundConstants[round])
        KECCAK_ROUND(E, A, kRoundConstants[round + 1])
    }
    // Listed in lane order 5y + x, matching the load above, so the copy puts each lane back in its
    // own slot.
    const uint64_t out[25] = {Aba, Abe, Abi, Abo, Abu, Aga, Age, Agi, Ago, Agu, Aka, Ake, Aki,
                              Ako, Aku, Ama, Ame, Ami, Amo, Amu, Asa, Ase, Asi, Aso, Asu};
    memcpy(s, out, sizeof(out));
}

#undef KECCAK_LANES
#undef KECCAK_CHI
#undef KECCAK_ROUND

// `blocks` blocks of rateLanes lanes each xored into the state and permuted (with no lanes, just
// the permutations).
__attribute__((always_inline)) inline void absorbBlocks(uint64_t *s, const uint8_t *p, size_t blocks,
                                                        unsigned rateLanes) {
    // The body runs before the count is tested, so blocks must be at least 1; a 0 would wrap round
    // at the decrement. absorbLanes filters that case out.
    do {
        for (unsigned i = 0; i < rateLanes; ++i)
            s[i] ^= load64le(p + 8 * i);
        keccakRounds(s);
        p += 8 * rateLanes;
    } while (--blocks);
}

// The same rounds with ANDN for chi and RORX for rho.
__attribute__((target("bmi,bmi2"))) void absorbBmi(uint64_t *s, const uint8_t *p, size_t blocks, unsigned rateLanes) {
    // Because absorbBlocks and keccakRounds are forced inline, their code is compiled inside this
    // function and so under its target attribute. An ordinary call would run rounds built without
    // BMI.
    absorbBlocks(s, p, blocks, rateLanes);
}

void absorbPortable(uint64_t *s, const uint8_t *p, size_t blocks, unsigned rateLanes) {
    absorbBlocks(s, p, blocks, rateLanes);
}

// Chosen once per call, not per block.
void absorbLanes(uint64_t *s, const uint8_t *p, size_t blocks, unsigned rateLanes) {
    // A normal case: absorb passes 0 whenever the data left does not fill a block.
    if (blocks == 0) return;
    if (cpuHas(CPU_BMI2))
        absorbBmi(s, p, blocks, rateLanes);
    else
        absorbPortable(s, p, blocks, rateLanes);
}

} // namespace

void keccakF1600(uint64_t *s) {
    // One block of zero lanes XORs nothing in, so the null pointer is not read and only the
    // permutation runs.
    absorbLanes(s, nullptr, 1, 0);
}

_svSha3::_svSha3() : m_pendingCount(0) {
    std::memset(m_state, 0, sizeof(m_state));
}

_svSha3::~_svSha3() {
    // Both arrays hold message bytes or values derived from them, so they are cleared when the
    // object goes.
    secureWipe(m_state, sizeof(m_state));
    secureWipe(m_pending, sizeof(m_pending));
}

// On return m_pendingCount is below the block size, which finalize relies on to have room for its
// padding. The largest rate used here, 18 lanes, makes a block of 144 bytes, so the count fits in
// 8 bits.
void _svSha3::absorb(const void *data, uint32_t len, unsigned rateLanes) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // Nothing changes for null or empty input, so finalizing after it gives the digest of what was
    // absorbed before, or of the empty message.
    if (!p || !len) return;
    const unsigned blockSize = 8 * rateLanes;
    if (m_pendingCount) {
        // Older bytes must go in first, so the pending block is topped up before new data is used
        // directly. At 17 lanes a block is 136 bytes: with 100 pending and 50 new, 36 complete the
        // block and 14 go on below; with 20 new, the count becomes 120 and the call ends.
        const uint32_t take = len < blockSize - m_pendingCount ? len : blockSize - m_pendingCount;
        std::memcpy(m_pending + m_pendingCount, p, take);
        m_pendingCount = uint8_t(m_pendingCount + take);
        p += take;
        len -= take;
        if (m_pendingCount < blockSize) return;
        absorbLanes(m_state, m_pending, 1, rateLanes);
        m_pendingCount = 0;
    }
    // Whole blocks are read from the caller's memory without a copy. For 300 bytes at 136 per
    // block, two blocks take 272 and 28 stay pending.
    const uint32_t whole = len / blockSize;
    absorbLanes(m_state, p, whole, rateLanes);
    p += static_cast<size_t>(whole) * blockSize;
    len -= whole * blockSize;
    std::memcpy(m_pending, p, len);
    m_pendingCount = uint8_t(len);
}

void _svSha3::finalize(uint8_t *out, unsigned rateLanes, unsigned digestLen) {
    const unsigned blockSize = 8 * rateLanes;
    // Clears what earlier blocks left behind the pending bytes, since the whole block is about to
    // be absorbed.
    std::memset(m_pending + m_pendingCount, 0, blockSize - m_pendingCount);
    m_pending[m_pendingCount] = 0x06;
    // OR, not assignment: if only one byte is free, both padding marks share it and it becomes
    // 0x86.
    m_pending[blockSize - 1] |= 0x80;
    absorbLanes(m_state, m_pending, 1, rateLanes);
    // Whole lanes are written out as little-endian bytes first because a digest may end inside a
    // lane: 28 bytes are three and a half lanes. digestLen must not exceed 8 * rateLanes, as only
    // that much is filled.
    uint8_t lanes[200];
    for (unsigned i = 0; i < rateLanes; ++i)
        store64le(lanes + 8 * i, m_state[i]);
    std::memcpy(out, lanes, digestLen);
}

bool sha3Digest(const void *data, uint32_t len, unsigned rateLanes, unsigned digestLen, uint8_t *out) {
    if (!out) return false;
    _svSha3 sponge;
    sponge.absorb(data, len, rateLanes);
    sponge.finalize(out, rateLanes, digestLen);
    return true;
}

bool sha3_224Digest(const void *data, uint32_t len, uint8_t *out) {
    // The part of the 1600-bit state outside the rate is twice the digest size: 1600 - 2 * 224 =
    // 1152 bits, or 18 lanes. The other three rates follow in the same way.
    return sha3Digest(data, len, 18, 28, out);
}
bool sha3_256Digest(const void *data, uint32_t len, uint8_t *out) {
    return sha3Digest(data, len, 17, 32, out);
}
bool sha3_384Digest(const void *data, uint32_t len, uint8_t *out) {
    return sha3Digest(data, len, 13, 48, out);
}
bool sha3_512Digest(const void *data, uint32_t len, uint8_t *out) {
    return sha3Digest(data, len, 9, 64, out);
}

} // namespace sarvik
