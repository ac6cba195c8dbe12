// _svEccKey: one elliptic-curve key, public or private, on a curve of the named-curve table, with
// ECDH (SEC 1 section 3.3.1) and ECDSA (FIPS 186-4, SEC 1 section 4.1) and every external form of the
// key: SEC 1 ECPrivateKey (RFC 5915), PKCS#8 (RFC 5208, 5958), SubjectPublicKeyInfo with a named curve
// (RFC 5480) or explicit parameters, PEM, the ECCKeyValue XML form, the ECKeyValue of XML Signature
// 1.1, JWK (RFC 7518 section 6.2), bare points and scalars, the SSH ecdsa-sha2 blob (RFC 5656) and
// the private parts of PuTTY and OpenSSH key files.
//
// Every public point that enters is checked against its curve; private scalars lie in [1, n - 1];
// ECDSA nonces are deterministic (RFC 6979), so signing never depends on the random generator.
#pragma once

#include <cstdint>

#include "sdk/pubkey/ecccurve.h"
#include "sdk/pubkey/keybase.h"
#include "sdk/pubkey/mpint.h"

namespace sarvik {

class Asn1;
class ClsJsonObject;
class ClsXml;
class DataBuffer;
class LogBase;
class StringBuffer;
class _svPrng;

// Nonces tried (r = 0, s = 0, a leading byte of 80 or more) before a signature is given up.
static const int kEccSignRetries = 100;

class _svEccKey : public _svKeyBase {
public:
    _svEccKey();
    ~_svEccKey() override;
    static _svEccKey *createNewObject();

    // A public key with no curve, the point 0 and k = 0; the key attributes are cleared too.
    void clearKey();
    // False, with the key cleared, when memory runs out.
    [[nodiscard]] bool copyKey(const _svEccKey &other);
    bool isPrivate() const { return keyType == 1; }
    // Eight times the coordinate size (528 for secp521r1); 0 without a curve.
    int getBitLength() const { return 8 * curve.size; }
    // Appends 04 || x || y with coordinates of the curve's size.
    bool exportPublicPoint(DataBuffer &out, LogBase &log) const;
    // A public key from a curve name or OID and an X9.63 point, which must lie on the curve.
    bool loadSshPubKey(const char *curveName, const DataBuffer &point, LogBase &log);

    // ---- key pairs and ECDH (ecckey.cpp) ----
    // A private scalar drawn uniformly from [1, n - 1] (rejection sampling), and its public point.
    bool generateNewKey_ecc(const char *curveName, _svPrng &prng, LogBase &log);
    // Q = k G; false unless k lies in [1, n - 1].
    bool genPubKey(LogBase &log);
    // The x coordinate of k Q_peer as exactly the curve's size in bytes (cleared first). The peer's
    // point must lie on the same curve; a result at infinity fails.
    bool sharedSecret(const _svEccKey &peer, DataBuffer &out, LogBase &log) const;

    // ---- ECDSA (ecckey_sign.cpp) ----
    // The hash is cut to the leftmost bit length of n. Output: DER SEQUENCE { r, s } with bAsn, else
    // r || s each padded to the curve's size. r and s each begin below 80 (their DER INTEGERs never
    // need a leading zero), except on secp256k1, whose signatures are in low-S form instead. The prng
    // argument is kept for callers; nonces come from RFC 6979 with the hash chosen by the length of
    // the digest passed.
    bool eccSignHash(const uint8_t *hash, uint32_t hashLen, _svPrng &prng, bool bAsn, DataBuffer &out,
                     LogBase &log) const;
    bool eccSignHashK(const uint8_t *hash, uint32_t hashLen, _svPrng &prng, bool bAsn, DataBuffer &out,
                      LogBase &log) const;
    // Appends r and s as SSH mpints (RFC 5656 section 3.1.2); no leading-byte rule.
    bool eccSignHash_forSsh(const uint8_t *hash, uint32_t hashLen, _svPrng &prng, DataBuffer &out, LogBase &log) const;
    // True when the check could be made; verified tells the outcome. The signature is split as
    // unpackDsaSig splits it.
    bool eccVerifyHash(const uint8_t *sig, uint32_t sigLen, bool split, uint32_t rLen, const uint8_t *hash,
                       uint32_t hashLen, bool &verified, LogBase &log) const;
    bool eccVerifyHashK(const uint8_t *sig, uint32_t sigLen, bool split, uint32_t rLen, const uint8_t *hash,
                        uint32_t hashLen, bool &verified, LogBase &log) const;

    // ---- writers (ecckey_write.cpp); DER outputs are wiped first and marked for wiping ----
    bool toEccPkcs1PrivateKeyDer(DataBuffer &out, LogBase &log) const; // SEC 1, no public key
    bool toEccPkcs8PrivateKeyDer(DataBuffer &out, LogBase &log) const;
    bool toPublicKeyDer_shortFmt(DataBuffer &out, LogBase &log) const;
    // The named-curve SubjectPublicKeyInfo; with explicitParams, the SEC 1 ECParameters of
    // P-256, P-384, P-521 or secp256k1 instead (other curves stay named).
    bool toPublicKeyDer(bool explicitParams, DataBuffer &out, LogBase &log) const;
    // "EC PRIVATE KEY" around SEC 1 with the flag, "PRIVATE KEY" around PKCS#8 without; appended.
    bool toEccPrivateKeyPem(bool sec1, StringBuffer &out, LogBase &log) const;
    // "PUBLIC KEY", named curve unless explicit parameters are asked for; appended.
    bool toEccPublicKeyPem(bool explicitParams, StringBuffer &out, LogBase &log) const;
    // <ECCKeyValue curve="name">Base64 of the SEC 1 DER</ECCKeyValue>
    bool toEccPrivateKeyXml(StringBuffer &out, LogBase &log) const;
    // The SSH public-key blob; false for a curve SSH has no name for.
    bool toSshPublicKeyBlob(DataBuffer &out) const;
    // "ecdsa-sha2-<ssh name> <bits> <md5 of the blob as lower-case hex with colons>".
    bool sshEcdsaFingerprint(StringBuffer &out) const;

    // ---- readers (ecckey_load.cpp); each starts from a cleared key ----
    bool loadEccDer(const DataBuffer &der, LogBase &log);
    // SubjectPublicKeyInfo, SEC 1 or PKCS#8, by the shape of the top SEQUENCE.
    bool loadAnyEccAsn(Asn1 *node, LogBase &log);
    // The algorithm OID and, for a named curve, the curve OID; explicit parameters load the curve.
    bool parseAldId(Asn1 *algorithmId, StringBuffer &algOid, StringBuffer &curveOid, LogBase &log);
    bool loadEccPublicAsn(Asn1 *bitString, const char *curveOid, LogBase &log);
    // SEC 1 ECPrivateKey; the curve OID of a PKCS#8 wrapper is used when the key names none.
    bool loadEccPrivateDer(Asn1 *seq, const char *curveOid, LogBase &log);
    // 65, 97 or 133 bytes of 04 || x || y select P-256, P-384, P-521.
    bool _loadEccPublicRaw(const DataBuffer &point, LogBase &log);
    // 32 bytes (secp256k1 with the flag, else P-256), 48 (P-384) or 66 (P-521).
    bool loadEccPrivateRaw(const DataBuffer &scalar, bool secp256k1, LogBase &log);
    // "crv", "x", "y" and, for a private key, "d".
    bool loadAnyJwk_ecc(ClsJsonObject &json, LogBase &log);
    // ECCKeyValue (Base64 of a DER key) or the ECKeyValue of XML Signature 1.1.
    bool loadAnyXml(ClsXml &xml, LogBase &log);
    // The curve name and point of a PuTTY or OpenSSH public blob and the private part: one SSH mpint
    // (PuTTY), or the whole OpenSSH entry (key type, curve, point, scalar) when opensshEntry is set.
    // An empty private part gives a public key.
    bool loadPrivateFromPuttySsh(const char *curveName, const DataBuffer &point, const DataBuffer &privateBlob,
                                 bool opensshEntry, LogBase &log);

    int keyType; // 0 public, 1 private
    _svEccCurve curve;
    _svEccPoint point; // Q, affine
    mp_int k;          // 0 in a public key

    // ---- shared by the ECC sources ----
    // R = s G for a secret s in [1, n - 1], affine.
    bool mulBaseSecret(const mp_int &s, _svEccPoint &R, LogBase &log) const;
    // R = s P for a secret s in [1, n - 1] and a validated public point P, affine; fails at infinity.
    bool mulPointSecret(const mp_int &s, const _svEccPoint &P, _svEccPoint &R, LogBase &log) const;
    // Loads a point for the key's curve and checks it.
    bool loadValidPoint(const uint8_t *bytes, uint32_t n, LogBase &log);
    // A private scalar in [1, n - 1] for the loaded curve.
    bool scalarInRange(const mp_int &s) const;
};

// Splits a signature into r and s. With split set and rLen given it is r || s of exactly 2 rLen bytes.
// Otherwise strict DER (any length form the data needs; another encoding of the same values or bytes
// after it is refused), else r || s by its size: 48, 64, 96, 128 or 132 bytes in two halves.
bool unpackDsaSig(const uint8_t *sig, uint32_t sigLen, bool split, uint32_t rLen, mp_int &r, mp_int &s, LogBase &log);
// r || s (sized as unpackDsaSig splits it) to DER SEQUENCE { INTEGER r, INTEGER s }.
bool eccWrapSigAsn_forTls(const uint8_t *raw, uint32_t rawLen, DataBuffer &out, LogBase &log);

} // namespace sarvik
