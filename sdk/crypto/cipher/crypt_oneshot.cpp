// Whole-buffer encryption and decryption, and the chunk steps of a streamed encryption: padding,
// the AEAD setup and finish around the data, and padding removal.

#include "sdk/crypto/cipher/crypt.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/log.h"
#include "sdk/crypto/random/randomgen.h"

#include <cstring>

namespace sarvik {

namespace {

// Takes back (wiped) whatever a failed call appended to the output.
class OutputRollback {
public:
    // The size on entry marks where the caller's own data ends; nothing before that point is
    // touched by the undo.
    explicit OutputRollback(DataBuffer &out) : m_out(out), m_size(out.getSize()) {}
    // Runs on every exit, so an early return false needs no cleanup of its own. The wipe comes
    // before shorten, while the surplus bytes still belong to the buffer.
    ~OutputRollback() {
        if (m_keep || m_out.getSize() <= m_size) return;
        const uint32_t extra = m_out.getSize() - m_size;
        secureWipe(m_out.getData() + m_size, extra);
        m_out.shorten(extra);
    }
    OutputRollback(const OutputRollback &) = delete;
    OutputRollback &operator=(const OutputRollback &) = delete;
    // Returns true so that it can end a return statement or an && chain, where it runs only if all
    // before it succeeded.
    bool keep() {
        m_keep = true;
        return true;
    }

private:
    DataBuffer &m_out;
    uint32_t m_size;
    bool m_keep = false;
};

// The padding of a len-byte input for a scheme and padding block n (8 or 16): 0 to n bytes.
bool makePadding(int scheme, unsigned n, uint32_t len, uint8_t *pad, unsigned &padLen) {
    // k runs from 1 to n and is never 0: with n = 16, len 37 gives 11, and len 32 gives 16, a
    // whole extra block for schemes 0 and 1.
    const unsigned k = n - len % n;
    const bool aligned = len % n == 0;
    padLen = 0;
    switch (scheme) {
    case 0:
        padLen = k;
        std::memset(pad, static_cast<int>(k), k);
        return true;
    // Random filler closed by a count byte. When k is 1 the count is the only byte and no random
    // ones are requested.
    case 1:
        padLen = k;
        pad[k - 1] = static_cast<uint8_t>(k);
        return genRandomBytes(k - 1, pad);
    // Aligned input gets nothing here, and no length is recorded, so the filler cannot be told
    // from data after decryption.
    case 2:
        padLen = aligned ? 0 : k;
        return genRandomBytes(padLen, pad);
    case 3:
    case 4:
        padLen = aligned ? 0 : k;
        std::memset(pad, scheme == 3 ? 0 : ' ', padLen);
        return true;
    // An unknown scheme succeeds with padLen 0, which sends the input on unpadded.
    default:
        return true;
    }
}

// CFB and OFB pass this test too, but encryptPadded has branched off for them before asking. The
// answer is only half the decision, as usesPadding must agree.
bool isWholeBlockPaddedMode(int mode) {
    return mode != CIPHER_MODE_GCM && mode != CIPHER_MODE_CHACHA20_POLY1305 && mode != CIPHER_MODE_XTS;
}

} // namespace

// CFB and OFB: the last partial block is zero-extended and the output cut back, so the output is
// exactly as long as the input.
bool _svCrypt::cryptWithZeroTail(bool encrypt, _svCryptContext *ctx, _svSymSettings &settings, const uint8_t *in,
                                 uint32_t len, DataBuffer &out, LogBase &log) {
    // For 37 bytes and a 16-byte block, head is 32 and rem is 5. The tail is then processed as a
    // full block and 11 bytes are cut from the output. The local tail array limits blockSize to
    // 16.
    const uint32_t head = len - len % blockSize, rem = len - head;
    const bool ok =
        encrypt ? encryptSegment(ctx, settings, in, head, out, log) : decryptSegment(ctx, settings, in, head, out, log);
    if (!ok || rem == 0) return ok;
    uint8_t tail[16] = {};
    std::memcpy(tail, in + head, rem);
    // Uses the same ctx as the head, so the tail carries on from its chaining state; the head
    // therefore has to go first.
    const bool tailOk = encrypt ? encryptSegment(ctx, settings, tail, blockSize, out, log)
                                : decryptSegment(ctx, settings, tail, blockSize, out, log);
    secureWipe(tail, sizeof(tail));
    if (tailOk) out.shorten(blockSize - rem);
    return tailOk;
}

// Encrypts len bytes with the padding the mode and scheme call for, as one continuous run of
// segments (the whole blocks in place, the padded tail from a small buffer).
bool _svCrypt::encryptPadded(_svCryptContext *ctx, _svSymSettings &settings, const uint8_t *in, uint32_t len,
                             DataBuffer &out, LogBase &log) {
    const int mode = settings.cipherMode;
    if (mode == CIPHER_MODE_CFB || mode == CIPHER_MODE_OFB)
        return cryptWithZeroTail(true, ctx, settings, in, len, out, log);
    if (!isWholeBlockPaddedMode(mode) || !usesPadding(settings))
        return encryptSegment(ctx, settings, in, len, out, log);
    // The remainder and the padding add up to n, at most 16 bytes, whenever padding is added, so
    // the tail array has room to spare.
    const unsigned n = paddingBlock(settings, len);
    uint8_t tail[32];
    unsigned padLen;
    const uint32_t head = len - len % n;
    // The padding is written first, at the offset where the leftover input bytes will end; those
    // bytes are copied in front of it below. For len 37 and n 16 it starts at tail[5].
    if (!makePadding(settings.paddingScheme, n, len, tail + (len - head), padLen)) {
        log.logError("Failed to generate random padding.");
        return false;
    }
    if (padLen == 0) return encryptSegment(ctx, settings, in, len, out, log);
    if (len > head) std::memcpy(tail, in + head, len - head);
    // An aligned input with PKCS#7 gives a tail that is padding alone: 32 bytes become a 32-byte
    // head and a 16-byte tail. The && keeps the tail from being encrypted after a failed head.
    const bool ok = encryptSegment(ctx, settings, in, head, out, log) &&
                    encryptSegment(ctx, settings, tail, len - head + padLen, out, log);
    secureWipe(tail, sizeof(tail));
    return ok;
}

// Appends to out and leaves it at its former length on failure. The order is fixed: IV and key
// first, then the AEAD setup, the data, and the finish that closes the tag over that data. The
// context is local, so nothing carries over to another call.
bool _svCrypt::encryptAll(_svSymSettings &settings, DataBuffer &in, DataBuffer &out, LogBase &log) {
    if (cryptAlg == CRYPT_NONE) return out.append(in.getData(), in.getSize());
    OutputRollback rollback(out);
    _svCryptContext ctx;
    const int mode = settings.cipherMode;
    // Ciphers without a real block take this path, which loads no IV into the context here and
    // adds no padding.
    if (blockSize <= 1) {
        if (!initCrypt(true, settings, &ctx, log)) return false;
        if (mode == CIPHER_MODE_CHACHA20_POLY1305 && !aead_encrypt_setup(&ctx, settings, log)) {
            log.logError("stream aead_encrypt_setup failed.");
            return false;
        }
        if (!streamEncrypt(&ctx, in.getData(), in.getSize(), out, log)) return false;
        if (mode == CIPHER_MODE_CHACHA20_POLY1305 && !aead_encrypt_finalize(&ctx, settings, log)) {
            log.logError("stream aead_encrypt_finalize failed.");
            return false;
        }
        return rollback.keep();
    }
    if (!ctx.loadIv(blockSize, settings, log)) return false;
    if (!initCrypt(true, settings, &ctx, log)) return false;
    if (!aeadSetup(true, &ctx, settings, log)) {
        log.logError(mode == CIPHER_MODE_GCM ? "gcm_encrypt_setup failed." : "aead_encrypt_setup failed.");
        return false;
    }
    if (!encryptPadded(&ctx, settings, in.getData(), in.getSize(), out, log)) {
        log.logError("encrypt segment failed.");
        return false;
    }
    if (!aeadFinalize(true, &ctx, settings, &out, log)) {
        log.logError(mode == CIPHER_MODE_GCM ? "gcm_encrypt_finalize failed." : "aead_encrypt_finalize failed.");
        return false;
    }
    return rollback.keep();
}

// Mirrors encryptAll, with the padding check or the tag check as the last step before the output
// is kept.
bool _svCrypt::decryptAll(_svSymSettings &settings, DataBuffer &in, DataBuffer &out, LogBase &log) {
    const int mode = settings.cipherMode;
    // Empty input in an AEAD mode goes on, because a tag over an empty message still has to be
    // verified.
    if (in.getSize() == 0 && !settings.isAeadMode()) {
        // PKCS#7 padding is never empty, so neither is its ciphertext.
        if (settings.paddingScheme == 0 && mode != CIPHER_MODE_XTS && usesPadding(settings)) {
            log.logError("The decrypted data does not end in valid PKCS7 padding.");
            return false;
        }
        return true;
    }
    if (cryptAlg == CRYPT_NONE) return out.append(in.getData(), in.getSize());
    OutputRollback rollback(out);
    // Bytes already in out belong to the caller. Padding removal counts from here, so it cannot
    // read or cut them.
    const uint32_t start = out.getSize();
    _svCryptContext ctx;
    if (blockSize <= 1) {
        if (!initCrypt(false, settings, &ctx, log)) return false;
        if (mode == CIPHER_MODE_CHACHA20_POLY1305 && !aead_decrypt_setup(&ctx, settings, log)) {
            log.logError("stream aead_decrypt_setup failed.");
            return false;
        }
        if (!streamDecrypt(&ctx, in.getData(), in.getSize(), out, log)) return false;
        // The plaintext is already in out when the tag is checked; a mismatch returns before keep,
        // and the rollback wipes it.
        if (mode == CIPHER_MODE_CHACHA20_POLY1305 && !aead_decrypt_finalize(&ctx, settings, log)) {
            log.logError("stream aead_decrypt_finalize failed.");
            return false;
        }
        return rollback.keep();
    }
    if (!ctx.loadIv(blockSize, settings, log)) return false;
    if (!initCrypt(false, settings, &ctx, log)) {
        log.logError("initCrypt failed.");
        return false;
    }
    if (mode == CIPHER_MODE_GCM && !gcm_decrypt_setup(&ctx, settings, log)) return false;
    const bool ok = (mode == CIPHER_MODE_CFB || mode == CIPHER_MODE_OFB)
                        ? cryptWithZeroTail(false, &ctx, settings, in.getData(), in.getSize(), out, log)
                        : decryptSegment(&ctx, settings, in.getData(), in.getSize(), out, log);
    if (!ok) {
        log.logError("decryptSegment failed.");
        return false;
    }
    // keep runs only after the finish has succeeded, so plaintext that fails authentication is
    // withdrawn from out.
    if (mode == CIPHER_MODE_GCM) return gcm_decrypt_finalize(&ctx, settings, log) && rollback.keep();
    if (mode != CIPHER_MODE_XTS && usesPadding(settings) &&
        !removeDecryptPadding(settings, in.getSize(), out, start, log))
        return false;
    return rollback.keep();
}

// PKCS#7 (scheme 0) padding is checked, in time independent of its bytes, and a bad one makes the
// decryption fail; scheme 1 removes the count its last byte gives; other schemes remove nothing.
bool _svCrypt::removeDecryptPadding(const _svSymSettings &settings, uint32_t inputLen, DataBuffer &out, uint32_t start,
                                    LogBase &log) {
    const int scheme = settings.paddingScheme;
    const uint32_t size = out.getSize() - start;
    if ((scheme != 0 && scheme != 1) || size == 0) return true;
    const unsigned n = paddingBlock(settings, inputLen);
    const uint8_t *p = out.getData() + start;
    const uint32_t last = p[size - 1];
    if (scheme == 1) {
        // The filler is random, so only the count can be tested. With n = 16, a last byte of 11
        // shortens 48 bytes to 37, while 0 or 32 removes nothing and still succeeds. The cut is
        // capped at the bytes this call produced.
        if (last >= 1 && last <= n) out.shorten(last < size ? last : size);
        return true;
    }
    const int pad = pkcs7PaddingLength(p, size, n);
    if (pad < 0) {
        log.logError("The decrypted data does not end in valid PKCS7 padding.");
        return false;
    }
    out.shorten(static_cast<uint32_t>(pad));
    return true;
}

// Returns the padding length, 1 to block, or -1 if it is malformed or there is no data. Faults are
// gathered in bad rather than returned at once, so the running time does not show which byte was
// wrong.
int _svCrypt::pkcs7PaddingLength(const uint8_t *data, uint32_t size, unsigned block) {
    if (data == nullptr || size == 0) return -1;
    const uint32_t last = data[size - 1];
    unsigned bad =
        static_cast<unsigned>(last == 0) | static_cast<unsigned>(last > block) | static_cast<unsigned>(last > size);
    // The loop length depends on the sizes alone, not on the padding value, and stays inside the
    // data when it is shorter than a block.
    const uint32_t span = block < size ? block : size;
    for (uint32_t i = 0; i < span; ++i) {
        // Acts as a mask: with last = 3, only the final three bytes can set bad, though the others
        // are read and compared as well.
        const unsigned inPadding = static_cast<unsigned>(i < last);
        bad |= inPadding & static_cast<unsigned>(data[size - 1 - i] != last);
    }
    return bad ? -1 : static_cast<int>(last);
}

bool _svCrypt::encryptFinalSegment(_svCryptContext *ctx, _svSymSettings &settings, DataBuffer &in, DataBuffer &out,
                                   LogBase &log) {
    const int mode = settings.cipherMode;
    // An AEAD mode continues without data, since the tag still has to be produced.
    if (in.getSize() == 0 && !settings.isAeadMode()) return true;
    if (cryptAlg == CRYPT_NONE) return out.append(in.getData(), in.getSize());
    const bool ok = encryptPadded(ctx, settings, in.getData(), in.getSize(), out, log);
    if (!aeadFinalize(true, ctx, settings, &out, log)) {
        log.logError(mode == CIPHER_MODE_GCM ? "gcm_encrypt_finalize failed." : "aead_encrypt_finalize failed.");
        return false;
    }
    return ok;
}

// Encrypts whole units of u bytes and holds the rest in ctx->savedData for the next call. Between
// calls fewer than u bytes are held, or fewer than 2u in XTS mode. The context must already be
// keyed and set up.
bool _svCrypt::encryptChunk(_svCryptContext *ctx, _svSymSettings &settings, bool last, DataBuffer &in, DataBuffer &out,
                            LogBase &log) {
    DataBuffer &saved = ctx->savedData;
    const uint32_t s = saved.getSize(), n = in.getSize(), u = segmentUnit;
    if (n == 0 && !settings.isAeadMode() && !(last && s > 0)) return true;
    if (cryptAlg == CRYPT_NONE) return out.append(in.getData(), n);
    if (last) {
        if (s == 0) return encryptFinalSegment(ctx, settings, in, out, log);
        // Earlier calls encrypted whole units only, so the held bytes and this chunk together are
        // the entire unprocessed end of the message, and the padding is worked out on their joint
        // length.
        if (!saved.append(in.getData(), n)) return false;
        const bool ok = encryptFinalSegment(ctx, settings, saved, out, log);
        saved.secureClear();
        return ok;
    }
    if (settings.cipherMode == CIPHER_MODE_XTS) {
        // Ciphertext stealing needs the last whole block in the final segment: it is held back
        // with the tail, so a final chunk shorter than a block still ends the stream correctly.
        if (!saved.append(in.getData(), n)) return false;
        const uint32_t size = saved.getSize();
        if (size < 2 * u) return true;
        // With u = 16 and 50 bytes held, 32 are encrypted and 18 stay; with exactly 32, 16 go and
        // 16 stay.
        const uint32_t now = size - size % u - u;
        if (!encryptSegment(ctx, settings, saved.getData(), now, out, log)) return false;
        saved.removeFirst(now);
        return true;
    }
    // The sum is taken in 64 bits so that a very large chunk cannot wrap round and look small.
    if (static_cast<uint64_t>(n) + s < u) return saved.append(in.getData(), n);
    // Guards the subtraction below, where u - s would wrap if s were larger than u.
    if (s >= u) {
        log.logError("Internal error: Saved data larger than a single encryption block.");
        return false;
    }
    uint32_t pos = 0;
    if (s > 0) {
        // Tops the held bytes up to one unit, which must be encrypted before the rest of the chunk
        // to keep the stream in order. With s = 5, n = 40 and u = 16, pos is 11.
        pos = u - s;
        if (!saved.append(in.getData(), pos) || !encryptSegment(ctx, settings, saved.getData(), u, out, log))
            return false;
        saved.secureClear();
        if (pos == n) return true;
    }
    // Continuing that example, rest is 29 and keep is 13: 16 bytes are encrypted straight from the
    // input and 13 are held.
    const uint32_t rest = n - pos, keep = rest % u;
    if (!saved.append(in.getData() + n - keep, keep)) return false;
    if (rest == keep) return true;
    return encryptSegment(ctx, settings, in.getData() + pos, rest - keep, out, log);
}

} // namespace sarvik
