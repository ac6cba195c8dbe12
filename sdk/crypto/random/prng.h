// Random sources that code can pass around: the abstract _svPrng, the handle on the process-wide
// generator, and self-contained Fortuna generators (Ferguson and Schneier): 32 entropy pools
// hashed with SHA-256, and AES-256 in counter mode, rekeyed after every request.
#pragma once

#include <cstdint>

#include "sdk/core/critsec.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/objectbase.h"
#include "sdk/crypto/cipher/aescore.h"

namespace sarvik {

class LogBase;
class StringBuffer;
class _svSha2;

class _svPrng : public SarvikCritSec, public SarvikObject {
public:
    _svPrng() = default;
    ~_svPrng() override = default;

    virtual bool resetPrng(LogBase &log);
    virtual bool addEntropy(const uint8_t *data, unsigned length, LogBase &log);
    [[nodiscard]] virtual bool reseed(LogBase &log);
    // Appends n random bytes to out.
    [[nodiscard]] virtual bool genRandom(unsigned n, DataBuffer &out, LogBase &log);
    // Entropy as Base64 text: mixed in, and a digest of the state to keep for a later import.
    virtual bool importEntropy(const StringBuffer &base64, LogBase &log);
    virtual bool exportEntropy(StringBuffer &out, LogBase &log); // empties out
};

// A handle on the process-wide generator: every instance draws from the one generator.
class _svPrngR250 : public _svPrng {
public:
    _svPrngR250();
    bool resetPrng(LogBase &log) override;
    bool addEntropy(const uint8_t *data, unsigned length, LogBase &log) override;
    // Mixes the pending entropy (fresh platform entropy when there is none) into the generator.
    [[nodiscard]] bool reseed(LogBase &log) override;
    [[nodiscard]] bool genRandom(unsigned n, DataBuffer &out, LogBase &log) override;
    bool importEntropy(const StringBuffer &base64, LogBase &log) override;
    bool exportEntropy(StringBuffer &out, LogBase &log) override;

private:
    DataBuffer m_pending;
};

class _svPrngFortuna : public _svPrng {
public:
    static const unsigned kPools = 32;

    _svPrngFortuna();
    ~_svPrngFortuna() override;

    // Every user calls this first: no pools, zero counts, a zero key and counter.
    bool resetPrng(LogBase &log) override;
    // One entropy event (at most its first 32 bytes) into the next pool in turn.
    bool addEntropy(const uint8_t *data, unsigned length, LogBase &log) override;
    [[nodiscard]] bool reseed(LogBase &log) override;
    // Hashes the bytes straight into the key (key = SHA-256(key, bytes)), whatever the pools' turns,
    // so they shape the very next request; the counter moves on as at a reseed. An object that was
    // never reseeded still refuses to emit.
    void mixIntoKey(const uint8_t *data, unsigned length);
    // Refuses ("Generator not seeded.") until the first reseed.
    [[nodiscard]] bool genRandom(unsigned n, DataBuffer &out, LogBase &log) override;
    // The same into raw memory.
    [[nodiscard]] bool generate(uint8_t *out, unsigned n, LogBase &log);
    // Each whole 32-byte piece of the decoded text (at most 32) is one entropy event.
    bool importEntropy(const StringBuffer &base64, LogBase &log) override;
    // The Base64 of each started pool's digest; each such pool then continues from its digest.
    bool exportEntropy(StringBuffer &out, LogBase &log) override;
    // SHA-256 of the generator's key and counter: names the state without giving it away.
    void stateDigest(uint8_t out[32]);

    uint64_t reseedCount() const { return m_reseedCount; }

private:
    void rekey();
    void nextCounterBlocks(uint8_t *blocks, unsigned count);
    bool fortunaReseed(LogBase &log);

    _svSha2 *m_pools[kPools];
    AesCore m_cipher;
    uint8_t m_key[32];
    uint8_t m_counter[16]; // little-endian 128-bit
    unsigned m_nextPool;
    uint32_t m_pool0Bytes;
    uint32_t m_requests;
    uint64_t m_reseedCount;
};

} // namespace sarvik
