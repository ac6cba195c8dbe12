// DES (FIPS 46-3) and triple DES in the EDE form with two or three keys (NIST SP 800-67), as
// cipher ids 7 and 777. The key length given at each keying alone chooses the variant: below
// 112 bits single DES, 112 to 167 two keys, 168 and above three keys.
#pragma once

#include "sdk/crypto/cipher/crypt.h"

namespace sarvik {

class _svCryptDes : public _svCrypt {
public:
    _svCryptDes();
    ~_svCryptDes() override;

    // Builds both directions' schedules; never fails (short keys are zero-extended, long ones cut,
    // parity bits ignored, weak keys accepted).
    bool initCrypt(bool encrypt, _svSymSettings &settings, _svCryptContext *ctx, LogBase &log) override;
    void encryptBlock(const uint8_t *in, uint8_t *out) override;
    void decryptBlock(const uint8_t *in, uint8_t *out) override;
    void encryptBlocks(const uint8_t *in, uint8_t *out, size_t blocks) override;
    void decryptBlocks(const uint8_t *in, uint8_t *out, size_t blocks) override;

private:
    // Three 16-round schedules of two words a round; single DES uses the first.
    uint32_t m_encrypt[96];
    uint32_t m_decrypt[96];
    bool m_triple;
};

} // namespace sarvik
