/*
 * Signs and decrypts with a certificate's private key wherever that key lives: in memory, on a
 * smart card, on a PKCS#11 token or in a Windows key store. certPrivateKeyOps picks one home under
 * the certificate's lock and hands back a PrivateKeyOps, so the caller need not know which it got.
 * Token keys are wrapped so that a login surrounds each signature, while CertRsaKey offers every
 * home separately to a caller that chooses for itself. The objects hold counted references, and
 * the factories return one reference or null. Whether PSS was really used travels back in the
 * request's pssUsed.
 */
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
#include "sdk/pki/pkcs11key.h"
#include "sdk/pki/scminidriver.h"
#include "sdk/pubkey/publickey.h"

namespace sarvik {

StorePrivateKey::StorePrivateKey(Certificate &cert, int keyType, int keyBits)
    : m_cert(cert), m_keyType(keyType), m_keyBits(keyBits) {
    // m_cert is a plain C++ reference, so this count is what keeps it from dangling; the
    // destructor gives it back.
    m_cert.incRefCount();
}

StorePrivateKey::~StorePrivateKey() {
    m_cert.decRefCount();
}

// Key type and size are read once, from the public key, so keyType and keyBits answer later
// without touching the provider. Nothing here checks that a private key exists: certPrivateKeyOps
// asks hasPrivateKey first, and windowsSign finds out when it signs.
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
    // Both outputs are reset before the checks, so a refused request leaves an empty signature and
    // no pssUsed left over from an earlier use of the same request.
    sig.clear();
    req.pssUsed = false;
    if (!digest || length == 0) return fail("Nothing to sign.", log);
    const bool isRsa = m_keyType == kKeyRsa;
    if (req.hashId == kHashSslShaMd5) {
        // Only CryptoAPI signs the MD5 and SHA-1 pair as one hash.
        if (!isRsa) return fail("The MD5 and SHA-1 pair is signed by an RSA key only.", log);
        // The pair is 16 bytes of MD5 followed by 20 of SHA-1, 36 in all. This path does not look
        // at req.pss, and pssUsed stays false.
        return msCalcSslCertVerify(m_cert, digest, length, req.hashId, sig, log);
    }
    if (!isRsa && m_keyType != kKeyEcc && m_keyType != kKeyDsa)
        return fail("A key provider signs with RSA, ECDSA or DSA keys only.", log);
    // PSS hashes again while it pads, so it cannot work without knowing the hash. PKCS#1 v1.5 with
    // kHashNone is let through.
    if (isRsa && req.pss && req.hashId == kHashNone) return fail("A PSS signature needs the digest's hash.", log);
    bool pssUsed = false;
    if (isRsa) {
        if (!msCngSignWithCert(m_cert, true, req.pss, req.hashId, m_keyBits, digest, length, sig, pssUsed, log))
            return false;
        // True only if PSS was both asked for and made. A successful return alone does not prove
        // the scheme, so callers compare this with what they asked.
        req.pssUsed = req.pss && pssUsed;
        return true;
    }
    // CNG gives r || s; the caller asked for its own form.
    DataBuffer raw;
    // The signature goes to a local buffer first because its form still has to change: for a P-256
    // key r and s are 32 bytes each, 64 together, and rawSigToForm rewrites them as req.form
    // wants. If CNG fails, sig stays empty.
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
    // Marked secure before the decryption writes into it. The plaintext reaches out only after
    // success, and is appended to whatever out already holds.
    plain.setSecure(true);
    return msCngDecryptWithMsCert(ms, in, length, req.label, req.labelLen, req.oaepHashId, req.oaep ? 2 : 1, plain,
                                  log) &&
           out.appendDb(plain);
}

namespace {

// A PKCS#11 token key that logs in before it signs, through the certificate's RsaCertKey so that
// ClsRsa, TLS and CMS share one login algorithm.
class TokenLoginKey : public PrivateKeyOps {
public:
    // The token key is dereferenced here, so certKey must have one; pkcs11LoginKey checks that
    // first. The line of text is kept as a pointer and must outlive this object, as a string
    // literal does.
    TokenLoginKey(CertRsaKey &certKey, const char *alreadyLoggedInLine)
        : m_certKey(certKey), m_token(*certKey.pkcs11Key()), m_alreadyLine(alreadyLoggedInLine) {
        m_certKey.incRefCount();
    }
    ~TokenLoginKey() override { m_certKey.decRefCount(); }
    TokenLoginKey(const TokenLoginKey &) = delete;
    TokenLoginKey &operator=(const TokenLoginKey &) = delete;

    int keyType() const override { return m_token.keyType(); }
    int keyBits() const override { return m_token.keyBits(); }
    bool signDigest(KeySignRequest &req, const uint8_t *digest, uint32_t length, DataBuffer &sig,
                    LogBase &log) override {
        // The lambda captures req by reference, so the pssUsed that the token key sets reaches the
        // caller.
        return pkcs11SignWithLogin(
            m_certKey, m_alreadyLine, [&] { return m_token.signDigest(req, digest, length, sig, log); }, log);
    }
    bool decrypt(const KeyDecryptRequest &req, const uint8_t *in, uint32_t length, DataBuffer &out,
                 LogBase &log) override {
        // Goes straight to the token key, outside pkcs11SignWithLogin.
        return m_token.decrypt(req, in, length, out, log);
    }

private:
    CertRsaKey &m_certKey; // one reference
    // Borrowed: it lives as long as m_certKey, which owns the reference to it.
    Pkcs11PrivateKey &m_token;
    const char *m_alreadyLine;
};

// Both parts are needed, and 0 is the handle value PKCS#11 reserves as invalid.
bool hasPkcs11Link(Certificate &cert) {
    return cert.pkcs11Session() != nullptr && cert.pkcs11KeyHandle() != 0;
}

} // namespace

PrivateKeyOps *pkcs11LoginKey(Certificate &cert, const char *alreadyLoggedInLine, LogBase &log) {
    RcRef<CertRsaKey> certKey(CertRsaKey::createFor(cert));
    if (!certKey) return nullptr;
    // A certificate without a token link still yields a CertRsaKey, only with no token key, so the
    // missing link shows up here and not as a null above.
    if (!certKey->pkcs11Key()) {
        log.logError("The certificate's private key is not on a PKCS11 token.");
        return nullptr;
    }
    // The new object takes its own reference to certKey, which therefore survives the release by
    // the local RcRef on return.
    auto *made = new (std::nothrow) TokenLoginKey(*certKey.get(), alreadyLoggedInLine);
    if (made) made->incRefCount();
    return made;
}

PrivateKeyOps *certPrivateKeyOps(Certificate &cert, LogBase &log) {
    CritSecExitor lock(&cert);
    _svPublicKey &inMemory = cert.privateKey();
    // A certificate often carries only its public key in memory; isPrivateKey lets that case fall
    // through to the other homes.
    if (!inMemory.isEmpty() && inMemory.isPrivateKey()) return MemoryPrivateKey::createOver(inMemory, &cert);
    // A certificate with a token link signs through its token before any key store.
    if (cert.scMinidriverSession() && !log.hasUncommonOption("NoScMinidriver")) return cert.getMinidriverKey(log);
    if (hasPkcs11Link(cert) && !log.hasUncommonOption("NoPkcs11"))
        return pkcs11LoginKey(cert, "Already PIN authenticated with the smart card.", log);
    if (cert.hasPrivateKey(true, log)) return StorePrivateKey::createFor(cert, log);
    return nullptr;
}

// ---- CertRsaKey ----

CertRsaKey::CertRsaKey(Certificate &cert, Pkcs11PrivateKey *pkcs11) : m_cert(cert), m_pkcs11(pkcs11) {
    // Only the certificate is counted here. The token key arrives with a reference already taken
    // by createFor, and the destructor releases both.
    m_cert.incRefCount();
}

CertRsaKey::~CertRsaKey() {
    if (m_pkcs11) m_pkcs11->decRefCount();
    m_cert.decRefCount();
}

CertRsaKey *CertRsaKey::createFor(Certificate &cert) {
    Pkcs11PrivateKey *token = nullptr;
    if (hasPkcs11Link(cert)) {
        LogNull quiet; // the link was checked: nothing to tell
        token = Pkcs11PrivateKey::createFromCert(cert, quiet);
        // Having a link but no usable token key is a failure, so an object without a token key
        // means that the certificate had no link.
        if (!token) return nullptr;
    }
    CertRsaKey *made = new (std::nothrow) CertRsaKey(cert, token);
    if (!made) {
        // No object was made to own the token's reference, so it is released by hand.
        if (token) token->decRefCount();
        return nullptr;
    }
    made->incRefCount();
    return made;
}

bool CertRsaKey::getSmartCardPin(XString &pin) {
    return m_cert.getSmartCardPin(pin);
}

bool CertRsaKey::hasMinidriverSession() {
    return m_cert.scMinidriverSession() != nullptr;
}

void CertRsaKey::setMinidriverAlgorithms(const char *hashName, const char *paddingName) {
    if (ScMinidriver *card = m_cert.scMinidriverSession()) {
        // minidriverSign holds the same lock, so the padding cannot change in the middle of a
        // signature.
        CritSecExitor lock(card);
        card->setRsaPadding(hashName, paddingName);
    }
}

bool CertRsaKey::minidriverLogin(LogBase &log) {
    ScMinidriver *card = m_cert.scMinidriverSession();
    if (!card) return fail("No smart-card minidriver is available.", log);
    XString pin;
    // The PIN buffer is marked secure before the PIN is read into it.
    pin.setSecure(true);
    if (!m_cert.getSmartCardPin(pin)) pin.clear(); // no PIN: the card's refusal will say if it wanted one
    return card->loginForSigning(pin, log);
}

bool CertRsaKey::isExchangeKey() {
    return m_cert.scKeyIsExchange();
}

bool CertRsaKey::minidriverSign(const char *keySpec, const DataBuffer &digest, DataBuffer &sig, LogBase &log) {
    ScMinidriver *card = m_cert.scMinidriverSession();
    if (!card) return fail("No smart-card minidriver is available.", log);
    CritSecExitor lock(card);
    return card->scSignData(m_cert.scKeyIndex(), keySpec, "none", digest, sig, log);
}

bool CertRsaKey::pkcs11LoggedIn() {
    return m_pkcs11 && m_pkcs11->loggedIn();
}

void CertRsaKey::pkcs11MarkLoggedOut() {
    if (m_pkcs11) m_pkcs11->markLoggedOut();
}

// The PIN is converted to UTF-8 in a second secure buffer; if that copy fails, no login is
// attempted.
bool CertRsaKey::pkcs11Login(XString &pin, LogBase &log) {
    if (!m_pkcs11) return fail("No PKCS#11 session is available.", log);
    StringBuffer pinText;
    pinText.setSecure(true);
    return pinText.append(pin.getUtf8()) && m_pkcs11->login(pinText, log);
}

bool CertRsaKey::pkcs11Sign(bool pss, int hashId, const DataBuffer &digest, DataBuffer &sig, LogBase &log) {
    if (!m_pkcs11) return fail("No PKCS#11 session is available.", log);
    if (m_pkcs11->keyType() != kKeyRsa) return fail("The certificate's key is not an RSA key.", log);
    KeySignRequest req;
    req.hashId = hashId;
    req.pss = pss;
    if (!m_pkcs11->signDigest(req, digest.getData(), digest.getSize(), sig, log)) return false;
    // Asked and used must agree: true with true and false with false pass, while PSS asked but not
    // made falls through to the failure.
    if (pss == req.pssUsed) return true;
    // ClsRsa asked for a scheme; a signature of another is no answer.
    sig.clear();
    return fail("The token could not make a PSS signature.", log);
}

uint32_t CertRsaKey::pkcs11LastRv() {
    // Without a token key the answer is 0, which is also PKCS#11's CKR_OK, so it does not prove
    // that a token call succeeded.
    return m_pkcs11 ? static_cast<uint32_t>(m_pkcs11->lastRv()) : 0;
}

bool CertRsaKey::getCertPublicKey(_svPublicKey &key, LogBase &log) {
    return m_cert.getCertPublicKey(key, log);
}
// The key size argument is left unnamed because StorePrivateKey reads the size from the
// certificate itself. The store key is made for this one signature and released on return.
bool CertRsaKey::windowsSign(bool pss, int hashId, int, const DataBuffer &digest, DataBuffer &sig, LogBase &log) {
    RcRef<StorePrivateKey> home(StorePrivateKey::createFor(m_cert, log));
    if (!home) return false;
    if (home->keyType() != kKeyRsa) return fail("The certificate's key is not an RSA key.", log);
    KeySignRequest req;
    req.hashId = hashId;
    req.pss = pss;
    if (!home->signDigest(req, digest.getData(), digest.getSize(), sig, log)) return false;
    // The same comparison as in pkcs11Sign: a PKCS#1 v1.5 signature made in place of PSS is
    // cleared and reported as a failure.
    if (pss == req.pssUsed) return true;
    sig.clear();
    return fail("The key provider could not make a PSS signature.", log);
}

} // namespace sarvik
