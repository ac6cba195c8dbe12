// The private key of a certificate kept by an operating-system key provider, which never leaves
// it: StorePrivateKey signs through CNG (through CryptoAPI for the MD5 and SHA-1 pair of TLS 1.0 and
// 1.1) and decrypts through CNG, over the certificate's store context. certPrivateKeyOps is the one
// place that chooses the home of a certificate's key.
#pragma once

#include <cstdint>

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
    // A provider that cannot make PSS signs PKCS#1 v1.5 instead (or fails, for exactScheme).
    bool signDigest(KeySignRequest &req, const uint8_t *digest, uint32_t length, DataBuffer &sig,
                    LogBase &log) override;
    bool decrypt(const KeyDecryptRequest &req, const uint8_t *in, uint32_t length, DataBuffer &out,
                 LogBase &log) override;
    bool rsaPrivateBlock(const uint8_t *in, uint32_t length, DataBuffer &block, LogBase &log) override;
    KeyHome home() const override { return KeyHome::Store; }

private:
    StorePrivateKey(Certificate &cert, int keyType, int keyBits);
    Certificate &m_cert;
    int m_keyType;
    int m_keyBits;
};

// The certificate's private key, with one reference, from its homes in this order: the key in
// memory (used in place, under the certificate's lock, which each operation takes), the
// smart-card minidriver's, the PKCS#11 token's (which logs in before it signs), the one a store
// holds. The uncommon options "NoScMinidriver" and "NoPkcs11" pass over the token homes. With
// lines.nextOnFailure the key outside memory is the route itself, each home made and tried in turn
// when the key is used; otherwise it is the first home that holds the key, and null when none does.
PrivateKeyOps *certPrivateKeyOps(Certificate &cert, const KeyRouteLines &lines, LogBase &log);
// The home the router takes the certificate's key from first: memory, the smart card, the token,
// else the store (whether or not it holds the key).
KeyHome certKeyHome(Certificate &cert, LogBase &log);

} // namespace sarvik
