// AlgorithmIdentifier (RFC 5280 4.1.1.2, RFC 5652 10.1): an OID plus the parameters this system
// understands for digests, RSA key transport (PKCS#1 v1.5 and RSAES-OAEP, RFC 8017), RSASSA-PSS
// (RFC 4055), content encryption (AES-CBC and AES-256-GCM, RFC 3565 and RFC 5084; DES, triple DES,
// RC2 (RFC 2268), RC4) and password-based encryption (PKCS#12 PBE, RFC 7292; PBES2, RFC 8018). It is
// read from the ASN.1 XML form of a message, written as Asn1 nodes, and turned into a cipher object
// with its settings for decrypting content.
#pragma once

#include <cstdint>

#include "sdk/core/databuffer.h"
#include "sdk/core/objectbase.h"
#include "sdk/core/stringbuffer.h"

namespace sarvik {

class Asn1;
class ClsXml;
class LogBase;
class _svCrypt;
class _svSymSettings;

class AlgorithmIdentifier : public SarvikObject {
public:
    AlgorithmIdentifier();
    ~AlgorithmIdentifier() override;
    AlgorithmIdentifier(const AlgorithmIdentifier &) = delete;
    AlgorithmIdentifier &operator=(const AlgorithmIdentifier &) = delete;

    // A new object, or null when memory runs out.
    static AlgorithmIdentifier *createNewObject();

    // Reads the AlgorithmIdentifier `sequence` at the cursor (which stays there). Fails only for a
    // node that is not a sequence starting with an oid, and for an RC2 parameter version it does not
    // know; unknown OIDs load with their parameters unread.
    bool loadXml(ClsXml &xml, LogBase &log);
    void logAlgorithmIdentifier(LogBase &log);

    // Prepares the object for content encryption with the cipher id (2 AES, 7 DES, 8 RC2, 9 RC4) and
    // key bits, with a fresh IV. False (nothing changed) for another id or when no IV can be drawn.
    bool setSymmetricAlg(int cipherId, int keyBits, LogBase &log);
    // The cipher object for the content-encryption OID (the caller deletes it) with the mode, key
    // length and IV put into settings; null for an OID that is not one of them. The key itself is
    // the caller's to set. With record, the algorithm's name and key size are written to the log's
    // last-JSON-data object as a new "pkcs7.decrypt[i].alg" entry. For AES-256-GCM the
    // authentication tag is not known here: the caller hands it to the cipher as settings.authTag.
    _svCrypt *getByAlgorithmIdentifier(_svSymSettings &settings, bool record, LogBase &log);

    // SEQUENCE { OID, parameters } for key transport, content encryption and PBE (one reference,
    // the caller's); null for an OID it cannot write or when no IV can be drawn.
    Asn1 *generateEncryptAsn(LogBase &log);
    // SEQUENCE { OID [, NULL] } of a digest; an empty OID becomes SHA-1 first.
    Asn1 *generateDigestAsn(LogBase &log, bool withNull);
    // m_oid = the digest OID of the hash id (empty, and false, for an id without one).
    bool setHashAlgId(int hashId);

    StringBuffer m_oid;
    DataBuffer m_salt;
    int32_t m_iterations;
    DataBuffer m_nonce;
    uint32_t m_icvLen;
    StringBuffer m_pbes2EncOid;
    StringBuffer m_pbes2PrfOid;
    DataBuffer m_iv;
    uint32_t m_keyLengthInBits;
    uint32_t m_hashAlg;
    uint32_t m_mgfHashAlg;
    DataBuffer m_oaepLabel;
    bool m_hasNullParams;

private:
    bool loadRsaPaddingParams(ClsXml &xml, LogBase &log);
    bool loadRc2Params(ClsXml &xml, LogBase &log);
    bool loadCbcIv(ClsXml &xml, LogBase &log);
    bool loadPkcs12PbeParams(ClsXml &xml, LogBase &log);
    bool loadGcmParams(ClsXml &xml, LogBase &log);
    Asn1 *encryptParams(LogBase &log);
};

// SEQUENCE { RSASSA-PSS OID, SEQUENCE { [0] hash, [1] MGF1 with the hash, [2] salt length } } with
// all three fields written even when they hold the RFC 4055 defaults, and the hash
// AlgorithmIdentifiers without NULL (one reference, the caller's); null when memory runs out.
Asn1 *createPssAlgorithmIdentifier(const char *hashOid, int saltLength);
// SEQUENCE { OID [, NULL] }: an AlgorithmIdentifier whose parameters are absent or NULL (one
// reference, the caller's); an empty OBJECT IDENTIFIER for a text that is not an OID; null when
// memory runs out.
Asn1 *algorithmIdAsn(const char *oid, bool withNull);

// ---- signature algorithms of the signers this system makes ----
// The signatureAlgorithm OID of a key type (1 RSA PKCS#1 v1.5, 2 DSA, 3 ECDSA) under the hash id.
// Every ECDSA and DSA hash has its own OID, and a hash without one gives null rather than a label
// that names another hash; RSA uses rsaEncryption for hashes without a combined OID, which RFC
// 5754 allows.
const char *signatureAlgorithmOid(int keyType, int hashId);

} // namespace sarvik
