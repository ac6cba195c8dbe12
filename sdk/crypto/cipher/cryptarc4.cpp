/*
 * Encrypts and decrypts byte streams with RC4 by xoring them with a keystream. initCrypt builds
 * the 256-entry permutation in the context's arc4 state; streamEncrypt copies the input to the
 * output's tail and xors it there. The permutation and both indexes stay in the context, so
 * successive calls continue one keystream. Xor undoes itself, which is why decryption is the same
 * call.
 */
#include "sdk/crypto/cipher/cryptarc4.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/log.h"

#include <cstring>

namespace sarvik {

namespace {

// XORs the next len keystream bytes over data, in place.
void arc4Xor(_svArc4Context &c, uint8_t *data, uint32_t len) {
    uint32_t *s = c.s;
    uint32_t i = c.i, j = c.j;
    for (uint32_t n = 0; n < len; ++n) {
        i = (i + 1) & 0xFF;
        const uint32_t si = s[i];
        j = (j + si) & 0xFF;
        const uint32_t sj = s[j];
        s[i] = sj;
        s[j] = si;
        // The swap leaves the sum si + sj unchanged, so the values read before it still pick the
        // right entry.
        data[n] ^= static_cast<uint8_t>(s[(si + sj) & 0xFF]);
    }
    c.i = i;
    c.j = j;
}

} // namespace

_svCryptArc4::_svCryptArc4() {
    cryptAlg = CRYPT_ARC4;
    (void)cryptName.append("arc4"); // a short name: the inline buffer holds it
    blockSize = 1;
    segmentUnit = 1;
}

bool _svCryptArc4::initCrypt(bool, _svSymSettings &settings, _svCryptContext *ctx, LogBase &log) {
    LogContextExitor logCtx(log, "initCrypt_arc4");
    if (ctx == nullptr) {
        log.logError("ARC4 needs context for initialization.");
        return false;
    }
    _svArc4Context &c = ctx->arc4;
    c.clear();
    int len = settings.keyLength / 8;
    // The key array holds 256 bytes, so a longer or negative length becomes 256. The minimum of 1
    // keeps n % len below from dividing by zero, as for a keyLength of 7, where 7 / 8 is 0.
    if (len > 256 || len < 0) len = 256;
    if (len == 0) len = 1;
    // A stored key shorter than the key length is zero-extended, never read past.
    uint8_t key[256] = {};
    const uint32_t have = settings.secretKey.getSize();
    if (have)
        std::memcpy(key, settings.secretKey.getData(),
                    have < static_cast<uint32_t>(len) ? have : static_cast<uint32_t>(len));
    for (uint32_t n = 0; n < 256; ++n)
        c.s[n] = n;
    uint32_t j = 0;
    for (uint32_t n = 0; n < 256; ++n) {
        j = (j + c.s[n] + key[n % static_cast<uint32_t>(len)]) & 0xFF;
        const uint32_t t = c.s[n];
        c.s[n] = c.s[j];
        c.s[j] = t;
    }
    secureWipe(key, sizeof(key));
    if (settings.arc4Drop1536) {
        // Running the generator over a throwaway buffer advances i, j and the permutation exactly
        // as real data would.
        uint8_t discard[1536] = {};
        arc4Xor(c, discard, sizeof(discard));
        secureWipe(discard, sizeof(discard));
    }
    return true;
}

bool _svCryptArc4::streamEncrypt(_svCryptContext *ctx, const uint8_t *in, uint32_t len, DataBuffer &out, LogBase &) {
    if (len == 0) return true;
    if (in == nullptr || ctx == nullptr) return false;
    uint8_t *dst = out.getAppendPtr(len);
    if (dst == nullptr) return false;
    std::memmove(dst, in, len);
    arc4Xor(ctx->arc4, dst, len);
    out.addToSize(len);
    return true;
}

bool _svCryptArc4::streamDecrypt(_svCryptContext *ctx, const uint8_t *in, uint32_t len, DataBuffer &out, LogBase &log) {
    return streamEncrypt(ctx, in, len, out, log);
}

} // namespace sarvik
