// One opened system certificate store and the searches run over it: by issuer and serial number,
// by subject key identifier, by issuer CN with an authority key identifier, by a part of the
// subject name, by e-mail address, for the issuer of a certificate, and for a trust anchor. Each
// search walks the store in its own order through the crypt32 functions and returns the first
// match as a new MsCertificate that the caller owns.
#pragma once

#include "platform/wincrypt/wincrypt.h"
#include "sdk/core/objectbase.h"
#include "sdk/pki/keyhomes/mscertificate.h"

namespace sarvik {

class DataBuffer;
class LogBase;
class SarvikX509;
class XString;

class CertificateStore : public NonRefCountedObj {
public:
    // Opens a system store ("MY", "ROOT", ... in the current user's or the local machine's
    // location); null, with the Windows error, when it cannot be opened.
    static CertificateStore *openCertStore(bool localMachine, const char16_t *name, bool readOnly, LogBase &log);
    static CertificateStore *openMyStoreCurrentUser(bool readOnly, LogBase &log);
    static CertificateStore *openMyStoreLocalMachine(bool readOnly, LogBase &log);
    ~CertificateStore() override;
    CertificateStore(const CertificateStore &) = delete;
    CertificateStore &operator=(const CertificateStore &) = delete;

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
    // The issuer of the child as the platform finds it (CERT_FIND_ISSUER_OF).
    MsCertificate *msFindIssuer(MsCertificate &child, LogBase &log);
    // True when a store certificate is the certificate: the same DER, or the same subject Name and
    // SubjectPublicKeyInfo.
    bool holdsAnchor(SarvikX509 &cert);

private:
    explicit CertificateStore(platform::HCERTSTORE store) : m_store(store) {}
    // The first context, from the start of the store, that the predicate accepts (its reference
    // for the caller); null at the end.
    template <class Accept> platform::PCCERT_CONTEXT firstContext(Accept accept, LogBase &log);
    // The first certificate the predicate accepts, as a new MsCertificate.
    template <class Accept> MsCertificate *firstMatch(Accept accept, LogBase &log);
    // A new MsCertificate that takes the context's reference; null (the reference released) when
    // memory runs out.
    static MsCertificate *adopt(platform::PCCERT_CONTEXT context, LogBase &log);

    platform::HCERTSTORE m_store;
};

} // namespace sarvik
