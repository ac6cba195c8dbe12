// Twofish (Schneier, Kelsey, Whiting, Wagner, Hall, Ferguson, 1998) as cipher id 4: 128-, 192-
// and 256-bit keys, with the key-dependent S-boxes and the MDS matrix folded into four tables.
#pragma once

#include "sdk/crypto/cipher/crypt.h"

namespace sarvik {

class _svCryptTwofish : public _svCrypt {
public:
    _svCryptTwofish();
    ~_svCryptTwofish() override;

    // The key schedule; false for a key length other than 128, 192 and 256 bits and for a stored
    // key shorter than the key length.
    bool initCrypt(bool encrypt, _svSymSettings &settings, _svCryptContext *ctx, LogBase &log) override;
    void encryptBlock(const uint8_t *in, uint8_t *out) override;
    void decryptBlock(const uint8_t *in, uint8_t *out) override;
    void encryptBlocks(const uint8_t *in, uint8_t *out, size_t blocks) override;
    void decryptBlocks(const uint8_t *in, uint8_t *out, size_t blocks) override;

private:
    uint32_t g(uint32_t x) const {
        return m_sbox[0][x & 0xFF] ^ m_sbox[1][(x >> 8) & 0xFF] ^ m_sbox[2][(x >> 16) & 0xFF] ^ m_sbox[3][x >> 24];
    }

    uint32_t m_sbox[4][256]; // the g function split by input byte
    uint32_t m_k[40];        // whitening words K0-K7 and the round subkeys K8-K39
};

} // namespace sarvik
