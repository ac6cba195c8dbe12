// RC2 (RFC 2268) as cipher id 8, with the effective key bits of the settings.
#pragma once

#include "sdk/crypto/cipher/crypt.h"

namespace sarvik {

class _svCryptRc2 : public _svCrypt {
public:
    _svCryptRc2();
    ~_svCryptRc2() override;

    // Expands the key; never fails: the key length and the effective bits are clamped into range
    // and a key shorter than the key length is zero-extended.
    bool initCrypt(bool encrypt, _svSymSettings &settings, _svCryptContext *ctx, LogBase &log) override;
    void encryptBlock(const uint8_t *in, uint8_t *out) override;
    void decryptBlock(const uint8_t *in, uint8_t *out) override;

private:
    uint16_t m_k[64];
};

} // namespace sarvik
