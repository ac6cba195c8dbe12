// ARC4 (the RC4 key schedule and keystream) as cipher id 9, a stream cipher whose state lives in
// the context, with the optional discard of the first 1536 keystream bytes (RFC 4345).
#pragma once

#include "sdk/crypto/cipher/crypt.h"

namespace sarvik {

class _svCryptArc4 : public _svCrypt {
public:
    _svCryptArc4();

    // Keys the context's ARC4 state; false without a context.
    bool initCrypt(bool encrypt, _svSymSettings &settings, _svCryptContext *ctx, LogBase &log) override;
    bool streamEncrypt(_svCryptContext *ctx, const uint8_t *in, uint32_t len, DataBuffer &out, LogBase &log) override;
    bool streamDecrypt(_svCryptContext *ctx, const uint8_t *in, uint32_t len, DataBuffer &out, LogBase &log) override;
};

} // namespace sarvik
