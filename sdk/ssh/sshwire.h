// The SSH data types (RFC 4251 section 5) as readers: uint32, string and mpint at an offset of a
// message, and the cursor forms that key and signature blobs are read with. Every length is checked
// against what remains before anything is copied; strings are capped (65,000 bytes for text, below
// 99,000,001 for binary), so a peer cannot make us allocate without bound. Reading is lenient where
// writing is strict: an mpint is taken as an unsigned magnitude, except by the unsigned cursor reader.
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;
class LogBase;
class SarvikBignum;
class StringBuffer;
class mp_int;

static const uint32_t kSshMaxTextString = 65000;
static const uint32_t kSshMaxBinaryString = 99000000;

// Four bytes big-endian; out is 0 first; the offset moves by 4.
bool sshParseUint32(const DataBuffer &msg, uint32_t &offset, uint32_t &out);
// A string of at most 65,000 bytes into out (cleared first). Fails with the offset unchanged when the
// length field is missing or over the limit, and with the offset just past the length field when
// fewer bytes than it says remain.
bool sshParseString(const DataBuffer &msg, uint32_t &offset, StringBuffer &out);
// The same for a binary string of at most 99,000,000 bytes, appended to out; each failure logs one of
// "Error 1 parsing binary string" to "Error 4 parsing binary string".
bool sshParseBinaryString(const DataBuffer &msg, uint32_t &offset, DataBuffer &out, LogBase &log);
// An mpint as an unsigned magnitude (the empty string is zero).
bool sshParseMpInt(const DataBuffer &msg, uint32_t &offset, mp_int &out, LogBase &log);
bool sshParseBignum(const DataBuffer &msg, uint32_t &offset, SarvikBignum &out, LogBase &log);

// A string at the cursor: data points at its bytes (null first). Fewer than 4 bytes left: nothing
// moves. Otherwise the cursor moves past the length field, and past the bytes when they are all
// there (data is then set and true returned).
bool sshReadStringCursor(const uint8_t *&cursor, uint32_t &remaining, uint32_t &len, const uint8_t *&data);
// An mpint at the cursor into out; fails, with nothing moved, when 3 or fewer bytes remain or the
// length exceeds what is left. The unsigned form also refuses a first byte with its high bit set
// (a negative value).
bool sshReadMpintCursor(uint32_t &remaining, const uint8_t *&cursor, uint32_t &len, SarvikBignum &out);
bool sshReadUnsignedMpintCursor(uint32_t &remaining, const uint8_t *&cursor, uint32_t &len, SarvikBignum &out);

} // namespace sarvik
