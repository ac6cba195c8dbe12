// The certificate messages a peer receives (RFC 5246 §7.4.2, §7.4.4, §7.4.8; RFC 8446 §4.3.2,
// §4.4.2, §4.4.3; RFC 6066 §8 for CertificateStatus): the message objects and the engine's parsers,
// which read through the codecs, keep what the drivers need and queue it; judging what they hold is
// the drivers' business.

#include "sdk/tls/tlscertmsgs.h"

#include <new>

#include "sdk/core/bytereader.h"
#include "sdk/core/log.h"
#include "sdk/core/systime.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pki/x509/x509.h"
#include "sdk/tls/tlsmsg.h"
#include "sdk/tls/tlsprotocol.h"
#include "sdk/tls/tlsversions.h"

namespace sarvik {

namespace {

// Takes one reference on the caller's behalf, so whoever gets the message must pass it on to the
// queue or drop it with decRefCount. Null when memory runs out, which each createNewObject hands
// straight to its caller.
template <class T> T *newMessage() {
    T *m = new (std::nothrow) T();
    if (m) m->incRefCount();
    return m;
}

// Called before the expiry test in processTlsCertificates, so an issuer that is then left out of
// the chain still shows in the log. A text line appears only when its getter succeeds.
void logReceivedCert(SarvikX509 &x, LogBase &log) {
    LogContextExitor ctx(log, "Certificate");
    XString dn, serial, issuer;
    if (x.dn_getDN(true, true, dn, log)) log.logDataX("certDN", dn);
    if (x.getSerialNumberHex(serial)) log.logDataX("certSerial", serial);
    if (x.getIssuerCN(issuer, log)) log.logDataX("certIssuerCN", issuer);
    SarvikSysTime validTo;
    if (x.getValidityDate(false, validTo, log)) log.logDataDateTime("validTo", validTo);
    log.logDataBool("certExpired", x.isExpired(log));
    log.logDataBool("selfIssued", x.isSelfIssued(log));
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The message objects

TlsCertificates::TlsCertificates() : TlsHandshakeMessage(kHsCertificate) {
    // The list deletes its holders when it goes. An entry taken out with removeAt has no owner
    // until it is inserted again, which orderChain has to allow for.
    m_holders.setOwnsObjects(true);
}

TlsCertificates::~TlsCertificates() {}

TlsCertificates *TlsCertificates::createNewObject() {
    return newMessage<TlsCertificates>();
}

// The quiet lookup, for callers that expect gaps. The pointer is borrowed from the holder in the
// list, so a caller that keeps it beyond the entry's life needs a reference of its own.
SarvikX509 *TlsCertificates::certAt(int index) const {
    const SarvikX509Holder *h = static_cast<const SarvikX509Holder *>(m_holders.elementAt(index));
    return h ? h->getX509() : nullptr;
}

SarvikX509 *TlsCertificates::getCert(int index, LogBase &log) const {
    SarvikX509 *x = certAt(index);
    if (x == nullptr) log.logError("Certificate not available in TlsCertificates object.");
    return x;
}

bool TlsCertificates::appendCert(SarvikX509 *x509, LogBase &log) {
    return appendX509ToList(x509, m_holders, log);
}

// Walks the list once, pulling each certificate's issuer to the place right behind it. With [leaf,
// root, intermediate], the leaf is not issued by the root, so the intermediate at 2 moves to 1,
// giving [leaf, intermediate, root]; the next two steps find everything in place. A certificate
// whose issuer is not in the list stays where it is.
void TlsCertificates::orderChain(LogBase &log) {
    const int n = m_holders.getSize();
    // Two certificates that each count as the other's issuer would swap places without end, so the
    // walk stops after 25 rounds. A round that moves nothing counts too.
    for (int i = 0, rounds = 0; i < n && rounds < 25; ++rounds) {
        SarvikX509 *cert = getCert(i, log);
        if (cert == nullptr) {
            ++i;
            continue;
        }
        SarvikX509 *next = i + 1 < n ? getCert(i + 1, log) : nullptr;
        // The last certificate has no successor to test, so it is in place when it is self-issued.
        // Otherwise the search below may still find its issuer earlier in the list.
        const bool inPlace = next ? cert->isIssuedBy(*next, log) : cert->isSelfIssued(log);
        int j = -1;
        for (int k = 0; !inPlace && k < n && j < 0; ++k) {
            SarvikX509 *candidate = k == i ? nullptr : certAt(k);
            if (candidate && cert->isIssuedBy(*candidate, log)) j = k;
        }
        if (j < 0) {
            ++i;
            continue;
        }
        // The issuer moves right after the certificate.
        SarvikObject *issuer = m_holders.removeAt(j);
        // Removing an entry in front of the certificate shifts it down by one. With [intermediate,
        // leaf] and i at 1, the issuer comes out of 0, the leaf drops to 0, and the insert at 1
        // gives [leaf, intermediate].
        if (j < i) --i;
        if (!m_holders.insertAt(i + 1, issuer)) {
            // The issuer is out of the list and nobody else owns it, so it is deleted here. The
            // list is left one entry shorter, and n no longer fits it, hence the return.
            SarvikObject::deleteObject(issuer);
            return;
        }
        ++i;
    }
}

void TlsCertificates::logCertificates(LogBase &log) {
    LogContextExitor ctx(log, "certificates");
    for (int i = 0; i < m_holders.getSize(); ++i) {
        SarvikX509 *x = certAt(i);
        if (x == nullptr) continue;
        LogContextExitor one(log, "certificate");
        XString cn, serial, issuer;
        StringBuffer aki, ski;
        if (x->getSubjectCN(cn, log)) log.logDataX("CN", cn);
        if (x->getSerialNumberHex(serial)) log.logDataX("SerialNumber", serial);
        if (x->getIssuerCN(issuer, log)) log.logDataX("IssuerCN", issuer);
        if (x->getAuthorityKeyIdentifier(aki, log)) log.logDataSb("AuthorityKeyIdentifier", aki);
        if (x->getSubjectKeyIdentifier(ski, log)) log.logDataSb("SubjectKeyIdentifier", ski);
    }
}

TlsCertificateVerify *TlsCertificateVerify::createNewObject() {
    return newMessage<TlsCertificateVerify>();
}

TlsCertificateRequest *TlsCertificateRequest::createNewObject() {
    return newMessage<TlsCertificateRequest>();
}

// The output is SHA-1 even when the call fails, so the return value must be checked before the
// hash is used.
bool TlsCertificateRequest::chooseCertVerifyHash(int signatureCode, int &hashId, LogBase &log) const {
    hashId = kHashSha1;
    if (numSigPairs == 0) {
        log.logError("There are no sig and hash algs to choose from..");
        return false;
    }
    // SHA-1 first, as the server is most likely to take it; MD5 is never signed with.
    static const struct {
        int hashByte;
        int hashId;
    } order[] = {{2, kHashSha1}, {4, kHashSha256}, {5, kHashSha384}, {6, kHashSha512}};
    // The table's order is the outer loop, so it outranks the order of the peer's pairs. For code
    // 1 and the pairs SHA-256 with 1, then SHA-1 with 1, the result is SHA-1 although it was
    // listed second. Hash bytes outside the table are passed over.
    for (const auto &o : order) {
        for (int i = 0; i < numSigPairs; ++i) {
            if (sigBytes[i] == signatureCode && hashBytes[i] == o.hashByte) {
                hashId = o.hashId;
                return true;
            }
        }
    }
    log.logError("No valid hash alg chosen...");
    return false;
}

// ---------------------------------------------------------------------------------------------
// Certificate

bool TlsProtocol::processTlsCertificates(const uint8_t *body, uint32_t len, LogBase &log) {
    TlsCertificates *certs = TlsCertificates::createNewObject();
    if (certs == nullptr) return false;
    // Handed to readCertificateMsg to take each certificate's DER. It returns false when the bytes
    // give no certificate or the append fails.
    const auto keep = [&](const uint8_t *der, uint32_t derLen) {
        SarvikX509Holder *holder = SarvikX509Holder::createFromDer(der, derLen, log);
        SarvikX509 *x509 = holder ? holder->getX509() : nullptr;
        bool kept = x509 != nullptr;
        if (kept && log.isVerbose()) logReceivedCert(*x509, log);
        // An expired issuer may have a current replacement among the system's certificates.
        if (kept && certs->numCerts() > 0 && x509->isExpired(log)) {
            log.logInfo("This root or intermediate root certificate is expired...");
            log.logInfo("It may be that a newer (non-expired) certificate is already installed on the local system.");
            log.logInfo("Sarvik will try to find and use it.");
        } else if (kept) {
            kept = certs->appendCert(x509, log);
        }
        // The holder made here is only a temporary one. appendCert took its own reference of the
        // certificate, so the chain does not depend on it.
        delete holder;
        return kept;
    };
    TlsMsgError err;
    DataBuffer requestContext; // TLS 1.3's: read past, nothing here checks it
    if (!readCertificateMsg(body, len, negotiatedTls13(), requestContext, keep, err, log)) {
        // The reader may fail without setting a text, so null is tested before logging.
        if (err.text) log.logError(err.text);
        certs->decRefCount();
        return false;
    }
    if (log.isVerbose()) log.logInfo("Queueing Certificates message.");
    return queueMessage(certs);
}

bool TlsProtocol::processCertificateStatus(const uint8_t *body, uint32_t len, LogBase &log) {
    return readCertificateStatus(body, len, log);
}

// ---------------------------------------------------------------------------------------------
// CertificateVerify

bool TlsProtocol::processCertificateVerify(const uint8_t *body, uint32_t len, LogBase &log) {
    TlsCertificateVerify *cv = TlsCertificateVerify::createNewObject();
    if (cv == nullptr) return false;
    TlsMsgError err;
    // The flag covers TLS 1.2 and 1.3 alike, since both put two algorithm bytes before the
    // signature. Earlier versions send none, and the fields stay 0.
    if (!readCertificateVerify(body, len, m_negotiatedMinor >= kTls12, *cv, err, log)) {
        if (err.text) log.logError(err.text);
        cv->decRefCount();
        return false;
    }
    if (log.isVerbose()) log.logInfo("Queueing CertificateVerify message.");
    return queueMessage(cv);
}

// ---------------------------------------------------------------------------------------------
// CertificateRequest

bool TlsProtocol::processCertificateRequest(const uint8_t *body, uint32_t len, LogBase &log) {
    // Rejected before anything is allocated, so this path has no reference to release. The later
    // failures each drop the one that createNewObject took.
    if (body == nullptr || len <= 2) {
        log.logError("Invalid CertificateRequest message");
        return false;
    }
    TlsCertificateRequest *req = TlsCertificateRequest::createNewObject();
    if (req == nullptr) return false;
    StringBuffer prefix;
    if (!prefix.appendSb(m_jsonPrefix) || !prefix.append(".certificateRequest")) {
        req->decRefCount();
        return false;
    }
    // The two flags separate three forms: TLS 1.3, exactly TLS 1.2 with its signature and hash
    // pairs, and the older versions without them.
    if (!readCertificateRequest(body, len, negotiatedTls13(), m_negotiatedMinor == kTls12, *req, prefix, log)) {
        req->decRefCount();
        return false;
    }
    if (log.isVerbose()) {
        log.logInfo("CertificateRequest message is OK.");
        log.logInfo("Queueing CertificateRequest message.");
    }
    return queueMessage(req);
}

} // namespace sarvik
