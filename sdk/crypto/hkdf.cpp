/*
 * Derives key material in two steps built on _svHmacKey: extract condenses the input into one
 * pseudo-random key, and expand stretches such a key to the wanted length. Expand keys the HMAC
 * once and reuses it for each round, feeding every block into the next.
 */
#include "sdk/crypto/hkdf.h"

#include <cstring>

#include "sdk/core/bytearray.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/crypto/hmac.h"

namespace sarvik {

bool hkdfExtract(int hashId, const uint8_t *salt, uint32_t saltLen, const uint8_t *ikm, uint32_t ikmLen, uint8_t *prk) {
    if (prk == nullptr) return false;
    const uint8_t zeros[kMaxHashLen] = {};
    if (salt == nullptr) {
        salt = zeros;
        saltLen = static_cast<uint32_t>(hashAlgIdToLen(hashId));
    }
    _svHmacKey key;
    if (!key.init(salt, saltLen, hashId)) return false;
    static const uint8_t kNothing = 0;
    return key.mac(ikm ? ikm : &kNothing, ikm ? ikmLen : 0, prk);
}

bool hkdfExpand(int hashId, const uint8_t *prk, uint32_t prkLen, const uint8_t *info, uint32_t infoLen, uint8_t *out,
                uint32_t outLen) {
    _svHmacKey key;
    if (out == nullptr || outLen == 0 || !key.init(prk, prkLen, hashId)) return false;
    const uint32_t hashLen = key.length();
    // The round number is a single byte, so 255 blocks is the limit: 8160 bytes with SHA-256.
    if (outLen > 255 * hashLen) return false;
    static const uint8_t kNothing = 0;
    if (info == nullptr) {
        info = &kNothing;
        infoLen = 0;
    }
    uint8_t t[kMaxHashLen];
    uint32_t tLen = 0;
    bool ok = true;
    for (uint32_t done = 0, i = 1; ok && done < outLen; done += hashLen, ++i) {
        const uint8_t counter = static_cast<uint8_t>(i);
        // t is both input and output; mac has read all its input before it writes.
        const uint8_t *parts[3] = {t, info, &counter};
        const uint32_t lengths[3] = {tLen, infoLen, 1};
        ok = key.mac(parts, lengths, 3, t);
        tLen = hashLen;
        // The last block may be cut: 42 bytes with SHA-256 take 32, then 10.
        const uint32_t n = outLen - done < hashLen ? outLen - done : hashLen;
        if (ok) std::memcpy(out + done, t, n);
    }
    secureWipe(t, sizeof(t));
    return ok;
}

} // namespace sarvik
