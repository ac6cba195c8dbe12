#include "sdk/core/crc.h"

#include "sdk/core/byteorder.h"
#include "sdk/core/cpufeatures.h"

#include <array>
#include <cstddef>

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

// The slicing tables: entry k of table j is the CRC register after byte k followed by j zero
// bytes, so eight bytes are folded in with eight look-ups. Table 0 is the byte table itself.
constexpr std::array<std::array<uint32_t, 256>, 8> buildSlicingTables() {
    std::array<std::array<uint32_t, 256>, 8> t{};
    t[0] = buildCrcTable();
    for (size_t j = 1; j < 8; ++j)
        for (size_t i = 0; i < 256; ++i)
            t[j][i] = (t[j - 1][i] >> 8) ^ t[0][t[j - 1][i] & 0xFF];
    return t;
}

// Built at compile time: no thread can ever see them half-filled or missing.
constexpr std::array<std::array<uint32_t, 256>, 8> kCrcTables = buildSlicingTables();

constexpr uint32_t kAdlerBase = 65521;
// The most bytes whose sums cannot overflow 32 bits before a reduction.
constexpr uint32_t kAdlerMaxRun = 5552;

// Whole 16-byte blocks by carry-less multiplication when the CPU has it; returns the bytes taken.
uint32_t crcVectorBlocks(uint32_t &r, const uint8_t *p, uint32_t length) {
#if defined(__x86_64__) || defined(__i386__)
    const uint32_t blocks = length / 16;
    if (blocks >= 16 && cpuHas(CPU_VAES | CPU_AVX512)) {
        r = crcsimd::crc32Vpclmul(r, p, blocks);
        return 16 * blocks;
    }
    if (blocks >= 4 && cpuHas(CPU_PCLMUL)) {
        r = crcsimd::crc32Clmul(r, p, blocks);
        return 16 * blocks;
    }
#else
    (void)r, (void)p, (void)length;
#endif
    return 0;
}

// Whole 32-byte blocks with AVX2 when the CPU has it, from reduced sums; returns the bytes taken.
uint32_t adlerVectorBlocks(uint32_t &a, uint32_t &b, const uint8_t *p, uint32_t length) {
#if defined(__x86_64__) || defined(__i386__)
    const uint32_t blocks = length / 32;
    if (blocks > 0 && cpuHas(CPU_AVX2)) {
        const uint32_t v = crcsimd::adler32Avx2(a, b, p, blocks);
        a = v & 0xFFFF;
        b = v >> 16;
        return 32 * blocks;
    }
#else
    (void)a, (void)b, (void)p, (void)length;
#endif
    return 0;
}

} // namespace

uint32_t reverseBits(uint32_t value, int count) {
    return count <= 0 ? 0 : reverseBitsC(value, count > 32 ? 32 : count);
}

const uint32_t *ZipCRC::ensureTable() {
    return kCrcTables[0].data();
}

ZipCRC::ZipCRC() : m_register(0xFFFFFFFFu) {}

void ZipCRC::addBytes(const void *bytes, uint32_t length) {
    if (!bytes || length == 0) return;
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    const auto &t = kCrcTables;
    uint32_t r = m_register;
    const uint32_t vectorBytes = crcVectorBlocks(r, p, length);
    p += vectorBytes;
    length -= vectorBytes;
    // Sixteen bytes a pass, eight at a time through the slicing tables.
    for (; length >= 16; length -= 16) {
        for (int half = 0; half < 2; ++half, p += 8) {
            const uint32_t lo = r ^ byteorder::load32le(p), hi = byteorder::load32le(p + 4);
            r = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
                t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
        }
    }
    for (; length; --length, ++p)
        r = t[0][(r ^ *p) & 0xFF] ^ (r >> 8);
    m_register = r;
}

uint32_t adler32Update(uint32_t value, const void *bytes, uint32_t length) {
    if (!bytes || length == 0) return value;
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    uint32_t a = value & 0xFFFF, b = value >> 16;
    // A value from outside may carry sums of 65521 or more; reduce them before summing.
    a %= kAdlerBase;
    b %= kAdlerBase;
    const uint32_t vectorBytes = adlerVectorBlocks(a, b, p, length);
    p += vectorBytes;
    length -= vectorBytes;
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
