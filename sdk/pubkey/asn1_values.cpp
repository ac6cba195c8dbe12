// Reading values out of Asn1 nodes: content octets, OIDs, BIT STRINGs, INTEGERs as bytes, big
// integers, 32-bit values and Base64, and the RSASSA-PSS parameters of RFC 4055.
#include "sdk/pubkey/asn1.h"

#include <initializer_list>

#include "sdk/codecs/base64.h"
#include "sdk/codecs/oid.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pubkey/mpint.h"

namespace sarvik {

namespace {

// An INTEGER written with a superfluous 00 in front of FF and a negative-looking octet is read
// without it.
void integerView(const uint8_t *&p, uint32_t &n) {
    // The length test comes first because p[2] is read. 00 FF 80 is viewed as FF 80, while 00 FF
    // and 00 FF 7F stay as they are. Only the caller's pointer and count move, not the node's
    // content.
    if (n >= 3 && p[0] == 0x00 && p[1] == 0xFF && p[2] >= 0x80) {
        ++p;
        --n;
    }
}

} // namespace

// Appends without clearing out, unlike the readers below that clear it first.
bool Asn1::getContentDb(DataBuffer &out) {
    CritSecExitor lock(this);
    return m_length == 0 || (contentPtr() && out.append(contentPtr(), m_length));
}

bool Asn1::getOidText(StringBuffer &out) {
    CritSecExitor lock(this);
    out.clear();
    if (m_tag != 6 || m_length == 0 || !contentPtr()) return false;
    return oidContentToText(contentPtr(), m_length, out);
}

bool Asn1::getBitStringBytes(DataBuffer &out) {
    CritSecExitor lock(this);
    out.clear();
    if (m_tag != 3) return false;
    // The first content octet counts unused bits and is left out: 00 30 03 gives 30 03. Content of
    // one octet or none succeeds with an empty result.
    return m_length <= 1 || (contentPtr() && out.append(contentPtr() + 1, m_length - 1));
}

// The tag is not tested, so any node with content can be read this way. A false result leaves out
// empty if there was no content pointer.
bool Asn1::getIntegerBytes(DataBuffer &out) {
    CritSecExitor lock(this);
    out.clear();
    const uint8_t *p = contentPtr();
    uint32_t n = m_length;
    if (!p) return false;
    integerView(p, n);
    return out.append(p, n);
}

// The octets are taken as unsigned, so a content of FF yields 255 and not -1.
bool Asn1::getMpInt(mp_int &out) {
    CritSecExitor lock(this);
    const uint8_t *p = contentPtr();
    uint32_t n = m_length;
    if (!p || n == 0) return false;
    integerView(p, n);
    return mp_int::loadBigEndian(&out, p, n);
}

bool Asn1::asInt(int32_t &out) {
    CritSecExitor lock(this);
    const uint8_t *p = contentPtr();
    uint32_t n = m_length;
    if (!p || n == 0) return false;
    integerView(p, n);
    // Leading zeros go before the size is tested, so 00 80 00 00 00 still counts as four octets.
    // Content made of zeros only ends with n at 0 and yields 0.
    while (n > 0 && *p == 0) {
        ++p;
        --n;
    }
    if (n > 4) return false;
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    // Values from 80000000 hex upwards come out negative, so a caller that needs a non-negative
    // number has to test for it. On failure out is left unchanged.
    out = int32_t(v);
    return true;
}

// A failed read and an encoded zero both give 0; asInt tells them apart.
int32_t Asn1::intValue() {
    int32_t v = 0;
    return asInt(v) ? v : 0;
}

// Accepts a child of any tag, whereas getChildInteger insists on tag 2.
bool Asn1::childIntValue(int index, int32_t &out) {
    Asn1 *child = getSubItem(index);
    return child && child->asInt(out);
}

bool Asn1::getContentMpInt(mp_int &out, LogBase &log) {
    CritSecExitor lock(this);
    const uint8_t *p = contentPtr();
    if (!p) {
        log.logError("Failed to get octet string from ASN.1");
        return false;
    }
    if (m_length == 0) {
        log.logError("ASN.1 is empty.");
        return false;
    }
    // integerView is not applied here: these are plain octets, not an INTEGER's content, so each
    // one counts towards the value.
    return mp_int::loadBigEndian(&out, p, m_length);
}

namespace {

// The INTEGER that a BIT STRING's octets encode; null with the reason logged.
Asn1 *bitStringInteger(Asn1 &node, LogBase &log) {
    // Holds a copy of what may be key material, hence the secure mark. The node returned at the
    // end carries one reference, which both callers release after reading it.
    DataBuffer octets;
    octets.setSecure(true);
    if (!node.getBitStringBytes(octets)) {
        log.logError("Failed to get bit string from ASN.1");
        return nullptr;
    }
    if (octets.isEmpty()) {
        log.logError("ASN.1 is empty.");
        return nullptr;
    }
    return DecodeToAsn(octets.getData(), octets.getSize(), nullptr, log);
}

} // namespace

// With content 00 02 01 05 the unused-bits octet is dropped, 02 01 05 is decoded as an INTEGER,
// and out becomes 5.
bool Asn1::getBitStringMpInt(mp_int &out, LogBase &log) {
    Asn1 *inner = bitStringInteger(*this, log);
    if (!inner) return false;
    const bool ok = inner->getMpInt(out);
    inner->decRefCount();
    return ok;
}

bool Asn1::getIntegerB64(StringBuffer &out, LogBase &) {
    CritSecExitor lock(this);
    const uint8_t *p = contentPtr();
    uint32_t n = m_length;
    if (!p || n == 0) return false;
    // Content 00 FF 80 is thus encoded as FF 80, giving /4A=.
    integerView(p, n);
    return encodeBase64(p, n, out);
}

bool Asn1::getBitStringIntegerB64(StringBuffer &out, LogBase &log) {
    Asn1 *inner = bitStringInteger(*this, log);
    if (!inner) return false;
    const bool ok = inner->getIntegerB64(out, log);
    inner->decRefCount();
    return ok;
}

bool Asn1::unsignedB64(StringBuffer &out, bool standardAlphabet, uint32_t minLength) {
    CritSecExitor lock(this);
    if (m_length == 0 || !contentPtr()) return false;
    DataBuffer value;
    value.setSecure(true);
    // The comparison guards the subtraction, which would wrap around for content already longer
    // than minLength.
    if (m_length < minLength && !value.appendByteN(0, minLength - m_length)) return false;
    if (!value.append(contentPtr(), m_length)) return false;
    // A sign octet in front of an even-length magnitude.
    if (value.getSize() > 2 && value.getSize() % 2 == 1 && value.firstByte() == 0) value.removeFirst(1);
    if (standardAlphabet) return encodeBase64(value.getData(), value.getSize(), out);
    // Remembers where this call's text begins, so that trimming the = signs cannot eat into what
    // out held before.
    const uint32_t start = out.getSize();
    if (!encodeModBase64(value.getData(), value.getSize(), out)) return false;
    while (out.getSize() > start && out.lastChar() == '=')
        out.shorten(1);
    return true;
}

bool Asn1::getUnsignedB64(StringBuffer &out, bool standardAlphabet, LogBase &) {
    return unsignedB64(out, standardAlphabet, 0);
}

bool Asn1::getUnsignedB64Padded(StringBuffer &out, bool standardAlphabet, uint32_t minLength, LogBase &) {
    return unsignedB64(out, standardAlphabet, minLength);
}

namespace {

// The context-specific child [tag] of a SEQUENCE; null when absent.
Asn1 *taggedChild(Asn1 *seq, uint32_t tag) {
    // A null sequence counts as having no children, which lets parseRsaSsaPssParams pass null for
    // absent parameters.
    const int n = seq ? seq->numSubItems() : 0;
    for (int i = 0; i < n; ++i) {
        Asn1 *child = seq->getSubItem(i);
        // The class is compared as well as the number, since a universal BOOLEAN or INTEGER has
        // tag 1 or 2 too. The first match wins, and the child is returned without a new reference.
        if (child && child->getTagClass() == kAsnContext && child->getTag() == tag) return child;
    }
    return nullptr;
}

// Follows child indexes downwards. Once a step finds nothing the result stays null, so callers
// need only one test at the end.
Asn1 *childPath(Asn1 *node, std::initializer_list<int> path) {
    for (int index : path)
        node = node ? node->getSubItem(index) : nullptr;
    return node;
}

// The hash id of an AlgorithmIdentifier's OID; SHA-1 when the OID is unknown.
int hashIdOf(Asn1 *oidNode, const char *dataName, LogBase &log) {
    StringBuffer oid;
    // 0 is kept for an OID that is missing or unreadable, and the caller turns it into a failure.
    if (!oidNode || !oidNode->getOidText(oid)) return 0;
    log.logDataSb(dataName, oid);
    const int id = hashAlgIdFromOid(oid);
    return id ? id : kHashSha1;
}

} // namespace

// The nodes used here are borrowed from the tree of algorithmIdentifier, so nothing is released.
// The outputs are meaningful only when the result is true, as a later field can fail after earlier
// ones were set.
bool parseRsaSsaPssParams(Asn1 *algorithmIdentifier, int &hashId, int &mgfHashId, int &saltLength, LogBase &log) {
    LogContextExitor ctx(log, "parseRsaSsaPssParams");
    hashId = mgfHashId = saltLength = 0;
    StringBuffer oid;
    Asn1 *oidNode = algorithmIdentifier ? algorithmIdentifier->getSubItem(0) : nullptr;
    if (!oidNode || !oidNode->getOidText(oid) || !oid.equals("1.2.840.113549.1.1.10")) {
        log.logError("Expected OID of 1.2.840.113549.1.1.10");
        log.logDataSb("oid", oid);
        return false;
    }
    // RFC 4055 section 3.1: every field has a default, so the parameters may be empty or absent.
    Asn1 *params = algorithmIdentifier->getSubItem(1);
    // Parameters of another type, such as NULL, are treated like absent ones and leave the
    // defaults in force.
    if (params && !params->isSequence()) params = nullptr;
    hashId = kHashSha1;
    mgfHashId = kHashSha1;
    saltLength = 20;
    if (Asn1 *hash = taggedChild(params, 0)) {
        // The tag [0] wraps an AlgorithmIdentifier, so its first child is the SEQUENCE and that
        // one's first child is the OID.
        hashId = hashIdOf(childPath(hash, {0, 0}), "rsaSsaPssHashAlgOid", log);
        if (!hashId) return false;
    }
    if (Asn1 *mgf = taggedChild(params, 1)) {
        // One level deeper than the hash: inside [1] is the mask generation AlgorithmIdentifier,
        // its second child is the hash AlgorithmIdentifier, and the OID comes first in that.
        mgfHashId = hashIdOf(childPath(mgf, {0, 1, 0}), "rsaSsaPssMaskGenAlgOid", log);
        if (!mgfHashId) return false;
    }
    if (Asn1 *salt = taggedChild(params, 2)) {
        Asn1 *value = salt->getSubItem(0);
        // The sign test also catches 32-bit values with the top bit set, which asInt hands back as
        // negative numbers.
        if (!value || !value->asInt(saltLength) || saltLength < 0) {
            log.logError("Invalid RSASSA-PSS salt length.");
            return false;
        }
        log.logDataLong("saltLen", saltLength);
    }
    return true;
}

} // namespace sarvik
