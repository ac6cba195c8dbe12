#include "sdk/pubkey/rfc6979.h"

#include <cstring>

#include "sdk/core/bytearray.h"
#include "sdk/core/log.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/crypto/hmac.h"
#include "sdk/crypto/sha2.h"

namespace sarvik {

namespace {

// HMAC-SHA-224 (RFC 2104 with a 64-byte block); keys here are never longer than the block.
bool hmacSha224(const DataBuffer &key, const uint8_t *const *pieces, const uint32_t *lengths, unsigned count,
                DataBuffer &out) {
    uint8_t pad[64] = {0}, inner[28], mac[28];
    if (key.getSize() > sizeof(pad)) return false;
    std::memcpy(pad, key.getData(), key.getSize());
    _svSha2 h(224);
    for (uint8_t &b : pad)
        b ^= 0x36;
    h.update(pad, sizeof(pad));
    for (unsigned i = 0; i < count; ++i)
        h.update(pieces[i], lengths[i]);
    h.final(inner);
    for (uint8_t &b : pad)
        b ^= 0x36 ^ 0x5c;
    h.update(pad, sizeof(pad));
    h.update(inner, sizeof(inner));
    h.final(mac);
    out.secureClear();
    const bool ok = out.append(mac, sizeof(mac));
    secureWipe(pad, sizeof(pad));
    secureWipe(inner, sizeof(inner));
    secureWipe(mac, sizeof(mac));
    return ok;
}

unsigned hashLength(int hashId) {
    return hashId == kRfc6979HashSha224 ? 28 : _svHasher(hashId).outputLength();
}

// HMAC_key over the pieces taken as one message, replacing out.
bool hmacInto(const DataBuffer &key, int hashId, const uint8_t *const *pieces, const uint32_t *lengths, unsigned count,
              DataBuffer &out) {
    if (hashId == kRfc6979HashSha224) return hmacSha224(key, pieces, lengths, count, out);
    _svHmacKey hk;
    uint8_t mac[kMaxHashLen];
    if (!hk.init(key.getData(), key.getSize(), hashId) || !hk.mac(pieces, lengths, count, mac)) return false;
    out.secureClear();
    const bool ok = out.append(mac, hk.outputLength());
    secureWipe(mac, sizeof(mac));
    return ok;
}

// int2octets: the value in rlen = ceil(qlen / 8) bytes, big-endian.
bool int2octets(const mp_int &value, int qlen, DataBuffer &out) {
    const uint32_t rlen = static_cast<uint32_t>(qlen + 7) / 8;
    DataBuffer bytes;
    bytes.setSecure(true);
    if (!mp_int::appendBigEndian(&value, bytes) || bytes.getSize() > rlen) return false;
    return out.appendByteN(0, rlen - bytes.getSize()) && out.appendDb(bytes);
}

} // namespace

int rfc6979HashIdForLength(uint32_t digestLen) {
    switch (digestLen) {
    case 20:
        return kHashSha1;
    case 28:
        return kRfc6979HashSha224;
    case 48:
        return kHashSha384;
    case 64:
        return kHashSha512;
    default:
        return kHashSha256;
    }
}

bool bits2int(const uint8_t *bytes, uint32_t len, int qlen, mp_int &out) {
    if (!mp_int::loadBigEndian(&out, bytes, len)) return false;
    const int64_t excess = 8 * static_cast<int64_t>(len) - qlen;
    if (excess > 0 && mp_int::shiftRightBits(&out, static_cast<int>(excess), &out, nullptr) != mp_int::kOk)
        return false;
    return true;
}

bool Rfc6979Nonce::rekey(uint8_t tag, const DataBuffer &tail) {
    const uint8_t *pieces[3] = {m_v.getData(), &tag, tail.getData()};
    const uint32_t lengths[3] = {m_v.getSize(), 1, tail.getSize()};
    if (!hmacInto(m_k, m_hashId, pieces, lengths, tail.isEmpty() ? 2 : 3, m_k)) return false;
    const uint8_t *v = m_v.getData();
    const uint32_t vLen = m_v.getSize();
    return hmacInto(m_k, m_hashId, &v, &vLen, 1, m_v);
}

bool Rfc6979Nonce::init(const mp_int &q, const mp_int &x, const uint8_t *h1, uint32_t h1Len, int hashId, LogBase &log) {
    m_started = false;
    m_hashId = hashId;
    m_qlen = mp_int::bitCount(&q);
    m_k.setSecure(true);
    m_v.setSecure(true);
    const unsigned hlen = hashLength(hashId);
    if (m_qlen < 2 || !h1 || mp_int::copyValue(&q, &m_q) != mp_int::kOk) {
        log.logError("Invalid input for deterministic nonce generation.");
        return false;
    }
    // bits2octets(h1) = int2octets(bits2int(h1) mod q); the key material is int2octets(x) || that.
    mp_int z;
    DataBuffer material;
    material.setSecure(true);
    if (!bits2int(h1, h1Len, m_qlen, z) || (mp_int::compare(&z, &q) >= 0 && mp_int::sub(&z, &q, &z) != mp_int::kOk) ||
        !int2octets(x, m_qlen, material) || !int2octets(z, m_qlen, material))
        return false;
    m_v.secureClear();
    m_k.secureClear();
    if (!m_v.appendByteN(0x01, hlen) || !m_k.appendByteN(0x00, hlen)) return false;
    return rekey(0x00, material) && rekey(0x01, material);
}

bool Rfc6979Nonce::next(mp_int &k, LogBase &log) {
    const DataBuffer none;
    if (m_started && !rekey(0x00, none)) return false;
    m_started = true;
    // Each candidate is below q with probability above one half; a thousand misses means a broken hash.
    for (int tries = 0; tries < 1000; ++tries) {
        DataBuffer t;
        t.setSecure(true);
        while (8 * static_cast<int64_t>(t.getSize()) < m_qlen) {
            const uint8_t *v = m_v.getData();
            const uint32_t vLen = m_v.getSize();
            if (!hmacInto(m_k, m_hashId, &v, &vLen, 1, m_v) || !t.appendDb(m_v)) {
                log.logError("HMAC failed in deterministic nonce generation.");
                return false;
            }
        }
        if (!bits2int(t.getData(), t.getSize(), m_qlen, k)) return false;
        if (mp_int::compareDigit(&k, 1) >= 0 && mp_int::compare(&k, &m_q) < 0) return true;
        if (!rekey(0x00, none)) return false;
    }
    log.logError("No deterministic nonce found.");
    return false;
}

} // namespace sarvik
