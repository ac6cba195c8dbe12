// Poly1305 one-time authenticator (RFC 8439 section 2.5).
#pragma once

#include <cstddef>
#include <cstdint>

namespace sarvik {

class _svPoly1305 {
public:
    _svPoly1305() = default;
    virtual ~_svPoly1305();
    _svPoly1305(const _svPoly1305 &) = delete;
    _svPoly1305 &operator=(const _svPoly1305 &) = delete;

    // Keys the authenticator with 32 bytes (r, then the pad s); a null key does nothing.
    void init(const uint8_t *key);
    // Null data or length 0 succeed at once.
    bool update(const uint8_t *data, size_t length);
    // Writes the 16-byte tag and wipes the key; false only for a null output.
    bool finalize(uint8_t *tag);

    // ChaCha20 (the state as chachaXorBlocks takes it) over whole blocks in -> out with the text
    // (out when encrypting, in when decrypting) authenticated in the same pass, where the CPU's
    // widest path for both is AVX2; returns the blocks done so, which the caller neither encrypts
    // nor updates again (none when bytes wait in the buffer or the run is short).
    size_t chachaXorAndUpdate(uint32_t state[16], const uint8_t *in, uint8_t *out, size_t blocks, bool encrypt);

private:
    void makeAvx2Powers();
    void blocks(const uint8_t *m, size_t bytes, uint64_t hibit);
    void wideBlocks(const uint8_t *m, size_t bytes);

    // 44/44/42-bit limbs with 128-bit products.
    uint64_t m_r[3] = {};
    uint64_t m_h[3] = {};
    // r^1..r^8 in 26-bit limbs for the eight-lane AVX2 code, and r^1..r^16 in the 44/44/42-bit limbs
    // for the sixteen-lane IFMA code, each made on its first use.
    uint32_t m_rPowers[8][5] = {};
    bool m_havePowers = false;
    uint64_t m_rPowers44[16][3] = {};
    bool m_havePowers44 = false;
    uint64_t m_pad[2] = {};
    uint8_t m_buffer[16] = {};
    size_t m_fill = 0;
};

// The masks of the 44/44/42-bit limbs.
constexpr uint64_t kPolyMask44 = 0xfffffffffffull, kPolyMask42 = 0x3ffffffffffull;

namespace poly1305simd {
// Eight blocks per step with AVX2: h (44-bit limbs) advanced over `blocks` (a multiple of 8)
// full 16-byte blocks, the same result as the block-by-block rule.
void blocksAvx2(uint64_t h[3], const uint32_t rPowers[8][5], const uint8_t *m, size_t blocks);
// Sixteen blocks per step with AVX-512 IFMA over 44/44/42-bit limbs: the same contract, `blocks` a
// multiple of 16 and rPowers r^1..r^16.
void blocksIfma(uint64_t h[3], const uint64_t rPowers[16][3], const uint8_t *m, size_t blocks);
} // namespace poly1305simd

} // namespace sarvik
