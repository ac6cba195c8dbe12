/*
 * Protects short secrets with AES in two ways. The wrap pair mixes an 8-byte check value through
 * the key data, so that unwrapping can tell a wrong key or changed input; both check the length,
 * then set up the KEK, then drive the block cipher directly. The password-or-key pair shares one
 * helper that fills in CBC settings and passes the whole input to the general AES cipher object.
 * The output buffer is cleared before the checks.
 */
#include "sdk/crypto/cipher/aeswrap.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/crypto/cipher/aescore.h"
#include "sdk/crypto/cipher/cryptaes.h"

#include <cstring>

namespace sarvik {

namespace {

// The default initial value of RFC 3394: the wrap starts from it and the unwrap must arrive back
// at it.
const uint8_t kIntegrity[8] = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};

// The KEK as an AES key: its length picks AES-128, -192 or -256, the bytes cut or zero-extended.
bool keyKek(AesCore &aes, const DataBuffer &kek, LogBase &log) {
    const uint32_t len = kek.getSize();
    if (len == 0) {
        log.logError("No key-encryption key.");
        return false;
    }
    // Rounds up to the next AES key size: 17 bytes become a 24-byte key ending in 7 zeros, while
    // 40 bytes use the first 32.
    const unsigned keyBytes = len >= 25 ? 32 : (len <= 16 ? 16 : 24);
    uint8_t key[32] = {};
    std::memcpy(key, kek.getData(), len < 32 ? len : 32);
    aes.setKey(key, keyBytes);
    secureWipe(key, sizeof(key));
    return true;
}

// XORs t in as a big-endian number: t = 0x0102 changes a[7] by 0x02 and a[6] by 0x01.
inline void xorCounter(uint8_t a[8], uint64_t t) {
    for (int i = 7; i >= 0; --i, t >>= 8)
        a[i] ^= static_cast<uint8_t>(t);
}

// True means refused and already logged. The unwrap passes a minimum of 16, the check value plus
// one 8-byte piece.
bool badKeyDataLength(uint32_t len, uint32_t minimum, LogBase &log) {
    if (len >= minimum && len % 8 == 0) return false;
    log.logError("Key data must be a multiple of 8 bytes in length.");
    log.logDataUint("keyDataLen", len);
    return true;
}

} // namespace

bool aesKeyWrap(const DataBuffer &kek, const DataBuffer &keyData, DataBuffer &out, LogBase &log) {
    out.clear();
    const uint32_t len = keyData.getSize();
    AesCore aes;
    if (badKeyDataLength(len, 8, log) || !keyKek(aes, kek, log)) return false;
    const uint32_t n = len / 8;
    // The result is built in place in the reserved space, and its size is counted only once it is
    // complete.
    uint8_t *o = out.getAppendPtr(len + 8);
    if (o == nullptr) return false;
    std::memcpy(o, kIntegrity, 8);
    std::memcpy(o + 8, keyData.getData(), len);
    if (n == 1) {
        aes.encryptBlock(o, o);
    } else {
        // The first half of b carries the check register from step to step; the second half is the
        // piece being encrypted.
        uint8_t b[16];
        std::memcpy(b, o, 8);
        for (uint32_t j = 0; j < 6; ++j) {
            for (uint32_t i = 1; i <= n; ++i) {
                std::memcpy(b + 8, o + 8 * i, 8);
                aes.encryptBlock(b, b);
                // The step number runs from 1 to 6n without gaps: for a 16-byte key n is 2, and
                // the last step (j = 5, i = 2) gives 12.
                xorCounter(b, static_cast<uint64_t>(n) * j + i);
                std::memcpy(o + 8 * i, b + 8, 8);
            }
        }
        std::memcpy(o, b, 8);
        secureWipe(b, sizeof(b));
    }
    out.addToSize(len + 8);
    return true;
}

bool aesKeyUnwrap(const DataBuffer &kek, const DataBuffer &wrapped, DataBuffer &out, LogBase &log) {
    out.clear();
    const uint32_t len = wrapped.getSize();
    AesCore aes;
    if (badKeyDataLength(len, 16, log) || !keyKek(aes, kek, log)) return false;
    const uint32_t n = len / 8 - 1;
    uint8_t a[8], b[16];
    // Recovered data stays in this secure buffer until the check value is verified, so a wrong key
    // puts nothing in out.
    DataBuffer r;
    r.setSecure(true);
    if (!r.append(wrapped.getData() + 8, 8 * n)) return false;
    uint8_t *rb = r.getData();
    if (n == 1) {
        aes.decryptBlock(wrapped.getData(), b);
        std::memcpy(a, b, 8);
        std::memcpy(rb, b + 8, 8);
    } else {
        std::memcpy(a, wrapped.getData(), 8);
        // Undoes the wrap's steps from 6n down to 1. Testing j before the decrement lets the
        // unsigned counter run 5 to 0 and stop.
        for (uint32_t j = 6; j-- > 0;) {
            for (uint32_t i = n; i >= 1; --i) {
                std::memcpy(b, a, 8);
                // The wrap XORs the step number in after encrypting, so here it comes out before
                // decrypting.
                xorCounter(b, static_cast<uint64_t>(n) * j + i);
                std::memcpy(b + 8, rb + 8 * (i - 1), 8);
                aes.decryptBlock(b, b);
                std::memcpy(a, b, 8);
                std::memcpy(rb + 8 * (i - 1), b + 8, 8);
            }
        }
    }
    secureWipe(b, sizeof(b));
    // Differences are gathered over all 8 bytes, so the loop's length does not show where the
    // first mismatch is.
    uint8_t diff = 0;
    for (int i = 0; i < 8; ++i)
        diff |= a[i] ^ kIntegrity[i];
    if (diff != 0) {
        log.logError("KEK is not the correct key.");
        return false;
    }
    return out.appendDb(r);
}

namespace {

bool aesWithKey(bool encrypt, int keyBits, const char *password, const DataBuffer &key, const void *bytes, unsigned n,
                DataBuffer &out, LogBase &log) {
    out.clear();
    // Comes before the null check, so a null pointer with 0 bytes succeeds.
    if (n == 0) return true;
    if (bytes == nullptr) return false;
    _svCryptAes2 aes;
    _svSymSettings settings;
    settings.setKeyLength(keyBits, CRYPT_AES);
    settings.cipherMode = CIPHER_MODE_CBC;
    settings.paddingScheme = 0;
    // A password wins over the key bytes, which are then ignored.
    if (password != nullptr ? !settings.setPasswordKey(password) : !settings.secretKey.appendDb(key)) return false;
    DataBuffer in;
    in.borrowData(bytes, n);
    const bool ok = encrypt ? aes.encryptAll(settings, in, out, log) : aes.decryptAll(settings, in, out, log);
    // The bytes belong to the caller, so they are let go before in is destroyed, whether or not
    // the cipher succeeded.
    in.forgetData();
    return ok;
}

} // namespace

bool aesEncryptWithKey(int keyBits, const char *password, const DataBuffer &key, const void *bytes, unsigned n,
                       DataBuffer &out, LogBase &log) {
    return aesWithKey(true, keyBits, password, key, bytes, n, out, log);
}

bool aesDecryptWithKey(int keyBits, const char *password, const DataBuffer &key, const void *bytes, unsigned n,
                       DataBuffer &out, LogBase &log) {
    return aesWithKey(false, keyBits, password, key, bytes, n, out, log);
}

} // namespace sarvik
