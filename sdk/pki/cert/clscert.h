// ClsCert: the public certificate object. It hands one certificate to the application (the server
// certificate of a TLS connection, a certificate of a PEM text) together with a certificate
// collection of its own, or one it shares with the object that produced it, so the certificate's
// issuers can still be found through it.
#pragma once

#include "sdk/core/clsbase.h"
#include "sdk/pki/cert/systemcerts.h"

namespace sarvik {

class Certificate;
class CertificateHolder;
class ClsPkcs11;
class ClsPrivateKey;
class XString;

class ClsCert : public ClsBase, public SystemCertsHolder {
public:
    static constexpr int kClassId = 3;

    // A new empty object with a collection of its own; null when memory runs out.
    static ClsCert *createNewObject();
    // A new object holding the certificate, which is also added to its collection; null for a null
    // certificate or when either step fails.
    static ClsCert *createFromCert(Certificate *cert, LogBase &log);
    ~ClsCert() override;

    // Holds the certificate (one reference) in place of whatever was held before.
    [[nodiscard]] bool injectCert(Certificate *cert, LogBase &log);
    // The held certificate (no new reference), or null.
    Certificate *getCertificate();
    // A new key object with a copy of the certificate's private key, or null.
    ClsPrivateKey *exportPrivateKey(LogBase &log);
    // The DER in Base64, 64 characters a line, each line ending in CRLF; false when empty.
    bool getAsString(XString &out) override;
    // Releases the held certificate, first closing the token session held with it and unlinking it
    // from any smart-card key.
    void clearCert(LogBase &log);
    // Holds the token session (one reference) whose key the certificate uses, in place of any other.
    void holdPkcs11(ClsPkcs11 *pkcs11);

private:
    ClsCert();

    CertificateHolder *m_certHolder;
    ClsPkcs11 *m_pkcs11;
};

} // namespace sarvik
