// Byte-order loads and stores and rotations shared by the hash compression functions.
#pragma once

#include <cstdint>
#include <cstring>

namespace sarvik {
namespace hashutil {

inline uint32_t rotl32(uint32_t x, unsigned n) {
    return (x << n) | (x >> ((32 - n) & 31));
}
inline uint32_t rotr32(uint32_t x, unsigned n) {
    return (x >> n) | (x << ((32 - n) & 31));
}
inline uint64_t rotl64(uint64_t x, unsigned n) {
    return (x << n) | (x >> ((64 - n) & 63));
}
inline uint64_t rotr64(uint64_t x, unsigned n) {
    return (x >> n) | (x << ((64 - n) & 63));
}

inline uint32_t load32le(const uint8_t *p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint32_t load32be(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t load64le(const uint8_t *p) {
    return uint64_t(load32le(p)) | (uint64_t(load32le(p + 4)) << 32);
}
inline uint64_t load64be(const uint8_t *p) {
    return (uint64_t(load32be(p)) << 32) | uint64_t(load32be(p + 4));
}

inline void store32le(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline void store32be(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline void store64le(uint8_t *p, uint64_t v) {
    store32le(p, uint32_t(v));
    store32le(p + 4, uint32_t(v >> 32));
}
inline void store64be(uint8_t *p, uint64_t v) {
    store32be(p, uint32_t(v >> 32));
    store32be(p + 4, uint32_t(v));
}

// Zeroes memory that held secrets or message state; the barrier keeps the compiler from dropping the
// stores to memory that is about to die.
inline void wipe(void *p, size_t n) {
    std::memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

} // namespace hashutil
} // namespace sarvik
