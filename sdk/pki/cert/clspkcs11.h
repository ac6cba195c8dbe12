// ClsPkcs11: the public PKCS#11 object, a token session (Pkcs11Session) with the token's
// certificates. Each certificate whose private key is on the token holds a reference to this object
// with the key's handle, type and largest signature; closing the session unlinks them.
#pragma once

#include "sdk/core/extptrarray.h"
#include "sdk/pki/keyhomes/pkcs11.h"

namespace sarvik {

class Certificate;
class ClsCert;
class LogBase;

class ClsPkcs11 : public Pkcs11Session {
public:
    // A new object with one reference (its creator's); null without memory.
    static ClsPkcs11 *createNewObject();
    ~ClsPkcs11() override;
    ClsPkcs11(const ClsPkcs11 &) = delete;
    ClsPkcs11 &operator=(const ClsPkcs11 &) = delete;

    // The token's X.509 certificates, each linked to the private key of the same CKA_ID; private keys
    // are seen only after the user's login. Replaces the certificates found before.
    [[nodiscard]] bool findCertificates(LogBase &log);
    int numCertificates();
    // The i-th certificate found (no new reference), or null.
    Certificate *certificateAt(int index);
    // A public certificate object for the i-th certificate that holds this object, so that dropping
    // its certificate closes the session; null when the index is out of range.
    ClsCert *clsCertAt(int index, LogBase &log);

private:
    ClsPkcs11();
    void clearPkcs11CertCache(LogBase &log);
    void unlinkCertificates(LogBase &log) override { clearPkcs11CertCache(log); }

    ExtPtrArray m_certCache; // CertificateHolder, owned
};

} // namespace sarvik
