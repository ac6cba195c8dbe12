/*
 * Supplies the AES side of the cipher: it turns the settings into a key schedule and passes whole
 * blocks to the AES core. initCrypt has to run first, because the other methods work with the key
 * it leaves in m_core. Running state such as the chain block, counter, tweak and GCM values is
 * handed in by the caller, so a message's progress lives outside the core. The CBC encryptor
 * checks its input and appends to a buffer, while the block methods forward raw pointers and block
 * counts unchecked.
 */
#include "sdk/crypto/cipher/cryptaes.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/log.h"

#include <cstring>

namespace sarvik {

namespace {

// Rounds up to a real AES size: 129 to 192 gives 192, anything above gives 256, and 128 or less,
// zero and negatives included, gives 128.
int normaliseAesKeyBits(int bits) {
    return bits >= 193 ? 256 : (bits <= 128 ? 128 : 192);
}

} // namespace

_svCryptAes2::_svCryptAes2() {
    cryptAlg = CRYPT_AES;
    (void)cryptName.append("aes"); // a short name: the inline buffer holds it
    blockSize = 16;
    segmentUnit = 16;
}

// The direction is ignored, as the same setup serves both. The normalised keyLength is written
// back to settings. A null ctx is accepted, but then no tweak or counter is prepared.
bool _svCryptAes2::initCrypt(bool, _svSymSettings &settings, _svCryptContext *ctx, LogBase &log) {
    LogContextExitor logCtx(log, "initCrypt_aes2");
    // An empty key would make every message readable with an all-zero key.
    if (settings.secretKey.getSize() == 0) {
        log.logError("No AES key.");
        return false;
    }
    if (settings.cipherMode == CIPHER_MODE_XTS) {
        if (ctx == nullptr) {
            log.logInfo("No context for XTS mode!");
        } else {
            // The tweak key is as long as the data key, but never more than the 32 bytes held.
            const unsigned n = settings.secretKey.getSize() < 32 ? settings.secretKey.getSize() : 32;
            uint8_t tweakKey[32] = {};
            std::memcpy(tweakKey, settings.xtsTweakKey, n);
            AesCore tweakCipher;
            // A 20-byte secret key means 160 bits, rounded up to 192, so the tweak key is 24 bytes
            // with the last four zero.
            tweakCipher.setKey(tweakKey, static_cast<unsigned>(normaliseAesKeyBits(static_cast<int>(8 * n)) / 8));
            uint8_t tweak[16] = {};
            if (settings.xtsUseDataUnit) {
                // Stores the unit number lowest byte first: 0x0102 gives 02 01 and then zeros.
                for (unsigned i = 0; i < 8; ++i)
                    tweak[i] = static_cast<uint8_t>(settings.xtsDataUnit >> (8 * i));
            } else {
                std::memcpy(tweak, settings.xtsTweakValue, 16);
            }
            // XTS encrypts the tweak under the second key for decryption too. The separate local
            // core keeps that key out of m_core.
            tweakCipher.encryptBlock(tweak, ctx->xtsTweak);
            secureWipe(tweakKey, sizeof(tweakKey));
        }
    }
    // keyLength alone chooses AES-128, -192 or -256; the key bytes are cut or zero-extended to it.
    settings.keyLength = normaliseAesKeyBits(settings.keyLength);
    uint8_t key[32] = {};
    const uint32_t have = settings.secretKey.getSize();
    if (have) std::memcpy(key, settings.secretKey.getData(), have < 32 ? have : 32);
    m_core.setKey(key, static_cast<unsigned>(settings.keyLength / 8));
    secureWipe(key, sizeof(key));
    if (ctx != nullptr && (settings.cipherMode == CIPHER_MODE_CTR || settings.cipherMode == CIPHER_MODE_NONE))
        ctx->ctr.init(settings.iv.getData(), settings.iv.getSize());
    return true;
}

bool _svCryptAes2::cbcEncrypt(_svCryptContext *ctx, const uint8_t *in, uint32_t len, DataBuffer &out, LogBase &log) {
    if (len == 0) return true;
    if (in == nullptr) {
        log.logError("NULL passed to CBC encryptor");
        return false;
    }
    if (len % 16 != 0) {
        log.logError("AES CBC input not a multiple of the cipher block size.");
        return false;
    }
    // Room is reserved before the append pointer is taken, and the sum is widened to size_t first
    // so it is not computed in 32 bits where size_t is larger.
    if (!out.ensureCapacity(static_cast<size_t>(out.getSize()) + len + 32)) {
        log.logError("Unable to allocate CBC encrypt output buffer.");
        return false;
    }
    // The chain block is kept in ctx, so a head and a padded tail sent in two calls form one CBC
    // chain.
    m_core.cbcEncrypt(ctx->chainBlock, in, out.getAppendPtr(len), len / 16);
    // The core wrote beyond the buffer's recorded size; only this makes the new bytes part of it.
    out.addToSize(len);
    return true;
}

void _svCryptAes2::encryptBlocks(const uint8_t *in, uint8_t *out, size_t blocks) {
    m_core.encryptBlocks(in, out, blocks);
}

void _svCryptAes2::decryptBlocks(const uint8_t *in, uint8_t *out, size_t blocks) {
    m_core.decryptBlocks(in, out, blocks);
}

void _svCryptAes2::ctrBlocks(uint8_t *counter, bool inc32, const uint8_t *in, uint8_t *out, size_t blocks) {
    m_core.ctrXor(counter, inc32, in, out, blocks);
}

void _svCryptAes2::cbcDecryptBlocks(uint8_t *chain, const uint8_t *in, uint8_t *out, size_t blocks) {
    m_core.cbcDecrypt(chain, in, out, blocks);
}

// The direction matters because GCM hashes the ciphertext, which is the output when encrypting and
// the input when decrypting.
void _svCryptAes2::gcmBlocks(_svGcmContext &gcm, bool encrypt, const uint8_t *in, uint8_t *out, size_t blocks) {
    gcmCryptBlocks(m_core, gcm.hashKey, gcm.counter, gcm.y, encrypt, in, out, blocks);
}

} // namespace sarvik
