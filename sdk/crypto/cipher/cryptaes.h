// AES (FIPS-197) as cipher id 2 of the framework: 128-, 192- and 256-bit keys, the XTS tweak
// and the CTR counter of a context.
#pragma once

#include "sdk/crypto/cipher/aescore.h"
#include "sdk/crypto/cipher/crypt.h"

namespace sarvik {

class _svCryptAes2 : public _svCrypt {
public:
    _svCryptAes2();

    bool initCrypt(bool encrypt, _svSymSettings &settings, _svCryptContext *ctx, LogBase &log) override;
    void encryptBlock(const uint8_t *in, uint8_t *out) override { m_core.encryptBlock(in, out); }
    void decryptBlock(const uint8_t *in, uint8_t *out) override { m_core.decryptBlock(in, out); }
    bool cbcEncrypt(_svCryptContext *ctx, const uint8_t *in, uint32_t len, DataBuffer &out, LogBase &log) override;

    void encryptBlocks(const uint8_t *in, uint8_t *out, size_t blocks) override;
    void decryptBlocks(const uint8_t *in, uint8_t *out, size_t blocks) override;
    void ctrBlocks(uint8_t *counter, bool inc32, const uint8_t *in, uint8_t *out, size_t blocks) override;
    void cbcDecryptBlocks(uint8_t *chain, const uint8_t *in, uint8_t *out, size_t blocks) override;
    void gcmBlocks(_svGcmContext &gcm, bool encrypt, const uint8_t *in, uint8_t *out, size_t blocks) override;

private:
    AesCore m_core;
};

} // namespace sarvik
