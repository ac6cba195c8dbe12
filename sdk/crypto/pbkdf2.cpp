/*
 * Derives keys from passwords in two ways: PBKDF2 with an HMAC chosen by hash name, and a fixed
 * 32-byte form made of two MD5 digests. Pbkdf2_bin prepares the HMAC key once, then pbkdf2With
 * asks pbkdf2Block for one digest-sized block at a time until the output is long enough. Both
 * loops are templates, so the local SHA-224 HMAC and the registry's _svHmacKey need only offer the
 * same mac and length.
 */
#include "sdk/crypto/pbkdf2.h"

#include <cstring>

#include "sdk/codecs/base64.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/byteorder.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/crypto/hmac.h"
#include "sdk/crypto/md5.h"
#include "sdk/crypto/sha2.h"

namespace sarvik {

namespace {

// SHA-224 has no id in the hash registry (a name that says it maps to SHA-1), so the PRF
// hmacWithSHA224 of RFC 8018 is keyed here over the SHA-2 code itself.
class HmacSha224 {
public:
    HmacSha224() : m_inner(224), m_outer(224) {}
    // Call it once on a fresh object: it feeds the key blocks into the hashers without resetting
    // them.
    void init(const uint8_t *key, uint32_t keyLen) {
        uint8_t block[64] = {}, digest[28];
        if (keyLen > sizeof(block)) {
            _svSha2 h(224);
            h.update(key, keyLen);
            h.final(digest);
            key = digest;
            keyLen = sizeof(digest);
        }
        if (keyLen) std::memcpy(block, key, keyLen);
        for (uint8_t &b : block)
            b ^= 0x36;
        m_inner.update(block, sizeof(block));
        // Turns the inner pad into the outer one without a second copy of the key: key byte 0x01
        // is 0x37 here, and 0x37 ^ 0x6a = 0x5d = 0x01 ^ 0x5c.
        for (uint8_t &b : block)
            b ^= 0x36 ^ 0x5c;
        m_outer.update(block, sizeof(block));
        secureWipe(block, sizeof(block));
        secureWipe(digest, sizeof(digest));
    }
    bool mac(const uint8_t *const *data, const uint32_t *lengths, unsigned count, uint8_t *out) const {
        // Works on copies, so the keyed states stay ready for the next message and the key blocks
        // are not hashed again on each iteration.
        _svSha2 inner = m_inner, outer = m_outer;
        for (unsigned i = 0; i < count; ++i)
            inner.update(data[i], lengths[i]);
        uint8_t innerDigest[28];
        inner.final(innerDigest);
        outer.update(innerDigest, sizeof(innerDigest));
        outer.final(out);
        secureWipe(innerDigest, sizeof(innerDigest));
        return true;
    }
    bool mac(const void *msg, uint32_t len, uint8_t *out) const {
        const uint8_t *p = static_cast<const uint8_t *>(msg);
        return mac(&p, &len, 1, out);
    }
    unsigned length() const { return 28; }

private:
    _svSha2 m_inner, m_outer;
};

// "sha224", "SHA-224", "hmacWithSHA224": SHA-224 and not SHA3-224.
bool namesSha224(const char *hashName) {
    // "SHA-224" is reduced to "sha224" and matches, while "SHA3-224" becomes "sha3224" and does
    // not.
    StringBuffer name;
    if (!hashName || !name.append(hashName)) return false;
    name.toLowerCase();
    name.removeCharOccurrences('-');
    name.removeCharOccurrences('_');
    return name.contains("sha224") && !name.contains("sha3");
}

// T_i = U_1 xor ... xor U_c, with U_1 = PRF(salt || INT(i)) and U_j = PRF(U_{j-1}).
template <class Prf>
bool pbkdf2Block(const Prf &prf, const DataBuffer &salt, uint32_t index, unsigned iterations, uint8_t *t) {
    uint8_t counter[4];
    byteorder::store32be(counter, index);
    const uint8_t *ranges[2] = {salt.getData(), counter};
    const uint32_t lengths[2] = {salt.getSize(), 4};
    // Sized for the largest digest because mac writes the whole digest of the hash used, which may
    // be longer than length().
    uint8_t u[kMaxHashLen];
    if (!prf.mac(ranges, lengths, 2, u)) return false;
    const unsigned len = prf.length();
    std::memcpy(t, u, len);
    for (unsigned j = 1; j < iterations; ++j) {
        // Input and output are the same buffer: the message is absorbed before the result is
        // written.
        if (!prf.mac(u, len, u)) return false;
        for (unsigned k = 0; k < len; ++k)
            t[k] ^= u[k];
    }
    secureWipe(u, sizeof(u));
    return true;
}

template <class Prf>
bool pbkdf2With(const Prf &prf, const DataBuffer &salt, unsigned iterations, int derivedLen, DataBuffer &out) {
    const unsigned hLen = prf.length();
    uint8_t t[kMaxHashLen];
    bool ok = true;
    // The size of out is the progress counter, so out must start empty. For 50 bytes with a
    // 28-byte digest, block 1 adds 28 and block 2 the remaining 22.
    for (uint32_t i = 1; ok && derivedLen > 0 && out.getSize() < uint32_t(derivedLen); ++i) {
        const uint32_t want = uint32_t(derivedLen) - out.getSize();
        ok = pbkdf2Block(prf, salt, i, iterations, t) && out.append(t, want < hLen ? want : hLen);
    }
    secureWipe(t, sizeof(t));
    if (!ok) out.clear();
    return ok;
}

} // namespace

bool Pbkdf2_bin(const DataBuffer &password, const char *hashName, const DataBuffer &salt, unsigned iterations,
                int derivedLen, DataBuffer &out, LogBase &log) {
    LogContextExitor ctx(log, "Pbkdf2_bin");
    out.setSecure(true);
    // out must not be the password or salt buffer, since it is emptied before they are read.
    out.clear();
    if (namesSha224(hashName)) {
        HmacSha224 prf;
        prf.init(password.getData(), password.getSize());
        return pbkdf2With(prf, salt, iterations, derivedLen, out);
    }
    const int id = hashAlgIdFromName(hashName);
    _svHmacKey prf;
    if (!prf.init(password.getData(), password.getSize(), id)) {
        log.logError("This hash algorithm cannot be used with PBKDF2.");
        logHashAlg(id, log);
        return false;
    }
    return pbkdf2With(prf, salt, iterations, derivedLen, out);
}

bool passwordKey32Db(const DataBuffer &password, DataBuffer &out) {
    out.setSecure(true);
    out.clear();
    // The Base64 text reveals the password, so its buffer is marked secure before it is filled.
    StringBuffer b64;
    b64.setSecure(true);
    if (!encodeBase64(password.getData(), password.getSize(), b64)) return false;
    uint8_t *key = out.getAppendPtr(32);
    if (!key) return false;
    _svMd5 md5;
    md5.digestBytes(password.getData(), password.getSize(), key);
    md5.digestBytes(b64.getString(), b64.getSize(), key + 16);
    out.addToSize(32);
    return true;
}

bool passwordKey32(const char *password, DataBuffer &out) {
    DataBuffer bytes;
    // A null password is treated as an empty one.
    bytes.borrowData(password, password ? static_cast<uint32_t>(std::strlen(password)) : 0);
    bool ok = passwordKey32Db(bytes, out);
    bytes.forgetData();
    return ok;
}

} // namespace sarvik
