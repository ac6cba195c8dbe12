// Whether an OCSP reply may be believed (RFC 6960 sections 3.2 and 4.2.2.2). The reply is walked in
// its DER, so the signature is checked over the very octets of tbsResponseData that were received.
#include <cstring>

#include "platform/os/wallclock.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pki/cert/certverify.h"
#include "sdk/pki/ocsp/ocsp.h"
#include "sdk/pki/x509/derreader.h"
#include "sdk/pki/x509/pkioids.h"
#include "sdk/pki/x509/x509.h"
#include "sdk/pki/x509/x509text.h"

namespace sarvik {

namespace {

const char kOcspSigningOid[] = "1.3.6.1.5.5.7.3.9";
// Clocks disagree: times this close to now are accepted on either side.
constexpr int64_t kClockSkewSeconds = 300;

enum : uint8_t {
    kEnumerated = 0x0a,
    kResponderByName = 0xa1,
    kResponderByKey = 0xa2,
    kStatusGood = 0x80,
    kStatusRevoked = 0xa1,
    kStatusUnknown = 0x82,
};

// The parts of a BasicOCSPResponse the checks need.
struct BasicReply {
    der::Value tbs, sigAlg, responderId, responses;
    ByteReader signature;  // the BIT STRING without its unused-bits octet
    ByteReader certs;      // the SEQUENCE OF Certificate's content; empty when absent
    ByteReader extensions; // the responseExtensions' SEQUENCE content; empty when absent
};

// One SingleResponse.
struct SingleReply {
    der::Value hashOid, nameHash, keyHash, serial, thisUpdate, nextUpdate;
    bool hasNextUpdate = false;
    int status = -1;
};

int refuse(const char *why, LogBase &log) {
    log.logError(why);
    return -1;
}

bool sameBytes(const ByteReader &r, const DataBuffer &b) {
    return r.remaining() == b.getSize() && (b.isEmpty() || std::memcmp(r.data(), b.getData(), b.getSize()) == 0);
}

// OCSPResponse { responseStatus, [0] { responseType, response } } down to the BasicOCSPResponse.
bool readBasicReply(const DataBuffer &reply, BasicReply &out, LogBase &log) {
    ByteReader r(reply);
    der::Value resp, status, wrap, bytes, type, octets, basic, bits, certs, version, producedAt, exts;
    uint8_t statusByte = 0xff, unused = 0xff;
    if (!der::read(r, der::kSequence, resp) || !der::read(resp.content, kEnumerated, status) ||
        status.content.remaining() != 1 || !status.content.peekU8(statusByte))
        return fail("Malformed OCSP reply.", log);
    if (statusByte != 0) return fail("The OCSP reply is not a successful one.", log);
    if (!der::read(resp.content, der::kContext0, wrap) || !der::read(wrap.content, der::kSequence, bytes) ||
        !der::read(bytes.content, der::kOid, type) || !der::read(bytes.content, der::kOctetString, octets))
        return fail("Malformed OCSP reply.", log);
    if (!der::oidEquals(type.content, kOidOcspBasic)) return fail("The OCSP reply is not a basic one.", log);
    bool hasCerts = false, hasVersion = false, hasExts = false;
    if (!der::read(octets.content, der::kSequence, basic) || !der::read(basic.content, der::kSequence, out.tbs) ||
        !der::read(basic.content, der::kSequence, out.sigAlg) || !der::read(basic.content, der::kBitString, bits) ||
        !bits.content.getU8(unused) || unused != 0 ||
        !der::readOptional(basic.content, der::kContext0, certs, hasCerts))
        return fail("Malformed BasicOCSPResponse.", log);
    out.signature = bits.content;
    if (hasCerts) {
        der::Value seq;
        if (!der::read(certs.content, der::kSequence, seq)) return fail("Malformed BasicOCSPResponse.", log);
        out.certs = seq.content;
    }
    ByteReader tbs = out.tbs.content;
    if (!der::readOptional(tbs, der::kContext0, version, hasVersion) || !der::readAny(tbs, out.responderId) ||
        (out.responderId.tag != kResponderByName && out.responderId.tag != kResponderByKey) ||
        !der::read(tbs, der::kGeneralizedTime, producedAt) || !der::read(tbs, der::kSequence, out.responses) ||
        !der::readOptional(tbs, der::kContext1, exts, hasExts))
        return fail("Malformed tbsResponseData.", log);
    if (hasExts) {
        der::Value seq;
        if (!der::read(exts.content, der::kSequence, seq)) return fail("Malformed tbsResponseData.", log);
        out.extensions = seq.content;
    }
    return true;
}

// Whether the responderID names the certificate: its subject Name, or the SHA-1 of its key.
bool responderIdNames(const der::Value &responderId, SarvikX509 &cert, LogBase &log) {
    LogNull quiet(log);
    if (responderId.tag == kResponderByName) {
        DataBuffer subject, named;
        return cert.getNameDer(true, subject) &&
               named.append(responderId.content.data(), responderId.content.remaining()) &&
               x509NamesMatch(named, subject);
    }
    ByteReader content = responderId.content;
    der::Value keyHash;
    DataBuffer key, digest;
    return der::read(content, der::kOctetString, keyHash) && cert.getSubjectPublicKeyBits(key, quiet) &&
           hashBytesToDb(key.getData(), key.getSize(), kHashSha1, digest) && sameBytes(keyHash.content, digest);
}

bool hasOcspSigning(SarvikX509 &cert, LogBase &log) {
    ExtPtrArraySb purposes;
    purposes.setOwnsObjects(true);
    bool present = false;
    if (!cert.getExtendedKeyUsage(present, purposes, log) || !present) return false;
    for (int i = 0; i < purposes.getSize(); ++i)
        if (purposes.sbAt(i)->equals(kOcspSigningOid)) return true;
    return false;
}

bool signatureVerifies(const BasicReply &reply, SarvikX509 &signer, LogBase &log) {
    DataBuffer key, tbs, sigAlg, signature;
    bool verified = false;
    return signer.getSpkiDer(key, log) && tbs.append(reply.tbs.start, reply.tbs.encodedLength) &&
           sigAlg.append(reply.sigAlg.start, reply.sigAlg.encodedLength) &&
           signature.append(reply.signature.data(), reply.signature.remaining()) &&
           verifySignedBytes(tbs, sigAlg, signature, key, verified, log) && verified;
}

const char kSignatureFails[] = "The OCSP reply's signature does not verify.";

// Whether the issuer's key signed the certificate. A responder may bear the CA's very name, which
// makes its certificate self-issued: it is then checked as any other, not as the end of a chain.
bool signedBy(SarvikX509 &cert, SarvikX509 &issuer, LogBase &log) {
    DataBuffer key, tbs, sigAlg, signature;
    StringBuffer sigAlgOid;
    bool verified = false;
    return issuer.x509_getPublicKey(key, log) && cert.getSignedParts(tbs, sigAlgOid, sigAlg, signature, log) &&
           verifySignedBytes(tbs, sigAlg, signature, key, verified, log) && verified;
}

// Why a delegated responder's certificate may not sign for the issuer; null when it may.
const char *delegationFault(SarvikX509 &candidate, SarvikX509 &issuer, int64_t now, LogBase &log) {
    if (!candidate.isIssuedBy(issuer, log) || !signedBy(candidate, issuer, log))
        return "The OCSP responder's certificate is not signed by the issuer.";
    if (!hasOcspSigning(candidate, log)) return "The OCSP responder's certificate does not carry id-kp-OCSPSigning.";
    if (candidate.isExpiredAt(now, log)) return "The OCSP responder's certificate is not within its validity period.";
    return nullptr;
}

// The certificate whose key signed the reply and that may sign for the issuer: the issuer itself, or
// a delegated responder certificate of the reply. Names compare loosely (a responder may be named
// like its CA), so every certificate the responderID names is tried by its key. Null, with the
// reason, when none is both named and the signer.
SarvikX509 *replySigner(const BasicReply &reply, SarvikX509 &issuer, ExtPtrArray &held, int64_t now, LogBase &log) {
    LogNull quiet(log);
    bool named = false;
    const char *fault = nullptr;
    if (responderIdNames(reply.responderId, issuer, log)) {
        named = true;
        if (signatureVerifies(reply, issuer, quiet)) return &issuer;
        fault = kSignatureFails;
    }
    ByteReader certs = reply.certs;
    while (!certs.empty()) {
        der::Value cert;
        if (!der::read(certs, der::kSequence, cert)) break;
        SarvikX509Holder *h =
            SarvikX509Holder::createFromDer(cert.start, static_cast<uint32_t>(cert.encodedLength), log);
        if (!h || !held.appendObject(h)) {
            delete h;
            continue;
        }
        SarvikX509 &candidate = *h->getX509();
        if (!responderIdNames(reply.responderId, candidate, log)) continue;
        named = true;
        if (!signatureVerifies(reply, candidate, quiet)) {
            if (!fault) fault = kSignatureFails;
            continue;
        }
        // The key that signed the reply: its certificate's fault is the one to report.
        fault = delegationFault(candidate, issuer, now, quiet);
        if (!fault) return &candidate;
    }
    log.logError(named ? fault : "The OCSP responderID names neither the issuer nor a certificate of the reply.");
    return nullptr;
}

// SingleResponse { CertID, CertStatus, thisUpdate, [0] nextUpdate OPTIONAL, [1] extensions OPTIONAL }.
bool readSingleReply(ByteReader &responses, SingleReply &out) {
    der::Value single, certId, alg, status, next, exts;
    bool hasExts = false;
    if (!der::read(responses, der::kSequence, single) || !der::read(single.content, der::kSequence, certId) ||
        !der::read(certId.content, der::kSequence, alg) || !der::read(alg.content, der::kOid, out.hashOid) ||
        !der::read(certId.content, der::kOctetString, out.nameHash) ||
        !der::read(certId.content, der::kOctetString, out.keyHash) ||
        !der::read(certId.content, der::kInteger, out.serial) || !der::readAny(single.content, status) ||
        !der::read(single.content, der::kGeneralizedTime, out.thisUpdate) ||
        !der::readOptional(single.content, der::kContext0, next, out.hasNextUpdate) ||
        (out.hasNextUpdate && !der::read(next.content, der::kGeneralizedTime, out.nextUpdate)) ||
        !der::readOptional(single.content, der::kContext1, exts, hasExts))
        return false;
    out.status = status.tag == kStatusGood      ? 0
                 : status.tag == kStatusRevoked ? 1
                 : status.tag == kStatusUnknown ? 2
                                                : -1;
    return out.status >= 0;
}

bool certIdMatches(const SingleReply &single, const OcspCertId &id) {
    StringBuffer oid;
    return der::oidText(single.hashOid.content, oid) && oid.equalsSb(id.hashOid) &&
           sameBytes(single.nameHash.content, id.issuerNameHash) &&
           sameBytes(single.keyHash.content, id.issuerKeyHash) && sameBytes(single.serial.content, id.serial);
}

// The request carries its nonce as the extension's value octets. Responders echo it so, or, as
// RFC 8954 defines the extension (Nonce ::= OCTET STRING), as those octets in one DER OCTET STRING
// that fills the whole value.
bool echoesNonce(const ByteReader &value, const DataBuffer &nonce) {
    if (sameBytes(value, nonce)) return true;
    ByteReader wrapped = value;
    der::Value inner;
    return der::read(wrapped, der::kOctetString, inner) && wrapped.empty() && sameBytes(inner.content, nonce);
}

// The nonce extension's value, when the reply carries one, must be the request's.
bool nonceAgrees(ByteReader extensions, const DataBuffer &nonce, LogBase &log) {
    while (!extensions.empty()) {
        der::Value ext, oid, critical, value;
        bool hasCritical = false;
        if (!der::read(extensions, der::kSequence, ext) || !der::read(ext.content, der::kOid, oid) ||
            !der::readOptional(ext.content, der::kBoolean, critical, hasCritical) ||
            !der::read(ext.content, der::kOctetString, value))
            return fail("Malformed responseExtensions.", log);
        if (der::oidEquals(oid.content, kOidOcspNonce) && !echoesNonce(value.content, nonce))
            return fail("The OCSP reply's nonce is not the request's.", log);
    }
    return true;
}

bool timesAreCurrent(const SingleReply &single, int64_t now, LogBase &log) {
    int64_t thisUpdate = 0, nextUpdate = 0;
    if (!x509TimeToUnix(single.thisUpdate.start, static_cast<uint32_t>(single.thisUpdate.encodedLength), thisUpdate) ||
        (single.hasNextUpdate &&
         !x509TimeToUnix(single.nextUpdate.start, static_cast<uint32_t>(single.nextUpdate.encodedLength), nextUpdate)))
        return fail("Unreadable thisUpdate or nextUpdate in the OCSP reply.", log);
    if (thisUpdate > now + kClockSkewSeconds) return fail("The OCSP reply's thisUpdate is in the future.", log);
    if (single.hasNextUpdate && nextUpdate < now - kClockSkewSeconds)
        return fail("The OCSP reply's nextUpdate has passed.", log);
    return true;
}

} // namespace

int ocspVerifiedCertStatus(const DataBuffer &reply, SarvikX509 &issuer, const OcspCertId &certId,
                           const DataBuffer &nonce, LogBase &log) {
    LogContextExitor ctx(log, "verifyOcspReply");
    if (reply.getSize() > kMaxOcspReplySize) return refuse("OCSP reply too large", log);
    BasicReply basic;
    if (!readBasicReply(reply, basic, log)) return -1;
    const int64_t now = platform::wallClockUnixMs() / 1000;
    ExtPtrArray held;
    held.setOwnsObjects(true);
    if (!replySigner(basic, issuer, held, now, log)) return -1;

    ByteReader responses = basic.responses.content;
    SingleReply single;
    bool found = false;
    while (!found && !responses.empty()) {
        single = SingleReply();
        if (!readSingleReply(responses, single)) return refuse("Malformed SingleResponse.", log);
        found = certIdMatches(single, certId);
    }
    if (!found) return refuse("The OCSP reply has no SingleResponse for the CertID asked about.", log);
    if (!nonceAgrees(basic.extensions, nonce, log) || !timesAreCurrent(single, now, log)) return -1;
    log.logDataLong("verifiedCertStatus", single.status);
    return single.status;
}

} // namespace sarvik
