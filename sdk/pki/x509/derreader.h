// Strict DER reading for certificate structures (X.690 section 10): one-octet identifiers (tag
// numbers below 31), definite lengths in their shortest form, nothing past the end of the enclosing
// value. Certificates, names and extensions are walked through these helpers over ByteReader, so
// a hostile length can never reach past the buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sdk/core/bytereader.h"

namespace sarvik {

class StringBuffer;

namespace der {

// Identifier octets of the universal and context-specific values a certificate holds.
enum : uint8_t {
    kBoolean = 0x01,
    kInteger = 0x02,
    kBitString = 0x03,
    kOctetString = 0x04,
    kNull = 0x05,
    kOid = 0x06,
    kUtf8String = 0x0c,
    kPrintableString = 0x13,
    kT61String = 0x14,
    kIa5String = 0x16,
    kUtcTime = 0x17,
    kGeneralizedTime = 0x18,
    kUniversalString = 0x1c,
    kBmpString = 0x1e,
    kSequence = 0x30,
    kSet = 0x31,
    kContext0 = 0xa0, // [0] constructed
    kContext1 = 0xa1,
    kContext3 = 0xa3,
};

// One value: its identifier octet, its content, and the whole encoding (identifier to content end).
struct Value {
    uint8_t tag = 0;
    ByteReader content;
    const uint8_t *start = nullptr;
    size_t encodedLength = 0;
};

// Reads the next value and moves past it; false (reader unchanged) for a malformed header.
[[nodiscard]] bool readAny(ByteReader &in, Value &out);
// readAny, false too when the identifier differs.
[[nodiscard]] bool read(ByteReader &in, uint8_t tag, Value &out);
// The content of the next value when it carries the identifier; absent leaves the reader as it was.
[[nodiscard]] bool readOptional(ByteReader &in, uint8_t tag, Value &out, bool &present);
// True when the next value carries the identifier.
bool peekTag(const ByteReader &in, uint8_t tag);

// The dotted text of an OBJECT IDENTIFIER's content (out cleared first).
[[nodiscard]] bool oidText(const ByteReader &content, StringBuffer &out);
// True when the OID content equals the dotted text.
bool oidEquals(const ByteReader &content, const char *dotted);

} // namespace der
} // namespace sarvik
