/*
 * Performs private-key operations with a key held in this process's memory. An operation takes the
 * owner's lock, checks that the container holds a usable private key, and hands the work to the
 * routine for the algorithm found there; RSA requests are also split by padding and hash. Objects
 * come from the factory functions, which settle who deletes the key and return one reference to
 * the caller. The last function stands apart from the class and turns fixed-width r || s
 * signatures into the DER or SSH form.
 */
#include "sdk/pubkey/privatekeyops.h"

#include <new>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/crypto/random/prng.h"
#include "sdk/pubkey/dsasig.h"
#include "sdk/pubkey/ecckey.h"
#include "sdk/pubkey/ed25519.h"
#include "sdk/pubkey/ed25519key.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/pubkey/rsa2.h"
#include "sdk/pubkey/rsakey.h"
#include "sdk/pubkey/rsapadding.h"
#include "sdk/pubkey/sshdata.h"

namespace sarvik {

namespace {

bool signRsa(const rsa_key &rsa, KeySignRequest &req, const uint8_t *digest, uint32_t length, DataBuffer &sig,
             LogBase &log) {
    // For these two ids the bytes go under PKCS#1 v1.5 unchanged, since the caller has already
    // made whatever structure is to be signed.
    const bool asGiven = req.hashId == kHashNone || req.hashId == kHashSslShaMd5;
    // Set before signing, so it names the scheme attempted even if the signing then fails. There
    // is no fallback here: a PSS request is either signed as PSS or refused, which is why
    // exactScheme need not be consulted.
    req.pssUsed = req.pss && !asGiven;
    if (req.pss && asGiven) return fail("A PSS signature needs the digest's hash.", log);
    if (asGiven) return Rsa2::signSslSig(digest, length, rsa, sig, log);
    return Rsa2::padAndSignHash(digest, length, req.pss ? kRsaPss : kRsaPkcs1v15, req.hashId, req.pssSaltLength, rsa, 1,
                                true, sig, log);
}

bool signEcdsa(const _svEccKey &ecc, const KeySignRequest &req, const uint8_t *digest, uint32_t length, DataBuffer &sig,
               LogBase &log) {
    // The nonce is RFC 6979's; the generator argument is not used for it.
    _svPrngR250 prng;
    if (req.form == SigForm::Ssh) return ecc.eccSignHash_forSsh(digest, length, prng, sig, log);
    return ecc.eccSignHash(digest, length, prng, true, sig, log);
}

// Builds the signer's 64-byte secret as the 32-byte private key followed by the 32-byte public
// key, hence both size checks. A container with only the public half stops at the first check.
bool signEd25519(const _svEd25519 &ed, const uint8_t *message, uint32_t length, DataBuffer &sig, LogBase &log) {
    if (ed.privateKey.getSize() != 32 || ed.publicKey.getSize() != 32) return fail("Not an Ed25519 private key.", log);
    DataBuffer secret, signedMsg;
    // Set before any key bytes are appended, so the copy of the private key is covered from the
    // start.
    secret.setSecure(true);
    uint64_t signedLen = 0;
    // The signer writes the signature followed by the message.
    if (!secret.appendDb(ed.privateKey) || !secret.appendDb(ed.publicKey) ||
        !signedMsg.ensureCapacity(static_cast<size_t>(length) + 64))
        return false;
    // Only the first 64 bytes are the signature. For a 100-byte message the buffer needs 164
    // bytes, and the 100 after the signature are dropped.
    return ed25519Sign(signedMsg.getData(), &signedLen, message, length, secret.getData()) &&
           sig.append(signedMsg.getData(), 64);
}

} // namespace

MemoryPrivateKey::MemoryPrivateKey(_svPublicKey *key, RefCountedObject *owner, bool ownsKey)
    : m_key(key), m_owner(owner), m_ownsKey(ownsKey) {
    if (m_owner) m_owner->incRefCount();
}

// The owner is released last because that may destroy it, and a borrowed key may live inside it;
// nothing touches m_key afterwards.
MemoryPrivateKey::~MemoryPrivateKey() {
    if (m_ownsKey) SarvikObject::deleteObject(m_key);
    if (m_owner) m_owner->decRefCount();
}

// The key is borrowed, so it must outlive this object. Passing the object that contains it as
// owner ensures that; with a null owner the caller must.
MemoryPrivateKey *MemoryPrivateKey::createOver(_svPublicKey &key, RefCountedObject *owner) {
    MemoryPrivateKey *made = new (std::nothrow) MemoryPrivateKey(&key, owner, false);
    if (made) made->incRefCount();
    return made;
}

MemoryPrivateKey *MemoryPrivateKey::createFromDer(const DataBuffer &der, LogBase &log) {
    _svPublicKey *key = _svPublicKey::createNewObject();
    if (!key) return nullptr;
    // DER that parses but holds only a public key is refused too, and the container made for it is
    // deleted.
    if (!key->loadAnyDer(der, log) || !key->isPrivateKey()) {
        SarvikObject::deleteObject(key);
        return nullptr;
    }
    return createTaking(key);
}

// Ownership passes at the call, not on success: after a null return the key is already gone, so
// the caller must not delete or use it.
MemoryPrivateKey *MemoryPrivateKey::createTaking(_svPublicKey *key) {
    MemoryPrivateKey *made = new (std::nothrow) MemoryPrivateKey(key, nullptr, true);
    if (!made) {
        SarvikObject::deleteObject(key);
        return nullptr;
    }
    made->incRefCount();
    return made;
}

int MemoryPrivateKey::keyType() const {
    return m_key->getKeyTypeCode();
}

int MemoryPrivateKey::keyBits() const {
    return m_key->getBitLength();
}

// The key type is found by asking the container for each kind in turn. The digest must not point
// into sig, which is emptied before the digest is read.
bool MemoryPrivateKey::signDigest(KeySignRequest &req, const uint8_t *digest, uint32_t length, DataBuffer &sig,
                                  LogBase &log) {
    CritSecExitor lock(m_owner);
    sig.clear();
    // Reset here because only the RSA path sets it; a reused request would otherwise carry the
    // answer of an earlier signature into an ECDSA or DSA one.
    req.pssUsed = false;
    if (!digest || length == 0) return fail("Nothing to sign.", log);
    if (!m_key->isPrivateKey()) return fail("Not a private key.", log);
    if (const rsa_key *rsa = m_key->getRsaKey()) return signRsa(*rsa, req, digest, length, sig, log);
    if (const _svEccKey *ecc = m_key->getEccKey()) return signEcdsa(*ecc, req, digest, length, sig, log);
    if (dsa_key *dsa = m_key->getDsaKey())
        return req.form == SigForm::Ssh ? dsaSignHashSsh(digest, length, *dsa, sig, log)
                                        : dsaSignHashAsn(digest, length, *dsa, sig, log);
    if (const _svEd25519 *ed = m_key->getEd25519Key()) return signEd25519(*ed, digest, length, sig, log);
    return fail("Not a supported private key type.", log);
}

// Unlike signDigest, this does not empty out first, because the message is appended to what the
// caller already has there.
bool MemoryPrivateKey::decrypt(const KeyDecryptRequest &req, const uint8_t *in, uint32_t length, DataBuffer &out,
                               LogBase &log) {
    CritSecExitor lock(m_owner);
    const rsa_key *rsa = m_key->getRsaKey();
    if (!rsa || !m_key->isPrivateKey()) return fail("Only an RSA private key decrypts.", log);
    return Rsa2::decryptAndUnpad(in, length, req.label, req.labelLen, req.oaepHashId, req.mgfHashId,
                                 req.oaep ? kRsaOaep : kRsaPkcs1v15, false, *rsa, 1, out, log);
}

bool MemoryPrivateKey::rsaPrivateBlock(const uint8_t *in, uint32_t length, DataBuffer &block, LogBase &log) {
    CritSecExitor lock(m_owner);
    // Emptied before the key check, so a key that is not RSA or not private leaves an empty block
    // rather than an old one.
    block.clear();
    const rsa_key *rsa = m_key->getRsaKey();
    if (!rsa || !m_key->isPrivateKey()) return fail("Only an RSA private key decrypts.", log);
    return Rsa2::privateBlock(in, length, *rsa, block, log);
}

// keyType matters only for the SSH form, where DSA and ECDSA differ; DER is the same for both. The
// raw bytes must not lie in out, which is emptied first.
bool rawSigToForm(int keyType, const uint8_t *raw, uint32_t rawLen, SigForm form, DataBuffer &out, LogBase &log) {
    out.clear();
    if (!raw || rawLen == 0 || rawLen % 2 != 0) return fail("An r || s signature has two halves of one size.", log);
    // A 64-byte P-256 signature gives half = 32: r is bytes 0 to 31 and s is bytes 32 to 63.
    const uint32_t half = rawLen / 2;
    if (form == SigForm::Ssh && keyType == kKeyDsa) {
        // ssh-dss holds the two 160-bit values as they are.
        if (rawLen != 40) return fail("An ssh-dss signature is 40 bytes.", log);
        return out.append(raw, rawLen);
    }
    if (form == SigForm::Ssh) return sshWriteMpintBytes(raw, half, out) && sshWriteMpintBytes(raw + half, half, out);
    // DER INTEGERs have no fixed width, so the halves are read as numbers first and their leading
    // zero bytes do not reach the encoding.
    mp_int r, s;
    return mp_int::loadBigEndian(&r, raw, half) && mp_int::loadBigEndian(&s, raw + half, half) &&
           encodeDerSignature(r, s, out, log);
}

} // namespace sarvik
