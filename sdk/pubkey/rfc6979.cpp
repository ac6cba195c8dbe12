#include "sdk/pubkey/rfc6979.h"

#include <algorithm>
#include <cstring>

#include "sdk/core/bytearray.h"
#include "sdk/core/byteorder.h"
#include "sdk/core/log.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/crypto/hmac.h"
#include "sdk/crypto/sha2.h"

namespace sarvik {

namespace {

// The SHA-2 size that the nonces' HMAC runs on directly, or 0 for the registry's HMAC.
int sha2Bits(int hashId) {
    return hashId == kRfc6979HashSha224 ? 224 : hashId == kHashSha256 ? 256 : 0;
}

// SHA-224/256 of one block that the state has taken, then the pieces, into out (outLen bytes).
void sha2After(const uint32_t (&start)[8], const uint8_t *const *pieces, const uint32_t *lengths, unsigned count,
               unsigned outLen, uint8_t *out) {
    uint32_t state[8];
    uint8_t block[64];
    std::memcpy(state, start, sizeof(state));
    size_t fill = 0;
    uint64_t total = sizeof(block);
    for (unsigned i = 0; i < count; ++i) {
        total += lengths[i];
        for (uint32_t at = 0; at < lengths[i];) {
            const size_t take = std::min<size_t>(sizeof(block) - fill, lengths[i] - at);
            std::memcpy(block + fill, pieces[i] + at, take);
            fill += take;
            at += static_cast<uint32_t>(take);
            if (fill == sizeof(block)) {
                _svSha2::compress256Blocks(state, block, 1);
                fill = 0;
            }
        }
    }
    // The padding: 80, zeros, and the bit length in the last eight bytes of a block.
    block[fill++] = 0x80;
    if (fill > 56) {
        std::memset(block + fill, 0, sizeof(block) - fill);
        _svSha2::compress256Blocks(state, block, 1);
        fill = 0;
    }
    std::memset(block + fill, 0, 56 - fill);
    byteorder::store64be(block + 56, total * 8);
    _svSha2::compress256Blocks(state, block, 1);
    for (unsigned i = 0; i < outLen / 4; ++i)
        byteorder::store32be(out + 4 * i, state[i]);
    secureWipe(state, sizeof(state));
    secureWipe(block, sizeof(block));
}

unsigned hashLength(int hashId) {
    return sha2Bits(hashId) ? static_cast<unsigned>(sha2Bits(hashId) / 8) : _svHasher(hashId).outputLength();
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

// The leftmost qlen bits: whole bytes dropped from the end, then a shift of the rest, in a fixed
// number of steps for the length (the nonces pass through here).
bool bits2int(const uint8_t *bytes, uint32_t len, int qlen, mp_int &out) {
    const int64_t excess = 8 * static_cast<int64_t>(len) - qlen;
    if (excess <= 0) return mp_int::loadFixedBigEndian(&out, bytes, static_cast<int>(len));
    const uint32_t keep = len - static_cast<uint32_t>(excess / 8);
    const int shift = static_cast<int>(excess % 8);
    DataBuffer kept;
    kept.setSecure(true);
    if (!kept.appendByteN(0, keep)) return false;
    uint8_t *k = kept.getData();
    for (uint32_t i = 0; i < keep; ++i)
        k[i] = static_cast<uint8_t>((bytes[i] >> shift) | (i > 0 ? (bytes[i - 1] << (8 - shift)) & 0xff : 0));
    return mp_int::loadFixedBigEndian(&out, k, static_cast<int>(keep));
}

Rfc6979Nonce::~Rfc6979Nonce() {
    secureWipe(m_k, sizeof(m_k));
    secureWipe(m_v, sizeof(m_v));
    secureWipe(m_innerState, sizeof(m_innerState));
    secureWipe(m_outerState, sizeof(m_outerState));
}

bool Rfc6979Nonce::mac(const uint8_t *const *pieces, const uint32_t *lengths, unsigned count, uint8_t *out) const {
    if (!m_sha2Bits) return m_keyed.mac(pieces, lengths, count, out);
    uint8_t inner[32];
    const uint8_t *innerPiece = inner;
    sha2After(m_innerState, pieces, lengths, count, m_hlen, inner);
    sha2After(m_outerState, &innerPiece, &m_hlen, 1, m_hlen, out);
    secureWipe(inner, sizeof(inner));
    return true;
}

bool Rfc6979Nonce::setKey() {
    if (!m_sha2Bits) return m_keyed.init(m_k, m_hlen, m_hashId);
    uint8_t pad[64] = {0};
    std::memcpy(pad, m_k, m_hlen);
    for (uint8_t &b : pad)
        b ^= 0x36;
    std::memcpy(m_innerState, _svSha2::initialState256(m_sha2Bits), sizeof(m_innerState));
    _svSha2::compress256Blocks(m_innerState, pad, 1);
    for (uint8_t &b : pad)
        b ^= 0x36 ^ 0x5c;
    std::memcpy(m_outerState, _svSha2::initialState256(m_sha2Bits), sizeof(m_outerState));
    _svSha2::compress256Blocks(m_outerState, pad, 1);
    secureWipe(pad, sizeof(pad));
    return true;
}

bool Rfc6979Nonce::updateV() {
    const uint8_t *v = m_v;
    return mac(&v, &m_hlen, 1, m_v);
}

bool Rfc6979Nonce::rekey(uint8_t tag, const uint8_t *tail, uint32_t tailLen) {
    const uint8_t *pieces[3] = {m_v, &tag, tail};
    const uint32_t lengths[3] = {m_hlen, 1, tailLen};
    return mac(pieces, lengths, tailLen ? 3 : 2, m_k) && setKey() && updateV();
}

bool Rfc6979Nonce::init(const mp_int &q, const mp_int &x, const uint8_t *h1, uint32_t h1Len, int hashId, LogBase &log) {
    m_started = false;
    m_hashId = hashId;
    m_sha2Bits = sha2Bits(hashId);
    m_qlen = mp_int::bitCount(&q);
    m_hlen = hashLength(hashId);
    if (m_qlen < 2 || !h1 || m_hlen == 0 || m_hlen > kMaxHashLen || tLength() > kMaxT) {
        log.logError("Invalid input for deterministic nonce generation.");
        return false;
    }
    // bits2octets(h1) = int2octets(bits2int(h1) mod q); the key material is int2octets(x) || that,
    // each in rlen = ceil(qlen / 8) bytes (no more than T's length), big-endian: the private key by
    // the fixed-size form, whose time does not tell its leading zeros.
    const int rlen = rLength();
    mp_int z;
    uint8_t material[2 * kMaxT];
    const bool made =
        bits2int(h1, h1Len, m_qlen, z) && (mp_int::compare(&z, &q) < 0 || mp_int::sub(&z, &q, &z) == mp_int::kOk) &&
        mp_int::toFixedBigEndian(&x, material, rlen) && mp_int::toFixedBigEndian(&z, material + rlen, rlen) &&
        mp_int::toFixedBigEndian(&q, m_qBytes, rlen);
    const bool ok = made && startKey(material, static_cast<uint32_t>(2 * rlen));
    secureWipe(material, sizeof(material));
    return ok;
}

bool Rfc6979Nonce::startKey(const uint8_t *material, uint32_t length) {
    std::memset(m_v, 0x01, m_hlen);
    std::memset(m_k, 0x00, m_hlen);
    return setKey() && rekey(0x00, material, length) && rekey(0x01, material, length);
}

// T = V1 || V2 || ... until it holds qlen bits, then k = bits2int(T) in rlen bytes: T's first rlen
// bytes shifted right by the bits T has beyond qlen (fewer than eight, as T holds whole bytes).
bool Rfc6979Nonce::candidate(uint8_t *k) {
    uint8_t t[kMaxT];
    const uint32_t tLen = tLength(), rlen = static_cast<uint32_t>(rLength());
    bool ok = true;
    for (uint32_t at = 0; at < tLen && ok; at += m_hlen) {
        ok = updateV();
        std::memcpy(t + at, m_v, m_hlen);
    }
    const int shift = static_cast<int>((8 * static_cast<int64_t>(tLen) - m_qlen) % 8);
    for (uint32_t i = 0; i < rlen; ++i)
        k[i] = static_cast<uint8_t>((t[i] >> shift) | (i > 0 ? (t[i - 1] << (8 - shift)) & 0xff : 0));
    secureWipe(t, sizeof(t));
    return ok;
}

// Whether 0 < k < q, for rlen bytes, with no branch or address on k.
bool Rfc6979Nonce::inRange(const uint8_t *k) const {
    uint32_t borrow = 0, any = 0;
    for (int i = rLength() - 1; i >= 0; --i) {
        borrow = ((static_cast<uint32_t>(k[i]) - m_qBytes[i] - borrow) >> 8) & 1;
        any |= k[i];
    }
    return (borrow & static_cast<uint32_t>(any != 0)) != 0;
}

bool Rfc6979Nonce::next(uint8_t *k, LogBase &log) {
    // Each candidate is below q with probability above one half; a thousand misses means a broken hash.
    for (int tries = 0; tries < 1000; ++tries) {
        if ((m_started || tries > 0) && !rekey(0x00, nullptr, 0)) return false;
        m_started = true;
        if (!candidate(k)) {
            log.logError("HMAC failed in deterministic nonce generation.");
            return false;
        }
        if (inRange(k)) return true;
    }
    log.logError("No deterministic nonce found.");
    return false;
}

bool Rfc6979Nonce::next(mp_int &k, LogBase &log) {
    uint8_t bytes[kMaxT];
    const bool ok = next(bytes, log) && mp_int::loadFixedBigEndian(&k, bytes, rLength());
    secureWipe(bytes, sizeof(bytes));
    return ok;
}

} // namespace sarvik
