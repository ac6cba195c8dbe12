#include "sdk/codecs/crc.h"

#include <array>

namespace sarvik {

namespace {

constexpr uint32_t reverseBitsC(uint32_t value, int count) {
    uint32_t r = 0;
    for (int i = 0; i < count; ++i) {
        r = (r << 1) | (value & 1u);
        value >>= 1;
    }
    return r;
}

// Each entry: the index reversed into the top byte, eight steps of the left-shifting division by
// the polynomial, and the 32-bit result reversed. The result is the table of the right-shifting
// form with 0xEDB88320.
constexpr std::array<uint32_t, 256> buildCrcTable() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t v = reverseBitsC(i, 8) << 24;
        for (int k = 0; k < 8; ++k)
            v = (v & 0x80000000u) ? (v << 1) ^ 0x04C11DB7u : v << 1;
        t[i] = reverseBitsC(v, 32);
    }
    return t;
}

// Built at compile time: no thread can ever see it half-filled or missing.
constexpr std::array<uint32_t, 256> kCrcTable = buildCrcTable();

constexpr uint32_t kAdlerBase = 65521;
// The most bytes whose sums cannot overflow 32 bits before a reduction.
constexpr uint32_t kAdlerMaxRun = 5552;

} // namespace

uint32_t reverseBits(uint32_t value, int count) {
    return count <= 0 ? 0 : reverseBitsC(value, count > 32 ? 32 : count);
}

const uint32_t *ZipCRC::ensureTable() {
    return kCrcTable.data();
}

ZipCRC::ZipCRC() : m_register(0xFFFFFFFFu) {}

void ZipCRC::addBytes(const void *bytes, uint32_t length) {
    if (!bytes || length == 0) return;
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    const uint32_t *t = kCrcTable.data();
    uint32_t r = m_register;
#define SV_CRC_STEP(k) r = t[(r ^ p[k]) & 0xFF] ^ (r >> 8)
    for (; length >= 16; length -= 16, p += 16) {
        SV_CRC_STEP(0);
        SV_CRC_STEP(1);
        SV_CRC_STEP(2);
        SV_CRC_STEP(3);
        SV_CRC_STEP(4);
        SV_CRC_STEP(5);
        SV_CRC_STEP(6);
        SV_CRC_STEP(7);
        SV_CRC_STEP(8);
        SV_CRC_STEP(9);
        SV_CRC_STEP(10);
        SV_CRC_STEP(11);
        SV_CRC_STEP(12);
        SV_CRC_STEP(13);
        SV_CRC_STEP(14);
        SV_CRC_STEP(15);
    }
    for (; length; --length, ++p)
        SV_CRC_STEP(0);
#undef SV_CRC_STEP
    m_register = r;
}

uint32_t adler32Update(uint32_t value, const void *bytes, uint32_t length) {
    if (!bytes || length == 0) return value;
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    uint32_t a = value & 0xFFFF, b = value >> 16;
    // A value from outside may carry sums of 65521 or more; reduce them before summing.
    a %= kAdlerBase;
    b %= kAdlerBase;
    while (length) {
        uint32_t run = length < kAdlerMaxRun ? length : kAdlerMaxRun;
        length -= run;
        for (; run; --run) {
            a += *p++;
            b += a;
        }
        a %= kAdlerBase;
        b %= kAdlerBase;
    }
    return (b << 16) | a;
}

} // namespace sarvik
