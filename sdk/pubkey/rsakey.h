// rsa_key: one RSA key, public or private (RFC 8017), and its forms: PKCS#1 RSAPublicKey and
// RSAPrivateKey, PKCS#8 PrivateKeyInfo (RFC 5208, with the key attributes) and SubjectPublicKeyInfo
// DER (RFC 5280), PEM (RFC 7468), the XML RSAKeyValue form and JWK (RFC 7517/7518). Every loader
// refuses a key that is not sane: an even modulus, one outside 512..16,384 bits, an even exponent
// or one below 3.
#pragma once

#include <cstdint>

#include "sdk/pubkey/keybase.h"
#include "sdk/pubkey/mpint.h"
#include "sdk/pubkey/rsaworkspace.h"

namespace sarvik {

class Asn1;
class ClsJsonObject;
class ClsXml;
class DataBuffer;
class LogBase;
class StringBuffer;

class rsa_key : public _svKeyBase {
public:
    static constexpr int kMinBits = 512;
    static constexpr int kMaxBits = 16384;

    rsa_key();
    ~rsa_key() override;
    static rsa_key *create();

    // Stored size 0, public, every integer 0, no attributes.
    void clear();
    [[nodiscard]] bool copyFrom(const rsa_key &other); // false when the attributes could not be copied
    bool isPrivate() const { return keyType == 1; }
    // The stored size when set (SSH host keys set it), else the bit length of n.
    int getBitLength() const;
    void setStoredBitLength(int bits) { storedBits = bits; }
    // The checks every loader makes (see the file comment); logs the reason.
    bool isSane(LogBase &log) const;

    // ---- DER, PEM and XML writers (rsakey.cpp). DER goes into a buffer wiped first and marked
    // for wiping. A zero integer makes a writer fail. ----
    bool toRsaPkcs1PrivateKeyDer(DataBuffer &out, LogBase &log) const;
    bool toRsaPkcs1PublicKeyDer(DataBuffer &out, LogBase &log) const;
    bool toRsaPkcs8PrivateKeyDer(DataBuffer &out, LogBase &log) const;
    bool toRsaPkcs8PublicKeyDer(DataBuffer &out, LogBase &log) const;
    // "RSA PRIVATE KEY" (PKCS#1) or "PRIVATE KEY" (PKCS#8), appended.
    bool toRsaPrivateKeyPem(bool pkcs1, StringBuffer &out, LogBase &log) const;
    // "RSA PUBLIC KEY" (PKCS#1) or "PUBLIC KEY" (SubjectPublicKeyInfo), appended.
    bool toRsaPublicKeyPem(bool pkcs1, StringBuffer &out, LogBase &log) const;
    // The RSAKeyValue text of a private key; n and d fixed to k bytes, the CRT values to k / 2.
    bool toRsaPrivateKeyXml(StringBuffer &out, LogBase &log) const;
    // Replaces out with the SSH "ssh-rsa" public-key blob (RFC 4253 section 6.6).
    bool toSshPublicKeyBlob(DataBuffer &out) const;

    // ---- loaders (rsakey_load.cpp) ----
    // Any of the DER forms; on failure the DER is logged in Base64 as "der".
    bool loadRsaDer(const DataBuffer &der, LogBase &log);
    // PKCS#1 when neither of the first two children is a SEQUENCE, else PKCS#8 / SubjectPublicKeyInfo.
    bool rsa_loadAnyAsn(Asn1 *node, LogBase &log);
    bool loadRsaPkcs1Asn(Asn1 *node, LogBase &log);
    // rsaEncryption, RSASSA-PSS (parameters not kept) and sha256WithRSAEncryption algorithm OIDs.
    bool loadRsaPkcs8Asn(Asn1 *node, LogBase &log);
    // An RSAKeyValue (any namespace): Modulus and Exponent, and the private values when all are there.
    bool loadAnyXml(ClsXml &xml, LogBase &log);
    // "n" and "e", and the private members when "d" and all of them are there.
    bool loadAnyJwk_rsa(ClsJsonObject &json, LogBase &log);

    // Sets the key type (0 public, 1 private) of values filled in directly and checks them; a public
    // key loses its private values, a key that fails is cleared.
    bool finishLoad(int type, LogBase &log);

    int storedBits; // 0 = not set
    int keyType;    // 0 public, 1 private (then d, p, q, dP, dQ and qInv are all present)
    mp_int e, n, d, p, q, dP, dQ, qInv;
    // The Montgomery contexts and blinding pair of the last operation, for the next one (Rsa2
    // checks that they still match the values above).
    mutable RsaWorkspaceCache workspaces;
};

} // namespace sarvik
