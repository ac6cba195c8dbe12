// _svPublicKey: the key container through which the SDK holds an asymmetric key: exactly one RSA,
// DSA, elliptic-curve or Ed25519 key, public or private, with its PKCS#12 bag attributes and a
// comment. Every key file, key blob and certificate public key enters through its loaders (DER of any
// form, encrypted PKCS#8, PEM, XML key values, JWK, bare EC points) and leaves through its emitters
// (SubjectPublicKeyInfo, PKCS#8, the algorithms' own forms, PEM plain or password-protected). It
// also checks TLS 1.3 CertificateVerify signatures (RFC 8446 section 4.4.3).
//
// A container has no lock: its owner serialises access.
#pragma once

#include <cstdint>

#include "sdk/core/objectbase.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/pubkey/safebag.h"

namespace sarvik {

class Asn1;
class DataBuffer;
class LogBase;
class XString;
class _svEccKey;
class _svEd25519;
class dsa_key;
class rsa_key;

// Key-type codes (code 4 is not assigned).
enum KeyTypeCode { kKeyNone = 0, kKeyRsa = 1, kKeyDsa = 2, kKeyEcc = 3, kKeyEd25519 = 5 };

class _svPublicKey : public NonRefCountedObj {
public:
    _svPublicKey();
    ~_svPublicKey() override;
    _svPublicKey(const _svPublicKey &) = delete;
    _svPublicKey &operator=(const _svPublicKey &) = delete;
    static _svPublicKey *createNewObject();

    // ---- what the container holds (publickey.cpp) ----
    bool isEmpty() const { return !m_rsa && !m_dsa && !m_ecc && !m_ed25519; }
    bool isRsa() const { return m_rsa != nullptr; }
    bool isDsa() const { return m_dsa != nullptr; }
    bool isEcdsa() const { return m_ecc != nullptr; }
    bool isEd25519() const { return m_ed25519 != nullptr; }
    bool isPrivateKey() const;
    int getKeyTypeCode() const;
    // "RSA", "DSA", "ECDSA", "EDDSA" or "NONE".
    const char *getKeyTypeName() const;
    // The data line "keyType": "RSA", "DSA", "ECDSA", "EDDSA" or "None".
    void logKeyType(LogBase &log) const;
    // RSA modulus, DSA p, the curve's size, 256 for Ed25519, 0 when empty.
    int getBitLength() const;
    rsa_key *getRsaKey() const { return m_rsa; }
    dsa_key *getDsaKey() const { return m_dsa; }
    _svEccKey *getEccKey() const { return m_ecc; }
    _svEd25519 *getEd25519Key() const { return m_ed25519; }
    SafeBagAttributes &bagAttributes() { return m_bagAttributes; }
    const SafeBagAttributes &bagAttributes() const { return m_bagAttributes; }
    StringBuffer &comment() { return m_comment; }
    const StringBuffer &comment() const { return m_comment; }

    // Deletes the held key and empties the comment; the bag attributes stay.
    void clearKey();
    // clearKey, then an empty key of type 1, 2, 3 or 5 for a blob reader to fill.
    bool createEmptyKey(int typeCode);
    // Replaces the key by a copy of the source's, with its comment and bag attributes (the bag
    // attributes are copied even when the source holds no key, which is a failure).
    bool copyFrom(const _svPublicKey &source, LogBase &log);
    bool copyRsaKeyTo(rsa_key &out) const;
    bool copyDsaKeyTo(dsa_key &out) const;

    // A one-line MD5 fingerprint: "ssh-rsa 2048 aa:bb:..", "ssh-dss", "ecdsa-sha2-nistp256 256",
    // "ssh-ed25519 " (no bit count).
    bool getSshFingerprint(StringBuffer &out, LogBase &log) const;
    // The text that pairs a private key with its certificate: Base64 of the RSA modulus, the DSA
    // fingerprint line, Base64 of the EC point's x "," y, Base64 of the Ed25519 public key.
    bool getKeyMatchText(StringBuffer &out, LogBase &log) const;
    // The "Key Attributes" text of a PEM key, read into and written from the held key (no key: true).
    bool setKeyAttributesFromPem(const char *text, LogBase &log);
    bool writeKeyAttributesPem(StringBuffer &out, LogBase &log) const;

    // A TLS 1.3 CertificateVerify signature over data (the signed content) with the hash id:
    // RSA with padding 1 (the whole PKCS#1 v1.5 block compared) or 3 (PSS), or ECDSA (DER). True
    // when the check could be made; verified tells the outcome.
    bool verifyTls13Signature(int padding, int hashId, const DataBuffer &data, const DataBuffer &signature,
                              bool &verified, LogBase &log) const;

    // ---- loaders (publickey_load.cpp); each opens a log context of its name ----
    // Key text of unknown form: PEM, JWK, XML, OpenSSH one-line ssh-rsa/ssh-dss, else Base64 DER or a
    // Base64 X9.63 point.
    bool loadAnyString(bool wantPrivate, XString &text, LogBase &log);
    // RFC 4716, PuTTY, OpenSSH one-line keys, else PEM through the PEM container (no password).
    bool loadPem(bool wantPrivate, XString &text, LogBase &log);
    bool loadPem2(bool wantPrivate, XString &password, XString &text, LogBase &log);
    // Any DER key form: PKCS#1, SubjectPublicKeyInfo, PKCS#8, SEC 1, the DSA forms, Ed25519. Bytes
    // after the first element are ignored.
    bool loadAnyDer(const DataBuffer &der, LogBase &log);
    // loadAnyDer that also decrypts an EncryptedPrivateKeyInfo, and takes a raw private scalar of
    // 32 (P-256, or secp256k1 when the password says "bitcoin" or "secp256k1"), 48 or 66 bytes.
    bool loadAnyDerPw(const DataBuffer &der, XString &password, LogBase &log);
    // A decoded key structure, by its shape and algorithm OID.
    bool loadAnyAsn(Asn1 *asn, LogBase &log);
    bool loadAnyXml(const StringBuffer &xmlText, LogBase &log);
    bool loadAnyJwk(const StringBuffer &jsonText, LogBase &log);
    // An uncompressed point of 65, 97 or 133 bytes (P-256, P-384, P-521) into an empty container.
    bool loadEccPublicRaw(const DataBuffer &point, LogBase &log);
    // The OpenSSH, RFC 4716 and PuTTY text forms, read by the SSH key code.
    bool loadRfc4716PublicKey(XString &text, StringBuffer &commentOut, LogBase &log);
    bool loadOpenSshPublicKey(XString &text, StringBuffer &commentOut, LogBase &log);
    bool loadOpenSshKeyV1(const DataBuffer &bytes, XString &password, LogBase &log);
    bool fromPuttyPrivateKey(XString &text, XString &password, StringBuffer &commentOut, LogBase &log);

    // ---- emitters (publickey_write.cpp). algForm false: SubjectPublicKeyInfo / PKCS#8; true: the
    // algorithm's own form (PKCS#1, the DSA sequence, SEC 1, the short Ed25519 form). ----
    bool toPubKeyDer(bool algForm, DataBuffer &out, LogBase &log) const;
    // out is marked for wiping before anything is written.
    bool toPrivKeyDer(bool algForm, DataBuffer &out, LogBase &log) const;
    bool toPrivKeyXml(StringBuffer &out, LogBase &log) const;
    // PEM appended to out.
    bool toPublicKeyPem(bool algForm, StringBuffer &out, LogBase &log) const;
    bool toPrivateKeyPem(bool algForm, StringBuffer &out, LogBase &log) const;
    // The private PEM for a private key, else the public one.
    bool toKeyPem(bool algForm, StringBuffer &out, LogBase &log) const;
    // With algForm and an RSA or DSA key: traditional "RSA/DSA PRIVATE KEY" with DES-EDE3-CBC and
    // "DEK-Info"; otherwise "ENCRYPTED PRIVATE KEY" around the PKCS#8 form (PBES2 with the cipher, key
    // size and IV size given). Appended to out only when the whole block is made.
    bool toPrivateKeyEncryptedPem(bool algForm, XString &password, int cipherId, int keyBits, unsigned ivBytes,
                                  StringBuffer &out, LogBase &log) const;

private:
    bool loadBareStructure(Asn1 &root, int numChildren, LogBase &log);
    bool loadByAlgorithmOid(Asn1 &root, Asn1 &algorithmId, LogBase &log);
    bool loadAnyDerPwInner(const DataBuffer &der, XString &password, LogBase &log);
    bool toTraditionalEncryptedPem(const DataBuffer &der, XString &password, StringBuffer &out, LogBase &log) const;

    rsa_key *m_rsa;
    dsa_key *m_dsa;
    _svEccKey *m_ecc;
    _svEd25519 *m_ed25519;
    SafeBagAttributes m_bagAttributes;
    StringBuffer m_comment;
};

// The digest of a DER DigestInfo (RFC 8017 section 9.2): exactly two children, no bytes after it.
bool unpackCertVerifyAsn(const DataBuffer &der, DataBuffer &digestOut, LogBase &log);

// A private key with its bag and key attributes: the element of the PEM container's key list.
class UnshroudedKey2 : public NonRefCountedObj {
public:
    static UnshroudedKey2 *createNewObject();
    _svPublicKey key;
};

} // namespace sarvik
