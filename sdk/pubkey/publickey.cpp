/*
 * Holds one asymmetric key of four possible kinds, as four pointers of which at most one is set.
 * Questions about the key go to whichever pointer is set, and an empty container gives a neutral
 * answer or a failure. Replacing the key starts by clearing the old one, so two kinds never stand
 * side by side. The TLS 1.3 signature check uses the held RSA or EC key, and for PKCS#1 v1.5 it
 * also relies on the DigestInfo parser further down.
 */
#include "sdk/pubkey/publickey.h"

#include <new>

#include "sdk/codecs/base64.h"
#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/dsakey.h"
#include "sdk/pubkey/dsasig.h"
#include "sdk/pubkey/ecckey.h"
#include "sdk/pubkey/ed25519key.h"
#include "sdk/pubkey/keyder.h"
#include "sdk/pubkey/rsa2.h"
#include "sdk/pubkey/rsakey.h"
#include "sdk/pubkey/rsapadding.h"

namespace sarvik {

_svPublicKey::_svPublicKey() : m_rsa(nullptr), m_dsa(nullptr), m_ecc(nullptr), m_ed25519(nullptr) {}

_svPublicKey::~_svPublicKey() {
    clearKey();
}

_svPublicKey *_svPublicKey::createNewObject() {
    return new (std::nothrow) _svPublicKey();
}

// The held key decides whether it has its private part; an empty container answers false through
// the null test in the last line.
bool _svPublicKey::isPrivateKey() const {
    if (m_rsa) return m_rsa->isPrivate();
    if (m_dsa) return m_dsa->isPrivate();
    if (m_ecc) return m_ecc->isPrivate();
    return m_ed25519 && m_ed25519->isPrivate();
}

int _svPublicKey::getKeyTypeCode() const {
    if (m_rsa) return kKeyRsa;
    if (m_dsa) return kKeyDsa;
    if (m_ecc) return kKeyEcc;
    return m_ed25519 ? kKeyEd25519 : kKeyNone;
}

const char *_svPublicKey::getKeyTypeName() const {
    switch (getKeyTypeCode()) {
    case kKeyRsa:
        return "RSA";
    case kKeyDsa:
        return "DSA";
    case kKeyEcc:
        return "ECDSA";
    case kKeyEd25519:
        return "EDDSA";
    default:
        return "NONE";
    }
}

void _svPublicKey::logKeyType(LogBase &log) const {
    // The log writes "None" for an empty container, while getKeyTypeName returns "NONE", so the
    // two texts are not interchangeable.
    log.logDataStr("keyType", isEmpty() ? "None" : getKeyTypeName());
}

int _svPublicKey::getBitLength() const {
    if (m_rsa) return m_rsa->getBitLength();
    if (m_dsa) return m_dsa->getBitLength();
    if (m_ecc) return m_ecc->getBitLength();
    return m_ed25519 ? 256 : 0;
}

// Deleting a null pointer does nothing, so all four can be deleted without asking which is set.
// Setting them to null afterwards keeps a later call, such as the destructor's, from deleting the
// same key twice.
void _svPublicKey::clearKey() {
    delete m_rsa;
    delete m_dsa;
    delete m_ecc;
    delete m_ed25519;
    m_rsa = nullptr;
    m_dsa = nullptr;
    m_ecc = nullptr;
    m_ed25519 = nullptr;
    m_comment.secureClear();
}

// The old key is dropped before the code is looked at, so an unknown code such as 4 returns false
// and leaves the container empty.
bool _svPublicKey::createEmptyKey(int typeCode) {
    clearKey();
    switch (typeCode) {
    case kKeyRsa:
        m_rsa = rsa_key::create();
        return m_rsa != nullptr;
    case kKeyDsa:
        m_dsa = dsa_key::create();
        return m_dsa != nullptr;
    case kKeyEcc:
        m_ecc = _svEccKey::createNewObject();
        return m_ecc != nullptr;
    case kKeyEd25519:
        m_ed25519 = new (std::nothrow) _svEd25519();
        return m_ed25519 != nullptr;
    default:
        return false;
    }
}

bool _svPublicKey::copyFrom(const _svPublicKey &source, LogBase &log) {
    // Without this test, copying a container onto itself would delete the key in clearKey before
    // it could be read.
    if (&source == this) return true;
    clearKey();
    // An empty source has type kKeyNone, which createEmptyKey refuses, so ok is false and the
    // copying below is skipped.
    bool ok = createEmptyKey(source.getKeyTypeCode());
    if (source.isEmpty()) log.logError("Not a recognized key type...");
    if (ok) {
        // createEmptyKey has set exactly the pointer that matches the source's type, so the
        // source's pointer of the same kind is not null when dereferenced.
        if (m_rsa) ok = m_rsa->copyFrom(*source.m_rsa);
        if (m_dsa) ok = m_dsa->copyFrom(*source.m_dsa);
        if (m_ecc) ok = m_ecc->copyKey(*source.m_ecc);
        if (m_ed25519) ok = m_ed25519->copyFrom(*source.m_ed25519);
        ok = ok && m_comment.appendSb(source.m_comment);
        // A copy cut short by memory leaves no half key behind.
        if (!ok) clearKey();
    }
    // The attribute copy stands left of && so that it runs even when ok is already false; swapping
    // the operands would skip it.
    return m_bagAttributes.copyFrom(source.m_bagAttributes) && ok;
}

// A container of another kind returns false and leaves out untouched.
bool _svPublicKey::copyRsaKeyTo(rsa_key &out) const {
    return m_rsa && out.copyFrom(*m_rsa);
}

bool _svPublicKey::copyDsaKeyTo(dsa_key &out) const {
    return m_dsa && out.copyFrom(*m_dsa);
}

bool _svPublicKey::getSshFingerprint(StringBuffer &out, LogBase &log) const {
    out.clear();
    if (m_rsa) return Rsa2::sshRsaFingerprint(*m_rsa, out, log);
    if (m_dsa) return sshDssFingerprint(*m_dsa, out);
    if (m_ecc) return m_ecc->sshEcdsaFingerprint(out);
    return m_ed25519 && m_ed25519->getSshFingerprint(out);
}

// Made from public values only, so a private key and the certificate's public key give the same
// text and can be compared as strings.
bool _svPublicKey::getKeyMatchText(StringBuffer &out, LogBase &) const {
    out.clear();
    if (m_rsa) return mp_int::appendBase64(&m_rsa->n, out);
    if (m_dsa) return sshDssFingerprint(*m_dsa, out);
    // Base64 has no comma, so the separator keeps x and y apart without ambiguity.
    if (m_ecc)
        return mp_int::appendBase64(&m_ecc->point.x, out) && out.appendChar(',') &&
               mp_int::appendBase64(&m_ecc->point.y, out);
    if (m_ed25519) return encodeBase64(m_ed25519->publicKey.getData(), m_ed25519->publicKey.getSize(), out);
    return false;
}

bool _svPublicKey::setKeyAttributesFromPem(const char *text, LogBase &log) {
    // The conditional needs one common type, hence the casts to the shared base. In an empty
    // container the last branch casts a null pointer, which stays null and makes the function
    // return true with nothing to do.
    _svKeyBase *key = m_rsa   ? static_cast<_svKeyBase *>(m_rsa)
                      : m_dsa ? static_cast<_svKeyBase *>(m_dsa)
                      : m_ecc ? static_cast<_svKeyBase *>(m_ecc)
                              : static_cast<_svKeyBase *>(m_ed25519);
    return !key || key->setKeyAttributes(text, log);
}

bool _svPublicKey::writeKeyAttributesPem(StringBuffer &out, LogBase &log) const {
    const _svKeyBase *key = m_rsa   ? static_cast<const _svKeyBase *>(m_rsa)
                            : m_dsa ? static_cast<const _svKeyBase *>(m_dsa)
                            : m_ecc ? static_cast<const _svKeyBase *>(m_ecc)
                                    : static_cast<const _svKeyBase *>(m_ed25519);
    return !key || key->writeKeyAttributesText(out, log);
}

// Hashes data with the given hash, then checks the signature against that digest. Callers need
// both results: for PKCS#1 v1.5 a mismatch returns true with verified false, so the return value
// alone does not mean the signature is good.
bool _svPublicKey::verifyTls13Signature(int padding, int hashId, const DataBuffer &data, const DataBuffer &signature,
                                        bool &verified, LogBase &log) const {
    LogContextExitor ctx(log, "verifyTls13Signature");
    verified = false;
    if (!m_rsa && !m_ecc) {
        log.logError("Need to support non-RSA/EC keys...");
        return false;
    }
    DataBuffer digest;
    if (!hashBytesToDb(data.getData(), data.getSize(), hashId, digest)) return false;
    if (m_ecc)
        return m_ecc->eccVerifyHash(signature.getData(), signature.getSize(), false, 0, digest.getData(),
                                    digest.getSize(), verified, log);
    DataBuffer block;
    // Any padding other than PKCS#1 v1.5 is checked inside unsignSslSig against the digest. The
    // return value here is the outcome itself, so false covers a mismatch as well as an operation
    // that failed.
    if (padding != kRsaPkcs1v15) {
        verified = Rsa2::unsignSslSig(signature.getData(), signature.getSize(), digest.getData(), digest.getSize(),
                                      *m_rsa, padding, hashId, block, log);
        return verified;
    }
    // No digest is passed, because the recovered block is to be compared here; the call only has
    // to leave the DigestInfo in block.
    if (!Rsa2::unsignSslSig(signature.getData(), signature.getSize(), nullptr, 0, *m_rsa, kRsaPkcs1v15, hashId, block,
                            log)) {
        log.logError("Failed to unsign TLS 1.3 signature.");
        return false;
    }
    DataBuffer signedDigest;
    // This requires the block to be well-formed DER. signedDigest is not compared; the verdict
    // comes from the loop below.
    if (!unpackCertVerifyAsn(block, signedDigest, log)) {
        log.logError("Failed to unpack cert verify ASN.1.");
        return false;
    }
    // The whole DigestInfo must be the one this hash makes, not only its digest octets.
    for (bool withNull : {true, false}) {
        // The hash's AlgorithmIdentifier may carry a NULL parameter or leave it out, so both
        // encodings are built and either may match. For SHA-256 they are 51 and 49 bytes long.
        DataBuffer expected;
        if (buildDigestInfo(hashId, digest.getData(), digest.getSize(), withNull, expected, log) &&
            expected.equals(block))
            verified = true;
    }
    return true;
}

bool unpackCertVerifyAsn(const DataBuffer &der, DataBuffer &digestOut, LogBase &log) {
    LogContextExitor ctx(log, "unpackCertVerifyAsn");
    digestOut.clear();
    uint32_t consumed = 0;
    RcRef<Asn1> root(DecodeToAsn(der.getData(), der.getSize(), &consumed, log));
    if (!root) {
        log.logError("Failed to decode digest ASN.1.");
        return false;
    }
    // The decoder stops after the first element, so a 51-byte DigestInfo in a 52-byte buffer gives
    // consumed = 51 and is refused.
    if (consumed < der.getSize()) {
        log.logError("ASN.1 has additional data.");
        return false;
    }
    // The first child, the algorithm, is not examined here; a caller that cares which hash was
    // named must check it, as verifyTls13Signature does by comparing the whole block.
    Asn1 *digest = root->numSubItems() == 2 ? root->getSubItem(1) : nullptr;
    return digest && digest->getContentDb(digestOut) && !digestOut.isEmpty();
}

// Returns null when memory runs out; the new element holds an empty key container for the caller
// to fill.
UnshroudedKey2 *UnshroudedKey2::createNewObject() {
    return new (std::nothrow) UnshroudedKey2();
}

} // namespace sarvik
