// DN text of X.501 Names (RFC 5280 section 4.1.2.4) and the values of their attributes.
#include "sdk/pki/x509/x509text.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sdk/codecs/unicode.h"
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

// RFC 4518 section 2.2: the code points mapped to SPACE and those mapped to nothing (controls, format
// characters, soft hyphens, variation selectors).
struct MappedRange {
    uint32_t first, last;
    bool toSpace;
};
const MappedRange kMappedRanges[] = {
    {0x0000, 0x0008, false},   {0x0009, 0x000d, true},    {0x000e, 0x001f, false}, {0x0020, 0x0020, true},
    {0x007f, 0x0084, false},   {0x0085, 0x0085, true},    {0x0086, 0x009f, false}, {0x00a0, 0x00a0, true},
    {0x00ad, 0x00ad, false},   {0x034f, 0x034f, false},   {0x06dd, 0x06dd, false}, {0x070f, 0x070f, false},
    {0x1680, 0x1680, true},    {0x1806, 0x1806, false},   {0x180b, 0x180e, false}, {0x2000, 0x200a, true},
    {0x200b, 0x200f, false},   {0x2028, 0x2029, true},    {0x202a, 0x202e, false}, {0x202f, 0x202f, true},
    {0x205f, 0x205f, true},    {0x2060, 0x2063, false},   {0x206a, 0x206f, false}, {0x3000, 0x3000, true},
    {0xfe00, 0xfe0f, false},   {0xfeff, 0xfeff, false},   {0xfff9, 0xfffc, false}, {0x1d173, 0x1d17a, false},
    {0xe0001, 0xe0001, false}, {0xe0020, 0xe007f, false},
};

const MappedRange *mappedRange(uint32_t cp) {
    for (const MappedRange &r : kMappedRanges)
        if (cp >= r.first && cp <= r.last) return &r;
    return nullptr;
}

// The code point of decodeUtf8Char's result, whose characters above U+FFFF come as a surrogate pair.
uint32_t codePoint(uint32_t decoded) {
    if (decoded <= 0xffff) return decoded;
    return 0x10000 + (((decoded & 0xffff) - 0xd800) << 10) + ((decoded >> 16) - 0xdc00);
}

constexpr uint32_t kReplacementCharacter = 0xfffd;

// Whether a string value is text in its encoding. One that is not matches nothing but its own bytes
// (its encoding is compared): decoding would make an overlong form the character it spells, and
// every bad sequence the same replacement character.
bool isValidText(const der::Value &v, const StringBuffer &utf8) {
    const uint8_t *p = v.content.data();
    const uint32_t n = static_cast<uint32_t>(v.content.remaining());
    if (v.tag == der::kBmpString) return isValidUtf16Be(p, n);
    if (v.tag == der::kUniversalString) return isValidUcs4Be(p, n);
    return isStrictUtf8(reinterpret_cast<const uint8_t *>(utf8.getString()), utf8.getSize());
}

// A string value prepared for comparison as RFC 4518 section 2 prescribes: transcoded to Unicode
// (UTF-8 here), mapped, case folded (by the simple lower-case mapping) and with its insignificant
// spaces handled (none leading or trailing, an inner run as one). Unicode normalization is not
// applied. False for a value that is not a string.
bool preparedText(const der::Value &v, std::string &out) {
    StringBuffer raw;
    if (!stringValueText(v, raw) || !isValidText(v, raw)) return false;
    bool pendingSpace = false;
    for (uint32_t pos = 0; pos < raw.getSize();) {
        uint32_t cp = codePoint(decodeUtf8Char(raw.getString(), &pos));
        // RFC 4518 prohibits the replacement character: such a value is compared by its encoding.
        if (cp == kReplacementCharacter) return false;
        if (const MappedRange *mapped = mappedRange(cp)) {
            pendingSpace = pendingSpace || (mapped->toSpace && !out.empty());
            continue;
        }
        if (cp <= 0xffff) cp = utf16ToLower(static_cast<char16_t>(cp));
        uint8_t utf8[4];
        uint32_t n = 0;
        if (!encodeUtf8Char(cp, utf8, &n)) return false;
        if (pendingSpace) out += ' ';
        pendingSpace = false;
        out.append(reinterpret_cast<const char *>(utf8), n);
    }
    return true;
}

// One attribute as it is compared: the type's dotted OID, then 's' and the prepared text of a string
// value, or 'v' and the encoding of any other value.
bool preparedAttribute(ByteReader &rdn, std::string &out) {
    der::Value atv, oid, value;
    StringBuffer type;
    if (!der::read(rdn, der::kSequence, atv) || !der::read(atv.content, der::kOid, oid) ||
        !der::readAny(atv.content, value) || !atv.content.empty() || !der::oidText(oid.content, type))
        return false;
    out.assign(type.getString(), type.getSize());
    out += '\0';
    std::string text;
    if (preparedText(value, text)) {
        out += 's';
        out += text;
    } else {
        out += 'v';
        out.append(reinterpret_cast<const char *>(value.start), value.encodedLength);
    }
    return true;
}

// A Name as RFC 5280 section 7.1 compares it: its RDNs in order, each as its attributes' prepared
// forms in sorted order (the attributes of an RDN are a set).
bool preparedName(const DataBuffer &name, std::vector<std::vector<std::string>> &out) {
    ByteReader in(name);
    der::Value seq;
    if (!der::read(in, der::kSequence, seq) || !in.empty()) return false;
    while (!seq.content.empty()) {
        der::Value rdn;
        if (!der::read(seq.content, der::kSet, rdn) || rdn.content.empty()) return false;
        out.emplace_back();
        while (!rdn.content.empty()) {
            out.back().emplace_back();
            if (!preparedAttribute(rdn.content, out.back().back())) return false;
        }
        std::sort(out.back().begin(), out.back().end());
    }
    return true;
}

} // namespace

bool x509NameKey(const DataBuffer &name, StringBuffer &key) {
    key.clear();
    std::vector<std::vector<std::string>> prepared;
    std::string flat;
    if (preparedName(name, prepared)) {
        // Each attribute length-prefixed, so that no two lists of RDNs flatten alike.
        flat = "P";
        for (const auto &rdn : prepared) {
            flat += 'R';
            for (const std::string &attribute : rdn) {
                const uint32_t n = static_cast<uint32_t>(attribute.size());
                for (int shift = 24; shift >= 0; shift -= 8)
                    flat += static_cast<char>(n >> shift);
                flat += attribute;
            }
        }
    } else {
        flat = "B";
        flat.append(reinterpret_cast<const char *>(name.getData()), name.getSize());
    }
    return DataBuffer::appendHexWith(reinterpret_cast<const uint8_t *>(flat.data()), static_cast<uint32_t>(flat.size()),
                                     false, 0, key);
}

bool x509NamesMatch(const DataBuffer &a, const DataBuffer &b) {
    if (a.equals(b)) return true;
    std::vector<std::vector<std::string>> preparedA, preparedB;
    return preparedName(a, preparedA) && preparedName(b, preparedB) && preparedA == preparedB;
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
