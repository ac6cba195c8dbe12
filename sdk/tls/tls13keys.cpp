/*
 * Derives TLS 1.3 secrets and keys with HKDF, and the Finished MAC. Extract turns input material
 * into a secret; DeriveKeyMsg hashes a message and hands the digest to hkdfExpandLabel as context,
 * which expands the secret under a label. Secrets passed to DeriveKeyMsg and Finished keys must be
 * as long as the hash output.
 */
#include "sdk/tls/tls13keys.h"

#include <cstring>

#include "sdk/core/bytearray.h"
#include "sdk/core/log.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/crypto/hkdf.h"
#include "sdk/crypto/hmac.h"

namespace sarvik {

bool Tls13HkdfExtract(uint8_t *out, const uint8_t *salt, uint32_t saltLen, const uint8_t *ikm, uint32_t ikmLen,
                      int hashId, LogBase &) {
    const uint8_t zeros[kMaxHashLen] = {};
    const uint32_t hashLen = static_cast<uint32_t>(hashAlgIdToLen(hashId));
    // Missing key material stands for a hash length of zero bytes, 32 for SHA-256, not for an
    // empty input.
    if (ikm == nullptr) {
        ikm = zeros;
        ikmLen = hashLen;
    }
    return hkdfExtract(hashId, salt, salt ? saltLen : 0, ikm, ikmLen, out);
}

bool hkdfExpandLabel(uint8_t *out, uint32_t outLen, const uint8_t *secret, uint32_t secretLen, const char *label,
                     const uint8_t *context, uint32_t contextLen, int hashId, LogBase &log) {
    const size_t labelLen = std::strlen(label);
    // Each limit fits its length field: two bytes for outLen, one for the context, and one for the
    // label, where 249 plus the 6-byte prefix makes 255.
    if (outLen > 0xffff || labelLen > 249 || contextLen > 255) {
        log.logError("HKDF label or context too long.");
        return false;
    }
    uint8_t info[2 + 1 + 255 + 1 + 255];
    uint32_t n = 0;
    // For 16 bytes, label "key" and no context, info is 00 10 09, "tls13 key", 00: 13 bytes.
    info[n++] = static_cast<uint8_t>(outLen >> 8);
    info[n++] = static_cast<uint8_t>(outLen);
    info[n++] = static_cast<uint8_t>(6 + labelLen);
    std::memcpy(info + n, "tls13 ", 6);
    n += 6;
    std::memcpy(info + n, label, labelLen);
    n += static_cast<uint32_t>(labelLen);
    info[n++] = static_cast<uint8_t>(contextLen);
    if (contextLen) std::memcpy(info + n, context, contextLen);
    n += contextLen;
    const bool ok = hkdfExpand(hashId, secret, secretLen, info, n, out, outLen);
    secureWipe(info, sizeof(info));
    return ok;
}

bool DeriveKeyMsg(uint8_t *out, int length, const uint8_t *secret, const char *label, const uint8_t *message,
                  uint32_t messageLen, int hashId, LogBase &log) {
    const uint32_t hashLen = static_cast<uint32_t>(hashAlgIdToLen(hashId));
    uint8_t digest[kMaxHashLen];
    // A null message is hashed as empty input, so the context is still a full digest.
    hashBytes(message, message ? messageLen : 0, hashId, digest);
    const uint32_t outLen = length < 0 ? hashLen : static_cast<uint32_t>(length);
    return hkdfExpandLabel(out, outLen, secret, hashLen, label, digest, hashLen, hashId, log);
}

bool tls13FinishedVerifyData(int hashId, const uint8_t *finishedKey, const uint8_t *transcript, uint32_t transcriptLen,
                             uint8_t *out) {
    const uint32_t hashLen = static_cast<uint32_t>(hashAlgIdToLen(hashId));
    uint8_t digest[kMaxHashLen];
    hashBytes(transcript, transcriptLen, hashId, digest);
    _svHmacKey key;
    // The MAC covers the transcript's digest, not the transcript itself.
    return key.init(finishedKey, hashLen, hashId) && key.mac(digest, hashLen, out);
}

} // namespace sarvik
