/*
 * Turns SSH key blobs into the key container and back. For reading, the type name at the front of
 * the blob gives a code, the code makes an empty key of that kind in the container, and the branch
 * for that kind pulls the fields in the order its format stores them, ending in a load call of
 * that key class. The inner readers may return false with the container half filled, so the public
 * functions around them clear it. Writing asks the held key for its blob and appends it only once
 * it is whole.
 */
#include "sdk/pubkey/sshkeyblob.h"

#include <cstring>

#include "sdk/core/databuffer.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/pubkey/dsakey.h"
#include "sdk/pubkey/ecckey.h"
#include "sdk/pubkey/ed25519key.h"
#include "sdk/pubkey/mpint.h"
#include "sdk/pubkey/publickey.h"
#include "sdk/pubkey/rsa2.h"
#include "sdk/pubkey/rsakey.h"
#include "sdk/pubkey/sshdata.h"

namespace sarvik {

namespace {

const char kEd25519PrivateSize[] = "ed25519 private key size not equal to 32.";

// The curve an ECDSA key-type name stands for ("nistp256" of "ecdsa-sha2-nistp256").
const char *ecdsaCurveOfType(const StringBuffer &type) {
    // Skips 11 characters, so type must be one of the names sshKeyTypeCode maps to kKeyEcc; the
    // result points into type and lasts only as long as its text.
    return type.getString() + std::strlen("ecdsa-sha2-");
}

bool readBytes(SshReader &in, DataBuffer &out) {
    ByteReader bytes;
    return in.getString(bytes) && out.append(bytes.data(), bytes.remaining());
}

// RSA from e, n and the private values; n must be the product of the primes.
bool loadRsaPrivate(const mp_int &e, const mp_int &n, const mp_int &d, const mp_int &p, const mp_int &q,
                    const mp_int &iqmp, rsa_key &key, LogBase &log) {
    // The builder takes e as a 32-bit word, and getLow32 would silently drop the higher bits of a
    // longer one.
    if (mp_int::bitCount(&e) > 32) return fail("The RSA public exponent is larger than 32 bits.", log);
    if (!Rsa2::buildRsaKeyFromPrimes(p, q, mp_int::getLow32(&e), d, iqmp, key, log)) return false;
    // The builder is not given n, so this is the one place where the stored modulus and the primes
    // are tied together.
    if (mp_int::compare(&key.n, &n) == 0) return true;
    key.clear();
    return fail("The RSA modulus is not the product of the key's primes.", log);
}

bool loadRsaPublic(SshReader &pub, rsa_key &key, LogBase &log) {
    if (!pub.getMpint(key.e) || !pub.getMpint(key.n)) return fail("Failed to parse the RSA public key.", log);
    return key.finishLoad(0, log);
}

// The ECDSA curve-name field, which must name the curve of the key type.
bool readEcdsaCurve(SshReader &in, const StringBuffer &type, StringBuffer &curve, LogBase &log) {
    if (!in.getText(curve)) return fail("Failed to parse PuTTY key type.", log);
    log.logDataSb("puttyKeyType", curve);
    // For "ecdsa-sha2-nistp384" only "nistp384" passes; the point is later loaded by curve name,
    // which must not stray from the type.
    if (curve.equals(ecdsaCurveOfType(type))) return true;
    return fail("The ECDSA curve name does not match the key type.", log);
}

// A null priv loads the public key alone. A PuTTY key has x in its own blob, while an OpenSSH
// entry has it right after y, so there the same reader comes in twice.
bool loadDsa(SshReader &pub, SshReader *priv, dsa_key &key, LogBase &log) {
    if (!pub.getMpint(key.p) || !pub.getMpint(key.q) || !pub.getMpint(key.g) || !pub.getMpint(key.y))
        return fail("Failed to parse the DSA public key.", log);
    if (!priv) return key.finishLoad(0, log);
    if (!priv->getMpint(key.x)) return fail("Failed to parse the DSA private key.", log);
    return key.finishLoad(1, log);
}

// The key type at the start of a blob, which must be one this system reads; its code into typeCode.
// A public blob that does not parse is logged (a private one never is).
bool readKeyType(SshReader &in, const DataBuffer *publicBlob, StringBuffer &type, int &typeCode, LogBase &log) {
    if (!in.getText(type)) {
        log.logError("Parse failure.");
        if (publicBlob) log.logDataDb("pubKeyBlob", *publicBlob);
        return false;
    }
    log.logDataSb("keyType", type);
    typeCode = sshKeyTypeCode(type);
    if (typeCode != kKeyNone) return true;
    return fail("Unsupported SSH key type", log);
}

bool puttyBlobsToKey(const DataBuffer &pubBlob, const DataBuffer &privBlob, bool publicOnly, _svPublicKey &key,
                     LogBase &log) {
    SshReader pub(pubBlob), priv(privBlob);
    StringBuffer type;
    int code = kKeyNone;
    // createEmptyKey must come before the getters below, and each branch may dereference only the
    // getter of its own kind.
    if (!readKeyType(pub, &pubBlob, type, code, log) || !key.createEmptyKey(code)) return false;
    if (code == kKeyRsa) {
        if (publicOnly) return loadRsaPublic(pub, *key.getRsaKey(), log);
        mp_int e, n, d, p, q, iqmp;
        // The || chain reads left to right, so its order is the wire order: e and n from the
        // public blob, then d, p, q and iqmp from the private one.
        if (!pub.getMpint(e) || !pub.getMpint(n) || !priv.getMpint(d) || !priv.getMpint(p) || !priv.getMpint(q) ||
            !priv.getMpint(iqmp))
            return fail("Failed to parse the RSA key.", log);
        return loadRsaPrivate(e, n, d, p, q, iqmp, *key.getRsaKey(), log);
    }
    if (code == kKeyEcc) {
        StringBuffer curve;
        DataBuffer point;
        if (!readEcdsaCurve(pub, type, curve, log)) return false;
        if (!readBytes(pub, point)) return fail("Failed to parse the ECDSA public point.", log);
        if (log.isVerbose()) {
            log.logDataUint("szPubBlob", pubBlob.getSize());
            log.logDataUint("szPrivBlob", privBlob.getSize());
        }
        // An empty private blob asks for the public key alone.
        const DataBuffer noPrivate;
        return key.getEccKey()->loadPrivateFromPuttySsh(curve.getString(), point, publicOnly ? noPrivate : privBlob,
                                                        false, log);
    }
    if (code == kKeyEd25519) {
        _svEd25519 &ed = *key.getEd25519Key();
        ByteReader publicKey, seed;
        // The length test guards the fixed 32-byte reads that follow.
        if (!pub.getString(publicKey) || publicKey.remaining() != 32)
            return fail("ed25519 public key size not equal to 32.", log);
        if (publicOnly) return ed.publicKey.append(publicKey.data(), 32);
        if (!priv.getString(seed) || seed.remaining() != 32) return fail(kEd25519PrivateSize, log);
        return ed.loadSeed(seed.data(), publicKey.data(), log);
    }
    // sshKeyTypeCode gives four usable codes and three are handled above, so DSA is what remains.
    return loadDsa(pub, publicOnly ? nullptr : &priv, *key.getDsaKey(), log);
}

bool opensshEntryToKey(const DataBuffer &entry, _svPublicKey &key, LogBase &log) {
    SshReader in(entry);
    StringBuffer type;
    int code = kKeyNone;
    if (!readKeyType(in, nullptr, type, code, log) || !key.createEmptyKey(code)) return false;
    if (code == kKeyRsa) {
        mp_int n, e, d, iqmp, p, q;
        // This format puts n before e and iqmp before the primes, unlike the PuTTY blobs; swapping
        // the calls would load valid-looking numbers into the wrong values.
        if (!in.getMpint(n) || !in.getMpint(e) || !in.getMpint(d) || !in.getMpint(iqmp) || !in.getMpint(p) ||
            !in.getMpint(q))
            return fail("Failed to parse the RSA key.", log);
        return loadRsaPrivate(e, n, d, p, q, iqmp, *key.getRsaKey(), log);
    }
    if (code == kKeyEcc) {
        StringBuffer curve;
        DataBuffer point;
        if (!readEcdsaCurve(in, type, curve, log)) return false;
        if (!readBytes(in, point)) return fail("Failed to parse the ECDSA public point.", log);
        // The whole entry goes in, from its key type on, although in has already moved past the
        // point.
        return key.getEccKey()->loadPrivateFromPuttySsh(curve.getString(), point, entry, true, log);
    }
    if (code == kKeyEd25519) {
        ByteReader publicKey, privateKey;
        if (!in.getString(publicKey) || publicKey.remaining() != 32)
            return fail("ed25519 public key size not equal to 32.", log);
        if (!in.getString(privateKey)) return fail(kEd25519PrivateSize, log);
        // 64 bytes are the seed followed by the public key; 32 the seed alone.
        const size_t size = privateKey.remaining();
        if (size != 64 && size != 32) {
            log.logDataUint("ed25519_priv_key_size", static_cast<uint32_t>(size));
            return fail(kEd25519PrivateSize, log);
        }
        // Only the 64-byte form has a second half to compare; the size test keeps memcmp off bytes
        // that a bare seed does not have.
        if (size == 64 && std::memcmp(privateKey.data() + 32, publicKey.data(), 32) != 0)
            return fail("The stored ed25519 public key does not belong to the private key.", log);
        return key.getEd25519Key()->loadSeed(privateKey.data(), publicKey.data(), log);
    }
    return loadDsa(in, &in, *key.getDsaKey(), log);
}

} // namespace

int sshKeyTypeCode(const StringBuffer &name) {
    // Vendor names (security keys, certificates) are not keys this system can use.
    if (name.containsChar('@')) return kKeyNone;
    if (name.containsNoCase("rsa")) return kKeyRsa;
    if (name.equals("ssh-dss")) return kKeyDsa;
    if (name.equals("ssh-ed25519")) return kKeyEd25519;
    // Matched whole, since ecdsaCurveOfType relies on the exact prefix.
    for (const char *ecdsa : {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"})
        if (name.equals(ecdsa)) return kKeyEcc;
    return kKeyNone;
}

bool keyToPublicKeyBlob(const _svPublicKey &key, DataBuffer &out, LogBase &log) {
    // Built apart from out, so a writer that fails halfway leaves out as it was.
    DataBuffer blob;
    bool ok;
    if (key.isRsa()) {
        ok = key.getRsaKey()->toSshPublicKeyBlob(blob);
    } else if (key.isDsa()) {
        ok = key.getDsaKey()->toSshPublicKeyBlob(blob);
    } else if (key.isEd25519()) {
        ok = key.getEd25519Key()->toSshPublicKeyBlob(blob);
    } else if (key.isEcdsa()) {
        ok = key.getEccKey()->toSshPublicKeyBlob(blob);
        if (!ok) log.logError("SSH has no name for this key's curve.");
    } else {
        return fail("Must be a DSA, Ed25519, ECDSA, or RSA key.", log);
    }
    if (!ok) return fail("Failed to write the SSH public-key blob.", log);
    return out.appendDb(blob);
}

bool puttyKeyBlobsToKey(const DataBuffer &pubBlob, const DataBuffer &privBlob, bool publicOnly, _svPublicKey &key,
                        LogBase &log) {
    LogContextExitor ctx(log, "puttyKeyBlobsToKey");
    const bool ok = puttyBlobsToKey(pubBlob, privBlob, publicOnly, key, log);
    if (!ok) key.clearKey();
    return ok;
}

bool openSShPrivKeyBlobToKey(const DataBuffer &entry, _svPublicKey &key, LogBase &log) {
    LogContextExitor ctx(log, "openSShPrivKeyBlobToKey");
    const bool ok = opensshEntryToKey(entry, key, log);
    if (!ok) key.clearKey();
    return ok;
}

} // namespace sarvik
