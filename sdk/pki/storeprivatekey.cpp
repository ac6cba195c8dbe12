#include "sdk/pki/storeprivatekey.h"

#include <new>

#include "sdk/core/critsec.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pki/certificate.h"
#include "sdk/pki/mscapi.h"
#include "sdk/pki/mscng.h"
#include "sdk/pubkey/publickey.h"

namespace sarvik {

StorePrivateKey::StorePrivateKey(Certificate &cert, int keyType, int keyBits)
    : m_cert(cert), m_keyType(keyType), m_keyBits(keyBits) {
    m_cert.incRefCount();
}

StorePrivateKey::~StorePrivateKey() {
    m_cert.decRefCount();
}

StorePrivateKey *StorePrivateKey::createFor(Certificate &cert, LogBase &log) {
    int bits = 0;
    const int keyType = cert.getPublicKeyType(bits, log);
    if (keyType == kKeyNone) return nullptr;
    StorePrivateKey *made = new (std::nothrow) StorePrivateKey(cert, keyType, bits);
    if (made) made->incRefCount();
    return made;
}

bool StorePrivateKey::signDigest(KeySignRequest &req, const uint8_t *digest, uint32_t length, DataBuffer &sig,
                                 LogBase &log) {
    sig.clear();
    req.pssUsed = false;
    if (!digest || length == 0) return fail("Nothing to sign.", log);
    const bool isRsa = m_keyType == kKeyRsa;
    if (req.hashId == kHashSslShaMd5) {
        // Only CryptoAPI signs the MD5 and SHA-1 pair as one hash.
        if (!isRsa) return fail("The MD5 and SHA-1 pair is signed by an RSA key only.", log);
        return msCalcSslCertVerify(m_cert, digest, length, req.hashId, sig, log);
    }
    if (!isRsa && m_keyType != kKeyEcc && m_keyType != kKeyDsa)
        return fail("A key provider signs with RSA, ECDSA or DSA keys only.", log);
    if (isRsa && req.pss && req.hashId == kHashNone) return fail("A PSS signature needs the digest's hash.", log);
    bool pssUsed = false;
    if (isRsa) {
        if (!msCngSignWithCert(m_cert, true, req.pss, req.hashId, m_keyBits, digest, length, sig, pssUsed, log))
            return false;
        req.pssUsed = req.pss && pssUsed;
        return true;
    }
    // CNG gives r || s; the caller asked for its own form.
    DataBuffer raw;
    return msCngSignWithCert(m_cert, false, false, req.hashId, m_keyBits, digest, length, raw, pssUsed, log) &&
           rawSigToForm(m_keyType, raw.getData(), raw.getSize(), req.form, sig, log);
}

bool StorePrivateKey::decrypt(const KeyDecryptRequest &req, const uint8_t *in, uint32_t length, DataBuffer &out,
                              LogBase &log) {
    if (m_keyType != kKeyRsa) return fail("Only an RSA private key decrypts.", log);
    // CNG's OAEP takes one hash for the label and the mask.
    if (req.oaep && req.mgfHashId != req.oaepHashId)
        return fail("The key provider's OAEP uses the label's hash for the mask as well.", log);
    MsCertificate *ms = m_cert.getMsCertificate(log);
    DataBuffer plain;
    plain.setSecure(true);
    return msCngDecryptWithMsCert(ms, in, length, req.label, req.labelLen, req.oaepHashId, req.oaep ? 2 : 1, plain,
                                  log) &&
           out.appendDb(plain);
}

PrivateKeyOps *certPrivateKeyOps(Certificate &cert, LogBase &log) {
    CritSecExitor lock(&cert);
    _svPublicKey &inMemory = cert.privateKey();
    if (!inMemory.isEmpty() && inMemory.isPrivateKey()) return MemoryPrivateKey::createOver(inMemory, &cert);
    // The homes of token keys (the smart-card minidriver, then PKCS#11) come here, before the store.
    if (cert.hasPrivateKey(true, log)) return StorePrivateKey::createFor(cert, log);
    return nullptr;
}

// ---- CertRsaKey ----

CertRsaKey::CertRsaKey(Certificate &cert) : m_cert(cert) {
    m_cert.incRefCount();
}

CertRsaKey::~CertRsaKey() {
    m_cert.decRefCount();
}

CertRsaKey *CertRsaKey::createFor(Certificate &cert) {
    CertRsaKey *made = new (std::nothrow) CertRsaKey(cert);
    if (made) made->incRefCount();
    return made;
}

bool CertRsaKey::getSmartCardPin(XString &pin) {
    return m_cert.getSmartCardPin(pin);
}

bool CertRsaKey::minidriverAuthenticate(XString &, LogBase &log) {
    return fail("No smart-card minidriver is available.", log);
}

bool CertRsaKey::minidriverSign(const char *, const DataBuffer &, DataBuffer &, LogBase &log) {
    return fail("No smart-card minidriver is available.", log);
}

bool CertRsaKey::pkcs11Login(XString &, LogBase &log) {
    return fail("No PKCS#11 session is available.", log);
}

bool CertRsaKey::pkcs11Sign(bool, int, const DataBuffer &, DataBuffer &, LogBase &log) {
    return fail("No PKCS#11 session is available.", log);
}

bool CertRsaKey::getCertPublicKey(_svPublicKey &key, LogBase &log) {
    return m_cert.getCertPublicKey(key, log);
}

bool CertRsaKey::windowsSign(bool pss, int hashId, int, const DataBuffer &digest, DataBuffer &sig, LogBase &log) {
    RcRef<StorePrivateKey> home(StorePrivateKey::createFor(m_cert, log));
    if (!home) return false;
    if (home->keyType() != kKeyRsa) return fail("The certificate's key is not an RSA key.", log);
    KeySignRequest req;
    req.hashId = hashId;
    req.pss = pss;
    if (!home->signDigest(req, digest.getData(), digest.getSize(), sig, log)) return false;
    if (pss == req.pssUsed) return true;
    sig.clear();
    return fail("The key provider could not make a PSS signature.", log);
}

} // namespace sarvik
