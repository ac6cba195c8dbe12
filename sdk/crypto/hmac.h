// HMAC (RFC 2104) over any hash id of the registry.
#pragma once

#include <cstdint>

#include "sdk/crypto/hashalg.h"

namespace sarvik {

class DataBuffer;
class LogBase;

// A key prepared for many messages: the hash states after the inner and the outer key block. They
// stand for the key: clear and a new init zero them, and the hashers' own destructors wipe them (and
// each message's copies) when the key is destroyed.
class _svHmacKey {
public:
    _svHmacKey() : m_inner(kHashSha1), m_outer(kHashSha1), m_len(0) {}
    ~_svHmacKey();

    // The block is the hash's (128 bytes for SHA-384/512, the rate for SHA-3, 64 otherwise); a longer key
    // is replaced by the first L bytes of its digest. The previous key is cleared first, so a failure
    // leaves no key. False when the id's digest length L exceeds what its hasher produces (the BLAKE2b
    // ids 24 to 27), so no MAC would be made of bytes no hash produced.
    bool init(const void *key, uint32_t keyLen, int hashId);
    // Forgets the key: mac fails until the next init.
    void clear();

    // The MAC of the ranges taken as one message, into out: outputLength() bytes. False when the hasher
    // refused the input (a tree combine given a partial digest).
    bool mac(const uint8_t *const *data, const uint32_t *lengths, unsigned count, uint8_t *out) const;
    bool mac(const void *msg, uint32_t len, uint8_t *out) const;

    // L, the registry's digest length of the id.
    unsigned length() const { return m_len; }
    // What mac writes: the digest of the hash used (20 for ids hashed with SHA-1).
    unsigned outputLength() const { return m_outer.outputLength(); }

private:
    _svHasher m_inner;
    _svHasher m_outer;
    unsigned m_len;
};

class Hmac {
public:
    Hmac() {}
    virtual ~Hmac() {}

    // Writes the MAC to out, which must hold the digest of the hash the registry uses for the id.
    // False, with nothing written, for a null out or an id HMAC cannot serve (see _svHmacKey::init).
    static bool hmacBytes(const void *msg, uint32_t msgLen, const void *key, uint32_t keyLen, int hashId, uint8_t *out,
                          LogBase &log);
    // Appends exactly hashAlgIdToLen(hashId) bytes of the MAC; false, with out unchanged, on failure.
    static bool hmacBytesDb(const void *msg, uint32_t msgLen, const void *key, uint32_t keyLen, int hashId,
                            DataBuffer &out, LogBase &log);
    // The same over ranges 1 to count-1 of the set taken as one message; range 0 is the HMAC's and is
    // left as the caller set it.
    static bool hmacBufferSet(const _svBufferSet &set, const void *key, uint32_t keyLen, int hashId, uint8_t *out,
                              LogBase &log);
    static bool hmacBufferSetDb(const _svBufferSet &set, const void *key, uint32_t keyLen, int hashId, DataBuffer &out,
                                LogBase &log);

    // Fixed-hash forms, the key first.
    static bool hmacMd5(const void *key, uint32_t keyLen, const void *msg, uint32_t msgLen, uint8_t *out, LogBase &log);
    static bool hmacSha1(const void *key, uint32_t keyLen, const void *msg, uint32_t msgLen, uint8_t *out,
                         LogBase &log);
    static bool hmacSha256(const void *key, uint32_t keyLen, const void *msg, uint32_t msgLen, uint8_t *out,
                           LogBase &log);
    static bool hmacSha384(const void *key, uint32_t keyLen, const void *msg, uint32_t msgLen, uint8_t *out,
                           LogBase &log);
};

} // namespace sarvik
