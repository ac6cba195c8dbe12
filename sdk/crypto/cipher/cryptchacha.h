// ChaCha20 (RFC 8439, and Bernstein's original with a 64-bit nonce) as cipher ids 12 and 444,
// and ChaCha20-Poly1305 (RFC 8439 section 2.8) as cipher mode 7 through the AEAD operations.
#pragma once

#include "sdk/crypto/cipher/crypt.h"
#include "sdk/crypto/cipher/poly1305.h"

namespace sarvik {

class _svCryptChaCha : public _svCrypt {
public:
    _svCryptChaCha();
    ~_svCryptChaCha() override;

    bool initCrypt(bool encrypt, _svSymSettings &settings, _svCryptContext *ctx, LogBase &log) override;
    bool streamEncrypt(_svCryptContext *ctx, const uint8_t *in, uint32_t len, DataBuffer &out, LogBase &log) override;
    bool streamDecrypt(_svCryptContext *ctx, const uint8_t *in, uint32_t len, DataBuffer &out, LogBase &log) override;
    bool aead_encrypt_setup(_svCryptContext *ctx, _svSymSettings &settings, LogBase &log) override;
    bool aead_encrypt_finalize(_svCryptContext *ctx, _svSymSettings &settings, LogBase &log) override;
    bool aead_decrypt_setup(_svCryptContext *ctx, _svSymSettings &settings, LogBase &log) override;
    bool aead_decrypt_finalize(_svCryptContext *ctx, _svSymSettings &settings, LogBase &log) override;

    // 96 selects the RFC 8439 layout (32-bit block counter, 96-bit nonce); 64 the original one
    // (64-bit counter, 64-bit nonce).
    int nonceBits;

private:
    bool streamCrypt(bool encrypt, _svCryptContext *ctx, const uint8_t *in, uint32_t len, DataBuffer &out,
                     LogBase &log);
    bool aeadSetupOwn(_svCryptContext *ctx, _svSymSettings &settings, LogBase &log);
    bool computeTag(_svSymSettings &settings, uint8_t tag[16]);

    bool m_aeadActive;
    uint64_t m_textBytes;
    _svPoly1305 m_poly;
};

} // namespace sarvik
