// The certificate messages of a handshake (RFC 5246 §7.4.2, §7.4.4, §7.4.8; RFC 8446 §4.3.2,
// §4.4.2, §4.4.3): the peer's Certificate chain, its CertificateVerify, and the server's
// CertificateRequest with its certificate types, signature pairs and acceptable CA names.
#pragma once

#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/tls/tlshandshake.h"
#include "sdk/tls/tlsmsg.h"

namespace sarvik {

class LogBase;
class SarvikX509;

// Certificate: the chain as received, index 0 being the sender's own certificate. Validation
// reorders it and appends the issuers it finds.
class TlsCertificates : public TlsHandshakeMessage {
public:
    TlsCertificates();
    ~TlsCertificates() override;
    static TlsCertificates *createNewObject();

    int numCerts() const { return m_holders.getSize(); }
    // The certificate at the index (no new reference), or null with the line "Certificate not
    // available in TlsCertificates object.".
    SarvikX509 *getCert(int index, LogBase &log) const;
    SarvikX509 *certAt(int index) const;
    // Takes a reference of the certificate, at the end of the list.
    [[nodiscard]] bool appendCert(SarvikX509 *x509, LogBase &log);
    // Makes each certificate be followed by its issuer when the issuer is in the list.
    void orderChain(LogBase &log);
    void logCertificates(LogBase &log);

private:
    ExtPtrArray m_holders; // SarvikX509Holder objects
};

// CertificateVerify: the signature with its SignatureAndHashAlgorithm (TLS 1.2) or SignatureScheme
// (TLS 1.3) bytes; both 0 before TLS 1.2.
class TlsCertificateVerify : public TlsHandshakeMessage, public TlsCertificateVerifyFields {
public:
    TlsCertificateVerify() : TlsHandshakeMessage(kHsCertificateVerify) {}
    static TlsCertificateVerify *createNewObject();
};

// CertificateRequest, in the form of TLS 1.0-1.2 or of TLS 1.3.
class TlsCertificateRequest : public TlsHandshakeMessage, public TlsCertificateRequestFields {
public:
    TlsCertificateRequest() : TlsHandshakeMessage(kHsCertificateRequest) {}
    static TlsCertificateRequest *createNewObject();

    // The hash id (1 SHA-1, 7 SHA-256, 2 SHA-384, 3 SHA-512) of the first pair, in the order
    // SHA-1, SHA-256, SHA-384, SHA-512, whose signature byte is the key's code (1 RSA, 3 ECDSA).
    // MD5 pairs are never chosen.
    [[nodiscard]] bool chooseCertVerifyHash(int signatureCode, int &hashId, LogBase &log) const;
};

} // namespace sarvik
