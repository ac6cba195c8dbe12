// SystemCerts: the certificates one public object can draw on. It combines an in-memory repository
// (every certificate the object was given or found) with the system certificate stores, eight
// store names in the current-user and local-machine locations, opened read-only on first need. A
// certificate found in a store is copied into the repository and returned from there, so callers
// always receive the repository's certificates (no new reference). SystemCertsHolder is the mix-in
// that gives an object its own collection; objects share one by reference or merge one into another.
//
// Lock order: the collection's lock, then the repository's.
#pragma once

#include <cstdint>

#include "sdk/core/objectbase.h"
#include "sdk/pki/cert/certrepository.h"

namespace sarvik {

class Certificate;
class CertificateStore;
class DataBuffer;
class ExtPtrArray;
class LogBase;
class MsCertificate;
class SarvikX509;
class StringBuffer;
class XString;

class SystemCerts : public RefCountedObject {
public:
    static constexpr uint32_t kValidity = 0x522b9cf2;
    static constexpr int kNumStoreNames = 8;

    // A new empty collection with one reference (the creator's); null without memory.
    static SystemCerts *createNewObject();
    ~SystemCerts() override;
    SystemCerts(const SystemCerts &) = delete;
    SystemCerts &operator=(const SystemCerts &) = delete;

    CertRepository &repository() { return m_repository; }

    bool addCertificate_2(Certificate *cert, LogBase &log);
    bool addCertDer(const uint8_t *der, uint32_t n, LogBase &log);
    bool mergeSysCerts(SystemCerts &other, LogBase &log);

    // ---- lookups: repository first, then the trusted-root registries and the stores ----
    Certificate *findByEmailAddr(const char *address, bool noExport, LogBase &log);
    Certificate *findBySubjectDN(const char *plainDn, const char *keywordDn, bool noExport, LogBase &log);
    SarvikX509 *findBySubjectDN_x509(const char *plainDn, const char *keywordDn, bool noExport, LogBase &log);
    Certificate *findBySubjectKeyId(const char *keyIdBase64, LogBase &log);
    Certificate *findCertificate(const char *serialHex, const char *issuerCn, const char *issuerDn, LogBase &log);
    SarvikX509 *findX509(const char *serialHex, const char *issuerCn, const char *issuerDn, LogBase &log);
    // The issuer of a certificate: by authority key identifier (when that certificate's subject is
    // the issuer Name and its key verifies the certificate), then by its issuer Name as RFC 5280 compares Names in the
    // repository and among the trusted roots, then in the stores. Null for a self-issued certificate.
    Certificate *sysCertsFindIssuer(Certificate *cert, bool noExport, LogBase &log);

    // ---- private keys ----
    bool findPrivateKey(const char *serialHex, const char *issuerCn, const char *issuerDn, DataBuffer &keyDer,
                        DataBuffer *certDer, bool &keyStaysInStore, LogBase &log);
    bool findPrivateKeyBySubjectKeyId(const char *keyIdBase64, DataBuffer &keyDer, DataBuffer *certDer,
                                      bool &keyStaysInStore, LogBase &log);
    bool findFirstPrivateKeyInRepos(DataBuffer &keyDer, DataBuffer *certDer, bool &keyStaysInStore, LogBase &log);

    bool addFromTrustedRootsBySubjectDN(const char *plainDn, LogBase &log);
    // The registered root whose subject matches the Name (DER) as RFC 5280 compares Names, added.
    bool addFromTrustedRootsBySubjectName(const DataBuffer &name, LogBase &log);

    // ---- the stores (store contexts are returned to the caller, who deletes them) ----
    MsCertificate *msFindMsCertBySerialAndIssuerCN(const char *serialHex, const char *issuer, LogBase &log);
    MsCertificate *msFindMsCertBySubjectKeyId(const char *keyIdBase64, bool preferSelfSigned, LogBase &log);
    bool msAddCertBySerialAndIssuerCN(const char *serialHex, const char *issuer, XString &plainDn, XString &keywordDn,
                                      LogBase &log);
    bool msFindCertBySubjectKeyId(const char *keyIdBase64, LogBase &log);
    bool msFindByEmail(const char *lowerAddress, bool noExport, LogBase &log);
    bool msAddBySubjectPart(const char *partName, const char *value, bool noExport, LogBase &log);
    bool msFindIssuer(Certificate &cert, bool noExport, LogBase &log);
    bool msAddIssuer1(Certificate &cert, bool noExport, LogBase &log);
    bool msAddIssuer2(Certificate &cert, bool noExport, LogBase &log);
    bool msAddCert(MsCertificate *ms, bool noExport, XString &plainDn, XString &keywordDn, LogBase &log);

    // Builds the chain of start (appended to list as CertificateHolders, the leaf first) by finding
    // each issuer in turn and, unless skipVerify, verifying each signature (the self-issued root's
    // against itself, which also requires it to be a trust anchor). reachedRoot tells whether the
    // chain ended at a self-issued certificate. False when the chain was abandoned (longer than 32,
    // a loop, a signature that fails); true otherwise, also when an issuer is missing.
    bool buildCertChain(Certificate *start, bool includeRoot, bool skipVerify, ExtPtrArray &list, bool &reachedRoot,
                        LogBase &log) {
        return buildCertChain(start, includeRoot, skipVerify ? kChainNoChecks : kChainToTrustAnchor, list, reachedRoot,
                              log);
    }
    // What a chain is built with: no check; every signature, the self-issued root's included, and
    // the root a trust anchor; or every signature with the self-issued root ending the chain on its
    // own signature, without the anchor test (embedding a chain in a signature is no trust decision).
    enum ChainChecks { kChainNoChecks, kChainToTrustAnchor, kChainSignaturesOnly };
    bool buildCertChain(Certificate *start, bool includeRoot, ChainChecks checks, ExtPtrArray &list, bool &reachedRoot,
                        LogBase &log);

private:
    SystemCerts();
    CertificateStore *store(int nameIndex, bool localMachine, LogBase &log);
    typedef MsCertificate *(*StoreSearch)(CertificateStore &store, int nameIndex, const void *args, LogBase &log);
    MsCertificate *searchStores(const int *order, int count, StoreSearch search, const void *args, LogBase &log);
    bool addFromStores(const int *order, int count, StoreSearch search, const void *args, bool noExport, LogBase &log);
    bool privateKeyOf(Certificate *cert, DataBuffer &keyDer, DataBuffer *certDer, bool &keyStaysInStore, LogBase &log);

    uint32_t m_validity;
    CertRepository m_repository;
    CertificateStore *m_stores[kNumStoreNames][2];
};

class SystemCertsHolder {
public:
    SystemCertsHolder();
    virtual ~SystemCertsHolder();
    SystemCertsHolder(const SystemCertsHolder &) = delete;
    SystemCertsHolder &operator=(const SystemCertsHolder &) = delete;

    SystemCerts *getSystemCerts() const { return m_systemCerts; }
    // Null or the held collection: ignored; otherwise holds a reference to the given one instead.
    void setSystemCerts(SystemCerts *certs);
    bool mergeSysCertsFrom(SystemCertsHolder &other, LogBase &log);

private:
    SystemCerts *m_systemCerts;
};

} // namespace sarvik
