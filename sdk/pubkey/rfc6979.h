// Deterministic signature nonces (RFC 6979 section 3.2) for DSA and ECDSA: HMAC_DRBG keyed by the
// private key and the message hash gives k uniform in [1, q - 1] without any use of the random
// generator, so a weak or failing random source cannot leak the key through its nonces.
#pragma once

#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/crypto/hmac.h"
#include "sdk/pubkey/mpint.h"

namespace sarvik {

class LogBase;

// SHA-224 has no id in the hash registry; the nonce generator runs its HMAC under this id of its own.
static const int kRfc6979HashSha224 = 224;

// The hash RFC 6979 runs HMAC with for a digest of that length: SHA-1, SHA-224, SHA-256, SHA-384,
// SHA-512; SHA-256 for any other length (still deterministic, uniform nonces).
int rfc6979HashIdForLength(uint32_t digestLen);

// bits2int: the leftmost qlen bits of the bytes as a non-negative integer.
bool bits2int(const uint8_t *bytes, uint32_t len, int qlen, mp_int &out);

class Rfc6979Nonce {
public:
    Rfc6979Nonce() = default;
    ~Rfc6979Nonce();
    Rfc6979Nonce(const Rfc6979Nonce &) = delete;
    Rfc6979Nonce &operator=(const Rfc6979Nonce &) = delete;

    // q the group order, x the private key (0 < x < q), h1 the message hash, hashId the HMAC hash.
    bool init(const mp_int &q, const mp_int &x, const uint8_t *h1, uint32_t h1Len, int hashId, LogBase &log);
    // The next candidate k in [1, q - 1]; a second call continues the sequence (after r or s came
    // out zero). False when the HMAC fails.
    bool next(mp_int &k, LogBase &log);
    // The same as rLength() big-endian bytes.
    bool next(uint8_t *k, LogBase &log);
    // The nonces' length in bytes: qlen bits rounded up.
    int rLength() const { return (m_qlen + 7) / 8; }

private:
    // K = HMAC_K(V || tag || tail), then V = HMAC_K(V) (steps d to g, and the retry of step h).
    bool rekey(uint8_t tag, const uint8_t *tail, uint32_t tailLen);
    // HMAC_K over the pieces taken as one message; K's pads are hashed once per K.
    bool mac(const uint8_t *const *pieces, const uint32_t *lengths, unsigned count, uint8_t *out) const;
    // Steps b to g: V and K from the key material.
    bool startKey(const uint8_t *material, uint32_t length);
    // Keys the HMAC with K.
    bool setKey();
    bool updateV();
    bool candidate(uint8_t *k);
    bool inRange(const uint8_t *k) const;
    // T's length: qlen bits rounded up to whole digests.
    uint32_t tLength() const { return (static_cast<uint32_t>(m_qlen) + 8 * m_hlen - 1) / (8 * m_hlen) * m_hlen; }

    // T's room, for group orders of up to 1,024 bits.
    static const uint32_t kMaxT = 128 + kMaxHashLen;

    uint8_t m_qBytes[kMaxT] = {0}; // q in rLength() big-endian bytes
    int m_qlen = 0;
    int m_hashId = 0;
    unsigned m_hlen = 0;
    bool m_started = false;
    uint8_t m_k[kMaxHashLen] = {0}, m_v[kMaxHashLen] = {0};
    // HMAC keyed with K: SHA-224 (which has no registry id) and SHA-256 on the compression function,
    // from the states after K's inner and outer blocks, as a signer makes a dozen MACs a signature;
    // other hashes by the registry's HMAC.
    int m_sha2Bits = 0;
    uint32_t m_innerState[8] = {0}, m_outerState[8] = {0};
    _svHmacKey m_keyed;
};

} // namespace sarvik
