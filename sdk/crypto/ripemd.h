// The RIPEMD family: RIPEMD-128 and RIPEMD-160 (ISO/IEC 10118-3) and their double-width variants
// RIPEMD-256 and RIPEMD-320. One engine serves the four classes; they differ in the chaining width.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sarvik {

class DataBuffer;
class LogBase;
class ProgressMonitor;
class _svDataSource;

class _svRipemd {
public:
    virtual ~_svRipemd();

    // Loads the initial values and clears the length: a new message.
    void initialize();
    // Null data does nothing.
    void update(const void *data, uint32_t len);
    // Writes the digest (digestLength bytes); a null out does nothing.
    void final(uint8_t *out);
    // initialize, update, final.
    void digestBytes(const void *data, uint32_t len, uint8_t *out);
    // Everything the source yields, read in 20,000-byte chunks and reported to the monitor; false on
    // a failed read or an abort ("RIPEMD160 aborted by application" and its kin). With copy, every
    // byte read is appended to it.
    bool digestSource(_svDataSource &source, ProgressMonitor *pm, LogBase &log, uint8_t *out, DataBuffer *copy);

    unsigned digestLength() const { return 4 * m_words; }

protected:
    // words: 4, 5, 8 or 10 chaining words.
    explicit _svRipemd(unsigned words);

private:
    void compressBlocks(const uint8_t *blocks, size_t count);

    uint64_t m_byteCount;
    uint8_t m_block[64];
    unsigned m_words;
    uint32_t m_state[10];
};

class Ripemd128 : public _svRipemd {
public:
    Ripemd128() : _svRipemd(4) {}
};

class Ripemd160 : public _svRipemd {
public:
    Ripemd160() : _svRipemd(5) {}
};

class Ripemd256 : public _svRipemd {
public:
    Ripemd256() : _svRipemd(8) {}
};

class Ripemd320 : public _svRipemd {
public:
    Ripemd320() : _svRipemd(10) {}
};

} // namespace sarvik
