// dsa_key: one DSA key (FIPS 186-4) with its domain parameters, and its forms: the OpenSSL
// six-INTEGER "DSA PRIVATE KEY" DER, PKCS#8 PrivateKeyInfo (RFC 5208; x as a DER INTEGER inside the
// OCTET STRING, RFC 5958) and SubjectPublicKeyInfo DER (RFC 3279), PEM, the XML DSAKeyValue form and
// JWK. Loaders refuse parameters that are not sane: p or q not above 1, g outside (1, p), q not
// dividing p - 1, y outside (1, p), a private x outside (0, q).
#pragma once

#include "sdk/pubkey/keybase.h"
#include "sdk/pubkey/mpint.h"

namespace sarvik {

class Asn1;
class ClsJsonObject;
class ClsXml;
class DataBuffer;
class LogBase;
class StringBuffer;

class dsa_key : public _svKeyBase {
public:
    dsa_key();
    ~dsa_key() override;
    static dsa_key *create();

    // Public, group order size 20, every integer 0, no attributes.
    void clear();
    [[nodiscard]] bool copyFrom(const dsa_key &other); // false when the attributes could not be copied
    bool isPrivate() const { return keyType == 1; }
    int getBitLength() const { return mp_int::bitCount(&p); }
    bool isSane(LogBase &log) const;

    // ---- writers (DER into a buffer wiped first and marked for wiping; a zero integer fails) ----
    bool toDsaPkcs1PrivateKeyDer(DataBuffer &out, LogBase &log) const; // SEQUENCE { 0, p, q, g, y, x }
    bool toDsaPkcs8PrivateKeyDer(DataBuffer &out, LogBase &log) const;
    bool toDsaPkcs8PublicKeyDer(DataBuffer &out, LogBase &log) const;
    // "DSA PRIVATE KEY" (six INTEGERs) or "PRIVATE KEY" (PKCS#8), appended.
    bool toDsaPrivateKeyPem(bool pkcs1, StringBuffer &out, LogBase &log) const;
    bool toDsaPublicKeyPem(StringBuffer &out, LogBase &log) const; // "PUBLIC KEY"
    // <DSAKeyValue> with P, Q, G, Y and X, or <DSAPublicKey> with P, Q, G and Y; Base64 of each
    // INTEGER's content bytes.
    bool toDsaKeyXml(bool privateKey, StringBuffer &out, LogBase &log) const;
    // Replaces out with the SSH "ssh-dss" public-key blob (RFC 4253 section 6.6).
    bool toSshPublicKeyBlob(DataBuffer &out) const;

    // ---- loaders ----
    // The six-INTEGER form or PKCS#8 / SubjectPublicKeyInfo, by shape.
    bool loadDsaDer(const DataBuffer &der, LogBase &log);
    bool loadDsaPkcs1Asn(Asn1 *node, LogBase &log);
    // x is read as the DER INTEGER inside the OCTET STRING, or as raw bytes when the content is not
    // one INTEGER (the form earlier versions wrote); y is computed from it.
    bool loadDsaPkcs8Asn(Asn1 *node, LogBase &log);
    bool loadAnyXml(ClsXml &xml, LogBase &log);
    // "p", "q", "g", "y", optional "x"; "qord" sets the group order size.
    bool loadAnyJwk_dsa(ClsJsonObject &json, LogBase &log);

    // Sets the key type (0 public, 1 private) of values filled in directly and checks them; a public
    // key loses x, a key that fails is cleared.
    bool finishLoad(int type, LogBase &log);

    int keyType;        // 0 public, 1 private; a new key starts at 1
    int groupOrderSize; // bytes of q as SSH pads signatures; 20 unless a JWK says otherwise
    mp_int p, q, g, y, x;
};

} // namespace sarvik
