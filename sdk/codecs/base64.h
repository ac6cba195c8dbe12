// Base64 (RFC 4648): one-line and URL-safe encoders, the lenient decoder every reader of mail,
// PEM and the code-page table blobs goes through, a size estimate and two quick tests. The
// line-wrapped encoders are operations of ContentCoding (contentcoding.h). Encoders append;
// decodeBase64 replaces its output.
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;
class StringBuffer;

extern const char base64Alphabet[65];    // RFC 4648 section 4
extern const char modBase64Alphabet[65]; // RFC 4648 section 5: '-' and '_' for 62 and 63
// Values of the characters '+' to 'z' (index: character - '+'); 127 for a character to skip.
extern const uint8_t base64DecodeTable[80];

// One line with '=' padding in the given 64-character alphabet. Null or empty input appends
// nothing; false only when memory runs out.
bool encodeBase64WithAlphabet(const void *bytes, uint32_t count, const char *alphabet, StringBuffer &out);
bool encodeBase64(const void *bytes, uint32_t count, StringBuffer &out);
bool encodeModBase64(const void *bytes, uint32_t count, StringBuffer &out);

// An upper bound of the encoded size of n bytes in lines of lineLength characters (0: one line).
uint64_t estimateBase64Size(uint64_t n, uint32_t lineLength);

// Whether a text could be Base64: only letters, digits, '+', '/', '=', space, TAB, CR and LF.
bool isBase64TextByte(uint8_t c);
bool isBase64Text(const char *text, uint32_t count);
// The same for UTF-16LE text after its 2-byte mark: each unit one such character and a zero.
bool isBase64Utf16Text(const uint8_t *text, uint32_t count);

// The lenient decoder. The text ends after count bytes, at a NUL or at the first '=', whatever
// follows; characters the table does not give a value are skipped (line breaks, spaces, '-',
// '_', bytes of 128 and above); a final group of two or three characters gives one or two bytes,
// a single final character nothing. The result is a new NUL-terminated block (release it with
// deleteArray) and *outLen its length; *ok is false only when the block cannot be allocated. A
// null or empty text gives no block and ok.
uint8_t *decodeBase64Block(const char *text, uint32_t count, const uint8_t *table, uint32_t *outLen, bool *ok);
// decodeBase64Block with the standard table; null for a null or empty text or when memory runs out.
uint8_t *decodeBase64Raw(const char *text, uint32_t count, uint32_t *outLen);
// Replaces out's content with the decoded bytes; false only when memory runs out.
bool decodeBase64(const char *text, uint32_t count, DataBuffer &out);
// Appends the decoded bytes of a NUL-terminated text.
bool appendDecodedBase64(StringBuffer &out, const char *text);

namespace base64simd {
// 48-byte blocks to 64 characters of the alphabet with AVX-512 VBMI.
void encodeVbmi(const uint8_t *p, uint64_t blocks, const char *alphabet, char *out);
} // namespace base64simd

} // namespace sarvik
