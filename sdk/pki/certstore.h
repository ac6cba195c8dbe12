// The system certificate stores as the certificate code searches them. A store context
// (MsCertificate) holds one store certificate: its DER and its parsed SarvikX509. CertificateStore
// is one opened store (platform/certstore) with the searches run over it: by issuer and serial
// number, by subject key identifier, by issuer CN with an authority key identifier, by a part of
// the subject name, by e-mail address, and for the issuer of a certificate. Each search walks the
// store in its own order and returns the first match as a new MsCertificate that the caller owns.
#pragma once

#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/objectbase.h"
#include "sdk/core/stringbuffer.h"

namespace platform {
class CertStore;
}

namespace sarvik {

class LogBase;
class SarvikX509;
class XString;

// The key-provider record kept with a store certificate; empty here (no key store exists).
struct KeyProviderInfo {
    StringBuffer providerName;
    StringBuffer containerName;
    uint32_t providerType = 0;
    bool machineKeyset = false;
    bool silent = false;
    void copyFrom(const KeyProviderInfo &other);
};

class MsCertificate : public SarvikObject {
public:
    // A context for the certificate (one reference taken); null for null or no memory.
    static MsCertificate *createFromX509(SarvikX509 *x509);
    // A context made from DER; null (with the reason) when it is not a certificate.
    static MsCertificate *msCert_createFromDer(const uint8_t *der, uint32_t n, LogBase &log);
    ~MsCertificate() override;
    MsCertificate(const MsCertificate &) = delete;
    MsCertificate &operator=(const MsCertificate &) = delete;

    SarvikX509 *x509() const { return m_x509; }
    bool getDer(DataBuffer &out, LogBase *log) const;
    // Serial number, lower-case hexadecimal, most significant byte first (cleared first).
    bool msCertSerialHex(StringBuffer &out);
    // Subject or issuer as KEYWORD=value text (cleared first).
    bool msCertSubjectDN(XString &out);
    bool msCertIssuerDN(XString &out);
    // The subject key identifier and the authority key identifier's keyIdentifier (cleared first).
    void msCertKeyIds(DataBuffer &subjectKeyId, DataBuffer &authorityKeyId);
    // The first rfc822Name of the subject alternative name, trimmed (cleared first).
    bool msCertRfc822Name(StringBuffer &out);
    // True when now lies outside the validity period (or the dates cannot be read).
    bool msCertOutsideValidity();
    // No key store exists on this system: no key provider, no private key.
    bool getKeyProviderInfo(KeyProviderInfo &out, LogBase &log);
    bool msHasPrivateKey(bool silent, LogBase &log);
    bool msCertGetPrivateKeyAsDER(DataBuffer &out, bool noUi, bool &notExportable, LogBase &log);

private:
    friend class CertificateStore;
    explicit MsCertificate(SarvikX509 *x509);
    SarvikX509 *m_x509;
};

// True when the serial text equals the wanted one ignoring case, or begins with "00" and the rest
// equals it.
bool serialHexMatches(const StringBuffer &serialHex, const char *wanted);

class CertificateStore : public NonRefCountedObj {
public:
    // Opens a system store read-only; null (and the reason) when it cannot be opened.
    static CertificateStore *openCertStore(bool localMachine, const char16_t *name, bool readOnly, LogBase &log);
    static CertificateStore *openMyStoreCurrentUser(bool readOnly, LogBase &log);
    static CertificateStore *openMyStoreLocalMachine(bool readOnly, LogBase &log);
    ~CertificateStore() override;
    CertificateStore(const CertificateStore &) = delete;
    CertificateStore &operator=(const CertificateStore &) = delete;

    int numCerts() const { return m_count; }

    MsCertificate *findCertBySerialAndIssuerCN(const char *serialHex, const char *issuer, LogBase &log);
    MsCertificate *findCertBySerialAndIssuerDN(const char *serialHex, const char *issuerDn, LogBase &log);
    MsCertificate *findCertBySubjectKeyId(const char *keyIdBase64, bool preferSelfSigned, LogBase &log);
    MsCertificate *findCertByCnAndKeyId(XString &issuerCn, const DataBuffer &keyId, bool acceptSelfIssued,
                                        LogBase &log);
    // partName "DN" matches the whole keyword DN text, any other the text partName=value.
    MsCertificate *findCertBySubjectPart(const char *partName, const char *value, bool notValidPass, LogBase &log);
    MsCertificate *findCertBySubjectPartPreferValid(const char *partName, const char *value, LogBase &log);
    MsCertificate *findCertByRfc822Name(const char *address, bool notValidPass, LogBase &log);
    MsCertificate *findCertByEmailAddress(const char *address, LogBase &log);
    // The issuer of the child: a store certificate whose subject matches the child's issuer and whose
    // subject key identifier agrees with the child's authority key identifier.
    MsCertificate *msFindIssuer(MsCertificate &child, LogBase &log);

private:
    CertificateStore();
    bool parse(platform::CertStore &store, LogBase &log);
    bool loadShared(platform::CertStore &store, LogBase &log);
    MsCertificate *contextAt(int index);

    SarvikX509 **m_certs;
    int m_count;
};

} // namespace sarvik
