// Loading a CMS message (RFC 5652 ContentInfo) from DER: the XML form, the dispatch over the content
// kinds, the certificates and per-signer attribute DER of a SignedData, the accessors, and the
// password-encrypted content (RFC 5652 section 8 with PKCS#12 PBE, RFC 7292, or PBES2, RFC 8018).
#include <cstring>
#include <new>
#include <vector>

#include "platform/os/clock.h"
#include "sdk/core/bytereader.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/doc/clsxml.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pki/cms/cmsbuild.h"
#include "sdk/pki/cms/cmsids.h"
#include "sdk/pki/cms/cmslimits.h"
#include "sdk/pki/cms/cmsshape.h"
#include "sdk/pki/cms/pkcs7.h"
#include "sdk/pki/x509/cmsnodes.h"
#include "sdk/pki/x509/cmsxml.h"
#include "sdk/pki/x509/derreader.h"
#include "sdk/pki/x509/pkioids.h"
#include "sdk/pki/x509/x509.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/asnheader.h"
#include "sdk/pubkey/asnxml.h"
#include "sdk/pubkey/pbe.h"
#include "sdk/pubkey/pkcs8.h"

namespace sarvik {

namespace {

const char kLoadOidPrefix[] = "1.2.840.113549.1.7.";
const char kLoadOidAuthEnvelopedData[] = "1.2.840.113549.1.9.16.1.23";
// Stands for an absent password on its way through the password layers.
const char kNoPassword[] = "..L.Z.R.T..";

// XML texts of at least this size have their crls field cut out before they are parsed.
const uint32_t kCrlCutThreshold = 1048576;
const char kCrlCutStart[] = "</bits></sequence></contextSpecific><contextSpecific tag=\"1\" constructed=\"1\">"
                            "<sequence><sequence><int>01</int>";
const char kCrlCutEnd[] = "</contextSpecific><set><sequence><int>01</int><sequence><sequence><set>";

// Everything between the end of the certificates field and the signerInfos set goes.
void cutCrls(StringBuffer &xml) {
    const char *text = xml.getString();
    const char *start = std::strstr(text, kCrlCutStart);
    const char *end = start ? std::strstr(start, kCrlCutEnd) : nullptr;
    if (!end) return;
    const uint32_t keepTo = uint32_t(start - text) + 36;
    const uint32_t resumeAt = uint32_t(end - text) + 18;
    xml.removeChunk(keepTo, resumeAt - keepTo);
}

// A content structure of version 0 without its ContentInfo is wrapped as the expected kind.
bool wrapBareContent(StringBuffer &xml, int expectedType) {
    if (!xml.beginsWith("<sequence><int>00<")) return true;
    const char digit = (expectedType >= 2 && expectedType <= 6) ? char('0' + expectedType) : '1';
    StringBuffer head("<sequence><oid>");
    return head.append(kLoadOidPrefix) && head.appendChar(digit) &&
           head.append("</oid><contextSpecific tag=\"0\" constructed=\"1\">") && xml.prepend(head.getString()) &&
           xml.append("</contextSpecific></sequence>");
}

const char *const kLoadFailures[] = {
    nullptr,
    "Failed to load PKCS7_DATA XML",
    "Failed to load PKCS7_SIGNED_DATA XML",
    "Failed to load PKCS7_ENVELOPED_DATA XML",
    "Failed to load PKCS7_SE_DATA XML",
    "Failed to load PKCS7_DIGESTED_DATA XML",
    "Failed to load PKCS7_ENCRYPTED_DATA XML",
};

bool certsFailure(int code, LogBase &log) {
    log.logDataLong("extractCertsFromSignedDataAsnError", code);
    return false;
}

// One value of a BER encoding, found in place without decoding it: its header, its content (for an
// indefinite length, what comes before its end-of-contents marker) and its whole encoding.
struct BerSpan {
    AsnHeader header;
    ByteReader content, whole;
};

// Reads the next value and moves past it; false when it is malformed or nests deeper than the
// decoders allow. An end-of-contents marker reads as a value with header.endOfContents set.
bool readBerSpan(ByteReader &in, BerSpan &out, int depth, LogBase &log) {
    if (depth > kAsnMaxDepth) return false;
    const uint8_t *start = in.data();
    if (!parseAsnHeader(in, out.header, AsnHeaderWording::Tree, log)) return false;
    if (out.header.endOfContents) {
        out.content = ByteReader();
    } else if (!out.header.indefinite) {
        if (!in.getBytes(out.header.length, out.content)) return false;
    } else {
        if (!out.header.constructed) return false;
        const uint8_t *contentStart = in.data();
        for (BerSpan child;;) {
            const uint8_t *at = in.data();
            if (!readBerSpan(in, child, depth + 1, log)) return false;
            if (child.header.endOfContents) {
                out.content = ByteReader(contentStart, size_t(at - contentStart));
                break;
            }
        }
    }
    out.whole = ByteReader(start, size_t(in.data() - start));
    return true;
}

// The values of a constructed value's content, in order, as the tree decoder lists its children
// (up to an end-of-contents marker or a last lone byte); false when one is malformed.
bool berChildren(const BerSpan &parent, std::vector<BerSpan> &out, int depth, LogBase &log) {
    out.clear();
    if (!parent.header.constructed) return true;
    ByteReader in = parent.content;
    while (in.remaining() >= 2) {
        BerSpan child;
        if (!readBerSpan(in, child, depth + 1, log)) return false;
        if (child.header.endOfContents) break;
        out.push_back(child);
    }
    return true;
}

// The index-th child of a value; false when there is none.
bool berChild(const BerSpan &parent, size_t index, BerSpan &out, int depth, LogBase &log) {
    std::vector<BerSpan> children;
    if (!berChildren(parent, children, depth, log) || index >= children.size()) return false;
    out = children[index];
    return true;
}

// A carried certificate: its DER (replaced) and, when that loads, the certificate read from it once
// (x509 left empty otherwise). Its encoding is taken as it came, the bytes its issuer signed; only
// one that does not load so (a BER encoding) is decoded whole and written as DER. False when no DER
// can be written.
bool loadEmbeddedCert(const BerSpan &cert, DataBuffer &der, RcRef<SarvikX509> &x509, LogBase &log) {
    der.clear();
    x509.reset(SarvikX509::createNewObject());
    LogNull quiet(log);
    if (!cert.header.indefinite && der.append(cert.whole.data(), cert.whole.remaining()) && x509 &&
        x509->loadX509Der(der, quiet))
        return true;
    der.clear();
    RcRef<Asn1> whole(DecodeToAsn(cert.whole.data(), uint32_t(cert.whole.remaining()), nullptr, log));
    if (!whole || !whole->encodeDer(der, false, log)) return false;
    if (x509 && !x509->loadX509Der(der, log)) x509.reset();
    return true;
}

// Appends a string value's content, the pieces of a constructed one joined in order.
bool appendStringContent(const BerSpan &value, DataBuffer &out, int depth, LogBase &log) {
    if (!value.header.constructed) return out.append(value.content.data(), value.content.remaining());
    std::vector<BerSpan> pieces;
    if (depth > kAsnMaxDepth || !berChildren(value, pieces, depth, log)) return false;
    for (const BerSpan &piece : pieces)
        if (!appendStringContent(piece, out, depth + 1, log)) return false;
    return true;
}

// Appends the DER of a BER value (X.690 section 10.1): each length definite and in its fewest
// octets, a string cut into pieces made one primitive string. The identifier octets stay as they came.
bool appendAsDer(const BerSpan &value, DataBuffer &out, int depth, LogBase &log) {
    ByteReader identifier = value.whole;
    uint8_t first = 0, next = 0;
    if (depth > kAsnMaxDepth || !identifier.getU8(first)) return false;
    size_t more = 0; // identifier octets after the first, for a tag number of 31 or more
    if ((first & 0x1f) == 0x1f) {
        do {
            if (!identifier.getU8(next)) return false;
            ++more;
        } while (next & 0x80);
    }
    const bool joined =
        value.header.constructed && value.header.tagClass == kAsnUniversal && shapeJoinsPieces(value.header.tag);
    DataBuffer content;
    if (joined) {
        if (!appendStringContent(value, content, depth, log)) return false;
    } else if (!value.header.constructed) {
        if (!content.append(value.content.data(), value.content.remaining())) return false;
    } else {
        std::vector<BerSpan> children;
        if (!berChildren(value, children, depth, log)) return false;
        for (const BerSpan &child : children)
            if (!appendAsDer(child, content, depth + 1, log)) return false;
    }
    return out.appendByte(joined ? uint8_t(first & ~0x20) : first) && out.append(value.whole.data() + 1, more) &&
           Asn1::writeLength(content.getSize(), false, out) && out.appendDb(content);
}

// Each signer named by issuer and serial number keeps its issuer Name, in DER, and its serial
// number's content octets, which its certificate must match (RFC 5652 section 5.3). False when the
// SignerInfos walked are not the signers loaded.
bool recordSignerIssuers(const BerSpan &signerInfos, Pkcs7_SignedData &sd, LogBase &log) {
    std::vector<BerSpan> signers;
    if (!berChildren(signerInfos, signers, 4, log) || int(signers.size()) != sd.numSignerInfos()) return false;
    for (size_t i = 0; i < signers.size(); ++i) {
        BerSpan sid, issuer, serial;
        if (!berChild(signers[i], 1, sid, 5, log)) return false;
        if (sid.header.tagClass != kAsnUniversal) continue; // [0] subjectKeyIdentifier
        SignerInfo *signer = sd.getSignerInfo(int(i));
        if (!berChild(sid, 0, issuer, 6, log) || !berChild(sid, 1, serial, 6, log) ||
            !appendAsDer(issuer, signer->m_issuerDer, 7, log) ||
            !signer->m_serialBytes.append(serial.content.data(), serial.content.remaining()))
            return false;
    }
    return true;
}

// The issuer, serial number (also under "pkcs7.verify.certs[index]" of the last-JSON-data object)
// and, when verbose, the subject of a carried certificate.
void logEmbeddedCert(SarvikX509 &x509, int index, LogBase &log) {
    LogNull quiet(log);
    XString issuerCn, serial, subjectDn;
    (void)x509.getIssuerCN(issuerCn, quiet);
    (void)x509.getSerialNumberHex(serial);
    log.logDataX("IssuerCN", issuerCn);
    log.logDataX("SerialNum", serial);
    log.setLastJsonIndex(index);
    log.updateLastJsonString("pkcs7.verify.certs[i].issuerCN", issuerCn.getUtf8());
    log.updateLastJsonString("pkcs7.verify.certs[i].serial", serial.getUtf8());
    if (log.isVerbose() && x509.dn_getDN(true, true, subjectDn, quiet)) log.logDataX("SubjectDN", subjectDn);
}

} // namespace

// ---- Pkcs7 ----

Pkcs7::Pkcs7()
    : m_data(nullptr), m_digestedData(nullptr), m_encryptedData(nullptr), m_envelopedData(nullptr),
      m_signedAndEnvelopedData(nullptr), m_signedData(nullptr), m_type(kPkcs7None) {
    m_authAttrsDer.setOwnsObjects(true);
    m_unauthAttrsDer.setOwnsObjects(true);
}

Pkcs7::~Pkcs7() {
    clear();
}

void Pkcs7::clear() {
    m_type = kPkcs7None;
    delete m_data;
    m_data = nullptr;
    delete m_digestedData;
    m_digestedData = nullptr;
    delete m_encryptedData;
    m_encryptedData = nullptr;
    delete m_envelopedData;
    m_envelopedData = nullptr;
    delete m_signedAndEnvelopedData;
    m_signedAndEnvelopedData = nullptr;
    delete m_signedData;
    m_signedData = nullptr;
    m_authAttrsDer.removeAllObjects();
    m_unauthAttrsDer.removeAllObjects();
}

bool Pkcs7::loadPkcs7Der(const DataBuffer &der, const char *password, int expectedType, bool &useMsCryptoApi,
                         SystemCerts *certs, LogBase &log) {
    LogContextExitor ctx(log, "loadPkcs7Der");
    useMsCryptoApi = false;
    clear();
    // A message over a count or the element bound is refused before any tree is built from it, and
    // so is a SignedData of a wrong shape: the readers below pass over what they do not look for.
    if (!cmsWithinBounds(der, expectedType, log) || !cmsSignedDataShapeOk(der, expectedType, log)) return false;
    ExtPtrArray extOctets;
    extOctets.setOwnsObjects(true);
    StringBuffer xml;

    uint32_t start = platform::getTickCount();
    if (!der_to_xml(der, false, true, xml, &extOctets, log)) return fail("Failed to decode DER.", log);
    if (log.isVerbose()) log.logElapsedMs("DerParseTimeMs", start);
    if (xml.getSize() >= kCrlCutThreshold) cutCrls(xml);
    if (xml.isEmpty()) return fail("Failed to decode DER..", log);
    if (!wrapBareContent(xml, expectedType)) return false;

    start = platform::getTickCount();
    bool ok = loadPkcs7Xml_inner(xml, &extOctets, true, password, false, useMsCryptoApi, log);
    if (!ok) {
        log.logDataSb("xml", xml);
        log.logError("Failed to load PKCS7 XML");
    }
    if (log.isVerbose()) log.logElapsedMs("Pkcs7XmlLoadTimeMs", start);
    extOctets.removeAllObjects();

    if (ok && m_type == kPkcs7SignedData) {
        start = platform::getTickCount();
        ok = extractCertsFromSignedData(der, certs, log);
        if (!ok) log.logError("Failed to extract certs from signed data.");
        // The verifier takes each signer's attributes at the signer's index.
        if (ok && m_authAttrsDer.getSize() != m_signedData->numSignerInfos()) {
            log.logError("The signers' attributes do not match the signers.");
            clear();
            ok = false;
        }
        if (log.isVerbose()) log.logElapsedMs("extractCertsTimeMs", start);
    }
    return ok;
}

bool Pkcs7::loadPkcs7Xml_inner(StringBuffer &xmlText, ExtPtrArray *extOctets, bool clearText, const char *password,
                               bool pkcs12Truncate, bool &useMsCryptoApi, LogBase &log) {
    LogContextExitor ctx(log, "loadPkcs7Xml_inner");
    useMsCryptoApi = false;
    clear();
    ClsXml *xml = ClsXml::createNewObject();
    if (!xml) return false;
    RcRef<ClsXml> owner(xml);
    if (!xml->loadXml(xmlText, true, log)) return fail("Failed to load initial XML.", log);
    if (clearText) xmlText.clear();
    if (!xml->tagEquals("sequence")) return fail("Expected PKCS7 to begin with a sequence tag..", log);
    if (xml->get_NumChildren() < 1) return fail("XML has no first child.", log);
    StringBuffer firstTag(xml->getChildTagByIndex(0));
    if (!firstTag.equals("oid")) return fail("Expected oid tag for 1st child in PKCS7", log);

    StringBuffer oid(xml->getChildContentRawByIndex(0));
    oid.trimWhitespace();
    uint32_t type = kPkcs7None;
    for (uint32_t t = kPkcs7Data; t <= kPkcs7EncryptedData && type == kPkcs7None; ++t) {
        StringBuffer candidate(kLoadOidPrefix);
        if (!candidate.appendUint(t)) return false;
        if (oid.equalsSb(candidate)) type = t;
    }
    if (type == kPkcs7None) {
        log.logDataSb("UnexpectedOid", oid);
        // RFC 5083 AuthEnvelopedData (what AES-GCM encryption produces) is not read.
        if (oid.equals(kLoadOidAuthEnvelopedData)) log.logError("AuthEnvelopedData is not supported.");
        log.logError("Failed.");
        clear();
        return false;
    }
    const bool ok = loadContent(*xml, type, extOctets, password, pkcs12Truncate, useMsCryptoApi, log);
    if (!ok && m_type != kPkcs7None) {
        log.logError(kLoadFailures[type]);
        log.logError("Failed.");
        clear();
    }
    return ok;
}

bool Pkcs7::loadContent(ClsXml &xml, uint32_t type, ExtPtrArray *extOctets, const char *password, bool pkcs12Truncate,
                        bool &useMsCryptoApi, LogBase &log) {
    // An allocation failure leaves m_type set and no content object.
    m_type = type;
    switch (type) {
    case kPkcs7Data:
        m_data = new (std::nothrow) Pkcs7_Data();
        return m_data && m_data->loadXml(xml, extOctets, log);
    case kPkcs7SignedData:
        m_signedData = new (std::nothrow) Pkcs7_SignedData();
        return m_signedData && m_signedData->loadSignedDataXml(xml, extOctets, useMsCryptoApi, log);
    case kPkcs7EnvelopedData:
        m_envelopedData = new (std::nothrow) Pkcs7_EnvelopedData();
        return m_envelopedData && m_envelopedData->loadXml(xml, extOctets, log);
    case kPkcs7SignedAndEnvelopedData:
        m_signedAndEnvelopedData = new (std::nothrow) Pkcs7_SeData();
        return false;
    case kPkcs7DigestedData:
        m_digestedData = new (std::nothrow) Pkcs7_DigestedData();
        return false;
    default: {
        LogContextExitor ctx(log, "loadXml_pkcs7_encrypted_data");
        m_encryptedData = new (std::nothrow) Pkcs7_EncryptedData();
        return m_encryptedData && m_encryptedData->loadXml(xml, extOctets, password, pkcs12Truncate, log);
    }
    }
}

bool Pkcs7::extractCertsFromSignedData(const DataBuffer &der, SystemCerts *certs, LogBase &log) {
    LogContextExitor ctx(log, "extractCertsFromSignedData");
    // The message is walked in place: only what is taken from it is copied or decoded, not the
    // content, however large.
    ByteReader in(der);
    BerSpan root, oid, explicitContent, signedData, certsField;
    if (!readBerSpan(in, root, 1, log)) return certsFailure(1, log);
    if (!berChild(root, 0, oid, 1, log)) return certsFailure(3, log);
    if (oid.header.tag != 6 || oid.header.tagClass != kAsnUniversal) return certsFailure(4, log);
    StringBuffer oidText;
    if (!der::oidText(oid.content, oidText) || !oidText.equals(kOidSignedData)) return certsFailure(5, log);
    if (!berChild(root, 1, explicitContent, 1, log)) return certsFailure(6, log);
    std::vector<BerSpan> fields;
    if (!berChild(explicitContent, 0, signedData, 2, log) || !berChildren(signedData, fields, 3, log))
        return certsFailure(8, log);
    if (fields.size() < 4) return certsFailure(10, log);
    certsField = fields[3];

    // Without its certificates field ([0]) the fourth field is the crls or the signerInfos.
    std::vector<BerSpan> carried;
    const bool hasCerts = certsField.header.tagClass == kAsnContext && certsField.header.tag == 0;
    if (hasCerts && !berChildren(certsField, carried, 4, log)) return certsFailure(10, log);
    log.logDataLong("numCerts", int(carried.size()));
    int count = 0;
    for (const BerSpan &cert : carried) {
        BerSpan first;
        if (cert.header.tagClass != kAsnUniversal || cert.header.tag != 16 || !cert.header.constructed ||
            !berChild(cert, 0, first, 5, log) || first.header.tagClass != kAsnUniversal || first.header.tag != 16)
            continue;
        LogContextExitor certCtx(log, "certificate");
        DataBuffer certDer;
        RcRef<SarvikX509> x509;
        if (!loadEmbeddedCert(cert, certDer, x509, log))
            return fail("Failed to encoded certificate ASN.1 to DER.", log);
        if (x509) {
            logEmbeddedCert(*x509, count, log);
            ++count;
        }
        if (certs && certDer.getSize() > 40) {
            // A received certificate never displaces one the collection already holds; one that does
            // not load is not added.
            CritSecExitor lock(certs);
            RcRef<Certificate> c(x509 ? Certificate::createFromX509(x509.get(), log) : nullptr);
            if (c) (void)certs->repository().addCertificateKeepStored(c.get(), log);
        }
    }
    if (!recordSignerIssuers(fields.back(), *m_signedData, log))
        return fail("The signers' identifiers do not match the signers.", log);
    // The signers are decoded whole: their attribute sets are written anew from their values.
    RcRef<Asn1> signerInfos(
        DecodeToAsn(fields.back().whole.data(), uint32_t(fields.back().whole.remaining()), nullptr, log));
    if (!signerInfos) return certsFailure(1, log);
    if (!extractCmsAttributes(signerInfos.get(), log)) return fail("Failed to extract authenticated attributes.", log);
    return true;
}

bool Pkcs7::appendAttrsDer(ExtPtrArray &list, Asn1 *attrs, LogBase &log) {
    DataBuffer *der = DataBuffer::createNewObject();
    if (!der) return false;
    if (attrs) {
        attrs->setTagClass(kAsnUniversal);
        attrs->setTag(17);
        if (!attrs->encodeDer(*der, true, log)) {
            delete der;
            return false;
        }
    }
    if (list.appendObject(der)) return true;
    delete der;
    return false;
}

bool Pkcs7::addEmptyAuthAttrs() {
    DataBuffer *der = DataBuffer::createNewObject();
    if (der && m_authAttrsDer.appendObject(der)) return true;
    delete der;
    return false;
}

bool Pkcs7::addEmptyUnauthAttrs() {
    DataBuffer *der = DataBuffer::createNewObject();
    if (der && m_unauthAttrsDer.appendObject(der)) return true;
    delete der;
    return false;
}

bool Pkcs7::extractCmsAttributes(Asn1 *signerInfos, LogBase &log) {
    LogContextExitor ctx(log, "extractCmsAttributes");
    if (!signerInfos || signerInfos->numSubItems() == 0) return true;
    // An [n] of attributes that is there and holds something, else null.
    auto attrsAt = [](Asn1 *signer, int index) -> Asn1 * {
        Asn1 *node = signer->getSubItem(index);
        return node && node->numSubItems() > 0 && node->getTagClass() == kAsnContext ? node : nullptr;
    };
    const int count = signerInfos->numSubItems();
    for (int i = 0; i < count; ++i) {
        Asn1 *signer = signerInfos->getSubItem(i);
        Asn1 *signedAttrs = signer && signer->numSubItems() >= 5 ? attrsAt(signer, 3) : nullptr;
        if (!signedAttrs) {
            if (!addEmptyAuthAttrs() || !addEmptyUnauthAttrs()) return false;
            continue;
        }
        if (!appendAttrsDer(m_authAttrsDer, signedAttrs, log) ||
            !appendAttrsDer(m_unauthAttrsDer, attrsAt(signer, 6), log))
            return false;
    }
    return true;
}

int Pkcs7::numSignerCerts() const {
    return m_signedData ? m_signedData->m_signerCerts.getSize() : 0;
}

SarvikX509 *Pkcs7::getSignerCert(int index) const {
    if (!m_signedData) return nullptr;
    auto *holder = static_cast<SarvikX509Holder *>(m_signedData->m_signerCerts.elementAt(index));
    return holder ? holder->getX509() : nullptr;
}

bool Pkcs7::getSignerSigningTime(int index, StringBuffer &out) const {
    out.clear();
    if (!m_signedData) return false;
    StringBuffer *time = m_signedData->m_signingTimes.sbAt(index);
    return time && out.appendSb(*time);
}

// ---- Pkcs7_EncryptedData ----

Pkcs7_EncryptedData::~Pkcs7_EncryptedData() {
    m_decrypted.secureClear();
}

bool Pkcs7_EncryptedData::loadXml(ClsXml &xml, ExtPtrArray *extOctets, const char *password, bool pkcs12Truncate,
                                  LogBase &log) {
    LogContextExitor ctx(log, "Pkcs7_EncryptedData");
    log.logInfo("Pkcs7_EncryptedData::loadXml ...");
    if (!xml.tagEquals("sequence")) return fail("PKCS7 EncryptedData root tag must be a sequence.", log);
    StringBuffer firstTag(xml.getChildTagByIndex(0)), oid(xml.getChildContentRawByIndex(0));
    if (firstTag.equals("oid") && oid.equals("1.2.840.113549.1.7.6"))
        return pkcs7_passwordDecrypt(xml, extOctets, password, pkcs12Truncate, log);
    return fail("Not a PKCS7 EncryptedData ContentInfo.", log);
}

bool Pkcs7_EncryptedData::pkcs7_passwordDecrypt(ClsXml &xml, ExtPtrArray *extOctets, const char *password,
                                                bool pkcs12Truncate, LogBase &log) {
    LogContextExitor ctx(log, "pkcs7_passwordDecrypt");
    m_decrypted.secureClear();
    m_decrypted.setSecure(true);
    ClsXml *algNode = xml.GetSelf();
    RcRef<ClsXml> algOwner(algNode);
    XString ignored;
    LogNull quiet;
    if (!algNode || !algNode->sarvikPath("contextSpecific|sequence|sequence|sequence|$", ignored, quiet))
        return fail("Failed to navigate to AlgorithmIdentifier in PKCS7 EncryptedData.", log);
    AlgorithmIdentifier alg;
    if (!alg.loadXml(*algNode, log)) return false;
    DataBuffer encrypted;
    if (!loadEncryptedContent(xml, extOctets, encrypted, log)) return false;
    log.logDataLong("numEncryptedBytes", int32_t(encrypted.getSize()));
    if (alg.m_oid.equals(kOidPbes2)) return decryptPbes2(*algNode, encrypted, password, pkcs12Truncate, log);
    log.logDataSb("alg_oid", alg.m_oid);

    // RFC 7292 appendix C, all with SHA-1.
    struct Pbe {
        const char *oid;
        int cipherId;
        int keyBits;
        const char *failure;
    };
    static const Pbe kPbes[] = {
        {"1.2.840.113549.1.12.1.6", 8, 40, "PKCS12 decryption failed (SHA1 and 40-bit RC2)"},
        {"1.2.840.113549.1.12.1.1", 9, 128, "PKCS12 decryption failed (SHA1 and 128-bit RC4)"},
        {"1.2.840.113549.1.12.1.2", 9, 40, "PKCS12 decryption failed (SHA1 and 40-bit RC4)"},
        {"1.2.840.113549.1.12.1.3", 7, 192, "PKCS12 decryption failed (SHA1 and 3 key triple DES)"},
        {"1.2.840.113549.1.12.1.4", 7, 128, "PKCS12 decryption failed (SHA1 and 2 key triple DES)"},
        {"1.2.840.113549.1.12.1.5", 8, 128, "PKCS12 decryption failed (SHA1 and 128-bit RC2)"},
    };
    for (const Pbe &pbe : kPbes) {
        if (!alg.m_oid.equals(pbe.oid)) continue;
        if (decryptPkcs12(password, pkcs12Truncate, "sha1", pbe.cipherId, pbe.keyBits, alg.m_salt, alg.m_iterations,
                          encrypted, m_decrypted, log))
            return true;
        return fail(pbe.failure, log);
    }
    log.logError("Cannot password decrypt using this algorithm");
    log.logDataSb("oid", alg.m_oid);
    return false;
}

bool Pkcs7_EncryptedData::loadEncryptedContent(ClsXml &xml, ExtPtrArray *extOctets, DataBuffer &out, LogBase &log) {
    // [0] IMPLICIT OCTET STRING, primitive or constructed; contents past 256 bytes are external octets.
    RcRef<ClsXml> content(xml.GetSelf());
    XString ignored;
    LogNull quiet;
    if (content && content->sarvikPath("contextSpecific|sequence|sequence|contextSpecific|octets|$", ignored, quiet)) {
        (void)content->GetParent2();
        const int parts = content->get_NumChildren();
        for (int i = 0; i < parts; ++i) {
            RcRef<ClsXml> part(content->childAt(i));
            if (part && !loadOctetsContent(*part.get(), extOctets, false, out, log)) return false;
        }
        return true;
    }
    RcRef<ClsXml> primitive(xml.GetSelf());
    if (primitive && primitive->sarvikPath("contextSpecific|sequence|sequence|contextSpecific|$", ignored, quiet))
        return loadOctetsContent(*primitive.get(), extOctets, false, out, log);
    return fail("Failed to get encrypted data from PKCS7 EncryptedData", log);
}

bool Pkcs7_EncryptedData::decryptPbes2(ClsXml &algNode, const DataBuffer &encrypted, const char *password,
                                       bool pkcs12Truncate, LogBase &log) {
    LogContextExitor ctx(log, "Pkcs5_Pbes2");
    // The data OID, the AlgorithmIdentifier and the ciphertext as an OCTET STRING: the form of
    // encrypted content that pkcs8_decrypt reads.
    RcRef<Asn1> info(cmsSequence({Asn1::newOid(kOidData), Asn1::fromXml(algNode, log),
                                  Asn1::newOctetString(encrypted.getData(), encrypted.getSize())}));
    if (!info) return false;
    XString secret;
    secret.setSecure(true);
    (void)secret.setFromUtf8(password ? password : kNoPassword);
    int failPoint = 0;
    const bool ok = pkcs8_decryptSimple(info.get(), secret, pkcs12Truncate, m_decrypted, nullptr, failPoint, log);
    if (!ok) log.logDataLong("exitPoint", failPoint);
    log.logDataBool("pkcs8_decrypt_success", ok);
    return ok;
}

} // namespace sarvik
