// SHA-1 (FIPS 180-4): a streaming hasher and its one-shot forms.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sarvik {

class DataBuffer;
class LogBase;
class ProgressMonitor;
class _svBufferSet;
class _svDataSource;

class _svSha1 {
public:
    _svSha1();
    virtual ~_svSha1();

    void initialize();
    // A null pointer changes nothing.
    void update(const void *data, uint32_t len);
    // Pads and writes the 20-byte digest; a null out does nothing; the object is not reset.
    void final(uint8_t *out);

    // Appends the 20-byte digest of in to out; false (nothing appended) when out cannot grow.
    [[nodiscard]] static bool digestDb(const DataBuffer &in, DataBuffer &out);

    // The compression function over whole 64-byte blocks: the SHA extensions when in use, else portable.
    static void compressBlocks(uint32_t *state, const uint8_t *blocks, size_t count);
    static void compressBlocksPortable(uint32_t *state, const uint8_t *blocks, size_t count);
    static void compressBlocksShaNi(uint32_t *state, const uint8_t *blocks, size_t count);

private:
    uint64_t m_byteCount;
    uint32_t m_state[5];
    uint8_t m_block[64];
};

// The 20-byte SHA-1 of a byte range; the platform's hash service is offered the work first.
void sha1DigestBytes(const void *data, uint32_t len, uint8_t *out);
// The same over the ranges of the set taken in order as one message.
void sha1DigestBufferSet(const _svBufferSet &set, uint8_t *out, LogBase &log);
// Everything the source yields, read in 20,000-byte chunks and reported to the monitor; false on a
// failed read or an abort ("Digest SHA1 aborted by application"). With copy, every byte read is
// appended to it.
bool sha1DigestSource(_svDataSource &source, ProgressMonitor *pm, LogBase &log, uint8_t *out, DataBuffer *copy);

} // namespace sarvik
