// CMS SignedData made by this system (RFC 5652 5): the SignerInfos, signed with RSA (PKCS#1 v1.5 or
// RSASSA-PSS), ECDSA and DSA keys held in memory or by a key store, and the signers' certificates
// and chains.
#include "sdk/core/clsbase.h"
#include "sdk/core/datasource.h"
#include "sdk/core/hashmap.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/storeprivatekey.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pki/cms/cades.h"
#include "sdk/pki/cms/cms_attrs.h"
#include "sdk/pki/cms/cmsbuild.h"
#include "sdk/pki/cms/pkcs7.h"
#include "sdk/pki/x509/cmsnodes.h"
#include "sdk/pki/x509/pkioids.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/rsapadding.h"

namespace sarvik {

namespace {

// Room reserved in the DER output beyond the content: the certificates and signer infos.
const size_t kSignDerMargin = 16384;

// SEQUENCE { hash OID [, NULL] }: SHA-1's OID for an id without one.
Asn1 *signDigestAlgorithm(int hashId, bool withNull, LogBase &log) {
    // The same helper fills the SignedData's digestAlgorithms set and each SignerInfo's
    // digestAlgorithm, with the same flag, so the two agree. For SHA-256 the sequence holds 13
    // bytes (30 0D) with the NULL and 11 bytes (30 0B) without it.
    AlgorithmIdentifier alg;
    (void)alg.setHashAlgId(hashId);
    return alg.generateDigestAsn(log, withNull);
}

// Builds the signatureAlgorithm of one SignerInfo from the key's type, or returns null after
// logging when the key type or its pairing with the hash is not covered. The first argument of
// signatureAlgorithmOid picks the family: 1 for RSA, 2 for DSA, 3 for ECDSA. Only an RSA key looks
// at usePss and includeNull.
Asn1 *signerSignatureAlgId(int keyType, int keyBits, bool usePss, int hashId, bool includeNull, LogBase &log) {
    const char *oid = nullptr;
    if (keyType == kKeyRsa) {
        if (usePss) {
            StringBuffer hashOid;
            (void)hashAlgIdToOidText(hashId, hashOid);
            // PSS parameters carry the salt length, which depends on both the hash and the key
            // size; this is the only use of keyBits.
            return createPssAlgorithmIdentifier(hashOid.getString(), int(pss_max_salt_len(hashId, uint32_t(keyBits))));
        }
        // With the option set, the plain rsaEncryption OID is written. It names no hash, so a
        // reader then learns the hash from the digestAlgorithm field alone.
        oid = log.hasUncommonOption("CmsForceSha1Oid") ? kOidRsaEncryption : signatureAlgorithmOid(1, hashId);
        return algorithmIdAsn(oid, includeNull);
    }
    if (keyType == kKeyEcc)
        oid = signatureAlgorithmOid(3, hashId);
    else if (keyType == kKeyDsa)
        oid = signatureAlgorithmOid(2, hashId);
    else {
        log.logError("The signing key is neither RSA, ECDSA nor DSA.");
        return nullptr;
    }
    // ECDSA and DSA identifiers are written without parameters, whatever includeNull says.
    if (oid) return algorithmIdAsn(oid, false);
    log.logError("The hash algorithm has no signature algorithm OID for this key type.");
    logHashAlg(hashId, log);
    return nullptr;
}

// The home of the certificate's private key (a key in memory is used in place, under the
// certificate's lock, and keeps the precomputed values of its last operation). inStore: the key
// stays in a key store, which signs it.
PrivateKeyOps *signPrivateKey(Certificate &cert, bool &inStore, LogBase &log) {
    // The caller takes over the returned reference and must hold the certificate's lock for as
    // long as it uses the key. On null the reason has been logged and inStore is left as it was.
    PrivateKeyOps *key = certPrivateKeyOps(cert, KeyRouteLines(), log);
    if (!key) {
        log.logError("Certificate does not have the associated private key.");
        XString dn;
        (void)cert.getSubjectDN(dn, log);
        log.logDataX("CertDN", dn);
        return nullptr;
    }
    inStore = key->home() == KeyHome::Store;
    if (inStore) {
        LogContextExitor ctx(log, "cngGetPublicKey");
        if (log.isVerbose()) log.logInfo("The private key is not exportable, will use MS CNG...");
    }
    return key;
}

// The signature over V (a PKCS#1 v1.5 signature covers V's DigestInfo); pssUsed says whether it is
// PSS.
bool signValue(PrivateKeyOps &key, bool inStore, bool usePss, int hashId, const DataBuffer &value, DataBuffer &sig,
               bool &pssUsed, LogBase &log) {
    // One row per key type that can sign. The texts serve the log only; the kind of signature
    // follows from the key type and the request.
    static const struct {
        int keyType;
        const char *failed;
        const char *lengthLine;
    } kKinds[] = {{kKeyRsa, "Failed to RSA sign digest of authenticated attributes", "rsaSigLen"},
                  {kKeyEcc, "Failed to ECC sign digest of authenticated attributes", "eccSigLen"},
                  {kKeyDsa, "Failed to DSA sign digest of authenticated attributes", "dsaSigLen"}};
    pssUsed = false;
    for (const auto &kind : kKinds) {
        if (kind.keyType != key.keyType()) continue;
        KeySignRequest req;
        req.hashId = hashId;
        // PSS exists for RSA only, so a PSS request with an ECC or DSA key is quietly an ordinary
        // signature.
        req.pss = usePss && kind.keyType == kKeyRsa;
        if (!key.signDigest(req, value.getData(), value.getSize(), sig, log)) {
            StringBuffer line(kind.failed);
            (void)line.append(inStore ? " using CNG." : ".");
            log.logError(line.getString());
            return false;
        }
        if (inStore) log.logInfo("Successfully signed using MS CNG.");
        // Read back from the request after signing rather than copied from req.pss: the key
        // reports what it really made, and addSignerInfo depends on the difference to notice a
        // fallback to PKCS#1 v1.5.
        pssUsed = req.pssUsed;
        log.logDataLong(kind.lengthLine, sig.getSize());
        return true;
    }
    // A key type without a row ends here with no log line. signedSignerInfo does not get this far
    // with one, because signerSignatureAlgId has already refused and logged it.
    return false;
}

// The SignerInfo up to its signature, whose value goes to sig; null when no signature was made.
// The certificate's lock is held while its key is used, and let go before a time stamp is asked
// for over the network. pssUsed: whether the signature made is PSS.
Asn1 *signedSignerInfo(Certificate &cert, const DataBuffer &digest, _clsCades &cades, ClsJsonObject &attrsJson,
                       int hashId, bool usePss, bool includeNull, DataBuffer &sig, bool &pssUsed, LogBase &log) {
    CritSecExitor certLock(&cert);
    pssUsed = false;
    bool inStore = false;
    RcRef<PrivateKeyOps> key(signPrivateKey(cert, inStore, log));
    if (!key) return nullptr;
    // The signer is named by issuer and serial number, which is the form that goes with SignerInfo
    // version 1 below.
    Asn1 *sid = issuerAndSerialAsn(cert, log);
    if (!sid) return nullptr;
    RcRef<Asn1> signerInfo(cmsSequence({Asn1::newInteger(1), sid, signDigestAlgorithm(hashId, includeNull, log)}));
    // Made before the signed attributes because they need its OID, yet appended after them: the
    // field order is version, signer identifier, digestAlgorithm, [0] signed attributes,
    // signatureAlgorithm, signature.
    RcRef<Asn1> sigAlg(signerSignatureAlgId(key->keyType(), key->keyBits(), usePss, hashId, includeNull, log));
    if (!sigAlg) log.logError("Failed to get signerInfo AlgorithmIdentifier.");
    StringBuffer sigAlgOid;
    if (!signerInfo || !sigAlg || !sigAlg->getSubItem(0) || !sigAlg->getSubItem(0)->getOidText(sigAlgOid))
        return nullptr;

    // Must be set before the attributes are created, since cades is how the hash choice reaches
    // that call.
    cades.m_signingHashAlg = hashId;
    // Null here means signing without signed attributes. The two branches below then differ in
    // what is signed: with attributes, the hash of their encoding; without them, the content
    // digest itself, not hashed a second time.
    RcRef<Asn1> attrs(createAuthenticatedAttributes(digest, sigAlgOid, cert, cades, attrsJson, log));
    DataBuffer value;
    if (attrs) {
        DataBuffer attrsDer;
        // The field goes into the SignerInfo under tag [0], while CMS has the signature cover the
        // same attributes encoded with the SET tag. That is why the bytes to hash come back
        // separately in attrsDer and the field itself is not hashed.
        Asn1 *field = cmsAttributesField(*attrs, 0, attrsDer, log);
        if (!field || !signerInfo->appendSubItem(field) ||
            !hashBytesToDb(attrsDer.getData(), attrsDer.getSize(), hashId, value))
            return nullptr;
    } else {
        StringBuffer hex;
        if (digest.appendHexToSb(hex)) log.logDataSb("signerInfo_messageDigest", hex);
        if (!value.appendDb(digest)) return nullptr;
    }
    // The order of these operands matters: sig is filled by signValue and read by the next one,
    // and a failure at any step stops the rest. The early returns leave signerInfo with its
    // holder, which drops the half-built structure.
    if (!signerInfo->appendSubItem(sigAlg.release()) ||
        !signValue(*key.get(), inStore, usePss, hashId, value, sig, pssUsed, log) ||
        !signerInfo->appendSubItem(Asn1::newOctetString(sig.getData(), sig.getSize())))
        return nullptr;
    return signerInfo.release();
}

// Appends the SignerInfo when a signature was made; false also when the unsigned attributes (the
// time stamp) could not be made, though the SignerInfo is appended then.
bool addSignerInfo(Asn1 &signerInfos, Certificate &cert, const DataBuffer &digest, _clsCades &cades,
                   ClsJsonObject &attrsJson, int hashId, bool usePss, bool includeNull, LogBase &log) {
    // Signing, a possible second signing, and the unsigned attributes run in that order. The
    // unsigned ones are built from sig, so they can only follow the final signature; a time stamp
    // taken over the first, dropped signature would not match.
    LogContextExitor ctx(log, "addSignerInfo");
    DataBuffer sig;
    bool pssUsed = false;
    Asn1 *made = signedSignerInfo(cert, digest, cades, attrsJson, hashId, usePss, includeNull, sig, pssUsed, log);
    if (made && usePss && !pssUsed) {
        // The key could not make PSS and signed PKCS#1 v1.5. The signatureAlgorithm, and the signed
        // attribute that repeats it, must name the signature made, so the SignerInfo is made again.
        log.logInfo("The signer made a PKCS#1 v1.5 signature in place of PSS; signing again as PKCS#1 v1.5.");
        RcRef<Asn1> dropped(made);
        // The whole SignerInfo is rebuilt with usePss false, so the key is used twice for this
        // signer. PSS is no longer asked for, so one repeat is enough.
        made = signedSignerInfo(cert, digest, cades, attrsJson, hashId, false, includeNull, sig, pssUsed, log);
    }
    RcRef<Asn1> signerInfo(made);
    if (!signerInfo) return false;
    bool ok = true;
    bool unauthOk = true;
    // Null with unauthOk still true means there are no unsigned attributes to add, which is not an
    // error; unauthOk turning false is what reports a failure.
    if (Asn1 *unauth = createUnauthenticatedAttributes(sig, cades, attrsJson, unauthOk, log)) {
        RcRef<Asn1> set(unauth);
        DataBuffer der;
        Asn1 *field = cmsAttributesField(*set, 1, der, log);
        ok = field && signerInfo->appendSubItem(field);
    }
    if (!unauthOk) {
        log.logError("Some or all of the unauthenticated attributes could not be created.");
        ok = false;
    }
    // The append stands before ok so that it happens in either case. createPkcs7Signature gives up
    // the whole message on false, so an incomplete SignerInfo does not reach its output.
    return signerInfos.appendSubItem(signerInfo.release()) && ok;
}

// The certificate as it came, written back byte for byte.
bool appendCertDer(Certificate &cert, Asn1 &certsNode, LogBase &log) {
    XString serial, dn;
    (void)cert.getSerialNumber(serial, log);
    (void)cert.getSubjectDN(dn, log);
    log.logDataX("AddingCertWithSerialNumber", serial);
    log.logDataX("addingCert", dn);
    DataBuffer der;
    // The issuer's signature covers the exact bytes of the certificate, so it is decoded only
    // shallowly; writing it anew from a full tree could change the encoding and break that
    // signature.
    Asn1 *node = cert.getDer(der, log) ? decodeToAsnShallow(der.getData(), der.getSize(), log) : nullptr;
    if (node && certsNode.appendSubItem(node)) return true;
    log.logError("Failed to add certificate to ASN");
    return false;
}

// The certificates field: each signer's certificate with its chain (root end first), each subject
// DN once, then the extra certificates of the options.
class SignCertSet {
public:
    // The node and the log are borrowed and must outlive the set; the map is owned. If the map
    // could not be allocated, contains answers false and add fails, so the error surfaces at the
    // first add.
    SignCertSet(Asn1 &node, LogBase &log) : m_node(node), m_log(log), m_dns(_svHashMap::createNewObject(64)) {}
    ~SignCertSet() { delete m_dns; }
    SignCertSet(const SignCertSet &) = delete;
    SignCertSet &operator=(const SignCertSet &) = delete;

    // Only the subject DN is compared, not the serial number. A DN that cannot be read gives
    // false, and the add that follows fails on the same read, so the problem is not passed over.
    bool contains(Certificate &cert) {
        XString dn;
        return cert.getSubjectDN(dn, m_log) && m_dns && m_dns->hashContains(dn.getUtf8());
    }
    // Does not look for duplicates itself; callers ask contains first.
    bool add(Certificate &cert) {
        XString dn;
        if (!m_dns || !cert.getSubjectDN(dn, m_log) || !appendCertDer(cert, m_node, m_log)) return false;
        // Counted as soon as the certificate is in the node, even if recording its DN then fails,
        // so the count matches what the field holds.
        ++m_count;
        return m_dns->hashAddKey(dn.getUtf8());
    }
    int count() const { return m_count; }

private:
    Asn1 &m_node;
    LogBase &m_log;
    _svHashMap *m_dns;
    int m_count = 0;
};

// Adds one signer's chain to the set, leaving out what earlier signers brought in. A failed build
// does not stop it: the certificates that were found are still added and logged, but the result is
// false, which makes createPkcs7Signature fail.
bool signAddChain(Certificate &cert, bool includeRoot, SystemCerts &certs, SignCertSet &set, LogBase &log) {
    ExtPtrArray chain;
    chain.setOwnsObjects(true);
    bool reachedRoot = false;
    bool ok = true;
    if (!certs.buildCertChain(&cert, includeRoot, SystemCerts::kChainSignaturesOnly, chain, reachedRoot, log)) {
        log.logError("Failed to build certificate chain");
        ok = false;
    }
    const int n = chain.getSize();
    log.logDataLong("numCertsInChain", n);
    // Walked from the last index down, so a chain of three is added in the order 2, 1, 0, with the
    // root end first.
    for (int i = n - 1; i >= 0; --i) {
        Certificate *c = certAtIndex(chain, i, log);
        if (!c) continue;
        XString serial;
        (void)c->getSerialNumber(serial, log);
        log.logDataX("AddingCertWithSerialNum", serial);
        // Signers often share issuers. If two signers hang from the same intermediate and root,
        // the second chain adds just its own end certificate.
        if (set.contains(*c)) {
            XString dn;
            (void)c->getSubjectDN(dn, log);
            log.logInfo("Skipping this cert because it was already added...");
            log.logDataX("distinguishedName", dn);
            continue;
        }
        if (!set.add(*c)) ok = false;
    }
    return ok;
}

// Fills certsNode in two passes, the signers first and the extra certificates after them. A
// failure is remembered in ok and the remaining certificates are still tried, so the log covers
// them all; numAdded is set either way.
bool signAddCertificates(ExtPtrArray &signingCerts, bool includeChain, bool includeRoot, _clsCades &cades,
                         SystemCerts &certs, Asn1 &certsNode, int &numAdded, LogBase &log) {
    SignCertSet set(certsNode, log);
    bool ok = true;
    for (int i = 0; i < signingCerts.getSize(); ++i) {
        Certificate *cert = certAtIndex(signingCerts, i, log);
        // A signer may already be present as part of an earlier signer's chain.
        if (!cert || set.contains(*cert)) continue;
        if (cert->isSelfIssued(log)) {
            log.logInfo("This is a self-signed certificate...");
            includeChain = false;
            // The &= form evaluates its right side even when ok is already false, so an earlier
            // failure does not keep this certificate from being added.
            ok &= set.add(*cert);
        } else if (includeChain) {
            ok &= signAddChain(*cert, includeRoot, certs, set, log);
        } else {
            log.logInfo("Not embedding certificate chain..");
            ok &= set.add(*cert);
        }
    }
    for (int i = 0; i < cades.m_extraCerts.getSize(); ++i) {
        // The cast is unchecked, so m_extraCerts must hold Certificate objects and nothing else.
        auto *cert = static_cast<Certificate *>(cades.m_extraCerts.getRcAt(i));
        if (!cert || set.contains(*cert)) continue;
        XString serial, dn;
        (void)cert->getSerialNumber(serial, log);
        (void)cert->getSubjectDN(dn, log);
        log.logDataX("addingOcspCertWithSerialNumber", serial);
        log.logDataX("addingOcspCert", dn);
        if (!set.add(*cert)) {
            log.logError("Failed to add OCSP certificate to ASN");
            ok = false;
        }
    }
    numAdded = set.count();
    log.logDataLong("numCertsAdded", numAdded);
    return ok;
}

// Builds the encapContentInfo and uses up the content: once past the detached return, the caller's
// buffer is empty. A detached signature keeps just the content type OID, with no [0] field at all.
Asn1 *signEncapContent(DataBuffer &content, bool detached, _clsCades &cades, LogBase &log) {
    RcRef<Asn1> encap(cmsSequence({cmsOid(cades.wantDigestedData() ? kOidDigestedData : kOidData)}));
    if (!encap || detached) return encap.release();
    const bool constructed = cades.wantConstructedOctets() || cades.hasIcpBrasilAttributes() ||
                             log.hasUncommonOption("UseConstructedOctets");
    if (log.isVerbose())
        log.logInfo(constructed ? "Using ASN.1 constructed octets for data in 1.2.840.113549.1.7.1."
                                : "Using ASN.1 octet string for data in 1.2.840.113549.1.7.1.");
    // The two helpers differ in what they return: constructedOctetsContent supplies the finished
    // field to append, while the primitive octet string still has to be put inside a [0] here.
    Asn1 *wrapped = constructed ? constructedOctetsContent(content.getData(), content.getSize())
                                : cmsNode(Asn1::newContextConstructed(0), {octetStringTaking(content)});
    content.clearAndFree();
    if (!wrapped || !encap->appendSubItem(wrapped)) return nullptr;
    return encap.release();
}

} // namespace

// Hashes the content once, makes every SignerInfo from that digest, then assembles the SignedData
// around them and encodes it. The signers come first because they need only the digest, and a
// failed one ends the work before any certificates are gathered. With an empty signingCerts the
// loop does nothing and a message with an empty signerInfos set results.
bool Pkcs7::createPkcs7Signature(_svDataSource &content, bool detached, bool usePss, int hashId, bool includeChain,
                                 bool includeRoot, _clsCades &cades, ExtPtrArray &signingCerts, SystemCerts &certs,
                                 DataBuffer &out, LogBase &log) {
    LogContextExitor ctx(log, "createPkcs7Signature");
    StringBuffer keyword;
    (void)hashAlgIdToKeyword(hashId, keyword);
    log.logDataSb("hashAlgorithm", keyword);
    // Decided once for the whole message, so that digestAlgorithms and all SignerInfos use the
    // same form. Forcing the V2 signing certificate attribute turns the NULL off without asking
    // the other setting.
    const bool includeNull = !cades.m_forceSigningCertV2 && cades.includeAlgorithmIdNull(log);

    DataBuffer digest, collected;
    // The source is read in a single pass that hashes it and, for an attached signature, also
    // collects it. When detached, nothing is collected and collected stays empty.
    if (!hashDataSource(content, hashId, detached ? nullptr : &collected, digest, nullptr, log)) {
        log.logError("Failed to digest data for PKCS7 signature.");
        return false;
    }
    log.logDataBool("isDetachedSignature", detached);
    // Taken now because signEncapContent empties collected; the size is needed again when the
    // output buffer is reserved. It is 0 for a detached signature.
    const size_t contentSize = collected.getSize();
    if (!detached) log.logDataLong("dataContentSize", int64_t(contentSize));
    log.logDataLong("numSigningCerts", signingCerts.getSize());

    RcRef<Asn1> signerInfos(Asn1::newSet());
    ClsJsonObject *attrsJson = ClsJsonObject::createNewObject();
    _clsOwner attrsOwner;
    // Handed to the owner before the null check, so the JSON object is let go on every return
    // below.
    attrsOwner.m_obj = attrsJson;
    if (!signerInfos || !attrsJson) return false;
    (void)loadSigningAttributes(cades, *attrsJson, log);
    bool ok = true;
    // Goes on after a failure so that each signer's problem is logged in one run; the message is
    // refused afterwards if any signer failed.
    for (int i = 0; i < signingCerts.getSize(); ++i) {
        Certificate *cert = certAtIndex(signingCerts, i, log);
        if (!cert || !addSignerInfo(*signerInfos, *cert, digest, cades, *attrsJson, hashId, usePss, includeNull, log))
            ok = false;
    }
    if (!ok) {
        log.logError("Failed to create one or more SignerInfos...");
        return false;
    }

    // Version 3 is required when the content type is something other than plain data; with plain
    // data and version 1 SignerInfos it is 1. The digestAlgorithms set needs just one entry, since
    // all signers use hashId.
    RcRef<Asn1> signedData(cmsSequence({Asn1::newInteger(cades.wantDigestedData() ? 3 : 1),
                                        cmsNode(Asn1::newSet(), {signDigestAlgorithm(hashId, includeNull, log)}),
                                        signEncapContent(collected, detached, cades, log)}));
    RcRef<Asn1> certsNode(Asn1::newContextConstructed(0));
    if (!signedData || !certsNode) return false;
    int numAdded = 0;
    ok = signAddCertificates(signingCerts, includeChain, includeRoot, cades, certs, *certsNode, numAdded, log);
    // The certificates field is optional and is left out when nothing was added, rather than
    // written empty. It has to go in before the signerInfos, as the fields of a SEQUENCE are read
    // by position.
    if (numAdded > 0 && !signedData->appendSubItem(certsNode.release())) return false;
    if (!ok || !signedData->appendSubItem(signerInfos.release())) return false;

    RcRef<Asn1> contentInfo(
        cmsSequence({cmsOid(kOidSignedData), cmsNode(Asn1::newContextConstructed(0), {signedData.release()})}));
    // Room for the content and what surrounds it, so that a large message is not regrown in steps.
    DataBuffer der;
    // For 1,000,000 content bytes this reserves 1,016,384; a detached signature reserves the
    // margin alone.
    if (!contentInfo || !der.ensureCapacity(contentSize + kSignDerMargin) || !contentInfo->encodeDer(der, false, log))
        return false;
    // The caller's buffer is touched only here, after encoding has succeeded, so on any false
    // return it still holds what it held before.
    out.clear();
    out.takeFrom(der);
    return true;
}

} // namespace sarvik
