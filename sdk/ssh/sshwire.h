// The SSH data types (RFC 4251 section 5) in the transport's forms: writers that append to a
// message and readers at an offset of a message, over the one reader and writers of sdk/pubkey
// (sshdata.h), whose caps and mpint rules they share; the cursor forms that key and signature blobs
// are read with; the message names of logs and transcripts, and the escaping of server bytes for
// the log.
#pragma once

#include <cstdint>
#include <cstring>

#include "sdk/core/databuffer.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/pubkey/sshdata.h"

namespace sarvik {

class ExtPtrArraySb;
class LogBase;
class SarvikBignum;
class XString;
class mp_int;

// ---- Writers: each appends one value and is false only when the output cannot grow ----
[[nodiscard]] inline bool sshPackBool(bool flag, DataBuffer &out) {
    return sshWriteBool(flag, out);
}
[[nodiscard]] inline bool sshPackUint32(uint32_t value, DataBuffer &out) {
    return sshWriteUint32(value, out);
}
// Null: the empty string.
[[nodiscard]] inline bool sshPackCString(const char *text, DataBuffer &out) {
    return sshWriteString(text, text ? static_cast<uint32_t>(std::strlen(text)) : 0, out);
}
[[nodiscard]] inline bool sshPackStringSb(const StringBuffer &text, DataBuffer &out) {
    return sshWriteString(text.getString(), text.getSize(), out);
}
[[nodiscard]] inline bool sshPackBinaryString(const DataBuffer &bytes, DataBuffer &out) {
    return sshWriteString(bytes.getData(), bytes.getSize(), out);
}
[[nodiscard]] inline bool sshPackBytes(const void *bytes, uint32_t n, DataBuffer &out) {
    return sshWriteString(bytes, n, out);
}
// An mpint of an unsigned big-endian magnitude (only zero bytes: the length 0).
[[nodiscard]] inline bool sshPackMpintBytes(const uint8_t *magnitude, uint32_t n, DataBuffer &out) {
    return sshWriteMpintBytes(magnitude, n, out);
}
// An mpint of the value. Zero appends the length 0 and still returns false: callers packing a value
// that may be zero (e, f, K) do not take that for a failure.
inline bool sshPackBignumMpint(const SarvikBignum &value, DataBuffer &out) {
    return sshWriteBignumMpint(value, out);
}

// ---- Readers at an offset ----
// One byte; fails at or past the end.
bool sshParseByte(const DataBuffer &msg, uint32_t &offset, uint8_t &out);
// One byte, any non-zero value true.
bool sshParseBool(const DataBuffer &msg, uint32_t &offset, bool &out);
// Exactly n bytes into out (cleared first); fails at or past the end or when fewer remain.
bool sshParseBytes(const DataBuffer &msg, uint32_t &offset, uint32_t n, DataBuffer &out);
// Four bytes big-endian; out is 0 first; the offset moves by 4.
bool sshParseUint32(const DataBuffer &msg, uint32_t &offset, uint32_t &out);
// A string of at most 65,000 bytes into out (cleared first). Fails with the offset unchanged when the
// length field is missing or over the limit, and with the offset just past the length field when
// fewer bytes than it says remain.
bool sshParseString(const DataBuffer &msg, uint32_t &offset, StringBuffer &out);
// The same for a binary string of at most 99,000,000 bytes, appended to out; each failure logs one of
// "Error 1 parsing binary string" to "Error 4 parsing binary string".
bool sshParseBinaryString(const DataBuffer &msg, uint32_t &offset, DataBuffer &out, LogBase &log);
// sshParseString taken as UTF-8.
bool sshParseStringXs(const DataBuffer &msg, uint32_t &offset, XString &out);
// A name-list: the names between the commas appended to out, empty names dropped.
bool sshParseNameList(const DataBuffer &msg, uint32_t &offset, ExtPtrArraySb &out);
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

// ---- Helpers ----
// The message number of a payload, 999999 for an empty one.
uint32_t sshPayloadType(const DataBuffer &payload);
// True when a name of the list equals the name, ASCII case ignored.
bool sshNameListHas(const char *name, const ExtPtrArraySb &names);
// The name of a message number in logs and transcripts ("KEXINIT"); other numbers as decimal text.
// Each call fills the caller's own buffer, so concurrent callers share nothing.
void sshMessageName(uint32_t msgType, StringBuffer &out);
// A server decides how much text it sends, not how much of it is logged: the log and the
// transcript show at most this many bytes of any one server text.
const uint32_t kSshShownTextMax = 4096;
// Bytes from a server made printable for the log: C escapes for NUL, BEL, BS, VT, FF and CR, a line
// feed as "\n" and a line break, \xHH for other control and non-ASCII bytes, a backslash before
// quotes, "?" and the backslash; a line break (CR LF TAB) whenever a line reaches the wrap column.
// Only the first kSshShownTextMax bytes are escaped; the result is how many were left out.
uint32_t sshEscapeForLog(const DataBuffer &bytes, XString &out, uint32_t wrapColumn);
// The line that says how many bytes of a server's text were not logged; nothing for 0.
void sshLogCutText(uint32_t cut, LogBase &log);

} // namespace sarvik
