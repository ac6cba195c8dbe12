// Certificate: the shared, reference-counted certificate object. It couples one SarvikX509 with
// what belongs to the certificate beyond its encoding: a private key held in memory, the store
// context that stands for it, the key-provider record that came with it and its bag attributes.
// CertificateHolder is the element of every certificate list: one Certificate reference, or the
// PEM text or DER from which the certificate is built on first use. The factories turn encoded
// forms (DER, p7b, PEM, Base64) into certificates.
#pragma once

#include <cstdint>

#include "sdk/core/objectbase.h"
#include "sdk/core/xstring.h"
#include "sdk/pki/keyhomes/mscertificate.h"
#include "sdk/pki/keyhomes/pkcs11key.h"
#include "sdk/pki/x509/x509.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/pubkey/safebag.h"

namespace sarvik {

class Asn1;
class ClsPem;
class DataBuffer;
class ExtPtrArray;
class LogBase;
class PrivateKeyOps;
class ScMinidriver;
class StringBuffer;
class SystemCerts;

class Certificate : public RefCountedObject, public MsCertSource {
public:
    static constexpr uint32_t kValidity = 0xb663fa1d;

    // A new certificate holding an empty SarvikX509, with one reference; null without memory.
    static Certificate *createNewObject();
    // A new certificate around the given SarvikX509 (shared), returned with one reference.
    static Certificate *createFromX509(SarvikX509 *x509, LogBase &log);
    ~Certificate() override;
    Certificate(const Certificate &) = delete;
    Certificate &operator=(const Certificate &) = delete;

    bool isValidCertificate() const { return m_validity == kValidity; }
    SarvikX509 *getX509() const { return m_x509.getX509(); }
    SarvikX509Holder &x509Holder() { return m_x509; }

    // ---- accessors: each fails when the certificate holds no loaded SarvikX509 ----
    bool isSelfIssued(LogBase &log);
    bool getSubjectDN(XString &out, LogBase &log);
    bool getIssuerDN(XString &out, LogBase &log);
    bool getSubjectDnNoKeywords(XString &out, LogBase &log);
    bool getIssuerDnNoKeywords(XString &out, LogBase &log);
    // By keyword (CN, C, L, O, OU, S or ST, E; SERIALNUMBER for the subject only) or OID text.
    bool getSubjectPart(const char *part, XString &out, LogBase &log);
    bool getIssuerPart(const char *part, XString &out, LogBase &log);
    bool getSerialNumber(XString &out, LogBase &log);
    Asn1 *getSubjectNameAsn(LogBase &log);
    Asn1 *getIssuerNameAsn(LogBase &log);
    bool getSubjectKeyId(StringBuffer &out, LogBase &log);
    // The authority key identifier's keyIdentifier bytes and, when textOut is given, its Base64.
    bool getAuthorityKeyIdBytes(DataBuffer &out, XString *textOut, LogBase &log);
    bool getExtensionXml(const char *oid, StringBuffer &out, LogBase &log);
    bool getRfc822Name(XString &out, LogBase &log);
    bool getEmailAddress(XString &out, LogBase &log);
    // The OCSP responder URI of the AuthorityInfoAccess extension.
    bool getOcspUrl(StringBuffer &out, LogBase &log);
    bool getKeyModulus(StringBuffer &out, LogBase &log);
    bool getPublicKeyDer(DataBuffer &out, LogBase &log);
    bool getDer(DataBuffer &out, LogBase &log);
    // Base64 of the DER in lines of 64 characters, each ending in CRLF (appended).
    bool getEncodedBase64(StringBuffer &out, LogBase &log);
    // A "CERTIFICATE" PEM block (appended; CRLF first when out does not end with one).
    bool getPem(StringBuffer &out, LogBase &log);
    // which: 0 issuer Name, 1 subject Name, other: the public key bytes (cleared first).
    bool getPartDer(int which, DataBuffer &out, LogBase &log);
    bool verifySignature(Certificate *issuer, LogBase &log);
    bool getCertPublicKey(_svPublicKey &out, LogBase &log);
    // 1 RSA, 2 DSA, 3 EC, 5 Ed25519, 0 none; bits receives the key's size.
    int getPublicKeyType(int &bits, LogBase &log);
    int getCertPublicKeyAndType(int &bits, _svPublicKey &key, LogBase &log);
    bool getSmartCardPin(XString &out);
    // The PIN the token homes present (one PIN or the JSON of several); kept as a secret.
    [[nodiscard]] bool setSmartCardPin(XString &pin);

    // ---- private key and store context ----
    bool setPrivateKey(const _svPublicKey &key, LogBase &log);
    // Loads the key from DER (the buffer is marked for wiping); false for empty input.
    bool setPrivateKeyDer(DataBuffer &der, LogBase &log);
    // The in-memory key in its algorithm's own DER form (out wiped first and marked for wiping).
    bool getPrivateKeyDer(DataBuffer &out, LogBase &log);
    bool hasPrivateKey(bool tryStore, LogBase &log);
    // The key as DER; keyStaysInStore is set when the key exists in a store but cannot leave it.
    bool certGetPrivateKeyAsDER(DataBuffer &out, bool &keyStaysInStore, LogBase &log);
    _svPublicKey &privateKey() { return m_privateKey; }
    // The store context, made from the DER when none was given.
    bool buildMsCertContext(LogBase &log);
    MsCertificate *getMsCertificate(LogBase &log) override;
    // Takes ownership of the context.
    void setMsCertificate(MsCertificate *ms);
    KeyProviderInfo &keyProviderInfo() { return m_keyProvInfo; }
    SafeBagAttributes &bagAttributes() { return m_bagAttributes; }
    // Token links: the PKCS#11 session that holds the certificate's private key, with the key's
    // handle, type and largest signature. The token code attaches them when it finds the certificate
    // and detaches them when it closes the session.
    bool stopOnWrongPin() const { return m_stopOnWrongPin; }
    const Pkcs11KeyLink &pkcs11Link() const { return m_pkcs11; }
    ScMinidriver *scMinidriverSession() const { return m_scMinidriver; }
    uint32_t scKeyIndex() const { return m_scKeyIndex; }
    bool scKeyIsExchange() const { return m_scFlag; }
    // A token (a minidriver session, or a PKCS#11 session with a key handle) holds the private key.
    bool hasTokenKey() const { return m_scMinidriver != nullptr || m_pkcs11.linked(); }
    // Takes a reference to the session in place of the one held.
    void attachPkcs11Key(Pkcs11Session *session, unsigned long keyHandle, uint32_t keyType, uint32_t maxSigLen);
    void detachPkcs11Key();
    // flag picks the container's key-exchange key rather than its signature key.
    void setScMinidriverSession(ScMinidriver *session, uint32_t keyIndex, bool flag);
    // The card's home of the key (one reference; it presents the smart-card PIN when the card needs
    // it); null without a minidriver link or when the container holds no key.
    PrivateKeyOps *getMinidriverKey(LogBase &log);
    // The token's home of the key (one reference; it logs in with the smart-card PIN before it
    // signs, alreadyLoggedInLine being the caller's line for a session already logged in); null, with
    // why in the log, without a PKCS#11 link.
    PrivateKeyOps *getPkcs11Key(const char *alreadyLoggedInLine, LogBase &log);

private:
    Certificate();
    bool ready() const;
    bool partByKeyword(bool subject, const char *part, XString &out, LogBase &log);

    uint32_t m_validity;
    SarvikX509Holder m_x509;
    XString m_smartCardPin;
    bool m_stopOnWrongPin;
    _svPublicKey m_privateKey;
    MsCertificate *m_msCert;
    KeyProviderInfo m_keyProvInfo;
    SafeBagAttributes m_bagAttributes;
    Pkcs11KeyLink m_pkcs11; // one reference to the session
    ScMinidriver *m_scMinidriver;
    uint32_t m_scKeyIndex;
    bool m_scFlag;
};

class CertificateHolder : public NonRefCountedObj {
public:
    static constexpr uint32_t kValidity = 0xff56a1cd;

    ~CertificateHolder() override;
    CertificateHolder(const CertificateHolder &) = delete;
    CertificateHolder &operator=(const CertificateHolder &) = delete;

    static CertificateHolder *createFromCert(Certificate *cert, LogBase &log);
    // Keeps a copy of the DER, parsed on first use.
    static CertificateHolder *createFromDer(const uint8_t *der, uint32_t n, LogBase &log);
    // Keeps a copy of the text (every "&#13;" removed) and a reference to the collection, where the
    // certificates that come with the text go when it is parsed.
    static CertificateHolder *createFromPem(const char *text, uint32_t n, SystemCerts *certs);
    static CertificateHolder *createFromX509(SarvikX509 *x509, LogBase &log);
    static CertificateHolder *createFromMsCert(MsCertificate *ms, bool noExport, LogBase &log);

    CertificateHolder *cloneCertHolder() const;
    // The certificate, parsed on first use (no new reference); a failed parse is final.
    Certificate *getCertPtr(LogBase &log);
    void setCert(Certificate *cert);
    void clearPendingData();
    static bool appendCertToList(Certificate *cert, ExtPtrArray &list, LogBase &log);

private:
    CertificateHolder();

    Certificate *m_cert;
    StringBuffer *m_pendingPem;
    DataBuffer *m_pendingDer;
    SystemCerts *m_certs;
    uint32_t m_validity;
};

Certificate *certAtIndex(ExtPtrArray &list, int index, LogBase &log);
// Appends a clone of every holder of the source list to the destination; true.
bool cloneCertHolderList(const ExtPtrArray &source, ExtPtrArray &dest);

// ---- factories: a new Certificate with one reference (the caller's), or null ----
Certificate *certCreateFromDer(const uint8_t *der, uint32_t n, SystemCerts *certs, LogBase &log);
Certificate *createFromPemCertificate(const char *text, uint32_t n, SystemCerts *certs, LogBase &log);
Certificate *createFromPkcs7Pem(const char *text, uint32_t n, SystemCerts *certs, LogBase &log);
// The certificate of a PEM container: the first one whose public key matches one of its private
// keys (which it is given), or, with no such certificate, the last; the others go to certs.
Certificate *createFromPemMultiple(ClsPem &pem, SystemCerts *certs, LogBase &log);
Certificate *createFromText(const char *text, uint32_t n, SystemCerts *certs, LogBase &log);
Certificate *createFromBinary(const uint8_t *bytes, uint32_t n, SystemCerts *certs, LogBase &log);
// Takes ownership of the context, and copies its key-provider record. A key of the stock software
// providers is exported into memory unless noExport is set; other keys stay with the context, which
// signs and decrypts with them (certPrivateKeyOps).
Certificate *createFromMsCert(MsCertificate *ms, bool noExport, LogBase &log);

} // namespace sarvik
