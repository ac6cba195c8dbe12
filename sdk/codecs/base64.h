// Base64 decoding into a fresh block: the reader of the code-page table blobs.
#pragma once

#include <cstdint>

namespace sarvik {

// Decodes count bytes of text (stopping early at a NUL or at the first '=') into a new block of
// count * 3 / 4 + 12 bytes that the caller releases with deleteArray; *outLen receives the decoded
// length and the block is NUL-terminated after it. Characters outside the Base64 alphabet (line
// breaks, spaces, bytes of 128 and above) are skipped; a final group of two or three characters
// gives one or two bytes, a single final character gives nothing. Null for a null or empty text
// or when memory runs out.
uint8_t *decodeBase64Raw(const char *text, uint32_t count, uint32_t *outLen);

} // namespace sarvik
