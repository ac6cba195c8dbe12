// TlsServerIdentity: what a TLS server presents, its certificate chain with the private key of the
// first certificate, wherever that key is held. Shared by reference count between the connections of
// one server, so the key is loaded once and, in memory, its RSA workspace (Montgomery contexts and
// blinding) serves every handshake.
#pragma once

#include "sdk/core/objectbase.h"
#include "sdk/pubkey/privatekeyops.h"

namespace sarvik {

class LogBase;
class SharedCertChain;

class TlsServerIdentity : public RefCountedObject {
public:
    // One reference for the caller; the chain's reference is taken. Null for a null chain, when
    // memory runs out, or (with the line that names it) when the first certificate's key is not
    // RSA: this server signs and decrypts with RSA keys only.
    static TlsServerIdentity *createFromChain(SharedCertChain *chain, LogBase &log);
    // From PEM text: the first certificate, its private key, and the issuers the chain is built
    // through (numIssuers of them). Null, the reason in the log, when one does not load.
    static TlsServerIdentity *createFromPem(const char *certPem, const char *keyPem, const char *const *issuerPems,
                                            int numIssuers, LogBase &log);
    ~TlsServerIdentity() override;
    TlsServerIdentity(const TlsServerIdentity &) = delete;
    TlsServerIdentity &operator=(const TlsServerIdentity &) = delete;

    SharedCertChain *chain() const { return m_chain; }
    // The key type of the first certificate (kKeyRsa, kKeyDsa, kKeyEcc; kKeyNone when it cannot be
    // read), which decides the suites the server can serve.
    int keyType(LogBase &log);
    enum KeyState { kKeyReady, kNoPrivateKey, kKeyNotLoadable };
    // Finds the private key of the first certificate on first use: the key the chain gives, or the
    // one the certificate's homes hold (certPrivateKeyOps); the caller logs a failure in the words of
    // its step.
    KeyState loadPrivateKey(LogBase &log);
    // After kKeyReady: the key, which connections on several threads share.
    PrivateKeyOps &privateKey() const { return *m_key.get(); }

private:
    explicit TlsServerIdentity(SharedCertChain *chain);

    SharedCertChain *m_chain;
    bool m_keyTypeKnown;
    int m_keyType;
    KeyState m_keyState;
    bool m_keyTried;
    RcRef<PrivateKeyOps> m_key;
};

} // namespace sarvik
