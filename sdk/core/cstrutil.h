// Null-safe C-string and raw-byte helpers. Every component uses these instead of the C library's
// string functions: a null pointer counts as the empty string (or gives a neutral result), searches
// over raw bytes are bounded by an explicit length, and nothing depends on the C locale.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sarvik {

int strCmpNullSafe(const char *a, const char *b);
int strICmpNullSafe(const char *a, const char *b); // folds ASCII letters only
int strNCmpNullSafe(const char *a, const char *b, size_t n);
int strNICmpNullSafe(const char *a, const char *b, size_t n); // folds ASCII letters only
const char *strStrNullSafe(const char *haystack, const char *needle);
const char *strChrNullSafe(const char *s, int c);
const char *strRChrNullSafe(const char *s, int c);
const char *strChrEither(const char *s, int c1, int c2);
int strLenNullSafe(const char *s);
uint32_t strLenU32(const char *s); // strLenNullSafe as the 32-bit size the buffers take
void strCopy(char *dst, const char *src);
void strNCopyZeroFill(char *dst, const char *src, size_t n);
void memsetChecked(void *dst, int byte, size_t n);
void memcpyChecked(void *dst, const void *src, size_t n);
int memCompare(const void *a, const void *b, size_t n);
bool hasXmlSpecialChars(const char *s);
bool isSevenBit(const char *s);
bool isSevenBit(const uint8_t *p, uint32_t n);
void freeIfNotNull(void *p);

// ASCII-only case folding, independent of the locale.
inline char asciiToLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
inline char asciiToUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

// The SDK's own byte fold: 'a'..'z' and the Latin-1 small letters 0xE0..0xFE map onto their
// capitals; ÷ (0xF7) and ÿ (0xFF) match only themselves, as × (0xD7) and ß (0xDF) do.
inline uint8_t byteFold(uint8_t b) {
    return ((b >= 'a' && b <= 'z') || (b >= 0xE0 && b <= 0xFE && b != 0xF7)) ? static_cast<uint8_t>(b - 0x20) : b;
}

// ASCII character classes, independent of the locale. A blank is a space or a tab; white space is
// a blank, CR or LF.
constexpr bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}
constexpr bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool isAsciiAlnum(char c) {
    return isAsciiLetter(c) || isAsciiDigit(c);
}
constexpr bool isBlank(char c) {
    return c == ' ' || c == '\t';
}
constexpr bool isWhite(char c) {
    return isBlank(c) || c == '\r' || c == '\n';
}
// The first character of s that is not a blank (or not white space).
inline const char *skipBlanks(const char *s) {
    while (isBlank(*s))
        ++s;
    return s;
}
inline const char *skipWhite(const char *s) {
    while (isWhite(*s))
        ++s;
    return s;
}

inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// Hexadecimal digits of either case; any other byte has the value 0 (-1 from hexValue).
constexpr bool isHexDigitByte(uint8_t c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}
inline int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
constexpr uint32_t hexValueOrZero(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

bool strEqualsNoCaseN(const char *a, const char *b, int n);
const char *strStrNoCase(const char *haystack, const char *needle);
const char *findStrInBytes(const char *bytes, size_t length, const char *needle);
const char *findStrInRange(const char *bytes, size_t length, const char *needle);

// '*' matches any run of characters; nothing else is special.
bool wildcardMatch(const char *text, const char *pattern, bool caseSensitive);

} // namespace sarvik
