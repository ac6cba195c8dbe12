/*
 * Signs digests with a private key that stays on a PKCS#11 token, and wraps that in a login step.
 * Pkcs11LoginKey logs the session in when it holds a PIN, passes the digest to its
 * Pkcs11PrivateKey and, if the token answers that the user is not logged in, logs in again and
 * signs once more. Pkcs11PrivateKey makes the session call under the session's lock and brings the
 * result into the form asked for. Ownership is a chain of references: the login key holds one on
 * the token key, which holds one on the session.
 */
#include "sdk/pki/keyhomes/pkcs11key.h"

#include <new>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/pki/keyhomes/pkcs11.h"

namespace sarvik {

Pkcs11PrivateKey::Pkcs11PrivateKey(Pkcs11Session *session, unsigned long handle, int keyType, uint32_t maxSigLen,
                                   int keyBits)
    : m_session(session), m_handle(handle), m_keyType(keyType), m_maxSigLen(maxSigLen), m_keyBits(keyBits) {
    // The session must not be null; createFor makes sure of that through linked(). The destructor
    // gives this reference back.
    m_session->incRefCount();
}

Pkcs11PrivateKey::~Pkcs11PrivateKey() {
    m_session->decRefCount();
}

Pkcs11PrivateKey *Pkcs11PrivateKey::createFor(const Pkcs11KeyLink &link, int keyBits, LogBase &log) {
    if (!link.linked()) {
        log.logError("The certificate's private key is not on a PKCS11 token.");
        return nullptr;
    }
    auto *key = new (std::nothrow)
        Pkcs11PrivateKey(link.session, link.handle, static_cast<int>(link.keyType), link.maxSigLen, keyBits);
    if (key) key->incRefCount();
    return key;
}

int Pkcs11PrivateKey::keyType() const {
    return m_keyType;
}

int Pkcs11PrivateKey::keyBits() const {
    return m_keyBits;
}

bool Pkcs11PrivateKey::signDigest(KeySignRequest &req, const uint8_t *digest, uint32_t length, DataBuffer &sig,
                                  LogBase &log) {
    // Both outputs are reset before any check, so an early failure leaves neither an earlier
    // signature nor a stale PSS flag.
    sig.clear();
    req.pssUsed = false;
    if (!digest || length == 0) return fail("Nothing to sign.", log);
    DataBuffer data;
    if (!data.append(digest, length)) return fail("Out of memory error.", log);
    // Held to the end of the method, so no other thread that takes this lock can use the session
    // between the PSS test and the signature.
    CritSecExitor lock(m_session);
    if (m_keyType == Pkcs11Session::kKeyRsa) {
        // With these two ids the bytes are signed without a DigestInfo. PSS needs a named hash, so
        // it is refused for them.
        const bool asGiven = req.hashId == kHashNone || req.hashId == kHashSslShaMd5;
        if (req.pss && asGiven) return fail("A PSS signature needs the digest's hash.", log);
        // Example: a SHA-256 digest with req.pss set, on a token lacking PSS, gives pss = false
        // and turns the DigestInfo argument below to true, which makes the signature PKCS#1 v1.5.
        const bool pss = req.pss && !m_session->cardLacksPss();
        if (!m_session->pkcs11_sign(m_handle, m_keyType, m_maxSigLen, pss, req.hashId, !asGiven && !pss, req.hashId,
                                    data, sig, log))
            return false;
        req.pssUsed = pss;
        // A scheme other than the requested one passes only when exactScheme is clear; otherwise
        // the finished signature is thrown away.
        if (!req.exactScheme || pss == req.pss) return true;
        sig.clear();
        return fail("The token could not make a PSS signature.", log);
    }
    if (m_keyType != Pkcs11Session::kKeyDsa && m_keyType != Pkcs11Session::kKeyEcc)
        return fail("PKCS11 signing not supported for this key type", log);
    // The token's signature needs its own buffer, since rawSigToForm writes the converted one to
    // sig.
    DataBuffer raw;
    return m_session->pkcs11_sign(m_handle, m_keyType, m_maxSigLen, false, 0, false, 0, data, raw, log) &&
           rawSigToForm(m_keyType, raw.getData(), raw.getSize(), req.form, sig, log);
}

bool Pkcs11PrivateKey::decrypt(const KeyDecryptRequest &, const uint8_t *, uint32_t, DataBuffer &, LogBase &log) {
    return fail("Decryption with a PKCS11 token key is not available.", log);
}

bool Pkcs11PrivateKey::rsaPrivateBlock(const uint8_t *, uint32_t, DataBuffer &block, LogBase &log) {
    block.clear();
    return fail("Decryption with a PKCS11 token key is not available.", log);
}

// The lock ends with the return, so the answer may be out of date when the caller acts on it; the
// retry in Pkcs11LoginKey::signDigest covers a login lost in between.
bool Pkcs11PrivateKey::loggedIn() const {
    CritSecExitor lock(m_session);
    return m_session->userLoggedIn();
}

bool Pkcs11PrivateKey::login(const StringBuffer &pin, LogBase &log) {
    CritSecExitor lock(m_session);
    return m_session->pkcs11Login(1, pin.getString(), false, log);
}

void Pkcs11PrivateKey::markLoggedOut() {
    CritSecExitor lock(m_session);
    m_session->markUserLoggedOut();
}

unsigned long Pkcs11PrivateKey::lastRv() const {
    CritSecExitor lock(m_session);
    return m_session->lastRv();
}

// ---- Pkcs11LoginKey ----

Pkcs11LoginKey::Pkcs11LoginKey(Pkcs11PrivateKey &token, const char *alreadyLoggedInLine)
    : m_token(token), m_alreadyLine(alreadyLoggedInLine) {
    // Set before createFor appends the PIN, so the text never enters the buffer in its ordinary
    // mode.
    m_pin.setSecure(true);
}

Pkcs11LoginKey::~Pkcs11LoginKey() {
    m_pin.secureClear();
    m_token.decRefCount();
}

Pkcs11LoginKey *Pkcs11LoginKey::createFor(const Pkcs11KeyLink &link, int keyBits, XString &pin,
                                          const char *alreadyLoggedInLine, LogBase &log) {
    Pkcs11PrivateKey *token = Pkcs11PrivateKey::createFor(link, keyBits, log);
    if (!token) return nullptr;
    auto *made = new (std::nothrow) Pkcs11LoginKey(*token, alreadyLoggedInLine);
    if (!made) {
        // The constructor did not run, so nothing owns the token reference yet. Further down,
        // releasing made drops it through the destructor.
        token->decRefCount();
        return nullptr;
    }
    made->incRefCount();
    if (!pin.isEmpty() && !made->m_pin.append(pin.getUtf8())) {
        made->decRefCount();
        return nullptr;
    }
    return made;
}

bool Pkcs11LoginKey::signDigest(KeySignRequest &req, const uint8_t *digest, uint32_t length, DataBuffer &sig,
                                LogBase &log) {
    const bool havePin = !m_pin.isEmpty();
    if (m_token.loggedIn()) {
        log.logInfo(m_alreadyLine);
        if (!havePin) log.logInfo("Warning: Smart card PIN is not set.");
    } else if (havePin) {
        log.logInfo("Smart card PIN authentication by PKCS11...");
        (void)m_token.login(m_pin, log); // a refused PIN shows in the signature's failure
    }
    if (m_token.signDigest(req, digest, length, sig, log)) return true;
    // A second try is made for this one return code and only with a PIN to present; any other
    // refusal is final.
    if (m_token.lastRv() != Pkcs11PrivateKey::kUserNotLoggedIn || !havePin) return false;
    LogContextExitor retry(log, "retryLogin");
    // The session may still count itself as logged in although the token disagrees. Without this
    // reset the login below might not reach the token.
    m_token.markLoggedOut();
    if (!m_token.login(m_pin, log)) {
        log.logInfo("Login retry failed.");
        return false;
    }
    log.logInfo("Login retry succeeded.  Trying to sign again.");
    return m_token.signDigest(req, digest, length, sig, log);
}

bool Pkcs11LoginKey::decrypt(const KeyDecryptRequest &req, const uint8_t *in, uint32_t length, DataBuffer &out,
                             LogBase &log) {
    return m_token.decrypt(req, in, length, out, log);
}

bool Pkcs11LoginKey::rsaPrivateBlock(const uint8_t *in, uint32_t length, DataBuffer &block, LogBase &log) {
    return m_token.rsaPrivateBlock(in, length, block, log);
}

} // namespace sarvik
