// DN text to X.501 Names and back (RFC 5280 section 4.1.2.4).
#include "sdk/pki/x509/distinguishedname.h"

#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/pki/x509/derreader.h"
#include "sdk/pki/x509/x509text.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/keyder.h"

namespace sarvik {

namespace {

const uint32_t kMaxRdnsWritten = 101;

struct DnAttribute {
    const char *keyword;
    const char *oid;
};

const DnAttribute kDnAttributes[] = {
    {"CN", "2.5.4.3"},
    {"L", "2.5.4.7"},
    {"ST", "2.5.4.8"},
    {"S", "2.5.4.8"},
    {"O", "2.5.4.10"},
    {"OU", "2.5.4.11"},
    {"C", "2.5.4.6"},
    {"STREET", "2.5.4.9"},
    {"SN", "2.5.4.4"},
    {"SERIALNUMBER", "2.5.4.5"},
    {"E", "1.2.840.113549.1.9.1"},
    {"DC", "0.9.2342.19200300.100.1.25"},
};

const char *oidForKeyword(const StringBuffer &keyword) {
    for (const DnAttribute &a : kDnAttributes)
        if (keyword.equals(a.keyword)) return a.oid;
    return nullptr;
}

// The parts of a DN text, each split at its first '=' into a trimmed keyword and value; a value in
// double quotes loses them. A comma inside quotes or after a backslash does not split.
bool splitDnText(const char *text, ExtPtrArraySb &keywords, ExtPtrArraySb &values) {
    StringBuffer all(text ? text : "");
    ExtPtrArraySb parts;
    parts.setOwnsObjects(true);
    if (!all.split(parts, ',', true, true)) return false;
    for (int i = 0; i < parts.getSize(); ++i) {
        StringBuffer *keyword = StringBuffer::createNewObject(), *value = StringBuffer::createNewObject();
        // Once appendSb succeeds the keyword belongs to the caller's list, which is why the later
        // failure branch deletes only the value.
        if (!keyword || !value || !keywords.appendSb(keyword)) {
            StringBuffer::deleteSb(keyword);
            StringBuffer::deleteSb(value);
            return false;
        }
        if (!values.appendSb(value)) {
            StringBuffer::deleteSb(value);
            return false;
        }
        // A part without '=' becomes a keyword with an empty value; dnTextToAsn then logs it and
        // leaves it out, unless the text happens to be a known keyword.
        if (!parts.sbAt(i)->splitAtFirstChar('=', *keyword, *value)) (void)keyword->appendSb(*parts.sbAt(i));
        keyword->trimWhitespace();
        value->trimWhitespace();
        // Runs after the trimming, so the quotes are at the very ends. The size test keeps a lone
        // quote from counting as both the opening and the closing one.
        if (value->getSize() >= 2 && value->charAt(0) == '"' && value->lastChar() == '"') {
            value->shorten(1);
            value->removeChunk(0, 1);
        }
    }
    return true;
}

// Picks the ASN.1 string tag: 12 UTF8String, 19 PrintableString, 22 IA5String. The order matters:
// text beyond 7 bits must be UTF8String whatever its keyword, so that test comes first. DC=example
// gives 22, as does any 7-bit value with '@' or '&'; C=FR gives 19 and CN=Test gives 12.
uint32_t stringTagFor(const StringBuffer &keyword, const StringBuffer &value) {
    if (!value.is7bit(0)) return 12;
    if (keyword.equals("DC") || value.containsChar('@') || value.containsChar('&')) return 22;
    if (keyword.equals("C")) return 19;
    return 12;
}

} // namespace

bool DistinguishedName::loadDnDer(const DataBuffer &der, LogBase &log) {
    m_der.clear();
    XString probe;
    // The DER is checked by rendering it to text that is then thrown away. m_der is filled only
    // afterwards, so a refused Name leaves the object empty.
    if (!nameDerToDnText(der.getData(), der.getSize(), true, 0, probe, log)) {
        log.logError("Invalid DER for a distinguished name.");
        return false;
    }
    return m_der.appendDb(der);
}

bool DistinguishedName::toDnString(XString &out, LogBase &log) {
    LogContextExitor ctx(log, "toDnString");
    ByteReader r(m_der);
    der::Value seq;
    // A Name that is an empty SEQUENCE is an error here, just like an object that holds nothing.
    if (m_der.isEmpty() || !der::read(r, der::kSequence, seq) || seq.content.empty()) {
        log.logError("Nothing in DistinguishedName");
        return false;
    }
    XString text;
    if (!nameDerToDnText(m_der.getData(), m_der.getSize(), true, kMaxRdnsWritten, text, log)) return false;
    // The text is added to what out already holds: "CN=Test" followed by a Name of O=Example
    // becomes "CN=Test, O=Example", or has no space after the comma when the option is set.
    if (!out.isEmpty() && !text.isEmpty()) {
        const char *sep = log.hasUncommonOption("DN_NoSpaceAfterComma") ? "," : ", ";
        if (!out.appendUtf8(sep)) return false;
    }
    return out.appendX(text);
}

Asn1 *dnTextToAsn(const char *text, LogBase &log) {
    RcRef<Asn1> name(Asn1::newSequence());
    ExtPtrArraySb keywords, values;
    keywords.setOwnsObjects(true);
    values.setOwnsObjects(true);
    if (!name || !splitDnText(text, keywords, values)) return nullptr;
    for (int i = 0; i < keywords.getSize(); ++i) {
        const StringBuffer &keyword = *keywords.sbAt(i), &value = *values.sbAt(i);
        const char *oid = oidForKeyword(keyword);
        if (!oid) {
            log.logError("Unrecognized distinguished name attribute.");
            log.logDataSb("dnAttr", keyword);
            log.logDataSb("dnValue", value);
            continue;
        }
        // Each part gets a SET of its own with a single attribute, so the Name keeps the order of
        // the text and never has an RDN with several attributes.
        RcRef<Asn1> set(Asn1::newSet()), atv(Asn1::newSequence());
        if (!set || !atv || !atv->appendSubItem(Asn1::newOid(oid)) ||
            !atv->appendSubItem(Asn1::newString(stringTagFor(keyword, value), value.getString())))
            return nullptr;
        // appendSubItem takes over the reference it is given, whatever its outcome.
        if (!set->appendSubItem(atv.release()) || !name->appendSubItem(set.release())) return nullptr;
    }
    return name.release();
}

bool dnTextToDer(const char *text, DataBuffer &out, LogBase &log) {
    out.clear();
    RcRef<Asn1> name(dnTextToAsn(text, log));
    // Success does not mean that every part was encoded: those with unknown keywords show up only
    // in the log.
    return name && name->encodeDer(out, false, log);
}

bool getDnPart(const char *text, const char *keyword, StringBuffer &out, LogBase &) {
    out.clear();
    ExtPtrArraySb keywords, values;
    keywords.setOwnsObjects(true);
    values.setOwnsObjects(true);
    if (!keyword || !splitDnText(text, keywords, values)) return false;
    // Keywords are compared as written, not by OID, so asking for "ST" does not find a part
    // written as "S=".
    for (int i = 0; i < keywords.getSize(); ++i)
        if (keywords.sbAt(i)->equals(keyword)) return out.appendSb(*values.sbAt(i));
    return false;
}

} // namespace sarvik
