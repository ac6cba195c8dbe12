/*
 * Keeps a server's certificate chain together with what is learned about the key of its first
 * certificate. Both factories end in createFromChain, which lets only an identity with an RSA key
 * through. The key type is read from the certificate, while the private key is looked for later,
 * in loadPrivateKey; each answer is worked out once under the object's lock and then cached.
 * privateKey() dereferences m_key, so a caller must first have had kKeyReady from loadPrivateKey.
 */
#include "sdk/tls/tlsserveridentity.h"

#include <cstring>
#include <new>

#include "sdk/core/critsec.h"
#include "sdk/core/log.h"
#include "sdk/core/xstring.h"
#include "sdk/pki/cert/certchain.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/cert/storeprivatekey.h"
#include "sdk/pki/cert/systemcerts.h"
#include "sdk/pki/x509/x509.h"
#include "sdk/pubkey/publickey.h"

namespace sarvik {

TlsServerIdentity::TlsServerIdentity(SharedCertChain *chain)
    : m_chain(chain), m_keyTypeKnown(false), m_keyType(kKeyNone), m_keyState(kNoPrivateKey), m_keyTried(false) {
    m_chain->incRefCount();
}

TlsServerIdentity::~TlsServerIdentity() {
    m_chain->decRefCount();
}

namespace {

// kKeyRsa has no case and would get the default text, so call this only for a type already known
// not to be RSA.
const char *keyTypeText(int keyType) {
    switch (keyType) {
    case kKeyEcc:
        return "an ECDSA key";
    case kKeyDsa:
        return "a DSA key";
    case kKeyEd25519:
        return "an Ed25519 key";
    default:
        return "a key that cannot be read";
    }
}

} // namespace

TlsServerIdentity *TlsServerIdentity::createFromChain(SharedCertChain *chain, LogBase &log) {
    if (chain == nullptr) return nullptr;
    TlsServerIdentity *id = new (std::nothrow) TlsServerIdentity(chain);
    if (id == nullptr) return nullptr;
    id->incRefCount();
    // An identity no suite can serve is refused where it is made, not at the first client.
    const int keyType = id->keyType(log);
    if (keyType == kKeyRsa) return id;
    StringBuffer line;
    (void)line.append3("The server certificate has ", keyTypeText(keyType),
                       ": this TLS server serves certificates with RSA keys only.");
    log.logError(line.getString());
    id->decRefCount();
    return nullptr;
}

namespace {

// A certificate of PEM text with one reference for the caller, or null.
Certificate *identityPemCert(const char *pem, LogBase &log) {
    return pem ? createFromText(pem, static_cast<uint32_t>(std::strlen(pem)), nullptr, log) : nullptr;
}

} // namespace

TlsServerIdentity *TlsServerIdentity::createFromPem(const char *certPem, const char *keyPem,
                                                    const char *const *issuerPems, int numIssuers, LogBase &log) {
    RcRef<Certificate> leaf(identityPemCert(certPem, log));
    RcRef<SystemCerts> issuers(SystemCerts::createNewObject());
    bool ok = leaf && issuers;
    // The first issuer that fails ends the loop and the whole identity. With numIssuers 0,
    // issuerPems is not read and may be null.
    for (int i = 0; ok && i < numIssuers; ++i) {
        RcRef<Certificate> issuer(identityPemCert(issuerPems[i], log));
        ok = issuer && issuers->addCertificate_2(issuer.get(), log);
    }
    _svPublicKey key;
    XString pem;
    ok = ok && keyPem && pem.setFromUtf8(keyPem) && key.loadPem(true, pem, log);
    // leaf is dereferenced only when ok holds; otherwise the null chain makes createFromChain
    // return null.
    RcRef<SharedCertChain> chain(ok ? SharedCertChain::createFromCertWithKey(*leaf, &key, issuers.get(), log)
                                    : nullptr);
    return createFromChain(chain.get(), log);
}

int TlsServerIdentity::keyType(LogBase &log) {
    CritSecExitor lock(*this);
    if (m_keyTypeKnown) return m_keyType;
    DataBuffer der, spki;
    SarvikX509Holder *holder = m_chain->getCertBinary(0, der, log)
                                   ? SarvikX509Holder::createFromDer(der.getData(), der.getSize(), log)
                                   : nullptr;
    SarvikX509 *cert = holder ? holder->getX509() : nullptr;
    _svPublicKey key;
    if (cert && cert->x509_getPublicKey(spki, log) && key.loadAnyDer(spki, log)) m_keyType = key.getKeyTypeCode();
    delete holder;
    // Set after a failed parse too, so kKeyNone is remembered and the certificate is not parsed
    // again.
    m_keyTypeKnown = true;
    return m_keyType;
}

TlsServerIdentity::KeyState TlsServerIdentity::loadPrivateKey(LogBase &log) {
    CritSecExitor lock(*this);
    if (m_keyTried) return m_keyState;
    // Set before the attempt, so a failure is final for this object: later calls return the same
    // state without another search.
    m_keyTried = true;
    DataBuffer der;
    // Marked before getPrivateKey fills it, since it may receive the private key itself.
    der.setSecure(true);
    Certificate *cert = nullptr;
    bool inStore = false;
    if (!m_chain->getPrivateKey(0, der, &cert, inStore, log)) {
        m_keyState = kNoPrivateKey;
    } else if (!der.isEmpty()) {
        // The chain gave the key itself: it is held in memory.
        m_key.reset(MemoryPrivateKey::createFromDer(der, log));
        m_keyState = m_key ? kKeyReady : kKeyNotLoadable;
    } else {
        // With no key bytes from the chain, the key is reached through the certificate. Failure
        // here counts as no key, while bytes that do not load give kKeyNotLoadable.
        m_key.reset(cert ? certPrivateKeyOps(*cert, KeyRouteLines(), log) : nullptr);
        m_keyState = m_key ? kKeyReady : kNoPrivateKey;
    }
    return m_keyState;
}

} // namespace sarvik
