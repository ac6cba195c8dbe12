// CMS signature verification (RFC 5652 section 5.6): the detached form over a separate content
// source and the opaque form over the encapsulated content. The content is read once, every needed
// digest updated from the same piece; each signer's messageDigest is compared with the content's
// digest and its signature checked over its signed attributes (or the content digest when it has
// none) with RSASSA-PKCS1-v1_5 (RFC 8017 section 8.2), RSASSA-PSS (RFC 4056), ECDSA (RFC 5753) or DSA
// (RFC 3370). "Verified" means that every signer is valid with the certificates the message carries
// (as openssl cms -verify decides): the signers' chains are checked up to a trust anchor only when
// m_verifySignerCertChains is set.
#include <optional>
#include <vector>

#include "sdk/core/bytearray.h"
#include "sdk/core/clsbase.h"
#include "sdk/core/datasource.h"
#include "sdk/core/log.h"
#include "sdk/core/objectbase.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pki/cms/cades.h"
#include "sdk/pki/cms/cmsids.h"
#include "sdk/pki/cms/cmslimits.h"
#include "sdk/pki/cms/pkcs7.h"
#include "sdk/pki/cms/pkcs7_verify.h"
#include "sdk/pki/x509/pkioids.h"
#include "sdk/pki/x509/x509.h"
#include "sdk/pubkey/dsasig.h"
#include "sdk/pubkey/ecckey.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/pubkey/rsa2.h"
#include "sdk/pubkey/rsapadding.h"

namespace sarvik {

namespace {

struct VerDigest {
    const char *oid;
    const char *jsonName;
    int hashId;
    const char *label;
};
// The digests a signature may name, in the order their lines are logged.
const VerDigest kVerDigests[] = {
    {"1.3.14.3.2.26", "sha1", kHashSha1, "SHA1"},
    {"1.2.840.113549.2.5", "md5", kHashMd5, "MD5"},
    {"1.2.840.113549.2.2", "md2", kHashMd2, "MD2"},
    {"2.16.840.1.101.3.4.2.1", "sha256", kHashSha256, "SHA256"},
    {"2.16.840.1.101.3.4.2.2", "sha384", kHashSha384, "SHA384"},
    {"2.16.840.1.101.3.4.2.3", "sha512", kHashSha512, "SHA512"},
};
const int kNumVerDigests = 6;
const char kVerOidSha1WithRsa[] = "1.2.840.113549.1.1.5";
const uint32_t kVerPieceSize = 4096;

int verDigestIndex(const char *oid) {
    StringBuffer text(oid);
    for (int i = 0; i < kNumVerDigests; ++i)
        if (text.equals(kVerDigests[i].oid)) return i;
    return -1;
}

bool verIsWeakDigest(int index) {
    return index >= 0 && (kVerDigests[index].hashId == kHashMd5 || kVerDigests[index].hashId == kHashMd2);
}

// The signature algorithms each kind of key signs with, by the key's algorithm in its certificate
// (RFC 3370 section 3, RFC 4056, RFC 5753, RFC 5754 section 3): RSA with PKCS#1 v1.5 under any hash
// or RSASSA-PSS, an RSASSA-PSS key with RSASSA-PSS alone; ECDSA and DSA with their own OIDs, and the
// key's OID, which some signers write instead (for an EC key also its curve's OID: see
// signatureFitsKey).
struct VerKeySignatures {
    const char *keyOid;
    const char *signatureOids[11];
};
const VerKeySignatures kVerKeySignatures[] = {
    {"1.2.840.113549.1.1.1",
     {"1.2.840.113549.1.1.1", "1.2.840.113549.1.1.2", "1.2.840.113549.1.1.4", "1.2.840.113549.1.1.5",
      "1.2.840.113549.1.1.10", "1.2.840.113549.1.1.11", "1.2.840.113549.1.1.12", "1.2.840.113549.1.1.13",
      "1.2.840.113549.1.1.14", "1.3.14.3.2.29"}},
    {"1.2.840.113549.1.1.10", {"1.2.840.113549.1.1.10"}},
    {"1.2.840.10045.2.1",
     {"1.2.840.10045.4.1", "1.2.840.10045.4.3.1", "1.2.840.10045.4.3.2", "1.2.840.10045.4.3.3", "1.2.840.10045.4.3.4",
      "1.2.840.10045.2.1"}},
    {"1.2.840.10040.4.1",
     {"1.2.840.10040.4.3", "2.16.840.1.101.3.4.3.1", "2.16.840.1.101.3.4.3.2", "2.16.840.1.101.3.4.3.3",
      "2.16.840.1.101.3.4.3.4", "1.3.14.3.2.27", "1.2.840.10040.4.1"}},
};

// Some PKCS#7 signing code writes an EC key's named curve as its signatureAlgorithm: that is read
// as ECDSA with the digest the digestAlgorithm names, as the other ECDSA OIDs are.
bool signatureFitsKey(const StringBuffer &keyOid, _svPublicKey &publicKey, const StringBuffer &signatureOid) {
    if (publicKey.isEcdsa() && signatureOid.equalsSb(publicKey.getEccKey()->curve.oid)) return true;
    for (const VerKeySignatures &key : kVerKeySignatures) {
        if (!keyOid.equals(key.keyOid)) continue;
        for (const char *oid : key.signatureOids)
            if (oid && signatureOid.equals(oid)) return true;
    }
    return false;
}

// The digest a signer's signature is made with: the PSS hash for RSASSA-PSS (SHA-1 when the
// parameters leave it out, RFC 4055 section 3.1), else the signer's digestAlgorithm.
const char *signerDigestOid(SignerInfo &signer) {
    if (!signer.m_signingAlgOid.getUtf8Sb().equals(kOidRsaPss)) return signer.m_digestAlgOid.getUtf8();
    return signer.m_pssHashAlg.isEmpty() ? kVerDigests[0].oid : signer.m_pssHashAlg.getUtf8();
}

// The content digests of one verification: each algorithm runs at most once, all from one pass
// over the content.
class ContentDigests {
public:
    // True the first time an algorithm is asked for.
    bool switchOn(int index) {
        if (m_hashers[index]) return false;
        m_hashers[index].emplace(kVerDigests[index].hashId);
        return true;
    }
    bool isOn(int index) const { return index >= 0 && m_hashers[index].has_value(); }
    const DataBuffer &digest(int index) const { return m_digests[index]; }

    bool hashSource(_svDataSource &source, LogBase &log) {
        ByteArrayOwner buffer(newByteArray(kVerPieceSize));
        if (!buffer.m_array) return fail("Failed to allocate memory for hashing.", log);
        int64_t total = 0;
        while (!source.endOfStream()) {
            uint32_t n = 0;
            if (!source.readSourcePM(buffer.m_array, kVerPieceSize, &n, nullptr, log))
                return fail("Failed to read the signed content.", log);
            if (n == 0) break;
            for (auto &hasher : m_hashers)
                if (hasher) hasher->update(buffer.m_array, n);
            total += n;
        }
        log.logDataInt64("numBytesDigested", total);
        for (int i = 0; i < kNumVerDigests; ++i) {
            if (!m_hashers[i]) continue;
            uint8_t digest[kMaxHashLen];
            if (!m_hashers[i]->final(digest) || !m_digests[i].append(digest, m_hashers[i]->outputLength()))
                return false;
            if (log.isVerbose()) {
                StringBuffer name(kVerDigests[i].jsonName);
                if (name.append("_hash")) log.logDataHexBytes(name.getString(), digest, m_hashers[i]->outputLength());
            }
        }
        return true;
    }

private:
    std::optional<_svHasher> m_hashers[kNumVerDigests];
    DataBuffer m_digests[kNumVerDigests];
};

void logComputing(int index, bool fromList, LogBase &log) {
    StringBuffer line("Computing ");
    if (line.append(kVerDigests[index].label) && line.append(" message digest.") &&
        (!fromList || kVerDigests[index].hashId != kHashSha256 || line.append(".")))
        log.logInfo(line.getString());
}

// What one signer's signature check needs.
struct SignerCheck {
    SignerInfo &signer;
    _svPublicKey &key;
    int digestIndex;        // into kVerDigests
    const DataBuffer &hash; // of the signed attributes, or the content digest
    bool withAttrs;
};

// The no-attributes messages carry one more full stop than those of signed attributes.
void logOutcome(bool ok, bool valid, const char *kind, bool withAttrs, LogBase &log) {
    // The text around the kind: could not check, verified, invalid.
    static const char *const kAround[3][2] = {
        {"Failed to verify ", " signature."}, {"", " signature verified."}, {"", " signature is invalid."}};
    const char *const *around = kAround[!ok ? 0 : valid ? 1 : 2];
    StringBuffer line(around[0]);
    if (!line.append(kind) || !line.append(around[1]) || (!withAttrs && !line.append("."))) return;
    if (ok && valid)
        log.logInfo(line.getString());
    else
        log.logError(line.getString());
}

bool checkRsaPkcs1(const SignerCheck &c, LogBase &log) {
    const DataBuffer &sig = c.signer.m_encryptedDigest;
    bool verified = false;
    // The whole block is compared with the DigestInfo of the signer's own digest algorithm: the hash
    // named inside the signature chooses nothing, and nothing may follow the DigestInfo.
    const bool ok =
        Rsa2::verifyHash(sig.getData(), sig.getSize(), c.hash.getData(), c.hash.getSize(),
                         kVerDigests[c.digestIndex].hashId, kRsaPkcs1v15, 0, verified, *c.key.getRsaKey(), 0, log);
    if (ok && verified) {
        if (c.withAttrs) log.logInfo("Digest of authenticated attributes DER matches.");
        return true;
    }
    if (!c.withAttrs) return fail("Calculated digest does not match the decrypted digest.", log);
    log.logError("Authenticated attributes DER digest does not match the decrypted digest.");
    log.logDataHexBytes("aaDigest", c.hash.getData(), c.hash.getSize());
    log.logDataUint("aaDigestSize", c.hash.getSize());
    StringBuffer carriedOid;
    DataBuffer carried;
    if (c.signer.unsignSignature(c.key, carriedOid, carried, log)) {
        log.logDataHexBytes("unsignedSignature", carried.getData(), carried.getSize());
        log.logDataUint("unsignedSignatureSize", carried.getSize());
    }
    return false;
}

bool checkSignerSignature(const SignerCheck &c, LogBase &log) {
    const DataBuffer &sig = c.signer.m_encryptedDigest;
    const int hashId = kVerDigests[c.digestIndex].hashId;
    if (c.signer.m_signingAlgOid.getUtf8Sb().equals(kOidRsaPss)) {
        if (!c.key.isRsa()) return fail("An RSASSA-PSS signature needs an RSA key.", log);
        const bool valid = Rsa2::verifyRsaPss(sig.getData(), sig.getSize(), c.hash.getData(), c.hash.getSize(), hashId,
                                              hashId, *c.key.getRsaKey(), log);
        if (!c.withAttrs) {
            if (!valid) log.logError("RSASSA-PSS signature validation failed.");
        } else if (valid) {
            log.logInfo("RSASSA-PSS signature of authenticated attributes is valid.");
        } else {
            log.logError("RSASSA-PSS signature of authenticated attributes is invalid.");
        }
        return valid;
    }
    if (c.key.isDsa()) {
        bool valid = false;
        const bool ok = dsaVerifyAsnSig(sig.getData(), sig.getSize(), c.hash.getData(), c.hash.getSize(),
                                        *c.key.getDsaKey(), valid, log);
        logOutcome(ok, valid, "DSA", c.withAttrs, log);
        return ok && valid;
    }
    if (c.key.isEcdsa()) {
        bool valid = false;
        const bool ok = c.key.getEccKey()->eccVerifyHash(sig.getData(), sig.getSize(), false, 0, c.hash.getData(),
                                                         c.hash.getSize(), valid, log);
        logOutcome(ok, valid, "ECC", c.withAttrs, log);
        return ok && valid;
    }
    return checkRsaPkcs1(c, log);
}

} // namespace

// ---- entry points ----

bool Pkcs7::verifyDetachedSignature(_svDataSource &content, _clsCades &cades, SystemCerts &certs, LogBase &log) {
    LogContextExitor ctx(log, "verifyDetachedSignature");
    if (!m_signedData) {
        log.logError("Cannot verify detached signature -- not a PKCS7 SignedData object.");
        log.logDataUint("m_type", m_type);
        return false;
    }
    return m_signedData->verifySignature(content, m_authAttrsDer, m_unauthAttrsDer, "pkcs7.verify.", cades, certs,
                                         nullptr, log);
}

bool Pkcs7::verifyOpaque(DataBuffer &content, _clsCades &cades, SystemCerts &certs, LogBase &log) {
    if (!m_signedData) {
        content.clear();
        log.logError("Cannot verify opaque signature -- not a PKCS7 SignedData object.");
        log.logDataUint("m_type", m_type);
        return false;
    }
    return m_signedData->verifyOpaqueSignature(content, m_authAttrsDer, m_unauthAttrsDer, "pkcs7.verify.", cades, certs,
                                               nullptr, log);
}

bool Pkcs7::unOpaqueSign(_clsCades &cades, SystemCerts &certs, DataBuffer &content, LogBase &log) {
    LogContextExitor ctx(log, "unOpaqueSign");
    return verifyOpaque(content, cades, certs, log);
}

bool Pkcs7_SignedData::verifyOpaqueSignature(DataBuffer &content, ExtPtrArray &authAttrs, ExtPtrArray &unauthAttrs,
                                             const char *jsonPrefix, _clsCades &cades, SystemCerts &certs,
                                             ClsJsonObject *json, LogBase &log) {
    LogContextExitor ctx(log, "verifyOpaqueSignature");
    content.clear();
    if (!content.appendDb(m_content)) return false;
    _svMemoryDataSource source;
    source.takeData(m_content.getData(), m_content.getSize());
    return verifySignature(source, authAttrs, unauthAttrs, jsonPrefix, cades, certs, json, log);
}

// ---- the verification ----

namespace {

// The per-run state of Pkcs7_SignedData::verifySignature. A message verifies only when every one of
// its signers does: a signature that verifies must not lend its standing to another that does not,
// so a forged co-signer fails the whole message, and only the signers that verified are listed.
class SignedDataVerifier {
public:
    SignedDataVerifier(Pkcs7_SignedData &sd, ExtPtrArray &authAttrs, ExtPtrArray &unauthAttrs, _clsCades &cades,
                       SystemCerts &certs, ClsJsonObject &json)
        : m_sd(sd), m_authAttrs(authAttrs), m_unauthAttrs(unauthAttrs), m_cades(cades), m_certs(certs), m_json(json) {}

    bool run(_svDataSource &content, LogBase &log);

private:
    void switchOnListedDigests(LogBase &log);
    bool switchOnSignerDigests(LogBase &log);
    bool messageDigestMatches(SignerInfo &signer, LogBase &log);
    bool verifySigner(int index, LogBase &log);
    SarvikX509 *signerCert(int index, SignerInfo &signer, LogBase &log);
    bool keyVerifies(int index, SignerInfo &signer, SarvikX509 &cert);
    bool signatureValid(int index, SignerInfo &signer, _svPublicKey &key, StringBuffer &signingTime, LogBase &log);
    bool tokensValid(int index, LogBase &log);
    bool appendSignerCert(SarvikX509 *cert, const StringBuffer &signingTime);
    void logFailedSigner(int index, LogBase &log);
    const DataBuffer *attrsAt(ExtPtrArray &list, int index) const {
        return static_cast<const DataBuffer *>(list.elementAt(index));
    }

    Pkcs7_SignedData &m_sd;
    ExtPtrArray &m_authAttrs;
    ExtPtrArray &m_unauthAttrs;
    _clsCades &m_cades;
    SystemCerts &m_certs;
    ClsJsonObject &m_json;
    ContentDigests m_digests;
    bool m_allDigestsMatched = true;
};

void SignedDataVerifier::switchOnListedDigests(LogBase &log) {
    LogNull quiet;
    StringBuffer arrayPath;
    XString prefix;
    m_json.getPathPrefix(prefix);
    if (!arrayPath.append(prefix.getUtf8()) || !arrayPath.append("digestAlgorithms")) return;
    int n = m_json.arraySizeAtPath(arrayPath.getString(), quiet);
    if (n < 0) n = 0;
    for (int i = 0; i < m_sd.m_digestAlgorithms.getSize(); ++i) {
        auto *alg = static_cast<AlgorithmIdentifier *>(m_sd.m_digestAlgorithms.elementAt(i));
        const char *oid = alg->m_oid.getString();
        const int index = alg->m_oid.equals(kVerOidSha1WithRsa) ? 0 : verDigestIndex(oid);
        if (index >= 0 && !m_digests.switchOn(index)) continue;
        m_json.put_I(n++);
        (void)m_json.updateStringAtPath("digestAlgorithms[i]", index >= 0 ? kVerDigests[index].jsonName : oid, quiet);
        if (index >= 0) {
            logComputing(index, true, log);
        } else {
            log.logError("Unsupported PKCS7 digest algorithm.");
            log.logDataStr("digestOid", oid);
        }
    }
}

bool SignedDataVerifier::switchOnSignerDigests(LogBase &log) {
    for (int i = 0; i < m_sd.numSignerInfos(); ++i) {
        SignerInfo *signer = m_sd.getSignerInfo(i);
        signer->recordToJson(i, log);
        if (!signer->m_messageDigest.isEmpty()) {
            const int index = verDigestIndex(signer->m_digestAlgOid.getUtf8());
            if (index < 0) {
                log.logInfo("Unrecognized sigInfo digest algorithm");
                log.logDataX("sigInfoDigestAlgOid", signer->m_digestAlgOid);
                return false;
            }
            if (m_digests.switchOn(index)) logComputing(index, false, log);
        }
        // A signer without signed attributes is checked over the content digest of its own hash.
        const int own = verDigestIndex(signerDigestOid(*signer));
        if (own >= 0) (void)m_digests.switchOn(own);
    }
    return true;
}

bool SignedDataVerifier::messageDigestMatches(SignerInfo &signer, LogBase &log) {
    const int index = verDigestIndex(signer.m_digestAlgOid.getUtf8());
    if (index < 0) {
        log.logError("Unrecognized digest algorithm OID in SignerInfo.");
        log.logDataX("oid", signer.m_digestAlgOid);
        return false;
    }
    const DataBuffer &computed = m_digests.digest(index);
    const DataBuffer &received = signer.m_messageDigest;
    const int hashId = kVerDigests[index].hashId;
    if (hashId == kHashSha256) {
        log.logDataUint("sigInfo_messageDigest_len", received.getSize());
        log.logDataHexBytes("sigInfo_messageDigest", received.getData(), received.getSize());
    }
    if (received.equals(computed)) return true;
    // A time-stamp token checked against the data it stamps: its messageDigest covers the TSTInfo it
    // encapsulates, whose imprint must be the digest of the data.
    if (!verIsWeakDigest(index) && !m_sd.m_tstImprint.isEmpty() && m_sd.m_tstImprintHashAlg == hashId &&
        m_sd.m_tstImprint.equals(computed)) {
        DataBuffer tstInfoDigest;
        if (hashBytesToDb(m_sd.m_content.getData(), m_sd.m_content.getSize(), hashId, tstInfoDigest) &&
            received.equals(tstInfoDigest))
            return true;
    }
    if (hashId == kHashSha1) {
        log.logDataHexBytes("computedHash", computed.getData(), computed.getSize());
        log.logDataHexBytes("receivedHash", received.getData(), received.getSize());
    }
    StringBuffer line(kVerDigests[index].label);
    if (line.append(" message digest does not match.")) log.logError(line.getString());
    return false;
}

bool SignedDataVerifier::appendSignerCert(SarvikX509 *cert, const StringBuffer &signingTime) {
    LogNull quiet;
    SarvikX509Holder *holder = SarvikX509Holder::createFromX509(cert, quiet);
    if (!holder) return false;
    if (!m_sd.m_signerCerts.appendObject(holder)) {
        delete holder;
        return false;
    }
    StringBuffer *time = StringBuffer::createNewObjectFromStr(signingTime.getString());
    if (time && m_sd.m_signingTimes.appendObject(time)) return true;
    StringBuffer::deleteSb(time);
    return false;
}

bool SignedDataVerifier::signatureValid(int index, SignerInfo &signer, _svPublicKey &key, StringBuffer &signingTime,
                                        LogBase &log) {
    const DataBuffer *attrs = attrsAt(m_authAttrs, index);
    const bool withAttrs = attrs && !attrs->isEmpty();
    LogContextExitor ctx(log, withAttrs ? "authenticatedAttributes" : "noAuthenticatedAttributes");
    if (withAttrs) {
        bool fatal = false;
        (void)m_sd.processCmsSignerAttributes(index, *attrs, true, m_cades, m_certs, &m_json, fatal, log);
        (void)Pkcs7_SignedData::getSigningTimeFromAttrs(*attrs, signingTime, log);
    }
    const char *digestOid = signerDigestOid(signer);
    const int digestIndex = verDigestIndex(digestOid);
    if (digestIndex < 0) {
        log.logError("Unrecognized signature digest OID");
        log.logDataStr("digestOID", digestOid);
        return false;
    }
    if (verIsWeakDigest(digestIndex)) return fail("MD5 and MD2 signatures are not accepted.", log);
    // Signed attributes bind the content only through their messageDigest.
    if (withAttrs && signer.m_messageDigest.isEmpty()) return fail("The signed attributes hold no messageDigest.", log);
    DataBuffer attrsDigest;
    if (withAttrs && !hashBytesToDb(attrs->getData(), attrs->getSize(), kVerDigests[digestIndex].hashId, attrsDigest))
        return false;
    const SignerCheck check{signer, key, digestIndex, withAttrs ? attrsDigest : m_digests.digest(digestIndex),
                            withAttrs};
    return checkSignerSignature(check, log);
}

// How many of the certificates a signer names are tried by their keys: each try is a signature
// check, and a message may hold a thousand signers that each name the same thousand look-alikes.
const size_t kMaxSignerCandidates = 8;

// Of the first certificates the signer names, the first whose key verifies its signature; the first
// of them when none does (it is then refused with the reason). Null when the signer names none.
SarvikX509 *SignedDataVerifier::signerCert(int index, SignerInfo &signer, LogBase &log) {
    std::vector<SarvikX509 *> candidates;
    if (!m_sd.getSignerInfoCerts(signer, m_certs, candidates, log)) return nullptr;
    if (candidates.size() > 1)
        for (size_t i = 0; i < candidates.size() && i < kMaxSignerCandidates; ++i)
            if (keyVerifies(index, signer, *candidates[i])) return candidates[i];
    return candidates.front();
}

// The signature check of signatureValid alone, quietly, under the certificate's key.
bool SignedDataVerifier::keyVerifies(int index, SignerInfo &signer, SarvikX509 &cert) {
    LogNull quiet;
    const DataBuffer *attrs = attrsAt(m_authAttrs, index);
    const bool withAttrs = attrs && !attrs->isEmpty();
    const int digestIndex = verDigestIndex(signerDigestOid(signer));
    DataBuffer keyDer, attrsDigest;
    _svPublicKey key;
    if (digestIndex < 0 || !cert.x509_getPublicKey(keyDer, quiet) || !key.loadAnyDer(keyDer, quiet) ||
        !(key.isRsa() || key.isDsa() || key.isEcdsa()))
        return false;
    if (withAttrs && !hashBytesToDb(attrs->getData(), attrs->getSize(), kVerDigests[digestIndex].hashId, attrsDigest))
        return false;
    const SignerCheck check{signer, key, digestIndex, withAttrs ? attrsDigest : m_digests.digest(digestIndex),
                            withAttrs};
    return checkSignerSignature(check, quiet);
}

// The unsigned attributes of a signer with signed ones; false when a time-stamp token failed while
// valid tokens are required.
bool SignedDataVerifier::tokensValid(int index, LogBase &log) {
    const DataBuffer *attrs = attrsAt(m_authAttrs, index);
    const DataBuffer *unsignedAttrs = attrsAt(m_unauthAttrs, index);
    if (!unsignedAttrs || unsignedAttrs->isEmpty() || !attrs || attrs->isEmpty()) return true;
    LogContextExitor unauthCtx(log, "unauthenticatedAttributes");
    bool fatal = false;
    (void)m_sd.processCmsSignerAttributes(index, *unsignedAttrs, false, m_cades, m_certs, &m_json, fatal, log);
    return !fatal;
}

bool SignedDataVerifier::verifySigner(int index, LogBase &log) {
    LogContextExitor ctx(log, "Signer");
    SignerInfo &signer = *m_sd.getSignerInfo(index);
    log.logDataX("signerDigestAlgOid", signer.m_digestAlgOid);
    log.logDataUint("messageDigestSize", signer.m_messageDigest.getSize());
    // Without signed attributes the signature itself covers the content digest.
    bool digestMatched = true;
    if (signer.m_messageDigest.isEmpty())
        log.logError("SignerInfo message digest is empty.");
    else
        digestMatched = messageDigestMatches(signer, log);
    if (!digestMatched) m_allDigestsMatched = false;
    SarvikX509 *cert = signerCert(index, signer, log);
    if (!cert) {
        log.logInfo("Cannot find the signing certificate.");
        return false;
    }
    DataBuffer keyDer;
    if (!cert->x509_getPublicKey(keyDer, log)) {
        log.logInfo("Failed to get public key..");
        return false;
    }
    _svPublicKey key;
    if (!key.loadAnyDer(keyDer, log)) return fail("Invalid public key DER.", log);
    if (!key.isRsa() && !key.isDsa() && !key.isEcdsa()) {
        log.logError("Unrecognized key");
        log.logInfo("Failed to unsign digest.");
        return false;
    }
    // The signatureAlgorithm is not signed: it must name what the certificate's key signs with.
    StringBuffer keyOid;
    if (!cert->getKeyAlgorithmOid(keyOid) || !signatureFitsKey(keyOid, key, signer.m_signingAlgOid.getUtf8Sb())) {
        log.logError("The signature algorithm does not fit the signer's key.");
        log.logDataX("signatureAlgorithm", signer.m_signingAlgOid);
        log.logDataSb("keyAlgorithm", keyOid);
        return false;
    }
    if (key.isDsa()) log.logInfo("Verifying DSA signature...");
    if (key.isEcdsa()) log.logInfo("Verifying ECC signature...");
    log.logDataStr("digestOid", signerDigestOid(signer));

    StringBuffer signingTime;
    const bool signatureOk = signatureValid(index, signer, key, signingTime, log);
    const bool verified = tokensValid(index, log) && signatureOk && digestMatched;
    return verified && appendSignerCert(cert, signingTime);
}

// One line naming a signer that did not verify by its place and its certificate's identifier.
void SignedDataVerifier::logFailedSigner(int index, LogBase &log) {
    SignerInfo &signer = *m_sd.getSignerInfo(index);
    StringBuffer line("Signer ");
    bool ok = line.appendInt(index + 1) && line.append(" of ") && line.appendInt(m_sd.numSignerInfos()) &&
              line.append(" did not verify (");
    if (!signer.m_subjectKeyIdentifier.isEmpty()) {
        ok = ok && line.append("subject key identifier ") && line.append(signer.m_subjectKeyIdentifier.getUtf8());
    } else {
        XString &issuer = signer.m_issuerCN.isEmpty() ? signer.m_issuerDN : signer.m_issuerCN;
        ok = ok && line.append("serial ") && line.append(signer.m_serialNumber.getUtf8()) && line.append(", issuer ") &&
             line.append(issuer.getUtf8());
    }
    if (ok && line.append(").")) log.logError(line.getString());
}

bool SignedDataVerifier::run(_svDataSource &content, LogBase &log) {
    switchOnListedDigests(log);
    if (!switchOnSignerDigests(log)) return false;
    if (!m_digests.hashSource(content, log)) return false;

    const int count = m_sd.numSignerInfos();
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        // The first signers are checked line by line, the others quietly: a message of many signers
        // cannot fill the log.
        LogNull quiet(log);
        if (verifySigner(i, i < kCmsMaxLoggedSigners ? log : quiet)) continue;
        if (++failed <= kCmsMaxLoggedSigners) logFailedSigner(i, log);
    }
    if (failed > kCmsMaxLoggedSigners) {
        StringBuffer line;
        if (line.appendInt(failed - kCmsMaxLoggedSigners) && line.append(" more signers did not verify."))
            log.logError(line.getString());
    }
    if (m_allDigestsMatched)
        log.logInfo("All digests verified.");
    else
        log.logError("One or more digests did not match.");
    if (count == 0 || failed > 0) return fail("Failed to verify signature.", log);
    if (!m_sd.m_verifySignerCertChains) return true;
    m_sd.m_signerCertChainsChecked = true;
    m_sd.m_signerCertChainsVerified = m_sd.verifySigningCertSignatures(m_certs, log);
    return m_sd.m_signerCertChainsVerified;
}

} // namespace

bool Pkcs7_SignedData::verifySignature(_svDataSource &content, ExtPtrArray &authAttrs, ExtPtrArray &unauthAttrs,
                                       const char *jsonPrefix, _clsCades &cades, SystemCerts &certs,
                                       ClsJsonObject *json, LogBase &log) {
    LogContextExitor ctx(log, "verifySignature");
    m_signerCerts.removeAllObjects();
    m_signingTimes.removeAllObjects();
    log.logDataLong("numSigners", numSignerInfos());
    log.logDataLong("numDigestAlgorithms", m_digestAlgorithms.getSize());
    if (!json) json = static_cast<ClsJsonObject *>(log.getLastJsonData());
    _clsOwner privateJson;
    if (!json) {
        json = ClsJsonObject::createNewObject();
        if (!json) return false;
        privateJson.m_obj = json;
    }
    CmsJsonPrefixScope prefix(json, jsonPrefix);
    if (m_fromConstructedOctets) {
        LogNull quiet;
        (void)json->updateBoolAtPath("useConstructedOctets", true, quiet);
    }
    SignedDataVerifier verifier(*this, authAttrs, unauthAttrs, cades, certs, *json);
    return verifier.run(content, log);
}

} // namespace sarvik
