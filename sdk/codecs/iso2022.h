// The ISO-2022 charsets that carry a shift state in the byte stream: ISO-2022-KR (RFC 1557) to and
// from code page 949 bytes, ISO-2022-JP (RFC 1468, with the half-width katakana of its 50221 and
// 50222 variants) to and from Shift_JIS (code page 932) bytes. The engine converts the other side
// through its tables.
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;
class LogBase;

class Korean {
public:
    virtual ~Korean() = default;
    // Appends code page 949 bytes; unknown escapes are dropped and a character cut short by the
    // end of the data ends the conversion.
    void iso2022ToKsc(const uint8_t *data, uint32_t n, DataBuffer &out);
    // Appends ISO-2022-KR (designation first, SO/SI around KS X 1001 characters). False when a
    // character outside KS X 1001 (the Unified Hangul Code additions of 949) had to be left out.
    bool kscToIso2022(const uint8_t *data, uint32_t n, DataBuffer &out);
};

class Japanese {
public:
    virtual ~Japanese() = default;
    // Appends Shift_JIS; JIS rows 0x79-0x7C become the IBM extension codes of code page 932.
    void iso2022ToShiftJis(const uint8_t *data, uint32_t n, DataBuffer &out, LogBase &log);
    // Appends ISO-2022-JP (the same for 50220, 50221 and 50222; half-width katakana become their
    // full-width forms). False for empty input, or when a character had to be left out.
    bool shiftJisToIso2022(const uint8_t *data, uint32_t n, DataBuffer &out, LogBase &log);
};

// The full-width Shift_JIS code of the half-width katakana byte in lead (0xA1-0xDF), combined with
// a voicing mark among the `left` bytes at next; lead and trail receive the code. Returns the
// number of following bytes consumed (0 or 1).
int halfWidthKanaToFullWidth(const uint8_t *next, uint32_t left, uint8_t &lead, uint8_t &trail);

// The first byte equal to a or b in ASCII mode and outside double quotes of ISO-2022-JP text;
// null when there is none.
const uint8_t *findIso2022Delimiter(uint8_t a, uint8_t b, const uint8_t *text, uint32_t n, LogBase &log);

} // namespace sarvik
