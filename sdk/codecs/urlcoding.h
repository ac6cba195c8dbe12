// Percent-encoding of URL components and form data (RFC 3986 and its older relatives) in four
// flavours that differ only in the characters they keep, percent-decoding, and the Punycode
// encoder of RFC 3492 for non-ASCII domain labels.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sarvik {

class DataBuffer;
class LogBase;
class StringBuffer;
class XString;

// Each appends the encoded bytes: letters and digits and the flavour's set stay, every other byte
// becomes %XX (upper-case hex; a space is %20, never '+'). False only when memory runs out.
bool urlEncode(const void *bytes, size_t count, StringBuffer &out);           // - . , _ ~
bool urlEncodeRfc1738(const void *bytes, size_t count, StringBuffer &out);    // $ - _ . + ! * ' ( ) ,
bool urlEncodeRfc2396(const void *bytes, size_t count, StringBuffer &out);    // - _ . ! ~ * ' ( )
bool urlEncodeUnreserved(const void *bytes, size_t count, StringBuffer &out); // - . _ ~
bool urlEncodeDb(const DataBuffer &bytes, StringBuffer &out);
bool urlEncodeSbInPlace(StringBuffer &sb);

// '+' gives a space and %XX a byte; the two characters after '%' are not validated, and a '%'
// without two following characters ends the text.
bool urlDecodeAppend(const char *text, DataBuffer &out);
bool urlDecodeSb(StringBuffer &sb);

// codePoints holds 32-bit little-endian code points. Replaces out by the Punycode text (no "xn--"
// prefix); false when the delta would overflow.
bool punycodeEncode(const DataBuffer &codePoints, DataBuffer &out);
uint32_t punycodeAdapt(uint32_t delta, uint32_t numPoints, bool firstTime);
// Appends the Punycode form of the whole text to out (no "xn--" prefix; the caller splits a domain
// into labels). False on overflow or when the append fails.
bool punycodeEncodeString(XString &text, XString &out, LogBase &log);

} // namespace sarvik
