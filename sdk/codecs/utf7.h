// UTF-7 (RFC 2152) to and from UTF-16 little-endian. The encoder writes only the characters of
// RFC 2152's Set D, space, TAB, CR and LF directly and encodes every other one, the optional direct
// characters included, which every decoder reads.
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;

// Appends the UTF-16LE units of the UTF-7 text. The whole text is converted; false when it broke a
// rule of UTF-7 (a byte above 0x7F, an empty or badly padded Base64 run) or the output could not be
// stored, which *stored (when given) tells apart.
bool utf7ToUtf16(const uint8_t *utf7, uint32_t n, DataBuffer &out, bool *stored = nullptr);
// Appends the UTF-7 form of UTF-16LE text; a leading U+FEFF is skipped. False only when the output
// could not be stored.
bool utf16ToUtf7(const uint8_t *utf16, uint32_t n, DataBuffer &out);

} // namespace sarvik
