/*
 * Keeps one certificate for the application and, when its key is on a token, the token session.
 * createFromCert makes the object, injects the certificate and adds it to the object's own
 * collection; exportPrivateKey and getAsString then read it through getCertificate. clearCert
 * undoes this, both before a new certificate goes in and from the destructor. Methods holding the
 * lock call others that take it again, so the lock must be re-entrant.
 */
#include "sdk/pki/cert/clscert.h"

#include <new>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/clspkcs11.h"
#include "sdk/pubkey/clsprivatekey.h"

namespace sarvik {

namespace {

// A new key object loaded from the DER; null when it cannot be made or the DER does not load.
ClsPrivateKey *clsPrivateKeyFromDer(DataBuffer &der, LogBase &log) {
    ClsPrivateKey *key = ClsPrivateKey::createNewObject();
    if (key && !key->loadAnyDer(der, log)) {
        // Dropping the one reference destroys the half-made key, so the caller sees a loaded key
        // or null.
        key->decRefCount();
        key = nullptr;
    }
    return key;
}

} // namespace

ClsCert::ClsCert() : m_certHolder(nullptr), m_pkcs11(nullptr) {}

ClsCert::~ClsCert() {
    if (isValidObject()) {
        CritSecExitor lock(this);
        LogNull quiet;
        clearCert(quiet);
    }
}

ClsCert *ClsCert::createNewObject() {
    ClsCert *obj = new (std::nothrow) ClsCert();
    if (obj && !obj->getSystemCerts()) {
        obj->decRefCount();
        obj = nullptr;
    }
    return obj;
}

ClsCert *ClsCert::createFromCert(Certificate *cert, LogBase &log) {
    if (!cert) return nullptr;
    ClsCert *obj = createNewObject();
    // Injection comes first; if the collection then refuses the certificate, the release below
    // drops the object together with the holder just made.
    if (obj && !(obj->injectCert(cert, log) && obj->getSystemCerts()->addCertificate_2(cert, log))) {
        obj->decRefCount();
        obj = nullptr;
    }
    return obj;
}

bool ClsCert::injectCert(Certificate *cert, LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "injectCert");
    if (!cert) {
        log.logError("certificate is null");
        return false;
    }
    // This also drops any token session, so holdPkcs11 has to be called after injectCert, as
    // ClsPkcs11::clsCertAt does.
    clearCert(log);
    m_certHolder = CertificateHolder::createFromCert(cert, log);
    return m_certHolder != nullptr;
}

Certificate *ClsCert::getCertificate() {
    CritSecExitor lock(this);
    LogNull quiet;
    return m_certHolder ? m_certHolder->getCertPtr(quiet) : nullptr;
}

ClsPrivateKey *ClsCert::exportPrivateKey(LogBase &log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "exportPrivateKey");
    Certificate *cert = getCertificate();
    if (!cert) {
        log.logError("No certificate");
        return nullptr;
    }
    // The key in memory first, then the one the store context can give.
    DataBuffer der;
    bool keyStaysInStore = false;
    if (!cert->certGetPrivateKeyAsDER(der, keyStaysInStore, log)) {
        log.logError("Failed to export private key.");
        if (keyStaysInStore) log.logError("The private key is not exportable from the Windows protected store.");
        return nullptr;
    }
    return clsPrivateKeyFromDer(der, log);
}

bool ClsCert::getAsString(XString &out) {
    CritSecExitor lock(this);
    out.clear();
    Certificate *cert = getCertificate();
    LogNull quiet;
    StringBuffer base64;
    return cert && cert->getEncodedBase64(base64, quiet) && out.setFromSbUtf8(base64);
}

void ClsCert::holdPkcs11(ClsPkcs11 *pkcs11) {
    CritSecExitor lock(this);
    // Taking the new reference before dropping the old one keeps the session object alive when the
    // same one is passed again.
    if (pkcs11) pkcs11->incRefCount();
    if (m_pkcs11) m_pkcs11->decRefCount();
    m_pkcs11 = pkcs11;
}

void ClsCert::clearCert(LogBase &log) {
    CritSecExitor lock(this);
    // The session is closed while this object still holds its reference; after decRefCount the
    // pointer may no longer be valid.
    if (m_pkcs11) {
        log.logInfo("Closing PKCS11 session...");
        (void)m_pkcs11->CloseSession();
        m_pkcs11->decRefCount();
        m_pkcs11 = nullptr;
    }
    if (!m_certHolder) return;
    if (Certificate *cert = m_certHolder->getCertPtr(log)) {
        // The certificate can outlive the holder through other references, so its key links are
        // cut before the holder goes.
        cert->setScMinidriverSession(nullptr, 0, false);
        cert->detachPkcs11Key();
    }
    delete m_certHolder;
    m_certHolder = nullptr;
}

} // namespace sarvik
