/*
 * Builds pieces of CMS messages as Asn1 trees. A set of attributes is encoded once, so that the
 * octets to sign and the field put into the message come from the same bytes. A certificate's
 * issuer and serial number are joined in one SEQUENCE, and long content is cut into pieces under
 * one constructed node.
 */
#include "sdk/pki/cms/cmsbuild.h"

#include <new>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/x509/cmsnodes.h"
#include "sdk/pubkey/asn1.h"

namespace sarvik {

namespace {

// Pieces of the constructed form; receivers that stream the content expect this size.
const uint32_t kCmsOctetsPiece = 1000;

} // namespace

Asn1 *cmsAttribute(const char *oid, Asn1 *value) {
    return cmsSequence({cmsOid(oid), cmsNode(Asn1::newSet(), {value})});
}

Asn1 *cmsAttributesField(Asn1 &set, uint32_t tag, DataBuffer &der, LogBase &log) {
    der.clear();
    DataBuffer field;
    // Only the copy in field is retagged: der keeps the SET's own first octet 0x31, while field
    // begins with 0xA0 for tag 0 and 0xA1 for tag 1.
    if (!set.encodeDerSetOf(der, log) || !field.appendDb(der)) return nullptr;
    // The context tag in place of the SET's identifier octet: both constructed, both one octet.
    field.getData()[0] = uint8_t(0xA0 | tag);
    return decodeToAsnShallow(field.getData(), field.getSize(), log);
}

Asn1 *octetStringTaking(DataBuffer &bytes) {
    auto *content = new (std::nothrow) DataBuffer();
    if (!content) return nullptr;
    content->takeFrom(bytes);
    Asn1 *node = Asn1::newContextPrimitive(4, content);
    // The node was made with tag number 4 in the context-specific class; the universal class turns
    // it into an OCTET STRING.
    if (node) node->setTagClass(kAsnUniversal);
    return node;
}

Asn1 *serialNumberAsn(Certificate &cert, LogBase &log) {
    XString hex;
    DataBuffer bytes;
    if (!cert.getSerialNumber(hex, log) || hex.isEmpty() ||
        !hexDecodeToDb(hex.getUtf8(), uint32_t(hex.getSizeUtf8()), bytes))
        return nullptr;
    return Asn1::newIntegerBytes(bytes.getData(), bytes.getSize());
}

Asn1 *issuerAndSerialAsn(Certificate &cert, LogBase &log) {
    XString serial;
    (void)cert.getSerialNumber(serial, log);
    log.logDataX("issuerSerialNum", serial);
    Asn1 *node = nullptr;
    // Without a serial number node stays null, so the general error line below follows this
    // specific one.
    if (serial.isEmpty())
        log.logError("Failed to get certificate's serial number");
    else
        node = cmsSequence({cert.getIssuerNameAsn(log), serialNumberAsn(cert, log)});
    if (!node) log.logError("Failed to create IssuerAndSerial ASN.1");
    return node;
}

Asn1 *constructedOctetsContent(const uint8_t *bytes, uint32_t n) {
    RcRef<Asn1> octets(Asn1::newConstructedOctets());
    if (!octets) return nullptr;
    // For n = 2500 the pieces are 1000, 1000 and 500 bytes; for n = 0 the constructed node has no
    // pieces.
    for (uint32_t at = 0; at < n; at += kCmsOctetsPiece) {
        const uint32_t take = n - at < kCmsOctetsPiece ? n - at : kCmsOctetsPiece;
        if (!octets->appendSubItem(Asn1::newOctetString(bytes + at, take))) return nullptr;
    }
    return cmsNode(Asn1::newContextConstructed(0), {octets.release()});
}

} // namespace sarvik
