/*
 * Builds the signed and unsigned attribute sets of a CMS signature as ASN.1 trees. The JSON text
 * in the _clsCades object is parsed by loadSigningAttributes, and the resulting object then steers
 * both set builders. The signed set needs the content digest and comes before signing; the
 * unsigned set needs the finished signature, which it has time-stamped. Small builders make one
 * attribute each and return null on failure. Whether a null spoils the whole set or just leaves
 * the attribute out is decided in createAuthenticatedAttributes, case by case.
 */
#include "sdk/pki/cms/cms_attrs.h"

#include "sdk/codecs/base64.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cms/cades.h"
#include "sdk/pki/cms/cms_timestamp.h"
#include "sdk/pki/cms/cmsbuild.h"
#include "sdk/pki/x509/cmsnodes.h"
#include "sdk/pki/x509/pkioids.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/asnxml.h"

namespace sarvik {

namespace {

const char kAttrRevocationValues[] = "1.2.840.113583.1.1.8";
const char kAttrAlgProtection[] = "1.2.840.113549.1.9.52";
const char kAttrSigPolicy[] = "1.2.840.113549.1.9.16.2.15";
const char kAttrContentHints[] = "1.2.840.113549.1.9.16.2.4";
const char kAttrSigningCert[] = "1.2.840.113549.1.9.16.2.12";
const char kAttrSigningCertV2[] = "1.2.840.113549.1.9.16.2.47";
const char kAttrSmimeCaps[] = "1.2.840.113549.1.9.15";
const char kAttrMsRecipientInfo[] = "1.3.6.1.4.1.311.16.4";
const char kAttrEncrypKeyPref[] = "1.2.840.113549.1.9.16.2.11";
const char kAttrOidSha256[] = "2.16.840.1.101.3.4.2.1";
const char kAttrOidSha384[] = "2.16.840.1.101.3.4.2.2";
const char kAttrOidSha512[] = "2.16.840.1.101.3.4.2.3";
const char kAttrOidMd5[] = "1.2.840.113549.2.5";
// ICP-Brasil's policy, whose hash is fixed by its publisher.
const char kAttrIcpPolicy[] = "2.16.76.1.7.1.1.2.2";
const char kAttrIcpPolicyHash[] = "D2+ixigZgXFslceYmQOYRFI7HGHCyWIonNrHgR/u4p4=";
// ASN.1 universal tag numbers, which tell Asn1::newString the string type to make.
const uint32_t kAsnUtf8String = 12;
const uint32_t kAsnIa5String = 22;

Asn1 *attrOctets(const DataBuffer &bytes) {
    return Asn1::newOctetString(bytes.getData(), bytes.getSize());
}

// The integer-1 rule: a text that switches anything on with the value 1 gets the two attributes
// every signed-attributes set needs (RFC 5652 11.1, 11.2).
void attrApplyIntegerOneRule(ClsJsonObject &json, LogBase &log) {
    // Looks at top-level members and stops at the first hit. A text with just "signingTime": 1
    // gains contentType and messageDigest; one that switches its attributes on with true gains
    // nothing. The caller's JSON object itself is changed.
    bool anyOne = false;
    const int n = json.get_Size();
    for (int i = 0; i < n && !anyOne; ++i) {
        StringBuffer name, value;
        anyOne = json.TypeAt(i) == 2 && json.nameValueAt(i, name, value) && value.equals("1");
    }
    if (!anyOne) return;
    (void)json.updateIntAtPath("contentType", 1, log);
    (void)json.updateIntAtPath("messageDigest", 1, log);
}

Asn1 *attrRevocationValues(_clsCades &cades, LogBase &log) {
    const int numCrls = cades.m_crls.getSize();
    const int numOcsp = cades.m_ocspResponses.getSize();
    if (log.isVerbose()) {
        log.logDataLong("numCrlResponses", numCrls);
        log.logDataLong("numOcspResponses", numOcsp);
    }
    RcRef<Asn1> crls(Asn1::newSequence()), responses(Asn1::newSequence());
    if (!crls || !responses) return nullptr;
    // A CRL that cannot be decoded is passed over silently, while a bad OCSP response is logged as
    // an error; neither stops the attribute from being made.
    LogNull quiet(log);
    for (int i = 0; i < numCrls; ++i) {
        auto *der = static_cast<DataBuffer *>(cades.m_crls.elementAt(i));
        Asn1 *crl = der ? DecodeToAsn(der->getData(), der->getSize(), nullptr, quiet) : nullptr;
        if (crl && !crls->appendSubItem(crl)) return nullptr;
    }
    for (int i = 0; i < numOcsp; ++i) {
        auto *der = static_cast<DataBuffer *>(cades.m_ocspResponses.elementAt(i));
        Asn1 *response = der ? DecodeToAsn(der->getData(), der->getSize(), nullptr, log) : nullptr;
        if (!response)
            log.logError("Failed to decode OCSP response to ASN.1");
        else if (!responses->appendSubItem(response))
            return nullptr;
    }
    RcRef<Asn1> values(Asn1::newSequence());
    if (!values) return nullptr;
    // The count is tested before release() hands the sequence to its new parent; afterwards crls
    // is empty and must not be used. CRLs go under [0] and OCSP responses under [1], and an empty
    // list is left out with its tag.
    if (crls->numSubItems() > 0 && !values->appendSubItem(cmsNode(Asn1::newContextConstructed(0), {crls.release()})))
        return nullptr;
    if (responses->numSubItems() > 0 &&
        !values->appendSubItem(cmsNode(Asn1::newContextConstructed(1), {responses.release()})))
        return nullptr;
    return cmsAttribute(kAttrRevocationValues, values.release());
}

Asn1 *attrAlgorithmProtection(int hashId, const StringBuffer &sigAlgOid) {
    StringBuffer hashOid;
    // A hash id without a known OID is written as SHA-1.
    if (!hashAlgIdToOidText(hashId, hashOid)) (void)hashOid.append(kOidSha1);
    // The [1] tag stands in place of the SEQUENCE tag of the signature AlgorithmIdentifier
    // (implicit tagging, RFC 6211), so its OID and NULL sit directly inside the tag.
    return cmsAttribute(kAttrAlgProtection, cmsSequence({cmsSequence({cmsOid(hashOid.getString()), Asn1::newNull()}),
                                                         cmsNode(Asn1::newContextConstructed(1),
                                                                 {cmsOid(sigAlgOid.getString()), Asn1::newNull()})}));
}

// SigPolicyId, SigPolicyHash and the SPuri qualifier (RFC 5126 5.8.1), which is left out for an empty
// URI unless alwaysQualifier.
Asn1 *attrSigPolicy(const char *policyOid, const char *hashOid, const DataBuffer &hash, const char *uri,
                    bool alwaysQualifier) {
    RcRef<Asn1> value(
        cmsSequence({cmsOid(policyOid), cmsSequence({cmsSequence({cmsOid(hashOid)}), attrOctets(hash)})}));
    if (!value) return nullptr;
    if (alwaysQualifier || (uri && *uri)) {
        StringBuffer ia5;
        // A URI that cannot be written as IA5 text fails the whole attribute; the qualifier is not
        // silently dropped.
        if (!asnIa5Text(uri, ia5)) return nullptr;
        Asn1 *qualifiers =
            cmsSequence({cmsSequence({cmsOid(kOidSpUri), Asn1::newString(kAsnIa5String, ia5.getString())})});
        if (!value->appendSubItem(qualifiers)) return nullptr;
    }
    return cmsAttribute(kAttrSigPolicy, value.release());
}

// A name that is not recognised, or a hash other than the four listed, ends as SHA-1.
const char *attrPolicyHashOidByName(const StringBuffer &name) {
    switch (hashAlgIdFromName(name.getString())) {
    case kHashSha256:
        return kAttrOidSha256;
    case kHashSha384:
        return kAttrOidSha384;
    case kHashSha512:
        return kAttrOidSha512;
    case kHashMd5:
        return kAttrOidMd5;
    default:
        return kOidSha1;
    }
}

// Guesses the algorithm from the digest size in bytes: 32 gives SHA-256, 48 SHA-384. A SHA-1
// digest of 20 bytes takes the default branch, and so does an empty hash.
const char *attrPolicyHashOidByLength(uint32_t n) {
    switch (n) {
    case 32:
        return kAttrOidSha256;
    case 48:
        return kAttrOidSha384;
    case 64:
        return kAttrOidSha512;
    case 16:
        return kAttrOidMd5;
    default:
        return kOidSha1;
    }
}

void attrTrimmedText(ClsJsonObject &json, const char *path, StringBuffer &out, LogBase &log) {
    LogNull quiet(log);
    // A missing member and a blank one both end as empty text, so callers need just one isEmpty
    // test.
    if (!json.stringAtPath(path, out, quiet)) out.clear();
    (void)out.trimWhitespace();
}

Asn1 *sigPolicyIdFromJson(ClsJsonObject &json, LogBase &log) {
    log.logInfo("CAdES-EPES enabled -- adding Signature Policy Identifier authenticated attribute (new method)...");
    StringBuffer id, hashB64, uri, hashAlg;
    attrTrimmedText(json, "policyId.id", id, log);
    attrTrimmedText(json, "policyId.hash", hashB64, log);
    attrTrimmedText(json, "policyId.uri", uri, log);
    attrTrimmedText(json, "policyId.hashAlg", hashAlg, log);
    // For this policy id the JSON values are overruled: algorithm and hash are fixed, and the
    // cleared URI means that attrSigPolicy writes no qualifier.
    if (id.equals(kAttrIcpPolicy)) {
        (void)hashAlg.setString("sha256");
        (void)hashB64.setString(kAttrIcpPolicyHash);
        uri.clear();
    }
    // The URI is optional, the other three are not. The null returned here makes
    // createAuthenticatedAttributes leave the attribute out without failing the signature.
    if (id.isEmpty() || hashB64.isEmpty() || hashAlg.isEmpty()) return nullptr;
    DataBuffer hash;
    if (!decodeBase64(hashB64.getString(), hashB64.getSize(), hash)) return nullptr;
    return attrSigPolicy(id.getString(), attrPolicyHashOidByName(hashAlg), hash, uri.getString(), false);
}

Asn1 *sigPolicyIdFromProperties(_clsCades &cades, LogBase &log) {
    log.logInfo("CAdES-EPES enabled -- adding Signature Policy Identifier authenticated attribute (legacy method)...");
    XString oid, uri, hashB64;
    cades.getPolicyOid(oid);
    cades.getPolicyUri(uri);
    cades.getPolicyHash(hashB64);
    DataBuffer hash;
    // The hash may be empty, which gives an empty OCTET STRING under the SHA-1 OID. Base64 that
    // cannot be decoded gives null, which the caller counts as a failure, unlike in the JSON
    // method.
    if (!hashB64.isEmpty() && !decodeBase64(hashB64.getUtf8(), hashB64.getSizeUtf8(), hash)) return nullptr;
    // The qualifier is always written here, also for an empty URI.
    return attrSigPolicy(oid.getUtf8(), attrPolicyHashOidByLength(hash.getSize()), hash, uri.getUtf8(), true);
}

Asn1 *contentHintAttr(ClsJsonObject &json, LogBase &log) {
    StringBuffer text, oid;
    attrTrimmedText(json, "contentHint.text", text, log);
    attrTrimmedText(json, "contentHint.oid", oid, log);
    // Both values are needed; with one missing the hint is left out and the set is still made.
    if (text.isEmpty() || oid.isEmpty()) return nullptr;
    return cmsAttribute(kAttrContentHints,
                        cmsSequence({Asn1::newString(kAsnUtf8String, text.getString()), cmsOid(oid.getString())}));
}

// IssuerSerial (RFC 5035): SEQUENCE { GeneralNames { [4] the certificate's own issuer Name }, serial }.
// The issuer Name is the certificate's DER, not one rebuilt from its parts, or receivers that
// compare it with the certificate do not find the certificate.
Asn1 *buildIssuerSerial(Certificate &cert, LogBase &log) {
    // The [4] is the directoryName choice of GeneralName. A Name is itself a CHOICE, so the tag is
    // explicit and the issuer's own SEQUENCE stays whole inside it.
    return cmsSequence({cmsSequence({cmsNode(Asn1::newContextConstructed(4), {cert.getIssuerNameAsn(log)})}),
                        serialNumberAsn(cert, log)});
}

Asn1 *signingCertificateV1(Certificate &cert, LogBase &log) {
    log.logInfo("CAdES enabled -- adding SigningCertificate authenticated attribute...");
    DataBuffer der, hash;
    if (!cert.getDer(der, log) || !hashBytesToDb(der.getData(), der.getSize(), kHashSha1, hash)) return nullptr;
    // From the outside in, the three sequences are the attribute value, its list of certificates,
    // and the one entry with hash and issuer. This form has no field for a hash algorithm, so the
    // hash has to be SHA-1.
    return cmsAttribute(kAttrSigningCert,
                        cmsSequence({cmsSequence({cmsSequence({attrOctets(hash), buildIssuerSerial(cert, log)})})}));
}

Asn1 *signingCertificateV2(Certificate &cert, LogBase &log) {
    LogContextExitor ctx(log, "signingCertificateV2");
    log.logInfo("adding SigningCertificateV2 authenticated attribute...");
    DataBuffer der, hash;
    if (!cert.getDer(der, log) || !hashBytesToDb(der.getData(), der.getSize(), kHashSha256, hash)) return nullptr;
    // Unlike the first version, the entry names its hash algorithm, so the OID here and the hash
    // id used above must be changed together.
    RcRef<Asn1> certId(cmsSequence({cmsSequence({cmsOid(kAttrOidSha256), Asn1::newNull()}), attrOctets(hash)}));
    if (!certId) return nullptr;
    // The issuer and serial are optional in this structure; with the option set, the entry
    // consists of the algorithm and the hash alone.
    if (!log.hasUncommonOption("NoSigningCertV2IssuerSerial") && !certId->appendSubItem(buildIssuerSerial(cert, log)))
        return nullptr;
    return cmsAttribute(kAttrSigningCertV2, cmsSequence({cmsSequence({certId.release()})}));
}

Asn1 *attrSmimeCapabilities() {
    const char *const rc2 = "1.2.840.113549.3.2";
    // The order states the preference: AES-128 in CBC mode, triple DES, RC2 with 128 bits, RC2
    // with 64 bits, DES, and RC2 with 40 bits. The integer after the RC2 OID is the key size in
    // bits. The list does not depend on the certificate.
    return cmsAttribute(
        kAttrSmimeCaps,
        cmsSequence({cmsSequence({cmsOid("2.16.840.1.101.3.4.1.2")}), cmsSequence({cmsOid("1.2.840.113549.3.7")}),
                     cmsSequence({cmsOid(rc2), Asn1::newInteger(128)}),
                     cmsSequence({cmsOid(rc2), Asn1::newInteger(64)}), cmsSequence({cmsOid("1.3.14.3.2.7")}),
                     cmsSequence({cmsOid(rc2), Asn1::newInteger(40)})}));
}

// The issuer Name and serial in a SEQUENCE or an implicit [0]; null when the Name cannot be had.
Asn1 *attrIssuerAndSerial(Certificate &cert, bool tagged, LogBase &log) {
    // The name is fetched first so that a missing one gives a plain null, which the callers take
    // as a reason to skip the attribute.
    Asn1 *name = cert.getIssuerNameAsn(log);
    if (!name) return nullptr;
    return cmsNode(tagged ? Asn1::newContextConstructed(0) : Asn1::newSequence(), {name, serialNumberAsn(cert, log)});
}

// Appends an attribute that was asked for; false when it could not be made.
bool attrAppend(Asn1 &set, Asn1 *attr, const char *what, LogBase &log) {
    // A null attr is how a builder reports failure, so it is logged here under the attribute's
    // name, in one place for all of them.
    if (attr && set.appendSubItem(attr)) return true;
    log.logError("Failed to create a signed attribute.");
    log.logData("attribute", what);
    return false;
}

} // namespace

bool loadSigningAttributes(_clsCades &cades, ClsJsonObject &json, LogBase &log) {
    LogNull quiet(log);
    // Parser messages are dropped, so a malformed text shows in the return value alone.
    return json.loadJson(cades.m_signingAttributes.getUtf8(), cades.m_signingAttributes.getSizeUtf8(), quiet);
}

bool isSigningAttrEnabled(ClsJsonObject &json, const char *name, LogBase &log) {
    StringBuffer text;
    LogNull quiet(log);
    // "1", "true" and "True" switch an attribute on; a missing member, "0" or "yes" leaves it off.
    return json.stringAtPath(name, text, quiet) && (text.equals("1") || text.equalsIgnoreCase("true"));
}

Asn1 *createAuthenticatedAttributes(const DataBuffer &contentDigest, const StringBuffer &sigAlgOid, Certificate &cert,
                                    _clsCades &cades, ClsJsonObject &json, LogBase &log) {
    LogContextExitor ctx(log, "createAuthenticatedAttributes");
    // Has to run before the first want() call, because it may switch on contentType and
    // messageDigest in the JSON that want() reads.
    attrApplyIntegerOneRule(json, log);
    RcRef<Asn1> set(Asn1::newSet());
    if (!set) return nullptr;
    // Failures are gathered with &=, which does not short-circuit, so the remaining attributes are
    // still tried and each failure gets its log entry before null is returned.
    bool ok = true;
    auto want = [&](const char *name) { return isSigningAttrEnabled(json, name, log); };
    if (cades.m_ltvEnabled && json.boolAtPath("ltvOcsp"))
        ok &= attrAppend(*set, attrRevocationValues(cades, log), "revocationValues", log);
    // The type named here follows the DigestData option, since this attribute has to agree with
    // the type of the content that is signed.
    if (want("contentType"))
        ok &= attrAppend(*set,
                         cmsAttribute(kOidContentType, cmsOid(cades.wantDigestedData() ? kOidDigestedData : kOidData)),
                         "contentType", log);
    if (want("signingTime"))
        ok &= attrAppend(*set, cmsAttribute(kOidSigningTime, Asn1::newUtcTimeNow()), "signingTime", log);
    if (want("cmsAlgorithmProtection"))
        ok &=
            attrAppend(*set, attrAlgorithmProtection(cades.m_signingHashAlg, sigAlgOid), "cmsAlgorithmProtection", log);
    if (want("messageDigest"))
        ok &= attrAppend(*set, cmsAttribute(kOidMessageDigest, attrOctets(contentDigest)), "messageDigest", log);
    LogNull quiet(log);
    // A policyId member in the JSON shuts out the legacy properties, even when it is incomplete
    // and yields no attribute. A null from the JSON method is tolerated, while one from the legacy
    // method fails the set.
    if (json.pathExists("policyId", quiet)) {
        if (Asn1 *policy = sigPolicyIdFromJson(json, log)) ok &= attrAppend(*set, policy, "policyId", log);
    } else if (cades.hasLegacyPolicy()) {
        ok &= attrAppend(*set, sigPolicyIdFromProperties(cades, log), "policyId", log);
    }
    if (json.pathExists("contentHint", quiet)) {
        if (Asn1 *hint = contentHintAttr(json, log)) ok &= attrAppend(*set, hint, "contentHint", log);
    }
    // The two versions exclude each other, and the second wins. With m_cadesEnabled alone the
    // first version is written; with signingCertificateV2 set to 1 as well, just the second is.
    const bool wantV2 = cades.m_forceSigningCertV2 || want("signingCertificateV2");
    if (!wantV2 && (cades.m_cadesEnabled || want("signingCertificate")))
        ok &= attrAppend(*set, signingCertificateV1(cert, log), "signingCertificate", log);
    if (wantV2) ok &= attrAppend(*set, signingCertificateV2(cert, log), "signingCertificateV2", log);
    if (want("sMIMECapabilities")) ok &= attrAppend(*set, attrSmimeCapabilities(), "sMIMECapabilities", log);
    if (want("microsoftRecipientInfo")) {
        // Without an issuer Name this attribute, like encrypKeyPref below, is left out quietly and
        // the set does not fail.
        if (Asn1 *info = attrIssuerAndSerial(cert, false, quiet))
            ok &= attrAppend(*set, cmsAttribute(kAttrMsRecipientInfo, info), "microsoftRecipientInfo", log);
    }
    if (want("encrypKeyPref")) {
        if (Asn1 *pref = attrIssuerAndSerial(cert, true, quiet))
            ok &= attrAppend(*set, cmsAttribute(kAttrEncrypKeyPref, pref), "encrypKeyPref", log);
    }
    // Null stands for a failure and also for a set in which nothing was switched on, so the return
    // value alone does not tell them apart.
    if (!ok || set->numSubItems() == 0) return nullptr;
    return set.release();
}

Asn1 *createUnauthenticatedAttributes(const DataBuffer &signature, _clsCades &cades, ClsJsonObject &json, bool &ok,
                                      LogBase &log) {
    LogContextExitor ctx(log, "createUnauthenticatedAttributes");
    // Null has two meanings that ok separates: true when no time stamp was asked for, false when
    // one was and could not be had. Callers must look at ok before they treat null as an empty
    // set.
    ok = true;
    if (!json.boolAtPath("timestampToken.enabled")) return nullptr;
    DataBuffer token;
    // The time stamp is requested over the signature value, so this function can run only once the
    // signature exists.
    if (!getTimestampToken(json, signature, cades, token, log)) {
        ok = false;
        return nullptr;
    }
    Asn1 *tokenAsn = decodeToAsnShallow(token.getData(), token.getSize(), log);
    if (!tokenAsn) {
        log.logError("Failed to decode the received timestamp token.");
        ok = false;
        return nullptr;
    }
    Asn1 *set = cmsNode(Asn1::newSet(), {cmsAttribute(kOidTimestampToken, tokenAsn)});
    if (!set) ok = false;
    return set;
}

} // namespace sarvik
