// What the CMS signature verifier asks of the model for each signer (RFC 5652 sections 5.3 to 5.6):
// the names of the attributes, the JSON records of signers and signed attributes, the signing
// time, the signer's certificate, the DigestInfo inside an RSA signature (RFC 8017 section 9.2) and
// the signatures of a signer's chain up to a trust anchor.
#include <algorithm>
#include <cstring>
#include <vector>

#include "sdk/codecs/base64.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/doc/clsxml.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/certverify.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pki/cms/cmsids.h"
#include "sdk/pki/cms/pkcs7.h"
#include "sdk/pki/cms/pkcs7_verify.h"
#include "sdk/pki/x509/cmsxml.h"
#include "sdk/pki/x509/pkioids.h"
#include "sdk/pki/x509/x509.h"
#include "sdk/pki/x509/x509text.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/asnxml.h"
#include "sdk/pubkey/keyder.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/pubkey/rsa2.h"
#include "sdk/pubkey/rsapadding.h"

namespace sarvik {

namespace {

// The names go into the JSON as they stand, and processAuthAttr also picks its branches for
// "contentHint" and "policyId" by them. Renaming either entry would silently switch that branch
// off.
const char *const kCmsAttrNames[][2] = {
    {"1.2.840.113549.1.9.3", "contentType"},
    {"1.2.840.113549.1.9.4", "messageDigest"},
    {"1.2.840.113549.1.9.5", "signingTime"},
    {"1.2.840.113549.1.9.16.2.15", "policyId"},
    {"1.2.840.113549.1.9.16.2.47", "signingCertificateV2"},
    {"1.2.840.113549.1.9.16.2.12", "signingCertificate"},
    {"1.2.840.113549.1.9.2", "unstructuredName"},
    {"1.2.840.113549.1.9.16.2.14", "timestampToken"},
    {"1.2.840.113549.1.9.16.2.48", "archiveTimestampV2"},
    {"0.4.0.1733.2.4", "archiveTimestampV3"},
    {"1.2.840.113549.1.9.16.2.21", "certificateRefs"},
    {"1.2.840.113549.1.9.16.2.22", "revocationRefs"},
    {"1.2.840.113549.1.9.16.2.23", "certValues"},
    {"1.2.840.113549.1.9.16.2.24", "revocationValues"},
    {"1.2.840.113549.1.9.16.2.25", "escTimeStamp"},
    {"1.2.840.113549.1.9.16.2.26", "certCRLTimestamp"},
    {"1.2.840.113549.1.9.16.2.27", "archiveTimeStamp"},
    {"1.3.6.1.4.1.311.88.2.2", "capicomDocumentDescription"},
    {"1.2.840.113549.1.9.16.2.7", "contentIdentifier"},
    {"1.2.840.113549.1.9.16.2.16", "commitmentType"},
    {"1.2.840.113549.1.9.16.2.17", "signerLocation"},
    {"1.2.840.113549.1.9.16.2.18", "signerAttr"},
    {"1.2.840.113549.1.9.16.2.19", "otherSigCert"},
    {"1.2.840.113549.1.9.16.2.20", "contentTimeStamp"},
    {"1.2.840.113549.1.9.6", "counterSignature"},
    {"1.2.840.113549.1.9.16.2.4", "contentHint"},
    {"0.4.0.1733.2.1", "mimeType"},
    {"1.2.840.113549.1.9.20", "friendlyName"},
    {"2.5.4.36", "userCertificate"},
    {"2.5.4.5", "serialNumber"},
    {"1.2.840.113549.1.9.16.2.10", "contentReference"},
};

// recordToJson writes these texts verbatim as signingAlgName, spaces included, so an edit here
// changes the output. An OID that is not listed gets no name, only signingAlgOid.
const char *const kSigAlgNames[][2] = {
    {"1.2.840.113549.1.1.10", "RSASSA-PSS"},
    {"1.2.840.113549.1.1.1", "RSA-PKCSV-1_5"},
    {"1.2.840.113549.1.1.11", "RSA-SHA256-PKCSV-1_5"},
    {"1.3.14.3.2.29", " SHA1 with RSA signature"},
};

// Counts the signer's certificate and the root too. It also ends the walk when issuers form a loop
// that never reaches a self-issued certificate.
const int kMaxChainCerts = 20;

// The hash name without dashes ("SHA256") for a digest OID that the registry knows; empty otherwise.
bool digestNameNoDash(const StringBuffer &oid, StringBuffer &out) {
    // The registry answers 0 for an OID it does not know; the name is not asked for then and out
    // stays as the caller passed it.
    const int id = hashAlgIdFromOid(oid);
    return id != 0 && hashAlgIdToNameNoDash(id, out);
}

} // namespace

bool cmsSignerJsonPath(int signerIndex, const char *rest, StringBuffer &out) {
    // out is cleared before rest is read, so rest must not point into out. Index 1 with rest
    // "contentType" gives "signerInfo[1].contentType".
    out.clear();
    return out.append("signerInfo[") && out.appendInt(signerIndex) && out.append("].") && out.append(rest);
}

void cmsJsonPut(ClsJsonObject &json, const StringBuffer &prefix, const char *member, const char *value,
                bool allowEmpty) {
    // A null value is skipped even with allowEmpty, which admits only the empty string.
    if (!value || (!*value && !allowEmpty)) return;
    StringBuffer path(prefix.getString());
    LogNull quiet;
    if (path.append(member)) (void)json.updateStringAtPath(path.getString(), value, quiet);
}

void cmsJsonPutBool(ClsJsonObject &json, const StringBuffer &prefix, const char *member, bool value) {
    // Unlike an empty string, false is written, so a reader can tell a failed check from one that
    // was not made.
    StringBuffer path(prefix.getString());
    LogNull quiet;
    if (path.append(member)) (void)json.updateBoolAtPath(path.getString(), value, quiet);
}

// ---- names ----

bool Pkcs7_SignedData::getAttrName(const StringBuffer &oid, StringBuffer &out) {
    // Appends to out without clearing it, so callers pass an empty buffer. An OID without an entry
    // comes back as its own name, which is why the callers compare the result with the OID before
    // they record a "name" member.
    for (const auto &entry : kCmsAttrNames)
        if (oid.equals(entry[0])) return out.append(entry[1]);
    return out.appendSb(oid);
}

// ---- JSON records ----

void SignerInfo::recordToJson(int signerIndex, LogBase &log) {
    // The JSON object is the one attached to the log, not a parameter; when there is none, nothing
    // is recorded.
    auto *json = static_cast<ClsJsonObject *>(log.getLastJsonData());
    if (!json) return;
    LogNull quiet;
    json->put_I(signerIndex);
    StringBuffer prefix;
    if (!cmsSignerJsonPath(signerIndex, "", prefix)) return;
    cmsJsonPut(*json, prefix, "cert.subjectKeyIdentifier", m_subjectKeyIdentifier.getUtf8());
    cmsJsonPut(*json, prefix, "cert.serialNumber", m_serialNumber.getUtf8());
    cmsJsonPut(*json, prefix, "cert.issuerCN", m_issuerCN.getUtf8());
    cmsJsonPut(*json, prefix, "cert.issuerDN", m_issuerDN.getUtf8());
    // The digest and signing algorithm OIDs are written even when empty, so these two members are
    // there for each recorded signer. The other text members appear only when they have a value.
    cmsJsonPut(*json, prefix, "cert.digestAlgOid", m_digestAlgOid.getUtf8(), true);
    StringBuffer digestName;
    if (digestNameNoDash(m_digestAlgOid.getUtf8Sb(), digestName))
        cmsJsonPut(*json, prefix, "cert.digestAlgName", digestName.getString());
    cmsJsonPut(*json, prefix, "contentType", m_contentType.getUtf8());
    cmsJsonPut(*json, prefix, "signingTime", m_signingTime.getUtf8());
    if (!m_messageDigest.isEmpty()) {
        StringBuffer b64;
        if (encodeBase64(m_messageDigest.getData(), m_messageDigest.getSize(), b64))
            cmsJsonPut(*json, prefix, "messageDigest", b64.getString());
    }
    cmsJsonPut(*json, prefix, "signingAlgOid", m_signingAlgOid.getUtf8(), true);
    // The loop needs no break, because the OIDs in the table differ and at most one entry can
    // match.
    for (const auto &entry : kSigAlgNames)
        if (m_signingAlgOid.getUtf8Sb().equals(entry[0])) cmsJsonPut(*json, prefix, "signingAlgName", entry[1]);
    // The pss members describe RSASSA-PSS parameters, so for any other signing algorithm the
    // record ends here.
    if (!m_signingAlgOid.getUtf8Sb().equals(kOidRsaPss)) return;
    cmsJsonPut(*json, prefix, "pss.hashAlg", m_pssHashAlg.getUtf8());
    cmsJsonPut(*json, prefix, "pss.maskGenAlg", m_maskGenAlg.getUtf8());
    cmsJsonPut(*json, prefix, "pss.maskGenHashAlg", m_maskGenHashAlg.getUtf8());
    StringBuffer path(prefix.getString());
    // The salt length is written as a number, directly, since cmsJsonPut handles only strings. A
    // length of zero is recorded too.
    if (path.append("pss.saltLen")) (void)json->updateIntAtPath(path.getString(), int(m_pssSaltLen), quiet);
}

bool Pkcs7_SignedData::processAuthAttr(int signerIndex, int ordinal, const StringBuffer &oid, _clsCades &cades,
                                       SystemCerts &certs, ClsXml &values, ClsJsonObject *json, bool &fatal,
                                       LogBase &log) {
    (void)ordinal;
    (void)cades;
    (void)certs;
    // Only records the attribute: fatal is cleared and never raised, and the checks of the signed
    // attributes against the message are not made here. It returns false only when there is no
    // JSON object or the path cannot be built.
    LogContextExitor ctx(log, "processAuthAttr");
    fatal = false;
    if (!json) return false;
    json->put_I(signerIndex);
    StringBuffer prefix, rest("authAttr.\"");
    if (!rest.appendSb(oid) || !rest.append("\".") || !cmsSignerJsonPath(signerIndex, rest.getString(), prefix))
        return false;
    StringBuffer name;
    if (getAttrName(oid, name) && !name.equalsSb(oid)) cmsJsonPut(*json, prefix, "name", name.getString());

    StringBuffer text;
    // The paths are relative to the attribute's set of values, so "utctime|*" is a time directly
    // in the set. A path that is not found writes nothing.
    auto put = [&](const char *member, const char *xmlPath) {
        if (cmsPathText(values, xmlPath, text)) cmsJsonPut(*json, prefix, member, text.getString());
    };
    if (oid.equals(kOidSigningTime)) put("utctime", "utctime|*");
    if (oid.equals(kOidContentType)) put("oid", "oid|*");
    if (oid.equals(kOidMessageDigest)) put("digest", "octets|*");
    if (name.equals("contentHint")) {
        put("text", "sequence|utf8|*");
        put("oid", "sequence|oid|*");
    }
    if (name.equals("policyId")) {
        put("id", "sequence|oid|*");
        StringBuffer hashOid, hashName;
        // Three sequences deep lies the algorithm identifier of the policy hash: the policy
        // itself, the hash with its algorithm, then the algorithm. A known OID is recorded by
        // name, such as SHA256, and an unknown one as the OID.
        if (cmsPathText(values, "sequence|sequence|sequence|oid|*", hashOid))
            cmsJsonPut(*json, prefix, "hashAlg",
                       digestNameNoDash(hashOid, hashName) ? hashName.getString() : hashOid.getString());
        put("hash", "sequence|sequence|octets|*");
        StringBuffer qualifier;
        // sequence[1] is the second sequence inside the policy, the list of qualifiers; the first
        // one is the hash. The policy's URI is taken only when the qualifier found there is marked
        // as one.
        if (cmsPathText(values, "sequence|sequence[1]|sequence|oid|*", qualifier) && qualifier.equals(kOidSpUri)) {
            // The URI may be encoded as any of these three string types; the first that yields
            // text wins, so "uri" is written at most once.
            for (const char *path : {"sequence|sequence[1]|sequence|ia5|*", "sequence|sequence[1]|sequence|utf8|*",
                                     "sequence|sequence[1]|sequence|printable|*"}) {
                if (cmsPathText(values, path, text) && !text.isEmpty()) {
                    cmsJsonPut(*json, prefix, "uri", text.getString());
                    break;
                }
            }
        }
    }
    RcRef<ClsXml> first(values.childAt(0));
    // The first value is also kept whole as base64 DER when it is a sequence, which preserves the
    // parts that the branches above do not pick out. A failure to encode it only leaves "der" out.
    if (first && first->tagEquals("sequence")) {
        DataBuffer der;
        StringBuffer b64;
        LogNull quiet(log);
        if (xml_to_der(*first.get(), der, quiet) && encodeBase64(der.getData(), der.getSize(), b64))
            cmsJsonPut(*json, prefix, "der", b64.getString());
    }
    return true;
}

// ---- signing time ----

bool Pkcs7_SignedData::getSigningTimeFromAttrs(const DataBuffer &attrsDer, StringBuffer &out, LogBase &log) {
    // An attribute set without a signing time is no error: the result is true with out empty.
    // False means that the set does not decode or that the text could not be copied.
    out.clear();
    StringBuffer xml;
    LogNull quiet(log);
    if (!der_to_xml(attrsDer, true, true, xml, nullptr, quiet)) return false;
    // Works on the XML text rather than on a parsed tree: it finds the attribute's OID, then the
    // first utctime element after it.
    const char *oid = xml.findSubstr("<oid>1.2.840.113549.1.9.5</oid>");
    const char *start = oid ? std::strstr(oid, "<utctime>") : nullptr;
    if (!start) return true;
    // Nine is the length of "<utctime>", so start moves to the first character of the time, and
    // the text ends at the next "<".
    start += 9;
    const char *end = std::strchr(start, '<');
    return !end || out.appendN(start, size_t(end - start));
}

// ---- the signer's certificate ----

namespace {

// Appends each certificate of the collection's repository that the signer names by its issuer and
// serial number and that the list does not hold yet.
void signerCertsAmong(const SignerInfo &signer, CertRepository &repository, std::vector<SarvikX509 *> &out,
                      LogBase &log) {
    // The repository stays locked for the whole walk, because the index and the count hold only
    // while no certificate is added or removed.
    CritSecExitor lock(&repository);
    LogNull quiet(log);
    for (int i = 0; i < repository.crpNumCerts(); ++i) {
        Certificate *c = repository.crpGetNthCert(i, quiet);
        SarvikX509 *x509 = c ? c->getX509() : nullptr;
        // The pointer comparison keeps out the certificate that the caller has already listed from
        // its own look-up. The list takes plain pointers and no references to the certificates.
        if (x509 && signer.isIssuerAndSerialOf(*x509) && std::find(out.begin(), out.end(), x509) == out.end())
            out.push_back(x509);
    }
}

} // namespace

bool Pkcs7_SignedData::getSignerInfoCerts(SignerInfo &signer, SystemCerts &certs, std::vector<SarvikX509 *> &out,
                                          LogBase &log) {
    // A signer is named either by subject key identifier or by issuer and serial number. The first
    // way gives exactly one certificate; the second may give several, which are left to the caller
    // to choose from. True means that out holds at least one.
    LogContextExitor ctx(log, "getSignerInfoCert");
    out.clear();
    if (!signer.m_subjectKeyIdentifier.isEmpty()) {
        log.logInfo("Finding cert by the Subject Key Identifier...");
        log.logDataX("subjectKeyIdentifier", signer.m_subjectKeyIdentifier);
        // When the identifier finds nothing the search does not stop but falls through to the
        // issuer and serial number.
        if (Certificate *c = certs.findBySubjectKeyId(signer.m_subjectKeyIdentifier.getUtf8(), log))
            if (SarvikX509 *x509 = c->getX509()) {
                out.push_back(x509);
                return true;
            }
    }
    log.logDataX("issuerCN", signer.m_issuerCN);
    // A missing CN is only logged, since the look-up also gets the whole issuer DN. A missing
    // serial number ends the search, because no certificate can be matched without one.
    if (signer.m_issuerCN.isEmpty()) {
        log.logInfo("Warning: Issuer CN is emtpy.");
        log.logDataX("issuerDN", signer.m_issuerDN);
    }
    if (signer.m_serialNumber.isEmpty()) {
        log.logInfo("Serial number is emtpy.");
        return false;
    }
    log.logDataX("serialNum", signer.m_serialNumber);
    // The look-up by serial number and the issuer's CN as the signer writes it also brings a
    // certificate in from the stores. The signer's certificates are those with its whole issuer Name
    // and serial number, which may be written in another case or spacing than the CN the look-up
    // took; several may match (issuers that differ only by what the comparison maps away).
    SarvikX509 *x509 =
        certs.findX509(signer.m_serialNumber.getUtf8(), signer.m_issuerCN.getUtf8(), signer.m_issuerDN.getUtf8(), log);
    // The certificate from the look-up must itself pass the full comparison. When it does it
    // stands first in the list, ahead of further matches from the repository.
    if (x509 && signer.isIssuerAndSerialOf(*x509)) out.push_back(x509);
    // Runs after findX509 on purpose: that call may have brought the certificate into the
    // repository that is walked here.
    signerCertsAmong(signer, certs.repository(), out, log);
    if (!out.empty()) return true;
    // x509 tells the two failures apart: null means that the look-up found nothing, while a
    // certificate here was found but belongs to another issuer name or serial number.
    if (!x509) {
        log.logInfo("Cannot find the signing certificate.");
        return false;
    }
    log.logError("The certificate with the signer's serial number and issuer CN has another issuer name or serial "
                 "number.");
    return false;
}

bool SignerInfo::isIssuerAndSerialOf(SarvikX509 &cert) const {
    DataBuffer issuer;
    StringBuffer serial, own;
    // A signer without an issuer Name never matches. Serial numbers are compared as hex text,
    // ahead of the Names, so the issuer is extracted and compared only for certificates whose
    // serial number agrees.
    return !m_issuerDer.isEmpty() && cert.getSerialNumberHexSb(serial) &&
           DataBuffer::appendHexWith(m_serialBytes.getData(), m_serialBytes.getSize(), false, 0, own) &&
           own.equalsSb(serial) && cert.getNameDer(false, issuer) && x509NamesMatch(issuer, m_issuerDer);
}

// ---- the DigestInfo inside an RSA signature ----

bool SignerInfo::unsignSignature(_svPublicKey &key, StringBuffer &digestOid, DataBuffer &digest, LogBase &log) {
    // Gives back the digest OID and the digest that the signer signed. For RSA both come out of
    // the signature itself, so the caller still has to compare them with its own digest of the
    // content.
    LogContextExitor ctx(log, "unsignSignature");
    digestOid.clear();
    digest.clear();
    // A DSA or ECDSA signature does not contain the digest in a recoverable form. For these keys
    // digest receives the raw signature and digestOid the algorithm the signer states, so the
    // caller must treat the result differently from that for RSA.
    if (key.isDsa() || key.isEcdsa()) {
        return digest.appendDb(m_encryptedDigest) && digestOid.append(m_digestAlgOid.getUtf8());
    }
    if (!key.isRsa()) return fail("Unrecognized key", log);
    DataBuffer block;
    // Removes the PKCS #1 v1.5 padding, after which block should hold exactly one DigestInfo.
    if (!Rsa2::unsignSslSig(m_encryptedDigest.getData(), m_encryptedDigest.getSize(), nullptr, 0, *key.getRsaKey(),
                            kRsaPkcs1v15, 0, block, log))
        return fail("Failed to RSA unsign digest.", log);
    uint32_t consumed = 0;
    RcRef<Asn1> info(DecodeToAsn(block.getData(), block.getSize(), &consumed, log));
    bool ok = info.get() != nullptr;
    if (!info) log.logError("Failed to decode digest ASN.1.");
    // The DigestInfo has to fill the block to its last byte. For SHA-256 it is 19 bytes of prefix
    // and 32 of digest, 51 in all; a block of 60 bytes of which 51 were consumed is refused.
    if (ok && consumed != block.getSize()) {
        log.logError("ASN.1 has additional data.");
        log.logDataUint("asnSize", block.getSize());
        log.logDataUint("numAsnBytesConsumed", consumed);
        ok = false;
    }
    // Exactly two items are accepted, the algorithm and the digest. Any other count leaves the
    // pointers null, which the test below turns into a failure.
    Asn1 *alg = ok && info->numSubItems() == 2 ? info->getSubItem(0) : nullptr;
    Asn1 *algOid = alg ? alg->getSubItem(0) : nullptr;
    Asn1 *value = ok && info->numSubItems() == 2 ? info->getSubItem(1) : nullptr;
    ok = algOid && value && algOid->getOidText(digestOid) && value->getContentDb(digest) && !digestOid.isEmpty() &&
         !digest.isEmpty();
    if (ok) return true;
    // One of the two may have been filled before the other failed, so both are emptied and the
    // caller never sees half a result.
    digestOid.clear();
    digest.clear();
    log.logError("Invalid digest ASN.1");
    log.logDataHexBytes("ASN1_data", block.getData(), block.getSize());
    return false;
}

// ---- the signers' chains ----

bool Pkcs7_SignedData::verifyCertSignaturesToRoot(SarvikX509 *cert, SystemCerts &certs, LogBase &log) {
    // Climbs from cert to its issuer until a self-issued certificate is reached. With leaf,
    // intermediate and root, the leaf is checked against the intermediate, the intermediate
    // against the root, and the root against the trust anchors. Only signatures are checked in
    // this loop, not validity dates or revocation.
    LogContextExitor ctx(log, "verifyCertSignaturesToRoot");
    for (int n = 0; cert; ++n) {
        // Twenty certificates may be examined, n from 0 to 19, so the self-issued one must be the
        // twentieth at the latest.
        if (n == kMaxChainCerts) return fail("Too many certs in chain.", log);
        LogContextExitor certCtx(log, "verify_cert_signature");
        LogNull quiet(log);
        XString subject;
        if (cert->dn_getDN(true, false, subject, quiet)) log.logDataX("certToVerify", subject);
        if (cert->isSelfIssued(quiet)) {
            // The null issuer in the call below marks the end of the chain, so the result for this
            // certificate is the result for the whole chain.
            if (log.isVerbose()) log.logInfo("This is the root certificate.");
            // A self-issued certificate passes only when it is a trust anchor.
            return verifyX509CertSignature(*cert, nullptr, log);
        }
        XString plainDn;
        if (!cert->dn_getDN(false, false, plainDn, quiet)) return fail("Cannot get issuer DN.", log);
        // The issuer is looked up as chains are built: by the comparison of Names that then holds.
        RcRef<Certificate> wrapped(Certificate::createFromX509(cert, log));
        // The search takes a Certificate, so the X.509 object is wrapped for the length of this
        // round. A missing issuer fails the chain; an incomplete chain is not accepted.
        Certificate *found = wrapped ? certs.sysCertsFindIssuer(wrapped.get(), true, log) : nullptr;
        SarvikX509 *issuer = found ? found->getX509() : nullptr;
        if (!issuer) {
            log.logError("Failed to find issuer certificate.");
            log.logDataX("issuerDN", plainDn);
            return false;
        }
        if (!verifyX509CertSignature(*cert, issuer, log))
            return fail("Certificate signature verification failed.", log);
        // The issuer becomes the next certificate to check, and only after its signature on the
        // current one has verified.
        cert = issuer;
    }
    // Reached only for a null cert on entry, since the loop moves on only to an issuer that was
    // found.
    return true;
}

bool Pkcs7_SignedData::verifySigningCertSignatures(SystemCerts &certs, LogBase &log) {
    LogContextExitor ctx(log, "verifySigningCertSignatures");
    // Each signer's chain is verified on its own and the first failure ends the check. Entries
    // without a certificate are passed over, so finding the certificates is the task of
    // getSignerInfoCerts and not of this method.
    for (int i = 0; i < m_signerCerts.getSize(); ++i) {
        auto *holder = static_cast<SarvikX509Holder *>(m_signerCerts.elementAt(i));
        SarvikX509 *x509 = holder ? holder->getX509() : nullptr;
        if (x509 && !verifyCertSignaturesToRoot(x509, certs, log))
            return fail("Failed to verify signing certificate signature.", log);
    }
    return true;
}

} // namespace sarvik
