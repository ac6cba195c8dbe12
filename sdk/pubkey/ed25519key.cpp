/*
 * Reads an Ed25519 key from XML, JWK or a parsed ASN.1 tree and writes it as XML, DER or SSH data.
 * The three format loaders clear the key before parsing, so a failed load leaves no earlier key
 * behind. Private input ends in setSeed, which derives the public key from the seed; where a
 * stored public key is read beside the seed, it is compared with the derived one and never kept in
 * its place. Input with a public key alone fills publicKey and leaves privateKey empty, which is
 * what isPrivate tests.
 */
#include "sdk/pubkey/ed25519key.h"

#include "sdk/codecs/base64.h"
#include "sdk/core/bytearray.h"
#include "sdk/core/log.h"
#include "sdk/core/stringbuffer.h"
#include "sdk/crypto/hashalg.h"
#include "sdk/doc/clsjsonobject.h"
#include "sdk/doc/clsxml.h"
#include "sdk/pubkey/asn1.h"
#include "sdk/pubkey/ed25519.h"
#include "sdk/pubkey/keyder.h"
#include "sdk/pubkey/keyoids.h"
#include "sdk/pubkey/sshdata.h"

namespace sarvik {

namespace {

const char kCommentAttributeOid[] = "1.2.840.113549.1.9.9.20";

// Returns false so that a failed check can log and leave in one statement; point tells the checks
// apart in the log.
bool invalidAt(int point, LogBase &log) {
    log.logError("Invalid ed25519 ASN.1");
    log.logDataLong("returnPoint", point);
    return false;
}

// The seed of a PKCS#8 privateKey element: CurvePrivateKey (04 20 seed) or the bare 32 bytes.
bool seedBytes(Asn1 *element, DataBuffer &seed) {
    seed.setSecure(true);
    if (!element->getContentDb(seed)) return false;
    // CurvePrivateKey is itself an OCTET STRING, so its 2-byte header is dropped: 34 bytes become
    // 32. Testing the size first keeps a bare 32-byte seed that happens to begin 04 20 whole.
    if (seed.getSize() == 34 && seed.byteAt(0) == 0x04 && seed.byteAt(1) == 0x20) seed.removeFirst(2);
    return true;
}

// The first child of the root with the context tag, or null.
Asn1 *contextChild(Asn1 *root, uint32_t tag) {
    // Items 0 to 2 are the version, algorithm and private key; the optional tagged elements follow
    // them.
    for (int i = 3; i < root->numSubItems(); ++i) {
        Asn1 *child = root->getSubItem(i);
        if (child->getTagClass() == kAsnContext && child->getTag() == tag) return child;
    }
    return nullptr;
}

} // namespace

_svEd25519::_svEd25519() {
    privateKey.setSecure(true);
}

_svEd25519::~_svEd25519() {
    privateKey.secureClear();
}

void _svEd25519::clearKey() {
    privateKey.secureClear();
    publicKey.clear();
    clearKeyAttributes();
}

bool _svEd25519::copyFrom(const _svEd25519 &other) {
    // Without this return a self-copy would wipe its own source on the next line.
    if (&other == this) return true;
    privateKey.secureClear();
    publicKey.clear();
    if (copyKeyAttributes(other) && privateKey.appendDb(other.privateKey) && publicKey.appendDb(other.publicKey))
        return true;
    clearKey();
    return false;
}

// The old key goes before the length is checked, so a refused seed leaves the key empty. seed must
// not point into privateKey, which is wiped before seed is read.
bool _svEd25519::setSeed(const uint8_t *seed, uint32_t n) {
    privateKey.secureClear();
    publicKey.clear();
    if (n != 32) return false;
    uint8_t pub[32], copy[32];
    const bool ok = ed25519PublicFromSeed(seed, pub, copy) && privateKey.append(seed, 32) && publicKey.append(pub, 32);
    // ed25519PublicFromSeed insists on a place for its seed copy; the copy is not used here, so it
    // is wiped on success and failure alike.
    secureWipe(copy, sizeof(copy));
    if (!ok) clearKey();
    return ok;
}

// ---- readers ----

bool _svEd25519::loadSeed(const uint8_t *seed, const uint8_t *storedPublic, LogBase &log) {
    if (!setSeed(seed, 32)) return false;
    // The comparison has to follow setSeed, which puts the derived key in publicKey. A null
    // storedPublic skips it.
    if (storedPublic && !publicKey.equalsBytes(storedPublic, 32)) {
        clearKey();
        log.logError("The stored ed25519 public key does not belong to the private key.");
        return false;
    }
    return true;
}

bool _svEd25519::ed25519_loadAnyXml(ClsXml &xml, LogBase &log) {
    LogContextExitor ctx(log, "ed25519_loadAnyXml");
    clearKey();
    StringBuffer text;
    text.setSecure(true);
    DataBuffer bytes;
    bytes.setSecure(true);
    if (!xml.getContentSb(text) || !decodeBase64(text.getString(), text.getSize(), bytes)) {
        log.logError("Content was not properly base64 encoded.");
        return false;
    }
    // The decoded size alone selects the form: 32 bytes are a public key, 64 a seed with its
    // public key at offset 32. With any other size the key stays empty.
    if (bytes.getSize() == 32) return publicKey.appendDb(bytes);
    if (bytes.getSize() != 64) {
        log.logError("Unexpected number of key bytes");
        log.logDataUint("numBytes", bytes.getSize());
        return false;
    }
    return loadSeed(bytes.getData(), bytes.getData() + 32, log);
}

bool _svEd25519::loadAnyJwk_ed25519(ClsJsonObject &json, LogBase &log) {
    LogContextExitor ctx(log, "loadAnyJwk_ed25519");
    clearKey();
    LogNull quiet;
    StringBuffer crv;
    if (!json.stringAtPath("crv", crv, quiet)) {
        log.logError("JWK crv member in OKP key is missing");
        return false;
    }
    if (!crv.equalsIgnoreCase("Ed25519")) {
        log.logError("Unsupported OKP curve name");
        log.logDataSb("crv", crv);
        return false;
    }
    DataBuffer x, d;
    // The presence of "d" decides that the key is private. A "d" of the wrong length therefore
    // fails the load and does not fall back to the public key in "x".
    const bool hasD = json.pathExists("d", quiet);
    if (!loadBytesFromJwk(json, "x", x) || x.getSize() != 32 ||
        (hasD && (!loadBytesFromJwk(json, "d", d) || d.getSize() != 32))) {
        log.logError("Invalid OKP key length.");
        return false;
    }
    if (!hasD) return publicKey.appendDb(x);
    return loadSeed(d.getData(), x.getData(), log);
}

bool _svEd25519::loadEd25519Asn(Asn1 *root, StringBuffer &comment, LogBase &log) {
    LogContextExitor ctx(log, "loadEd25519Asn");
    comment.clear();
    clearKey();
    if (!root) return false;
    Asn1 *first = root->getSubItem(0);
    if (!first) {
        log.logError("Invalid ed25519 ASN.1");
        return false;
    }
    StringBuffer oid;
    // The first child tells the formats apart: SubjectPublicKeyInfo opens with the algorithm
    // SEQUENCE, PKCS#8 with a version INTEGER. The numbers given to invalidAt are distinct per
    // check, so a logged returnPoint leads back to one place.
    if (first->isSequence()) {
        Asn1 *alg = first->getSubItem(0);
        if (!alg || !alg->isOid()) return invalidAt(1, log);
        if (!alg->getOidText(oid)) return invalidAt(2, log);
        if (!oid.equals(kEd25519Oid)) return invalidAt(3, log);
        Asn1 *bits = root->getSubItem(1);
        if (!bits) return invalidAt(4, log);
        if (!bits->isBitString()) return invalidAt(5, log);
        if (!bits->getBitStringBytes(publicKey) || publicKey.getSize() != 32) {
            log.logError("ed25519 public key is not 32 bytes.");
            // The bytes were read straight into the member, so a key of the wrong size has to be
            // removed again.
            publicKey.clear();
            return false;
        }
        return true;
    }
    Asn1 *algorithm = root->getSubItem(1);
    if (!algorithm) return invalidAt(6, log);
    Asn1 *alg = algorithm->getSubItem(0);
    if (!alg || !alg->isOid()) return invalidAt(7, log);
    if (!alg->getOidText(oid)) return invalidAt(8, log);
    const bool current = oid.equals(kEd25519Oid);
    // Files of earlier versions named the X25519 OID for an Ed25519 seed: still read as one.
    if (!current && !oid.equals(kX25519Oid)) {
        log.logDataSb("invalid_oid", oid);
        return false;
    }
    Asn1 *element = root->getSubItem(2);
    // The same check reports a different point for each OID: a 31-byte seed logs 14 under
    // kEd25519Oid and 11 under kX25519Oid.
    if (!element) return invalidAt(current ? 12 : 9, log);
    DataBuffer seed;
    if (!seedBytes(element, seed)) return invalidAt(current ? 13 : 10, log);
    if (seed.getSize() != 32) {
        log.logDataUint("privKeyNumBytes", seed.getSize());
        return invalidAt(current ? 14 : 11, log);
    }
    if (!setSeed(seed.getData(), 32)) return false;
    // Under the X25519 OID the seed is all that is taken; attributes and a stored public key are
    // not looked at.
    if (!current) return true;

    // Steps down from [0] to its first attribute, that attribute's second item (the value set) and
    // the first value. A missing level just leaves comment empty, since the attribute is optional.
    Asn1 *attributes = contextChild(root, 0);
    Asn1 *attribute = attributes ? attributes->getSubItem(0) : nullptr;
    Asn1 *values = attribute ? attribute->getSubItem(1) : nullptr;
    Asn1 *text = values ? values->getSubItem(0) : nullptr;
    DataBuffer commentBytes;
    if (text && text->getContentDb(commentBytes) && !commentBytes.isEmpty()) {
        if (!comment.appendN(commentBytes.getData(), commentBytes.getSize())) {
            clearKey();
            return false;
        }
        log.logDataSb("ed25519_key_comment", comment);
    }
    Asn1 *stored = contextChild(root, 1);
    if (stored) {
        DataBuffer pub;
        // The [1] element stands for a BIT STRING, whose content starts with a count of unused
        // bits, 0 for whole bytes. So 33 bytes with a leading 0 are accepted and trimmed to 32, as
        // are 32 bare bytes.
        if (!stored->getContentDb(pub) || !(pub.getSize() == 32 || (pub.getSize() == 33 && pub.byteAt(0) == 0))) {
            clearKey();
            return invalidAt(15, log);
        }
        if (pub.getSize() == 33) pub.removeFirst(1);
        if (!pub.equals(publicKey)) {
            log.logError("Computed ed25519 public key does not equal the PKCS8 stored public key");
            log.logDataDb("storedPubKey", pub);
            log.logDataDb("computedPubKey", publicKey);
            clearKey();
            return false;
        }
    }
    return true;
}

// ---- writers ----

bool _svEd25519::toXml(StringBuffer &out, LogBase &) const {
    out.secureClear();
    out.setSecure(true);
    DataBuffer bytes;
    bytes.setSecure(true);
    StringBuffer b64;
    b64.setSecure(true);
    // With no seed the first append adds nothing, so the content is 32 bytes for a public key and
    // 64 for a private one, the two sizes ed25519_loadAnyXml accepts.
    const bool ok = bytes.appendDb(privateKey) && bytes.appendDb(publicKey) &&
                    encodeBase64(bytes.getData(), bytes.getSize(), b64) && out.append("<Ed25519KeyValue>") &&
                    out.appendSb(b64) && out.append("</Ed25519KeyValue>");
    if (!ok) out.secureClear();
    return ok;
}

bool _svEd25519::toPublicKeyDer(DataBuffer &out, LogBase &log) const {
    out.clear();
    if (publicKey.getSize() != 32) return false;
    RcRef<Asn1> spki(Asn1::newSequence());
    return spki && appendAlgorithmId(*spki, kEd25519Oid, nullptr) &&
           spki->appendSubItem(Asn1::newBitString(publicKey.getData(), publicKey.getSize())) &&
           encodeKeyDer(*spki, out, log);
}

bool _svEd25519::toEd25519PrivateKeyDer(DataBuffer &out, LogBase &log) const {
    LogContextExitor ctx(log, "toZu62210LbvgovyOehCqm");
    return toEd25519Pkcs8PrivateKeyDer(false, nullptr, out, log);
}

bool _svEd25519::toEd25519Pkcs8PrivateKeyDer(bool withPublicKey, const char *comment, DataBuffer &out,
                                             LogBase &log) const {
    LogContextExitor ctx(log, "toLt84222Isrr1UtydxpnGbqCfw");
    // Emptied before the checks, so an early failure cannot leave older key bytes in out.
    out.secureClear();
    if (privateKey.getSize() != 32) {
        log.logError("ed25519 private key should be 32 bytes in size.");
        return false;
    }
    if (withPublicKey && publicKey.getSize() != 32) {
        log.logError("ed25519 is missing the public key.");
        return false;
    }
    DataBuffer inner;
    inner.setSecure(true);
    RcRef<Asn1> info(Asn1::newSequence());
    // The seed is wrapped twice: inner becomes 04 20 and the seed, 34 bytes, and newOctetString
    // adds the outer layer. seedBytes undoes the inner one on reading.
    if (!inner.appendTwoBytes(0x04, 0x20) || !inner.appendDb(privateKey) || !info ||
        !info->appendSubItem(Asn1::newInteger(withPublicKey ? 1 : 0)) ||
        !appendAlgorithmId(*info, kEd25519Oid, nullptr) ||
        !info->appendSubItem(Asn1::newOctetString(inner.getData(), inner.getSize())))
        return false;
    if (withPublicKey) {
        DataBuffer *pub = DataBuffer::createNewObject();
        if (!pub) return false;
        // The leading 0 is the BIT STRING's unused-bits count, which the implicit [1] tag keeps as
        // content: 33 bytes in all.
        if (!pub->appendByte(0) || !pub->appendDb(publicKey)) {
            delete pub;
            return false;
        }
        RcRef<Asn1> stored(Asn1::newContextPrimitive(1, pub));
        RcRef<Asn1> attributes(Asn1::newContextConstructed(0)), attribute(Asn1::newSequence()), values(Asn1::newSet());
        // Built from the inside out: each node is filled before release() hands it to its parent,
        // and a node not yet released still belongs to its RcRef if a step fails. The [0]
        // attributes go in ahead of the [1] public key.
        if (!stored || !attributes || !attribute || !values ||
            !values->appendSubItem(Asn1::newString(12, comment && *comment ? comment : "ed25519 key")) ||
            !attribute->appendSubItem(Asn1::newOid(kCommentAttributeOid)) ||
            !attribute->appendSubItem(values.release()) || !attributes->appendSubItem(attribute.release()) ||
            !info->appendSubItem(attributes.release()) || !info->appendSubItem(stored.release()))
            return false;
    }
    return encodeKeyDer(*info, out, log);
}

// The blob hashed is 51 bytes: two 4-byte lengths, the 11-byte name and the 32-byte key. The
// 16-byte digest prints as 47 characters, 16 pairs and 15 colons. Without a public key out stays
// empty.
bool _svEd25519::getSshFingerprint(StringBuffer &out) const {
    out.clear();
    DataBuffer blob, digest;
    if (!toSshPublicKeyBlob(blob) || !hashBytesToDb(blob.getData(), blob.getSize(), kHashMd5, digest)) return false;
    return out.append("ssh-ed25519  ") && DataBuffer::appendHexWith(digest.getData(), digest.getSize(), true, ':', out);
}

bool _svEd25519::toSshPublicKeyBlob(DataBuffer &out) const {
    out.clear();
    const bool ok = publicKey.getSize() == 32 && sshWriteString("ssh-ed25519", 11, out) &&
                    sshWriteString(publicKey.getData(), 32, out);
    // A failure in the second write would otherwise leave a blob holding just the name.
    if (!ok) out.clear();
    return ok;
}

} // namespace sarvik
