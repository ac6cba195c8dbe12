// MD2 (RFC 1319): a legacy 16-byte digest, kept for old signatures.
#pragma once

#include <cstdint>

namespace sarvik {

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

private:
    void transform(const uint8_t *block);
    void checksum(const uint8_t *block);

    uint8_t m_checksum[16];
    uint8_t m_state[48];
    uint8_t m_block[16];
    uint32_t m_count;
};

} // namespace sarvik
