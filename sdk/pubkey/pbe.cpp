/*
 * Turns a password into cipher keys by four derivations (a PBKDF1 hash chain, PBKDF2, a salted MD5
 * chain and the PKCS#12 one) and encrypts or decrypts a buffer with the result. Each scheme checks
 * its parameters, derives key bytes and, where the scheme calls for it, an IV, then hands raw
 * pointers to pbeCipherRun; AES key wrap under PBES2 goes to its own routines instead. The
 * iteration count passes pbeIterationCountOk before hashing starts. Outputs are cleared on entry,
 * so an output buffer must not also be an input.
 */
#include "sdk/pubkey/pbe.h"

#include <cstring>
#include <memory>

#include "sdk/core/bytearray.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/cipher/aeswrap.h"
#include "sdk/crypto/cipher/crypt.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/crypto/md5.h"
#include "sdk/crypto/pbkdf2.h"

namespace sarvik {

namespace {

// A read-only view of a buffer for the cipher calls, which take theirs by reference.
class BorrowedBuffer {
public:
    // The bytes still belong to the source buffer, which must outlive this view and not be resized
    // meanwhile.
    explicit BorrowedBuffer(const DataBuffer &from) { m_db.borrowData(from.getData(), from.getSize()); }
    // The body runs before m_db is destroyed, so m_db has let go of the borrowed bytes by then.
    ~BorrowedBuffer() { m_db.forgetData(); }
    BorrowedBuffer(const BorrowedBuffer &) = delete;
    BorrowedBuffer &operator=(const BorrowedBuffer &) = delete;
    DataBuffer &get() { return m_db; }

private:
    DataBuffer m_db;
};

// Whether a PBES2 cipher takes a key of that many bytes: AES (and AES key wrap) 16, 24 or 32; 3DES
// 16 or 24; id 7 one, two or three DES keys; RC2 1 to 128. Any other cipher id is not a PBES2 cipher
// (id 5 would leave the key in clear).
bool pbes2KeySizeOk(int cipherId, int keyBits) {
    // Whole bytes only, and at least one, which is why the RC2 case below tests just the upper
    // bound. 56 bits gives 7 bytes, refused for DES here, although PBES1 passes 56 straight to
    // pbeCipherRun.
    if (keyBits <= 0 || keyBits % 8 != 0) return false;
    const int n = keyBits / 8;
    switch (cipherId) {
    case CRYPT_AES:
    case CRYPT_AES_KEYWRAP:
        return n == 16 || n == 24 || n == 32;
    case CRYPT_3DES:
        return n == 16 || n == 24;
    case CRYPT_DES:
        return n == 8 || n == 16 || n == 24;
    case CRYPT_RC2:
        return n <= 128;
    default:
        return false;
    }
}

bool pbes2(bool encrypt, const DataBuffer &password, const char *prfHashName, int cipherId, int keyBits,
           int rc2EffectiveBits, const DataBuffer &salt, int64_t iterations, const DataBuffer &iv, const DataBuffer &in,
           DataBuffer &out, LogBase &log) {
    out.secureClear();
    // Checked before the derivation, so a bad id or size costs no iterations, and the division by
    // 8 below is exact: 256 bits asks for 32 bytes.
    if (!pbes2KeySizeOk(cipherId, keyBits)) {
        log.logError(encrypt ? "Encryption algorithm ID is invalid for PBES2 encrypt"
                             : "Encryption algorithm ID is invalid for PBES2 decrypt");
        log.logDataLong("encAlgId", cipherId);
        log.logDataLong("keyBits", keyBits);
        return false;
    }
    DataBuffer dk;
    if (!pbkdf2Password(password, prfHashName, salt, iterations, uint32_t(keyBits / 8), dk, log)) return false;
    // The derived key is the wrapping key itself; iv and rc2EffectiveBits play no part. This path
    // bypasses pbeCipherRun, so out has to be marked secure here.
    if (cipherId == CRYPT_AES_KEYWRAP) {
        out.setSecure(true);
        return encrypt ? aesKeyWrap(dk, in, out, log) : aesKeyUnwrap(dk, in, out, log);
    }
    return pbeCipherRun(encrypt, cipherId, CIPHER_MODE_CBC, keyBits, rc2EffectiveBits, dk.getData(), dk.getSize(),
                        iv.getData(), iv.getSize(), in, out,
                        encrypt ? "Encryption algorithm ID is invalid for PBES2 encrypt"
                                : "Encryption algorithm ID is invalid for PBES2 decrypt",
                        log);
}

// u (digest length) and v (block size) of the PKCS#12 derivation for a hash name.
void pfxSizes(const char *hashName, uint32_t &u, uint32_t &v) {
    // The defaults of 20 and 64 are SHA-1's sizes and also stand if the name cannot be copied. A
    // name without "sha" is taken to have a 16-byte digest, as MD5 has. The longer variants match
    // only when the digits directly follow "sha".
    StringBuffer name;
    u = 20;
    v = 64;
    if (!name.append(hashName)) return;
    if (!name.containsNoCase("sha")) {
        u = 16;
    } else if (name.containsNoCase("sha256")) {
        u = 32;
    } else if (name.containsNoCase("sha384")) {
        u = 48;
        v = 128;
    } else if (name.containsNoCase("sha512")) {
        u = 64;
        v = 128;
    }
}

// Appends text repeated to v * ceil(length / v) bytes (nothing for an empty text).
bool appendRepeated(const DataBuffer &text, uint32_t v, DataBuffer &out) {
    const uint32_t n = text.getSize();
    if (n == 0) return true;
    // Worked in 64 bits so that rounding up cannot overflow. With v = 64, 8 bytes of text become
    // 64 (eight copies), and 65 become 128, the second copy cut after 63 bytes.
    const uint64_t total = uint64_t(v) * ((uint64_t(n) + v - 1) / v);
    for (uint64_t i = 0; i < total; ++i)
        if (!out.appendByte(text.byteAt(uint32_t(i % n)))) return false;
    return true;
}

} // namespace

// The common last step of the schemes. Key and IV come as raw ranges so that callers can pass
// slices of one derived block, and keyBits is separate from keyLen: PBES1 DES passes 56 bits with
// 8 bytes. noCipherError lets each scheme report an unknown cipher in its own words.
bool pbeCipherRun(bool encrypt, int cipherId, int mode, int keyBits, int rc2EffectiveBits, const uint8_t *key,
                  uint32_t keyLen, const uint8_t *iv, uint32_t ivLen, const DataBuffer &in, DataBuffer &out,
                  const char *noCipherError, LogBase &log) {
    out.secureClear();
    out.setSecure(true);
    std::unique_ptr<_svCrypt> crypt(_svCrypt::createNewObject(cipherId));
    if (!crypt) {
        log.logError(noCipherError);
        log.logDataLong("encAlgId", cipherId);
        return false;
    }
    _svSymSettings settings;
    settings.cipherMode = mode;
    settings.paddingScheme = 0;
    settings.setKeyLength(keyBits, cipherId);
    settings.rc2EffectiveBits = rc2EffectiveBits;
    settings.secretKey.setSecure(true);
    // Every password-based scheme names its IV: an empty one is an IV of length 0, which the
    // chaining modes refuse, never "no IV".
    static const uint8_t kNoIvBytes = 0;
    // The static byte only supplies an address; ivLen is passed on unchanged, so a null iv must
    // come with length 0.
    if (!settings.secretKey.append(key, keyLen) || !settings.setIvBytes(iv ? iv : &kNoIvBytes, ivLen)) return false;
    BorrowedBuffer input(in);
    return encrypt ? crypt->encryptAll(settings, input.get(), out, log)
                   : crypt->decryptAll(settings, input.get(), out, log);
}

bool pbeIterationCountOk(int64_t iterations, LogBase &log) {
    // The lower bound matters to the MD5 scheme, whose digest buffer is filled completely only
    // after one round. The upper bound caps the work a count can demand.
    if (iterations >= 1 && iterations <= kPbeMaxIterations) return true;
    log.logError("Invalid iteration count.");
    log.logDataInt64("iterationCount", iterations);
    return false;
}

// The first hash covers password then salt, and each later one the previous digest, so the loop
// from 1 makes exactly the requested number of hashes. A digest shorter than keyBytes still
// succeeds with fewer bytes, so callers must check the size of out.
bool pbkdf1(const DataBuffer &password, const char *hashName, const DataBuffer &salt, int64_t iterations,
            uint32_t keyBytes, DataBuffer &out, LogBase &log) {
    out.secureClear();
    out.setSecure(true);
    if (!pbeIterationCountOk(iterations, log)) return false;
    const int id = hashAlgIdFromName(hashName);
    uint8_t t[kMaxHashLen];
    const uint8_t *ranges[2] = {password.getData(), salt.getData()};
    const uint32_t lengths[2] = {password.getSize(), salt.getSize()};
    unsigned len = hashByteRanges(ranges, lengths, 2, id, t);
    for (int64_t i = 1; len != 0 && i < iterations; ++i) {
        const uint8_t *p = t;
        // Input and output are the same array, so hashByteRanges must have read the input before
        // it writes the digest. A length of 0 means failure and ends the loop.
        len = hashByteRanges(&p, &len, 1, id, t);
    }
    const bool ok = len != 0 && out.append(t, keyBytes < len ? keyBytes : len);
    secureWipe(t, sizeof(t));
    return ok;
}

bool pbes1Decrypt(const DataBuffer &password, const char *hashName, int cipherId, const DataBuffer &salt,
                  int64_t iterations, const DataBuffer &in, DataBuffer &out, LogBase &log) {
    LogContextExitor ctx(log, "pbes1Decrypt");
    out.secureClear();
    // Any other cipher id is replaced by RC2 rather than refused.
    if (cipherId != CRYPT_DES && cipherId != CRYPT_RC2) {
        log.logInfo("Using RC2.  Underlying decryption algorithm for PBES1 must be either DES or RC2.");
        cipherId = CRYPT_RC2;
    }
    DataBuffer dk;
    if (!pbkdf1(password, hashName, salt, iterations, 16, dk, log)) return false;
    // Keeps the read of 8 IV bytes at offset 8 within the derived data, since pbkdf1 may return
    // less than was asked for.
    if (dk.getSize() < 16) {
        log.logError("The PBES1 hash is too short for a key and an IV.");
        return false;
    }
    const int keyBits = cipherId == CRYPT_DES ? 56 : 64;
    // Bytes 0 to 7 are the key and bytes 8 to 15 the IV.
    return pbeCipherRun(false, cipherId, CIPHER_MODE_CBC, keyBits, 64, dk.getData(), 8, dk.getData() + 8, 8, in, out,
                        "Encryption algorithm ID is invalid for PBES1 decrypt", log);
}

// Works in both directions, as encrypt selects. Each 4-byte half of the salt starts its own MD5
// chain with the password; the two 16-byte digests, end to end, give 24 bytes of key and 8 of IV.
bool PBEWithMD5AndTripleDES_decrypt(bool encrypt, const DataBuffer &password, const DataBuffer &salt,
                                    int64_t iterations, const DataBuffer &in, DataBuffer &out, LogBase &log) {
    LogContextExitor ctx(log, "PBEWithMD5AndTripleDES_decrypt");
    out.secureClear();
    if (salt.getSize() != 8) {
        log.logError("Salt must be 8 bytes.");
        return false;
    }
    if (!pbeIterationCountOk(iterations, log)) return false;
    // A copy, because the first half may be rearranged below and the caller's salt is const.
    uint8_t s[8];
    std::memcpy(s, salt.getData(), 8);
    if (std::memcmp(s, s + 4, 4) == 0) {
        // The key stores that write this scheme swap with an index slip; their salts must read alike.
        const uint8_t s0 = s[0], s1 = s[1], s3 = s[3];
        // 01 02 03 04 becomes 04 01 02 04, not a true reversal. s[3] keeps its value, and
        // correcting the order would change the keys derived for existing data.
        s[0] = s3;
        s[1] = s0;
        s[2] = s1;
    }
    uint8_t material[32];
    for (int half = 0; half < 2; ++half) {
        uint8_t d[16];
        uint32_t dLen = 4;
        std::memcpy(d, s + 4 * half, 4);
        // The first round hashes 4 salt bytes and the password, later ones the 16-byte digest and
        // the password.
        for (int64_t i = 0; i < iterations; ++i) {
            _svMd5 md5;
            md5.initialize();
            md5.update(d, dLen);
            md5.update(password.getData(), password.getSize());
            md5.final(d);
            dLen = 16;
        }
        std::memcpy(material + 16 * half, d, 16);
        secureWipe(d, sizeof(d));
    }
    // Three 8-byte DES keys under the DES id: the 192-bit length is what asks for triple DES.
    const bool ok = pbeCipherRun(encrypt, CRYPT_DES, CIPHER_MODE_CBC, 192, 0, material, 24, material + 24, 8, in, out,
                                 "Failed to create the 3DES cipher.", log);
    secureWipe(material, sizeof(material));
    return ok;
}

bool pbkdf2Password(const DataBuffer &password, const char *hashName, const DataBuffer &salt, int64_t iterations,
                    uint32_t keyBytes, DataBuffer &out, LogBase &log) {
    // On refusal Pbkdf2_bin is not reached, so out is cleared here. The count is narrowed to
    // unsigned only after this check.
    if (!pbeIterationCountOk(iterations, log)) {
        out.secureClear();
        return false;
    }
    return Pbkdf2_bin(password, hashName, salt, unsigned(iterations), int(keyBytes), out, log);
}

bool pbes2Decrypt(const DataBuffer &password, const char *prfHashName, int cipherId, int keyBits, int rc2EffectiveBits,
                  const DataBuffer &salt, int64_t iterations, const DataBuffer &iv, const DataBuffer &in,
                  DataBuffer &out, LogBase &log) {
    LogContextExitor ctx(log, "pbes2Decrypt");
    return pbes2(false, password, prfHashName, cipherId, keyBits, rc2EffectiveBits, salt, iterations, iv, in, out, log);
}

bool pbes2Encrypt(const DataBuffer &password, const char *prfHashName, int cipherId, int keyBits, int rc2EffectiveBits,
                  const DataBuffer &salt, int64_t iterations, const DataBuffer &iv, const DataBuffer &in,
                  DataBuffer &out, LogBase &log) {
    LogContextExitor ctx(log, "pbes2Encrypt");
    return pbes2(true, password, prfHashName, cipherId, keyBits, rc2EffectiveBits, salt, iterations, iv, in, out, log);
}

// Hashes D (v copies of id) followed by I (salt, then password, each repeated to whole v-byte
// blocks), rehashes the digest up to the iteration count, and takes u bytes per pass. Different
// ids give independent output from the same password: decryptPkcs12 uses 1 for the key and 2 for
// the IV.
bool deriveKey_pfx(XString &password, bool limit64, bool nullPassword, const DataBuffer &salt, int id,
                   int64_t iterations, const char *hashName, uint32_t keyBytes, DataBuffer &out, LogBase &log) {
    LogContextExitor ctx(log, "deriveKey_pfx");
    out.secureClear();
    out.setSecure(true);
    if (!pbeIterationCountOk(iterations, log)) return false;
    uint32_t u, v;
    pfxSizes(hashName, u, v);
    const int hashId = hashAlgIdFromName(hashName);

    DataBuffer p;
    p.setSecure(true);
    // A null password contributes no block to I, whereas an empty but present one is still
    // encoded. The flag has no effect when the password has text.
    if (!(nullPassword && password.isEmpty()) && !password.getUtf16BEDb(true, p)) return false;
    // The argument is the excess over 64 bytes: an encoding of 100 bytes passes 36.
    if (limit64 && p.getSize() > 64) p.shorten(p.getSize() - 64);

    DataBuffer iBlocks, d;
    iBlocks.setSecure(true);
    // Salt must precede password, and both lengths are multiples of v, so the update below walks
    // whole blocks. With v = 64, an 8-byte salt and a 10-byte password make 128 bytes.
    if (!appendRepeated(salt, v, iBlocks) || !appendRepeated(p, v, iBlocks) || !d.appendByteN(uint8_t(id), v))
        return false;

    uint8_t a[kMaxHashLen];
    while (out.getSize() < keyBytes) {
        const uint8_t *ranges[2] = {d.getData(), iBlocks.getData()};
        const uint32_t lengths[2] = {d.getSize(), iBlocks.getSize()};
        unsigned len = hashByteRanges(ranges, lengths, 2, hashId, a);
        for (int64_t i = 1; len != 0 && i < iterations; ++i) {
            const uint8_t *pa = a;
            len = hashByteRanges(&pa, &len, 1, hashId, a);
        }
        // Catches a failed hash (length 0) and a digest shorter than pfxSizes expects, which would
        // leave bytes of a unset.
        if (len < u) {
            secureWipe(a, sizeof(a));
            return false;
        }
        // For 24 bytes with u = 20, the first pass appends 20, and the second wants 4 and stops
        // before updating I, which no later pass would read.
        const uint32_t want = keyBytes - out.getSize();
        if (!out.append(a, want < u ? want : u)) return false;
        if (want <= u) break;
        // Each v-byte block of I becomes (block + B + 1) mod 2^(8v), B being A repeated to v bytes.
        uint8_t *ib = iBlocks.getData();
        for (uint32_t start = 0; start + v <= iBlocks.getSize(); start += v) {
            // Starting at 1 supplies the + 1. Bytes are added from the last to the first, as
            // big-endian numbers: ff + 02 + 1 = 102 hex stores 02 and carries 1. The carry out of
            // the first byte is dropped, which is the reduction mod 2^(8v).
            unsigned carry = 1;
            for (uint32_t k = v; k-- > 0;) {
                carry += unsigned(ib[start + k]) + a[k % u];
                ib[start + k] = uint8_t(carry);
                carry >>= 8;
            }
        }
    }
    secureWipe(a, sizeof(a));
    return true;
}

bool decryptPkcs12(const char *passwordUtf8, bool limit64, const char *hashName, int cipherId, int keyBits,
                   const DataBuffer &salt, int64_t iterations, const DataBuffer &in, DataBuffer &out, LogBase &log) {
    LogContextExitor ctx(log, "decryptPkcs12");
    out.secureClear();
    // Used only to check the id before deriving anything and to read the block size; pbeCipherRun
    // creates its own cipher object.
    std::unique_ptr<_svCrypt> probe(_svCrypt::createNewObject(cipherId));
    if (!probe) {
        log.logError("Failed to create encryptor for PKCS12 decryption");
        log.logDataLong("encAlgId", cipherId);
        return false;
    }
    XString password;
    password.setSecure(true);
    if (!password.setFromUtf8(passwordUtf8 ? passwordUtf8 : "")) return false;
    // Recorded separately because the XString holds an empty text for both a null and an empty
    // password.
    const bool nullPassword = passwordUtf8 == nullptr;
    DataBuffer key, iv;
    // The sign test must come first: -8 bits would otherwise turn into a request for 4294967295
    // bytes.
    if (keyBits <= 0 || !deriveKey_pfx(password, limit64, nullPassword, salt, 1, iterations, hashName,
                                       uint32_t(keyBits / 8), key, log)) {
        log.logError("PKCS12 derive key failed.");
        return false;
    }
    // A block size of 0 or 1 means no IV is derived, and pbeCipherRun then receives one of length
    // 0.
    const uint32_t ivBytes = probe->blockSize > 1 ? probe->blockSize : 0;
    if (ivBytes && !deriveKey_pfx(password, limit64, nullPassword, salt, 2, iterations, hashName, ivBytes, iv, log)) {
        log.logError("PKCS12 derive IV failed.");
        return false;
    }
    // keyBits is also the RC2 effective size, so a 40-bit RC2 key runs with 40 effective bits.
    return pbeCipherRun(false, cipherId, CIPHER_MODE_CBC, keyBits, keyBits, key.getData(), key.getSize(), iv.getData(),
                        iv.getSize(), in, out, "Failed to create encryptor for PKCS12 decryption", log);
}

} // namespace sarvik
