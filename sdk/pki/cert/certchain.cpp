// Chain building and validation (RFC 5280 section 6, without policies, name constraints and
// revocation) and the chains a TLS client presents.
#include "sdk/pki/cert/certchain.h"

#include <new>

#include "sdk/core/hashmap.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/certverify.h"
#include "sdk/pki/cert/systemcerts.h"

namespace sarvik {

namespace {

// Counts certificates including the root: the 32nd is still handled, and the pass for a 33rd gives
// up.
const int kMaxChainLength = 32;

// Outside verbose logging the first try runs silently, and only a failure is repeated with the
// real log, so the details appear just when they are of use. A good signature costs one check, a
// bad one two.
bool verifyOnce(Certificate &cert, Certificate *issuer, LogBase &log) {
    if (log.isVerbose()) return cert.verifySignature(issuer, log);
    LogNull quiet(log);
    return cert.verifySignature(issuer, quiet) || cert.verifySignature(issuer, log);
}

// A self-issued certificate's signature under its own key, without the trust-anchor test.
bool verifySelfSignature(Certificate &cert, LogBase &log) {
    // The key comes from the certificate that is being checked, so success shows only that it is
    // consistent with itself and says nothing about trust. Both the call's own result and the
    // verified flag, which starts as false, must be true.
    SarvikX509 *x509 = cert.getX509();
    DataBuffer keyDer, tbs, sigAlgDer, sig;
    StringBuffer oid;
    bool verified = false;
    return x509 && x509->x509_getPublicKey(keyDer, log) && x509->getSignedParts(tbs, oid, sigAlgDer, sig, log) &&
           verifySignedBytes(tbs, sigAlgDer, sig, keyDer, verified, log) && verified;
}

} // namespace

// Walks from start to issuer after issuer until a self-issued certificate or a gap, appending on
// the way. The return value tells only whether an error occurred: true with reachedRoot false
// means that an issuer was not found, and the list then holds the chain up to the gap. After false
// the list may hold a partial chain, which the caller has to discard.
bool SystemCerts::buildCertChain(Certificate *start, bool includeRoot, ChainChecks checks, ExtPtrArray &list,
                                 bool &reachedRoot, LogBase &log) {
    const bool skipVerify = checks == kChainNoChecks;
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "buildCertChain");
    reachedRoot = false;
    if (!start) {
        log.logInfo("Internal error.");
        return true;
    }
    XString dn;
    (void)start->getSubjectDN(dn, log);
    log.logDataX("startCertDN", dn);
    if (log.isVerbose()) log.logDataLong("initialCertChainSize", list.getSize());
    // Holds the subject names seen so far, the start's included, so that a chain leading back to
    // any of them is noticed.
    _svHashMap *visited = _svHashMap::createNewObject(64);
    if (!visited || !visited->hashAddKey(dn.getUtf8())) {
        delete visited;
        return false;
    }
    LogNull quiet(log);
    // Messages of the issuer search are dropped unless the log is verbose, because a missing
    // issuer is an ordinary outcome here.
    LogBase &searchLog = log.isVerbose() ? log : quiet;
    Certificate *current = start;
    bool missing = false;
    bool ok = true;
    for (int pass = 1;; ++pass) {
        // The name check below stops loops; this limit stops a long chain of distinct names, and
        // also bounds the walk if a name could not be added to the map.
        if (pass > kMaxChainLength) {
            log.logError("Aborting because cert chain is too long.");
            ok = false;
            break;
        }
        const bool selfIssued = current->isSelfIssued(quiet);
        Certificate *issuer = nullptr;
        if (!selfIssued) {
            // For a self-issued certificate this search is skipped and issuer stays null, which
            // later ends the walk as complete. Null after the search sets missing instead, so the
            // two cases can be told apart.
            issuer = sysCertsFindIssuer(current, true, searchLog);
            if (!issuer) {
                missing = true;
                if (log.isVerbose()) {
                    XString cur;
                    (void)current->getSubjectDN(cur, log);
                    log.logInfo("Did not find the issuer.");
                    log.logDataX("currentCert", cur);
                }
            }
        }
        // The last certificate before a gap has no issuer to check it against, so it goes into the
        // list unverified.
        if (!skipVerify && !missing) {
            // With kChainSignaturesOnly a self-issued end is tested against its own key alone. In
            // the other checked cases verifyOnce gets it with a null issuer.
            const bool verified = selfIssued && checks == kChainSignaturesOnly ? verifySelfSignature(*current, log)
                                                                               : verifyOnce(*current, issuer, log);
            if (!verified) {
                log.logError("Certificate signature verification failed.");
                ok = false;
                break;
            }
            log.logInfo("Certificate signature verified.");
        }
        // This comes after the signature check, so a certificate that failed it is not added.
        // Without includeRoot a self-issued certificate is left out, and a self-issued start then
        // gives an empty list.
        if ((!selfIssued || includeRoot) && !CertificateHolder::appendCertToList(current, list, log)) {
            ok = false;
            break;
        }
        if (!issuer) break;
        XString next;
        (void)issuer->getSubjectDN(next, log);
        log.logDataX("nextCertDN", next);
        // If A is issued by B and B by A, the map holds A and B when B's issuer turns out to be A
        // again, and the walk stops. The test goes by subject name alone, so a second certificate
        // with a name already seen also counts as a loop.
        if (visited->hashContains(next.getUtf8())) {
            log.logError("Detected an infinite certificate issuer loop.");
            ok = false;
            break;
        }
        (void)visited->hashAddKey(next.getUtf8());
        current = issuer;
    }
    delete visited;
    if (!ok) return false;
    if (log.isVerbose()) log.logDataLong("finalCertChainSize", list.getSize());
    if (missing) {
        log.logInfo("Unable to build certificate chain to root.");
        return true;
    }
    log.logInfo("Certificate chain completed to root.");
    reachedRoot = true;
    return true;
}

// Builds the chain first and then makes two passes over it: validity dates and CA rights, then the
// links between neighbours. The first failure ends the check. The leaf is added to certs on the
// way and is not taken out again.
bool verifyCertChain(Certificate &leaf, SystemCerts &certs, int64_t atUnixSeconds, LogBase &log) {
    LogContextExitor ctx(log, "verifyCertChain");
    ExtPtrArray chain;
    chain.setOwnsObjects(true);
    bool reachedRoot = false;
    // The issuer of a certificate is looked up by the certificate's own entry in the repository.
    if (!certs.addCertificate_2(&leaf, log)) return false;
    // Signatures, and the anchor's trust, are checked while the chain is built.
    if (!certs.buildCertChain(&leaf, true, false, chain, reachedRoot, log)) return false;
    // buildCertChain returns true for an incomplete chain too, so this test is what rejects one.
    if (!reachedRoot) {
        log.logError("The certificate chain does not reach a trusted root.");
        return false;
    }
    const int n = chain.getSize();
    int intermediates = 0;
    for (int i = 0; i < n; ++i) {
        Certificate *c = certAtIndex(chain, i, log);
        if (!c) return false;
        SarvikX509 &x = *c->getX509();
        // The dates are checked before the leaf and the anchor are skipped below, so both have to
        // be valid at the given time as well.
        if (x.isExpiredAt(atUnixSeconds, log)) {
            XString dn;
            (void)c->getSubjectDN(dn, log);
            log.logDataX("subjectDN", dn);
            log.logError("The certificate is expired or not yet valid.");
            return false;
        }
        // The leaf needs no CA rights, nor does the anchor at the end.
        if (i == 0 || i == n - 1) continue;
        // For leaf, A, B, root, A is checked with 0 certificates below it and B with 1. A
        // self-issued intermediate does not raise the count, in line with how RFC 5280 counts path
        // length.
        if (!checkIssuerIsCa(x, intermediates, log)) return false;
        if (!x.isSelfIssued(log)) ++intermediates;
    }
    if (n >= 2) {
        // The issuer names must chain, and the identifiers agree where both are given.
        for (int i = 0; i + 1 < n; ++i) {
            Certificate *child = certAtIndex(chain, i, log), *parent = certAtIndex(chain, i + 1, log);
            if (!child || !parent || !child->getX509()->isIssuedBy(*parent->getX509(), log)) {
                log.logError("The issuer's name does not match the certificate's issuer.");
                return false;
            }
        }
    }
    return true;
}

// ---- CertChain ----

CertChain::CertChain() {
    m_certs.setOwnsObjects(true);
}

CertChain::~CertChain() {
    CritSecExitor lock(this);
    m_certs.removeAllObjects();
}

// Both arrays own their holders in createFromCertWithKey, so the holders have to change hands;
// shared ones would be freed twice.
bool CertChain::takeCerts(ExtPtrArray &holders) {
    CritSecExitor lock(this);
    return m_certs.transferAllFrom(holders);
}

int CertChain::getNumCerts() {
    CritSecExitor lock(this);
    return m_certs.getSize();
}

void CertChain::logCertChain(LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "certChain");
    if (m_certs.getSize() == 0) log.logInfo("The certificate chain is empty..");
    for (int i = 0; i < m_certs.getSize(); ++i) {
        Certificate *c = certAtIndex(m_certs, i, m_log);
        XString dn;
        if (c && c->getSubjectDN(dn, log)) log.logDataX("subjectDN", dn);
    }
}

void CertChain::logClientCertChain(const char *prefix, LogBase &log) {
    CritSecExitor lock(this);
    for (int i = 0; i < m_certs.getSize(); ++i) {
        Certificate *c = certAtIndex(m_certs, i, m_log);
        // A skipped certificate leaves a gap in the numbering, since i stays the position in the
        // chain.
        if (!c) continue;
        StringBuffer path(prefix ? prefix : "");
        // For prefix "x" and the first certificate the path is x.clientCertChain[0]. If it cannot
        // be built, the remaining certificates are not logged either.
        if (!path.append(".clientCertChain[") || !path.appendInt(i) || !path.appendChar(']')) return;
        XString cn, serial;
        (void)c->getSubjectPart("CN", cn, m_log);
        (void)c->getSerialNumber(serial, m_log);
        log.updateLastJsonStringAt(path, "subject", cn.getUtf8());
        log.updateLastJsonStringAt(path, "serial", serial.getUtf8());
    }
}

// There are two kinds of success: keyDer holds the key, or keyStaysInStore is true and *cert is
// the certificate to sign through. A caller has to look at keyStaysInStore before it uses keyDer.
bool CertChain::getPrivateKey(int index, DataBuffer &keyDer, Certificate **cert, bool &keyStaysInStore, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "getPrivateKey");
    keyStaysInStore = false;
    keyDer.setSecure(true);
    // Whatever the buffer held is wiped first, so a failure cannot leave an earlier key looking
    // like this one's.
    keyDer.secureClear();
    Certificate *c = certAtIndex(m_certs, index, m_log);
    if (!c) return false;
    if (c->certGetPrivateKeyAsDER(keyDer, keyStaysInStore, log)) return true;
    // A key a token or the store keeps signs there, through the certificate.
    if (!keyStaysInStore) keyStaysInStore = c->hasTokenKey() || c->hasPrivateKey(true, log);
    // Without a cert pointer the caller could not sign through the certificate, so the call fails,
    // with keyStaysInStore still true to tell why. The pointer is handed out with no reference
    // added here, so the chain must outlive its use.
    if (keyStaysInStore && cert) {
        *cert = c;
        return true;
    }
    return false;
}

bool CertChain::getCertBinary(int index, DataBuffer &der, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "getCertBinary");
    der.clear();
    Certificate *c = certAtIndex(m_certs, index, m_log);
    return c && c->getDer(der, log);
}

// ---- SharedCertChain ----

SharedCertChain::~SharedCertChain() {
    delete m_chain;
    m_chain = nullptr;
}

// Takes over chain in either case: on failure it is deleted here, so the caller must not free it.
// The result comes with one reference raised for the caller.
SharedCertChain *SharedCertChain::createWithChain(CertChain *chain) {
    SharedCertChain *s = new (std::nothrow) SharedCertChain();
    if (!s) {
        delete chain;
        return nullptr;
    }
    s->m_chain = chain;
    s->incRefCount();
    return s;
}

// Makes the chain a client presents, with the certificate first and its issuers after it. A null
// key is fine when the certificate already has one; a given key is set on the certificate itself
// and stays there after the call.
SharedCertChain *SharedCertChain::createFromCertWithKey(Certificate &cert, const _svPublicKey *key, SystemCerts *certs,
                                                        LogBase &log) {
    LogContextExitor ctx(log, "createFromCertWithKey");
    if (key && !cert.setPrivateKey(*key, log)) return nullptr;
    if (!cert.hasTokenKey() && !cert.hasPrivateKey(true, log)) {
        log.logError("The certificate has no private key.");
        return nullptr;
    }
    ExtPtrArray holders;
    holders.setOwnsObjects(true);
    bool reachedRoot = false;
    // The issuers are sent as they are; the peer verifies them. A collection that cannot complete the
    // chain leaves the certificate alone in it.
    if (certs) {
        LogNull quiet(log);
        // A failed build can leave some certificates in the list, so it is emptied and the step
        // below starts again with the certificate alone.
        if (!certs->buildCertChain(&cert, false, true, holders, reachedRoot, quiet)) holders.removeAllObjects();
    }
    // The list is empty without a collection, after a failed build, and also for a self-issued
    // certificate, which the build leaves out when the root is not wanted.
    if (holders.getSize() == 0 && !CertificateHolder::appendCertToList(&cert, holders, log)) return nullptr;
    CertChain *chain = new (std::nothrow) CertChain();
    if (!chain || !chain->takeCerts(holders)) {
        // Covers a failed allocation too, as deleting null does nothing. The holders not taken
        // over are freed with their array.
        delete chain;
        return nullptr;
    }
    return createWithChain(chain);
}

int SharedCertChain::getNumCerts() {
    CritSecExitor lock(this);
    return m_chain ? m_chain->getNumCerts() : 0;
}

bool SharedCertChain::getCertBinary(int index, DataBuffer &der, LogBase &log) {
    return m_chain && m_chain->getCertBinary(index, der, log);
}

void SharedCertChain::logCertChain(LogBase &log) {
    CritSecExitor lock(this);
    if (m_chain)
        m_chain->logCertChain(log);
    else
        log.logInfo("The certificate chain is empty.");
}

void SharedCertChain::logClientCertChain(const char *prefix, LogBase &log) {
    CritSecExitor lock(this);
    if (m_chain) m_chain->logClientCertChain(prefix, log);
}

bool SharedCertChain::getPrivateKeyDer(int index, DataBuffer &keyDer, LogBase &log) {
    bool staysInStore = false;
    // Passing null for the certificate makes this succeed only when the key itself can be
    // exported; one that stays in a token or the store gives false.
    return getPrivateKey(index, keyDer, nullptr, staysInStore, log);
}

bool SharedCertChain::getPrivateKey(int index, DataBuffer &keyDer, Certificate **cert, bool &keyStaysInStore,
                                    LogBase &log) {
    CritSecExitor lock(this);
    // Set here as well because without a chain the inner call, which also resets it, is not
    // reached.
    keyStaysInStore = false;
    return m_chain && m_chain->getPrivateKey(index, keyDer, cert, keyStaysInStore, log);
}

} // namespace sarvik
