// The private key of a certificate kept by an operating-system key provider, which never leaves
// it: StorePrivateKey signs through CNG (through CryptoAPI for the MD5 and SHA-1 pair of TLS 1.0 and
// 1.1) and decrypts through CNG, over the certificate's store context. certPrivateKeyOps finds the
// home of a certificate's key; CertRsaKey hands ClsRsa a certificate's key.
#pragma once

#include <cstdint>

#include "sdk/pubkey/clsrsa.h"
#include "sdk/pubkey/privatekeyops.h"

namespace sarvik {

class Certificate;

class StorePrivateKey : public PrivateKeyOps {
public:
    // With one reference; null when the certificate's public key cannot be read or memory runs out.
    // The certificate is kept alive (one reference) for as long as this object is.
    static StorePrivateKey *createFor(Certificate &cert, LogBase &log);
    ~StorePrivateKey() override;

    int keyType() const override { return m_keyType; }
    int keyBits() const override { return m_keyBits; }
    bool signDigest(KeySignRequest &req, const uint8_t *digest, uint32_t length, DataBuffer &sig,
                    LogBase &log) override;
    bool decrypt(const KeyDecryptRequest &req, const uint8_t *in, uint32_t length, DataBuffer &out,
                 LogBase &log) override;

private:
    StorePrivateKey(Certificate &cert, int keyType, int keyBits);
    Certificate &m_cert;
    int m_keyType;
    int m_keyBits;
};

// The home of the certificate's private key, with one reference: the key in memory (used in place,
// so the caller holds the certificate's lock while it signs), else the smart-card minidriver's, else
// the PKCS#11 token's (which logs in before it signs), else the one a store holds; null when none
// holds it. The uncommon options "NoScMinidriver" and "NoPkcs11" pass over the token homes.
PrivateKeyOps *certPrivateKeyOps(Certificate &cert, LogBase &log);

// The certificate's key on a PKCS#11 token with the login before each signature
// (pkcs11SignWithLogin); alreadyLoggedInLine is the caller's line for a session already logged in.
// With one reference; null, with why in the log, when the certificate has no token link.
PrivateKeyOps *pkcs11LoginKey(Certificate &cert, const char *alreadyLoggedInLine, LogBase &log);

class Pkcs11PrivateKey;

// ClsRsa's view of a certificate's key: the certificate's smart-card minidriver session, its
// PKCS#11 token key and the store.
class CertRsaKey : public RsaCertKey {
public:
    // With one reference; null without memory. Keeps the certificate (and its token key) alive.
    static CertRsaKey *createFor(Certificate &cert);
    ~CertRsaKey() override;

    bool hasMinidriverSession() override;
    bool getSmartCardPin(XString &pin) override;
    void setMinidriverAlgorithms(const char *hashName, const char *paddingName) override;
    bool minidriverLogin(LogBase &log) override;
    bool isExchangeKey() override;
    bool minidriverSign(const char *keySpec, const DataBuffer &digest, DataBuffer &sig, LogBase &log) override;

    bool hasPkcs11Key() override { return m_pkcs11 != nullptr; }
    bool pkcs11LoggedIn() override;
    void pkcs11MarkLoggedOut() override;
    bool pkcs11Login(XString &pin, LogBase &log) override;
    bool pkcs11Sign(bool pss, int hashId, const DataBuffer &digest, DataBuffer &sig, LogBase &log) override;
    uint32_t pkcs11LastRv() override;
    // The token key, or null.
    Pkcs11PrivateKey *pkcs11Key() const { return m_pkcs11; }

    bool getCertPublicKey(_svPublicKey &key, LogBase &log) override;
    // A provider that cannot make PSS signs PKCS#1 v1.5 instead; a caller asking for PSS gets a
    // failure rather than a signature of another scheme.
    bool windowsSign(bool pss, int hashId, int keyBits, const DataBuffer &digest, DataBuffer &sig,
                     LogBase &log) override;

private:
    CertRsaKey(Certificate &cert, Pkcs11PrivateKey *pkcs11);
    Certificate &m_cert;
    Pkcs11PrivateKey *m_pkcs11; // one reference, or null
};

} // namespace sarvik
