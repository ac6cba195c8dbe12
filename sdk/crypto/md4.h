// MD4 (RFC 1320): a legacy 16-byte digest; NTLM's password hash is built on it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sarvik {

class DataBuffer;
class XString;
class LogBase;
class ProgressMonitor;
class _svDataSource;

class _svMd4 {
public:
    _svMd4();
    virtual ~_svMd4();

    void initialize();
    // A null pointer or a zero length changes nothing.
    void update(const void *data, uint32_t len);
    // Writes the 16-byte digest; the object is not re-initialised.
    void final(uint8_t *out);
    // Everything the source yields, read in 20,000-byte chunks and reported to the monitor; false
    // on a failed read or an abort ("MD4 aborted by application"). With copy, every byte read is
    // appended to it.
    bool digestSource(_svDataSource &source, ProgressMonitor *pm, LogBase &log, uint8_t *out, DataBuffer *copy);
    // Appends the MD4 of the text's UTF-16LE bytes (no terminator) to out: the NT password hash.
    bool digestUtf16Db(XString &text, DataBuffer &out);

    static void compressBlocks(uint32_t *state, const uint8_t *blocks, size_t count);

private:
    uint32_t m_state[4];
    uint64_t m_byteCount;
    uint8_t m_block[64];
};

} // namespace sarvik
