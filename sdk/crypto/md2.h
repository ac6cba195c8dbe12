// MD2 (RFC 1319): a legacy 16-byte digest, kept for old signatures.
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;
class LogBase;
class ProgressMonitor;
class _svBufferSet;
class _svDataSource;

class _svMd2 {
public:
    _svMd2();
    virtual ~_svMd2();

    void initialize();
    // A null pointer changes nothing.
    void update(const void *data, uint32_t len);
    // Writes the digest; a null out does nothing. The object is not re-initialised.
    void final(uint8_t *out);

    // initialize, update, final.
    void digestBytes(const void *data, uint32_t len, uint8_t *out);
    // initialize, update with each range of the set in order, final.
    void digestBufferSet(const _svBufferSet &set, uint8_t *out);
    // Everything the source yields, read in 20,000-byte chunks and reported to the monitor; false
    // on a failed read or an abort ("Digest MD2 aborted by application"). With copy, every byte
    // read is appended to it.
    bool digestSource(_svDataSource &source, ProgressMonitor *pm, LogBase &log, uint8_t *out, DataBuffer *copy);

private:
    void transform(const uint8_t *block);
    void checksum(const uint8_t *block);

    uint8_t m_checksum[16];
    uint8_t m_state[48];
    uint8_t m_block[16];
    uint32_t m_count;
};

} // namespace sarvik
