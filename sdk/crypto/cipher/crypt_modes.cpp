// Segment routing and the block cipher modes (NIST SP 800-38A ECB, CBC, CFB, OFB, CTR;
// IEEE P1619 XTS with ciphertext stealing). Every mode appends to the output, keeps in the
// context what the next segment needs, and on failure appends nothing and keeps the context.

#include "sdk/crypto/cipher/crypt.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/log.h"

#include <cstring>

namespace sarvik {

namespace {

// The error texts of one mode in one direction, so that beginBlockMode can run one set of checks
// for all of them while the log still tells which mode refused the input. The tables below are
// filled by position, so the order of the fields matters.
struct ModeMessages {
    const char *nullInput;
    const char *notMultiple;
    const char *noMemory;
};

const ModeMessages kEcbEncrypt = {"NULL passed to ECB encryptor", "ECB input not a multiple of the cipher block size.",
                                  "Unable to allocate CBC encrypt output buffer."};
const ModeMessages kEcbDecrypt = {"NULL passed to ECB decryptor",
                                  "ECB decrypt input not a multiple of the cipher block size.",
                                  "Unable to allocate CBC encrypt output buffer."};
const ModeMessages kCbcEncrypt = {"NULL passed to CBC encryptor", "CBC input not a multiple of the cipher block size.",
                                  "Unable to allocate CBC encrypt output buffer."};
const ModeMessages kCbcDecrypt = {"NULL passed to CBC decryptor",
                                  "CBC decrypt input not a multiple of the cipher block size.",
                                  "Unable to allocate CBC decrypt output buffer."};
const ModeMessages kCfbEncrypt = {"NULL passed to CFB encryptor", "CFB input not a multiple of the cipher block size.",
                                  "Unable to allocate CFB encrypt output buffer."};
const ModeMessages kCfbDecrypt = {"NULL passed to CFB decryptor",
                                  "CFB decrypt input not a multiple of the cipher block size.",
                                  "Unable to allocate CFB decrypt output buffer."};
const ModeMessages kOfbEncrypt = {"NULL passed to OFB encryptor", "OFB input not a multiple of the cipher block size.",
                                  "Unable to allocate OFB encrypt output buffer."};
const ModeMessages kOfbDecrypt = {"NULL passed to OFB decryptor",
                                  "OFB decrypt input not a multiple of the cipher block size.",
                                  "Unable to allocate OFB decrypt output buffer."};

// Room for len more bytes at the end of out (its capacity raised once, to size + len + 32).
uint8_t *appendRoom(DataBuffer &out, uint32_t len) {
    // The pointer only gives room: the size of out stays as it is until the mode has written its
    // bytes and calls addToSize. That is why a mode that fails before then has appended nothing.
    return out.getAppendPtr(static_cast<size_t>(len) + 31);
}

// The checks every whole-block mode makes. Returns where to write the len output bytes, or null
// with ok telling whether the call is already done (length 0) or failed.
uint8_t *beginBlockMode(const ModeMessages &m, unsigned blockSize, const uint8_t *in, uint32_t len, DataBuffer &out,
                        LogBase &log, bool &ok) {
    ok = false;
    // The length is tested before the pointer, so an empty segment succeeds even with a null
    // input. Callers return ok whenever they get null, which covers both the finished and the
    // failed case.
    if (len == 0) {
        ok = true;
        return nullptr;
    }
    if (in == nullptr) {
        log.logError(m.nullInput);
        return nullptr;
    }
    // The modes that start here have no partial-block handling, so 20 bytes with a block size of
    // 16 are refused. This runs before any chaining block is touched, so a refused segment leaves
    // the context ready for another try.
    if (blockSize == 0 || len % blockSize != 0) {
        log.logError(m.notMultiple);
        return nullptr;
    }
    uint8_t *dst = appendRoom(out, len);
    if (dst == nullptr) log.logError(m.noMemory);
    return dst;
}

inline void xorBytes(uint8_t *dst, const uint8_t *a, const uint8_t *b, size_t n) {
    // Works byte by byte from the front, so dst may be the same address as a or b; the chaining
    // and tweak code relies on that.
    for (size_t i = 0; i < n; ++i)
        dst[i] = a[i] ^ b[i];
}

// Adds one to a big-endian counter of n bytes (the last `span` of them only).
inline void incrementCounter(uint8_t *counter, unsigned n, unsigned span) {
    // Stops at the first byte that does not wrap to zero. With n 16 and span 4 it touches bytes 15
    // down to 12: 00 00 00 FF becomes 00 00 01 00, and FF FF FF FF becomes 00 00 00 00 with no
    // carry into byte 11.
    for (unsigned i = n; i > n - span; --i)
        if (++counter[i - 1] != 0) break;
}

// The 16-byte tweak times alpha in GF(2^128), little-endian, as XTS defines it.
void xtsMulAlpha(uint8_t t[16]) {
    // The top bit is saved first because the loop shifts byte 15 straight away. Going downwards
    // lets each byte take the top bit of its lower neighbour before that one changes. A tweak with
    // only byte 15 set, to 0x80, turns into one with only byte 0 set, to 0x87.
    const uint8_t carry = t[15] >> 7;
    for (int i = 15; i > 0; --i)
        t[i] = static_cast<uint8_t>((t[i] << 1) | (t[i - 1] >> 7));
    t[0] = static_cast<uint8_t>((t[0] << 1) ^ (0x87 & (0 - carry)));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Routing

bool _svCrypt::encryptSegment(_svCryptContext *ctx, _svSymSettings &settings, const uint8_t *in, uint32_t len,
                              DataBuffer &out, LogBase &log) {
    return routeSegment(true, ctx, settings, in, len, out, log);
}

bool _svCrypt::decryptSegment(_svCryptContext *ctx, _svSymSettings &settings, const uint8_t *in, uint32_t len,
                              DataBuffer &out, LogBase &log) {
    return routeSegment(false, ctx, settings, in, len, out, log);
}

// Tests the cipher's kind before the mode: no cipher, then stream ciphers, then block ciphers by
// mode. The order matters, because a stream cipher goes to its own methods whatever block mode the
// settings name.
bool _svCrypt::routeSegment(bool encrypt, _svCryptContext *ctx, _svSymSettings &settings, const uint8_t *in,
                            uint32_t len, DataBuffer &out, LogBase &log) {
    const int mode = settings.cipherMode;
    // Empty input is finished here except in the AEAD modes. GCM must still reach gcm_process for
    // an empty message, since that call closes the AAD and moves the phase from 1 to 2, and
    // gcmFinalize refuses any other phase.
    if ((in == nullptr || len == 0) && !settings.isAeadMode()) return true;
    if (cryptAlg == CRYPT_NONE) return out.append(in, len);
    if (blockSize <= 1) {
        if (ctx == nullptr) {
            log.logError(encrypt ? "Context missing for stream encryption." : "Context missing for stream decryption.");
            return false;
        }
        return encrypt ? streamEncrypt(ctx, in, len, out, log) : streamDecrypt(ctx, in, len, out, log);
    }
    // ECB carries nothing from block to block, so it is routed before the context is required and
    // works with a null one. CRYPT_OLD_BLOWFISH takes this path whatever mode is set.
    if (mode == CIPHER_MODE_ECB || cryptAlg == CRYPT_OLD_BLOWFISH)
        return encrypt ? ecbEncrypt(in, len, out, log) : ecbDecrypt(in, len, out, log);
    if (ctx == nullptr) {
        log.logError("No context for cipher mode");
        return false;
    }
    switch (mode) {
    case CIPHER_MODE_CBC:
        return encrypt ? cbcEncrypt(ctx, in, len, out, log) : cbcDecrypt(ctx, in, len, out, log);
    case CIPHER_MODE_CTR:
        return ctrCrypt(ctx, in, len, out, log);
    case CIPHER_MODE_CFB:
        return encrypt ? cfbEncrypt(ctx, in, len, out, log) : cfbDecrypt(ctx, in, len, out, log);
    case CIPHER_MODE_OFB:
        return ofbCrypt(encrypt, ctx, in, len, out, log);
    case CIPHER_MODE_GCM:
        return gcm_process(encrypt, ctx, settings, in, len, out, log);
    case CIPHER_MODE_XTS:
        return encrypt ? xtsEncrypt(ctx, in, len, out, log) : xtsDecrypt(ctx, in, len, out, log);
    default:
        // Reached by a block cipher whose mode has no case above, such as CIPHER_MODE_NONE or
        // CIPHER_MODE_CHACHA20_POLY1305.
        log.logError(encrypt ? "No valid cipher mode found for encryption."
                             : "No valid cipher mode found for decryption.");
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// ECB, CBC, CFB, OFB

bool _svCrypt::ecbEncrypt(const uint8_t *in, uint32_t len, DataBuffer &out, LogBase &log) {
    bool ok;
    uint8_t *dst = beginBlockMode(kEcbEncrypt, blockSize, in, len, out, log, ok);
    if (dst == nullptr) return ok;
    // Blocks are independent of each other, so the whole run goes to the bulk call, which a cipher
    // may override with faster code.
    encryptBlocks(in, dst, len / blockSize);
    out.addToSize(len);
    return true;
}

bool _svCrypt::ecbDecrypt(const uint8_t *in, uint32_t len, DataBuffer &out, LogBase &log) {
    bool ok;
    uint8_t *dst = beginBlockMode(kEcbDecrypt, blockSize, in, len, out, log, ok);
    if (dst == nullptr) return ok;
    decryptBlocks(in, dst, len / blockSize);
    out.addToSize(len);
    return true;
}

bool _svCrypt::cbcEncrypt(_svCryptContext *ctx, const uint8_t *in, uint32_t len, DataBuffer &out, LogBase &log) {
    bool ok;
    uint8_t *dst = beginBlockMode(kCbcEncrypt, blockSize, in, len, out, log, ok);
    if (dst == nullptr) return ok;
    // The chaining block doubles as the work buffer: it takes in the plaintext, is encrypted in
    // place and is then the ciphertext block. It ends as the last ciphertext block, so 48 bytes in
    // one segment give the same output as 16 and then 32 under the same context.
    uint8_t *chain = ctx->chainBlock;
    for (uint32_t i = 0; i < len; i += blockSize) {
        xorBytes(chain, chain, in + i, blockSize);
        encryptBlock(chain, chain);
        std::memcpy(dst + i, chain, blockSize);
    }
    out.addToSize(len);
    return true;
}

// Decrypts all blocks in bulk, then XORs each with the ciphertext block before it, and the first
// with chain. The ciphertext is still read after out has been written, so the two must not
// overlap. At least one block is needed, as the new chain is read from the last one; cbcDecrypt
// never gets here with empty input.
void _svCrypt::cbcDecryptBlocks(uint8_t *chain, const uint8_t *in, uint8_t *out, size_t blocks) {
    decryptBlocks(in, out, blocks);
    for (size_t i = blocks; i > 1; --i)
        xorBytes(out + (i - 1) * blockSize, out + (i - 1) * blockSize, in + (i - 2) * blockSize, blockSize);
    xorBytes(out, out, chain, blockSize);
    std::memcpy(chain, in + (blocks - 1) * blockSize, blockSize);
}

bool _svCrypt::cbcDecrypt(_svCryptContext *ctx, const uint8_t *in, uint32_t len, DataBuffer &out, LogBase &log) {
    bool ok;
    // The same length check as in beginBlockMode, made earlier so that the two sizes can be logged
    // as well. Null input is let through to get its own message there.
    if (len != 0 && in != nullptr && (blockSize == 0 || len % blockSize != 0)) {
        log.logError(kCbcDecrypt.notMultiple);
        log.logDataUint("inputLen", len);
        log.logDataUint("cipherBlockSize", blockSize);
        return false;
    }
    uint8_t *dst = beginBlockMode(kCbcDecrypt, blockSize, in, len, out, log, ok);
    if (dst == nullptr) return ok;
    cbcDecryptBlocks(ctx->chainBlock, in, dst, len / blockSize);
    out.addToSize(len);
    return true;
}

bool _svCrypt::cfbEncrypt(_svCryptContext *ctx, const uint8_t *in, uint32_t len, DataBuffer &out, LogBase &log) {
    bool ok;
    uint8_t *dst = beginBlockMode(kCfbEncrypt, blockSize, in, len, out, log, ok);
    if (dst == nullptr) return ok;
    // Here the block cipher runs on the previous ciphertext block and the result is XORed with the
    // plaintext. The chaining block then holds the new ciphertext, which is the input for the next
    // block or segment.
    uint8_t *chain = ctx->chainBlock;
    for (uint32_t i = 0; i < len; i += blockSize) {
        encryptBlock(chain, chain);
        xorBytes(chain, chain, in + i, blockSize);
        std::memcpy(dst + i, chain, blockSize);
    }
    out.addToSize(len);
    return true;
}

// Decryption needs E of the previous ciphertext blocks only, so all blocks go at once.
bool _svCrypt::cfbDecrypt(_svCryptContext *ctx, const uint8_t *in, uint32_t len, DataBuffer &out, LogBase &log) {
    bool ok;
    uint8_t *dst = beginBlockMode(kCfbDecrypt, blockSize, in, len, out, log, ok);
    if (dst == nullptr) return ok;
    // Lays out the cipher's inputs in the output buffer: the chaining block, then all ciphertext
    // blocks but the last. For 48 bytes and 16-byte blocks that is chain, C1, C2; encrypted in
    // place and XORed with C1, C2, C3 they give the plaintext.
    std::memcpy(dst, ctx->chainBlock, blockSize);
    std::memcpy(dst + blockSize, in, len - blockSize);
    encryptBlocks(dst, dst, len / blockSize);
    xorBytes(dst, dst, in, len);
    // The last ciphertext block is what the next segment's first block needs. CFB decryption uses
    // the cipher's encrypt direction, so decryptBlock plays no part.
    std::memcpy(ctx->chainBlock, in + len - blockSize, blockSize);
    out.addToSize(len);
    return true;
}

// OFB's keystream does not depend on the data, so both directions are the same operation; only
// the messages name the direction.
bool _svCrypt::ofbCrypt(bool encrypt, _svCryptContext *ctx, const uint8_t *in, uint32_t len, DataBuffer &out,
                        LogBase &log) {
    bool ok;
    uint8_t *dst = beginBlockMode(encrypt ? kOfbEncrypt : kOfbDecrypt, blockSize, in, len, out, log, ok);
    if (dst == nullptr) return ok;
    // The chaining block holds keystream only and no data is mixed into it. Each block encrypts
    // the one before, so the blocks cannot be computed in bulk as in CTR.
    uint8_t *chain = ctx->chainBlock;
    for (uint32_t i = 0; i < len; i += blockSize) {
        encryptBlock(chain, chain);
        xorBytes(dst + i, in + i, chain, blockSize);
    }
    out.addToSize(len);
    return true;
}

// ---------------------------------------------------------------------------------------------
// CTR

void _svCrypt::ctrBlocks(uint8_t *counter, bool inc32, const uint8_t *in, uint8_t *out, size_t blocks) {
    // GCM passes inc32, so only the last four bytes count and the first twelve stay fixed. CTR
    // mode lets the carry run through the whole block.
    const unsigned span = inc32 ? 4 : blockSize;
    uint8_t keystream[32 * 16];
    // The buffer holds 32 blocks of 16 bytes or 64 blocks of 8. Filling it with successive
    // counters first lets encryptBlocks work on many blocks in one call.
    const size_t batch = sizeof(keystream) / blockSize;
    for (size_t done = 0; done < blocks; done += batch) {
        const size_t n = blocks - done < batch ? blocks - done : batch;
        for (size_t k = 0; k < n; ++k) {
            std::memcpy(keystream + k * blockSize, counter, blockSize);
            // On return the counter is the next unused value. ctrCrypt and gcm_process both depend
            // on this, as they encrypt it for the bytes that follow the whole blocks.
            incrementCounter(counter, blockSize, span);
        }
        encryptBlocks(keystream, keystream, n);
        xorBytes(out + done * blockSize, in + done * blockSize, keystream, n * blockSize);
    }
    // Keystream XORed with the ciphertext gives the plaintext, so it is not left on the stack.
    secureWipe(keystream, sizeof(keystream));
}

bool _svCrypt::ctrCrypt(_svCryptContext *ctx, const uint8_t *in, uint32_t len, DataBuffer &out, LogBase &log) {
    if (in == nullptr || len == 0) return true;
    uint8_t *dst = appendRoom(out, len);
    if (dst == nullptr) {
        log.logError("Unable to allocate CTR mode output buffer.");
        return false;
    }
    // A segment may have any length. With 16-byte blocks, 20 bytes use one whole block and 4 bytes
    // of the next, leaving position at 4; a following 12 bytes use bytes 4 to 15 and position
    // wraps to 0. Position 0 means that no keystream is left over.
    CtrModeContext &c = ctx->ctr;
    const unsigned bs = blockSize;
    uint32_t i = 0;
    // The rest of a keystream block that an earlier segment began.
    for (; c.position != 0 && i < len; ++i) {
        dst[i] = in[i] ^ c.keystream[c.position];
        c.position = static_cast<int>((c.position + 1) % bs);
    }
    // If leftover keystream remains, the input is already used up and this is 0. Otherwise
    // position is 0 and the rest starts on a block boundary.
    const uint32_t whole = (len - i) / bs;
    ctrBlocks(c.counter, false, in + i, dst + i, whole);
    i += whole * bs;
    if (i < len) {
        std::memcpy(c.keystream, c.counter, bs);
        encryptBlock(c.keystream, c.keystream);
        // The counter moves on as soon as its keystream block is made, because the unused bytes
        // are kept in the context and the next segment must not encrypt the same counter again.
        incrementCounter(c.counter, bs, bs);
        for (; i < len; ++i)
            dst[i] = in[i] ^ c.keystream[c.position++];
    }
    out.addToSize(len);
    return true;
}

// ---------------------------------------------------------------------------------------------
// XTS

namespace {

// The tweaks of n consecutive blocks, starting from t, which ends advanced past them.
void xtsTweaks(uint8_t t[16], uint8_t *tweaks, size_t n) {
    for (size_t k = 0; k < n; ++k) {
        std::memcpy(tweaks + 16 * k, t, 16);
        xtsMulAlpha(t);
    }
}

} // namespace

bool _svCrypt::xtsBegin(bool encrypt, const uint8_t *in, uint32_t len, DataBuffer &out, LogBase &log, uint8_t **dst) {
    *dst = nullptr;
    // True with a null *dst means an empty segment with nothing to do; callers test for that after
    // testing for false.
    if (len == 0) return true;
    if (in == nullptr) {
        log.logError(encrypt ? "NULL passed to XTS encryptor" : "NULL passed to XTC decryptor");
        return false;
    }
    if (cryptAlg != CRYPT_AES) {
        log.logError(encrypt ? "XTS mode is only possible with AES encryption."
                             : "XTS mode is only possible with XTC encryption.");
        return false;
    }
    // Stealing borrows from a whole block, so data shorter than one block cannot be handled.
    if (len < 16) {
        log.logError("XTS mode requires at least 1 full block (16 bytes or more)");
        return false;
    }
    *dst = appendRoom(out, len);
    if (*dst == nullptr) {
        log.logError(encrypt ? "Unable to allocate XTC encrypt output buffer."
                             : "Unable to allocate XTC decrypt output buffer.");
        return false;
    }
    return true;
}

// Whole blocks: C = E(P xor T) xor T, the tweak advancing by alpha per block.
void _svCrypt::xtsBlocks(bool encrypt, uint8_t tweak[16], const uint8_t *in, uint8_t *out, size_t blocks) {
    // Up to 32 tweaks are computed ahead, because each is needed both before and after the bulk
    // cipher call while the running tweak has already moved on. For 40 blocks the passes take 32
    // and then 8, and tweak ends as the one for the block after the last.
    uint8_t tweaks[16 * 32];
    for (size_t done = 0; done < blocks; done += 32) {
        const size_t n = blocks - done < 32 ? blocks - done : 32;
        xtsTweaks(tweak, tweaks, n);
        xorBytes(out + 16 * done, in + 16 * done, tweaks, 16 * n);
        if (encrypt)
            encryptBlocks(out + 16 * done, out + 16 * done, n);
        else
            decryptBlocks(out + 16 * done, out + 16 * done, n);
        xorBytes(out + 16 * done, out + 16 * done, tweaks, 16 * n);
    }
    secureWipe(tweaks, sizeof(tweaks));
}

bool _svCrypt::xtsEncrypt(_svCryptContext *ctx, const uint8_t *in, uint32_t len, DataBuffer &out, LogBase &log) {
    uint8_t *dst;
    if (!xtsBegin(true, in, len, out, log, &dst)) return false;
    if (dst == nullptr) return true;
    const uint32_t m = len / 16, r = len % 16;
    // When there is a partial block, the last whole block is held back to be processed together
    // with it. For 40 bytes m is 2, r is 8 and normal is 1; for 48 bytes r is 0 and all 3 blocks
    // are normal.
    const uint32_t normal = (len > 16 && r != 0) ? m - 1 : m;
    xtsBlocks(true, ctx->xtsTweak, in, dst, normal);
    if (normal < m) {
        // Ciphertext stealing: the last whole block lends its tail to the partial one.
        uint8_t *t = ctx->xtsTweak;
        uint8_t cc[16], pp[16];
        // For 40 bytes, block 1 is encrypted under its own tweak into cc. The first 8 bytes of cc
        // become the short ciphertext at the end, and its last 8 fill up the 8 plaintext bytes in
        // pp. That full block, encrypted under the next tweak, is written to the place of block 1.
        xorBytes(cc, in + 16 * normal, t, 16);
        encryptBlock(cc, cc);
        xorBytes(cc, cc, t, 16);
        xtsMulAlpha(t);
        std::memcpy(pp, in + 16 * m, r);
        std::memcpy(pp + r, cc + r, 16 - r);
        std::memcpy(dst + 16 * m, cc, r);
        xorBytes(pp, pp, t, 16);
        encryptBlock(pp, pp);
        xorBytes(dst + 16 * normal, pp, t, 16);
        secureWipe(cc, sizeof(cc));
        secureWipe(pp, sizeof(pp));
    }
    out.addToSize(len);
    return true;
}

bool _svCrypt::xtsDecrypt(_svCryptContext *ctx, const uint8_t *in, uint32_t len, DataBuffer &out, LogBase &log) {
    uint8_t *dst;
    if (!xtsBegin(false, in, len, out, log, &dst)) return false;
    if (dst == nullptr) return true;
    const uint32_t m = len / 16, r = len % 16;
    const uint32_t normal = (len > 16 && r != 0) ? m - 1 : m;
    xtsBlocks(false, ctx->xtsTweak, in, dst, normal);
    if (normal < m) {
        // The stolen block was made with the next tweak, the partial one with this one.
        const uint8_t *t1 = ctx->xtsTweak;
        uint8_t t2[16], pp[16], cc[16];
        // The next tweak is made in a copy, since t1 points into the context and is still needed
        // for the second decryption.
        std::memcpy(t2, t1, 16);
        xtsMulAlpha(t2);
        xorBytes(pp, in + 16 * normal, t2, 16);
        decryptBlock(pp, pp);
        xorBytes(pp, pp, t2, 16);
        // The block decrypted with t2 gives the r final plaintext bytes followed by the borrowed
        // end of the other ciphertext block. Joined to the short ciphertext, that end restores the
        // full block, which t1 then decrypts. For 40 bytes, 8 bytes come from the input tail and 8
        // from pp.
        std::memcpy(dst + 16 * m, pp, r);
        std::memcpy(cc, in + 16 * m, r);
        std::memcpy(cc + r, pp + r, 16 - r);
        xorBytes(cc, cc, t1, 16);
        decryptBlock(cc, cc);
        xorBytes(dst + 16 * normal, cc, t1, 16);
        secureWipe(cc, sizeof(cc));
        secureWipe(pp, sizeof(pp));
    }
    out.addToSize(len);
    return true;
}

} // namespace sarvik
