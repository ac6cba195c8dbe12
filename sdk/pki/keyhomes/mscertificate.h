// Windows certificate contexts: MsCertificate wraps one context (a store certificate, or one made
// from DER) and the context functions read what the store searches compare: names, serial number,
// key identifiers, e-mail address and validity. A context's certificate is decoded by the
// certificate code itself on first need and kept with the context, so every store search over the
// same store certificate reuses it.
//
// The private key is reached through the context's key-provider record: as a CryptoAPI or CNG key
// handle, or exported as DER (CNG keys as PKCS#8 PrivateKeyInfo, CryptoAPI keys as PKCS#1). Where
// the platform's loader finds no key-provider library, these operations take their "not available"
// paths.
#pragma once

#include <cstdint>

#include "platform/wincrypt/wincrypt.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/objectbase.h"
#include "sdk/core/securedata.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

class CryptoSP;
class LogBase;
class SafeBagAttributes;
class SarvikX509;
class XString;

// The key-provider record kept with a Windows certificate.
struct KeyProviderInfo {
    StringBuffer providerName;  // UTF-8
    StringBuffer containerName; // UTF-8
    uint32_t providerType = 0;
    bool machineKeyset = false;
    bool silent = false;
    void copyFrom(const KeyProviderInfo &other);
    // The container name as the friendly name, the provider name as the CSP name.
    void copyNamesTo(SafeBagAttributes &attrs, LogBase &log) const;
    // A provider not named "Microsoft...", or a smart-card one: its keys are not exported on load.
    bool isSmartCardOrThirdPartyCsp() const;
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

    // ---- key-provider record (read at most once; a failed read is not repeated) ----
    bool getCryptKeyProvInfo(DataBuffer &out, LogBase &log);
    bool getKeyProviderInfo(LogBase &log);
    // The record, loaded first when possible.
    const KeyProviderInfo &keyProviderInfo(LogBase &log);
    bool getKeyContainerName(StringBuffer &out, LogBase &log);
    bool getCspName(StringBuffer &out, LogBase &log);
    bool getSilentFlag(bool &out, LogBase &log);
    // Replaces the record's provider for the rest of this object's life (a provider that cannot do
    // what the key's own can), dropping the provider context opened for the old one.
    void switchProvider(const char *providerName);

    // ---- private key ----
    bool msHasPrivateKey(bool silent, LogBase &log);
    // The held handle, or one acquired silently (CNG preferred or merely allowed).
    bool acquirePrivateKey(bool preferCng, platform::HCRYPTPROV_OR_NCRYPT_KEY_HANDLE &handle, int32_t &keySpec,
                           bool &silentContextError, LogBase &log);
    // A key handle acquired without the silent flag, so the provider may ask for a PIN; 0 on failure.
    platform::NCRYPT_KEY_HANDLE msCngAcquireCertPrivateKey(int32_t &keySpec, LogBase &log);
    platform::HCRYPTPROV msCapiAcquireCertPrivateKey(int32_t &keySpec, LogBase &log);
    void msCngReleasePrivateKeyContext(LogBase &log);
    // Frees the held key handle when it is ours to free, quietly.
    void releaseKeyHandle();
    bool isCngKey() const { return m_isCngKey; }
    bool holdsKeyHandle() const { return m_keyHandle != 0; }
    platform::HCRYPTPROV_OR_NCRYPT_KEY_HANDLE keyHandle() const { return m_keyHandle; }
    // The provider context of the record's provider, kept by this object; null on failure.
    CryptoSP *getCryptoSP(bool verifyContext, LogBase &log);
    void dropCryptoSP();
    // The private key as DER. An export refused once is not asked for again (notExportable set);
    // an exported key is kept, encrypted, and handed out again without asking the provider.
    bool msCertGetPrivateKeyAsDER(DataBuffer &out, bool noUi, bool &notExportable, LogBase &log);

private:
    MsCertificate() = default;
    void storeKeyHandle(platform::HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle, platform::BOOL callerMustFree,
                        int32_t keySpec, bool isCng, bool silently);
    // The two acquisitions without the silent flag: CNG only, or any key.
    platform::HCRYPTPROV_OR_NCRYPT_KEY_HANDLE acquireInteractive(bool cngOnly, int32_t &keySpec, LogBase &log);
    bool readKeyProviderInfo(LogBase &log);
    // Steps of msCertGetPrivateKeyAsDER.
    bool exportCngKey(DataBuffer &out, bool &notExportable, LogBase &log);
    bool exportCngKeyOnce(DataBuffer &out, bool &exported, bool &notExportable, int &failPoint, int &secStatus,
                          LogBase &log);
    bool exportCapiKey(DataBuffer &out, bool &notExportable, LogBase &log);
    bool finishExport(bool ok, DataBuffer &out, bool notExportable, LogBase &log);

    platform::PCCERT_CONTEXT m_context = nullptr;
    platform::HCRYPTPROV_OR_NCRYPT_KEY_HANDLE m_keyHandle = 0;
    bool m_acquiredSilently = false;
    bool m_callerMustFree = false;
    bool m_isCngKey = false;
    int32_t m_keySpec = 0;
    bool m_keyProvInfoLoaded = false;
    bool m_keyProvInfoFailed = false;
    KeyProviderInfo m_keyProviderInfo;
    bool m_exportRefused = false;
    svSecureData m_cachedKeyDer;
    DataBuffer m_cachedKeyKey;
    CryptoSP *m_cryptoSP = nullptr;
};

// Where a key home finds the Windows context of the certificate whose key it uses. The owner (the
// certificate object, above the homes) makes the context on first need, so that the lines of
// making it fall where the home asks for it.
class MsCertSource {
public:
    virtual MsCertificate *getMsCertificate(LogBase &log) = 0;

protected:
    ~MsCertSource() = default;
};

// The name of a key spec (AT_KEYEXCHANGE, AT_SIGNATURE, CERT_NCRYPT_KEY_SPEC); null for another value.
const char *keySpecName(int32_t keySpec);
// The certificate's subject and the names of its key (with the silent flag when asked) into the log.
void logCertKeyNames(MsCertificate &ms, bool withSilent, LogBase &log);

// The context's key-provider property (the record, then the names it points at) in two calls,
// replacing out: false with the reason when it cannot be read, is shorter than the record or longer
// than 64 KB.
bool msCertKeyProvInfoProperty(platform::PCCERT_CONTEXT context, DataBuffer &out, LogBase &log);

// One CryptAcquireCertificatePrivateKey (outputs cleared first). On failure the thread's last error is
// the provider's, for the caller to branch on, and it is logged when logFailure is set.
bool acquireCertPrivateKeyHandle(platform::PCCERT_CONTEXT context, platform::DWORD flags, bool logFailure,
                                 platform::HCRYPTPROV_OR_NCRYPT_KEY_HANDLE &handle, int32_t &keySpec,
                                 platform::BOOL &callerMustFree, LogBase &log);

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
// Whether the certificate has an extended key usage, and whether it names e-mail protection.
void msCertEkuInfo(platform::PCCERT_CONTEXT context, bool &hasEku, bool &allowsEmailProtection);
void msCertSerialHex(platform::PCCERT_CONTEXT context, StringBuffer &out);
// True when the serial text equals the wanted one ignoring case, or begins with "00" and the rest
// equals it.
bool serialHexMatches(const StringBuffer &serialHex, const char *wanted);
// True when now lies outside the validity period; also for a null context or unreadable dates.
bool msCertOutsideValidity(platform::PCCERT_CONTEXT context);

} // namespace sarvik
