// ClsPem: a PEM text of any mix of items (RFC 7468): certificates, private keys (plain, PKCS#8,
// encrypted PKCS#8, traditionally encrypted with "Proc-Type"/"DEK-Info" headers, OpenSSH), public
// keys, certificate requests, CRLs and PKCS#7 certificate bundles, each sorted into a list, with the
// "Bag Attributes" and "Key Attributes" lines the OpenSSL tools write above items exported from a
// PFX; and those lists written back as PEM, with or without the attribute lines and key encryption.
// Text that holds no BEGIN line at all is read as the Base64 of a DER key.
#pragma once

#include "sdk/core/clsbase.h"
#include "sdk/core/extptrarray.h"

namespace sarvik {

class ClsPrivateKey;
class DataBuffer;
class PemCertificate;
class ProgressMonitor;
class StringBuffer;
class XString;
class _svPublicKey;

class ClsPem : public ClsBase {
public:
    static ClsPem *createNewObject();
    ClsPem();
    ~ClsPem() override;

    // Parses the text into the lists (emptied first). True when every item was added.
    bool clsLoadPem(XString &text, XString &password, ProgressMonitor *pm, LogBase &log);
    // Classifies and stores one item; bag and key attribute texts may be null.
    bool addPemItem(const StringBuffer &type, const StringBuffer &body, const char *bagAttributes,
                    const char *keyAttributes, XString &password, LogBase &log);
    // The DER of a traditionally encrypted key body (its headers and Base64).
    bool decryptPem(const StringBuffer &body, XString &password, DataBuffer &der, LogBase &log);
    // Adds the certificates of a DER PKCS#7 bundle (RFC 2315 SignedData) to those read before.
    bool loadP7b(const DataBuffer &der, ProgressMonitor *pm, LogBase &log);

    int numCerts() const { return m_certs.getSize(); }
    int numPrivateKeys() const { return m_privateKeys.getSize(); }
    int numPublicKeys() const { return m_publicKeys.getSize(); }
    int numCsrs() const { return m_csrs.getSize(); }
    int numCrls() const { return m_crls.getSize(); }
    // The certificate item at the index (owned by the container); null when out of range.
    PemCertificate *certItemAt(int index) const;
    // A new public certificate object for the certificate, given its private key when one of the
    // private keys matches it; null for an index out of range or a certificate that does not parse.
    ClsBase *getCert(int index, LogBase &log);
    ClsPrivateKey *getClsPrivateKey(int index, LogBase &log);
    bool loadPrivateKey(int index, _svPublicKey &out, LogBase &log);
    // Through the key's DER, so no attributes come along.
    bool loadPublicKey(int index, _svPublicKey &out, LogBase &log);
    bool getFirstValidPrivateKey(_svPublicKey &out, LogBase &log);
    // The first public key, else the first private key.
    bool getFirstValidPublicKey(_svPublicKey &out, LogBase &log);
    void findAndCopyPrivateKeyToCert(PemCertificate &cert, LogBase &log);

    // Writes the lists: keys (private keys PKCS#8, encrypted with the named cipher when an algorithm
    // is given), certificate requests, CRLs, certificates. With extendedAttrs, each item gets its bag
    // and key attribute lines and each certificate its subject= and issuer= lines.
    bool toPem(bool extendedAttrs, bool noKeys, bool noCerts, bool firstCertOnly, XString &encryptAlg,
               XString &password, XString &out, LogBase &log);
    bool getAsString(XString &out) override;

private:
    void clearLists();
    bool addPrivateKey(const StringBuffer &body, const char *bagAttributes, const char *keyAttributes,
                       XString &password, LogBase &log);
    bool addCertificate(const StringBuffer &body, const char *bagAttributes, LogBase &log);
    bool addPublicKey(const StringBuffer &body, LogBase &log);
    bool loadBase64Key(const StringBuffer &text, LogBase &log);
    bool writeKeys(bool extendedAttrs, XString &encryptAlg, XString &password, StringBuffer &out, LogBase &log);
    bool writeCertificate(PemCertificate &cert, bool extendedAttrs, StringBuffer &out, LogBase &log);

    ExtPtrArray m_privateKeys; // UnshroudedKey2
    ExtPtrArray m_publicKeys;  // _svPublicKey
    ExtPtrArray m_certs;       // PemCertificate
    ExtPtrArraySb m_csrs;      // Base64 bodies as read
    ExtPtrArraySb m_crls;
};

} // namespace sarvik
