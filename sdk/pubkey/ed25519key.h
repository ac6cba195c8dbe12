// _svEd25519: an Ed25519 key (RFC 8032): the 32-byte public key and, for a private key, the 32-byte
// seed; and its forms: SubjectPublicKeyInfo and PKCS#8 versions 0 and 1 (RFC 8410, RFC 5958), the
// Ed25519KeyValue XML element, JWK "OKP" (RFC 8037) and the SSH MD5 fingerprint (RFC 4716 section 4).
// A public key stored beside a seed must be the seed's.
#pragma once

#include "sdk/core/databuffer.h"
#include "sdk/pubkey/keybase.h"

namespace sarvik {

class Asn1;
class ClsJsonObject;
class ClsXml;
class LogBase;
class StringBuffer;

class _svEd25519 : public _svKeyBase {
public:
    _svEd25519();
    ~_svEd25519() override;

    bool isPrivate() const { return !privateKey.isEmpty(); }
    void clearKey();
    // False, with the key cleared, when memory runs out.
    [[nodiscard]] bool copyFrom(const _svEd25519 &other);

    // Base64 of the public key, or of the seed followed by the public key.
    bool ed25519_loadAnyXml(ClsXml &xml, LogBase &log);
    // "crv" "Ed25519" (any case), "x" and, for a private key, "d", each 32 bytes.
    bool loadAnyJwk_ed25519(ClsJsonObject &json, LogBase &log);
    // SubjectPublicKeyInfo or PKCS#8 (the seed under 1.3.101.112, or 1.3.101.110 as older files hold
    // it); comment receives a version 1 file's comment attribute. A failure logs "returnPoint".
    bool loadEd25519Asn(Asn1 *root, StringBuffer &comment, LogBase &log);

    bool toXml(StringBuffer &out, LogBase &log) const;
    bool toPublicKeyDer(DataBuffer &out, LogBase &log) const;
    // PKCS#8 version 0 (the seed alone).
    bool toEd25519PrivateKeyDer(DataBuffer &out, LogBase &log) const;
    // Version 1 with the comment attribute ("ed25519 key" when none is given) and the public key when
    // withPublicKey is set; version 0 otherwise.
    bool toEd25519Pkcs8PrivateKeyDer(bool withPublicKey, const char *comment, DataBuffer &out, LogBase &log) const;
    // "ssh-ed25519  " and the MD5 of the SSH public-key blob as lower-case hex pairs joined by ':'.
    bool getSshFingerprint(StringBuffer &out) const;
    // Replaces out with the SSH "ssh-ed25519" public-key blob (RFC 8709 section 4).
    bool toSshPublicKeyBlob(DataBuffer &out) const;

    // A private key from its 32-byte seed. A stored public key given beside it must be the seed's;
    // otherwise the key is cleared and the failure logged.
    bool loadSeed(const uint8_t *seed, const uint8_t *storedPublic, LogBase &log);

    DataBuffer publicKey;
    DataBuffer privateKey; // the seed; wiped whenever it is emptied or replaced

private:
    // Sets the seed and its public key; false unless the seed is 32 bytes.
    bool setSeed(const uint8_t *seed, uint32_t n);
};

} // namespace sarvik
