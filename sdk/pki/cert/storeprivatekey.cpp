/*
 * Performs private-key operations for a certificate whose key may be in memory, on a smart card,
 * on a token or in the system's key store. certPrivateKeyOps picks the object: a key in memory
 * wins, then either the first home that applies or a RoutedKey that tries the homes in turn.
 * StorePrivateKey is the last home and hands its work to CryptoAPI or CNG. Key objects made here
 * hold a reference to the certificate and go to the caller with one reference of their own.
 */
#include "sdk/pki/cert/storeprivatekey.h"

#include <cstring>
#include <new>

#include "sdk/core/critsec.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pki/cert/certificate.h"
#include "sdk/pki/keyhomes/mscapi.h"
#include "sdk/pki/keyhomes/mscng.h"
#include "sdk/pki/keyhomes/scminidriver.h"
#include "sdk/pubkey/publickey.h"

namespace sarvik {

StorePrivateKey::StorePrivateKey(Certificate &cert, int keyType, int keyBits)
    : m_cert(cert), m_keyType(keyType), m_keyBits(keyBits) {
    // m_cert is a plain C++ reference and would not keep the certificate alive by itself.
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
    // The hash is part of the PSS padding, so a digest without a hash id cannot be signed that
    // way.
    if (isRsa && req.pss && req.hashId == kHashNone) return fail("A PSS signature needs the digest's hash.", log);
    bool pssUsed = false;
    if (isRsa) {
        if (!msCngSignWithCert(m_cert, true, req.pss, req.hashId, m_keyBits, digest, length, sig, pssUsed, log))
            return false;
        // If PSS was asked for and the provider signed otherwise, pssUsed is false: with
        // exactScheme the signature is cleared and the call fails; without it the call succeeds
        // and the caller must read req.pssUsed to learn the scheme. A request without PSS passes,
        // since both flags are then false.
        req.pssUsed = req.pss && pssUsed;
        if (!req.exactScheme || req.pssUsed == req.pss) return true;
        sig.clear();
        return fail("The key provider could not make a PSS signature.", log);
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
    // Decrypted into a separate secure buffer and appended on success, so a failed decryption
    // leaves out as it was. Note that out is not cleared first.
    DataBuffer plain;
    plain.setSecure(true);
    return msCngDecryptWithMsCert(ms, in, length, req.label, req.labelLen, req.oaepHashId,
                                  req.oaep ? kCngPadOaep : kCngPadPkcs1, plain, log) &&
           out.appendDb(plain);
}

bool StorePrivateKey::rsaPrivateBlock(const uint8_t *in, uint32_t length, DataBuffer &block, LogBase &log) {
    block.clear();
    // The modulus length in bytes, rounded up: 2048 bits give 256. A size of zero is refused
    // below, with block left empty.
    const uint32_t k = static_cast<uint32_t>(m_keyBits + 7) / 8;
    if (m_keyType != kKeyRsa || k == 0) return fail("Only an RSA private key decrypts.", log);
    DataBuffer raw;
    raw.setSecure(true);
    block.setSecure(true);
    const bool ok = msCngDecryptWithMsCert(m_cert.getMsCertificate(log), in, length, nullptr, 0, kHashNone, kCngPadNone,
                                           raw, log) &&
                    raw.getSize() <= k;
    // k bytes whatever the provider gave: its result right-aligned, or zero when it failed.
    if (!block.appendByteN(0, k)) return false;
    // With k = 256 and a 254-byte result the copy starts at offset 2, and the first two bytes stay
    // zero.
    if (ok) memcpy(block.getData() + (k - raw.getSize()), raw.getData(), raw.getSize());
    return ok;
}

namespace {

bool useMinidriver(Certificate &cert, LogBase &log) {
    return cert.scMinidriverSession() != nullptr && !log.hasUncommonOption("NoScMinidriver");
}

bool usePkcs11(Certificate &cert, LogBase &log) {
    return cert.pkcs11Link().linked() && !log.hasUncommonOption("NoPkcs11");
}

void logLine(const char *line, LogBase &log) {
    if (line) log.logError(line);
}

// A certificate's key outside memory as the route over its homes: the smart card, the token and
// the store, each made when its turn comes (so that its lines fall among the caller's) and tried
// until one succeeds.
class RoutedKey : public PrivateKeyOps {
public:
    RoutedKey(Certificate &cert, const KeyRouteLines &lines, int keyType, int keyBits)
        : m_cert(cert), m_lines(lines), m_keyType(keyType), m_keyBits(keyBits), m_home(KeyHome::None) {
        m_cert.incRefCount();
    }
    ~RoutedKey() override { m_cert.decRefCount(); }
    RoutedKey(const RoutedKey &) = delete;
    RoutedKey &operator=(const RoutedKey &) = delete;

    int keyType() const override { return m_keyType; }
    int keyBits() const override { return m_keyBits; }
    KeyHome home() const override { return m_home; }
    bool signDigest(KeySignRequest &req, const uint8_t *digest, uint32_t length, DataBuffer &sig,
                    LogBase &log) override {
        // The same req and sig go to each home tried; the store key resets sig and pssUsed before
        // it signs, so nothing of an earlier attempt remains.
        return walk([&](PrivateKeyOps &key) { return key.signDigest(req, digest, length, sig, log); }, log);
    }
    bool decrypt(const KeyDecryptRequest &req, const uint8_t *in, uint32_t length, DataBuffer &out,
                 LogBase &log) override {
        return walk([&](PrivateKeyOps &key) { return key.decrypt(req, in, length, out, log); }, log);
    }
    bool rsaPrivateBlock(const uint8_t *in, uint32_t length, DataBuffer &block, LogBase &log) override {
        return walk([&](PrivateKeyOps &key) { return key.rsaPrivateBlock(in, length, block, log); }, log);
    }

private:
    // The homes take their own locks, as a signature on a token must not wait on the certificate.
    template <class Use> bool walk(const Use &use, LogBase &log) {
        m_home = KeyHome::None;
        if (useMinidriver(m_cert, log)) {
            m_home = KeyHome::Minidriver;
            LogContextExitor ctx(log, m_lines.minidriverContext, m_lines.minidriverContext != nullptr);
            RcRef<PrivateKeyOps> card(m_cert.getMinidriverKey(log));
            // A home that cannot make its key object counts as failed, just like one whose
            // operation fails, and the walk moves on.
            if (card && use(*card.get())) return true;
            logLine(m_lines.minidriverFailed, log);
        }
        if (m_lines.logTokenLinks) logTokenLinks(log);
        if (usePkcs11(m_cert, log)) {
            m_home = KeyHome::Pkcs11;
            LogContextExitor ctx(log, m_lines.tokenContext, m_lines.tokenContext != nullptr);
            RcRef<PrivateKeyOps> token(m_cert.getPkcs11Key(m_lines.tokenLoggedIn, log));
            if (token && use(*token.get())) return true;
            logLine(m_lines.tokenFailed, log);
        }
        // storeMissing is both a message and a switch. When set, the certificate is first asked
        // whether it has a private key, and if not the walk ends with home() unchanged from the
        // steps above; when null, the store is tried without asking.
        if (m_lines.storeMissing && !m_cert.hasPrivateKey(true, log)) {
            log.logError(m_lines.storeMissing);
            return false;
        }
        m_home = KeyHome::Store;
        LogContextExitor ctx(log, m_lines.storeContext, m_lines.storeContext != nullptr);
        RcRef<StorePrivateKey> store(StorePrivateKey::createFor(m_cert, log));
        if (store && use(*store.get())) {
            if (m_lines.storeSigned && log.isVerbose()) log.logInfo(m_lines.storeSigned);
            return true;
        }
        logLine(m_lines.storeFailed, log);
        return false;
    }
    void logTokenLinks(LogBase &log) {
        // The walk gets here when the card was not used or failed, and a key in memory is not
        // routed at all, so both values are false.
        log.logDataBool("bSarvikSignedSuccessfully", false);
        log.logDataBool("bScMinidriverSignedSuccessfully", false);
        log.logDataBool("bNoPkcs11", log.hasUncommonOption("NoPkcs11"));
        if (!m_cert.pkcs11Link().session) log.logInfo("No PKCS11 session!");
        if (m_cert.pkcs11Link().handle == 0) log.logInfo("No PKCS11 private key handle!");
    }

    Certificate &m_cert; // one reference
    // A copy, since the route can outlive the caller's lines.
    const KeyRouteLines m_lines;
    const int m_keyType;
    const int m_keyBits;
    // The last home the walk entered, so after a success the one that did the work; None before
    // the first operation.
    KeyHome m_home;
};

// The first home that holds the key outside memory, or null.
PrivateKeyOps *firstHome(Certificate &cert, const KeyRouteLines &lines, LogBase &log) {
    switch (certKeyHome(cert, log)) {
    case KeyHome::Minidriver:
        return cert.getMinidriverKey(log);
    case KeyHome::Pkcs11:
        return cert.getPkcs11Key(lines.tokenLoggedIn, log);
    default:
        // certKeyHome answers Store when no other home applies, without checking that a key
        // exists, so that is checked here.
        return cert.hasPrivateKey(true, log) ? StorePrivateKey::createFor(cert, log) : nullptr;
    }
}

} // namespace

KeyHome certKeyHome(Certificate &cert, LogBase &log) {
    CritSecExitor lock(&cert);
    const _svPublicKey &inMemory = cert.privateKey();
    // Memory comes first, then the same order as RoutedKey::walk; if the two orders differed, the
    // home reported here would not be the one tried first.
    if (!inMemory.isEmpty() && inMemory.isPrivateKey()) return KeyHome::Memory;
    if (useMinidriver(cert, log)) return KeyHome::Minidriver;
    if (usePkcs11(cert, log)) return KeyHome::Pkcs11;
    return KeyHome::Store;
}

PrivateKeyOps *certPrivateKeyOps(Certificate &cert, const KeyRouteLines &lines, LogBase &log) {
    CritSecExitor lock(&cert);
    _svPublicKey &inMemory = cert.privateKey();
    if (!inMemory.isEmpty() && inMemory.isPrivateKey()) return MemoryPrivateKey::createOver(inMemory, &cert);
    // Without nextOnFailure one home is chosen now and its failure is final. Otherwise the route
    // is made without checking that any home has the key, so a missing key shows up when the route
    // is used.
    if (!lines.nextOnFailure) return firstHome(cert, lines, log);
    int bits = 0;
    const int keyType = cert.getPublicKeyType(bits, log);
    auto *route = new (std::nothrow) RoutedKey(cert, lines, keyType, bits);
    if (route) route->incRefCount();
    return route;
}

} // namespace sarvik
