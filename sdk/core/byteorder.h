// Byte-order loads and stores, and the rotations the hash and cipher cores share. Every wire and file
// format reads its fixed-width numbers through these (or through ByteReader, which uses them).
#pragma once

#include <cstdint>

namespace sarvik {
namespace byteorder {

// n must be 0 to 31. The mask matters at n = 0: 32 - 0 becomes 0, so the result is x | x, where an
// unmasked shift by 32 would be undefined. Example: rotl32(0x80000001, 4) joins 0x10 and 0x8 into
// 0x18.
inline uint32_t rotl32(uint32_t x, unsigned n) {
    return (x << n) | (x >> ((32 - n) & 31));
}
inline uint32_t rotr32(uint32_t x, unsigned n) {
    return (x >> n) | (x << ((32 - n) & 31));
}
// The same masking for 64 bits, so n runs from 0 to 63.
inline uint64_t rotl64(uint64_t x, unsigned n) {
    return (x << n) | (x >> ((64 - n) & 63));
}
inline uint64_t rotr64(uint64_t x, unsigned n) {
    return (x >> n) | (x << ((64 - n) & 63));
}

// Built from single bytes, so p needs no alignment and the host's byte order plays no part: 34 12
// loads as 0x1234.
inline uint16_t load16le(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint16_t load16be(const uint8_t *p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t load24be(const uint8_t *p) {
    return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | uint32_t(p[2]);
}
// Each byte is widened to unsigned before it is shifted; as a plain int, a top byte of 0x80 or
// more shifted by 24 would reach the sign bit.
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

inline void store16le(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void store16be(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
// Bits 24 to 31 of v are dropped silently, so a caller must check the range first, as
// ByteWriter::addU24BE does.
inline void store24be(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 16);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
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

} // namespace byteorder
} // namespace sarvik
