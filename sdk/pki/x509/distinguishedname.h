// Distinguished names apart from certificates: a Name held as DER that writes itself as DN text,
// the parser from DN text ("CN=Test, O=Example, C=FR", in that order) to a Name, and the lookup of
// one part of a DN text.
#pragma once

#include "sdk/core/databuffer.h"

namespace sarvik {

class Asn1;
class LogBase;
class StringBuffer;
class XString;

class DistinguishedName {
public:
    DistinguishedName() = default;
    virtual ~DistinguishedName() = default;
    DistinguishedName(const DistinguishedName &) = delete;
    DistinguishedName &operator=(const DistinguishedName &) = delete;

    // False (and nothing held) when the DER is not a Name.
    bool loadDnDer(const DataBuffer &der, LogBase &log);
    // Appends the DN text with keywords; at most 101 RDNs are written.
    bool toDnString(XString &out, LogBase &log);

private:
    DataBuffer m_der;
};

// A new Name (one reference, the caller's) from DN text. Keywords (case-sensitive): CN, L, ST or S,
// O, OU, C, STREET, SN, SERIALNUMBER, E, DC; a part with another keyword is logged and left out.
Asn1 *dnTextToAsn(const char *text, LogBase &log);
// Clears out and appends the DER of that Name; false only when no Name was made.
bool dnTextToDer(const char *text, DataBuffer &out, LogBase &log);
// Clears out; the value of the first part whose keyword equals the given one (case-sensitive).
bool getDnPart(const char *text, const char *keyword, StringBuffer &out, LogBase &log);

} // namespace sarvik
