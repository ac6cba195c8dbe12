// The signer and recipient records of a loaded CMS message (RFC 5652 5.3 and 6.2.1): SignerInfo,
// one signer of a SignedData; IssuerAndSerialNumber, the issuer and serial number naming a
// recipient's certificate; RecipientInfo, one key-transport recipient of an EnvelopedData. Each is
// read from the ASN.1 XML form. Certificate identifiers are kept as text in the forms the lookups of
// SystemCerts take: serial numbers as upper-case hexadecimal, issuers as CN text and as DN text
// without keywords, subject key identifiers as one line of Base64.
#pragma once

#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/objectbase.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/core/xstring.h"
#include "sdk/pki/x509/algorithmid.h"

namespace sarvik {

class ClsXml;
class ExtPtrArray;
class LogBase;
class SarvikX509;
class _svPublicKey;

class SignerInfo : public SarvikObject {
public:
    SignerInfo();
    ~SignerInfo() override;
    SignerInfo(const SignerInfo &) = delete;
    SignerInfo &operator=(const SignerInfo &) = delete;

    // A new empty record, or null when memory runs out.
    static SignerInfo *createNewObject();

    // Reads the SignerInfo `sequence` at the cursor: the signer identifier, the digest and signature
    // algorithms (with RSASSA-PSS parameters), the contentType, messageDigest and signingTime signed
    // attributes and the signature. External octets are resolved through the list (not taken).
    // False when an identifier, an algorithm or the signature is missing.
    bool signerInfoLoadXml(ClsXml &xml, ExtPtrArray *extOctets, LogBase &log);
    // m_issuerDN from the issuerAndSerialNumber's Name (DN text without keywords).
    bool loadIssuerDN(ClsXml &xml, LogBase &log);

    // ---- verification (pkcs7_verify_support.cpp) ----
    // The signer's record under "signerInfo[i]." of the log's last-JSON-data object.
    void recordToJson(int signerIndex, LogBase &log);
    // True when the certificate's serial number is m_serialBytes and its issuer Name matches
    // m_issuerDer as RFC 5280 section 7.1 compares Names (x509NamesMatch).
    bool isIssuerAndSerialOf(SarvikX509 &cert) const;
    // RSA: the digest OID and digest of the DigestInfo the PKCS#1 v1.5 signature carries (a block
    // that is not exactly one DigestInfo fails). DSA and ECDSA: m_digestAlgOid and the signature.
    bool unsignSignature(_svPublicKey &key, StringBuffer &digestOid, DataBuffer &digest, LogBase &log);

    // A signer is named by m_subjectKeyIdentifier when it is not empty, else by serial and issuer.
    XString m_serialNumber;         // hexadecimal, as the message has it (a leading 00 kept)
    XString m_issuerCN;             // the issuer's CN
    XString m_issuerDN;             // the issuer's DN text, read only when it has no CN
    XString m_subjectKeyIdentifier; // Base64, one line
    // Named by issuer and serial number: the issuer Name, written as DER, and the serial number's
    // content octets as the message has them (Pkcs7::loadPkcs7Der reads them from the message).
    DataBuffer m_issuerDer;
    DataBuffer m_serialBytes;
    XString m_digestAlgOid;
    XString m_contentType; // the contentType signed attribute (an OID), empty without signed attributes
    XString m_signingTime; // the signingTime signed attribute when it is a UTCTime, else empty
    DataBuffer m_messageDigest;
    XString m_signingAlgOid;
    DataBuffer m_encryptedDigest; // the signature value
    XString m_pssHashAlg;         // RSASSA-PSS only: hash OID,
    XString m_maskGenAlg;         // mask generation OID,
    XString m_maskGenHashAlg;     // its hash OID
    uint32_t m_pssSaltLen;        // and the salt length (0 when the parameters omit it)

private:
    bool loadSignerIdentifier(ClsXml &xml, ExtPtrArray *extOctets, LogBase &log);
    bool loadIssuerCN(ClsXml &xml, LogBase &log);
    bool loadSignedAttributes(ClsXml &xml, ExtPtrArray *extOctets, LogBase &log);
    bool loadSignatureAlgorithm(ClsXml &xml, bool byKeyId, LogBase &log);
};

class IssuerAndSerialNumber {
public:
    IssuerAndSerialNumber() = default;
    virtual ~IssuerAndSerialNumber() = default;
    IssuerAndSerialNumber(const IssuerAndSerialNumber &) = delete;
    IssuerAndSerialNumber &operator=(const IssuerAndSerialNumber &) = delete;

    // Reads the IssuerAndSerialNumber `sequence` at the node; false for a null node.
    bool loadXml(ClsXml *xml, LogBase &log);

    StringBuffer m_xml;          // the XML text it was loaded from
    StringBuffer m_serialNumber; // hexadecimal, always of even length
    StringBuffer m_issuerCN;
    StringBuffer m_issuerO;
    StringBuffer m_issuerC;
    StringBuffer m_issuerS;
    StringBuffer m_issuerL;
    StringBuffer m_issuerDN; // DN text without keywords
};

class RecipientInfo : public SarvikObject {
public:
    // Loads the KeyTransRecipientInfo at the node; ok tells whether it is valid (the caller keeps
    // the object only then).
    RecipientInfo(ClsXml *xml, ExtPtrArray *extOctets, LogBase &log, bool &ok);
    ~RecipientInfo() override;
    RecipientInfo(const RecipientInfo &) = delete;
    RecipientInfo &operator=(const RecipientInfo &) = delete;

    // A recipient is named by m_subjectKeyIdentifier when it is not empty, else by m_issuerAndSerial.
    IssuerAndSerialNumber m_issuerAndSerial;
    StringBuffer m_subjectKeyIdentifier; // Base64, one line
    AlgorithmIdentifier m_keyEncryptionAlg;
    DataBuffer m_encryptedKey;

private:
    bool load(ClsXml &xml, ExtPtrArray *extOctets, LogBase &log);
};

// Replaces out with the content of the first of the child elements utf8, printable, t61, ia5 of
// the node; false (logged) when it has none of them.
bool getAsnStringContent(ClsXml &xml, StringBuffer &out, LogBase &log);

} // namespace sarvik
