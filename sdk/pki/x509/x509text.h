// The text forms of X.501 Names: DN text (RDNs in encoding order as KEYWORD=value joined by ", ",
// each RDN's first attribute only, values holding a comma written in double quotes, unknown
// attributes as "OID." and the dotted OID) and the values of single attributes.
#pragma once

#include <cstdint>

namespace sarvik {

class DataBuffer;
class LogBase;
class StringBuffer;
class XString;

// Appends the DN text of a Name's DER. At most maxRdns RDNs are written (0: all). The log's options
// "DN_Lowercase" and "DN_NoSpaceAfterComma" change the keywords' case and the separator. False when
// the Name does not parse (the RDNs before the fault stay written).
bool nameDerToDnText(const uint8_t *name, uint32_t n, bool withKeywords, uint32_t maxRdns, XString &out, LogBase &log);
// Appends the value of the first attribute with the OID; false when there is none.
bool nameDerFindPart(const uint8_t *name, uint32_t n, const char *oid, XString &out);
// Appends the text of a string value's encoding (UTF8String, PrintableString, IA5String,
// TeletexString as code page 1252, BMPString, UniversalString, other 8-bit string types);
// false for a value that is not a string.
bool asnStringValueToUtf8(const uint8_t *value, uint32_t n, StringBuffer &out);

// RFC 5280 section 7.1: two Names match when they hold the same RDNs in the same order, an RDN
// matching another with the same attributes in any order; attribute types equal, string values
// (whatever their string types) compared as RFC 4518 prepares them (mapped, case folded, with their
// insignificant spaces dropped), other values byte for byte. A string value is prepared only when it
// is valid text in its encoding (UTF-8 as RFC 3629 defines it, UTF-16 for BMPString, UCS-4 for
// UniversalString) and holds no U+FFFD, which RFC 4518 prohibits; any other is compared by its
// encoding, so it matches only its own bytes. The Names are DER.
bool x509NamesMatch(const DataBuffer &a, const DataBuffer &b);
// The key of a Name under that comparison, as hexadecimal text (cleared first): two Names match
// exactly when their keys are equal, so lookups by name agree with the comparison. A Name that does
// not parse keys as its own bytes.
bool x509NameKey(const DataBuffer &name, StringBuffer &key);

} // namespace sarvik
