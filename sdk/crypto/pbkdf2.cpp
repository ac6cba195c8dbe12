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

namespace sarvik {

// T_i = U_1 xor ... xor U_c, with U_1 = PRF(salt || INT(i)) and U_j = PRF(U_{j-1}).
static bool pbkdf2Block(const _svHmacKey &prf, const DataBuffer &salt, uint32_t index, unsigned iterations,
                        uint8_t *t) {
    uint8_t counter[4];
    byteorder::store32be(counter, index);
    const uint8_t *ranges[2] = {salt.getData(), counter};
    const uint32_t lengths[2] = {salt.getSize(), 4};
    uint8_t u[kMaxHashLen];
    if (!prf.mac(ranges, lengths, 2, u)) return false;
    const unsigned len = prf.length();
    std::memcpy(t, u, len);
    for (unsigned j = 1; j < iterations; ++j) {
        if (!prf.mac(u, len, u)) return false;
        for (unsigned k = 0; k < len; ++k)
            t[k] ^= u[k];
    }
    secureWipe(u, sizeof(u));
    return true;
}

bool Pbkdf2_bin(const DataBuffer &password, const char *hashName, const DataBuffer &salt, unsigned iterations,
                int derivedLen, DataBuffer &out, LogBase &log) {
    LogContextExitor ctx(log, "Pbkdf2_bin");
    out.setSecure(true);
    out.clear();
    const int id = hashAlgIdFromName(hashName);
    _svHmacKey prf;
    if (!prf.init(password.getData(), password.getSize(), id)) {
        log.logError("This hash algorithm cannot be used with PBKDF2.");
        logHashAlg(id, log);
        return false;
    }
    const unsigned hLen = prf.length();
    uint8_t t[kMaxHashLen];
    bool ok = true;
    for (uint32_t i = 1; ok && derivedLen > 0 && out.getSize() < uint32_t(derivedLen); ++i) {
        const uint32_t want = uint32_t(derivedLen) - out.getSize();
        ok = pbkdf2Block(prf, salt, i, iterations, t) && out.append(t, want < hLen ? want : hLen);
    }
    secureWipe(t, sizeof(t));
    if (!ok) out.clear();
    return ok;
}

bool passwordKey32Db(const DataBuffer &password, DataBuffer &out) {
    out.setSecure(true);
    out.clear();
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
    bytes.borrowData(password, password ? static_cast<uint32_t>(std::strlen(password)) : 0);
    bool ok = passwordKey32Db(bytes, out);
    bytes.forgetData();
    return ok;
}

} // namespace sarvik
