// Windows certificate contexts: MsCertificate wraps one context (a store certificate, or one made
// from DER) and the context functions read what the store searches compare: names, serial number,
// key identifiers, e-mail address and validity. A context's certificate is decoded by the
// certificate code itself on first need and kept with the context, so every store search over the
// same store certificate reuses it.
//
// No key store exists on this system: the key-provider record and the private-key operations
// answer that there is none.
#pragma once

#include <cstdint>

#include "platform/wincrypt/wincrypt.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/objectbase.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

class LogBase;
class SarvikX509;
class XString;

// The key-provider record kept with a Windows certificate.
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
    // An object without a context; null when memory runs out.
    static MsCertificate *newMsCertificate();
    // A context made from DER; null (with the reason) when it is not a certificate.
    static MsCertificate *msCert_createFromDer(const uint8_t *der, uint32_t n, LogBase &log);
    // A context made from a decoded certificate's DER, which keeps that decoding.
    static MsCertificate *createFromX509(SarvikX509 *x509, LogBase &log);
    ~MsCertificate() override;
    MsCertificate(const MsCertificate &) = delete;
    MsCertificate &operator=(const MsCertificate &) = delete;

    // Takes a context: a new reference when duplicate is set, else the caller's. A context held
    // before is freed.
    void initializeCert(platform::PCCERT_CONTEXT context, bool duplicate, LogBase &log);
    void releaseContext();
    platform::PCCERT_CONTEXT context() const { return m_context; }
    // Appends the certificate's encoding; the reason goes to the log when one is given.
    bool getDer(DataBuffer &out, LogBase *log) const;
    void getSubjectDN(XString &out, LogBase &log) const;
    // The context's decoded certificate; null without a context or when it does not decode.
    SarvikX509 *x509() const;

    bool getKeyProviderInfo(KeyProviderInfo &out, LogBase &log);
    bool msHasPrivateKey(bool silent, LogBase &log);
    bool msCertGetPrivateKeyAsDER(DataBuffer &out, bool noUi, bool &notExportable, LogBase &log);

private:
    MsCertificate() : m_context(nullptr) {}
    platform::PCCERT_CONTEXT m_context;
};

// What the searches compare, read once from a context's certificate and kept with the context.
struct MsCertFields {
    SarvikX509 *x509 = nullptr; // one reference; null when the encoding is not a certificate
    DataBuffer subjectKeyId;
    DataBuffer authorityKeyId; // the keyIdentifier of the authority key identifier
    StringBuffer serialHex;    // lower case, most significant byte first, leading zero bytes kept
    StringBuffer subjectDn;    // KEYWORD=value text
    StringBuffer issuerDn;
    DataBuffer subjectName; // the subject Name's DER
    DataBuffer spki;        // the SubjectPublicKeyInfo's DER
};
// Null for a null context or when memory runs out; the fields of a context that is not a
// certificate are empty.
const MsCertFields *msCertFields(platform::PCCERT_CONTEXT context);

// The context functions; a null context gives empty outputs.
void msCertIssuerDN(platform::PCCERT_CONTEXT context, LogBase &log, XString &out);
void msCertSubjectDN(platform::PCCERT_CONTEXT context, LogBase &log, XString &out);
// The first rfc822Name of the subject alternative name (cleared first).
void msCertRfc822Name(platform::PCCERT_CONTEXT context, XString &out);
// The subject key identifier and the authority key identifier's keyIdentifier (cleared first).
void msCertKeyIds(platform::PCCERT_CONTEXT context, DataBuffer &subjectKeyId, DataBuffer &authorityKeyId);
void msCertSerialHex(platform::PCCERT_CONTEXT context, StringBuffer &out);
// True when the serial text equals the wanted one ignoring case, or begins with "00" and the rest
// equals it.
bool serialHexMatches(const StringBuffer &serialHex, const char *wanted);
// True when now lies outside the validity period; also for a null context or unreadable dates.
bool msCertOutsideValidity(platform::PCCERT_CONTEXT context);

} // namespace sarvik
