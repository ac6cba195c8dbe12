// The SSH data types (RFC 4251 section 5): the one reader and the one set of writers behind key
// blobs, key files, signatures and the transport's messages. Reading goes through the core's
// bounds-checked ByteReader and caps every string (65,000 bytes for text, 99,000,000 for binary),
// so a peer cannot make us allocate without bound. Reading is lenient where writing is strict: an
// mpint is read as an unsigned magnitude (the empty string is zero) unless the caller refuses a
// negative one, and written in its shortest form.
#pragma once

#include <cstdint>

#include "sdk/core/bytereader.h"

namespace sarvik {

class DataBuffer;
class ExtPtrArraySb;
class SarvikBignum;
class StringBuffer;
class mp_int;

// Longest SSH strings read as text and as bytes.
static const uint32_t kSshMaxTextString = 65000;
static const uint32_t kSshMaxBinaryString = 99000000;

// Why an SSH string cannot be read, numbered as the transport logs its binary-string errors.
enum SshStringCheck : int {
    kSshStringOk = 0,
    kSshStringNoLength = 2, // fewer than 4 bytes
    kSshStringOverLimit = 3,
    kSshStringShort = 4, // fewer bytes than the length says
};

// Whether an mpint whose first byte has its high bit set (a negative value) is refused.
enum class SshMpintSign { Magnitude, RefuseNegative };

// Each get leaves the cursor where it was when it fails.
class SshReader {
public:
    explicit SshReader(const DataBuffer &blob);
    SshReader(const uint8_t *data, uint32_t length) : m_in(data, length) {}

    [[nodiscard]] bool getByte(uint8_t &out) { return m_in.getU8(out); }
    // Any non-zero byte is true.
    [[nodiscard]] bool getBool(bool &out);
    [[nodiscard]] bool getUint32(uint32_t &out) { return m_in.getU32BE(out); }
    // A string as bytes (at most kSshMaxBinaryString).
    [[nodiscard]] bool getString(ByteReader &out);
    // A string as text (at most kSshMaxTextString), replacing out.
    [[nodiscard]] bool getText(StringBuffer &out);
    // A name-list: the names between the commas appended to out. Empty names are dropped, and so is
    // a name that a NUL makes empty as text.
    [[nodiscard]] bool getNameList(ExtPtrArraySb &out);
    // An mpint as a magnitude; the empty string is zero.
    [[nodiscard]] bool getMpint(ByteReader &magnitude, SshMpintSign sign = SshMpintSign::Magnitude);
    [[nodiscard]] bool getMpint(mp_int &out, SshMpintSign sign = SshMpintSign::Magnitude);
    [[nodiscard]] bool getMpint(SarvikBignum &out, SshMpintSign sign = SshMpintSign::Magnitude);
    // Whether the string at the cursor can be read within the limit; len is its length field when
    // there is one. Nothing moves.
    SshStringCheck checkString(uint32_t limit, uint32_t &len) const;
    const ByteReader &rest() const { return m_in; }

private:
    [[nodiscard]] bool getLimited(uint32_t limit, ByteReader &out);
    ByteReader m_in;
};

// Writers: each appends one value and is false only when the output cannot grow (or as said).
[[nodiscard]] bool sshWriteBool(bool flag, DataBuffer &out); // 1 or 0
[[nodiscard]] bool sshWriteUint32(uint32_t value, DataBuffer &out);
// A 4-byte big-endian length, then the bytes.
[[nodiscard]] bool sshWriteString(const void *bytes, uint32_t n, DataBuffer &out);
// An unsigned big-endian magnitude as an mpint: leading zero bytes dropped, one 0x00 in front of a
// first byte of 0x80 or more; only zero bytes give the length 0.
[[nodiscard]] bool sshWriteMpintBytes(const uint8_t *magnitude, uint32_t n, DataBuffer &out);
// A positive value as an mpint; false for zero or a negative value (nothing written).
[[nodiscard]] bool sshWriteMpInt(const mp_int &value, DataBuffer &out);
// A value as an mpint. Zero appends the length 0 and still returns false: callers writing a value
// that may be zero (e, f, K) do not take that for a failure.
bool sshWriteBignumMpint(const SarvikBignum &value, DataBuffer &out);

} // namespace sarvik
