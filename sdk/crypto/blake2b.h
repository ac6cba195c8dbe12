// BLAKE2b (RFC 7693): digests of 1 to 64 bytes with an optional key of up to 64 bytes.
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;

class _svBlake2b {
public:
    _svBlake2b();
    virtual ~_svBlake2b();

    // False, leaving the object zeroed, when the digest length is 0 or above 64 or the key above 64 bytes.
    bool init(unsigned digestLen, const void *key, unsigned keyLen);
    void update(const void *data, uint32_t len);
    // Writes the digest-length bytes; a null out does nothing.
    void final(uint8_t *out);
    // Appends the digest-length bytes; false when out cannot grow.
    bool finalDb(DataBuffer &out);

    // Compresses the pending block with the current counter; last marks the final block.
    void compress(bool last);

private:
    void clear();

    uint8_t m_block[128];
    uint64_t m_chain[8];
    uint64_t m_counter[2];
    uint32_t m_blockFill;
    uint32_t m_digestLen;
};

// init, update, finalDb; false, with nothing appended, when init refuses the lengths.
bool blake2bDigest(const void *data, uint32_t len, const void *key, unsigned keyLen, unsigned digestLen,
                   DataBuffer &out);

} // namespace sarvik
