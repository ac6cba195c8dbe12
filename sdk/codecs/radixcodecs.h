// The other binary-to-text codecs: Base32 (RFC 4648 section 6), Base58 (the Bitcoin alphabet),
// Ascii85 (without delimiters when writing) and eda, a 43-character code that packs two bytes
// into three characters. Encoders and decoders append to their output; null or empty input
// appends nothing and is true.
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;
class LogBase;
class StringBuffer;

bool encodeBase32(const void *bytes, uint32_t count, StringBuffer &out);
// Spaces, TABs, CRs and LFs are ignored, letters of either case accepted and missing padding is
// restored. False, with nothing appended, for any other character or misplaced padding.
bool decodeBase32(const char *text, DataBuffer &out);

// Both directions refuse input over 64 KiB (bytes to encode, characters to decode) with a logged
// message: the conversion is quadratic, and real uses are keys and addresses.
bool encodeBase58(const void *bytes, uint32_t count, StringBuffer &out, LogBase &log);
// False with a logged "base58 decode error N" on a character outside the alphabet.
bool decodeBase58(const char *text, DataBuffer &out, LogBase &log);
// Decodes into buffer[0, *size), right-aligned; *size then receives the decoded length (leading
// '1's counted as zero bytes), which are the last *size bytes of the buffer. False with a logged
// message when a character is not Base58 or the value does not fit.
bool decodeBase58ToBuffer(const char *text, uint8_t *buffer, uint32_t *size, LogBase &log);

// A full group of four zero bytes is written 'z'.
bool encodeAscii85(const void *bytes, uint32_t count, StringBuffer &out);
// Accepts the "<~" "~>" delimiters and whitespace; false with a logged message on a character
// outside the alphabet or a group whose value passes 32 bits.
bool decodeAscii85(const StringBuffer &text, DataBuffer &out, LogBase &log);

bool encodeEda(const void *bytes, uint32_t count, StringBuffer &out);
// Lenient: characters outside the alphabet count as fixed digits. Always true.
bool decodeEda(const char *text, uint32_t count, DataBuffer &out);

} // namespace sarvik
