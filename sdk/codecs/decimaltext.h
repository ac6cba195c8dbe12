// The decimal binary-to-text encoding: bytes read as one unsigned big-endian integer and written
// in base 10, and decimal text back to the integer's minimal bytes. The big integers sit in a
// layer above the codecs, so this is a small conversion of its own (32-bit limbs, steps of nine
// digits).
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;
class LogBase;
class StringBuffer;

// Appends the value of the bytes in decimal: "0" for no bytes, leading zero bytes lost. Refuses
// more than 64 KiB with a logged message: the conversion is quadratic.
[[nodiscard]] bool encodeDecimalInteger(const void *bytes, uint32_t count, StringBuffer &out, LogBase &log);

// Appends the magnitude of the integer that starts the text (n bytes) as minimal unsigned
// big-endian bytes. A leading '-' is passed over and reading stops at the first character that is
// not a digit, so zero, and text without a digit, append nothing and are true. Refuses more than
// 160 Ki digits (what 64 KiB encode to fits) with a logged message.
[[nodiscard]] bool decodeDecimalInteger(const char *text, uint32_t n, DataBuffer &out, LogBase &log);

} // namespace sarvik
