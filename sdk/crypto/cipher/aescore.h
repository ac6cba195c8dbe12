// AES (FIPS-197) key schedules and bulk block routines for the cipher modes.
// The AES-NI code is chosen when a key is set and the CPU has it; otherwise a bitsliced
// implementation runs, which makes no table look-up indexed by key or data.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sarvik {

class AesCore {
public:
    AesCore() = default;
    ~AesCore();
    AesCore(const AesCore &) = delete;
    AesCore &operator=(const AesCore &) = delete;

    // keyBytes is 16, 24 or 32.
    void setKey(const uint8_t *key, unsigned keyBytes);
    unsigned rounds() const { return m_rounds; }
    bool accelerated() const { return m_hw; }

    // Whole 16-byte blocks; input and output may be the same buffer.
    void encryptBlocks(const uint8_t *in, uint8_t *out, size_t blocks) const;
    void decryptBlocks(const uint8_t *in, uint8_t *out, size_t blocks) const;
    void encryptBlock(const uint8_t *in, uint8_t *out) const { encryptBlocks(in, out, 1); }
    void decryptBlock(const uint8_t *in, uint8_t *out) const { decryptBlocks(in, out, 1); }

    // CBC over whole blocks; chain holds the previous ciphertext block before and after.
    void cbcEncrypt(uint8_t chain[16], const uint8_t *in, uint8_t *out, size_t blocks) const;
    void cbcDecrypt(uint8_t chain[16], const uint8_t *in, uint8_t *out, size_t blocks) const;

    // XORs the encrypted counter blocks into the data and advances the counter once per block:
    // as one big-endian number over all 16 bytes, or with inc32 over its last four bytes only.
    void ctrXor(uint8_t counter[16], bool inc32, const uint8_t *in, uint8_t *out, size_t blocks) const;

    // The encryption round keys as bytes (rounds + 1 keys of 16), for the fused AES-NI code.
    const uint8_t *roundKeys() const { return m_enc; }

private:
    alignas(16) uint8_t m_enc[15 * 16] = {};
    alignas(16) uint8_t m_dec[15 * 16] = {}; // AES-NI only: the equivalent inverse cipher's keys
    uint64_t m_sliced[15 * 8] = {};          // portable only: round keys as bit planes
    unsigned m_rounds = 0;
    bool m_hw = false;
};

} // namespace sarvik
