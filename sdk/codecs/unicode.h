// Character-level Unicode shared by the strings, buffers and the charset converter: UTF-8
// sequences, UTF-8 to and from UTF-32, a structural UTF-8 test for whole texts, and simple
// case mapping of UTF-16 code units. Converters append to their output and never clear it.
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;

// Trailing bytes announced by a lead byte: 0 for 0x00-0xBF, 1 to 5 for 0xC0-0xFF.
extern const uint8_t utf8TrailingBytes[256];
// Subtracted from a sequence summed with shifts of 6, indexed by its trailing count.
extern const uint32_t utf8Offsets[6];
// ORed into the lead byte, indexed by the sequence length.
extern const uint8_t utf8FirstByteMark[7];

// One legal sequence of exactly `length` bytes, 1 to 4, the length its lead byte announces
// (shortest form, at most U+10FFFF). The UTF-8 forms of surrogates (ED A0 80 to ED BF BF) are
// accepted.
bool isLegalUtf8Sequence(const uint8_t *bytes, int length);

// The length of the sequence at the start of the bytes: its full length when legal, 1 when not,
// and all that is available when the lead announces more than that.
int utf8SequenceLength(const uint8_t *bytes, int available);

// Decodes one character of a NUL-terminated text at *pos and advances *pos past it. A byte that
// cannot start a sequence, or a lead whose trailing bytes are not all 10xxxxxx, advances past
// that one byte only and gives U+FFFD, so the bytes after it are read on their own. A character
// above U+FFFF comes back as a surrogate pair packed in 32 bits: the high surrogate in the low
// 16 bits, the low surrogate in the high 16 bits.
uint32_t decodeUtf8Char(const char *text, uint32_t *pos);

// Writes the UTF-8 form of cp (1 to 4 bytes) to out; surrogate values get their 3-byte form and
// values above U+10FFFF become U+FFFD. False only for a null out.
bool encodeUtf8Char(uint32_t cp, uint8_t *out, uint32_t *len);

// UTF-8 to UTF-32 (big- or little-endian). Every legal sequence is converted; a byte that does not
// start one is skipped on its own and makes the result false, as does output that could not be stored.
bool utf8ToUtf32(bool bigEndian, const uint8_t *text, uint32_t n, DataBuffer &out);
// UTF-32LE units to UTF-8 by the rules of encodeUtf8Char. False only when the output could not be
// stored.
bool utf32LeToUtf8(const uint8_t *units, uint32_t count, DataBuffer &out);
bool utf8DbToUtf32(bool bigEndian, const DataBuffer &in, DataBuffer &out);
// False for 1 to 3 bytes of input; a remainder of 1 to 3 bytes after whole units is ignored.
bool utf32LeDbToUtf8(const DataBuffer &in, DataBuffer &out);

// Structural UTF-8 test of the first maxBytes bytes (0: 131,072) after an optional BOM. Overlong
// and surrogate forms pass; stray continuation bytes, leads 0xF8-0xFF and cut sequences do not.
bool isValidUtf8(const uint8_t *text, uint32_t n, uint32_t maxBytes);
// Valid text as RFC 3629 defines UTF-8, all of it: every sequence whole and in its shortest form,
// no surrogate, nothing above U+10FFFF (no BOM is skipped).
bool isStrictUtf8(const uint8_t *text, uint32_t n);
// Valid UTF-16BE (surrogates only in pairs) and UCS-4BE (no surrogate, nothing above U+10FFFF),
// whole code units only.
bool isValidUtf16Be(const uint8_t *units, uint32_t n);
bool isValidUcs4Be(const uint8_t *units, uint32_t n);

// Simple case mapping of one UTF-16 code unit (Unicode 5.0 letters of the BMP).
char16_t utf16ToLower(char16_t u);
char16_t utf16ToUpper(char16_t u);

// The first place where the needle matches the haystack after both are lowered unit by unit;
// null when there is none or for a null argument or a zero count.
const char16_t *utf16FindNoCase(const char16_t *haystack, uint32_t haystackCount, const char16_t *needle,
                                uint32_t needleCount);

} // namespace sarvik
