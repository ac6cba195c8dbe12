// SarvikX509: one X.509 certificate (RFC 5280) held as its DER. The DER is checked once when it is
// loaded (strict DER, RFC 5280 structure) and the positions of the fields are kept, so every
// question (names, serial number, validity, extensions, key identifiers, public key, pins) is
// answered from the bytes without decoding them again. The ASN.1 XML form of the certificate is
// produced on request (getAsnXml). SarvikX509Holder keeps one reference to a SarvikX509; lists of
// certificates are lists of holders.
//
// Text forms used throughout the certificate code:
// - DN text: the Name's RDNs in encoding order as KEYWORD=value joined by ", " (the plain form
//   without keywords keys the repositories); values holding a comma are written in double quotes.
// - Serial numbers: upper-case hexadecimal, "0" in front when the digit count is odd.
// - Key identifiers: Base64 of the identifier bytes, one line.
#pragma once

#include <cstdint>

#include "sdk/core/bytereader.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/objectbase.h"

namespace sarvik {

class Asn1;
class ClsXml;
class ExtPtrArray;
class ExtPtrArraySb;
class LogBase;
class SarvikSysTime;
class StringBuffer;
class XString;

// The basicConstraints extension (RFC 5280 section 4.2.1.9).
struct X509BasicConstraints {
    bool present = false;
    bool isCa = false;
    int pathLen = -1; // -1: no pathLenConstraint
};

// keyUsage bits (RFC 5280 section 4.2.1.3), bit 0 first: digitalSignature = 0x001 ... decipherOnly = 0x100.
enum X509KeyUsage : uint32_t {
    kKuDigitalSignature = 0x001,
    kKuNonRepudiation = 0x002,
    kKuKeyEncipherment = 0x004,
    kKuDataEncipherment = 0x008,
    kKuKeyAgreement = 0x010,
    kKuKeyCertSign = 0x020,
    kKuCrlSign = 0x040,
    kKuEncipherOnly = 0x080,
    kKuDecipherOnly = 0x100,
};

// Receives each certificate of a p7b bundle as loading reads it (a certificate collection, say).
class X509BundleSink {
public:
    virtual void addBundleCert(const uint8_t *der, uint32_t n, LogBase &log) = 0;

protected:
    ~X509BundleSink() = default;
};

class SarvikX509 : public RefCountedObject {
public:
    // A new empty certificate with one reference; null when memory runs out.
    static SarvikX509 *createNewObject();
    ~SarvikX509() override;
    SarvikX509(const SarvikX509 &) = delete;
    SarvikX509 &operator=(const SarvikX509 &) = delete;

    // ---- loading: each replaces the whole content ----
    // DER of a certificate, or of a PKCS#7 ContentInfo (a "p7b" bundle): the bundle loads as its
    // first certificate, and every certificate of it goes to the bundle sink when given. Bytes after
    // the certificate are ignored.
    bool loadX509DerAlt(const uint8_t *der, uint32_t n, X509BundleSink *bundle, LogBase &log);
    bool loadX509Der(const DataBuffer &der, LogBase &log);
    bool isLoaded() const { return m_loaded; }

    // ---- reading ----
    bool getDer(DataBuffer &out) const; // appends the certificate's DER
    const DataBuffer &derRef() const { return m_der; }
    // Appends the serial number's hexadecimal text; false when there is none.
    bool getSerialNumberHex(XString &out);
    bool getSerialNumberHexSb(StringBuffer &out);
    // Clears out, then writes the subject (true) or issuer Name as DN text.
    bool dn_getDN(bool subject, bool withKeywords, XString &out, LogBase &log);
    // Clears out; the value of the first attribute with the OID in the issuer or subject Name.
    bool getIssuerPart(const char *oid, XString &out, LogBase &log);
    bool getSubjectPart(const char *oid, XString &out, LogBase &log);
    bool getIssuerC(XString &out, LogBase &log) { return getIssuerPart("2.5.4.6", out, log); }
    bool getIssuerS(XString &out, LogBase &log) { return getIssuerPart("2.5.4.8", out, log); }
    bool getIssuerL(XString &out, LogBase &log) { return getIssuerPart("2.5.4.7", out, log); }
    bool getIssuerO(XString &out, LogBase &log) { return getIssuerPart("2.5.4.10", out, log); }
    bool getIssuerOU(XString &out, LogBase &log) { return getIssuerPart("2.5.4.11", out, log); }
    bool getIssuerCN(XString &out, LogBase &log) { return getIssuerPart("2.5.4.3", out, log); }
    bool getIssuerE(XString &out, LogBase &log) { return getIssuerPart("1.2.840.113549.1.9.1", out, log); }
    bool getSubjectC(XString &out, LogBase &log) { return getSubjectPart("2.5.4.6", out, log); }
    bool getSubjectS(XString &out, LogBase &log) { return getSubjectPart("2.5.4.8", out, log); }
    bool getSubjectL(XString &out, LogBase &log) { return getSubjectPart("2.5.4.7", out, log); }
    bool getSubjectO(XString &out, LogBase &log) { return getSubjectPart("2.5.4.10", out, log); }
    bool getSubjectOU(XString &out, LogBase &log) { return getSubjectPart("2.5.4.11", out, log); }
    bool getSubjectCN(XString &out, LogBase &log) { return getSubjectPart("2.5.4.3", out, log); }
    bool getSubjectE(XString &out, LogBase &log) { return getSubjectPart("1.2.840.113549.1.9.1", out, log); }
    // The Name as a new Asn1 tree (the caller releases it); null when missing.
    Asn1 *getNameAsn(bool subject, LogBase &log);
    // Appends the DER of the issuer or subject Name.
    bool getNameDer(bool subject, DataBuffer &out);
    // notBefore (true) or notAfter, in UTC.
    bool getValidityDate(bool notBefore, SarvikSysTime &out, LogBase &log);
    // Both dates as Unix seconds; false when either cannot be read.
    bool getValidityUnix(int64_t &notBefore, int64_t &notAfter, LogBase &log);
    // True when the current UTC time is after notAfter or before notBefore, and when the dates
    // cannot be read.
    bool isExpired(LogBase &log);
    bool isExpiredAt(int64_t unixSeconds, LogBase &log);
    // True when the issuer Name matches the subject's as RFC 5280 compares Names (x509NamesMatch).
    bool isSelfIssued(LogBase &log);
    // Appends the certificate's ASN.1 XML form.
    bool getAsnXml(StringBuffer &out, LogBase &log);

    // ---- extensions, key identifiers, names and keys (x509_ext.cpp) ----
    // The authority key identifier equals the candidate's subject key identifier when both exist;
    // otherwise the issuer's CN equals the candidate's subject CN (issuer serialNumber permitting).
    bool isIssuedBy(SarvikX509 &candidate, LogBase &log);
    // Clears out; the extnValue content of the first extension with the OID.
    bool getExtensionDer(const char *oid, DataBuffer &out, LogBase &log);
    // Clears out; the ASN.1 XML form of that content.
    bool getExtensionXml(const char *oid, StringBuffer &out, LogBase &log);
    bool hasExtension(const char *oid);
    // Clears out; Base64 of the subject key identifier; true when non-empty.
    bool getSubjectKeyIdentifier(StringBuffer &out, LogBase &log);
    // Clears out; Base64 of the keyIdentifier ([0]) of the authority key identifier.
    bool getAuthorityKeyIdentifier(StringBuffer &out, LogBase &log);
    // Clears out; the bytes of that keyIdentifier.
    bool getAuthorityKeyIdBytes(DataBuffer &out, LogBase &log);
    // Clears out; the rfc822Name entries of the subject alternative name, comma-separated.
    bool getRfc822Name(XString &out, LogBase &log);
    // Clears out; the subject's emailAddress attribute, else getRfc822Name.
    bool getEmailAddress(XString &out, LogBase &log);
    // The dNSName entries (appended, as they are) and iPAddress entries (4 or 16 bytes each) of the
    // subject alternative name; false when the extension is absent or malformed.
    bool getSubjectAltNames(ExtPtrArraySb *dnsNames, ExtPtrArray *ipAddresses, LogBase &log);
    // basicConstraints and keyUsage; both true when absent (with present false), false when malformed.
    bool getBasicConstraints(X509BasicConstraints &out, LogBase &log);
    bool getKeyUsage(bool &present, uint32_t &bits, LogBase &log);
    // The KeyPurposeId OIDs of the extended key usage (RFC 5280 section 4.2.1.12) appended to oids
    // as dotted text; true with present false when the extension is absent, false when malformed.
    bool getExtendedKeyUsage(bool &present, ExtPtrArraySb &oids, LogBase &log);
    // Clears out; for DSA and EC keys the whole SubjectPublicKeyInfo DER, for every other key the
    // subject public key bytes (for RSA the RSAPublicKey DER). Both forms load with loadAnyDer.
    bool x509_getPublicKey(DataBuffer &out, LogBase &log);
    // Clears out; the contents of the subjectPublicKey BIT STRING without its unused-bits octet, for
    // every key type (the bytes an OCSP CertID's issuerKeyHash digests, RFC 6960 section 4.1.1).
    bool getSubjectPublicKeyBits(DataBuffer &out, LogBase &log);
    // The dotted OID of the subject public key's algorithm (cleared first).
    bool getKeyAlgorithmOid(StringBuffer &out);
    // Clears out; the key's modulus text (RSA: Base64 of the modulus).
    bool x509GetKeyModulus(StringBuffer &out, LogBase &log);
    // Clears out; the SubjectPublicKeyInfo DER.
    bool getSpkiDer(DataBuffer &out, LogBase &log);
    // Appends the digest of the SubjectPublicKeyInfo DER under the hash name, encoded by name
    // ("base64", "hex", ...).
    bool getSpkiFingerprint(const char *hashName, const char *encoding, XString &out, LogBase &log);
    // RFC 6125 host check: an IP literal (IPv4, IPv6, bracketed or not) against the iPAddress
    // entries; a name against the dNSName entries (case-insensitive, a trailing dot ignored, a
    // wildcard only as the whole left-most label of a pattern with at least two labels after it,
    // matching one label), and against the subject's CN only when there is no dNSName entry.
    bool matchesHostName(const char *host, LogBase &log);
    // A pin set reads "hash,encoding,pin[,pin...]"; true when the key's fingerprint is one of the pins.
    bool matchesPinSet(const char *pinSet, LogBase &log);

    // ---- the signed parts (for the signature check) ----
    // Clears each output: the tbsCertificate DER, the signatureAlgorithm OID and its whole
    // AlgorithmIdentifier DER, and the signature bytes (the BIT STRING without its unused-bits octet).
    bool getSignedParts(DataBuffer &tbs, StringBuffer &sigAlgOid, DataBuffer &sigAlgDer, DataBuffer &signature,
                        LogBase &log);

private:
    SarvikX509();

    struct Span {
        uint32_t offset = 0;
        uint32_t length = 0;
    };
    void reset();
    bool parseCertificate(LogBase &log);
    bool loadPkcs7(const uint8_t *der, uint32_t n, X509BundleSink *bundle, LogBase &log);
    ByteReader reader(const Span &s) const;
    Span spanOf(const uint8_t *p, size_t n) const;
    bool namePart(bool subject, const char *oid, XString &out);
    bool findExtension(const char *oid, ByteReader &value);
    bool getKeyIdentifierFromAki(ByteReader &keyId);

    DataBuffer m_publicKeyCache;
    DataBuffer m_spkiCache;
    DataBuffer m_der;
    bool m_loaded;
    int m_version;    // 0 for v1, 2 for v3
    int m_selfIssued; // -1 until first asked
    Span m_tbs, m_serial, m_issuer, m_notBefore, m_notAfter, m_subject, m_spki, m_keyAlgOid, m_publicKey, m_extensions,
        m_sigAlg, m_signature;
};

class SarvikX509Holder : public NonRefCountedObj {
public:
    SarvikX509Holder();
    ~SarvikX509Holder() override;
    SarvikX509Holder(const SarvikX509Holder &) = delete;
    SarvikX509Holder &operator=(const SarvikX509Holder &) = delete;

    // The held certificate (no new reference); null only when memory ran out at construction.
    SarvikX509 *getX509() const { return m_x509; }
    // A null argument or the one already held changes nothing.
    void setX509(SarvikX509 *x509);
    static SarvikX509Holder *createFromX509(SarvikX509 *x509, LogBase &log);
    // Null (and the reason in the log) when the DER does not hold a certificate.
    static SarvikX509Holder *createFromDer(const uint8_t *der, uint32_t n, LogBase &log);

private:
    SarvikX509 *m_x509;
};

// The Unix seconds of a DER UTCTime or GeneralizedTime (the whole value, header included), in the
// RFC 5280 form that ends in 'Z' without fractions; false for anything else.
bool x509TimeToUnix(const uint8_t *p, uint32_t n, int64_t &unixSeconds);

bool appendX509ToList(SarvikX509 *x509, ExtPtrArray &list, LogBase &log);
// The certificates that the node's children wrap, each child's first child being one Certificate in
// the ASN.1 XML form, appended to the list as holders (the certificates field of an OCSP reply).
// False for a null node and at the first child that gives no certificate (those before it stay in
// the list). The node stays the object's current node.
bool loadX509_fromXml(ClsXml *node, ExtPtrArray &list, LogBase &log);
SarvikX509 *x509AtIndex(ExtPtrArray &list, int index);

} // namespace sarvik
