// Certificate chains: CertChain and SharedCertChain hold an ordered run of certificates, the leaf
// first (the client-certificate chain a TLS engine presents), and verifyCertChain validates the
// chain of a certificate against the trust anchors (TLS server authentication and the like).
#pragma once

#include <cstdint>

#include "sdk/core/critsec.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/log.h"
#include "sdk/core/objectbase.h"

namespace sarvik {

class Certificate;
class DataBuffer;
class StringBuffer;
class SystemCerts;
class _svPublicKey;

class CertChain : public SarvikCritSec {
public:
    CertChain();
    ~CertChain() override;
    CertChain(const CertChain &) = delete;
    CertChain &operator=(const CertChain &) = delete;

    // Takes over the holders of the list (CertificateHolder objects, the leaf first).
    bool takeCerts(ExtPtrArray &holders);
    int getNumCerts();
    void logCertChain(LogBase &log);
    void logClientCertChain(const char *prefix, LogBase &log);
    // The private key of the certificate at the index as DER (out wiped first). When the key exists
    // but stays in a key store, the certificate is handed out instead (cert, when asked for).
    bool getPrivateKey(int index, DataBuffer &keyDer, Certificate **cert, bool &keyStaysInStore, LogBase &log);
    bool getCertBinary(int index, DataBuffer &der, LogBase &log);

private:
    LogNull m_log;
    ExtPtrArray m_certs;
};

class SharedCertChain : public RefCountedObject {
public:
    // A new shared chain holding the chain (ownership passes; null: no chain), one reference taken.
    static SharedCertChain *createWithChain(CertChain *chain);
    // The chain a TLS client presents with its certificate: the certificate (which must hold its
    // private key in memory or in a key store, or be given one here), then its issuers found in certs up to, but
    // without, a self-issued root. Returned with one reference; null when the certificate has no private key.
    static SharedCertChain *createFromCertWithKey(Certificate &cert, const _svPublicKey *key, SystemCerts *certs,
                                                  LogBase &log);
    ~SharedCertChain() override;
    SharedCertChain(const SharedCertChain &) = delete;
    SharedCertChain &operator=(const SharedCertChain &) = delete;

    int getNumCerts();
    bool getCertBinary(int index, DataBuffer &der, LogBase &log);
    void logCertChain(LogBase &log);
    void logClientCertChain(const char *prefix, LogBase &log);
    bool getPrivateKeyDer(int index, DataBuffer &keyDer, LogBase &log);
    bool getPrivateKey(int index, DataBuffer &keyDer, Certificate **cert, bool &keyStaysInStore, LogBase &log);

private:
    SharedCertChain() : m_chain(nullptr) {}
    CertChain *m_chain;
};

// Validates the chain of leaf at the given time (Unix seconds): the issuers are found through
// certs (its repository, the trusted roots and the stores: callers add the certificates a peer sent
// first), every signature verifies, every certificate is within its validity period, every issuer
// but the anchor passes the CA checks, and the chain ends at a trust anchor. True only for a
// trusted chain; the reason for a refusal is logged.
bool verifyCertChain(Certificate &leaf, SystemCerts &certs, int64_t atUnixSeconds, LogBase &log);

} // namespace sarvik
