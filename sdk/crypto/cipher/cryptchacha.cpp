/*
 * Xors data with the ChaCha20 keystream and, in AEAD use, feeds the ciphertext to Poly1305 along
 * the way. The calls run in order: initCrypt keys the context, an AEAD setup starts the
 * authenticator, the stream calls process text, and a finalize makes or checks the tag. The
 * keystream position lives in the context, but the authenticator, its active flag and the text
 * count live in this object, so one object can carry only one AEAD message at a time.
 */
#include "sdk/crypto/cipher/cryptchacha.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/byteorder.h"
#include "sdk/core/log.h"
#include "sdk/crypto/cipher/chachacore.h"

#include <cstring>

namespace sarvik {

namespace {

// Words 0-11: the constant and the key (a 16-byte key is used twice).
void keyWords(uint32_t state[16], const uint8_t *key, unsigned keyLen) {
    const char *sigma = keyLen == 32 ? "expand 32-byte k" : "expand 16-byte k";
    for (unsigned i = 0; i < 4; ++i)
        state[i] = byteorder::load32le(reinterpret_cast<const uint8_t *>(sigma) + 4 * i);
    for (unsigned i = 0; i < 4; ++i) {
        state[4 + i] = byteorder::load32le(key + 4 * i);
        state[8 + i] = byteorder::load32le(key + (keyLen == 32 ? 16 : 0) + 4 * i);
    }
}

const uint8_t kPadZeros[16] = {};

// Read through the output pieces this long, so that Poly1305 reads what is still in the cache.
const uint32_t kPiece = 4096;

} // namespace

_svCryptChaCha::_svCryptChaCha() : nonceBits(96), m_aeadActive(false), m_textBytes(0) {
    cryptAlg = CRYPT_CHACHA20;
    (void)cryptName.append("chacha20"); // a short name: the inline buffer holds it
    blockSize = 1;
    segmentUnit = 64;
}

_svCryptChaCha::~_svCryptChaCha() {}

bool _svCryptChaCha::initCrypt(bool, _svSymSettings &settings, _svCryptContext *ctx, LogBase &log) {
    if (settings.cipherMode == CIPHER_MODE_CHACHA20_POLY1305)
        settings.initialCounter = 1; // block 0 makes the Poly1305 key
    if (ctx == nullptr) {
        log.logError("chacha20 needs context for initialization.");
        return false;
    }
    const uint32_t keyLen = settings.secretKey.getSize();
    if (keyLen != 32 && keyLen != 16) {
        log.logError("ChaCha20 needs 256-bit or 128-bit secret key.");
        return false;
    }
    const bool nonce96 = nonceBits == 96;
    if (settings.iv.getSize() < (nonce96 ? 12u : 8u)) {
        log.logError(nonce96 ? "ChaCha20 needs an 12-byte IV." : "ChaCha needs an 8-byte IV.");
        return false;
    }
    uint32_t *st = ctx->chachaState;
    keyWords(st, settings.secretKey.getData(), keyLen);
    const uint8_t *iv = settings.iv.getData();
    st[12] = static_cast<uint32_t>(settings.initialCounter);
    if (nonce96) {
        st[13] = byteorder::load32le(iv);
        st[14] = byteorder::load32le(iv + 4);
        st[15] = byteorder::load32le(iv + 8);
    } else {
        // Here the counter is 64 bits wide, over words 12 and 13, so a negative start is
        // sign-extended: -1 gives 0xFFFFFFFF in both words.
        st[13] = settings.initialCounter < 0 ? 0xFFFFFFFFu : 0;
        st[14] = byteorder::load32le(iv);
        st[15] = byteorder::load32le(iv + 4);
    }
    ctx->chachaCounterSpent = false;
    // Switches AEAD off, so the AEAD setup has to come after initCrypt; done earlier, its effect
    // would be lost and the text would not be authenticated.
    m_aeadActive = false;
    return true;
}

bool _svCryptChaCha::streamEncrypt(_svCryptContext *ctx, const uint8_t *in, uint32_t len, DataBuffer &out,
                                   LogBase &log) {
    return streamCrypt(true, ctx, in, len, out, log);
}

bool _svCryptChaCha::streamDecrypt(_svCryptContext *ctx, const uint8_t *in, uint32_t len, DataBuffer &out,
                                   LogBase &log) {
    return streamCrypt(false, ctx, in, len, out, log);
}

bool _svCryptChaCha::streamCrypt(bool encrypt, _svCryptContext *ctx, const uint8_t *in, uint32_t len, DataBuffer &out,
                                 LogBase &log) {
    if (len == 0) return true;
    if (in == nullptr || ctx == nullptr) return false;
    uint32_t *st = ctx->chachaState;
    // Rounded up because a partial block uses a whole counter value: 100 bytes take (100 + 63) /
    // 64 = 2 blocks. The sum is 64-bit since len + 63 can exceed 32 bits.
    const uint64_t blocks = (static_cast<uint64_t>(len) + 63) / 64;
    const bool nonce96 = nonceBits == 96;
    // With a 96-bit nonce the counter has 32 bits: carrying into the nonce would repeat keystream.
    if (nonce96 && (ctx->chachaCounterSpent || st[12] + blocks > 0x100000000ull)) {
        log.logError("ChaCha20 block counter exhausted for this nonce.");
        return false;
    }
    uint8_t *dst = out.getAppendPtr(len);
    if (dst == nullptr) return false;
    // Word 13 is the counter's upper half in the original layout but part of the nonce in the
    // 96-bit one. A carry out of word 12 lands there, so the nonce word is saved and put back
    // after the loop.
    const uint32_t nonceWord = st[13];
    // With st[12] at 0xFFFFFFFF and one block to go, the sum is exactly 2^32. That block is still
    // allowed, but the counter then wraps to 0 and would pass the check above again; the flag set
    // from this value is what stops the next call.
    const bool usesLastBlock = nonce96 && st[12] + blocks == 0x100000000ull;
    // Counted only after the checks have passed, since computeTag derives both the padding and the
    // length field from this total.
    if (m_aeadActive) m_textBytes += len;
    for (uint32_t done = 0; done < len; done += kPiece) {
        uint32_t n = len - done < kPiece ? len - done : kPiece;
        const uint8_t *src = in + done;
        uint8_t *to = dst + done;
        if (m_aeadActive) {
            // The blocks encrypted and authenticated in one pass; Poly1305 reads the rest of a
            // decryption's input before it is overwritten (in and out may be one buffer).
            const uint32_t both = static_cast<uint32_t>(64 * m_poly.chachaXorAndUpdate(st, src, to, n / 64, encrypt));
            // Blocks that the combined pass did not take are handled below, with the xor and the
            // authentication as separate steps.
            src += both;
            to += both;
            n -= both;
            if (!encrypt) m_poly.update(src, n);
        }
        chachaXorBlocks(st, src, to, n / 64);
        if (n % 64 != 0) {
            // A short last block uses the start of its keystream block; the counter still moves on.
            uint8_t ks[64];
            // Only the final piece can get here, as 4096 is a multiple of 64. For n = 100, bytes
            // 64 to 99 use keystream bytes 0 to 35 and the other 28 are dropped, so a message fed
            // in several calls must be split at multiples of 64 to match a single call.
            chachaBlock(st, ks);
            for (uint32_t i = n - n % 64; i < n; ++i)
                to[i] = src[i] ^ ks[i - (n - n % 64)];
            secureWipe(ks, sizeof(ks));
            const uint64_t c = ((static_cast<uint64_t>(st[13]) << 32) | st[12]) + 1;
            st[12] = static_cast<uint32_t>(c);
            st[13] = static_cast<uint32_t>(c >> 32);
        }
        // Encryption authenticates after the xor and decryption before it, so Poly1305 sees the
        // ciphertext both ways.
        if (m_aeadActive && encrypt) m_poly.update(to, n);
    }
    if (nonce96) {
        st[13] = nonceWord;
        ctx->chachaCounterSpent = usesLastBlock;
    }
    out.addToSize(len);
    return true;
}

bool _svCryptChaCha::aead_encrypt_setup(_svCryptContext *ctx, _svSymSettings &settings, LogBase &log) {
    return aeadSetupOwn(ctx, settings, log);
}

bool _svCryptChaCha::aead_decrypt_setup(_svCryptContext *ctx, _svSymSettings &settings, LogBase &log) {
    return aeadSetupOwn(ctx, settings, log);
}

bool _svCryptChaCha::aeadSetupOwn(_svCryptContext *, _svSymSettings &settings, LogBase &log) {
    if (settings.keyLength != 256 || settings.secretKey.getSize() != 32) {
        log.logError("chacha20_poly1305_aead key must be 256-bits.");
        return false;
    }
    settings.initialCounter = 0;
    // The nonce is exactly 96 bits: its length as given to the IV setter, or the bytes held.
    const uint32_t nonceLen = settings.ivLength > 0 ? static_cast<uint32_t>(settings.ivLength) : settings.iv.getSize();
    // A declared length of 16 is refused even when 12 bytes are held, while a declared 12 with
    // more bytes held uses the first 12.
    if (nonceLen != 12 || settings.iv.getSize() < 12) {
        log.logError("initAeadState failed.");
        log.logDataUint("secretKeySize", settings.secretKey.getSize());
        log.logDataUint("ivSize", nonceLen);
        return false;
    }
    // Block 0 is made in a local state, so the counter that initCrypt left in the context does not
    // move.
    uint32_t st[16];
    keyWords(st, settings.secretKey.getData(), 32);
    const uint8_t *iv = settings.iv.getData();
    st[12] = 0;
    st[13] = byteorder::load32le(iv);
    st[14] = byteorder::load32le(iv + 4);
    st[15] = byteorder::load32le(iv + 8);
    uint8_t block[64];
    chachaBlock(st, block);
    m_poly.init(block);
    secureWipe(block, sizeof(block));
    secureWipe(st, sizeof(st));
    const uint32_t aadLen = settings.aad.getSize();
    m_poly.update(settings.aad.getData(), aadLen);
    // 20 bytes of associated data get 12 zeros; the outer % 16 turns 16 into 0 when the length is
    // already a multiple.
    m_poly.update(kPadZeros, (16 - aadLen % 16) % 16);
    m_textBytes = 0;
    m_aeadActive = true;
    return true;
}

bool _svCryptChaCha::computeTag(_svSymSettings &settings, uint8_t tag[16]) {
    uint8_t lengths[16];
    // The text is padded like the associated data, then both lengths follow as 64-bit
    // little-endian numbers. The associated data's size is read again here, so settings.aad must
    // stay as it was at setup.
    m_poly.update(kPadZeros, (16 - m_textBytes % 16) % 16);
    byteorder::store64le(lengths, settings.aad.getSize());
    byteorder::store64le(lengths + 8, m_textBytes);
    m_poly.update(lengths, 16);
    // Each setup yields one tag: a second finalize finds the flag off and returns false.
    m_aeadActive = false;
    return m_poly.finalize(tag);
}

bool _svCryptChaCha::aead_encrypt_finalize(_svCryptContext *, _svSymSettings &settings, LogBase &) {
    if (!m_aeadActive) return false;
    uint8_t tag[16];
    computeTag(settings, tag);
    settings.authTag.clear();
    return settings.authTag.append(tag, 16);
}

bool _svCryptChaCha::aead_decrypt_finalize(_svCryptContext *, _svSymSettings &settings, LogBase &log) {
    if (!m_aeadActive) return false;
    uint8_t tag[16];
    computeTag(settings, tag);
    // A tag of another length starts with diff at 1 and so cannot match. The loop has no early
    // exit, so its time does not depend on where the first difference lies. streamDecrypt has
    // already appended the plaintext by now, so on false the caller must discard it.
    uint8_t diff = settings.authTag.getSize() == 16 ? 0 : 1;
    for (uint32_t i = 0; i < 16 && i < settings.authTag.getSize(); ++i)
        diff |= tag[i] ^ settings.authTag.getData()[i];
    if (diff == 0) return true;
    log.logError("AEAD chacha20_poly1305 decrypt authentication tag not equal to the expected value.");
    log.logDataHexBytes("decryptTag", tag, 16);
    log.logDataDb("expectedTag", settings.authTag);
    return false;
}

} // namespace sarvik
