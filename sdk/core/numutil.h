// Byte-order packing, decimal/hexadecimal/octal parsing and rendering, and 64-bit helpers.
// Parsers never throw and report how many characters they consumed; renderers write a
// NUL-terminated text into a caller buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sarvik {

// Byte order: littleEndian true writes/reads least significant byte first.
void packUint16(bool littleEndian, uint16_t value, uint8_t *out);
void packUint32(bool littleEndian, uint32_t value, uint8_t *out);
uint8_t *packUint64(bool littleEndian, uint32_t low32, uint32_t high32, uint8_t *out);
uint16_t unpackUint16(bool littleEndian, const uint8_t *in);
uint32_t unpackUint32(bool littleEndian, const uint8_t *in);
uint64_t unpackUint64(bool littleEndian, const uint8_t *in);
constexpr bool kHostLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Decimal parsers: white space is only space and tab; values wrap modulo 2^32.
unsigned parseUnsignedDec(const char *s, unsigned *consumed);
int parseSignedDec(const char *s, unsigned *consumed);
unsigned parseUnsignedDecN(const char *s, unsigned n, unsigned *consumed);
int parseSignedDecN(const char *s, unsigned n, unsigned *consumed);
unsigned parseUnsignedInt(const char *s);
int parseDecimalInt(const char *s);

// Radix parsers with the C library's strtol rules (leading white space, sign, "0x" for base 16),
// clamped to the signed 32-bit range.
int parseHexInt(const char *s);
int parseHexCounted(const char *s, unsigned *consumed);
int parseOctalCounted(const char *s, unsigned *consumed);
int parseHexN(const char *s, unsigned n, unsigned *consumed);
int parseHexNInt(const char *s, unsigned n);

// Renderers.
unsigned intToDecimalStr(int32_t value, char *buf);   // buf of 12 bytes
unsigned uintToDecimalStr(uint32_t value, char *buf); // buf of 11 bytes
void uintToOctalStr(uint32_t value, unsigned minDigits, char *buf);
void hex2Lower(uint32_t value, char *buf);
void hex2Upper(uint32_t value, char *buf);
void hex4Lower(uint32_t value, char *buf);
void hex4Upper(uint32_t value, char *buf);
void hex8Lower(uint32_t value, char *buf);
void hex8Upper(uint32_t value, char *buf);
void hexMinLower(uint32_t value, char *buf);
void hexMinUpper(uint32_t value, char *buf);
void reverseBytes(char *buf, size_t n);

// 64-bit helpers.
inline int64_t makeInt64(uint32_t low32, uint32_t high32) {
    return static_cast<int64_t>((static_cast<uint64_t>(high32) << 32) | low32);
}
inline void splitInt64(int64_t v, uint32_t *low, uint32_t *high) {
    *low = static_cast<uint32_t>(static_cast<uint64_t>(v));
    *high = static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32);
}
inline bool int64HighNonZero(int64_t v) {
    return (static_cast<uint64_t>(v) >> 32) != 0;
}
inline uint32_t saturateToUint32(int64_t v) {
    return int64HighNonZero(v) ? 0xFFFFFFFFu : static_cast<uint32_t>(static_cast<uint64_t>(v));
}
void int64ToStrRadix(int64_t value, char *buf, unsigned radix, bool negative); // buf of 66 bytes
char *int64ToStr(int64_t value, char *buf, unsigned radix);
void int64ToDecimalStr(int64_t value, char *buf); // buf of 21 bytes

// 1, 2, 3 ... in call order over the process; 0 is skipped when the count wraps.
int nextUniqueSerial();

} // namespace sarvik
