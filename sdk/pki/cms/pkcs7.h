// Pkcs7: one decoded CMS message (RFC 5652 ContentInfo; PKCS#7, RFC 2315) held as one of six content
// kinds. loadPkcs7Der turns the DER into the ASN.1 XML form and walks it; loading a SignedData also
// copies every certificate it carries into a SystemCerts collection (never replacing one already
// there) and keeps, per signer, the DER of the signed and unsigned attributes for the verifier.
// Decryption of an EnvelopedData and verification of a SignedData work on this model.
//
// Hostile input: a message over the counts or the element bound of cmslimits.h, or a SignedData of
// another shape than cmsshape.h describes, is refused before anything is built from it, the DER
// decoder refuses nesting deeper than 64 levels and lengths past the end of the input, large OCTET
// STRINGs stay out of the XML text (external octets) and are moved, not copied, into the content
// objects.
#pragma once

#include <cstdint>
#include <vector>

#include "sdk/core/critsec.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/extptrarray.h"
#include "sdk/core/objectbase.h"
#include "sdk/pki/x509/algorithmid.h"

namespace sarvik {

class Asn1;
class CertificateHolder;
class ClsJsonObject;
class ClsXml;
class LogBase;
class Pkcs7;
class RecipientInfo;
class SarvikX509;
class SignerInfo;
class StringBuffer;
class SystemCerts;
class _clsCades;
class _svDataSource;

// Content kinds and their ContentInfo OIDs (1.2.840.113549.1.7.n).
enum Pkcs7Type : uint32_t {
    kPkcs7None = 0,
    kPkcs7Data = 1,
    kPkcs7SignedData = 2,
    kPkcs7EnvelopedData = 3,
    kPkcs7SignedAndEnvelopedData = 4,
    kPkcs7DigestedData = 5,
    kPkcs7EncryptedData = 6,
};

// Kind 1: the data octets.
class Pkcs7_Data {
public:
    Pkcs7_Data() = default;
    virtual ~Pkcs7_Data() = default;
    Pkcs7_Data(const Pkcs7_Data &) = delete;
    Pkcs7_Data &operator=(const Pkcs7_Data &) = delete;

    bool loadXml(ClsXml &xml, ExtPtrArray *extOctets, LogBase &log);

    DataBuffer m_content;
};

// Kind 2.
class Pkcs7_SignedData {
public:
    Pkcs7_SignedData();
    virtual ~Pkcs7_SignedData();
    Pkcs7_SignedData(const Pkcs7_SignedData &) = delete;
    Pkcs7_SignedData &operator=(const Pkcs7_SignedData &) = delete;

    // Reads the digest algorithms, the encapsulated content and the signers (not the certificates,
    // which Pkcs7::extractCertsFromSignedData takes). A GOST digest sets useMsCryptoApi and fails.
    bool loadSignedDataXml(ClsXml &xml, ExtPtrArray *extOctets, bool &useMsCryptoApi, LogBase &log);
    // Clears out and appends the signature value of that signer; false when there is no such signer.
    bool getSignerSignature(int index, DataBuffer &out);
    int numSignerInfos() const { return m_signerInfos.getSize(); }
    SignerInfo *getSignerInfo(int index) const;

    DataBuffer m_content;           // the encapsulated content of an opaque signature; empty when detached
    DataBuffer m_tstImprint;        // a TSTInfo content's messageImprint hashedMessage
    int32_t m_tstImprintHashAlg;    // its hash id (0 when unknown)
    Pkcs7 *m_timestampToken;        // owned; the verifier loads it from an unsigned attribute
    ExtPtrArray m_signerInfos;      // owned SignerInfo, in message order
    ExtPtrArray m_digestAlgorithms; // owned AlgorithmIdentifier, the digestAlgorithms set in order
    ExtPtrArray m_signerCerts;      // owned SarvikX509Holder: the certificates of the signers that verified
    bool m_fromConstructedOctets;   // the id-data content came as constructed octets
    ExtPtrArraySb m_signingTimes;   // per entry of m_signerCerts, its signingTime text (may be empty)
    bool m_verifySignerCertChains;
    bool m_signerCertChainsChecked;
    bool m_signerCertChainsVerified;

    // ---- signature verification (pkcs7_verify*.cpp) ----
    // "Verified" means that the signatures are valid with the certificates the message carries (and
    // any the collection already held); the signers' chains are checked up to a trust anchor only
    // when m_verifySignerCertChains is set. True when there is a signer and every signer verified:
    // its messageDigest matched, its signature is valid and, when valid tokens are required, its
    // time-stamp tokens are. m_signerCerts then lists the signers that verified; the log names the
    // ones that did not (the first few, and counts the rest). Details go under jsonPrefix to json,
    // or when it is null to the log's last-JSON-data object, or to a private one when the log has
    // none (the attribute walk, and so the time-stamp token checks, need an object).
    bool verifySignature(_svDataSource &content, ExtPtrArray &authAttrs, ExtPtrArray &unauthAttrs,
                         const char *jsonPrefix, _clsCades &cades, SystemCerts &certs, ClsJsonObject *json,
                         LogBase &log);
    // verifySignature over the encapsulated content, which is copied to content first, so that it is
    // returned whatever the verdict.
    bool verifyOpaqueSignature(DataBuffer &content, ExtPtrArray &authAttrs, ExtPtrArray &unauthAttrs,
                               const char *jsonPrefix, _clsCades &cades, SystemCerts &certs, ClsJsonObject *json,
                               LogBase &log);
    // Records each attribute of a signer (a DER SET OF Attribute) in the JSON object; unsigned
    // time-stamp tokens are validated, and fatal is raised when one fails and the options ask for
    // valid tokens. False when the DER does not decode.
    bool processCmsSignerAttributes(int signerIndex, const DataBuffer &attrsDer, bool authenticated, _clsCades &cades,
                                    SystemCerts &certs, ClsJsonObject *json, bool &fatal, LogBase &log);
    bool processAuthAttr(int signerIndex, int ordinal, const StringBuffer &oid, _clsCades &cades, SystemCerts &certs,
                         ClsXml &values, ClsJsonObject *json, bool &fatal, LogBase &log);
    bool processUnauthAttr(int signerIndex, const StringBuffer &oid, _clsCades &cades, SystemCerts &certs,
                           ClsXml &values, ClsJsonObject *json, bool &fatal, LogBase &log);
    // Appends the attribute's name, or the OID text when it has none.
    static bool getAttrName(const StringBuffer &oid, StringBuffer &out);
    // The UTCTime text of the signingTime attribute (empty when there is none).
    static bool getSigningTimeFromAttrs(const DataBuffer &attrsDer, StringBuffer &out, LogBase &log);
    // The certificates the signer names (owned by the collection; out is cleared first): the one of
    // its subject key identifier, else each whose serial number is the signer's and whose issuer Name
    // matches the signer's as RFC 5280 compares Names. False when there is none.
    bool getSignerInfoCerts(SignerInfo &signer, SystemCerts &certs, std::vector<SarvikX509 *> &out, LogBase &log);
    // Every signature from the certificate up to a self-issued certificate that is a trust anchor.
    bool verifyCertSignaturesToRoot(SarvikX509 *cert, SystemCerts &certs, LogBase &log);
    bool verifySigningCertSignatures(SystemCerts &certs, LogBase &log);

    // How deep this SignedData sits among time-stamp tokens: 0 for a message, 1 for a token found in
    // its signers' unsigned attributes, and so on.
    int m_tokenDepth = 0;

private:
    bool loadDigestAlgorithms(ClsXml &xml, bool &useMsCryptoApi, LogBase &log);
    bool loadEncapsulatedContent(ClsXml &xml, ExtPtrArray *extOctets, LogBase &log);
    bool loadTstInfo(LogBase &log);
    bool loadSigners(ClsXml &xml, ExtPtrArray *extOctets, LogBase &log);
};

// Kind 3: key-transport recipients and the encrypted content.
class Pkcs7_EnvelopedData {
public:
    Pkcs7_EnvelopedData();
    virtual ~Pkcs7_EnvelopedData() = default;
    Pkcs7_EnvelopedData(const Pkcs7_EnvelopedData &) = delete;
    Pkcs7_EnvelopedData &operator=(const Pkcs7_EnvelopedData &) = delete;

    // Recipients of other kinds (key agreement, KEK, password) are skipped with a warning; false
    // when no key-transport recipient is left.
    bool loadXml(ClsXml &xml, ExtPtrArray *extOctets, LogBase &log);
    int numRecipients() const { return m_recipients.getSize(); }

    // ---- decryption (pkcs7_decrypt.cpp) ----
    // The first recipient whose private key certs hands out as DER (into keyDer, its certificate
    // into certDer), or null; keyNotExportable then tells that a matching key exists but cannot
    // leave its store.
    RecipientInfo *findMatchingPrivateKeyFromSysCerts(SystemCerts &certs, DataBuffer &keyDer, DataBuffer &certDer,
                                                      bool &keyNotExportable, LogBase &log);
    bool unEnvelope_encrypted(SystemCerts &certs, DataBuffer &out, DataBuffer &certDer, bool &keyNotExportable,
                              LogBase &log);
    // With keys that stay in the system's key stores; holder, when given, receives the certificate
    // of the key used.
    bool decrypt_nonExportable(SystemCerts &certs, DataBuffer &out, CertificateHolder **holder, LogBase &log);
    // Appends the content decrypted with the content-encryption key; nothing on failure.
    bool symmetricDecrypt(const DataBuffer &contentKey, DataBuffer &out, LogBase &log);
    void logRecipientInfos(LogBase &log);

    ExtPtrArray m_recipients; // owned RecipientInfo, in message order
    AlgorithmIdentifier m_contentEncryptionAlg;
    DataBuffer m_encryptedContent;

private:
    bool loadEncryptedContentInfo(ClsXml &xml, ExtPtrArray *extOctets, LogBase &log);
    bool loadRecipients(ClsXml &xml, ExtPtrArray *extOctets, LogBase &log);
};

// Kind 6: password-encrypted content, decrypted while it is loaded.
class Pkcs7_EncryptedData {
public:
    Pkcs7_EncryptedData() = default;
    virtual ~Pkcs7_EncryptedData();
    Pkcs7_EncryptedData(const Pkcs7_EncryptedData &) = delete;
    Pkcs7_EncryptedData &operator=(const Pkcs7_EncryptedData &) = delete;

    // password null: no password (which differs from an empty one).
    bool loadXml(ClsXml &xml, ExtPtrArray *extOctets, const char *password, bool pkcs12Truncate, LogBase &log);
    bool pkcs7_passwordDecrypt(ClsXml &xml, ExtPtrArray *extOctets, const char *password, bool pkcs12Truncate,
                               LogBase &log);

    DataBuffer m_decrypted;

private:
    bool loadEncryptedContent(ClsXml &xml, ExtPtrArray *extOctets, DataBuffer &out, LogBase &log);
    bool decryptPbes2(ClsXml &algNode, const DataBuffer &encrypted, const char *password, bool pkcs12Truncate,
                      LogBase &log);
};

// Kinds 5 and 4: never loaded.
class Pkcs7_DigestedData {
public:
    virtual ~Pkcs7_DigestedData() = default;
};
class Pkcs7_SeData {
public:
    virtual ~Pkcs7_SeData() = default;
};

class Pkcs7 : public SarvikCritSec, public SarvikObject {
public:
    Pkcs7();
    ~Pkcs7() override;
    Pkcs7(const Pkcs7 &) = delete;
    Pkcs7 &operator=(const Pkcs7 &) = delete;

    void clear();

    // Loads a DER ContentInfo (bytes after its first element are ignored). A content structure of
    // version 0 given without its ContentInfo is taken as the kind expectedType names (2 to 6; data
    // otherwise). password: for EncryptedData, null for none. The certificates of a SignedData go to
    // certs when given. useMsCryptoApi is set when the message uses GOST digests.
    bool loadPkcs7Der(const DataBuffer &der, const char *password, int expectedType, bool &useMsCryptoApi,
                      SystemCerts *certs, LogBase &log);
    // The content loaders' dispatch over the XML form (emptied first when clearText is set).
    bool loadPkcs7Xml_inner(StringBuffer &xmlText, ExtPtrArray *extOctets, bool clearText, const char *password,
                            bool pkcs12Truncate, bool &useMsCryptoApi, LogBase &log);
    // The certificates of a SignedData DER: logged, recorded under "pkcs7.verify.certs[i]" of the
    // log's last-JSON-data object and added to certs; the attribute DER lists are filled too.
    bool extractCertsFromSignedData(const DataBuffer &der, SystemCerts *certs, LogBase &log);
    // Fills m_authAttrsDer and m_unauthAttrsDer from the SignedData's signerInfos SET, one entry per
    // signer.
    bool extractCmsAttributes(Asn1 *signerInfos, LogBase &log);
    bool addEmptyAuthAttrs();
    bool addEmptyUnauthAttrs();

    uint32_t getType() const { return m_type; }

    // ---- decryption of an EnvelopedData (pkcs7_decrypt.cpp); out is replaced ----
    bool unEnvelopeEncrypted(SystemCerts &certs, DataBuffer &out, DataBuffer &certDer, bool &keyNotExportable,
                             LogBase &log);
    bool decryptNonExportable(SystemCerts &certs, DataBuffer &out, CertificateHolder **holder, LogBase &log);

    // The certificates of the signers the last verification found valid, in signer order (0, null and
    // false without a SignedData).
    int numSignerCerts() const;
    SarvikX509 *getSignerCert(int index) const;
    bool getSignerSigningTime(int index, StringBuffer &out) const;

    // ---- signature verification (pkcs7_verify.cpp) ----
    // "Verified" means that the signatures are valid with the certificates the message carries (see
    // Pkcs7_SignedData::verifySignature). False without a SignedData.
    bool verifyDetachedSignature(_svDataSource &content, _clsCades &cades, SystemCerts &certs, LogBase &log);
    // The encapsulated content is returned in content also when the verification fails.
    bool verifyOpaque(DataBuffer &content, _clsCades &cades, SystemCerts &certs, LogBase &log);
    bool unOpaqueSign(_clsCades &cades, SystemCerts &certs, DataBuffer &content, LogBase &log);

    // ---- making messages (pkcs7_sign.cpp, pkcs7_envelope.cpp) ----
    // A DER SignedData ContentInfo over the content, one SignerInfo per signing certificate (an
    // ExtPtrArray of CertificateHolder), opaque or detached, with the signed attributes the CAdES
    // options select. The certificates field holds each signer's certificate and, with includeChain,
    // its chain (built with every signature checked, but no trust decision: a private root is
    // embedded too with includeRoot). out is replaced only on success.
    static bool createPkcs7Signature(_svDataSource &content, bool detached, bool usePss, int hashId, bool includeChain,
                                     bool includeRoot, _clsCades &cades, ExtPtrArray &signingCerts, SystemCerts &certs,
                                     DataBuffer &out, LogBase &log);
    // A DER EnvelopedData ContentInfo: the content (sizeHigh:sizeLow bytes) encrypted in CBC mode (RC4
    // as a stream) under a fresh key, which each RSA recipient certificate's key transports with
    // PKCS#1 v1.5 or OAEP. Only RSA certificates can be recipients. out is replaced only on success.
    static bool createPkcs7Enveloped(_svDataSource &content, uint32_t sizeLow, uint32_t sizeHigh, bool closeSource,
                                     int cipherId, int keyBits, ExtPtrArray &recipients, int oaepHashId, int mgfHashId,
                                     bool usePkcs15, DataBuffer &out, LogBase &log);

    Pkcs7_Data *m_data;
    Pkcs7_DigestedData *m_digestedData;
    Pkcs7_EncryptedData *m_encryptedData;
    Pkcs7_EnvelopedData *m_envelopedData;
    Pkcs7_SeData *m_signedAndEnvelopedData;
    Pkcs7_SignedData *m_signedData;
    // Per signer, in signer order: the DER of its signed and unsigned attributes re-tagged as a SET
    // (empty buffers when it has none).
    ExtPtrArray m_authAttrsDer;
    ExtPtrArray m_unauthAttrsDer;
    uint32_t m_type;

private:
    bool loadContent(ClsXml &xml, uint32_t type, ExtPtrArray *extOctets, const char *password, bool pkcs12Truncate,
                     bool &useMsCryptoApi, LogBase &log);
    bool appendAttrsDer(ExtPtrArray &list, Asn1 *attrs, LogBase &log);
};

// The bytes of an `octets` (or primitive contextSpecific) node, appended to out: the Base64 content,
// or the external entry it names. With take the entry's memory moves to out (or is freed once
// appended). False when a named entry is missing.
bool loadOctetsContent(ClsXml &xml, ExtPtrArray *extOctets, bool take, DataBuffer &out, LogBase &log);

} // namespace sarvik
