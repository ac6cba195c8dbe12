// What the PEM container needs of a certificate, and the hook through which the certificate code
// supplies it. The certificate classes live a layer above the key code, so the PEM container holds
// its certificates through this interface and creates them through the installed source.
#pragma once

#include "sdk/core/objectbase.h"

namespace sarvik {

class ClsBase;
class DataBuffer;
class LogBase;
class SafeBagAttributes;
class StringBuffer;
class XString;
class _svPublicKey;

// One certificate item of a PEM text: built from its encoding, parsed on first use.
class PemCertificate : public NonRefCountedObj {
public:
    // False when the encoding does not hold a certificate.
    virtual bool isValidCert(LogBase &log) = 0;
    // The identity text of the certificate's public key (_svPublicKey::getKeyMatchText).
    virtual bool getKeyMatchText(StringBuffer &out, LogBase &log) = 0;
    virtual bool getSubjectDN(XString &out, LogBase &log) = 0;
    virtual bool getIssuerDN(XString &out, LogBase &log) = 0;
    virtual bool isSelfIssued(LogBase &log) = 0;
    // The certificate's PEM block, appended.
    virtual bool getPem(StringBuffer &out, LogBase &log) = 0;
    virtual SafeBagAttributes &bagAttributes() = 0;
    // Gives the certificate its private key (a copy).
    virtual bool setPrivateKey(const _svPublicKey &key, LogBase &log) = 0;
    // A new public certificate object for it (one reference), or null.
    virtual ClsBase *createClsCert(LogBase &log) = 0;
};

class PemCertificateSource {
public:
    virtual ~PemCertificateSource() {}
    // A new item from the Base64 body of a "CERTIFICATE" block, or from DER; null only when memory
    // runs out (an item whose encoding does not parse is still made).
    virtual PemCertificate *fromPemBody(const StringBuffer &base64, LogBase &log) = 0;
    virtual PemCertificate *fromDer(const DataBuffer &der, LogBase &log) = 0;
};

// The certificate code installs its source once; null (the default) leaves certificate items
// unread. Returns the source it replaces.
PemCertificateSource *installPemCertificateSource(PemCertificateSource *source);
PemCertificateSource *pemCertificateSource();

} // namespace sarvik
