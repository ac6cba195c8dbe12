// SHA-3 (FIPS 202): SHA3-224, SHA3-256, SHA3-384 and SHA3-512 over one Keccak sponge class.
#pragma once

#include <cstdint>

#include "sdk/core/objectbase.h"

namespace sarvik {

class DataBuffer;
class LogBase;
class ProgressMonitor;
class _svBufferSet;
class _svDataSource;

// The Keccak-f[1600] permutation: 24 rounds over 25 little-endian 64-bit lanes.
void keccakF1600(uint64_t *state);

// The variants, by rate in 64-bit lanes: 18 (SHA3-224), 17 (SHA3-256), 13 (SHA3-384), 9 (SHA3-512).
class _svSha3 : public SarvikObject {
public:
    _svSha3();
    ~_svSha3() override;

    // Adds bytes to the message; the rate must stay the same for the whole message.
    void absorb(const void *data, uint32_t len, unsigned rateLanes);
    // Pads, permutes and writes the first digestLen bytes of the state (digestLen at most the rate).
    void finalize(uint8_t *out, unsigned rateLanes, unsigned digestLen);

private:
    uint64_t m_state[25];
    uint8_t m_pending[200];
    uint8_t m_pendingCount;
};

// One-shot digests; false when out is null. A null data or zero length hashes the empty message.
bool sha3Digest(const void *data, uint32_t len, unsigned rateLanes, unsigned digestLen, uint8_t *out);
bool sha3_224Digest(const void *data, uint32_t len, uint8_t *out);
bool sha3_256Digest(const void *data, uint32_t len, uint8_t *out);
bool sha3_384Digest(const void *data, uint32_t len, uint8_t *out);
bool sha3_512Digest(const void *data, uint32_t len, uint8_t *out);

// The ranges of the set absorbed in order as one message; false when out is null.
bool sha3DigestBufferSet(const _svBufferSet &set, unsigned rateLanes, unsigned digestLen, uint8_t *out);
bool sha3_224DigestBufferSet(const _svBufferSet &set, uint8_t *out);
bool sha3_256DigestBufferSet(const _svBufferSet &set, uint8_t *out);
bool sha3_384DigestBufferSet(const _svBufferSet &set, uint8_t *out);
bool sha3_512DigestBufferSet(const _svBufferSet &set, uint8_t *out);

// Everything the source yields, read in 20,000-byte chunks and reported to the monitor. False, with
// nothing written, on a failed read or an abort ("SHA3 aborted by application"). With copy, every
// byte read is appended to it.
bool sha3DigestSource(_svDataSource &source, unsigned rateLanes, unsigned digestLen, uint8_t *out, ProgressMonitor *pm,
                      LogBase &log, DataBuffer *copy);
bool sha3_224DigestSource(_svDataSource &source, uint8_t *out, ProgressMonitor *pm, LogBase &log, DataBuffer *copy);
bool sha3_256DigestSource(_svDataSource &source, uint8_t *out, ProgressMonitor *pm, LogBase &log, DataBuffer *copy);
bool sha3_384DigestSource(_svDataSource &source, uint8_t *out, ProgressMonitor *pm, LogBase &log, DataBuffer *copy);
bool sha3_512DigestSource(_svDataSource &source, uint8_t *out, ProgressMonitor *pm, LogBase &log, DataBuffer *copy);

} // namespace sarvik
