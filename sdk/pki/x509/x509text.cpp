// DN text of X.501 Names (RFC 5280 section 4.1.2.4) and the values of their attributes.
#include "sdk/pki/x509/x509text.h"

#include <cstring>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/pki/x509/derreader.h"

namespace sarvik {

namespace {

struct DnKeyword {
    const char *oid;
    const char *upper;
    const char *lower;
};

const DnKeyword kDnKeywords[] = {
    {"1.2.840.113549.1.9.1", "E", "e"},
    {"2.5.4.3", "CN", "cn"},
    {"2.5.4.11", "OU", "ou"},
    {"2.5.4.10", "O", "o"},
    {"2.5.4.7", "L", "l"},
    {"2.5.4.8", "ST", "st"},
    {"2.5.4.9", "STREET", "street"},
    {"2.5.4.6", "C", "c"},
    {"2.5.4.17", "PostalCode", "PostalCode"},
    {"2.5.4.97", "OrganizationID", "OrganizationID"},
    {"2.5.4.4", "SN", "sn"},
    {"2.5.4.5", "SERIALNUMBER", "SERIALNUMBER"},
    {"2.5.4.12", "Title", "Title"},
    {"2.5.4.13", "Description", "Description"},
    {"2.5.4.14", "SearchGuide", "SearchGuide"},
    {"2.5.4.15", "BusinessCategory", "BusinessCategory"},
    {"2.5.4.16", "PostalAddress", "PostalAddress"},
    {"2.5.4.18", "PostOfficeBox", "PostOfficeBox"},
    {"2.5.4.19", "PhysicalDeliveryOfficeName", "PhysicalDeliveryOfficeName"},
    {"2.5.4.20", "TelephoneNumber", "TelephoneNumber"},
    {"2.5.4.23", "FaxNumber", "FaxNumber"},
    {"2.5.4.42", "G", "g"},
    {"0.9.2342.19200300.100.1.25", "DC", "DC"},
};

bool appendKeyword(const StringBuffer &oid, bool lower, StringBuffer &out) {
    for (const DnKeyword &k : kDnKeywords)
        if (oid.equals(k.oid)) return out.append(lower ? k.lower : k.upper);
    return out.append("OID.") && out.appendSb(oid);
}

// UTF-16BE (2) or UTF-32BE (4) code units to UTF-8; unpaired surrogates and values past U+10FFFF
// become U+FFFD.
bool appendWideBigEndian(const uint8_t *p, uint32_t n, unsigned width, StringBuffer &out) {
    if (n % width) return false;
    for (uint32_t i = 0; i < n; i += width) {
        uint32_t c = 0;
        for (unsigned k = 0; k < width; ++k)
            c = (c << 8) | p[i + k];
        if (width == 2 && c >= 0xd800 && c < 0xdc00 && i + 3 < n) {
            const uint32_t low = (uint32_t(p[i + 2]) << 8) | p[i + 3];
            if (low >= 0xdc00 && low < 0xe000) {
                c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
                i += 2;
            }
        }
        if ((c >= 0xd800 && c < 0xe000) || c > 0x10ffff) c = 0xfffd;
        char buf[4];
        uint32_t len = 0;
        if (c < 0x80) {
            buf[len++] = static_cast<char>(c);
        } else if (c < 0x800) {
            buf[len++] = static_cast<char>(0xc0 | (c >> 6));
            buf[len++] = static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            buf[len++] = static_cast<char>(0xe0 | (c >> 12));
            buf[len++] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            buf[len++] = static_cast<char>(0x80 | (c & 0x3f));
        } else {
            buf[len++] = static_cast<char>(0xf0 | (c >> 18));
            buf[len++] = static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            buf[len++] = static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            buf[len++] = static_cast<char>(0x80 | (c & 0x3f));
        }
        if (!out.appendN(buf, len)) return false;
    }
    return true;
}

bool stringValueText(const der::Value &v, StringBuffer &out) {
    const uint8_t *p = v.content.data();
    const uint32_t n = static_cast<uint32_t>(v.content.remaining());
    switch (v.tag) {
    case der::kBmpString:
        return appendWideBigEndian(p, n, 2, out);
    case der::kUniversalString:
        return appendWideBigEndian(p, n, 4, out);
    case der::kT61String: {
        StringBuffer ansi;
        if (n && !ansi.appendN(p, n)) return false;
        ansi.ansiToUtf8();
        return out.appendSb(ansi);
    }
    case der::kUtf8String:
    case der::kPrintableString:
    case der::kIa5String:
    case 0x12: // NumericString
    case 0x15: // VideotexString
    case 0x19: // GraphicString
    case 0x1a: // VisibleString
    case 0x1b: // GeneralString
        return n == 0 || out.appendN(p, n);
    default:
        return false;
    }
}

// A string value's text with surrounding white space removed, inner runs of it made one space and
// ASCII letters lowered; false for a value that is not a string.
bool foldedText(const der::Value &v, StringBuffer &out) {
    StringBuffer raw;
    if (!stringValueText(v, raw)) return false;
    bool pendingSpace = false;
    for (uint32_t i = 0; i < raw.getSize(); ++i) {
        char c = raw.charAt(i);
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            pendingSpace = !out.isEmpty();
            continue;
        }
        if (pendingSpace && !out.appendChar(' ')) return false;
        pendingSpace = false;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (!out.appendChar(c)) return false;
    }
    return true;
}

bool valuesMatch(const der::Value &a, const der::Value &b) {
    if (a.encodedLength == b.encodedLength && memcmp(a.start, b.start, a.encodedLength) == 0) return true;
    StringBuffer fa, fb;
    return foldedText(a, fa) && foldedText(b, fb) && fa.equalsSb(fb);
}

bool rdnsMatch(ByteReader a, ByteReader b) {
    while (!a.empty() && !b.empty()) {
        der::Value atvA, atvB, oidA, oidB, valA, valB;
        if (!der::read(a, der::kSequence, atvA) || !der::read(b, der::kSequence, atvB) ||
            !der::read(atvA.content, der::kOid, oidA) || !der::read(atvB.content, der::kOid, oidB) ||
            !der::readAny(atvA.content, valA) || !der::readAny(atvB.content, valB))
            return false;
        if (oidA.content.remaining() != oidB.content.remaining() ||
            memcmp(oidA.content.data(), oidB.content.data(), oidA.content.remaining()) != 0 || !valuesMatch(valA, valB))
            return false;
    }
    return a.empty() && b.empty();
}

} // namespace

bool x509NamesMatch(const DataBuffer &a, const DataBuffer &b) {
    if (a.equals(b)) return true;
    ByteReader ra(a), rb(b);
    der::Value sa, sb;
    if (!der::read(ra, der::kSequence, sa) || !der::read(rb, der::kSequence, sb)) return false;
    while (!sa.content.empty() && !sb.content.empty()) {
        der::Value rdnA, rdnB;
        if (!der::read(sa.content, der::kSet, rdnA) || !der::read(sb.content, der::kSet, rdnB) ||
            !rdnsMatch(rdnA.content, rdnB.content))
            return false;
    }
    return sa.content.empty() && sb.content.empty();
}

bool asnStringValueToUtf8(const uint8_t *value, uint32_t n, StringBuffer &out) {
    ByteReader r(value, n);
    der::Value v;
    return der::readAny(r, v) && stringValueText(v, out);
}

bool nameDerToDnText(const uint8_t *name, uint32_t n, bool withKeywords, uint32_t maxRdns, XString &out, LogBase &log) {
    const bool lower = log.hasUncommonOption("DN_Lowercase");
    const char *separator = log.hasUncommonOption("DN_NoSpaceAfterComma") ? "," : ", ";
    ByteReader in(name, n);
    der::Value seq;
    if (!der::read(in, der::kSequence, seq)) return false;
    StringBuffer text;
    if (!text.appendSb(out.getUtf8Sb())) return false;
    uint32_t written = 0;
    while (!seq.content.empty() && (maxRdns == 0 || written < maxRdns)) {
        der::Value rdn, atv, oid, value;
        if (!der::read(seq.content, der::kSet, rdn)) {
            log.logError("DistinguishedName: Expected set.");
            break;
        }
        ++written;
        // Only the first attribute of a multi-valued RDN is written.
        if (!der::read(rdn.content, der::kSequence, atv) || !der::read(atv.content, der::kOid, oid)) {
            log.logError("DistinguishedName: Expected oid.");
            break;
        }
        if (!der::readAny(atv.content, value)) continue;
        StringBuffer oidText, valueText;
        if (!der::oidText(oid.content, oidText)) continue;
        (void)stringValueText(value, valueText);
        if (!text.isEmpty() && !text.append(separator)) return false;
        if (withKeywords && (!appendKeyword(oidText, lower, text) || !text.appendChar('='))) return false;
        const bool quote = valueText.containsChar(',');
        if ((quote && !text.appendChar('"')) || !text.appendSb(valueText) || (quote && !text.appendChar('"')))
            return false;
    }
    out.clear();
    return out.appendSbUtf8(text);
}

bool nameDerFindPart(const uint8_t *name, uint32_t n, const char *oid, XString &out) {
    ByteReader in(name, n);
    der::Value seq;
    if (!oid || !der::read(in, der::kSequence, seq)) return false;
    while (!seq.content.empty()) {
        der::Value rdn;
        if (!der::read(seq.content, der::kSet, rdn)) return false;
        while (!rdn.content.empty()) {
            der::Value atv, type, value;
            if (!der::read(rdn.content, der::kSequence, atv) || !der::read(atv.content, der::kOid, type) ||
                !der::readAny(atv.content, value))
                return false;
            if (!der::oidEquals(type.content, oid)) continue;
            StringBuffer text;
            return stringValueText(value, text) && out.appendSbUtf8(text);
        }
    }
    return false;
}

} // namespace sarvik
