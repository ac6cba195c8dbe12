// Random sources that code can pass around: the abstract _svPrng, the handle on the process-wide
// generator, and self-contained Fortuna generators (Ferguson and Schneier): 32 entropy pools
// hashed with SHA-256, and AES-256 in counter mode, rekeyed after every request.
#pragma once

#include <cstdint>

#include "sdk/core/critsec.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/objectbase.h"
#include "sdk/crypto/cipher/aescore.h"
#include "sdk/crypto/sha2.h"

namespace sarvik {

class LogBase;
class StringBuffer;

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

// The Fortuna algorithm with no lock and no heap memory of its own: the process-wide generator
// holds it under its own lock, and a forked child may find a copy that another thread was changing
// at the fork; every index in it stays in bounds whatever it holds, so the child can take fresh
// entropy into the key and go on.
class _svFortunaCore {
public:
    static const unsigned kPools = 32;

    _svFortunaCore();
    ~_svFortunaCore();
    _svFortunaCore(const _svFortunaCore &) = delete;
    _svFortunaCore &operator=(const _svFortunaCore &) = delete;

    // No pools, zero counts, a zero key and counter.
    void reset();
    // One entropy event (at most its first 32 bytes) into the next pool in turn.
    void addEntropy(const uint8_t *data, unsigned length);
    void reseed();
    // Hashes the bytes straight into the key (key = SHA-256(key, bytes)), whatever the pools' turns,
    // so they shape the very next request; the counter moves on as at a reseed. A generator that was
    // never reseeded still refuses to emit.
    void mixIntoKey(const uint8_t *data, unsigned length);
    // Refuses ("Generator not seeded.") until the first reseed.
    [[nodiscard]] bool generate(uint8_t *out, unsigned n, LogBase &log);
    // Appends each started pool's digest; each such pool then continues from its digest.
    [[nodiscard]] bool exportPools(DataBuffer &digests);
    // SHA-256 of the key and counter: names the state without giving it away.
    void stateDigest(uint8_t out[32]);

    uint64_t reseedCount() const { return m_reseedCount; }

private:
    void rekey();
    void nextCounterBlocks(uint8_t *blocks, unsigned count);

    struct Pool : _svSha2 {
        Pool() : _svSha2(256) {}
    };

    Pool m_pools[kPools];
    bool m_started[kPools];
    AesCore m_cipher;
    uint8_t m_key[32];
    uint8_t m_counter[16]; // little-endian 128-bit
    unsigned m_nextPool;
    uint32_t m_pool0Bytes;
    uint32_t m_requests;
    uint64_t m_reseedCount;
};

// A self-contained Fortuna generator that threads may share.
class _svPrngFortuna : public _svPrng {
public:
    static const unsigned kPools = _svFortunaCore::kPools;

    // Every user calls this first: no pools, zero counts, a zero key and counter.
    bool resetPrng(LogBase &log) override;
    // One entropy event (at most its first 32 bytes) into the next pool in turn.
    bool addEntropy(const uint8_t *data, unsigned length, LogBase &log) override;
    [[nodiscard]] bool reseed(LogBase &log) override;
    // As _svFortunaCore::mixIntoKey.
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

    uint64_t reseedCount() const { return m_core.reseedCount(); }

private:
    _svFortunaCore m_core;
};

} // namespace sarvik
