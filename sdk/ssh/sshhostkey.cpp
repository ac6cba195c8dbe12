/*
 * Checks that the server signed the exchange hash with the host key it presented, and derives the
 * key's fingerprints. sshVerifyHostKey reads the names in both blobs, compares them with the
 * negotiated kind, parses the key, fills the fingerprints and only then hands the raw signature to
 * the verifier for that key family. Each verifier brings the signature into the form its primitive
 * takes, and a false from any step ends the exchange's check as failed. Comparing with an expected
 * fingerprint is a separate call that works on the texts filled in earlier.
 */
#include "sdk/ssh/sshhostkey.h"

#include <cstring>

#include "sdk/core/log.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/pubkey/dsasig.h"
#include "sdk/pubkey/ecckey.h"
#include "sdk/pubkey/ed25519.h"
#include "sdk/pubkey/ed25519key.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/pubkey/rsa2.h"
#include "sdk/pubkey/sshdata.h"
#include "sdk/pubkey/sshkeyblob.h"
#include "sdk/ssh/sshnegotiate.h"

namespace sarvik {

namespace {

// The three RSA kinds share one key format and differ only in the signature's name and hash, which
// is why they are grouped here but told apart in hashIdForRsa.
bool isRsaKind(int kind) {
    return kind == kSshHostKeyRsa || kind == kSshHostKeyRsaSha256 || kind == kSshHostKeyRsaSha512;
}

bool isEcdsaKind(int kind) {
    return kind == kSshHostKeyNistp256 || kind == kSshHostKeyNistp384 || kind == kSshHostKeyNistp521;
}

// The key-type name a blob of this kind must carry.
const char *blobTypeFor(int kind) {
    return isRsaKind(kind) ? "ssh-rsa" : sshHostKeyName(kind);
}

// For kSshHostKeyRsaSha256 the key blob must say "ssh-rsa" while the signature must carry the name
// of the negotiated algorithm. The second test matters because verifyRsa picks its hash from kind,
// not from the name in the signature.
bool checkNames(int kind, const StringBuffer &blobType, const StringBuffer &sigName, LogBase &log) {
    if (!blobType.equals(blobTypeFor(kind))) {
        log.logError("The host key's type does not fit the negotiated host key algorithm.");
        log.logDataSb("keyType", blobType);
        return false;
    }
    if (!sigName.equals(sshHostKeyName(kind))) {
        log.logError("The host key signature's algorithm is not the negotiated one.");
        log.logDataSb("sigAlg", sigName);
        return false;
    }
    return true;
}

int hashIdForRsa(int kind) {
    if (kind == kSshHostKeyRsaSha256) return kHashSha256;
    if (kind == kSshHostKeyRsaSha512) return kHashSha512;
    return kHashSha1;
}

bool verifyRsa(const _svPublicKey &key, int kind, ByteReader sig, const DataBuffer &h, LogBase &log) {
    LogContextExitor ctx(log, "rsaHostKeyVerify");
    if (sig.empty()) return false;
    DataBuffer digest;
    if (!hashBytesToDb(h.getData(), h.getSize(), hashIdForRsa(kind), digest)) return false;
    bool verified = false;
    // Two results must both hold: the return value says whether the check could be carried out,
    // and verified whether the signature matched. The && guarantees that verified is read after
    // the call has set it.
    return Rsa2::verifyHashSsh(sig.data(), static_cast<uint32_t>(sig.remaining()), digest.getData(), digest.getSize(),
                               verified, *key.getRsaKey(), log) &&
           verified;
}

// The ECDSA signature blob holds two mpints; each is padded or stripped to the curve's size.
bool fixedWidth(ByteReader mpint, uint32_t size, DataBuffer &out) {
    // An mpint gains a leading zero byte when its top bit is set and drops leading zeros
    // otherwise. With size 32, a 33-byte value starting with 0 loses that byte and a 31-byte value
    // gets one zero in front. A nonzero surplus byte means the number is too large and fails. The
    // reader is a copy, so the caller's position does not move.
    while (mpint.remaining() > size) {
        uint8_t b = 0;
        if (!mpint.getU8(b) || b != 0) return false;
    }
    return !mpint.empty() && out.appendByteN(0, size - mpint.remaining()) &&
           out.append(mpint.data(), mpint.remaining());
}

bool verifyEcdsa(const _svPublicKey &key, ByteReader sig, const DataBuffer &h, LogBase &log) {
    LogContextExitor ctx(log, "eccVerifySig");
    const _svEccKey &ecc = *key.getEccKey();
    const uint32_t size = static_cast<uint32_t>(ecc.getBitLength() / 8);
    SshReader in(sig.data(), static_cast<uint32_t>(sig.remaining()));
    ByteReader r, s;
    DataBuffer raw;
    // Both calls append to raw, so the order matters: r fills the first size bytes and s the next.
    if (!in.getString(r) || !in.getString(s) || !fixedWidth(r, size, raw) || !fixedWidth(s, size, raw)) return false;
    const int hashId = size == 48 ? kHashSha384 : (size == 66 ? kHashSha512 : kHashSha256);
    DataBuffer digest;
    if (!hashBytesToDb(h.getData(), h.getSize(), hashId, digest)) return false;
    bool verified = false;
    if (!ecc.eccVerifyHash(raw.getData(), raw.getSize(), true, size, digest.getData(), digest.getSize(), verified,
                           log)) {
        log.logError("Failed to verify ECDSA signature hash.");
        return false;
    }
    log.logDataBool("ecdsaSigValid", verified);
    return verified;
}

bool verifyEd25519(const _svPublicKey &key, ByteReader sig, const DataBuffer &h, LogBase &log) {
    LogContextExitor ctx(log, "ed25519VerifyHostKey");
    const DataBuffer &pub = key.getEd25519Key()->publicKey;
    // The lengths are tested first because ed25519Verify receives bare pointers for the signature
    // and the public key and cannot check them itself.
    if (sig.remaining() != 64 || pub.getSize() != 32) return false;
    DataBuffer noPrefix;
    if (ed25519Verify(sig.data(), h.getData(), h.getSize(), pub.getData(), noPrefix, false, log)) return true;
    log.logError("ed25519 host key failed to verify.");
    return false;
}

// An ssh-dss signature is two 20-byte integers, r then s, without length fields of their own,
// hence exactly 40 bytes.
bool verifyDss(const _svPublicKey &key, ByteReader sig, const DataBuffer &h, LogBase &log) {
    bool valid = false;
    return sig.remaining() == 40 &&
           dssVerifySig(*key.getDsaKey(), sig.data(), 40, false, h.getData(), h.getSize(), valid, log) && valid;
}

const char *failureLine(int kind) {
    if (kind == kSshHostKeyDss) return "DSS host key signature verification failure";
    if (kind == kSshHostKeyEd25519) return "ED25519 host key signature verification failure";
    if (isEcdsaKind(kind)) return "ECDSA host key signature verification failure";
    return "RSA host key signature verification failure.";
}

} // namespace

const char *sshHostKeyVerifiedText(int kind) {
    if (kind == kSshHostKeyDss) return "DSS host key signature verified";
    if (kind == kSshHostKeyEd25519) return "ED25519 host key signature verified";
    if (isEcdsaKind(kind)) return "ECDSA host key signature verified";
    return "RSA host key signature verified";
}

// Hashes the whole blob, including its type name. The texts are built before the key is parsed, so
// a blob that does not parse still leaves md5Hex and sha256 filled while md5Line stays empty.
bool sshHostKeyFingerprints(const DataBuffer &keyBlob, SshHostKeyFingerprints &fp, LogBase &log) {
    fp.md5Line.clear();
    fp.md5Hex.clear();
    fp.sha256.clear();
    DataBuffer md5, sha;
    _svPublicKey key;
    DataBuffer noPrivate;
    bool ok = hashBytesToDb(keyBlob.getData(), keyBlob.getSize(), kHashMd5, md5) &&
              hashBytesToDb(keyBlob.getData(), keyBlob.getSize(), kHashSha256, sha) &&
              DataBuffer::appendHexWith(md5.getData(), md5.getSize(), true, ':', fp.md5Hex) &&
              fp.sha256.append("SHA256:") && fp.sha256.appendBase64(sha.getData(), sha.getSize());
    // A 32-byte digest gives 44 Base64 characters ending in one "=", so 43 remain. The prefix ends
    // in ":", which stops the loop at the latest.
    while (ok && fp.sha256.endsWith("="))
        fp.sha256.shorten(1);
    if (!ok || !puttyKeyBlobsToKey(keyBlob, noPrivate, true, key, log)) return false;
    if (key.isEd25519()) return fp.md5Line.append("ssh-ed25519 256 ") && fp.md5Line.appendSb(fp.md5Hex);
    return key.getSshFingerprint(fp.md5Line, log);
}

bool sshVerifyHostKey(int kind, const DataBuffer &keyBlob, const DataBuffer &sigBlob, const DataBuffer &h,
                      SshHostKeyFingerprints &fp, LogBase &log) {
    LogContextExitor ctx(log, "verifyHostKey");
    log.updateLastJsonString("hostKeyAlg", isRsaKind(kind) ? "ssh-rsa" : sshHostKeyName(kind));
    StringBuffer blobType, sigName;
    SshReader keyIn(keyBlob);
    SshReader sigIn(sigBlob);
    ByteReader sig;
    if (!keyIn.getText(blobType) || !sigIn.getText(sigName) || !sigIn.getString(sig)) {
        log.logError("Failed to parse server host key.");
        return false;
    }
    // The names are compared before the key is parsed, so a mismatch is reported as such and not
    // as a parsing failure.
    if (!checkNames(kind, blobType, sigName, log)) return false;
    _svPublicKey key;
    DataBuffer noPrivate;
    // The fingerprints are filled before the signature is checked, so fp may describe a key whose
    // signature then fails; callers must go by the return value.
    if (!puttyKeyBlobsToKey(keyBlob, noPrivate, true, key, log) || !sshHostKeyFingerprints(keyBlob, fp, log)) {
        log.logError("Failed to parse the server's host key.");
        return false;
    }
    bool ok = false;
    // The parsed key's own type is tested along with kind because each verifier dereferences the
    // key object of its family. A pair that fits no branch leaves ok false.
    if (kind == kSshHostKeyDss && key.isDsa())
        ok = verifyDss(key, sig, h, log);
    else if (kind == kSshHostKeyEd25519 && key.isEd25519())
        ok = verifyEd25519(key, sig, h, log);
    else if (isEcdsaKind(kind) && key.isEcdsa())
        ok = verifyEcdsa(key, sig, h, log);
    else if (isRsaKind(kind) && key.isRsa())
        ok = verifyRsa(key, kind, sig, h, log);
    if (!ok) {
        log.logError(failureLine(kind));
        return false;
    }
    log.logDataSb("hostKeyFingerprint", fp.md5Line);
    log.logInfo("Host key SHA-256 fingerprint:");
    log.logDataSb("sha256Fingerprint", fp.sha256);
    return true;
}

bool sshFingerprintMatches(const char *expected, const SshHostKeyFingerprints &fp) {
    StringBuffer want(expected);
    // Trimming comes before the search for the last space, since a trailing blank would otherwise
    // leave an empty text to compare.
    want.trimWhitespace();
    // fp.sha256 carries no padding, so an expected text that ends in "=" does not match.
    if (want.beginsWith("SHA256:")) return want.equals(fp.sha256.getString());
    if (want.beginsWith("MD5:")) return fp.md5Hex.equalsIgnoreCase(want.getString() + 4);
    // Takes what follows the last space: "ssh-rsa 2048 aa:bb" is compared as "aa:bb", and a text
    // without spaces is compared whole.
    const char *space = std::strrchr(want.getString(), ' ');
    return fp.md5Hex.equalsIgnoreCase(space ? space + 1 : want.getString());
}

} // namespace sarvik
