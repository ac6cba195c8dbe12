// Running checksums of the data streams: the CRC-32 of gzip and ZIP (RFC 1952: reflected
// polynomial 0x04C11DB7, register preset to all ones, final complement) and the Adler-32 of
// zlib streams (RFC 1950).
#pragma once

#include <cstddef>
#include <cstdint>

namespace sarvik {

class ZipCRC {
public:
    ZipCRC();
    virtual ~ZipCRC() = default;

    void resetCrc() { m_register = 0xFFFFFFFFu; }
    // A null pointer or a length of 0 changes nothing.
    void addBytes(const void *bytes, uint32_t length);
    // The CRC of everything fed since construction or the last reset; feeding may go on after it.
    uint32_t getCrc() const { return ~m_register; }

    // The process-wide 256-entry byte table; it is built into the program, so it is never absent.
    static const uint32_t *ensureTable();

private:
    uint32_t m_register;
};

// The low count bits of value in reverse order; 0 for a count of 0 or less.
uint32_t reverseBits(uint32_t value, int count);

// The Adler-32 after the bytes, starting from value (1 for a new checksum).
uint32_t adler32Update(uint32_t value, const void *bytes, uint32_t length);

namespace crcsimd {
// The CRC register r after `blocks` 16-byte blocks: with PCLMULQDQ (at least 4 blocks), with
// VPCLMULQDQ on 512-bit registers (at least 16).
uint32_t crc32Clmul(uint32_t r, const uint8_t *p, size_t blocks);
uint32_t crc32Vpclmul(uint32_t r, const uint8_t *p, size_t blocks);
// The Adler-32 after `blocks` 32-byte blocks from reduced sums s1 and s2, with AVX2.
uint32_t adler32Avx2(uint32_t s1, uint32_t s2, const uint8_t *p, size_t blocks);
} // namespace crcsimd

} // namespace sarvik
