// GCM (NIST SP 800-38D), cipher mode 6: setup (key, IV, AAD), any number of data pieces of
// any length, and the tag; and the dispatch of AEAD setups and finishes to GCM or to a cipher's
// own AEAD operations (ChaCha20-Poly1305, mode 7).

#include "sdk/crypto/cipher/crypt.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/log.h"

#include <cstring>

namespace sarvik {

namespace {

const uint8_t kZeroBlock[16] = {};

inline void inc32(uint8_t counter[16]) {
    for (int i = 15; i >= 12; --i)
        if (++counter[i] != 0) break;
}

inline void putBits64(uint8_t *p, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8)
        p[i] = static_cast<uint8_t>(v);
}

// Absorbs bytes into the running GHASH value: whole blocks are multiplied in; a partial last
// block stays XORed into y, counted by the position.
void absorb(_svGcmContext &g, const uint8_t *data, size_t n) {
    const size_t whole = n / 16;
    g.hashKey.update(g.y, data, whole);
    for (size_t i = 16 * whole; i < n; ++i)
        g.y[g.position++] ^= data[i];
}

// Multiplies in a partial block that absorb() left in y.
void flushPartial(_svGcmContext &g) {
    if (g.position > 0) g.hashKey.update(g.y, kZeroBlock, 1);
    g.position = 0;
}

} // namespace

bool _svCrypt::gcm_encrypt_setup(_svCryptContext *ctx, _svSymSettings &settings, LogBase &log) {
    return gcmSetup(true, ctx, settings, log);
}

bool _svCrypt::gcm_decrypt_setup(_svCryptContext *ctx, _svSymSettings &settings, LogBase &log) {
    return gcmSetup(false, ctx, settings, log);
}

bool _svCrypt::gcmSetup(bool encrypt, _svCryptContext *ctx, _svSymSettings &settings, LogBase &log) {
    if (blockSize != 16) {
        log.logError("Incompatible encryption algorithm");
        return false;
    }
    if (ctx == nullptr) {
        log.logError("No context for cipher mode");
        return false;
    }
    if (encrypt) settings.authTag.clear();
    // A missing IV is refused rather than taken as zeros: a fixed nonce would repeat under the key.
    const size_t ivLen = settings.ivLength > 0 ? static_cast<size_t>(settings.ivLength) : 0;
    if (ivLen == 0 || settings.iv.getSize() == 0) {
        log.logError("GCM needs an IV.");
        return false;
    }
    if (ivLen > settings.iv.getSize()) {
        log.logError("GCM IV length is beyond the IV held.");
        log.logDataUint("ivLength", static_cast<uint32_t>(ivLen));
        log.logDataUint("ivSize", settings.iv.getSize());
        return false;
    }

    // Key: H = E(K, 0^128).
    _svGcmContext &g = ctx->gcm;
    g.clearState();
    uint8_t h[16] = {};
    encryptBlock(h, h);
    g.hashKey.setKey(h);
    secureWipe(h, sizeof(h));

    // IV: J0 = IV || 0^31 || 1 for a 96-bit IV, else GHASH(IV || 0-padding || [len(IV)]64).
    const uint8_t *ivBytes = settings.iv.getData();
    if (ivLen == 12) {
        std::memcpy(g.j0, ivBytes, 12);
        g.j0[15] = 1;
    } else {
        absorb(g, ivBytes, ivLen);
        flushPartial(g);
        uint8_t lengths[16] = {};
        putBits64(lengths + 8, static_cast<uint64_t>(ivLen) * 8);
        g.hashKey.update(g.y, lengths, 1);
        std::memcpy(g.j0, g.y, 16);
        secureWipe(g.y, sizeof(g.y));
    }
    std::memcpy(g.counter, g.j0, 16);

    // AAD.
    g.phase = 1;
    g.ivAadBits = static_cast<uint64_t>(settings.aad.getSize()) * 8;
    absorb(g, settings.aad.getData(), settings.aad.getSize());
    return true;
}

bool _svCrypt::gcm_process(bool encrypt, _svCryptContext *ctx, _svSymSettings &, const uint8_t *in, uint32_t len,
                           DataBuffer &out, LogBase &log) {
    LogContextExitor logCtx(log, "gcm_process", log.isVerbose());
    if (in == nullptr && len != 0) {
        log.logError("NULL input.");
        return false;
    }
    if (!out.ensureCapacity(static_cast<size_t>(out.getSize()) + len + 32)) {
        log.logError("Unable to allocate GCM output buffer.");
        return false;
    }
    _svGcmContext &g = ctx->gcm;
    if (g.position > 16 || (g.phase != 1 && g.phase != 2)) return false;
    if (g.phase == 1) {
        // The first data: finish the AAD and make the first keystream block from inc32(J0).
        flushPartial(g);
        inc32(g.counter);
        encryptBlock(g.counter, g.keystream);
        g.phase = 2;
    }
    uint8_t *dst = out.getAppendPtr(len);
    if (dst == nullptr) return false;
    g.textBits += static_cast<uint64_t>(len) * 8;
    uint32_t i = 0;
    // The keystream block is E(counter); position counts its bytes used, whose ciphertext is
    // already XORed into y (multiplied in when the block is complete).
    auto nextBlock = [&] {
        g.hashKey.update(g.y, kZeroBlock, 1);
        inc32(g.counter);
        encryptBlock(g.counter, g.keystream);
        g.position = 0;
    };
    auto byteStep = [&] {
        if (g.position == 16) nextBlock();
        const uint8_t c = encrypt ? static_cast<uint8_t>(in[i] ^ g.keystream[g.position]) : in[i];
        dst[i] = in[i] ^ g.keystream[g.position];
        g.y[g.position++] ^= c;
        ++i;
    };
    while (i < len && g.position != 0 && g.position != 16)
        byteStep();
    if (g.position == 16 && len - i >= 16) nextBlock();
    const uint32_t whole = g.position == 0 ? (len - i) / 16 : 0;
    if (whole > 0) {
        gcmBlocks(g, encrypt, in + i, dst + i, whole);
        i += 16 * whole;
        encryptBlock(g.counter, g.keystream);
    }
    while (i < len)
        byteStep();
    out.addToSize(len);
    return true;
}

void _svCrypt::gcmBlocks(_svGcmContext &g, bool encrypt, const uint8_t *in, uint8_t *out, size_t blocks) {
    if (!encrypt) g.hashKey.update(g.y, in, blocks);
    ctrBlocks(g.counter, true, in, out, blocks);
    if (encrypt) g.hashKey.update(g.y, out, blocks);
}

bool _svCrypt::gcm_encrypt_finalize(_svCryptContext *ctx, _svSymSettings &settings, LogBase &log) {
    LogContextExitor logCtx(log, "gcm_encrypt_finalize", log.isVerbose());
    return gcmFinalize(true, ctx, settings, log);
}

bool _svCrypt::gcm_decrypt_finalize(_svCryptContext *ctx, _svSymSettings &settings, LogBase &log) {
    LogContextExitor logCtx(log, "gcm_decrypt_finalize", log.isVerbose());
    return gcmFinalize(false, ctx, settings, log);
}

bool _svCrypt::gcmFinalize(bool encrypt, _svCryptContext *ctx, _svSymSettings &settings, LogBase &log) {
    if (blockSize != 16) {
        log.logError("Incompatible encryption algorithm");
        return false;
    }
    if (ctx == nullptr) {
        log.logError("No context for cipher mode");
        return false;
    }
    _svGcmContext &g = ctx->gcm;
    if (g.position > 16) {
        log.logError("invalid GCM buflen");
        return false;
    }
    if (g.phase != 2) {
        log.logError("invalid GCM mode");
        return false;
    }
    flushPartial(g);
    uint8_t lengths[16];
    putBits64(lengths, g.ivAadBits);
    putBits64(lengths + 8, g.textBits);
    g.hashKey.update(g.y, lengths, 1);
    uint8_t tag[16];
    encryptBlock(g.j0, tag);
    for (int i = 0; i < 16; ++i)
        tag[i] ^= g.y[i];

    const uint32_t expectedLen = settings.authTag.getSize();
    // The tag length: that of the expected tag when it is 12 to 16 bytes, 12 for a shorter one
    // (which then cannot match), 16 otherwise.
    uint32_t t = 16;
    if (expectedLen >= 12 && expectedLen <= 16)
        t = expectedLen;
    else if (expectedLen >= 1 && expectedLen < 12)
        t = 12;
    bool ok = true;
    if (encrypt) {
        settings.authTag.clear();
        ok = settings.authTag.append(tag, t);
    } else {
        ok = expectedLen == t && constantTimeEquals(settings.authTag.getData(), tag, t);
        if (!ok) {
            log.logError("GCM decrypt authentication tag not equal to the expected value.");
            log.logDataHexBytes("decryptTag", tag, t);
            log.logDataDb("expectedTag", settings.authTag);
        }
    }
    secureWipe(tag, sizeof(tag));
    return ok;
}

// ---------------------------------------------------------------------------------------------
// AEAD dispatch by mode: 6 is GCM, 7 the cipher's own AEAD operations.

bool _svCrypt::aeadSetup(bool encrypt, _svCryptContext *ctx, _svSymSettings &settings, LogBase &log) {
    if (settings.cipherMode == CIPHER_MODE_GCM)
        return encrypt ? gcm_encrypt_setup(ctx, settings, log) : gcm_decrypt_setup(ctx, settings, log);
    if (settings.cipherMode == CIPHER_MODE_CHACHA20_POLY1305)
        return encrypt ? aead_encrypt_setup(ctx, settings, log) : aead_decrypt_setup(ctx, settings, log);
    return true;
}

bool _svCrypt::aeadFinalize(bool encrypt, _svCryptContext *ctx, _svSymSettings &settings, DataBuffer *tagOut,
                            LogBase &log) {
    if (settings.cipherMode == CIPHER_MODE_GCM)
        return encrypt ? gcm_encrypt_finalize(ctx, settings, log) : gcm_decrypt_finalize(ctx, settings, log);
    if (settings.cipherMode != CIPHER_MODE_CHACHA20_POLY1305) return true;
    if (!encrypt) return aead_decrypt_finalize(ctx, settings, log);
    if (!aead_encrypt_finalize(ctx, settings, log)) return false;
    return tagOut == nullptr || tagOut->appendDb(settings.authTag);
}

} // namespace sarvik
