#include "sdk/crypto/sha3.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/byteorder.h"

#include <cstring>

namespace sarvik {

using namespace byteorder;

static const uint64_t kRoundConstants[24] = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000, 0x000000000000808b,
    0x0000000080000001, 0x8000000080008081, 0x8000000000008009, 0x000000000000008a, 0x0000000000000088,
    0x0000000080008009, 0x000000008000000a, 0x000000008000808b, 0x800000000000008b, 0x8000000000008089,
    0x8000000000008003, 0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008};

// rho rotation offsets and pi destinations, following lane 1 around the pi cycle.
static const unsigned kRho[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                  27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
static const unsigned kPi[24] = {10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1};

void keccakF1600(uint64_t *s) {
    for (int round = 0; round < 24; ++round) {
        uint64_t c[5];
        for (int x = 0; x < 5; ++x)
            c[x] = s[x] ^ s[x + 5] ^ s[x + 10] ^ s[x + 15] ^ s[x + 20];
        for (int x = 0; x < 5; ++x) {
            const uint64_t d = c[(x + 4) % 5] ^ rotl64(c[(x + 1) % 5], 1);
            for (int y = 0; y < 25; y += 5)
                s[y + x] ^= d;
        }
        uint64_t carried = s[1];
        for (int i = 0; i < 24; ++i) {
            const uint64_t next = s[kPi[i]];
            s[kPi[i]] = rotl64(carried, kRho[i]);
            carried = next;
        }
        for (int y = 0; y < 25; y += 5) {
            const uint64_t r0 = s[y], r1 = s[y + 1], r2 = s[y + 2], r3 = s[y + 3], r4 = s[y + 4];
            s[y] = r0 ^ (~r1 & r2);
            s[y + 1] = r1 ^ (~r2 & r3);
            s[y + 2] = r2 ^ (~r3 & r4);
            s[y + 3] = r3 ^ (~r4 & r0);
            s[y + 4] = r4 ^ (~r0 & r1);
        }
        s[0] ^= kRoundConstants[round];
    }
}

static void xorBlock(uint64_t *state, const uint8_t *block, unsigned rateLanes) {
    for (unsigned i = 0; i < rateLanes; ++i)
        state[i] ^= load64le(block + 8 * i);
}

_svSha3::_svSha3() : m_pendingCount(0) {
    std::memset(m_state, 0, sizeof(m_state));
}

_svSha3::~_svSha3() {
    secureWipe(m_state, sizeof(m_state));
    secureWipe(m_pending, sizeof(m_pending));
}

void _svSha3::absorb(const void *data, uint32_t len, unsigned rateLanes) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    if (!p || !len) return;
    const unsigned blockSize = 8 * rateLanes;
    if (m_pendingCount) {
        const uint32_t take = len < blockSize - m_pendingCount ? len : blockSize - m_pendingCount;
        std::memcpy(m_pending + m_pendingCount, p, take);
        m_pendingCount = uint8_t(m_pendingCount + take);
        p += take;
        len -= take;
        if (m_pendingCount < blockSize) return;
        xorBlock(m_state, m_pending, rateLanes);
        keccakF1600(m_state);
        m_pendingCount = 0;
    }
    for (; len >= blockSize; p += blockSize, len -= blockSize) {
        xorBlock(m_state, p, rateLanes);
        keccakF1600(m_state);
    }
    std::memcpy(m_pending, p, len);
    m_pendingCount = uint8_t(len);
}

void _svSha3::finalize(uint8_t *out, unsigned rateLanes, unsigned digestLen) {
    const unsigned blockSize = 8 * rateLanes;
    std::memset(m_pending + m_pendingCount, 0, blockSize - m_pendingCount);
    m_pending[m_pendingCount] = 0x06;
    m_pending[blockSize - 1] |= 0x80;
    xorBlock(m_state, m_pending, rateLanes);
    keccakF1600(m_state);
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
