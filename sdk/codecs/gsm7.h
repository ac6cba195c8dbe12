// The GSM 7-bit default alphabet and its single-shift extension table (3GPP TS 23.038), one code
// per byte (not packed into septets): code page 55000 of the charset converter.
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;
class LogBase;

// GSM codes to UTF-8. Unknown escapes, a final escape and bytes of 0x80 and above are dropped.
// False only when the output could not be stored.
bool gsm7ToUtf8(const uint8_t *bytes, uint32_t n, DataBuffer &out, LogBase &log);

// UTF-8 to GSM codes. Latin-1 letters outside the alphabet become a near letter; every other
// character is dropped a byte at a time. False only when the output could not be stored.
bool utf8ToGsm7(const uint8_t *text, uint32_t n, DataBuffer &out);

} // namespace sarvik
