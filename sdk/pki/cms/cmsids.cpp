/*
 * Turns the XML form of a CMS message's signer and recipient records into text and byte fields. A
 * SignerInfo is read in the order of its parts, and the form of its signer identifier decides
 * where the later algorithm paths point. A RecipientInfo is read by position and hands an issuer
 * and serial number to IssuerAndSerialNumber. Octet values go through loadOctetsContent with the
 * caller's list of external octets. Missing required parts end the load with false, while several
 * optional ones only leave their field empty, so callers have to look at the fields as well as the
 * result.
 */
#include "sdk/pki/cms/cmsids.h"

#include <new>

#include "sdk/codecs/base64.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/numutil.h"
#include "sdk/doc/clsxml.h"
#include "sdk/pki/cms/pkcs7.h"
#include "sdk/pki/x509/cmsxml.h"
#include "sdk/pki/x509/pkioids.h"
#include "sdk/pki/x509/x509text.h"
#include "sdk/pubkey/asnxml.h"

namespace sarvik {

namespace {

// The DN text without keywords of the Name at the node.
bool cmsNameDnText(ClsXml &name, XString &out, LogBase &log) {
    // The Name is encoded back to DER because the text is made from DER. The encoding step writes
    // to the quiet log, and only the text step reports to the caller's.
    DataBuffer der;
    LogNull quiet(log);
    return xml_to_der(name, der, quiet) && nameDerToDnText(der.getData(), der.getSize(), false, 0, out, log);
}

// A key identifier ([0] of a signer or recipient identifier) as one line of Base64, whatever the
// line breaks of the XML form.
bool cmsKeyIdText(ClsXml &node, ExtPtrArray *extOctets, StringBuffer &out, LogBase &log) {
    out.clear();
    DataBuffer keyId;
    return loadOctetsContent(node, extOctets, false, keyId, log) && encodeBase64(keyId.getData(), keyId.getSize(), out);
}

// The UTF-16 big-endian octets of a BMPString appended as text.
bool cmsAppendBmpString(const DataBuffer &be, XString &out) {
    // Two octets make one unit, the high one first: 00 41 gives 0x0041, the letter A. The division
    // leaves out an odd last octet.
    const uint32_t units = be.getSize() / 2;
    for (uint32_t i = 0; i < units; ++i) {
        const char16_t unit = char16_t((be.byteAt(2 * i) << 8) | be.byteAt(2 * i + 1));
        if (!out.appendUtf16N(&unit, 1)) return false;
    }
    return true;
}

bool cmsChildIsTag(ClsXml &xml, int index, const char *tag) {
    StringBuffer t(xml.getChildTagByIndex(index));
    return t.equals(tag);
}

} // namespace

// ---- SignerInfo ----

SignerInfo::SignerInfo() : m_pssSaltLen(20) {}

SignerInfo::~SignerInfo() = default;

SignerInfo *SignerInfo::createNewObject() {
    return new (std::nothrow) SignerInfo();
}

bool SignerInfo::signerInfoLoadXml(ClsXml &xml, ExtPtrArray *extOctets, LogBase &log) {
    LogContextExitor ctx(log, "signerInfoLoadXml");
    const bool verbose = log.isVerbose();
    if (xml.get_NumChildren() < 2) return fail("Failed to get SignerIdentifier in SignerInfo", log);
    // A key identifier is a context-specific child, an issuer and serial number a sequence. The
    // choice shifts the index of each sequence after it, so it is also passed on to
    // loadSignatureAlgorithm.
    const bool byKeyId = cmsChildIsTag(xml, 1, "contextSpecific");
    if (!loadSignerIdentifier(xml, extOctets, log)) return false;

    // Named by key identifier, the signer's first sequence is the digest algorithm. Otherwise the
    // first sequence is the issuer and serial number, and the digest algorithm is sequence[1].
    if (!cmsPathText(xml, byKeyId ? "sequence|oid|*" : "sequence[1]|oid|*", m_digestAlgOid))
        return fail("Failed to get digest algorithm identifier in SignerInfo", log);
    if (verbose) log.logDataX("digestAlgorithmOid", m_digestAlgOid);

    if (!loadSignedAttributes(xml, extOctets, log)) return false;
    if (!loadSignatureAlgorithm(xml, byKeyId, log)) return false;

    // The path is walked on the object from GetSelf, and loadOctetsContent then reads the node
    // where it ended. The signature is the octets element directly under the SignerInfo, so the
    // digest inside the signed attributes is not matched.
    RcRef<ClsXml> sig(xml.GetSelf());
    m_encryptedDigest.clear();
    XString ignored;
    LogNull quiet;
    if (!sig || !sig->sarvikPath("octets|$", ignored, quiet) ||
        !loadOctetsContent(*sig.get(), extOctets, false, m_encryptedDigest, log))
        return fail("Failed to get encrypted digest bytes in SignerInfo", log);
    return true;
}

// Fills either m_subjectKeyIdentifier or the serial number and issuer, never both, since the key
// identifier branch returns before the others are read. Later lookups tell the two cases apart by
// whether the key identifier is empty.
bool SignerInfo::loadSignerIdentifier(ClsXml &xml, ExtPtrArray *extOctets, LogBase &log) {
    if (cmsChildIsTag(xml, 1, "contextSpecific")) {
        RcRef<ClsXml> sid(xml.childAt(1));
        StringBuffer keyId;
        if (!sid || !cmsKeyIdText(*sid.get(), extOctets, keyId, log)) return false;
        return m_subjectKeyIdentifier.setFromSbUtf8(keyId);
    }
    if (!cmsPathText(xml, "sequence|int|*", m_serialNumber))
        return fail("Failed to get signing certificate's serial number from SignerInfo.", log);
    if (log.isVerbose()) log.logDataX("serialNumber2", m_serialNumber);
    return loadIssuerCN(xml, log);
}

bool SignerInfo::loadIssuerCN(ClsXml &xml, LogBase &log) {
    static const char *const kCnPaths[] = {
        "sequence|sequence|/C/oid,2.5.4.3|..|printable|*",
        "sequence|sequence|/C/oid,2.5.4.3|..|utf8|*",
        "sequence|sequence|/C/oid,2.5.4.3|..|ia5|*",
        "sequence|sequence|/C/oid,2.5.4.3|..|t61|*",
    };
    bool found = false;
    for (const char *path : kCnPaths)
        if (!found) found = cmsPathText(xml, path, m_issuerCN);
    if (!found) {
        StringBuffer bmp;
        // A value held in a universal element has Base64 text, which is decoded to octets and then
        // read as UTF-16 big-endian.
        if (cmsPathText(xml, "sequence|sequence|/C/oid,2.5.4.3|..|universal|*", bmp)) {
            DataBuffer be;
            if (!appendBase64Decoded(bmp.getString(), bmp.getSize(), be) || !cmsAppendBmpString(be, m_issuerCN))
                return false;
            log.logDataX("bmpStr2", m_issuerCN);
            found = true;
        }
    }
    // An issuer without a CN is legal, so this is a warning and the whole DN is read in its place.
    // The load fails here only when the identifier itself is missing.
    if (!found) {
        log.logError("Warning: The IssuerCN is not present in the SignerInfo.");
        if (!loadIssuerDN(xml, log)) return false;
    }
    if (log.isVerbose()) log.logDataX("issuerCN", m_issuerCN);
    return true;
}

// Child 1 is the signer identifier and its child 0 the issuer Name. A Name that cannot be
// converted does not fail the call, so a caller that needs the DN must check m_issuerDN.
bool SignerInfo::loadIssuerDN(ClsXml &xml, LogBase &log) {
    RcRef<ClsXml> sid(xml.childAt(1));
    if (!sid) return false;
    m_issuerDN.clear();
    RcRef<ClsXml> name(sid->childAt(0));
    if (name) (void)cmsNameDnText(*name.get(), m_issuerDN, log);
    log.logDataX("issuerDN", m_issuerDN);
    return true;
}

bool SignerInfo::loadSignedAttributes(ClsXml &xml, ExtPtrArray *extOctets, LogBase &log) {
    m_messageDigest.clear();
    m_signingTime.clear();
    // The signed attributes are the [0] after the digestAlgorithm. A search for the first [0] child
    // would find the subject key identifier of a signer named by one and miss its attributes.
    RcRef<ClsXml> attrs(xml.childAt(3));
    // Signed attributes are optional: when the fourth child is something else, such as the
    // signature algorithm, the load goes on with an empty digest and signing time.
    if (!attrs || !attrs->tagEquals("contextSpecific") || !attrs->hasAttrWithValue("tag", "0")) return true;
    if (!cmsPathText(*attrs.get(), "/C/oid,1.2.840.113549.1.9.3|..|set|oid|*", m_contentType)) return true;
    log.logDataX("contentType", m_contentType);
    RcRef<ClsXml> digest(attrs->GetSelf());
    XString ignored;
    LogNull quiet;
    if (digest && digest->sarvikPath("/C/oid,1.2.840.113549.1.9.4|..|set|octets|$", ignored, quiet)) {
        // A digest that fails to load is emptied, so that no partial value stays behind to be
        // compared.
        if (!loadOctetsContent(*digest.get(), extOctets, false, m_messageDigest, log)) m_messageDigest.clear();
    } else {
        // This is logged but does not fail the load; an empty m_messageDigest is what tells the
        // caller.
        log.logError("No SignerInfo message digest found.");
    }
    if (cmsPathText(*attrs.get(), "/C/oid,1.2.840.113549.1.9.5|..|set|utctime|*", m_signingTime))
        log.logDataX("signingTime", m_signingTime);
    return true;
}

bool SignerInfo::loadSignatureAlgorithm(ClsXml &xml, bool byKeyId, LogBase &log) {
    const bool verbose = log.isVerbose();
    // One sequence further on than the digest algorithm: sequence[1] after a key identifier,
    // sequence[2] after an issuer and serial number.
    const char *alg = byKeyId ? "sequence[1]" : "sequence[2]";
    StringBuffer path;
    if (!path.append2(alg, "|oid|*") || !cmsPathText(xml, path.getString(), m_signingAlgOid))
        return fail("Failed to get digest encryption algorithm identifier in SignerInfo", log);
    if (verbose) log.logDataX("signerAlgorithmOid", m_signingAlgOid);
    // Other algorithms stop here, so their PSS fields are left as they were and the salt length of
    // a new record stays at the constructor's 20.
    if (!m_signingAlgOid.equalsUtf8(kOidRsaPss)) return true;

    struct PssPart {
        const char *suffix;
        XString *out;
        const char *name;
    };
    const PssPart parts[] = {
        {"|sequence|contextSpecific|sequence|oid|*", &m_pssHashAlg, "m_pssHashAlg"},
        {"|sequence|contextSpecific[1]|sequence|oid|*", &m_maskGenAlg, "m_maskGenAlg"},
        {"|sequence|contextSpecific[1]|sequence|sequence|oid|*", &m_maskGenHashAlg, "m_maskGenHashAlg"},
    };
    // The path is rebuilt from alg for each part. A part that is not found is no error and is
    // logged with whatever its field holds.
    for (const PssPart &part : parts) {
        if (!path.setString(alg) || !path.append(part.suffix)) return false;
        (void)cmsPathText(xml, path.getString(), *part.out);
        log.logDataX(part.name, *part.out);
    }
    // The INTEGER's text is hexadecimal, so a salt length written as 20 means 32 octets.
    StringBuffer saltLen;
    if (!path.setString(alg) || !path.append("|sequence|contextSpecific[2]|int|*")) return false;
    (void)cmsPathText(xml, path.getString(), saltLen);
    log.logDataSb("xSaltLen", saltLen);
    // Absent, the salt length reads as 0 (the RFC 4055 default of 20 is not assumed).
    m_pssSaltLen = uint32_t(parseHexN(saltLen.getString(), 4, nullptr));
    log.logDataLong("m_pssSaltLen", int32_t(m_pssSaltLen));
    return true;
}

// ---- IssuerAndSerialNumber ----

bool IssuerAndSerialNumber::loadXml(ClsXml *xml, LogBase &log) {
    if (!xml) return false;
    LogContextExitor ctx(log, "IssuerAndSerialNumber");
    m_xml.clear();
    if (!xml->getXmlSb(false, m_xml, log)) return false;
    // All fields are emptied first because one object may be loaded again and m_issuerDN is
    // appended to below, not replaced.
    for (StringBuffer *field :
         {&m_serialNumber, &m_issuerCN, &m_issuerO, &m_issuerC, &m_issuerS, &m_issuerL, &m_issuerDN})
        field->clear();
    // Two digits stand for each octet, so an odd count gets a leading zero: ABC becomes 0ABC.
    if (!cmsPathText(*xml, "int|*", m_serialNumber) || !m_serialNumber.prependZeroIfOddLength()) return false;
    if (log.isVerbose()) log.logDataSb("serialNumber1", m_serialNumber);

    RcRef<ClsXml> name(xml->childAt(0));
    if (name) {
        struct Part {
            const char *oid;
            StringBuffer *out;
            const char *error;
        };
        const Part parts[] = {
            {"2.5.4.3", &m_issuerCN, "Failed to get issuer CN"}, {"2.5.4.6", &m_issuerC, "Failed to get issuer C"},
            {"2.5.4.7", &m_issuerL, "Failed to get issuer L"},   {"2.5.4.8", &m_issuerS, "Failed to get issuer S"},
            {"2.5.4.10", &m_issuerO, "Failed to get issuer O"},
        };
        const int rdns = name->get_NumChildren();
        for (int i = 0; i < rdns; ++i) {
            RcRef<ClsXml> atv(name->childAt(i));
            // Moves from the RDN to its first attribute, the only one looked at in an RDN with
            // several. An empty RDN is skipped.
            if (!atv || !atv->moveToChild(0)) continue;
            StringBuffer oid;
            (void)cmsPathText(*atv.get(), "oid|*", oid);
            for (const Part &part : parts) {
                if (!oid.equals(part.oid)) continue;
                // A value of another string type only logs its error and the loop goes on. When an
                // attribute type occurs twice, the later value replaces the earlier one.
                if (!getAsnStringContent(*atv.get(), *part.out, log)) log.logError(part.error);
            }
        }
        XString dn;
        (void)cmsNameDnText(*name.get(), dn, log);
        if (!m_issuerDN.append(dn.getUtf8())) return false;
    }
    log.logDataSb("issuerCommonName", m_issuerCN);
    log.logDataSb("issuerCountry", m_issuerC);
    log.logDataSb("issuerState", m_issuerS);
    log.logDataSb("issuerLocality", m_issuerL);
    log.logDataSb("issuerOrganization", m_issuerO);
    log.logDataSb("issuerDN", m_issuerDN);
    return true;
}

bool getAsnStringContent(ClsXml &xml, StringBuffer &out, LogBase &log) {
    for (const char *tag : {"utf8", "printable", "t61", "ia5"}) {
        // Presence is tested apart from the content, so an element with empty text still counts as
        // found.
        if (!xml.hasChildWithTag(tag)) continue;
        (void)xml.getChildContentByPath(tag, out, false);
        return true;
    }
    return fail("Failed to get ASN.1 string content.", log);
}

// ---- RecipientInfo ----

RecipientInfo::RecipientInfo(ClsXml *xml, ExtPtrArray *extOctets, LogBase &log, bool &ok) {
    // A constructor cannot return a result, so ok starts as false and becomes true only when load
    // succeeds.
    ok = false;
    if (!xml) {
        log.logError("Null pXml");
        return;
    }
    ok = load(*xml, extOctets, log);
}

RecipientInfo::~RecipientInfo() {
    m_encryptedKey.secureClear();
}

bool RecipientInfo::load(ClsXml &xml, ExtPtrArray *extOctets, LogBase &log) {
    // The four parts are the version, the recipient identifier, the key encryption algorithm and
    // the encrypted key. None is optional, which is why they can be read by index.
    if (xml.get_NumChildren() != 4) return fail("Expected 4 parts in RecipientInfo", log);
    StringBuffer version(xml.getChildContentRawByIndex(0));
    // Both the version and the tag must point to a key identifier; version 2 with a sequence as
    // child 1 is read as an issuer and serial number.
    if (parseHexInt(version.getString()) == 2 && cmsChildIsTag(xml, 1, "contextSpecific")) {
        RcRef<ClsXml> rid(xml.childAt(1));
        if (!rid || !cmsKeyIdText(*rid.get(), extOctets, m_subjectKeyIdentifier, log)) return false;
        log.logDataSb("subjectKeyIdentifier", m_subjectKeyIdentifier);
    } else {
        RcRef<ClsXml> rid(xml.childAt(1));
        if (!rid) return fail("No IssuerAndSerialNumber", log);
        if (!m_issuerAndSerial.loadXml(rid.get(), log)) return fail("Failed to load issuer/serial ASN.1", log);
    }
    RcRef<ClsXml> alg(xml.childAt(2));
    if (!alg || !m_keyEncryptionAlg.loadXml(*alg.get(), log))
        return fail("Failed to load the algorithm identifier XML.", log);
    RcRef<ClsXml> key(xml.childAt(3));
    m_encryptedKey.clear();
    if (!key || !loadOctetsContent(*key.get(), extOctets, false, m_encryptedKey, log)) return false;
    // An octet string of length zero loads without error, so the empty key has to be refused
    // separately.
    if (m_encryptedKey.isEmpty()) return fail("The encrypted key is missing.", log);
    log.logDataLong("encryptedKeyNumBytes", int32_t(m_encryptedKey.getSize()));
    return true;
}

} // namespace sarvik
