// ClsPem's writer: keys, certificate requests, CRLs and certificates as PEM, with the OpenSSL-style
// attribute lines when asked.

#include "sdk/codecs/base64.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/pubkey/clspem.h"
#include "sdk/pubkey/pemarmour.h"
#include "sdk/pubkey/pemcert.h"
#include "sdk/pubkey/publickey.h"

namespace sarvik {

namespace {

// A stored Base64 body re-wrapped in 64-column lines under the label.
bool writeStoredBlocks(const ExtPtrArraySb &bodies, const char *label, StringBuffer &out, LogBase &log) {
    for (int i = 0; i < bodies.getSize(); ++i) {
        StringBuffer *body = bodies.sbAt(i);
        DataBuffer der;
        if (!body || !decodeBase64(body->getString(), body->getSize(), der) || !writePemArmour(label, der, out, log))
            return false;
    }
    return true;
}

} // namespace

bool ClsPem::toPem(bool extendedAttrs, bool noKeys, bool noCerts, bool firstCertOnly, XString &encryptAlg,
                   XString &password, XString &out, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "toPem");
    password.setSecure(true);
    out.clear();
    StringBuffer pem;
    if (!noKeys && !writeKeys(extendedAttrs, encryptAlg, password, pem, log)) return false;
    log.logDataLong("numCsrs", m_csrs.getSize());
    if (!writeStoredBlocks(m_csrs, "CERTIFICATE REQUEST", pem, log)) return false;
    log.logDataLong("numCrls", m_crls.getSize());
    if (!writeStoredBlocks(m_crls, "X509 CRL", pem, log)) return false;
    if (!noCerts) {
        int n = m_certs.getSize();
        log.logDataLong("numCerts", n);
        if (firstCertOnly && n > 1) {
            log.logInfo("Only exporting the client cert...");
            n = 1;
        }
        for (int i = 0; i < n; ++i) {
            PemCertificate *cert = static_cast<PemCertificate *>(m_certs.elementAt(i));
            if (!cert || !writeCertificate(*cert, extendedAttrs, pem, log)) return false;
        }
    }
    return out.setFromSbUtf8(pem);
}

bool ClsPem::writeKeys(bool extendedAttrs, XString &encryptAlg, XString &password, StringBuffer &out, LogBase &log) {
    log.logDataLong("numPublicKeys", m_publicKeys.getSize());
    for (int i = 0; i < m_publicKeys.getSize(); ++i) {
        _svPublicKey *key = static_cast<_svPublicKey *>(m_publicKeys.elementAt(i));
        if (!key || !key->toKeyPem(false, out, log)) return false;
    }
    log.logDataLong("numPrivateKeys", m_privateKeys.getSize());
    int cipherId = 0, keyBits = 0;
    unsigned ivBytes = 0;
    const bool encrypt = !encryptAlg.isEmpty();
    if (encrypt && !pemCipherFromName(encryptAlg, cipherId, keyBits, ivBytes)) {
        log.logError("Unsupported PEM encryption algorithm");
        log.logDataX("algorithm", encryptAlg);
        return false;
    }
    for (int i = 0; i < m_privateKeys.getSize(); ++i) {
        UnshroudedKey2 *item = static_cast<UnshroudedKey2 *>(m_privateKeys.elementAt(i));
        if (!item) return false;
        if (extendedAttrs &&
            (!(out.isEmpty() || out.endsWith("\r\n") || out.append("\r\n")) ||
             !item->key.bagAttributes().exportPemBagAttributes(out, log) || !item->key.writeKeyAttributesPem(out, log)))
            return false;
        const bool ok = encrypt
                            ? item->key.toPrivateKeyEncryptedPem(false, password, cipherId, keyBits, ivBytes, out, log)
                            : item->key.toPrivateKeyPem(false, out, log);
        if (!ok) return false;
    }
    return true;
}

bool ClsPem::writeCertificate(PemCertificate &cert, bool extendedAttrs, StringBuffer &out, LogBase &log) {
    LogContextExitor ctx(log, "certificate");
    XString subject, issuer;
    if (!cert.getSubjectDN(subject, log) || !cert.getIssuerDN(issuer, log)) return false;
    log.logDataX("subjectDN", subject);
    log.logDataX("issuerDN", issuer);
    dnToSlashForm(subject);
    dnToSlashForm(issuer);
    if (extendedAttrs) {
        bool ok = out.isEmpty() || out.endsWith("\r\n") || out.append("\r\n");
        if (ok && cert.bagAttributes().hasAny()) ok = cert.bagAttributes().exportPemBagAttributes(out, log);
        if (ok && !subject.isEmpty()) ok = out.append3("subject=/", subject.getUtf8(), "\r\n");
        if (ok && !issuer.isEmpty() && !cert.isSelfIssued(log)) ok = out.append3("issuer=/", issuer.getUtf8(), "\r\n");
        if (!ok) return false;
    }
    return cert.getPem(out, log);
}

bool ClsPem::getAsString(XString &out) {
    XString noAlgorithm, noPassword;
    LogNull quiet;
    return toPem(false, false, false, false, noAlgorithm, noPassword, out, quiet);
}

} // namespace sarvik
