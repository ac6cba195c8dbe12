// Validation of the server's chain as this client does it (RFC 5280 §6 in outline): the chain is
// put in order, completed from the trusted roots and the connection's certificate collection, and
// then every signature, validity period and issuer's CA rights are checked. It must end at a trust
// anchor: a certificate is never trusted for being self-signed, whether the server sent it or a
// collection held it. The certificate layer answers every question about a single certificate.

#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/certverify.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pki/x509/x509.h"
#include "sdk/tls/tlscertmsgs.h"
#include "sdk/tls/tlsprotocol.h"

namespace sarvik {

namespace {

// A chain longer than this is taken for a loop among the collections' certificates.
const int kMaxIssuersAdded = 20;

// The issuer of x from the trusted roots, then the collection (by authority key identifier,
// else by name); null when none has it. The caller releases the result.
SarvikX509 *findIssuer(SarvikX509 &x, SystemCerts *certs, LogBase &log) {
    XString plainDn, keywordDn;
    if (!x.dn_getDN(false, false, plainDn, log) || !x.dn_getDN(false, true, keywordDn, log)) return nullptr;
    if (log.isVerbose()) log.logDataX("issuerDN", plainDn);
    DataBuffer der;
    bool implicit = false;
    if (trustedRootsFindBySubjectDN(plainDn.getUtf8(), der, implicit)) {
        SarvikX509 *root = SarvikX509::createNewObject();
        if (root == nullptr) return nullptr;
        if (root->loadX509Der(der, log)) {
            if (log.isVerbose()) log.logInfo("Found issuer in TrustedRoots.");
            return root;
        }
        root->decRefCount();
    }
    if (certs == nullptr) return nullptr;
    SarvikX509 *found = nullptr;
    StringBuffer aki;
    if (x.getAuthorityKeyIdentifier(aki, log)) {
        if (Certificate *c = certs->findBySubjectKeyId(aki.getString(), log)) found = c->getX509();
    }
    if (found == nullptr) found = certs->findBySubjectDN_x509(plainDn.getUtf8(), keywordDn.getUtf8(), true, log);
    if (found == nullptr) return nullptr;
    if (log.isVerbose()) log.logInfo("Found issuer in system certs.");
    found->incRefCount();
    return found;
}

} // namespace

bool TlsProtocol::completeChain(TlsCertificates &chain, SystemCerts *certs, int &alert, LogBase &log) {
    alert = kAlertUnknownCa;
    for (int added = 0;; ++added) {
        SarvikX509 *top = chain.getCert(chain.numCerts() - 1, log);
        if (top == nullptr) return false;
        LogContextExitor ctx(log, "validatingCert");
        if (top->isSelfIssued(log)) {
            if (log.isVerbose()) log.logInfo("This certificate is the root in the chain of authentication.");
            return true;
        }
        if (added == kMaxIssuersAdded)
            return fail("The chain of authentication is too long.  This is likely an infinite loop..", log);
        SarvikX509 *issuer = findIssuer(*top, certs, log);
        if (issuer == nullptr) {
            XString dn;
            if (top->dn_getDN(false, true, dn, log)) log.logDataX("issuerDN_notFound", dn);
            return fail("Unable to build certificate chain to root..", log);
        }
        const bool ok = chain.appendCert(issuer, log);
        issuer->decRefCount();
        if (!ok) return false;
    }
}

bool TlsProtocol::validateCerts(TlsCertificates &chain, SystemCerts *certs, int &alert, LogBase &log) {
    LogContextExitor ctx(log, "validateCerts");
    alert = kAlertCertificateUnknown;
    chain.orderChain(log);
    if (log.isVerbose()) {
        log.logDataLong("certListSize", chain.numCerts());
        chain.logCertificates(log);
    }
    if (chain.numCerts() == 0) return true;
    if (!completeChain(chain, certs, alert, log)) return false;
    const int n = chain.numCerts();
    SarvikX509 *anchor = chain.certAt(n - 1);
    alert = kAlertUnknownCa;
    if (anchor == nullptr || !isTrustAnchor(*anchor, log))
        return fail("The server's certificate chain does not end at a trusted root.", log);
    const bool checkAnchorDates = log.hasUncommonOption("CheckTrustAnchorExpiration");
    int selfIssued = 0;
    for (int i = 0; i < n; ++i) {
        SarvikX509 *cert = chain.certAt(i);
        if (cert == nullptr) return fail("Internal error: No X.509 cert at this index.", log);
        const bool root = cert->isSelfIssued(log);
        int issuerIndex = i;
        if (root) {
            ++selfIssued;
        } else {
            issuerIndex = -1;
            for (int j = 0; j < n && issuerIndex < 0; ++j)
                if (j != i && chain.certAt(j) && cert->isIssuedBy(*chain.certAt(j), log)) issuerIndex = j;
            if (issuerIndex < 0) return fail("Unable to find issuer certificate..", log);
        }
        SarvikX509 *issuer = root ? nullptr : chain.certAt(issuerIndex);
        alert = kAlertBadCertificate;
        if (!verifyX509CertSignature(*cert, issuer, log))
            return fail("Certificate signature verification failed...", log);
        // Every issuer but the anchor signs as a CA, within its path length.
        alert = kAlertCertificateUnknown;
        if (issuer && !issuer->isSelfIssued(log) && !checkIssuerIsCa(*issuer, issuerIndex - 1, log))
            return fail("An issuer in the server's certificate chain is not a certificate authority.", log);
        if ((!root || checkAnchorDates) && cert->isExpired(log)) {
            XString dn;
            if (cert->dn_getDN(true, true, dn, log)) log.logDataX("expiredCert", dn);
            alert = kAlertCertificateExpired;
            return fail("A certificate in the server's chain is expired or not yet valid.", log);
        }
    }
    alert = kAlertCertificateUnknown;
    if (selfIssued > 1) return fail("Found multiple self-signed certificates, rejecting..", log);
    if (log.isVerbose()) log.logInfo("All certificate signatures verified.");
    return true;
}

bool TlsProtocol::validateServerCerts(SystemCerts *certs, const char *host, int &alert, LogBase &log) {
    EngineLock lock(*this);
    alert = kAlertCertificateUnknown;
    if (m_serverCerts == nullptr) {
        if (log.isVerbose()) log.logInfo("There are no server certificates to validate.");
        return false;
    }
    if (!validateCerts(*m_serverCerts, certs, alert, log)) return false;
    alert = kAlertCertificateUnknown;
    SarvikX509 *leaf = m_serverCerts->certAt(0);
    if (leaf == nullptr) return fail("No server certificate.", log);
    if (host == nullptr || *host == 0) return fail("No host name to match the server certificate against.", log);
    if (leaf->matchesHostName(host, log)) return true;
    log.logData("hostname", host);
    alert = kAlertBadCertificate;
    return fail("The server certificate is not for the host name.", log);
}

} // namespace sarvik
