// MD5 (RFC 1321): a streaming hasher and its one-shot forms.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sarvik {

class DataBuffer;
class LogBase;
class ProgressMonitor;
class StringBuffer;
class _svBufferSet;
class _svDataSource;

class _svMd5 {
public:
    _svMd5();
    virtual ~_svMd5();

    // Starts a new message.
    void initialize();
    // A null pointer or a zero length changes nothing.
    void update(const void *data, uint32_t len);
    // Pads and writes the 16-byte digest; the object is not reset.
    void final(uint8_t *out);

    // initialize, update, final.
    void digestBytes(const void *data, uint32_t len, uint8_t *out);
    // The string's bytes, without a terminator.
    void digestString(const StringBuffer &sb, uint8_t *out);
    // The buffer's bytes (its size, not its capacity).
    void digestDb(const DataBuffer &db, uint8_t *out);
    // The ranges of the set taken in order as one message.
    void digestBufferSet(const _svBufferSet &set, uint8_t *out);
    // Everything the source yields, read in 20,000-byte chunks and reported to the monitor; false
    // on a failed read or an abort ("Digest MD5 aborted by application"). With copy, every byte
    // read is appended to it.
    bool digestSource(_svDataSource &source, ProgressMonitor *pm, LogBase &log, uint8_t *out, DataBuffer *copy);

    // The compression function over whole 64-byte blocks (the portable code; MD5 has no CPU extension).
    static void compressBlocks(uint32_t *state, const uint8_t *blocks, size_t count);

private:
    uint32_t m_state[4];
    uint64_t m_byteCount;
    uint8_t m_block[64];
};

// Appends two lower-case hexadecimal digits per byte (the form of the APOP digest).
bool toLowerHex(const void *bytes, uint32_t len, StringBuffer &out);

} // namespace sarvik
