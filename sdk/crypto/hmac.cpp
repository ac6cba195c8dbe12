/*
 * Computes HMACs over any registry hash that can supply the length its id asks for. init absorbs
 * the padded key into an inner and an outer hasher, and mac works on copies of both, so one keyed
 * object can authenticate many messages. A nonzero m_len marks the object as keyed, and mac
 * refuses to run without it. The Hmac functions wrap this for a single message.
 */
#include "sdk/crypto/hmac.h"

#include "sdk/core/bytearray.h"
#include "sdk/core/byteorder.h"
#include "sdk/core/databuffer.h"

#include <cstring>
#include <new>

namespace sarvik {

namespace {

// Zeroes every byte the hasher held, whatever its algorithm keeps, and leaves a fresh SHA-1 hasher in
// its place.
void wipeHasher(_svHasher &h) {
    h.~_svHasher();
    // The order matters: the old object is ended before its bytes are zeroed, and a live one is
    // built again because the member will still be assigned to or destroyed.
    secureWipe(&h, sizeof(h));
    new (&h) _svHasher(kHashSha1);
}

} // namespace

_svHmacKey::~_svHmacKey() {
    m_len = 0;
}

void _svHmacKey::clear() {
    if (m_len == 0) return; // nothing keyed yet, or cleared already
    wipeHasher(m_inner);
    wipeHasher(m_outer);
    m_len = 0;
}

bool _svHmacKey::init(const void *key, uint32_t keyLen, int hashId) {
    clear();
    _svHasher probe(hashId);
    const unsigned len = unsigned(hashAlgIdToLen(hashId));
    // Refuses ids whose registry length exceeds what the hasher writes, such as the BLAKE2b ids 24
    // to 27. The object stays unkeyed, as clear has already run.
    if (len > probe.outputLength()) return false;
    const unsigned block = probe.blockLength();
    uint8_t digest[kMaxHashLen];
    // Only a key longer than the block is hashed first. With SHA-256, 64 bytes are used as they
    // are, while 65 bytes become a 32-byte digest.
    if (keyLen > block) {
        const uint8_t *k = static_cast<const uint8_t *>(key);
        if (hashByteRanges(&k, &keyLen, 1, hashId, digest) == 0) return false;
        key = digest;
        keyLen = len;
    }
    // 144 bytes is the largest block, the 18-lane rate of SHA3-224.
    uint8_t inner[144], outer[144];
    // The zeros pad a short key to the full block.
    std::memset(inner, 0, block);
    if (key && keyLen) std::memcpy(inner, key, keyLen);
    for (unsigned i = 0; i < block; ++i) {
        outer[i] = uint8_t(inner[i] ^ 0x5c);
        inner[i] = uint8_t(inner[i] ^ 0x36);
    }
    m_inner = probe;
    m_inner.update(inner, block);
    m_outer = _svHasher(hashId);
    m_outer.update(outer, block);
    // Set last, once both hashers are keyed.
    m_len = len;
    secureWipe(digest, sizeof(digest));
    secureWipe(inner, sizeof(inner));
    secureWipe(outer, sizeof(outer));
    return true;
}

bool _svHmacKey::mac(const uint8_t *const *data, const uint32_t *lengths, unsigned count, uint8_t *out) const {
    if (!out || m_len == 0) return false;
    // Working on a copy leaves the keyed state ready for the next message.
    _svHasher inner = m_inner;
    for (unsigned i = 0; i < count; ++i)
        inner.update(data[i], lengths[i]);
    uint8_t innerDigest[kMaxHashLen];
    if (!inner.final(innerDigest)) return false;
    _svHasher outer = m_outer;
    outer.update(innerDigest, m_len);
    secureWipe(innerDigest, sizeof(innerDigest));
    return outer.final(out);
}

bool _svHmacKey::mac(const void *msg, uint32_t len, uint8_t *out) const {
    const uint8_t *p = static_cast<const uint8_t *>(msg);
    return mac(&p, &len, 1, out);
}

bool Hmac::hmacBytes(const void *msg, uint32_t msgLen, const void *key, uint32_t keyLen, int hashId, uint8_t *out,
                     LogBase &) {
    _svHmacKey k;
    return out && k.init(key, keyLen, hashId) && k.mac(msg, msgLen, out);
}

bool Hmac::hmacBytesDb(const void *msg, uint32_t msgLen, const void *key, uint32_t keyLen, int hashId, DataBuffer &out,
                       LogBase &log) {
    uint8_t mac[kMaxHashLen];
    const bool ok =
        hmacBytes(msg, msgLen, key, keyLen, hashId, mac, log) && out.append(mac, size_t(hashAlgIdToLen(hashId)));
    secureWipe(mac, sizeof(mac));
    return ok;
}

// These wrappers take the key before the message, while hmacBytes takes the message first; the
// types match, so the compiler would not notice a swap.
bool Hmac::hmacMd5(const void *key, uint32_t keyLen, const void *msg, uint32_t msgLen, uint8_t *out, LogBase &log) {
    return hmacBytes(msg, msgLen, key, keyLen, kHashMd5, out, log);
}
bool Hmac::hmacSha1(const void *key, uint32_t keyLen, const void *msg, uint32_t msgLen, uint8_t *out, LogBase &log) {
    return hmacBytes(msg, msgLen, key, keyLen, kHashSha1, out, log);
}
bool Hmac::hmacSha256(const void *key, uint32_t keyLen, const void *msg, uint32_t msgLen, uint8_t *out, LogBase &log) {
    return hmacBytes(msg, msgLen, key, keyLen, kHashSha256, out, log);
}
bool Hmac::hmacSha384(const void *key, uint32_t keyLen, const void *msg, uint32_t msgLen, uint8_t *out, LogBase &log) {
    return hmacBytes(msg, msgLen, key, keyLen, kHashSha384, out, log);
}

} // namespace sarvik
