// GHASH (NIST SP 800-38D) and GCM's counter-mode pass over whole blocks.
// The arithmetic runs in the byte-reflected form of RFC 8452 (POLYVAL), where carry-less
// multiplication needs no bit reversal: GHASH(H, X) = rev(POLYVAL(H*x, rev(X))).
#pragma once

#include <cstddef>
#include <cstdint>

namespace sarvik {

class AesCore;

class GhashKey {
public:
    GhashKey() = default;
    ~GhashKey();
    GhashKey(const GhashKey &) = delete;
    GhashKey &operator=(const GhashKey &) = delete;

    // h is E(K, 0^128); the accelerated code is used when the CPU has PCLMULQDQ.
    void setKey(const uint8_t h[16]);
    bool accelerated() const { return m_hw; }

    // y = (y XOR X(i)) * H for each of the blocks, y in GHASH's byte order.
    void update(uint8_t y[16], const uint8_t *blocks, size_t n);

    static const unsigned kPowers = 16;
    // H^16 down to H^1 in the reflected form (low, high 64-bit halves), for the accelerated code;
    // the powers above H^1 are made on the first call that has enough blocks to use them.
    const uint64_t (*powerTable())[2];

private:
    alignas(32) uint64_t m_pow[kPowers][2] = {};
    bool m_hw = false;
    bool m_havePowers = false;
};

// GCM's data pass over whole blocks: XOR with E(K, counter) (counter advanced by inc32) and
// GHASH of the ciphertext, the input's when decrypting. In and out may be the same buffer.
void gcmCryptBlocks(const AesCore &aes, GhashKey &gh, uint8_t counter[16], uint8_t y[16], bool encrypt,
                    const uint8_t *in, uint8_t *out, size_t blocks);

// The bit-by-bit product in GCM's field (SP 800-38D algorithm 1): the reference for the fast code.
void gcmGfMul(const uint8_t x[16], const uint8_t y[16], uint8_t out[16]);

namespace clmul {
// PCLMULQDQ kernels behind GhashKey; callable only when cpuHas(CPU_PCLMUL). The tables hold
// H^16 .. H^1 (index 15 is H).
void computePowers(uint64_t pow[16][2]);
void update(const uint64_t pow[16][2], uint8_t y[16], const uint8_t *blocks, size_t n);
// Requires CPU_AESNI as well.
void gcmCryptBlocks(const uint8_t *rk, unsigned rounds, const uint64_t pow[16][2], uint8_t counter[16], uint8_t y[16],
                    bool encrypt, const uint8_t *in, uint8_t *out, size_t blocks);
// Requires CPU_VAES: whole groups of 16 blocks; returns the blocks done.
size_t gcmCryptBlocksVaes(const uint8_t *rk, unsigned rounds, const uint64_t pow[16][2], uint8_t counter[16],
                          uint8_t y[16], bool encrypt, const uint8_t *in, uint8_t *out, size_t blocks);
} // namespace clmul

} // namespace sarvik
